// The encrypted upload, download and delete against scripted server answers: every fault on the
// way to an encrypted folder ends the item without plain text sent, without a body deleted whose
// metadata entry stays, and without a held lock left behind. The account has no keys, so any
// metadata that exists cannot be read, and new metadata cannot be written.

#include "account.h"
#include "encryptedfolderqueue.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "filesystem.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateupload.h"
#include "propagateuploadencrypted.h"
#include "syncjournaldb.h"
#include "testutils.h"
#include "verdanepropagator.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Brelo;

namespace {

// Runs upload, delete and download jobs one at a time against a fake server and checks both the
// item's final status and the requests that reached the server. init() builds a fresh directory,
// journal, server, account and propagator, script() tells the server how to answer for the folder,
// and run() drives the job's event loop until the job ends. requests() then turns the server's log
// into short strings for the tests to compare. cleanup() tears the fixture down and checks that no
// folder lock is still held.
const QString dav = QStringLiteral("/sub/remote.php/webdav/");
const QString api = QStringLiteral("/sub/ocs/v2.php/apps/end_to_end_encryption/api/v1/");

// Wraps data in the reply envelope. The text is pasted in unescaped, so it must already be valid
// JSON. The status goes into both the HTTP answer and the body: ocs("[]", 423) is an HTTP 423
// whose meta.statuscode is also 423.
HttpResponse ocs(const QByteArray &data, int status = 200)
{
    return HttpResponse::json(
        "{\"ocs\":{\"meta\":{\"statuscode\":" + QByteArray::number(status) + "},\"data\":" + data + "}}", status);
}

// The href decides which folder the flag speaks for. A test can therefore send a well-formed
// answer about the wrong folder by passing another path here.
QByteArray statusBody(const QString &href, const QByteArray &flag)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:pel=\"http://velk.org/ns\"><d:response><d:href>"
        + href.toUtf8() + "</d:href><d:propstat><d:prop><pel:is-encrypted>" + flag
        + "</pel:is-encrypted></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// The fileid 7 given here is the number at the end of the lock/7 and meta-data/7 addresses in
// script(), so the two must change together.
QByteArray listingBody(const QString &href)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:pel=\"http://velk.org/ns\"><d:response><d:href>"
        + href.toUtf8()
        + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype><pel:fileid>7</pel:fileid>"
          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

}

// QtTest calls init() and cleanup() around each data row, not just around each test function, so
// requests logged in one row never show up in the next.
class TestPropagateEncrypted : public QObject {
    Q_OBJECT

    QTemporaryDir _tmp;
    QScopedPointer<QTemporaryDir> _dir;
    QScopedPointer<SyncJournalDb> _journal;
    QScopedPointer<FakeServer> _server;
    AccountPtr _account;
    QScopedPointer<VerdanePropagator> _propagator;

    // Gives the requests in the order the server logged them. The status and id lookups are both
    // PROPFINDs on the same path, so the body is inspected to tell them apart, as in "PROPFIND
    // /sub/remote.php/webdav/Secret (status)".
    QStringList requests() const
    {
        QStringList out;
        for (const HttpRequest &r : _server->requests()) {
            QString what = QString::fromLatin1(r.verb) + QLatin1Char(' ') + r.url.path();
            if (r.verb == "PROPFIND")
                what += r.body.contains("is-encrypted") ? QStringLiteral(" (status)") : QStringLiteral(" (id)");
            out << what;
        }
        return out;
    }

    // The server's answers for the folder Secret; an empty answer is not scripted (404).
    void script(const HttpResponse &status, const HttpResponse &lock, const HttpResponse &metadata)
    {
        // Matched by body rather than by path, because the id lookup below uses the same verb and
        // address.
        _server->on([](const HttpRequest &r) { return r.verb == "PROPFIND" && r.body.contains("is-encrypted"); },
            [status](const HttpRequest &) { return status; });
        _server->on([](const HttpRequest &r) { return r.verb == "PROPFIND" && r.body.contains("fileid"); },
            [](const HttpRequest &) { return HttpResponse::xml(listingBody(dav + QStringLiteral("Secret/"))); });
        _server->on("POST", api + QStringLiteral("lock/7"), lock);
        _server->on("GET", api + QStringLiteral("meta-data/7"), metadata);
        // Unlocking and both ways of writing metadata are answered with success, so an item that
        // fails did not fail because of these answers, and an unexpected metadata write still
        // shows in requests().
        _server->on("DELETE", api + QStringLiteral("lock/7"), ocs("[]"));
        _server->on("PUT", api + QStringLiteral("meta-data/7"), ocs("[]"));
        _server->on("POST", api + QStringLiteral("meta-data/7"), ocs("[]"));
    }

