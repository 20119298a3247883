// The client's own network jobs against the loopback test server, through a real account: both
// sides must agree on every request and answer, not only on what each side's own tests assume.

#include "account.h"
#include "capabilities.h"
#include "checkserverjob.h"
#include "checksums.h"
#include "lscoljob.h"
#include "networkjobs.h"
#include "remotepermissions.h"
#include "simplenetworkjob.h"
#include "utility.h"

#include "basicauthcredentials.h"
#include "testserver.h"
#include "testutils.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

using namespace Brelo;

namespace {

// Properties are asked for with this namespace in front, as in kNs + ":id", but the jobs hand them
// back under the bare name, so lookups use "id". Names without a prefix, such as "getetag", are
// the plain DAV ones.
const QByteArray kNs = "http://velk.org/ns";
// Milliseconds. It is an upper bound: a wait ends as soon as its signal arrives, so the full time
// is spent only when something has gone wrong.
const int kWait = 20000;

// What one LsColJob reported, gathered by list(). ok and status are set by different signals:
// after a success status stays 0, and after a failure ok stays false. Both at their defaults mean
// that neither end signal was seen, so a test for success must look at ok.
struct Listed {
    QMap<QString, QMap<QString, QString>> entries; // decoded href (no trailing "/") -> properties
    // The hrefs as they arrived. The map above sorts by key, so the server's own order would be
    // lost without this list.
    QStringList order;
    QStringList subfolders;
    // Keyed by decoded href with the trailing "/" kept, unlike entries.
    QMap<QString, RemotePermissions> subfolderPermissions;
    // Folders are looked up here with a trailing "/", files without one.
    QHash<QString, ExtraFolderInfo> infos;
    bool ok = false;
    int status = 0;
    QString contentType;
};

// Lower-case hex, the form that follows "SHA1:" in the checksums compared below.
QByteArray sha1Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// The headers of one logged request, names lower-cased.
QMap<QString, QString> headersOf(const QJsonObject &entry)
{
    // The log stores headers as [name, value] pairs. A header sent twice keeps its last value
    // here, because insert() replaces.
    QMap<QString, QString> out;
    for (const QJsonValue &pair : entry.value(QStringLiteral("headers")).toArray())
        out.insert(pair.toArray().at(0).toString().toLower(), pair.toArray().at(1).toString());
    return out;
}

}

// The tests share one server, its files and one account, and Qt Test runs the slots in the order
// of declaration. That order matters: mkcol() leaves "Docs/Made here" behind and
// etagFollowsUploadBelow() adds 11 bytes below "Docs/Sub dir", while listing() expects exactly
// four children and a folder size of 4. A new test that changes Docs belongs after listing().
class TestServerProtocol : public QObject {
    Q_OBJECT

    TestServer _server;
    AccountPtr _account;
    // Not empty, so the server lives below a path and the hrefs under test begin with "/cloud"
    // instead of the WebDAV path itself.
    const QString _prefix = QStringLiteral("/cloud");

    // Logged requests newer than the given serial. Take lastSerial() before starting a job, and
    // this gives what was sent from then on.
    QJsonArray logSince(int serial) { return _server.requestLog(serial); }
    int lastSerial()
    {
        const QJsonArray log = _server.requestLog();
        // An empty log counts as serial 0, so the same marking works before the first request.
        return log.isEmpty() ? 0 : log.last().toObject().value(QStringLiteral("serial")).toInt();
    }

    // The decoded path that hrefs start with. It may hold doubled or trailing slashes from joining
    // the two parts, so callers pass it through QDir::cleanPath() before comparing.
    QString davRootPath() const { return _server.url().path() + QLatin1Char('/') + _account->davPath(); }

