#include "accessmanager.h"
#include "account.h"
#include "basicauthcredentials.h"
#include "curlnetworkreply.h"
#include "getfilejob.h"
#include "localhttpserver.h"
#include "testserver.h"
#include "testutils.h"
#include "uploaddevice.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

QByteArray sha1Of(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// A request as the file transfer jobs send it.
QNetworkRequest transfer(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(AccessManager::FileTransferAttribute, true);
    return request;
}

bool waitFinished(QNetworkReply *reply, int ms = 30000)
{
    return reply->isFinished() || QSignalSpy(reply, &QNetworkReply::finished).wait(ms);
}

// Signals of one reply in the order they came, as the jobs see them.
struct SignalLog {
    QStringList order;
    int finished = 0;
    void watch(QNetworkReply *reply)
    {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, [this] { note(QStringLiteral("meta")); });
        QObject::connect(reply, &QIODevice::readyRead, [this] { note(QStringLiteral("read")); });
        QObject::connect(reply, &QNetworkReply::finished, [this] {
            ++finished;
            note(QStringLiteral("finished"));
        });
    }
    void note(const QString &what)
    {
        if (order.isEmpty() || order.last() != what)
            order << what;
    }
};

// A body that has nothing to give until it is fed, as a rate-limited or choked upload device:
// each feed allows one more piece, then readyRead says so.
class RationedBody : public QBuffer {
public:
    void feed(qint64 bytes)
    {
        _allowed += bytes;
        emit readyRead();
    }
    bool isSequential() const override { return false; }
    int emptyReads = 0;

protected:
    qint64 readData(char *data, qint64 maxlen) override
    {
        const qint64 n = qMin(maxlen, _allowed);
        if (n <= 0 && !atEnd()) {
            ++emptyReads;
            return 0;
        }
        const qint64 got = QBuffer::readData(data, n);
        if (got > 0)
            _allowed -= got;
        return got;
    }

private:
    qint64 _allowed = 0;
};

// Adds an Authorization header on the way in, as the credentials' managers do.
class DecoratingManager : public AccessManager {
protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *body) override
    {
        QNetworkRequest req(request);
        req.setRawHeader("Authorization", "Basic YWxpY2U6c2VjcmV0");
        return AccessManager::createRequest(op, req, body);
    }
};

// The access manager's info lines while it lives.
struct RequestLines {
    static QStringList &lines()
    {
        static QStringList s_lines;
        return s_lines;
    }
    QtMessageHandler previous;
    RequestLines()
    {
        lines().clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &m) {
            if (type == QtInfoMsg && qstrcmp(context.category, "pellarin.sync.accessmanager") == 0)
                lines() << m;
        });
    }
    ~RequestLines() { qInstallMessageHandler(previous); }
};

}

class TestCurlNetworkReply : public QObject {
    Q_OBJECT

    QNetworkRequest authorized(const TestServer &server, const QUrl &url)
    {
        QNetworkRequest request = transfer(url);
        request.setRawHeader("Authorization", server.basicAuthorization());
        return request;
    }

    static TestServer::Options tlsOptions(bool tls)
    {
        TestServer::Options options;
        options.tls = tls ? TestServer::Options::Tls::SelfSigned : TestServer::Options::Tls::None;
        return options;
    }

    static void trust(QNetworkRequest &request, const TestServer &server)
    {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates({ server.rootCertificate().certificate });
        request.setSslConfiguration(ssl);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QNetworkReply *>();
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    }