    // Returns the status carried by the first finished signal, or Unset after ten seconds without
    // one, a value no test expects. The job stays owned by the caller, which deletes it.
    SyncFileItem::Status run(PropagateItemJob *job)
    {
        QSignalSpy finished(job, &PropagatorJob::finished);
        // Queued so that start runs inside wait() below. QSignalSpy::wait() counts only signals
        // emitted while it waits, so a job that finished during a direct call would look like a
        // timeout.
        QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
        if (!finished.wait(10000))
            return SyncFileItem::Unset;
        // The helper's unlock request runs after the item ended.
        QTest::qWait(50);
        return finished.at(0).at(0).value<SyncFileItem::Status>();
    }

    SyncFileItemPtr item(const QString &rel, SyncFileItem::Direction direction)
    {
        SyncFileItemPtr item(new SyncFileItem);
        item->_file = rel;
        item->_type = SyncFileItem::EntryFile;
        item->_direction = direction;
        item->_instruction = INST_NEW;
        item->_modtime = QDateTime::currentSecsSinceEpoch() - 60;
        return item;
    }

    // Writes the file to disk and builds a matching upload item: same modification time, and a
    // size equal to the content, 12 for "plain secret".
    SyncFileItemPtr localFile(const QString &rel, const QByteArray &content)
    {
        const QString path = _dir->path() + QStringLiteral("/sync/") + rel;
        // QVERIFY contains a plain return and cannot be used in a function that returns a value,
        // so a failed write aborts the whole run instead.
        if (!TestUtils::writeFile(path, content))
            qFatal("cannot write %s", qPrintable(path));
        SyncFileItemPtr it = item(rel, SyncFileItem::Up);
        FileSystem::setModTime(path, time_t(it->_modtime));
        it->_size = quint64(content.size());
        return it;
    }

private slots:
    void initTestCase()
    {
        // The encrypted copies of this test only: other tests may run at the same time.
        QVERIFY(_tmp.isValid());
        // Qt takes its temporary path from this variable on Unix, so it has to be set before the
        // first init(), whose QTemporaryDir then also lands inside _tmp.
        qputenv("TMPDIR", QFile::encodeName(_tmp.path()));
        // QSignalSpy can only record an argument of a custom type that is registered, and run()
        // reads the status from such a record.
        qRegisterMetaType<SyncFileItem::Status>();
        // Set once for the whole run rather than per job. The wait it controls must stay far below
        // the ten seconds run() allows, or the refused lock rows would end as Unset.
        PropagateUploadEncrypted::setLockRefusedDelay(20);
    }

    void init()
    {
        _dir.reset(new QTemporaryDir);
        // Creates the sync root and the folder in one go. Uploads read their source file from it,
        // and the download test checks that it stays empty.
        QVERIFY(QDir().mkpath(_dir->path() + "/sync/Secret"));
        _journal.reset(new SyncJournalDb(_dir->path() + "/journal.db"));
        _server.reset(new FakeServer);
        _account = makeFakeAccount(_server.data());
        _account->setCapabilities(
            { { QStringLiteral("end-to-end-encryption"), QVariantMap { { QStringLiteral("enabled"), true } } } });
        _propagator.reset(new VerdanePropagator(_account, _dir->path() + "/sync", "/", _journal.data()));
    }

    void cleanup()
    {
        // Reverse order of init(): the propagator was given the account and a raw journal pointer,
        // and the account was made from the server, so the users go before what they use.
        _propagator.reset();
        _account.clear();
        _server.reset();
        _journal.reset();
        _dir.reset();
        // The count is static and outlives the fixture, so checking it after every row pins a
        // leftover lock on the row that caused it.
        QCOMPARE(EncryptedFolderQueue::heldCount(), 0);
    }