    // Runs a listing job of a path below the WebDAV URL to its end.
    Listed list(const QString &path)
    {
        Listed out;
        auto *job = new LsColJob(_account, path, this);
        // downloadURL and dDC are included although the server has no value for them: listing()
        // uses them to show that absent properties are not passed on.
        job->setProperties(
            { "resourcetype", "getlastmodified", "getcontentlength", "getetag", kNs + ":id", kNs + ":downloadURL",
                kNs + ":dDC", kNs + ":permissions", kNs + ":checksums", kNs + ":size", kNs + ":fileid" });
        connect(job, &LsColJob::directoryListingIterated, this,
            [&out](const QString &name, const QMap<QString, QString> &props) {
                out.entries.insert(name, props);
                out.order.append(name);
            });
        // The extras are a member of the job, not an argument of the signal, so they are copied
        // out here while the job still exists.
        connect(job, &LsColJob::directoryListingSubfolders, this,
            [&out, job](const QStringList &items, const QMap<QString, RemotePermissions> &perms,
                const QMap<QString, QString> &) {
                out.subfolders = items;
                out.subfolderPermissions = perms;
                out.infos = job->_folderInfos;
            });
        // The content type has to be read inside the handler, since the reply is reached through
        // the job and the job is gone by the time list() returns.
        connect(job, &LsColJob::finishedWithoutError, this, [&out, job] {
            out.ok = true;
            out.contentType = job->reply()->header(QNetworkRequest::ContentTypeHeader).toString();
        });
        // A failure without any HTTP answer has no status attribute, and toInt() then gives 0.
        connect(job, &LsColJob::finishedWithError, this, [&out](QNetworkReply *reply) {
            out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        // The end of the job is taken from its destruction, which follows success and failure
        // alike, so one wait covers both. The spy is set up before start() so that it cannot miss
        // the signal.
        QSignalSpy gone(job, &QObject::destroyed);
        job->start();
        // The result of the wait is not checked here. After a timeout ok is false and status is 0,
        // and the caller's own comparison fails.
        gone.wait(kWait);
        return out;
    }

    // Polls the ETag of one folder and returns it as the signal delivered it, quotes included.
    QString requestEtag(const QString &path)
    {
        auto *job = new RequestEtagJob(_account, path, this);
        QSignalSpy got(job, &RequestEtagJob::etagRetreived);
        QSignalSpy gone(job, &QObject::destroyed);
        job->start();
        gone.wait(kWait);
        // The marker keeps "no signal came" apart from "a signal came with an empty ETag", which
        // plain empty text would merge.
        return got.isEmpty() ? QStringLiteral("<none>") : got.first().first().toString();
    }

    // A request through the account, waited for; answers the job's reply status and fills body.
    int send(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        const QByteArray &data = QByteArray(), QByteArray *body = nullptr,
        QList<QNetworkReply::RawHeaderPair> *headers = nullptr)
    {
        QBuffer *buffer = nullptr;
        // Null and empty differ here: the default QByteArray() sends no body device, while a
        // non-null empty array sends a body of zero bytes.
        if (!data.isNull()) {
            buffer = new QBuffer;
            // setData() has no effect on an open QBuffer, so the data goes in before open().
            buffer->setData(data);
            buffer->open(QIODevice::ReadOnly);
        }
        SimpleNetworkJob *job = _account->sendRequest(verb, url, req, buffer);
        // The job exists only once sendRequest() has returned, so ownership is passed on
        // afterwards. As a child of the job the buffer stays readable during the upload and is
        // deleted along with it.
        if (buffer)
            buffer->setParent(job);
        // Stays -1 if finishedSignal never fires, which differs from the 0 of a reply that carries
        // no HTTP status.
        int status = -1;
        // The request is already under way, but its end is delivered through the event loop, which
        // next runs in gone.wait(), so connecting at this point loses nothing.
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&](QNetworkReply *reply) {
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The body must be taken in the handler, because the reply does not outlive the job.
            // readAll() also drains it, so it can be read this way once.
            if (body)
                *body = reply->readAll();
            if (headers)
                *headers = reply->rawHeaderPairs();
        });
        QSignalSpy gone(job, &QObject::destroyed);
        gone.wait(kWait);
        return status;
    }

    // The ETag the server holds for a path, quoted as it goes over the wire.
    QString quotedEtagOf(const QString &path) { return quoted(_server.item(path)); }
    // The server's item description has the bare ETag, while the header and the getetag property
    // carry it in double quotes: abc becomes "abc".
    static QString quoted(const QJsonObject &item)
    {
        return QLatin1Char('"') + item.value(QStringLiteral("etag")).toString() + QLatin1Char('"');
    }

    // Capabilities from the server through the client's reader, installed into the account.
    bool fetchCapabilities(const QString &endpoint, int *code)
    {
        // Does more than fetch: the result replaces the account's capabilities, which can move
        // davPath() to the new-style root for the rest of the test.
        auto *job = new JsonApiJob(_account, endpoint, this);
        QSignalSpy got(job, &JsonApiJob::jsonReceived);
        job->start();
        // On a timeout code keeps the caller's value and the account keeps its old capabilities.
        if (!got.wait(kWait))
            return false;
        *code = got.first().at(1).toInt();
        const QJsonDocument doc = got.first().first().toJsonDocument();
        // The capabilities sit at ocs / data / capabilities. A missing level yields an empty
        // object instead of an error, so a wrong envelope ends as an empty map and a false result.
        const QVariantMap caps = doc.object()
                                     .value(QStringLiteral("ocs"))
                                     .toObject()
                                     .value(QStringLiteral("data"))
                                     .toObject()
                                     .value(QStringLiteral("capabilities"))
                                     .toObject()
                                     .toVariantMap();
        _account->setCapabilities(caps);
        // The map is installed even when it is empty; false tells the caller that the answer held
        // nothing.
        return !caps.isEmpty();
    }

private slots:
    // Runs once before the tests. The files are written straight to the server's folder on disk,
    // so the first listing does not depend on the client's uploads working.
    void initTestCase()
    {
        TestServer::Options options;
        options.prefix = _prefix;
        QVERIFY2(_server.start(options), qPrintable(_server.errorString()));
        _account = Account::create();
        _account->setUrl(_server.url());
        _account->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
        // The new-style root has the login in its path (/dav/files/ plus login), so the account
        // must know it before a test switches roots.
        _account->setDavUser(_server.login());

        QVERIFY(TestUtils::writeFile(_server.filesPath(QStringLiteral("Docs/a b.txt")), "hello"));
        // The name needs percent-encoding for its space, "#", "%" and non-ASCII letters. The 1000
        // bytes are relied on by the listing and by the ranged GET in simpleRequest().
        QVERIFY(TestUtils::writeFile(_server.filesPath(QStringLiteral("Docs/Ünï #1%.bin")), QByteArray(1000, 'x')));
        // Its 4 bytes are the folder size that listing() expects for "Sub dir".
        QVERIFY(TestUtils::writeFile(_server.filesPath(QStringLiteral("Docs/Sub dir/deep.txt")), "deep"));
        QVERIFY(QDir().mkpath(_server.filesPath(QStringLiteral("Docs/Empty"))));
        QVERIFY(_server.touch(QStringLiteral("Docs/Sub dir")));
        // Write and delete without rename or move, so listing() can check rights that are missing
        // as well as rights that are granted.
        QVERIFY(_server.setPermissions(QStringLiteral("Docs/a b.txt"), QStringLiteral("WD")));
        // A wide set that includes the shared, mounted and add-file marks which listing() looks
        // for on this folder.
        QVERIFY(_server.setPermissions(QStringLiteral("Docs/Empty"), QStringLiteral("RDNVCKSM")));
    }

