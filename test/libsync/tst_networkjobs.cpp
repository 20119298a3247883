/*
 * Runs the client's network jobs against a scripted server and checks the request that goes out as
 * well as the signals that come back. A test registers an answer for a verb and path, creates a
 * job on the shared account, attaches its signal spies, starts the job and waits in the event
 * loop. The server keeps the requests it received, and the tests read verb, URL, headers and body
 * from there rather than from the job. Server and account are rebuilt for each row, so recorded
 * requests and the server version set by one row cannot reach the next. Slots ending in _data
 * supply the rows for the slot of the same name.
 */
#include "account.h"
#include "fakecredentials.h"
#include "faldraconstants.h"
#include "networkjobs.h"
#include "simplenetworkjob.h"
#include "testutils.h"

#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using PropertyMap = QMap<QByteArray, QByteArray>;

using namespace Brelo;

namespace {

// Jobs are given paths relative to this root while the server sees the full path, so a job for
// "dir" must be registered as /sub/remote.php/webdav/dir.
const QString davRoot = QStringLiteral("/sub/remote.php/webdav/");
// Bound to the prefix s in multistatus(), and joined with a colon and a local name to form the
// property names given to jobs.
const QByteArray ns(kPrivateDavNamespace);

// The href stays /f/ whatever path a test asks for, so no expected value may depend on it. The
// argument is inserted as it is and has to be well-formed XML; an empty one gives a response
// without any propstat.
QByteArray multistatus(const QByteArray &propstats)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:s=\"" + ns
        + "\"><d:response><d:href>/sub/remote.php/webdav/f/</d:href>" + propstats + "</d:response></d:multistatus>";
}

// WebDAV reports a status per group of properties inside the 207 answer. Joining a second propstat
// with a 404 status therefore models a property the server does not have, while the request as a
// whole succeeds.
QByteArray propstat(const QByteArray &props, const QByteArray &status = "HTTP/1.1 200 OK")
{
    return "<d:propstat><d:prop>" + props + "</d:prop><d:status>" + status + "</d:status></d:propstat>";
}

// Encodes a real image in memory, so the decoding tests need no image file on disk.
QByteArray pngBytes(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    // QImage leaves new pixels uninitialised; without the fill the encoded bytes would differ from
    // run to run.
    img.fill(Qt::red);
    QByteArray data;
    // The buffer writes straight into data, which therefore holds the whole PNG once save()
    // returns.
    QBuffer buf(&data);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return data;
}

}

// Qt Test finds tests by looking at private slots. A _data slot has to keep the exact name of its
// test: without the match the test gets no rows and its QFETCH calls fail.
class TestNetworkJobs : public QObject {
    Q_OBJECT

    FakeServer *_server = nullptr;
    // Dropped early by jobOutlivesOtherAccountReferences(); clearing the empty pointer again in
    // cleanup() does nothing.
    AccountPtr _account;

private slots:
    void init()
    {
        // The server has to exist first because the account is built on it.
        _server = new FakeServer(this);
        _account = makeFakeAccount(_server);
    }

    void cleanup()
    {
        // The account was built on a raw pointer to the server, so this reference goes before the
        // server does. Deleting the server also removes it from the children of the test object,
        // which therefore does not delete it a second time.
        _account.clear();
        delete _server;
    }

    void propfindBody_data()
    {
        QTest::addColumn<QList<QByteArray>>("properties");
        QTest::addColumn<QByteArray>("body");

        // Bodies are compared byte for byte, so indentation, the blank before "/>" and the order
        // of the properties are all part of what is checked.
        const QByteArray head = "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n";
        const QByteArray tail = "  </d:prop>\n</d:propfind>\n";
        // A name without a colon belongs to DAV: and gets the d prefix; a name with a namespace is
        // written with its own xmlns instead.
        QTest::newRow("bare name and namespaced") << QList<QByteArray> { "getetag",
            ns + ":fileid" } << head + "    <d:getetag />\n    <fileid xmlns=\"" + ns + "\" />\n" + tail;
        // The namespace itself contains a colon. Splitting at the first one would give the
        // namespace "http" and a local name starting with "//".
        QTest::newRow("split at the last colon")
            << QList<QByteArray> { "http://open-collaboration-services.org/ns:share-permissions" }
            << head + "    <share-permissions xmlns=\"http://open-collaboration-services.org/ns\" />\n" + tail;
        // An empty list still sends a complete document with an empty prop element.
        QTest::newRow("no properties") << QList<QByteArray>() << head + tail;
    }