    void uploadNeverSendsPlainText_data()
    {
        QTest::addColumn<HttpResponse>("status");
        QTest::addColumn<HttpResponse>("lock");
        QTest::addColumn<HttpResponse>("metadata");
        // The complete request list in order, not a subset: a row passes only if nothing else was
        // sent.
        QTest::addColumn<QStringList>("expected");

        const QString statusReq = QStringLiteral("PROPFIND ") + dav + QStringLiteral("Secret (status)");
        const QString idReq = QStringLiteral("PROPFIND ") + dav + QStringLiteral("Secret (id)");
        const QString lockReq = QStringLiteral("POST ") + api + QStringLiteral("lock/7");
        const QString getReq = QStringLiteral("GET ") + api + QStringLiteral("meta-data/7");
        const QString unlockReq = QStringLiteral("DELETE ") + api + QStringLiteral("lock/7");
        const HttpResponse encrypted = HttpResponse::xml(statusBody(dav + QStringLiteral("Secret/"), "1"));
        const HttpResponse locked = ocs("{\"token\":\"tok\"}");
        // The metadata is a JSON document stored as a string inside JSON, hence the double
        // escaping. After both layers are parsed it has one entry under metadataKeys and an empty
        // files object.
        const HttpResponse unreadable = ocs(
            "{\"meta-data\":\"{\\\"metadata\\\":{\\\"metadataKeys\\\":{\\\"0\\\":\\\"AAAA\\\"}},\\\"files\\\":{}}\"}");

        // The flag is "0" but belongs to Other. Code that ignored the href would take Secret for a
        // plain folder and upload the file readable.
        QTest::newRow("status answer names another folder")
            << HttpResponse::xml(statusBody(dav + QStringLiteral("Other/"), "0")) << locked << unreadable
            << QStringList { statusReq };
        QTest::newRow("status answer is not XML") << HttpResponse::xml("<d:multistatus><d:response><d:href>") << locked
                                                  << unreadable << QStringList { statusReq };
        QTest::newRow("status request fails")
            << HttpResponse::withStatus(500) << locked << unreadable << QStringList { statusReq };
        // No unlock is expected here because no lock was obtained. The rows below do get one, so
        // their lists must end with the unlock request.
        QTest::newRow("lock refused") << encrypted << ocs("[]", 423) << unreadable
                                      << QStringList { statusReq, idReq, lockReq };
        QTest::newRow("metadata with a key this client cannot unwrap")
            << encrypted << locked << unreadable << QStringList { statusReq, idReq, lockReq, getReq, unlockReq };
        QTest::newRow("no metadata yet and no key to write it")
            << encrypted << locked << ocs("[]", 404) << QStringList { statusReq, idReq, lockReq, getReq, unlockReq };
        QTest::newRow("metadata request fails") << encrypted << locked << HttpResponse::withStatus(500)
                                                << QStringList { statusReq, idReq, lockReq, getReq, unlockReq };
    }

    void uploadNeverSendsPlainText()
    {
        QFETCH(HttpResponse, status);
        QFETCH(HttpResponse, lock);
        QFETCH(HttpResponse, metadata);
        QFETCH(QStringList, expected);
        script(status, lock, metadata);
        // The readable upload is scripted to succeed, so a job that wrongly tried it would end as
        // Succeeded and leave a PUT in the list, failing both checks below.
        _server->on("PUT", dav + QStringLiteral("Secret/a.txt"), HttpResponse::withStatus(201));
        auto *job = new PropagateUploadFileV1(_propagator.data(), localFile("Secret/a.txt", "plain secret"));
        QCOMPARE(run(job), SyncFileItem::ItemFailure);
        QCOMPARE(requests(), expected);
        QVERIFY(QDir(PropagateUploadEncrypted::privateTempDir()).entryList(QDir::Files).isEmpty());
        delete job;
    }

    // The counterpart to the failures above: with flag "0" for the right folder the same fixture
    // lets the file through. The lock answer is 423, so a job that took the encrypted path could
    // not succeed.
    void uploadIntoPlainFolderIsPlain()
    {
        script(HttpResponse::xml(statusBody(dav + QStringLiteral("Secret/"), "0")), ocs("[]", 423), ocs("[]", 404));
        _server->on("PUT", dav + QStringLiteral("Secret/a.txt"),
            HttpResponse::withStatus(201)
                .header("ETag", "\"e\"")
                .header("X-Velk-MTime", "accepted")
                .header("Velk-FileID", "00000008inst"));
        auto *job = new PropagateUploadFileV1(_propagator.data(), localFile("Secret/a.txt", "plain"));
        QCOMPARE(run(job), SyncFileItem::Succeeded);
        QCOMPARE(requests().last(), QStringLiteral("PUT ") + dav + QStringLiteral("Secret/a.txt"));
        delete job;
    }

    void privateTempDirIsPrivate()
    {
        const QString dir = PropagateUploadEncrypted::privateTempDir();
        QVERIFY(!dir.isEmpty());
        struct stat st { };
        // lstat does not follow links, so a symbolic link in place of the directory is judged by
        // its own mode and owner, not by those of its target.
        QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
        QCOMPARE(st.st_uid, ::getuid());
    }

    // The body goes only once the metadata no longer names the file, or never did.
    void deleteOnlyAfterMetadata_data()
    {
        QTest::addColumn<HttpResponse>("lock");
        QTest::addColumn<HttpResponse>("metadata");
        QTest::addColumn<bool>("deleted");
        const HttpResponse locked = ocs("{\"token\":\"tok\"}");
        QTest::newRow("lock refused") << ocs("[]", 423) << ocs("[]", 404) << false;
        QTest::newRow("metadata missing") << locked << ocs("[]", 404) << false;
        QTest::newRow("metadata unreadable") << locked
                                             << ocs("{\"meta-data\":\"{\\\"metadata\\\":{\\\"metadataKeys\\\":{"
                                                    "\\\"0\\\":\\\"AAAA\\\"}},\\\"files\\\":{}}\"}")
                                             << false;
        // Its files object is empty, as in the unreadable row above. The difference is the missing
        // metadataKeys entry, so an empty file list alone is not enough to allow the delete.
        QTest::newRow("metadata without the file")
            << locked << ocs("{\"meta-data\":\"{\\\"metadata\\\":{},\\\"files\\\":{}}\"}") << true;
    }