    void cleanupTestCase()
    {
        _account.reset();
        _server.stop();
    }

    // Runs before each test and each data row. Settings and the server version are not put back,
    // so those carry over from one test to the next.
    void init()
    {
        QVERIFY(_server.clearFaults());
        // statusCheck() ends with maintenance still on; without this line the WebDAV requests of
        // the following tests would be refused with 503.
        QVERIFY(_server.setMaintenance(false));
        // Each test starts on the old-style WebDAV root; the capabilities test switches it.
        _account->setCapabilities(QVariantMap());
    }

    void statusCheck()
    {
        // The order counts: the last round leaves maintenance on, which the listing after the loop
        // needs.
        for (bool maintenance : { false, true }) {
            QVERIFY(_server.setMaintenance(maintenance));
            auto *job = new CheckServerJob(_account, this);
            QSignalSpy found(job, &CheckServerJob::instanceFound);
            QSignalSpy notFound(job, &CheckServerJob::instanceNotFound);
            QSignalSpy gone(job, &QObject::destroyed);
            job->start();
            QVERIFY(gone.wait(kWait));
            // Maintenance must not look like a missing server. The status answer still arrives and
            // says so in its maintenance field.
            QCOMPARE(notFound.count(), 0);
            QCOMPARE(found.count(), 1);
            // The same URL as configured: the server was found where the account pointed, with no
            // change of path.
            QCOMPARE(found.first().at(0).toUrl(), _server.url());
            const QJsonObject info = found.first().at(1).toJsonObject();
            QVERIFY(CheckServerJob::installed(info));
            QCOMPARE(info.value(QStringLiteral("maintenance")).toBool(), maintenance);
            const QString version = CheckServerJob::version(info);
            QVERIFY(!version.isEmpty());
            // The version the server announces is put into the account, as the two checks that
            // follow ask the account and not the raw text.
            _account->setServerVersion(version);
            QVERIFY(!_account->serverVersionUnsupported());
            // A Basic-auth server must stay below the versions that switch to browser logins.
            QVERIFY(_account->serverVersionInt() < Account::makeServerVersion(12, 0, 0));
        }

        // In maintenance the server refuses WebDAV with 503, which the listing reports.
        QCOMPARE(list(QStringLiteral("/Docs")).status, 503);
    }

    // A server installed only below "pellarin/": the one retry finds it there.
    void statusCheckUnderSubPath()
    {
        // A server and an account of its own, since the shared account already points at the right
        // path and would succeed on the first try.
        TestServer sub;
        TestServer::Options options;
        options.prefix = QStringLiteral("/pellarin");
        QVERIFY2(sub.start(options), qPrintable(sub.errorString()));
        QUrl root = sub.url();
        // Cuts the URL back to the bare host, where no status.php answers.
        root.setPath(QString());
        AccountPtr account = Account::create();
        account->setUrl(root);
        account->setCredentials(new BasicAuthCredentials(sub.basicAuthorization()));

        auto *job = new CheckServerJob(account, this);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        QSignalSpy gone(job, &QObject::destroyed);
        job->start();
        QVERIFY(gone.wait(kWait));
        QCOMPARE(found.count(), 1);
        QVERIFY(CheckServerJob::installed(found.first().at(1).toJsonObject()));
        QStringList paths;
        for (const QJsonValue &v : sub.requestLog())
            paths.append(v.toObject().value(QStringLiteral("path")).toString());
        // The order and the number are both part of the check: the given URL first, then one retry
        // below "pellarin/", and nothing more.
        QCOMPARE(paths, (QStringList { QStringLiteral("/status.php"), QStringLiteral("/pellarin/status.php") }));
    }

    // The same checks run against both WebDAV roots, so the hrefs must follow whichever root the
    // request used.
    void listing_data()
    {
        QTest::addColumn<bool>("newRoot");
        QTest::newRow("old-style root") << false;
        QTest::newRow("new-style root") << true;
    }