    void propfindBody()
    {
        QFETCH(QList<QByteArray>, properties);
        QFETCH(QByteArray, body);
        // An empty prop is enough for result() to fire; the test waits for it just to know that
        // the request has gone out.
        _server->on("PROPFIND", davRoot + "dir", HttpResponse::withStatus(207, multistatus(propstat(""))));
        auto job = new PropfindJob(_account, QStringLiteral("dir"));
        job->setProperties(properties);
        QCOMPARE(job->properties(), properties);
        // The spy has to be attached before start(), or an early signal could be missed.
        QSignalSpy result(job, &PropfindJob::result);
        job->start();
        QVERIFY(result.wait(10000));
        const HttpRequest sent = _server->lastRequest();
        QCOMPARE(sent.verb, QByteArray("PROPFIND"));
        QCOMPARE(sent.url, QUrl("https://fake.example/sub/remote.php/webdav/dir"));
        // Depth 0 asks for the resource itself, without its children.
        QCOMPARE(sent.header("Depth"), QByteArray("0"));
        QCOMPARE(sent.request.priority(), QNetworkRequest::HighPriority);
        QCOMPARE(sent.body, body);
    }

    void propfindResult_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QVariantMap>("values");

        // A property that was not found stays in the map with an empty value. From the map alone a
        // receiver cannot tell it from a property that exists but is empty, like resourcetype in
        // the next row.
        QTest::newRow("404 propstat gives an empty value") << HttpResponse::withStatus(207,
            multistatus(propstat("<s:fileid>42</s:fileid>") + propstat("<s:privatelink/>", "HTTP/1.1 404 Not Found")))
                                                           << true
                                                           << QVariantMap { { "fileid", "42" }, { "privatelink", "" } };
        // The nested collection element adds neither a key nor text, so a folder shows up here
        // with an empty resourcetype.
        QTest::newRow("child elements are skipped")
            << HttpResponse::withStatus(207, multistatus(propstat("<d:resourcetype><d:collection/></d:resourcetype>")))
            << true << QVariantMap { { "resourcetype", "" } };
        // Keys are local names without their namespace, so s:size and d:size share one key and
        // document order decides: 1 is stored first, then replaced by 2.
        QTest::newRow("same local name, the later wins")
            << HttpResponse::withStatus(207, multistatus(propstat("<s:size>1</s:size><d:size>2</d:size>"))) << true
            << QVariantMap { { "size", "2" } };
        // Status 207 is not enough: the document ends with open elements, and the job reports an
        // error instead of a partial map.
        QTest::newRow("not well-formed") << HttpResponse::withStatus(
            207, "<d:multistatus xmlns:d=\"DAV:\"><d:response>")
                                         << false << QVariantMap();
        QTest::newRow("404") << HttpResponse::withStatus(404) << false << QVariantMap();
        // The body would parse, but any status other than the 207 used above counts as a failure
        // here.
        QTest::newRow("200 is no multistatus")
            << HttpResponse::ok(multistatus(propstat("<s:fileid>1</s:fileid>"))) << false << QVariantMap();
    }

    void propfindResult()
    {
        QFETCH(HttpResponse, response);
        QFETCH(bool, ok);
        QFETCH(QVariantMap, values);
        _server->on("PROPFIND", davRoot + "f", response);
        auto job = new PropfindJob(_account, QStringLiteral("f"));
        // Some rows answer with names not asked for here, such as size and privatelink: the map
        // follows the answer, not the request.
        job->setProperties({ "resourcetype", ns + ":fileid" });
        QSignalSpy result(job, &PropfindJob::result);
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        job->start();
        // Waiting for the expected signal keeps the failing rows from running into the full
        // timeout.
        QVERIFY(ok ? result.wait(10000) : failed.wait(10000));
        // The sum shows that the other signal did not fire as well: a good row gives 1 + 0, a
        // failing one 0 + 1.
        QCOMPARE(result.count() + failed.count(), 1);
        if (ok)
            QCOMPARE(result.first().first().toMap(), values);
        else
            QVERIFY(failed.first().first().value<QNetworkReply *>());
    }

    void propfindRedirectNotFollowed()
    {
        _server->on("PROPFIND", davRoot + "f", HttpResponse::redirect(QUrl("https://fake.example/elsewhere")));
        auto job = new PropfindJob(_account, QStringLiteral("f"));
        // With following switched off, the 302 is treated like any other status that is not 207
        // and ends in finishedWithError().
        job->setFollowRedirects(false);
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.first()
                     .first()
                     .value<QNetworkReply *>()
                     ->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     .toInt(),
            302);
        // One recorded request shows that the redirect target was never fetched.
        QCOMPARE(_server->requests().size(), 1);
    }

    void proppatchBody_data()
    {
        QTest::addColumn<PropertyMap>("properties");
        QTest::addColumn<QByteArray>("body");

        const QByteArray head = "<?xml version=\"1.0\" ?>\n<d:propertyupdate xmlns:d=\"DAV:\">\n  <d:set><d:prop>\n";
        const QByteArray tail = "  </d:prop></d:set>\n</d:propertyupdate>\n";
        // Inserted in reverse so that the expected body shows the sorting of QMap. The whole key
        // is compared, namespace included, so alpha is ordered against the namespace text and not
        // against "zeta".
        QMap<QByteArray, QByteArray> two;
        two.insert(ns + ":zeta", "z");
        // The value is already escaped and reaches the body unchanged, so callers have to escape
        // XML characters themselves.
        two.insert("alpha", "a &amp; b");
        QTest::newRow("key order, namespace only when given")
            << two << head + "    <alpha>a &amp; b</alpha>\n    <zeta xmlns=\"" + ns + "\" >z</zeta>\n" + tail;
        // As with an empty property list in PROPFIND, the surrounding document is still sent.
        QTest::newRow("empty map") << QMap<QByteArray, QByteArray>() << head + tail;
    }

    void proppatchBody()
    {
        // The alias keeps the comma of QMap<QByteArray, QByteArray> out of the macro, which would
        // take it for an argument separator.
        QFETCH(PropertyMap, properties);
        QFETCH(QByteArray, body);
        // The response carries no propstat at all; success() follows from the 207 without any
        // result per property.
        _server->on("PROPPATCH", davRoot + "p", HttpResponse::withStatus(207, multistatus("")));
        auto job = new ProppatchJob(_account, QStringLiteral("p"));
        job->setProperties(properties);
        QSignalSpy success(job, &ProppatchJob::success);
        job->start();
        QVERIFY(success.wait(10000));
        const HttpRequest sent = _server->lastRequest();
        QCOMPARE(sent.verb, QByteArray("PROPPATCH"));
        QCOMPARE(sent.body, body);
        // Unlike the PROPFIND jobs, this one sends no Depth header.
        QVERIFY(!sent.hasHeader("Depth"));
    }

    void proppatchFailure()
    {
        // An ordinary 200 is a failure for PROPPATCH, since the job expects a 207.
        _server->on("PROPPATCH", davRoot + "p", HttpResponse::withStatus(200));
        auto job = new ProppatchJob(_account, QStringLiteral("p"));
        job->setProperties({ { "a", "b" } });
        QSignalSpy success(job, &ProppatchJob::success);
        QSignalSpy failed(job, &ProppatchJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(10000));
        QCOMPARE(success.count(), 0);
    }

    void etag_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<bool>("emitted");
        QTest::addColumn<QString>("etag");

        // Two responses, as a folder listing would give. The quotes belong to the etags and have
        // to survive into the emitted string.
        const QByteArray two
            = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
              "<d:response><d:propstat><d:prop><d:getetag>\"a1\"</d:getetag></d:prop></d:propstat></d:response>"
              "<d:response><d:propstat><d:prop><d:getetag>\"b2\"</d:getetag></d:prop></d:propstat></d:response>"
              "</d:multistatus>";
        // Versions below 8.1.0 are asked with Depth 1, later ones with Depth 0; this row and the
        // next sit on either side of that limit. The text of all getetag elements is joined in
        // document order, so "a1" and "b2" become one string, and a changed etag in either
        // response changes the result.
        QTest::newRow("old server, Depth 1, etags joined")
            << "8.0.9" << HttpResponse::withStatus(207, two) << QByteArray("1") << true << "\"a1\"\"b2\"";
        QTest::newRow("8.1.0, Depth 0") << "8.1.0" << HttpResponse::withStatus(207, two) << QByteArray("0") << true
                                        << "\"a1\"\"b2\"";
        // The missing xmlns:d would be an error to a namespace-aware parser, yet the etag is still
        // found.
        QTest::newRow("undeclared d prefix")
            << "10.0.0"
            << HttpResponse::withStatus(207,
                   "<d:multistatus><d:response><d:propstat><d:prop><d:getetag>x</d:getetag>"
                   "</d:prop></d:propstat></d:response></d:multistatus>")
            << QByteArray("0") << true << "x";
        // The signal is emitted with an empty string when the answer has no etag, so receivers
        // have to expect one.
        QTest::newRow("no getetag") << "10.0.0" << HttpResponse::withStatus(207, multistatus(propstat("")))
                                    << QByteArray("0") << true << "";
        // Text read before the document breaks off still counts: e1 is complete when the input
        // ends inside the next tag. PropfindJob, in contrast, reports an error for unfinished XML.
        QTest::newRow("cut short") << "10.0.0"
                                   << HttpResponse::withStatus(
                                          207, "<d:multistatus xmlns:d=\"DAV:\"><d:getetag>e1</d:getetag><d:ge")
                                   << QByteArray("0") << true << "e1";
        // An HTTP error emits no etag at all, not even an empty one.
        QTest::newRow("404") << "10.0.0" << HttpResponse::withStatus(404) << QByteArray("0") << false << "";
    }

    void etag()
    {
        QFETCH(QString, serverVersion);
        QFETCH(HttpResponse, response);
        QFETCH(QByteArray, depth);
        QFETCH(bool, emitted);
        QFETCH(QString, etag);
        // Has to precede start(), because the version decides the Depth header.
        _account->setServerVersion(serverVersion);
        _server->on("PROPFIND", davRoot + "d", response);
        auto job = new RequestEtagJob(_account, QStringLiteral("d"));
        // The pointer turns null when the job deletes itself. Waiting for that instead of a signal
        // also covers the 404 row, where no etag signal comes.
        QPointer<RequestEtagJob> guard(job);
        QSignalSpy etags(job, &RequestEtagJob::etagRetreived);
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 10000);
        // The spy keeps the recorded arguments, so they can still be read after the job is gone.
        QCOMPARE(etags.count(), emitted ? 1 : 0);
        if (emitted)
            QCOMPARE(etags.first().first().toString(), etag);
        const HttpRequest sent = _server->lastRequest();
        QCOMPARE(sent.header("Depth"), depth);
        // Written as "<d:getetag/>", without the blank that PropfindJob puts before the slash, so
        // the two bodies cannot be compared with one shared text.
        QCOMPARE(sent.body,
            QByteArray("<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n    <d:getetag/>\n"
                       "  </d:prop>\n</d:propfind>\n"));
    }

    void mkcol_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sentPath");
        QTest::addColumn<int>("error");

        QTest::newRow("path below WebDAV")
            << QUrl() << "new dir" << 201 << davRoot + "new dir" << int(QNetworkReply::NoError);
        // Qt maps HTTP 405, the WebDAV answer for a collection that already exists, to this error
        // code.
        QTest::newRow("exists") << QUrl() << "d" << 405 << davRoot + "d"
                                << int(QNetworkReply::ContentOperationNotPermittedError);
        // A full URL is used as it stands and may lie outside the WebDAV root.
        QTest::newRow("URL form") << QUrl("https://fake.example/sub/remote.php/dav/uploads/alice/7") << QString() << 201
                                  << "/sub/remote.php/dav/uploads/alice/7" << int(QNetworkReply::NoError);
        // The unclosed bracket makes the URL invalid. The request then goes to the WebDAV root
        // itself instead of failing.
        QTest::newRow("invalid URL: WebDAV root")
            << QUrl("http://[bad") << QString() << 201 << davRoot << int(QNetworkReply::NoError);
    }

    void mkcol()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, sentPath);
        QFETCH(int, error);
        _server->on("MKCOL", sentPath, HttpResponse::withStatus(status));
        // An empty url selects the constructor that takes a path below the WebDAV root. Extra
        // headers can be passed only with the URL form here, which is why the header check at the
        // end has the same condition.
        MkColJob *job = url.isEmpty() ? new MkColJob(_account, path)
                                      : new MkColJob(_account, url, { { "Velk-Total-Length", "99" } });
        // The signal is overloaded, so the variant that carries the error has to be named. It
        // fires on success too, with NoError.
        QSignalSpy finished(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished));
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().first().value<QNetworkReply::NetworkError>(), QNetworkReply::NetworkError(error));
        const HttpRequest sent = _server->lastRequest();
        // path() returns the decoded form, so "new dir" is compared with its blank and not with
        // %20.
        QCOMPARE(sent.url.path(), sentPath);
        QCOMPARE(sent.header("Content-Length"), QByteArray("0"));
        QCOMPARE(sent.body, QByteArray());
        if (!url.isEmpty())
            QCOMPARE(sent.header("Velk-Total-Length"), QByteArray("99"));
    }

    void mkcolExtraContentLengthReplaces()
    {
        _server->on("MKCOL", "/x", HttpResponse::withStatus(201));
        // A header given by the caller replaces the job's own default of 0; the server has to see
        // 5, not both values.
        auto job = new MkColJob(_account, QUrl("https://fake.example/x"), { { "Content-Length", "5" } });
        QSignalSpy finished(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished));
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(_server->lastRequest().header("Content-Length"), QByteArray("5"));
    }

    // The signal exists() means that an answer has arrived, not that the entity is there: it fires
    // for the 404 as well, and receivers have to look at the reply's error. The path is relative
    // to the account's URL here, so it includes remote.php/webdav.
    void entityExists()
    {
        _server->on("HEAD", "/sub/remote.php/webdav/folder", HttpResponse::withStatus(404));
        auto job = new EntityExistsJob(_account, QStringLiteral("remote.php/webdav/folder"));
        QSignalSpy exists(job, &EntityExistsJob::exists);
        job->start();
        QVERIFY(exists.wait(10000));
        QCOMPARE(exists.first().first().value<QNetworkReply *>()->error(), QNetworkReply::ContentNotFoundError);
        QCOMPARE(_server->lastRequest().verb, QByteArray("HEAD"));
    }

    void sendRequestMakesSimpleJob()
    {
        _server->on("POST", "/sub/token", HttpResponse::ok("{}"));
        auto body = new QBuffer;
        // setData() has to come before open(), since QBuffer ignores it on an open buffer. The
        // network layer in turn needs a device that is already open for reading.
        body->setData("a=b");
        body->open(QIODevice::ReadOnly);
        QNetworkRequest req;
        req.setRawHeader("X-Test", "1");
        SimpleNetworkJob *job = _account->sendRequest("POST", QUrl("https://fake.example/sub/token"), req, body);
        // The account owns the job, so the caller neither keeps nor deletes it.
        QCOMPARE(job->parent(), _account.data());
        QVERIFY(job->reply());
        // The reply takes over the body, which therefore lives as long as the upload needs it and
        // must not be deleted by the caller.
        QCOMPARE(body->parent(), job->reply());
        // The request is already under way at this point; the timeout can still be changed.
        job->setTimeout(20000);
        // Attached after the request was sent, but in time: control has not returned to the event
        // loop since, so no answer can have been handled.
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(10000));
        // The signal comes before anyone has read the body, which leaves it to the receiver.
        QCOMPARE(finished.first().first().value<QNetworkReply *>()->readAll(), QByteArray("{}"));
        QCOMPARE(_server->lastRequest().body, QByteArray("a=b"));
        QCOMPARE(_server->lastRequest().header("X-Test"), QByteArray("1"));
    }

    // The job is the account's child and may hold the last reference to it.
    void jobOutlivesOtherAccountReferences()
    {
        _server->on("GET", "/sub/x", HttpResponse::ok("x"));
        QPointer<SimpleNetworkJob> job = _account->sendRequest("GET", QUrl("https://fake.example/sub/x"));
        // The weak pointer watches the account without keeping it alive.
        QWeakPointer<Account> weak = _account;
        // If the job held no reference of its own, the account would be destroyed here, and its
        // child job with it, before any answer came.
        _account.clear();
        QSignalSpy finished(job.data(), &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(10000));
        // First the job deletes itself and gives up its reference; then the account has to be gone
        // too. A leftover strong pointer would mean that job and account keep each other alive.
        QTRY_VERIFY(!job);
        QVERIFY(!weak.toStrongRef());
    }

    void jsonApi_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("documentNull");
        QTest::addColumn<bool>("etagSignal");

        // The code passed to receivers is the statuscode inside ocs.meta, 100 in this body, and
        // not the HTTP status 200.
        const QByteArray compact
            = "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100,\"message\":\"OK\"},\"data\":{}}}";
        QTest::newRow("compact v1") << HttpResponse::ok(compact) << 100 << false << false;
        QTest::newRow("blank after the colon")
            << HttpResponse::ok("{\"ocs\": {\"meta\": {\"status\": \"ok\", \"statuscode\": 200}, \"data\": []}}") << 200
            << false << false;
        // data has a statuscode of its own, which comes first. Taking the first match in the text
        // would give 7, while the one in meta is 997.
        QTest::newRow("statuscode last member")
            << HttpResponse::ok("{\"ocs\":{\"data\":{\"statuscode\":7},\"meta\":{\"statuscode\":997}}}") << 997 << false
            << false;
        // A statuscode outside the ocs envelope is ignored: the code is 0, but the parsed document
        // is still handed over.
        QTest::newRow("no ocs envelope") << HttpResponse::ok("{\"statuscode\":100,\"x\":1}") << 0 << false << false;
        // The document is null because the body is not JSON, yet the code 100 is still read from
        // the XML.
        QTest::newRow("XML answer") << HttpResponse::ok(
            "<?xml version=\"1.0\"?>\n<ocs><meta><statuscode>100</statuscode></meta></ocs>")
                                    << 100 << true << false;
        QTest::newRow("not JSON") << HttpResponse::ok("<html>oops</html>") << 0 << true << false;
        // There is no envelope to read in an empty body, so the HTTP status serves as the code.
        // The new ETag is reported all the same.
        QTest::newRow("304 empty with ETag")
            << HttpResponse::withStatus(304).header("ETag", "\"n1\"") << 304 << true << true;
        // Header names are matched without regard to case.
        QTest::newRow("ETag header in lower case")
            << HttpResponse::ok(compact).header("etag", "\"n2\"") << 100 << false << true;
        // On an HTTP error the status 404 takes precedence over the 100 in the body. The document
        // is dropped and the ETag is not reported.
        QTest::newRow("HTTP 404") << HttpResponse::withStatus(404, compact).header("ETag", "\"n3\"") << 404 << true
                                  << false;
        // Without any answer there is no HTTP status either, so the code is 0. jsonReceived()
        // still fires, and a receiver learns that the request is over.
        QTest::newRow("no answer") << HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError) << 0 << true
                                   << false;
    }

    void jsonApi()
    {
        QFETCH(HttpResponse, response);
        QFETCH(int, code);
        QFETCH(bool, documentNull);
        QFETCH(bool, etagSignal);
        _server->on("GET", "/sub/ocs/v1.php/cloud/user", response);
        auto job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"));
        // Both signals write into one list, so the comparison covers their order as well as their
        // number: the etag has to arrive before the document.
        QStringList order;
        connect(job, &JsonApiJob::etagResponseHeaderReceived, this,
            [&](const QByteArray &, int statusCode) { order << QStringLiteral("etag %1").arg(statusCode); });
        connect(
            job, &JsonApiJob::jsonReceived, this, [&](const QJsonDocument &, int) { order << QStringLiteral("json"); });
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait(10000));
        QCOMPARE(json.first().at(1).toInt(), code);
        QCOMPARE(json.first().at(0).value<QJsonDocument>().isNull(), documentNull);
        QStringList expected;
        if (etagSignal)
            expected << QStringLiteral("etag %1").arg(code);
        expected << QStringLiteral("json");
        QCOMPARE(order, expected);
        const HttpRequest sent = _server->lastRequest();
        QCOMPARE(sent.header("OCS-APIREQUEST"), QByteArray("true"));
        // The job adds this parameter by itself; the test passes no query.
        QCOMPARE(sent.url.query(), QStringLiteral("format=json"));
    }

    void jsonApiQueryAndHeaders()
    {
        _server->on("GET", "/sub/ocs/v2.php/apps/notifications/api/v2/notifications", HttpResponse::withStatus(304));
        auto job = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications"));
        // The second call replaces the parameters of the first, so ignored=1 must not reach the
        // server.
        job->addQueryParams(QUrlQuery("ignored=1"));
        // The job appends its own format=json behind the caller's parameters and removes nothing,
        // so both format entries are sent in this order.
        job->addQueryParams(QUrlQuery("format=xml&a=b c"));
        job->addRawHeader("If-None-Match", "\"old\"");
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait(10000));
        const HttpRequest sent = _server->lastRequest();
        // The items are compared decoded because the blank in "b c" is encoded in the URL. The
        // parentheses around the list hide its commas from the macro.
        QCOMPARE(QUrlQuery(sent.url).queryItems(QUrl::FullyDecoded),
            (QList<QPair<QString, QString>> { { "format", "xml" }, { "a", "b c" }, { "format", "json" } }));
        QCOMPARE(sent.header("If-None-Match"), QByteArray("\"old\""));
    }

    void deleteApi_data()
    {
        // The value reported is the plain HTTP status; no envelope in the body is consulted. A
        // request that got no answer reports 0.
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<int>("httpCode");
        QTest::newRow("200") << HttpResponse::ok("{}") << 200;
        QTest::newRow("404") << HttpResponse::withStatus(404) << 404;
        QTest::newRow("no answer") << HttpResponse::networkFailure(QNetworkReply::HostNotFoundError) << 0;
    }

    void deleteApi()
    {
        QFETCH(HttpResponse, response);
        QFETCH(int, httpCode);
        const QString path = QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/42");
        _server->on("DELETE", "/sub/" + path, response);
        auto job = new DeleteApiJob(_account, path);
        QSignalSpy result(job, &DeleteApiJob::result);
        job->start();
        QVERIFY(result.wait(10000));
        QCOMPARE(result.first().first().toInt(), httpCode);
        const HttpRequest sent = _server->lastRequest();
        QCOMPARE(sent.header("OCS-APIREQUEST"), QByteArray("true"));
        // Unlike JsonApiJob, this job does not add format=json.
        QVERIFY(!sent.url.hasQuery());
    }

    void avatarUrl_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("encodedPath");

        // Servers before 10.0.0 are asked through index.php, later ones through the DAV avatars
        // collection, where the size becomes a file name.
        QTest::newRow("9.1.0") << "9.1.0"
                               << "alice" << QByteArray("/sub/index.php/avatar/alice/64");
        QTest::newRow("10.0.0") << "10.0.0"
                                << "alice" << QByteArray("/sub/remote.php/dav/avatars/alice/64.png");
        // The slashes in the user name become %2F, so the whole name stays one path segment and
        // the dots cannot climb out of avatars/.
        QTest::newRow("slash stays in its segment")
            << "10.0.0"
            << "../../files/bob" << QByteArray("/sub/remote.php/dav/avatars/..%2F..%2Ffiles%2Fbob/64.png");
        // Left unencoded, the question mark would end the path after "a" and turn the rest into a
        // query and a fragment.
        QTest::newRow("query and fragment characters")
            << "10.0.0"
            << "a?b#c d" << QByteArray("/sub/remote.php/dav/avatars/a%3Fb%23c%20d/64.png");
    }

    void avatarUrl()
    {
        QFETCH(QString, version);
        QFETCH(QString, user);
        QFETCH(QByteArray, encodedPath);
        _account->setServerVersion(version);
        // Answers whatever is asked, so a wrong URL shows up in the comparison of the paths below.
        _server->on([](const HttpRequest &) { return true; },
            [](const HttpRequest &) { return HttpResponse::withStatus(404); });
        auto job = new AvatarJob(_account, user, 64);
        QSignalSpy pixmap(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(pixmap.wait(10000));
        const HttpRequest sent = _server->lastRequest();
        // The fully encoded form is needed: a decoded path would show %2F as a plain slash and
        // hide the difference.
        QCOMPARE(sent.url.path(QUrl::FullyEncoded).toLatin1(), encodedPath);
        QCOMPARE(sent.url.host(), QStringLiteral("fake.example"));
        QVERIFY(pixmap.first().first().value<QImage>().isNull());
    }

    void avatarImage_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<bool>("image");
        // The image is 8 by 8 although 32 is asked for; the job accepts the size the server sends.
        QTest::newRow("png") << HttpResponse::ok(pngBytes(8, 8), "image/png") << true;
        QTest::newRow("not an image") << HttpResponse::ok("hello") << false;
        QTest::newRow("empty") << HttpResponse::ok() << false;
        // The body is a valid picture, but the error status decides and the receiver gets a null
        // image.
        QTest::newRow("png with 404") << HttpResponse::withStatus(404, pngBytes(8, 8)) << false;
    }

    void avatarImage()
    {
        QFETCH(HttpResponse, response);
        QFETCH(bool, image);
        // The registered path is the one used from 10.0.0 on, so the version has to be set before
        // the job starts.
        _account->setServerVersion(QStringLiteral("10.0.0"));
        _server->on("GET", "/sub/remote.php/dav/avatars/alice/32.png", response);
        auto job = new AvatarJob(_account, QStringLiteral("alice"), 32);
        QSignalSpy pixmap(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(pixmap.wait(10000));
        QCOMPARE(!pixmap.first().first().value<QImage>().isNull(), image);
    }

    void circularAvatar()
    {
        QVERIFY(AvatarJob::makeCircularAvatar(QImage()).isNull());

        // The width gives the side of the square result: 20 by 30 is cut to 20 by 20. The corners
        // lie about 14 pixels from the centre, outside the radius of 10, and stay transparent.
        QImage tall(20, 30, QImage::Format_ARGB32);
        tall.fill(Qt::blue);
        const QImage round = AvatarJob::makeCircularAvatar(tall);
        QCOMPARE(round.size(), QSize(20, 20));
        QCOMPARE(qAlpha(round.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(round.pixel(19, 19)), 0);
        QCOMPARE(round.pixel(10, 10), QColor(Qt::blue).rgba());

        // The width decides here as well, so 30 by 10 grows to 30 by 30 and the picture fills just
        // the top ten rows. Both points checked below lie inside the circle: (15, 20) is
        // transparent because no picture reaches it, while (15, 5) is blue.
        QImage wide(30, 10, QImage::Format_ARGB32);
        wide.fill(Qt::blue);
        const QImage cut = AvatarJob::makeCircularAvatar(wide);
        QCOMPARE(cut.size(), QSize(30, 30));
        QCOMPARE(qAlpha(cut.pixel(15, 20)), 0);
        QCOMPARE(cut.pixel(15, 5), QColor(Qt::blue).rgba());
    }

    void privateLink_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QByteArray>("knownId");
        QTest::addColumn<QString>("link");

        const QByteArray found = "<s:fileid>77</s:fileid><s:privatelink>https://fake.example/sub/f/77</s:privatelink>";
        // The first of three choices: a link from the server wins over its file id 77 and over the
        // id 5 the caller already knew.
        QTest::newRow("server link") << HttpResponse::withStatus(207, multistatus(propstat(found))) << QByteArray("5")
                                     << "https://fake.example/sub/f/77";
        // Without a link, one is built from the id the server sent; 77 is preferred to the known
        // 5.
        QTest::newRow("link not found, id found") << HttpResponse::withStatus(207,
            multistatus(propstat("<s:fileid>77</s:fileid>") + propstat("<s:privatelink/>", "HTTP/1.1 404 Not Found")))
                                                  << QByteArray("5") << "https://fake.example/sub/index.php/f/77";
        // A link that is not a web address is treated as if it were missing.
        QTest::newRow("not a web link") << HttpResponse::withStatus(
            207, multistatus(propstat("<s:fileid>77</s:fileid><s:privatelink>file:///etc/passwd</s:privatelink>")))
                                        << QByteArray("5") << "https://fake.example/sub/index.php/f/77";
        // The link is refused and the answer has no file id, which leaves the caller's id 5.
        QTest::newRow("script link, nothing else") << HttpResponse::withStatus(
            207, multistatus(propstat("<s:privatelink>javascript:alert(1)</s:privatelink>")))
                                                   << QByteArray("5") << "https://fake.example/sub/index.php/f/5";
        QTest::newRow("error with known id")
            << HttpResponse::withStatus(500) << QByteArray("5") << "https://fake.example/sub/index.php/f/5";
        // With nothing to build from, the callback still runs, with an empty string.
        QTest::newRow("error without id") << HttpResponse::withStatus(500) << QByteArray() << QString();
    }

    void privateLink()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QByteArray, knownId);
        QFETCH(QString, link);
        _server->on("PROPFIND", davRoot + "doc.txt", response);
        QObject target;
        QStringList links;
        fetchPrivateLinkUrl(
            _account, QStringLiteral("doc.txt"), knownId, &target, [&](const QString &l) { links << l; });
        QTRY_COMPARE_WITH_TIMEOUT(links.size(), 1, 10000);
        QCOMPARE(links.first(), link);
        QVERIFY(_server->lastRequest().body.contains("<privatelink xmlns=\"" + ns + "\" />"));
        QVERIFY(_server->lastRequest().body.contains("<fileid xmlns=\"" + ns + "\" />"));
        // Gives a second, unwanted callback the chance to run before the count is checked again.
        TestUtils::drainEventLoop();
        QCOMPARE(links.size(), 1);
    }

    void privateLinkTargetGone()
    {
        // The answer comes from the event loop, after the target is gone.
        _server->on("PROPFIND", davRoot + "doc.txt", HttpResponse::withStatus(500));
        auto target = new QObject;
        bool called = false;
        fetchPrivateLinkUrl(_account, QStringLiteral("doc.txt"), "5", target, [&](const QString &) { called = true; });
        // Deleted before the event loop runs, so no answer can have been delivered yet.
        delete target;
        TestUtils::drainEventLoop();
        // Losing the target suppresses the callback, not the request, which still goes out once.
        QCOMPARE(_server->requests().size(), 1);
        QVERIFY(!called);
    }
};

// Starts without a GUI application. That is enough for QImage, which the avatar tests use, but
// would not be for QPixmap.
QTEST_GUILESS_MAIN(TestNetworkJobs)
#include "tst_networkjobs.moc"