    // The lock check at the end compares two facts: a lock was requested and answered with 200,
    // and an unlock was sent. With 423 both must be false, and with 200 both must be true.
    void deleteOnlyAfterMetadata()
    {
        QFETCH(HttpResponse, lock);
        QFETCH(HttpResponse, metadata);
        QFETCH(bool, deleted);
        // The status lookup is scripted to fail, yet one row still expects success, so the delete
        // must not depend on that answer.
        script(HttpResponse::withStatus(500), lock, metadata);
        const QString serverName = QStringLiteral("Secret/0123456789abcdef0123456789abcdef");
        _server->on("DELETE", dav + serverName, HttpResponse::withStatus(204));
        SyncFileItemPtr it = item(QStringLiteral("Secret/a.txt"), SyncFileItem::Up);
        it->_instruction = INST_REMOVE;
        it->setEncryptedFileName(serverName);
        auto *job = new PropagateRemoteDelete(_propagator.data(), it);
        QCOMPARE(run(job), deleted ? SyncFileItem::Succeeded : SyncFileItem::ItemFailure);
        QCOMPARE(requests().contains(QStringLiteral("DELETE ") + dav + serverName), deleted);
        // The readable name must not reach the server in any row, including the one where the
        // delete succeeds.
        QVERIFY(!requests().contains(QStringLiteral("DELETE ") + dav + QStringLiteral("Secret/a.txt")));
        // Every lock taken was given back.
        QCOMPARE(requests().count(QStringLiteral("POST ") + api + QStringLiteral("lock/7")) > 0 && lock.status == 200,
            requests().contains(QStringLiteral("DELETE ") + api + QStringLiteral("lock/7")));
        delete job;
    }

    // A file the journal knows as encrypted is never written from what a plain answer brings.
    void downloadNeedsEncryptionInformation_data()
    {
        QTest::addColumn<HttpResponse>("status");
        QTest::addColumn<QString>("encryptedName");
        QTest::newRow("status answer names another folder")
            << HttpResponse::xml(statusBody(dav + QStringLiteral("Other/"), "1")) << QString();
        // Here the item does carry an encrypted name, while the server now reports the folder as
        // plain. The download must fail rather than treat the content as an ordinary file.
        QTest::newRow("folder no longer encrypted")
            << HttpResponse::xml(statusBody(dav + QStringLiteral("Secret/"), "0"))
            << QStringLiteral("Secret/0123456789abcdef0123456789abcdef");
        QTest::newRow("name the discovery did not map")
            << HttpResponse::xml(statusBody(dav + QStringLiteral("Secret/"), "1")) << QString();
    }

    void downloadNeedsEncryptionInformation()
    {
        QFETCH(HttpResponse, status);
        QFETCH(QString, encryptedName);
        script(status, ocs("[]", 423),
            ocs("{\"meta-data\":\"{\\\"metadata\\\":{},\\\"files\\\":{\\\"0123456789abcdef0123456789abcdef\\\":{}}}"
                "\"}"));
        // Without a mapping the item bears the server's name itself, as if it had been found in a
        // plain listing. With a mapping it bears the readable name and the server name is set
        // separately.
        SyncFileItemPtr it = item(encryptedName.isEmpty() ? QStringLiteral("Secret/0123456789abcdef0123456789abcdef")
                                                          : QStringLiteral("Secret/a.txt"),
            SyncFileItem::Down);
        it->setEncryptedFileName(encryptedName);
        it->_size = 30;
        auto *job = new PropagateDownloadFile(_propagator.data(), it);
        QCOMPARE(run(job), SyncFileItem::ItemFailure);
        // ItemFailure alone could have other causes, such as the refused lock scripted above, so
        // the message is checked as well.
        QVERIFY(it->errorString().contains(QLatin1String("encryption information is missing")));
        // Only fetches below the file address are forbidden. Reading the metadata is also a GET,
        // but its path starts with the api prefix.
        for (const QString &r : requests())
            QVERIFY2(!r.startsWith(QLatin1String("GET ") + dav), qPrintable(r));
        // Hidden files are listed too, so a partial download left under a dot name would fail the
        // check.
        QVERIFY(QDir(_dir->path() + "/sync/Secret").entryList(QDir::Files | QDir::Hidden).isEmpty());
        delete job;
    }
};

// Provides the application object and event loop that run() needs, without a display. The moc file
// is included below because the Q_OBJECT class is declared in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(TestPropagateEncrypted)
#include "tst_propagateencrypted.moc"