    void listing()
    {
        QFETCH(bool, newRoot);
        // Kept for the whole test, so that a value from the surrounding environment cannot take
        // part in choosing the root.
        TestUtils::ScopedEnv noOverride("VERDANE_CHUNKING_NG", QByteArray());
        if (newRoot) {
            // Chunking version 1.0 is what switches davPath() to the new-style root, as the next
            // check confirms.
            _account->setCapabilities(
                { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
            QVERIFY(_account->davPath().contains(QStringLiteral("/dav/files/") + _server.login()));
        }
        // Cleaning removes a trailing "/", so that root.size() + 1 further down skips exactly the
        // separator. With the root "/cloud/remote.php/webdav" (24 characters), mid(25) of the href
        // of a file in Docs starts at "Docs/".
        const QString root = QDir::cleanPath(davRootPath());
        const QString folder = root + QStringLiteral("/Docs");

        const Listed out = list(QStringLiteral("/Docs"));
        QVERIFY(out.ok);
        // Exactly the type the listing readers are specified to need, whatever else they accept.
        QCOMPARE(out.contentType, QStringLiteral("application/xml; charset=utf-8"));
        // The folder itself comes first so that mid(1) can leave it out later. "deep.txt" is
        // missing on purpose: the listing goes one level down.
        const QStringList expected { folder, folder + QStringLiteral("/Empty"), folder + QStringLiteral("/Sub dir"),
            folder + QStringLiteral("/a b.txt"), folder + QStringLiteral("/Ünï #1%.bin") };
        // The listed folder must lead. The order of its children is left open, which is why both
        // lists are sorted before they are compared.
        QCOMPARE(out.order.first(), folder);
        QStringList sorted = out.order;
        sorted.sort();
        QStringList expectedSorted = expected;
        expectedSorted.sort();
        QCOMPARE(sorted, expectedSorted);

        // Every entry carries what discovery requires, with the server's own values.
        for (const QString &href : expected.mid(1)) {
            const QString rel = href.mid(root.size() + 1);
            // An href that is not in the map gives empty properties, and the ETag comparison then
            // fails.
            const QMap<QString, QString> props = out.entries.value(href);
            const QJsonObject item = _server.item(rel);
            QVERIFY2(item.value(QStringLiteral("exists")).toBool(), qPrintable(rel));
            QCOMPARE(props.value(QStringLiteral("getetag")), quoted(item));
            QCOMPARE(props.value(QStringLiteral("id")), item.value(QStringLiteral("id")).toString());
            QCOMPARE(
                props.value(QStringLiteral("fileid")), QString::number(item.value(QStringLiteral("fileid")).toInt()));
            // The id begins with the numeric file id, padded with zeros to eight digits: 42 gives
            // "00000042" followed by the rest. Longer numbers are not cut.
            QVERIFY(props.value(QStringLiteral("id"))
                        .startsWith(QString::number(item.value(QStringLiteral("fileid")).toInt())
                                        .rightJustified(8, QLatin1Char('0'))));
            QVERIFY(props.contains(QStringLiteral("permissions")));
            QVERIFY(props.contains(QStringLiteral("resourcetype")));
            // The format alone is checked, as the time differs from run to run.
            QVERIFY(QDateTime::fromString(props.value(QStringLiteral("getlastmodified")), Qt::RFC2822Date).isValid());
            // Missing properties come in a 404 propstat and never reach the receiver.
            QVERIFY(!props.contains(QStringLiteral("downloadURL")));
            QVERIFY(!props.contains(QStringLiteral("dDC")));
        }

        const auto file = out.entries.value(folder + QStringLiteral("/a b.txt"));
        // An empty resource type marks a file; a folder's contains "collection".
        QVERIFY(file.value(QStringLiteral("resourcetype")).isEmpty());
        QCOMPARE(file.value(QStringLiteral("getcontentlength")), QStringLiteral("5"));
        QCOMPARE(findBestChecksum(file.value(QStringLiteral("checksums")).toUtf8()), "SHA1:" + sha1Hex("hello"));
        const RemotePermissions filePerms(file.value(QStringLiteral("permissions")));
        // The "WD" set in initTestCase() must come through unchanged: write and delete are there,
        // rename and move are not.
        QVERIFY(filePerms.hasPermission(RemotePermissions::CanWrite));
        QVERIFY(filePerms.hasPermission(RemotePermissions::CanDelete));
        QVERIFY(!filePerms.hasPermission(RemotePermissions::CanRename));
        QVERIFY(!filePerms.hasPermission(RemotePermissions::CanMove));

        const auto binary = out.entries.value(folder + QStringLiteral("/Ünï #1%.bin"));
        QCOMPARE(binary.value(QStringLiteral("getcontentlength")), QStringLiteral("1000"));
        QCOMPARE(findBestChecksum(binary.value(QStringLiteral("checksums")).toUtf8()),
            "SHA1:" + sha1Hex(QByteArray(1000, 'x')));
        // No permissions were set for this file, so the server's default must include renaming.
        QVERIFY(
            RemotePermissions(binary.value(QStringLiteral("permissions"))).hasPermission(RemotePermissions::CanRename));

        const auto sub = out.entries.value(folder + QStringLiteral("/Sub dir"));
        QVERIFY(sub.value(QStringLiteral("resourcetype")).contains(QStringLiteral("collection")));
        // A folder has neither length nor checksum, so both must be absent rather than empty. Its
        // size comes from the separate size property.
        QVERIFY(!sub.contains(QStringLiteral("getcontentlength")));
        QVERIFY(!sub.contains(QStringLiteral("checksums")));
        QCOMPARE(sub.value(QStringLiteral("size")), QStringLiteral("4"));

        // The sub-folder table: the listed folder and its two sub-folders, with their permissions.
        QStringList subfolders = out.subfolders;
        // The hrefs in this list may end in "/". It is dropped to match the expected names, while
        // the permission and extras tables below are asked with it.
        for (QString &s : subfolders) {
            if (s.endsWith(QLatin1Char('/')))
                s.chop(1);
        }
        subfolders.sort();
        QCOMPARE(subfolders,
            (QStringList { folder, folder + QStringLiteral("/Empty"), folder + QStringLiteral("/Sub dir") }));
        const RemotePermissions emptyPerms = out.subfolderPermissions.value(folder + QStringLiteral("/Empty/"));
        QVERIFY(emptyPerms.hasPermission(RemotePermissions::IsShared));
        QVERIFY(emptyPerms.hasPermission(RemotePermissions::IsMounted));
        QVERIFY(emptyPerms.hasPermission(RemotePermissions::CanAddFile));
        QVERIFY(!out.subfolderPermissions.value(folder + QStringLiteral("/Sub dir/"))
                     .hasPermission(RemotePermissions::IsShared));

        // The extras table by decoded href: folder sizes and numeric file ids.
        const ExtraFolderInfo subInfo = out.infos.value(folder + QStringLiteral("/Sub dir/"));
        QCOMPARE(subInfo.size, qint64(4));
        // Plain decimal digits, without the zero padding that the id property has.
        QCOMPARE(subInfo.fileId,
            QByteArray::number(_server.item(QStringLiteral("Docs/Sub dir")).value(QStringLiteral("fileid")).toInt()));
        // Files are in this table too, with their content length as the size.
        QCOMPARE(out.infos.value(folder + QStringLiteral("/a b.txt")).size, qint64(5));
    }

    // Names that URL encoders treat differently ("+", "%", "#", ";", non-ASCII): the hrefs the
    // server builds from the request path must still decode to the folder the client asked for.
    void listingOfOddNames()
    {
        // "%41" is the telling part: decoded once too often it becomes "A", and the folder no
        // longer matches. In the same way a "+" read by form rules would turn into a space.
        const QString odd = QStringLiteral("Odd + & ; %41 #ü");
        // "%2F" is literal text in this file name. Decoding it twice would produce "/" and so a
        // different path.
        QVERIFY(TestUtils::writeFile(_server.filesPath(odd + QStringLiteral("/x+y=%2F.txt")), "1"));
        QVERIFY(QDir().mkpath(_server.filesPath(odd + QStringLiteral("/[sub] @:,"))));
        QVERIFY(_server.touch(odd));
        const QString folder = QDir::cleanPath(davRootPath()) + QLatin1Char('/') + odd;

        const Listed out = list(QLatin1Char('/') + odd);
        QVERIFY(out.ok);
        // The folder itself, one file and one sub-folder. A name split or decoded wrongly shows up
        // here or in the lookups below.
        QCOMPARE(out.order.size(), 3);
        QCOMPARE(out.order.first(), folder);
        QVERIFY(out.entries.contains(folder + QStringLiteral("/x+y=%2F.txt")));
        QVERIFY(out.entries.contains(folder + QStringLiteral("/[sub] @:,")));
        QCOMPARE(out.entries.value(folder + QStringLiteral("/x+y=%2F.txt")).value(QStringLiteral("getcontentlength")),
            QStringLiteral("1"));
    }

    void listingMissingFolder() { QCOMPARE(list(QStringLiteral("/Nowhere")).status, 404); }

    void propfindDepthZero()
    {
        auto *job = new PropfindJob(_account, QStringLiteral("/Docs/a b.txt"), this);
        job->setProperties({ "getetag", "getlastmodified", "getcontentlength", kNs + ":id", kNs + ":fileid",
            kNs + ":permissions", kNs + ":downloadURL" });
        QSignalSpy result(job, &PropfindJob::result);
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        // Marked just before start(), so that the log check at the end sees this job's traffic
        // alone.
        const int since = lastSerial();
        job->start();
        QVERIFY(result.wait(kWait));
        QCOMPARE(failed.count(), 0);
        const QVariantMap values = result.first().first().toMap();
        const QJsonObject item = _server.item(QStringLiteral("Docs/a b.txt"));
        QCOMPARE(values.value(QStringLiteral("getetag")).toString(), quoted(item));
        QCOMPARE(values.value(QStringLiteral("id")).toString(), item.value(QStringLiteral("id")).toString());
        QCOMPARE(values.value(QStringLiteral("fileid")).toString(),
            QString::number(item.value(QStringLiteral("fileid")).toInt()));
        QCOMPARE(values.value(QStringLiteral("permissions")).toString(), QStringLiteral("WD"));
        QCOMPARE(values.value(QStringLiteral("getcontentlength")).toString(), QStringLiteral("5"));
        // Asked for but absent: present with an empty text.
        QVERIFY(values.contains(QStringLiteral("downloadURL")));
        QVERIFY(values.value(QStringLiteral("downloadURL")).toString().isEmpty());

        const QJsonArray log = logSince(since);
        // One request for the whole job. The call to _server.item() above falls in the same span
        // and must not count as a request.
        QCOMPARE(log.size(), 1);
        const QJsonObject sent = log.first().toObject();
        QCOMPARE(sent.value(QStringLiteral("method")).toString(), QStringLiteral("PROPFIND"));
        QCOMPARE(headersOf(sent).value(QStringLiteral("depth")), QStringLiteral("0"));
        // 207 Multi-Status is the success code of a PROPFIND, not 200.
        QCOMPARE(sent.value(QStringLiteral("status")).toInt(), 207);
    }

    void propfindMissing()
    {
        auto *job = new PropfindJob(_account, QStringLiteral("/Docs/gone.txt"), this);
        job->setProperties({ "getetag" });
        QSignalSpy result(job, &PropfindJob::result);
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(kWait));
        // Failure and result exclude each other: a caller must not receive a set of empty values
        // for a missing file.
        QCOMPARE(result.count(), 0);
    }

    void proppatch_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::newRow("existing file") << QStringLiteral("/Docs/a b.txt") << true;
        QTest::newRow("missing file") << QStringLiteral("/Docs/gone.txt") << false;
    }