    // Up and down again, byte-exact, with the server's checksum for what it stored and sent.
    void uploadThenDownload_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("size");
        QTest::newRow("http small") << false << 4096;
        QTest::newRow("http 5 MiB") << false << 5 * 1024 * 1024 + 17;
        QTest::newRow("https small") << true << 4096;
        QTest::newRow("https 5 MiB") << true << 5 * 1024 * 1024 + 17;
        QTest::newRow("http empty") << false << 0;
    }
    void uploadThenDownload()
    {
        QFETCH(bool, tls);
        QFETCH(int, size);
        TestServer server;
        QVERIFY2(server.start(tlsOptions(tls)), qPrintable(server.errorString()));
        const QByteArray body = TestUtils::randomBytes(size);
        AccessManager am;

        QNetworkRequest put = authorized(server, server.davUrl(QStringLiteral("f.bin")));
        put.setRawHeader("Velk-Checksum", sha1Of(body));
        if (tls)
            trust(put, server);
        QBuffer device;
        device.setData(body);
        device.open(QIODevice::ReadOnly);
        std::unique_ptr<QNetworkReply> up(am.put(put, &device));
        QVERIFY(qobject_cast<CurlNetworkReply *>(up.get()));
        QSignalSpy progress(up.get(), &QNetworkReply::uploadProgress);
        QVERIFY(waitFinished(up.get()));
        QCOMPARE(up->error(), QNetworkReply::NoError);
        QCOMPARE(up->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100, 2);
        if (size > 0)
            QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
        QFile stored(server.filesPath(QStringLiteral("f.bin")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == body);

        QNetworkRequest get = authorized(server, server.davUrl(QStringLiteral("f.bin")));
        if (tls)
            trust(get, server);
        std::unique_ptr<QNetworkReply> down(am.get(get));
        QVERIFY(qobject_cast<CurlNetworkReply *>(down.get()));
        SignalLog log;
        log.watch(down.get());
        QVERIFY(waitFinished(down.get()));
        QCOMPARE(down->error(), QNetworkReply::NoError);
        QCOMPARE(down->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(down->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), QStringLiteral("OK"));
        QVERIFY(down->readAll() == body);
        // Looked up in any case, as the jobs do.
        QCOMPARE(down->rawHeader("velk-checksum"), sha1Of(body));
        QCOMPARE(down->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(size));
        QVERIFY(!down->rawHeader("ETag").isEmpty());
        QCOMPARE(log.finished, 1);
        QCOMPARE(log.order.first(), QStringLiteral("meta"));
        QCOMPARE(log.order.last(), QStringLiteral("finished"));
    }

    // A wrong checksum header reaches the server, which refuses the body: the header travels.
    void uploadChecksumRefused()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        AccessManager am;
        QNetworkRequest put = authorized(server, server.davUrl(QStringLiteral("f.bin")));
        put.setRawHeader("Velk-Checksum", sha1Of("something else"));
        QBuffer device;
        device.setData(QByteArray(100000, 'x'));
        device.open(QIODevice::ReadOnly);
        std::unique_ptr<QNetworkReply> up(am.put(put, &device));
        QVERIFY(waitFinished(up.get()));
        QVERIFY(up->error() != QNetworkReply::NoError);
        QVERIFY(up->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400);
        QVERIFY(!QFile::exists(server.filesPath(QStringLiteral("f.bin"))));
    }

    // Error statuses carry Qt's codes, the server's reason phrase and its body.
    void errorStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("badPassword");
        QTest::addColumn<int>("error");
        QTest::newRow("404") << 404 << false << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("500") << 500 << false << int(QNetworkReply::InternalServerError);
        QTest::newRow("403") << 403 << false << int(QNetworkReply::ContentAccessDenied);
        QTest::newRow("503") << 503 << false << int(QNetworkReply::ServiceUnavailableError);
        QTest::newRow("401") << 401 << true << int(QNetworkReply::AuthenticationRequiredError);
    }
    void errorStatus()
    {
        QFETCH(int, status);
        QFETCH(bool, badPassword);
        QFETCH(int, error);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("there.txt")), "x"));
        const QString path = status == 404 ? QStringLiteral("missing.txt") : QStringLiteral("there.txt");
        if (status != 404 && !badPassword) {
            QVERIFY(server.addFault({ { QStringLiteral("method"), QStringLiteral("GET") },
                { QStringLiteral("path"), QStringLiteral("there") }, { QStringLiteral("status"), status },
                { QStringLiteral("reason"), QStringLiteral("Told So") },
                { QStringLiteral("body"), QStringLiteral("<error>the server's text</error>") } }));
        }
        AccessManager am;
        QNetworkRequest request = transfer(server.davUrl(path));
        request.setRawHeader("Authorization", badPassword ? QByteArray("Basic eDp5") : server.basicAuthorization());
        std::unique_ptr<QNetworkReply> reply(am.get(request));
        QVERIFY(qobject_cast<CurlNetworkReply *>(reply.get()));
        QSignalSpy errors(reply.get(), &QNetworkReply::errorOccurred);
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(int(reply->error()), error);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        QVERIFY(!reason.isEmpty());
        QVERIFY2(reply->errorString().contains(reason), qPrintable(reply->errorString()));
        if (status != 404 && !badPassword) {
            QCOMPARE(reason, QStringLiteral("Told So"));
            QCOMPARE(reply->readAll(), QByteArray("<error>the server's text</error>"));
        }
    }

    // A download sent on to another origin arrives there without the account's credentials.
    void crossOriginRedirectWithoutCredentials()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        LocalHttpServer other;
        QVERIFY(other.start());
        other.on("GET", QStringLiteral("/elsewhere"), HttpResponse::ok("moved body").header("ETag", "\"e1\""));
        QVERIFY(server.addFault({ { QStringLiteral("method"), QStringLiteral("GET") },
            { QStringLiteral("path"), QStringLiteral("moved") }, { QStringLiteral("status"), 302 },
            { QStringLiteral("headers"),
                QJsonObject {
                    { QStringLiteral("Location"), other.url(QStringLiteral("/elsewhere")).toString() } } } }));

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("moved")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        auto *job = new GETFileJob(account, QStringLiteral("moved"), &file, {}, QByteArray(), 0);
        QSignalSpy done(job, &GETFileJob::finishedSignal);
        job->start();
        // The job's request takes the curl path through the credentials' own manager.
        QVERIFY(qobject_cast<CurlNetworkReply *>(job->reply()));
        QVERIFY(done.wait(30000));
        file.close();
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(!other.lastRequest().hasHeader("Authorization"));
        QVERIFY(!other.lastRequest().hasHeader("Cookie"));
        QFile result(dir.filePath(QStringLiteral("moved")));
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), QByteArray("moved body"));
        // The first hop did carry them, so the test would see them if they travelled on.
        bool authorizedFirstHop = false;
        for (const QJsonValue &entry : server.requestLog()) {
            for (const QJsonValue &h : entry.toObject().value(QStringLiteral("headers")).toArray())
                authorizedFirstHop
                    |= h.toArray().at(0).toString().compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0;
        }
        QVERIFY(authorizedFirstHop);
    }

    // An account whose user approved a certificate keeps its transfers on Qt's stack, which accepts
    // the approved certificate whatever its errors; the same download without approval takes curl
    // and fails on the untrusted certificate.
    void approvedCertificateStaysWithQt_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::newRow("approved") << true;
        QTest::newRow("not approved") << false;
    }
    void approvedCertificateStaysWithQt()
    {
        QFETCH(bool, approved);
        TestServer server;
        QVERIFY2(server.start(tlsOptions(true)), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("a.txt")), "approved body"));
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        if (approved)
            account->setApprovedCerts({ server.rootCertificate().certificate });
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("a.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        auto *job = new GETFileJob(account, QStringLiteral("a.txt"), &file, {}, QByteArray(), 0);
        QSignalSpy done(job, &GETFileJob::finishedSignal);
        job->start();
        QCOMPARE(qobject_cast<CurlNetworkReply *>(job->reply()) == nullptr, approved);
        QVERIFY(done.wait(30000));
        file.close();
        if (approved) {
            QCOMPARE(job->reply()->error(), QNetworkReply::NoError);
            QFile result(dir.filePath(QStringLiteral("a.txt")));
            QVERIFY(result.open(QIODevice::ReadOnly));
            QCOMPARE(result.readAll(), QByteArray("approved body"));
        } else {
            QCOMPARE(job->reply()->error(), QNetworkReply::SslHandshakeFailedError);
        }
    }

    // The reply reports a redirect as Qt's manual policy does, and does not follow it itself.
    void redirectReportedNotFollowed()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/a"), HttpResponse::redirect(QByteArray("/b"), 307));
        AccessManager am;
        std::unique_ptr<QNetworkReply> reply(am.get(transfer(server.url(QStringLiteral("/a")))));
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 307);
        QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl(QStringLiteral("/b")));
        QCOMPARE(server.requests().size(), 1);
    }

    // The date of a reply reads as Qt reads it, in every form: the common one goes a faster way.
    void lastModifiedAsQtReadsIt_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("usual form") << QByteArray("Tue, 02 Jan 2024 10:00:59 GMT");
        QTest::newRow("end of year") << QByteArray("Thu, 31 Dec 2026 23:59:59 GMT");
        QTest::newRow("leap day") << QByteArray("Thu, 29 Feb 2024 00:00:00 GMT");
        QTest::newRow("no such day") << QByteArray("Fri, 30 Feb 2024 00:00:00 GMT");
        QTest::newRow("no such month") << QByteArray("Tue, 02 Jum 2024 10:00:00 GMT");
        QTest::newRow("hour 24") << QByteArray("Tue, 02 Jan 2024 24:00:00 GMT");
        QTest::newRow("sign in a number") << QByteArray("Tue, -2 Jan 2024 10:00:00 GMT");
        QTest::newRow("obsolete RFC 850") << QByteArray("Tuesday, 02-Jan-24 10:00:00 GMT");
        QTest::newRow("asctime") << QByteArray("Tue Jan  2 10:00:00 2024");
        QTest::newRow("garbage") << QByteArray("yesterday");
    }
    void lastModifiedAsQtReadsIt()
    {
        QFETCH(QByteArray, value);
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/f"), HttpResponse::ok("x").header("Last-Modified", value));
        AccessManager am;
        std::unique_ptr<QNetworkReply> reply(am.get(transfer(server.url(QStringLiteral("/f")))));
        QVERIFY(qobject_cast<CurlNetworkReply *>(reply.get()));
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QNetworkRequest asQt;
        asQt.setRawHeader("Last-Modified", value);
        const QVariant expected = asQt.header(QNetworkRequest::LastModifiedHeader);
        const QVariant got = reply->header(QNetworkRequest::LastModifiedHeader);
        QCOMPARE(got.isValid(), expected.isValid());
        QCOMPARE(got.toDateTime(), expected.toDateTime());
        QCOMPARE(got.toDateTime().timeSpec(), expected.toDateTime().timeSpec());
        QCOMPARE(reply->rawHeader("Last-Modified"), value);
    }

    // Transfers reuse the handles of finished ones: nothing of an earlier request (its verb, body,
    // headers, credentials) reaches the next one.
    void reusedHandlesStartClean()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("PROPFIND", QStringLiteral("/list"), HttpResponse::withStatus(207, "<d:multistatus/>"));
        server.on("PUT", QStringLiteral("/up"), HttpResponse::withStatus(201, QByteArray()));
        server.on("GET", QStringLiteral("/get"), HttpResponse::ok("body"));
        AccessManager am;
        for (int round = 0; round < 3; ++round) {
            QNetworkRequest listing = transfer(server.url(QStringLiteral("/list")));
            listing.setRawHeader("Authorization", "Basic c2VjcmV0OnNlY3JldA==");
            listing.setRawHeader("X-Only-Here", "1");
            QBuffer listingBody;
            listingBody.setData("<d:propfind/>");
            QVERIFY(listingBody.open(QIODevice::ReadOnly));
            std::unique_ptr<QNetworkReply> list(am.sendCustomRequest(listing, "PROPFIND", &listingBody));
            QVERIFY(qobject_cast<CurlNetworkReply *>(list.get()));
            QVERIFY(waitFinished(list.get()));
            QCOMPARE(list->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
            list.reset();

            QNetworkRequest upload = transfer(server.url(QStringLiteral("/up")));
            upload.setHeader(QNetworkRequest::ContentLengthHeader, 4);
            QBuffer uploadBody;
            uploadBody.setData("data");
            QVERIFY(uploadBody.open(QIODevice::ReadOnly));
            std::unique_ptr<QNetworkReply> put(am.put(upload, &uploadBody));
            QVERIFY(waitFinished(put.get()));
            QCOMPARE(put->error(), QNetworkReply::NoError);
            const HttpRequest sentPut = server.lastRequest();
            QCOMPARE(sentPut.verb, QByteArray("PUT"));
            QCOMPARE(sentPut.body, QByteArray("data"));
            QVERIFY(!sentPut.hasHeader("X-Only-Here"));
            QVERIFY(!sentPut.hasHeader("Authorization"));
            put.reset();

            std::unique_ptr<QNetworkReply> get(am.get(transfer(server.url(QStringLiteral("/get")))));
            QVERIFY(waitFinished(get.get()));
            QCOMPARE(get->readAll(), QByteArray("body"));
            const HttpRequest sentGet = server.lastRequest();
            QCOMPARE(sentGet.verb, QByteArray("GET"));
            QVERIFY(sentGet.body.isEmpty());
            QVERIFY(!sentGet.hasHeader("X-Only-Here"));
            QVERIFY(!sentGet.hasHeader("Authorization"));
            QVERIFY(!sentGet.hasHeader("Content-Length"));
            QVERIFY(!sentGet.hasHeader("Accept-Encoding"));
        }
        QCOMPARE(server.requests().size(), 9);
    }

    // Cookies come from the manager's jar and what the server sets goes into it.
    void cookiesThroughTheJar()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/set"),
            HttpResponse::ok("x").header("Set-Cookie", "first=1; Path=/").header("Set-Cookie", "second=2; Path=/"));
        server.on("GET", QStringLiteral("/use"), HttpResponse::ok("y"));
        AccessManager am;
        std::unique_ptr<QNetworkReply> set(am.get(transfer(server.url(QStringLiteral("/set")))));
        QVERIFY(waitFinished(set.get()));
        QCOMPARE(am.cookieJar()->cookiesForUrl(server.url(QStringLiteral("/use"))).size(), 2);
        std::unique_ptr<QNetworkReply> use(am.get(transfer(server.url(QStringLiteral("/use")))));
        QVERIFY(waitFinished(use.get()));
        const QByteArray sent = server.lastRequest().header("Cookie");
        QVERIFY2(sent.contains("first=1") && sent.contains("second=2"), sent.constData());
    }

    // A full read buffer pauses the transfer (the rate limit and back-pressure rely on it);
    // reading resumes it, and every byte arrives.
    void readBufferPausesAndResumes_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("download") << QByteArray("GET");
        QTest::newRow("listing") << QByteArray("PROPFIND");
    }
    void readBufferPausesAndResumes()
    {
        QFETCH(QByteArray, verb);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        LocalHttpServer listingServer;
        QVERIFY(listingServer.start());
        AccessManager am;
        QByteArray body;
        QBuffer question;
        std::unique_ptr<QNetworkReply> reply;
        if (verb == "GET") {
            body = TestUtils::randomBytes(8 * 1024 * 1024);
            QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("big.bin")), body));
            reply.reset(am.get(authorized(server, server.davUrl(QStringLiteral("big.bin")))));
        } else {
            body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
            while (body.size() < 8 * 1024 * 1024)
                body += "<d:response><d:href>/dav/f" + QByteArray::number(body.size()) + "</d:href></d:response>";
            body += "</d:multistatus>";
            listingServer.on("PROPFIND", QStringLiteral("/dav"), HttpResponse::xml(body));
            question.setData("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:allprop/></d:propfind>");
            QVERIFY(question.open(QIODevice::ReadOnly));
            reply.reset(am.sendCustomRequest(transfer(listingServer.url(QStringLiteral("/dav"))), verb, &question));
        }
        QVERIFY(qobject_cast<CurlNetworkReply *>(reply.get()));
        const qint64 limit = 64 * 1024;
        reply->setReadBufferSize(limit);
        QSignalSpy meta(reply.get(), &QNetworkReply::metaDataChanged);
        QVERIFY(meta.wait(10000));
        // Nobody reads for a while: the buffer stays near its limit instead of taking the file.
        QTest::qWait(300);
        QVERIFY(!reply->isFinished());
        QVERIFY2(reply->bytesAvailable() <= limit + 512 * 1024, qPrintable(QString::number(reply->bytesAvailable())));
        QByteArray got;
        connect(reply.get(), &QIODevice::readyRead, this, [&] { got += reply->readAll(); });
        got += reply->readAll();
        QVERIFY(waitFinished(reply.get()));
        got += reply->readAll();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(got == body);
        if (verb == "PROPFIND") {
            const HttpRequest sent = listingServer.lastRequest();
            QCOMPARE(sent.verb, verb);
            QCOMPARE(sent.body, question.data());
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
        }
    }

    // An upload body with nothing to give pauses the transfer; its readyRead resumes it, and
    // the server gets every byte (how the upload rate limit and the choke work).
    void uploadPausesUntilTheBodyHasMore()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QByteArray body = TestUtils::randomBytes(1024 * 1024);
        RationedBody device;
        device.setData(body);
        device.open(QIODevice::ReadOnly);
        AccessManager am;
        QNetworkRequest put = authorized(server, server.davUrl(QStringLiteral("slow.bin")));
        std::unique_ptr<QNetworkReply> up(am.put(put, &device));
        QVERIFY(qobject_cast<CurlNetworkReply *>(up.get()));
        QTest::qWait(200);
        QVERIFY(!up->isFinished());
        QVERIFY(device.emptyReads > 0);
        QTimer feeder;
        connect(&feeder, &QTimer::timeout, &device, [&device] { device.feed(128 * 1024); });
        feeder.start(20);
        QVERIFY(waitFinished(up.get()));
        QCOMPARE(up->error(), QNetworkReply::NoError);
        QFile stored(server.filesPath(QStringLiteral("slow.bin")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == body);
    }

    // A small file's body is copied and sent from the transfer thread; one that a bandwidth
    // limit or a choke holds back stays with its device, which rations it. Either way the server
    // gets every byte, and only once the device lets them go.
    void smallFileBodyCopiedUnlessRationed_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("onTransferThread");
        QTest::newRow("free") << QStringLiteral("free") << true;
        QTest::newRow("bandwidth limited") << QStringLiteral("limited") << false;
        QTest::newRow("choked") << QStringLiteral("choked") << false;
    }

    void smallFileBodyCopiedUnlessRationed()
    {
        QFETCH(QString, state);
        QFETCH(bool, onTransferThread);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("small.bin"));
        const QByteArray body = TestUtils::randomBytes(4096);
        QVERIFY(TestUtils::writeFile(path, body));
        UploadDevice device(nullptr);
        QVERIFY(device.prepareAndOpen(path, 0, body.size()));
        if (state == QLatin1String("limited"))
            device.setBandwidthLimited(true);
        else if (state == QLatin1String("choked"))
            device.setChoked(true);

        AccessManager am;
        std::unique_ptr<QNetworkReply> up(
            am.put(authorized(server, server.davUrl(QStringLiteral("small.bin"))), &device));
        auto *curl = qobject_cast<CurlNetworkReply *>(up.get());
        QVERIFY(curl);
        QCOMPARE(curl->runsOnTransferThread(), onTransferThread);
        if (!onTransferThread) {
            QTest::qWait(100);
            QVERIFY(!up->isFinished());
            QVERIFY(!QFile::exists(server.filesPath(QStringLiteral("small.bin"))));
            if (state == QLatin1String("limited"))
                device.giveBandwidthQuota(body.size());
            else
                device.setChoked(false);
        }
        QVERIFY(waitFinished(up.get()));
        QCOMPARE(up->error(), QNetworkReply::NoError);
        QCOMPARE(TestUtils::readFile(server.filesPath(QStringLiteral("small.bin"))), body);
    }

    // Abort and deletion in the middle of a transfer: finished once, canceled, nothing left to
    // read, no crash when the reply goes while curl still has its handle.
    void abortAndDeleteMidTransfer_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("deleteInstead");
        QTest::newRow("abort download") << false << false;
        QTest::newRow("abort upload") << true << false;
        QTest::newRow("delete download") << false << true;
        QTest::newRow("delete upload") << true << true;
    }
    void abortAndDeleteMidTransfer()
    {
        QFETCH(bool, upload);
        QFETCH(bool, deleteInstead);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QByteArray body = TestUtils::randomBytes(16 * 1024 * 1024);
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("big.bin")), body));
        AccessManager am;
        QBuffer device;
        device.setData(body);
        device.open(QIODevice::ReadOnly);
        const QUrl url = server.davUrl(upload ? QStringLiteral("up.bin") : QStringLiteral("big.bin"));
        QPointer<QNetworkReply> reply
            = upload ? am.put(authorized(server, url), &device) : am.get(authorized(server, url));
        reply->setReadBufferSize(64 * 1024);
        if (upload)
            QVERIFY(QSignalSpy(reply.data(), &QNetworkReply::uploadProgress).wait(10000));
        else
            QVERIFY(QSignalSpy(reply.data(), &QIODevice::readyRead).wait(10000));
        QVERIFY(!reply->isFinished());
        if (deleteInstead) {
            delete reply.data();
            QTest::qWait(100);
        } else {
            SignalLog log;
            log.watch(reply);
            reply->abort();
            QCOMPARE(log.finished, 1);
            QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
            QCOMPARE(reply->bytesAvailable(), qint64(0));
            QTest::qWait(100);
            QCOMPARE(log.finished, 1);
            delete reply.data();
        }
        if (upload)
            QVERIFY(!QFile::exists(server.filesPath(QStringLiteral("up.bin"))));
        // The thread's transfers still work afterwards.
        std::unique_ptr<QNetworkReply> next(am.get(authorized(server, server.davUrl(QStringLiteral("big.bin")))));
        QVERIFY(waitFinished(next.get()));
        QVERIFY(next->readAll() == body);
    }

    // Many downloads at once on the transfer thread: every body reaches its own reply whole, with
    // its own headers and attributes at finished, and the signals in Qt's order.
    void parallelSmallDownloadsArriveIntact()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const int count = 120;
        QVector<QByteArray> bodies;
        for (int i = 0; i < count; ++i) {
            // Sizes around the socket's and curl's buffer sizes, an empty one too.
            const int size = i == 0 ? 0 : (i * 4099) % (300 * 1024);
            bodies << TestUtils::randomBytes(size);
            QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("f%1.bin").arg(i)), bodies.last()));
        }
        AccessManager am;
        std::vector<std::unique_ptr<QNetworkReply>> replies;
        std::vector<std::unique_ptr<SignalLog>> logs;
        QVector<QByteArray> got(count);
        int finished = 0;
        for (int i = 0; i < count; ++i) {
            replies.emplace_back(am.get(authorized(server, server.davUrl(QStringLiteral("f%1.bin").arg(i)))));
            QNetworkReply *reply = replies.back().get();
            auto *curlReply = qobject_cast<CurlNetworkReply *>(reply);
            QVERIFY(curlReply);
            QVERIFY(curlReply->runsOnTransferThread());
            logs.push_back(std::make_unique<SignalLog>());
            logs.back()->watch(reply);
            connect(reply, &QIODevice::readyRead, this, [&got, reply, i] { got[i] += reply->readAll(); });
            connect(reply, &QNetworkReply::finished, this, [&, reply, i] {
                got[i] += reply->readAll();
                // What the jobs read at finished: status, length and ETag of this very file.
                QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
                QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(bodies[i].size()));
                QVERIFY(!reply->rawHeader("ETag").isEmpty());
                ++finished;
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished, count, 60000);
        for (int i = 0; i < count; ++i) {
            QVERIFY2(got[i] == bodies[i], qPrintable(QStringLiteral("body %1").arg(i)));
            QCOMPARE(replies[i]->error(), QNetworkReply::NoError);
            QCOMPARE(logs[i]->finished, 1);
            const QStringList expected = bodies[i].isEmpty()
                ? QStringList { QStringLiteral("meta"), QStringLiteral("finished") }
                : QStringList { QStringLiteral("meta"), QStringLiteral("read"), QStringLiteral("finished") };
            QCOMPARE(logs[i]->order, expected);
        }
    }

    // Abort from the reply's thread races the transfer thread completing the same reply: each
    // round ends in exactly one finished, as canceled (the reply had not told of an end yet),
    // and no callback reaches a reply that was deleted right after its abort.
    void abortRacesCompletion_data()
    {
        QTest::addColumn<bool>("deleteAfterAbort");
        QTest::newRow("abort") << false;
        QTest::newRow("abort and delete") << true;
    }
    void abortRacesCompletion()
    {
        QFETCH(bool, deleteAfterAbort);
        // A server of its own process: it answers while this thread is busy, so the transfer
        // thread can be done with a reply this thread has not been told about yet.
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QByteArray body = TestUtils::randomBytes(4096);
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("small.bin")), body));
        const QNetworkRequest request = authorized(server, server.davUrl(QStringLiteral("small.bin")));
        AccessManager am;
        for (int round = 0; round < 200; ++round) {
            QPointer<QNetworkReply> reply = am.get(request);
            auto log = std::make_shared<SignalLog>();
            log->watch(reply);
            // A varying while without taking any news, up to several of the server's answers.
            QElapsedTimer spin;
            spin.start();
            while (spin.nsecsElapsed() < (round % 10) * 2000000) { }
            reply->abort();
            QCOMPARE(log->finished, 1);
            if (deleteAfterAbort)
                delete reply.data();
            // Whatever the transfer thread had posted for the reply arrives now and is dropped:
            // no signal after finished.
            QTest::qWait(3);
            QCOMPARE(log->finished, 1);
            QCOMPARE(log->order.last(), QStringLiteral("finished"));
            if (reply) {
                QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
                QCOMPARE(reply->bytesAvailable(), qint64(0));
                delete reply.data();
            }
        }
        // The transfer thread still carries requests afterwards.
        std::unique_ptr<QNetworkReply> next(am.get(request));
        QVERIFY(waitFinished(next.get()));
        QVERIFY(next->readAll() == body);
    }

    // A large body for a reader slower than the wire streams through a bounded buffer and
    // arrives whole.
    void largeBodyToSlowReader()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QByteArray body = TestUtils::randomBytes(24 * 1024 * 1024);
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("large.bin")), body));
        AccessManager am;
        std::unique_ptr<QNetworkReply> reply(am.get(authorized(server, server.davUrl(QStringLiteral("large.bin")))));
        const qint64 limit = 1024 * 1024;
        reply->setReadBufferSize(limit);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        qint64 total = 0;
        qint64 mostWaiting = 0;
        QTimer reader;
        connect(&reader, &QTimer::timeout, this, [&] {
            const qint64 available = reply->bytesAvailable();
            mostWaiting = qMax(mostWaiting, available);
            // What is available changes with readyRead only, as in Qt's replies, never behind
            // a reader's back while it reads (the jobs size their reads by it).
            QThread::usleep(300);
            QCOMPARE(reply->bytesAvailable(), available);
            const QByteArray piece = reply->read(512 * 1024);
            hash.addData(piece);
            total += piece.size();
        });
        reader.start(1);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished() && reply->bytesAvailable() == 0, 60000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(total, qint64(body.size()));
        QCOMPARE(hash.result(), QCryptographicHash::hash(body, QCryptographicHash::Sha1));
        // The limit and one more of curl's pieces at most.
        QVERIFY2(mostWaiting <= limit + 512 * 1024, qPrintable(QString::number(mostWaiting)));
    }

    // The answer's head as the server wrote it: an interim answer forgotten, the status and
    // reason read from the status line, names and values trimmed, a folded line joined to its
    // header, an empty value kept.
    void rawAnswerHeads_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QByteArray>("headerName");
        QTest::addColumn<QByteArray>("headerValue");
        QTest::addColumn<bool>("headerPresent");
        QTest::newRow("interim, reason of two words, padded value")
            << QByteArray("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                          "HTTP/1.1 200 All Fine\r\nETag:   \"e1\"  \r\nContent-Length: 3\r\n\r\nabc")
            << 200 << QStringLiteral("All Fine") << QByteArray("ETag") << QByteArray("\"e1\"") << true;
        QTest::newRow("interim header forgotten")
            << QByteArray("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
            << 200 << QStringLiteral("OK") << QByteArray("X-Interim") << QByteArray() << false;
        QTest::newRow("folded line") << QByteArray(
            "HTTP/1.1 200 OK\r\nX-Folded: first\r\n \t second part \r\nContent-Length: 3\r\n\r\nabc")
                                     << 200 << QStringLiteral("OK") << QByteArray("X-Folded")
                                     << QByteArray("first second part") << true;
        QTest::newRow("no reason, empty value, bare line feeds")
            << QByteArray("HTTP/1.1 404\nX-Empty:\nContent-Length: 3\n\nabc") << 404 << QString()
            << QByteArray("X-Empty") << QByteArray() << true;
    }

    void rawAnswerHeads()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(QByteArray, headerName);
        QFETCH(QByteArray, headerValue);
        QFETCH(bool, headerPresent);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                received += socket->readAll();
                if (received.contains("\r\n\r\n")) {
                    socket->write(answer);
                    socket->disconnectFromHost();
                }
            });
        });
        AccessManager am;
        std::unique_ptr<QNetworkReply> reply(
            am.get(transfer(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort())))));
        QVERIFY(qobject_cast<CurlNetworkReply *>(reply.get()));
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), reason);
        QCOMPARE(reply->hasRawHeader(headerName), headerPresent);
        QCOMPARE(reply->rawHeader(headerName), headerValue);
        QCOMPARE(reply->readAll(), QByteArray("abc"));
    }

    // A server that goes away in the middle of the body, or a port nobody listens on.
    void connectionFailures()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("big.bin")), TestUtils::randomBytes(3 << 20)));
        QVERIFY(server.addFault({ { QStringLiteral("method"), QStringLiteral("GET") },
            { QStringLiteral("path"), QStringLiteral("big") }, { QStringLiteral("drop_after"), 100000 } }));
        AccessManager am;
        std::unique_ptr<QNetworkReply> cut(am.get(authorized(server, server.davUrl(QStringLiteral("big.bin")))));
        QVERIFY(waitFinished(cut.get()));
        QCOMPARE(cut->error(), QNetworkReply::RemoteHostClosedError);
        QCOMPARE(cut->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        std::unique_ptr<QNetworkReply> refused(
            am.get(transfer(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port)))));
        QVERIFY(qobject_cast<CurlNetworkReply *>(refused.get()));
        QVERIFY(waitFinished(refused.get()));
        QCOMPARE(refused->error(), QNetworkReply::ConnectionRefusedError);
        QVERIFY(!refused->errorString().isEmpty());
    }

    // An untrusted certificate fails the reply (never accepted silently) unless the request's own
    // CA list holds it; trusting it for one request does not make it trusted for the next.
    void tlsVerification()
    {
        TestServer server;
        QVERIFY2(server.start(tlsOptions(true)), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("a.txt")), "secret"));
        AccessManager am;
        QSignalSpy sslErrors(&am, &QNetworkAccessManager::sslErrors);

        std::unique_ptr<QNetworkReply> untrusted(am.get(authorized(server, server.davUrl(QStringLiteral("a.txt")))));
        QVERIFY(qobject_cast<CurlNetworkReply *>(untrusted.get()));
        QVERIFY(waitFinished(untrusted.get()));
        QCOMPARE(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
        QVERIFY(untrusted->errorString().startsWith(QStringLiteral("SSL handshake failed")));
        QVERIFY(untrusted->readAll().isEmpty());

        QNetworkRequest request = authorized(server, server.davUrl(QStringLiteral("a.txt")));
        trust(request, server);
        std::unique_ptr<QNetworkReply> trusted(am.get(request));
        QVERIFY(waitFinished(trusted.get()));
        QCOMPARE(trusted->error(), QNetworkReply::NoError);
        QCOMPARE(trusted->readAll(), QByteArray("secret"));

        // Another CA list (here: another certificate only) is not this server's.
        QNetworkRequest other = authorized(server, server.davUrl(QStringLiteral("a.txt")));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates({ TestCertificate::generate().certificate });
        other.setSslConfiguration(ssl);
        std::unique_ptr<QNetworkReply> wrongCa(am.get(other));
        QVERIFY(waitFinished(wrongCa.get()));
        QCOMPARE(wrongCa->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(sslErrors.count(), 0);
    }

    // What curl cannot carry as Qt would stays on Qt's stack.
    void qtPathWhenNeeded_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("manager proxy") << QStringLiteral("manager proxy");
        QTest::newRow("application proxy") << QStringLiteral("application proxy");
        QTest::newRow("client certificate") << QStringLiteral("client certificate");
        QTest::newRow("custom verb") << QStringLiteral("custom verb");
        QTest::newRow("listing with a sequential body") << QStringLiteral("sequential listing body");
        QTest::newRow("compressed") << QStringLiteral("compressed");
        QTest::newRow("not a file transfer") << QStringLiteral("not a file transfer");
        // Curl takes header lines as they come: these would end a line early or cut it.
        QTest::newRow("line break in a header value") << QStringLiteral("value line break");
        QTest::newRow("line feed in a header value") << QStringLiteral("value line feed");
        QTest::newRow("NUL in a header value") << QStringLiteral("value NUL");
        QTest::newRow("line feed in a header name") << QStringLiteral("name line feed");
        QTest::newRow("colon in a header name") << QStringLiteral("name colon");
    }
    void qtPathWhenNeeded()
    {
        QFETCH(QString, why);
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on(QByteArray(), QStringLiteral("/a"), HttpResponse::ok("a"));
        AccessManager am;
        QUrl url = server.url(QStringLiteral("/a"));
        QNetworkRequest request = transfer(url);
        // A body that cannot be read again (after a redirect) from its start.
        struct SequentialBody : QIODevice {
            QByteArray rest = "<d:propfind xmlns:d=\"DAV:\"><d:allprop/></d:propfind>";
            bool isSequential() const override { return true; }
            qint64 bytesAvailable() const override { return rest.size() + QIODevice::bytesAvailable(); }
            qint64 readData(char *data, qint64 maxlen) override
            {
                const qint64 n = qMin<qint64>(maxlen, rest.size());
                memcpy(data, rest.constData(), size_t(n));
                rest.remove(0, int(n));
                return n;
            }
            qint64 writeData(const char *, qint64) override { return -1; }
        } sequential;
        sequential.open(QIODevice::ReadOnly);
        std::unique_ptr<QNetworkReply> reply;
        if (why == QLatin1String("manager proxy")) {
            am.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server.serverPort()));
        } else if (why == QLatin1String("application proxy")) {
            // Qt never sends loopback requests through the application's proxy: another host.
            url = QUrl(QStringLiteral("http://sync.example.test/a"));
            request.setUrl(url);
            QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server.serverPort()));
        } else if (why == QLatin1String("client certificate")) {
            url.setScheme(QStringLiteral("https"));
            request.setUrl(url);
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            const TestCertificate &client = TestCertificate::shared();
            ssl.setLocalCertificate(client.certificate);
            ssl.setPrivateKey(client.key);
            request.setSslConfiguration(ssl);
        } else if (why == QLatin1String("not a file transfer")) {
            request.setAttribute(AccessManager::FileTransferAttribute, QVariant());
        } else if (why == QLatin1String("compressed")) {
            request.setRawHeader("Accept-Encoding", "gzip");
        } else if (why == QLatin1String("value line break")) {
            request.setRawHeader("X-Note", "a\r\nX-Injected: 1");
        } else if (why == QLatin1String("value line feed")) {
            request.setRawHeader("X-Note", "a\nb");
        } else if (why == QLatin1String("value NUL")) {
            request.setRawHeader("X-Note", QByteArray("a\0b", 3));
        } else if (why == QLatin1String("name line feed")) {
            request.setRawHeader("X-No\nte", "a");
        } else if (why == QLatin1String("name colon")) {
            request.setRawHeader("X-No:te", "a");
        }
        if (why == QLatin1String("custom verb"))
            reply.reset(am.sendCustomRequest(request, "GET"));
        else if (why == QLatin1String("sequential listing body"))
            reply.reset(am.sendCustomRequest(request, "PROPFIND", &sequential));
        else
            reply.reset(am.get(request));
        QVERIFY(!qobject_cast<CurlNetworkReply *>(reply.get()));
        reply->abort();
        // Offered by sendRequest() and declined, the request is made by Qt's call all the same.
        if (why != QLatin1String("custom verb") && why != QLatin1String("sequential listing body")) {
            QSignalSpy relayed(&am, &QNetworkAccessManager::finished);
            std::unique_ptr<QNetworkReply> offered(am.sendRequest("GET", request, nullptr));
            QVERIFY(!qobject_cast<CurlNetworkReply *>(offered.get()));
            QCOMPARE(offered->manager(), &am);
            offered->abort();
            QCOMPARE(relayed.count(), 1);
        }
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

        // Without the reason the same request takes the curl path.
        AccessManager plain;
        std::unique_ptr<QNetworkReply> direct(plain.get(transfer(server.url(QStringLiteral("/a")))));
        QVERIFY(qobject_cast<CurlNetworkReply *>(direct.get()));
        QVERIFY(waitFinished(direct.get()));
        QCOMPARE(direct->readAll(), QByteArray("a"));
    }

    // Each verb through sendRequest(): curl's replies are made without Qt's call, all others by
    // it, and both kinds reach the manager's finished signal once, before the jobs hear of them.
    void sendRequestPaths_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("fileTransfer");
        QTest::addColumn<bool>("curl");
        QTest::newRow("GET of a file") << QByteArray("GET") << QByteArray() << true << true;
        QTest::newRow("PUT of a file") << QByteArray("PUT") << QByteArray("content") << true << true;
        QTest::newRow("listing") << QByteArray("PROPFIND") << QByteArray("<d:propfind xmlns:d=\"DAV:\"/>") << true
                                 << true;
        QTest::newRow("GET, not a transfer") << QByteArray("GET") << QByteArray() << false << false;
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << true << false;
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray() << true << false;
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("a=1") << true << false;
        QTest::newRow("MKCOL") << QByteArray("MKCOL") << QByteArray() << true << false;
    }
    void sendRequestPaths()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        QFETCH(bool, fileTransfer);
        QFETCH(bool, curl);
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on(HttpScript::anyRequest, [](const HttpRequest &) { return HttpResponse::ok("answer"); });
        DecoratingManager am;
        QNetworkRequest request = transfer(server.url(QStringLiteral("/f")));
        if (!fileTransfer)
            request.setAttribute(AccessManager::FileTransferAttribute, QVariant());
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        QBuffer device(&body);
        device.open(QIODevice::ReadOnly);

        QStringList order;
        QList<QNetworkReply *> relayed;
        connect(&am, &QNetworkAccessManager::finished, this, [&](QNetworkReply *r) {
            relayed << r;
            order << QStringLiteral("manager");
        });
        std::unique_ptr<QNetworkReply> reply;
        {
            RequestLines log;
            reply.reset(am.sendRequest(verb, request, body.isEmpty() ? nullptr : &device));
            QCOMPARE(RequestLines::lines().size(), 1);
        }
        connect(reply.get(), &QNetworkReply::finished, this, [&] { order << QStringLiteral("reply"); });
        QCOMPARE(qobject_cast<CurlNetworkReply *>(reply.get()) != nullptr, curl);
        QCOMPARE(reply->manager(), curl ? nullptr : &am);
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        if (verb != "HEAD")
            QCOMPARE(reply->readAll(), QByteArray("answer"));
        QCOMPARE(relayed, QList<QNetworkReply *>({ reply.get() }));
        QCOMPARE(order, QStringList({ QStringLiteral("manager"), QStringLiteral("reply") }));

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest sent = server.lastRequest();
        QCOMPARE(sent.verb, verb);
        QCOMPARE(sent.header("Authorization"), QByteArray("Basic YWxpY2U6c2VjcmV0"));
        QVERIFY(!sent.header("X-Request-ID").isEmpty());
        QCOMPARE(sent.body, body);
    }

    // A reply curl carries for sendRequest() ends as Qt's relay ends one: announced when it is
    // aborted, deleted when its request asks for that.
    void offeredReplyEndings()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on(HttpScript::anyRequest, [](const HttpRequest &) { return HttpResponse::ok("answer"); });
        AccessManager am;
        QSignalSpy relayed(&am, &QNetworkAccessManager::finished);

        std::unique_ptr<QNetworkReply> aborted(
            am.sendRequest("GET", transfer(server.url(QStringLiteral("/a"))), nullptr));
        QVERIFY(qobject_cast<CurlNetworkReply *>(aborted.get()));
        aborted->abort();
        QCOMPARE(relayed.count(), 1);
        QCOMPARE(relayed.first().at(0).value<QNetworkReply *>(), aborted.get());
        QCOMPARE(aborted->error(), QNetworkReply::OperationCanceledError);

        QNetworkRequest request = transfer(server.url(QStringLiteral("/b")));
        request.setAttribute(QNetworkRequest::AutoDeleteReplyOnFinishAttribute, true);
        QPointer<QNetworkReply> deleted = am.sendRequest("GET", request, nullptr);
        QVERIFY(qobject_cast<CurlNetworkReply *>(deleted.data()));
        QVERIFY(waitFinished(deleted));
        QCOMPARE(relayed.count(), 2);
        QTRY_VERIFY(!deleted);
    }

    // The manager announces a finished curl reply as it does its own.
    void managerFinishedSignal()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/a"), HttpResponse::ok("a"));
        AccessManager am;
        QSignalSpy finished(&am, &QNetworkAccessManager::finished);
        std::unique_ptr<QNetworkReply> reply(am.get(transfer(server.url(QStringLiteral("/a")))));
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).value<QNetworkReply *>(), reply.get());
    }
};

QTEST_GUILESS_MAIN(TestCurlNetworkReply)
#include "tst_curlnetworkreply.moc"