    void proppatch()
    {
        QFETCH(QString, path);
        QFETCH(bool, ok);
        auto *job = new ProppatchJob(_account, path, this);
        job->setProperties({ { kNs + ":favorite", "1" } });
        QSignalSpy success(job, &ProppatchJob::success);
        QSignalSpy failed(job, &ProppatchJob::finishedWithError);
        // Waiting for the job's destruction, not for one of the two outcomes, makes the zero count
        // meaningful: the other signal can no longer arrive.
        QSignalSpy gone(job, &QObject::destroyed);
        job->start();
        QVERIFY(gone.wait(kWait));
        QCOMPARE(success.count(), ok ? 1 : 0);
        QCOMPARE(failed.count(), ok ? 0 : 1);
    }

    void mkcol_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("new folder") << QStringLiteral("/Docs/Made here") << 201 << int(QNetworkReply::NoError);
        QTest::newRow("already there") << QStringLiteral("/Docs/Sub dir") << 405
                                       << int(QNetworkReply::ContentOperationNotPermittedError);
        // MKCOL does not create parents on the way, so a missing one is a conflict (409), while an
        // existing target gives 405. Qt maps these to the two error values listed.
        QTest::newRow("missing parent") << QStringLiteral("/No parent/child") << 409
                                        << int(QNetworkReply::ContentConflictError);
    }

    void mkcol()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(int, error);
        auto *job = new MkColJob(_account, path, this);
        // finished is overloaded, so the wanted signature has to be picked by its argument.
        QSignalSpy done(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished));
        int replyStatus = 0;
        QByteArray fileId;
        // Connected after the spy, yet filled in time: wait() returns only when the signal has
        // been delivered to both.
        connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this, [&, job] {
            replyStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            fileId = job->reply()->rawHeader("Velk-FileId");
        });
        job->start();
        QVERIFY(done.wait(kWait));
        QCOMPARE(done.first().first().value<QNetworkReply::NetworkError>(), QNetworkReply::NetworkError(error));
        QCOMPARE(replyStatus, status);
        if (status == 201) {
            // Server paths are relative, so the leading "/" is dropped: "/Docs/Made here" becomes
            // "Docs/Made here".
            QVERIFY(QFileInfo(_server.filesPath(path.mid(1))).isDir());
            // The propagator takes the new folder's id from the reply.
            QCOMPARE(QString::fromLatin1(fileId), _server.item(path.mid(1)).value(QStringLiteral("id")).toString());
        }
    }

    // These paths are relative to the account's URL and not to the WebDAV root, so they spell out
    // remote.php/webdav.
    void entityExists_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("file") << QStringLiteral("remote.php/webdav/Docs/a b.txt") << 200;
        QTest::newRow("folder") << QStringLiteral("remote.php/webdav/Docs") << 200;
        QTest::newRow("missing") << QStringLiteral("remote.php/webdav/Nowhere") << 404;
    }

    void entityExists()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        auto *job = new EntityExistsJob(_account, path, this);
        // The exists signal is sent for a 404 as well, so the name alone proves nothing and the
        // status has to be read. 0 would mean that no signal came.
        int got = 0;
        connect(job, &EntityExistsJob::exists, this,
            [&got](QNetworkReply *reply) { got = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); });
        QSignalSpy gone(job, &QObject::destroyed);
        job->start();
        QVERIFY(gone.wait(kWait));
        QCOMPARE(got, status);
    }

    // A PUT deep below a folder changes the folder's ETag, and a Depth-0 poll sees it.
    void etagFollowsUploadBelow()
    {
        // The version decides whether a change deep down shows in the ETag of the polled folder
        // itself. The poll then asks with Depth 0, which is checked near the end.
        _account->setServerVersion(QStringLiteral("10.0.3"));
        QVERIFY(_account->rootEtagChangesNotOnlySubFolderEtags());
        const QString before = requestEtag(QStringLiteral("/Docs"));
        QCOMPARE(before, quotedEtagOf(QStringLiteral("Docs")));

        QNetworkRequest put;
        put.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        // Seconds since the epoch. The server must confirm the header and give the file on disk
        // this time instead of the moment of the upload.
        put.setRawHeader("X-Velk-Mtime", "1700000000");
        QList<QNetworkReply::RawHeaderPair> headers;
        const int since = lastSerial();
        QCOMPARE(send("PUT", Utility::concatUrlPath(_account->davUrl(), QStringLiteral("/Docs/Sub dir/new file.txt")),
                     put, "new content", nullptr, &headers),
            201);
        // Header names are case-insensitive, so they are lower-cased before the lookups.
        QMap<QByteArray, QByteArray> h;
        for (const auto &pair : headers)
            h.insert(pair.first.toLower(), pair.second);
        const QJsonObject item = _server.item(QStringLiteral("Docs/Sub dir/new file.txt"));
        QCOMPARE(h.value("x-velk-mtime"), QByteArray("accepted"));
        // The id and the ETag in the PUT answer must equal what the server holds afterwards, so
        // the client can record them without asking again.
        QCOMPARE(QString::fromLatin1(h.value("velk-fileid")), item.value(QStringLiteral("id")).toString());
        QCOMPARE(QString::fromLatin1(h.value("etag")), quoted(item));
        QCOMPARE(
            QFileInfo(_server.filesPath(QStringLiteral("Docs/Sub dir/new file.txt"))).lastModified().toSecsSinceEpoch(),
            qint64(1700000000));

        const QString after = requestEtag(QStringLiteral("/Docs"));
        // The upload went into "Docs/Sub dir", one level further down, and still the ETag of Docs
        // has to change.
        QVERIFY(after != before);
        QCOMPARE(after, quotedEtagOf(QStringLiteral("Docs")));

        QJsonArray log = logSince(since);
        // The newest entry since the mark is the second ETag poll, sent after the PUT.
        QCOMPARE(log.last().toObject().value(QStringLiteral("method")).toString(), QStringLiteral("PROPFIND"));
        QCOMPARE(headersOf(log.last().toObject()).value(QStringLiteral("depth")), QStringLiteral("0"));

        // A missing path gives no answer at all, not an empty ETag.
        QCOMPARE(requestEtag(QStringLiteral("/Nowhere")), QStringLiteral("<none>"));
    }

    // Success has a different code in each version of the envelope: 100 in v1 and 200 in v2. The
    // HTTP status is 200 for both.
    void capabilities_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("code");
        QTest::newRow("v1") << QStringLiteral("ocs/v1.php/cloud/capabilities") << 100;
        QTest::newRow("v2") << QStringLiteral("ocs/v2.php/cloud/capabilities") << 200;
    }

    void capabilities()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, code);
        TestUtils::ScopedEnv noOverride("VERDANE_CHUNKING_NG", QByteArray());
        TestUtils::ScopedEnv noConflictOverride("VERDANE_UPLOAD_CONFLICT_FILES", QByteArray());
        // These settings stay on the server after the test, as init() does not undo them.
        QVERIFY(_server.setSettings({ { QStringLiteral("capabilities"),
            QJsonObject { { QStringLiteral("checksums"),
                              QJsonObject { { QStringLiteral("supportedTypes"),
                                                QJsonArray { QStringLiteral("MD5"), QStringLiteral("SHA1") } },
                                  { QStringLiteral("preferredUploadType"), QStringLiteral("") } } },
                { QStringLiteral("dav"),
                    QJsonObject { { QStringLiteral("chunking"), QStringLiteral("1.0") },
                        { QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads"), QJsonArray { 500, 503 } },
                        { QStringLiteral("invalidFilenameRegex"), QStringLiteral("[<>]") } } },
                { QStringLiteral("uploadConflictFiles"), true } } } }));

        // Starts at a value that neither version uses, so a code that was never filled in cannot
        // pass.
        int got = -1;
        QVERIFY(fetchCapabilities(endpoint, &got));
        QCOMPARE(got, code);
        const Capabilities &caps = _account->capabilities();
        QVERIFY(caps.isValid());
        QVERIFY(caps.chunkingNg());
        QCOMPARE(caps.supportedChecksumTypes(), (QList<QByteArray> { "MD5", "SHA1" }));
        // The first of the two supported types.
        QCOMPARE(caps.uploadChecksumType(), QByteArray("MD5"));
        QCOMPARE(caps.httpErrorCodesThatResetFailingChunkedUploads(), (QList<int> { 500, 503 }));
        QCOMPARE(caps.invalidFilenameRegex(), QStringLiteral("[<>]"));
        QVERIFY(caps.uploadConflictFiles());
        QVERIFY(!caps.shareAPI());
        QVERIFY(caps.privateLinkPropertyAvailable());

        // The envelope also suits readers that take the code by the text pattern alone.
        QNetworkRequest raw;
        raw.setRawHeader("OCS-APIREQUEST", "true");
        QByteArray body;
        QUrlQuery json;
        json.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
        // The same endpoint again, now as raw text. The null QByteArray means that the GET carries
        // no body.
        QCOMPARE(send("GET", Utility::concatUrlPath(_account->url(), endpoint, json), raw, QByteArray(), &body), 200);
        // The pattern allows no space after the colon and needs a comma after the number.
        // "statuscode":100, matches and gives 100; with the code as the last member of its object,
        // or with spaced output, nothing would match.
        const QRegularExpressionMatch codeText
            = QRegularExpression(QStringLiteral("\"statuscode\":(\\d+),")).match(QString::fromUtf8(body));
        QVERIFY2(codeText.hasMatch(), body.constData());
        QCOMPARE(codeText.captured(1).toInt(), code);

        // The capabilities move the account to the new-style root, which the server serves too.
        QVERIFY(_account->davPath().contains(QStringLiteral("/dav/files/")));
        // The same folder through the other root must show the same ETag, otherwise a switch of
        // roots would look like a change.
        QCOMPARE(requestEtag(QStringLiteral("/Docs")), quotedEtagOf(QStringLiteral("Docs")));
    }

    // What every request of the account carries, as the server received it.
    void commonHeaders()
    {
        const int since = lastSerial();
        // The listing goes first, while the account is still on the old-style root, and log.at(0)
        // and log.at(1) below rely on this order.
        QVERIFY(list(QStringLiteral("/Docs")).ok);
        int code = 0;
        QVERIFY(fetchCapabilities(QStringLiteral("ocs/v1.php/cloud/capabilities"), &code));
        const QJsonArray log = logSince(since);
        // Exactly two: the credentials go out with the first attempt, so there is no extra round
        // with a refused request before it.
        QCOMPARE(log.size(), 2);
        // A lower-case UUID without braces.
        const QRegularExpression requestId(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        QSet<QString> ids;
        for (const QJsonValue &v : log) {
            const QMap<QString, QString> h = headersOf(v.toObject());
            QCOMPARE(h.value(QStringLiteral("authorization")).toLatin1(), _server.basicAuthorization());
            QCOMPARE(h.value(QStringLiteral("accept")), QStringLiteral("*/*"));
            QVERIFY(!h.value(QStringLiteral("user-agent")).isEmpty());
            QVERIFY2(requestId.match(h.value(QStringLiteral("x-request-id"))).hasMatch(),
                qPrintable(h.value(QStringLiteral("x-request-id"))));
            ids.insert(h.value(QStringLiteral("x-request-id")));
        }
        // Both requests need an id of their own; a reused one would leave a single element in the
        // set.
        QCOMPARE(ids.size(), 2);

        const QJsonObject listing = log.at(0).toObject();
        QCOMPARE(listing.value(QStringLiteral("method")).toString(), QStringLiteral("PROPFIND"));
        QCOMPARE(headersOf(listing).value(QStringLiteral("content-type")), QStringLiteral("text/xml; charset=utf-8"));
        QCOMPARE(headersOf(listing).value(QStringLiteral("depth")), QStringLiteral("1"));
        // The exact spelling counts here: the prefix velk, a self-closing tag and the space before
        // the slash.
        QVERIFY(listing.value(QStringLiteral("body")).toString().contains(QStringLiteral("<velk:permissions />")));

        const QJsonObject ocs = log.at(1).toObject();
        QCOMPARE(headersOf(ocs).value(QStringLiteral("ocs-apirequest")), QStringLiteral("true"));
        QVERIFY(ocs.value(QStringLiteral("query")).toString().endsWith(QStringLiteral("format=json")));
    }

    // Account::sendRequest hands the answer on untouched: a ranged GET.
    void simpleRequest()
    {
        QNetworkRequest get;
        // An open-ended range: everything from offset 200 to the end, so 1000 - 200 = 800 bytes
        // are expected.
        get.setRawHeader("Range", "bytes=200-");
        QByteArray body;
        QList<QNetworkReply::RawHeaderPair> headers;
        QCOMPARE(send("GET", Utility::concatUrlPath(_account->davUrl(), QStringLiteral("/Docs/Ünï #1%.bin")), get,
                     QByteArray(), &body, &headers),
            206);
        QCOMPARE(body, QByteArray(800, 'x'));
        QMap<QByteArray, QByteArray> h;
        for (const auto &pair : headers)
            h.insert(pair.first.toLower(), pair.second);
        // Offsets count from 0 and the end is included, so the last byte of 1000 is 999.
        QCOMPARE(h.value("content-range"), QByteArray("bytes 200-999/1000"));
        QCOMPARE(QString::fromLatin1(h.value("etag")), quotedEtagOf(QStringLiteral("Docs/Ünï #1%.bin")));
        // The checksum covers the whole file and not the 800 bytes sent, so it cannot be compared
        // with the body of a partial answer.
        QCOMPARE(h.value("velk-checksum"), "SHA1:" + sha1Hex(QByteArray(1000, 'x')));

        // An HTTP error also arrives through finishedSignal, so send() returns its status like any
        // other.
        QCOMPARE(send("GET", Utility::concatUrlPath(_account->davUrl(), QStringLiteral("/Docs/gone.txt"))), 404);
    }
};

// No GUI is needed, but the application object is, since the waits above run its event loop. The
// moc file is included after it because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestServerProtocol)
#include "tst_serverprotocol.moc"
