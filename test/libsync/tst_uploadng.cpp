// Server-assembled chunked uploads against the loopback test server.
#include "account.h"
#include "basicauthcredentials.h"
#include "checksums.h"
#include "filesystem.h"
#include "propagateuploadng.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"
#include "transferitems.h"
#include "verdanepropagator.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRunnable>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <utility>

using namespace Brelo;

namespace {

// One entry of the test server's log, as newRequests() unpacks it. Header names are looked up
// exactly as logged, and a repeated header keeps its last value.
struct LoggedRequest {
    QString method;
    QString path;
    QJsonObject headers;
};

}

// Uploads local files with PropagateUploadFileNG to a test server and judges the run by three
// things: the requests the server logged, the file it stored and what the journal holds
// afterwards. init() builds a fresh server, folder, journal and account for each test. A test
// plays a further sync run by calling makePropagator() again, which drops the state in memory but
// keeps the journal and the server's chunks.
class TestUploadNG : public QObject {
    Q_OBJECT

    QScopedPointer<TestServer> _server;
    // Holds the sync folder and, beside it, the journal's database, so it has to outlive the
    // journal.
    QScopedPointer<QTemporaryDir> _dir;
    QScopedPointer<SyncJournalDb> _journal;
    AccountPtr _account;
    QScopedPointer<VerdanePropagator> _propagator;
    // Highest log serial handed out so far. newRequests() moves it on, so a request is returned by
    // one call and not by the next.
    int _logSerial = 0;

    // Files are sized in multiples of this, which fixes the number of PUTs a test expects: 2 *
    // chunk + 1 bytes take three.
    static const int chunk = 100000;

    QString localPath(const QString &rel) const { return _dir->path() + "/sync/" + rel; }

    // Stands for the start of a sync run. The propagator gets a plain pointer to the journal, so
    // the journal must exist before this call and stay until the propagator is gone.
    void makePropagator()
    {
        _propagator.reset(new VerdanePropagator(_account, _dir->path() + "/sync/", "/", _journal.data()));
        SyncOptions options;
        options._initialChunkSize = chunk;
        options._targetChunkUploadDuration = 0; // fixed chunk size
        _propagator->setSyncOptions(options);
        // Set directly as well, so that the chunks are 100000 bytes from the first one on.
        _propagator->_chunkSize = chunk;
    }

    SyncFileItemPtr makeFile(const QString &rel, const QByteArray &content)
    {
        return makeUploadItem(_dir->path() + "/sync", rel, content, 120);
    }

    // A fresh copy of the item, as the next run's discovery would make it.
    static SyncFileItemPtr again(const SyncFileItemPtr &item)
    {
        // Copies the item itself and not the pointer, so the next run leaves the finished item's
        // status and error alone. The checksum header is copied along; rediscovered() is the
        // variant that drops it.
        SyncFileItemPtr copy(new SyncFileItem(*item));
        copy->_status = SyncFileItem::Unset;
        copy->setErrorString(QString());
        return copy;
    }

    SyncFileItem::Status runUpload(const SyncFileItemPtr &item)
    {
        return runTransferJob(new PropagateUploadFileNG(_propagator.data(), item), 30000);
    }

    // Requests since the last call, the test server's control requests left out.
    QList<LoggedRequest> newRequests()
    {
        QList<LoggedRequest> result;
        // Passing the last serial asks for newer entries only.
        for (const QJsonValue &v : _server->requestLog(_logSerial)) {
            const QJsonObject e = v.toObject();
            _logSerial = qMax(_logSerial, e.value("serial").toInt());
            QJsonObject headers;
            // The log has the headers as a list of [name, value] pairs; they are turned into an
            // object for lookup by name.
            for (const QJsonValue &h : e.value("headers").toArray())
                headers.insert(h.toArray().at(0).toString(), h.toArray().at(1));
            result.append({ e.value("method").toString(), e.value("path").toString(), headers });
        }
        return result;
    }

    void serverChecksums(const QVariantList &types)
    {
        // The dav part from init() is repeated because the whole capability map is handed over,
        // and the uploads here depend on chunking staying announced.
        _account->setCapabilities({ { "dav", QVariantMap { { "chunking", "1.0" } } },
            { "checksums", QVariantMap { { "supportedTypes", types } } } });
    }

    static QByteArray sha1Header(const QByteArray &content)
    {
        return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    }

    // A fresh item for the file as it is now, as the next run's discovery would make it.
    static SyncFileItemPtr rediscovered(const SyncFileItemPtr &item)
    {
        // again() would keep the checksum of the earlier bytes, which is wrong for tests that have
        // replaced the file in between.
        SyncFileItemPtr copy = again(item);
        copy->setChecksumHeader(QByteArray());
        return copy;
    }

    // Replaces the local file's bytes, keeping its size and modification time.
    void replaceKeepingTime(const SyncFileItemPtr &item, const QByteArray &content)
    {
        // The time is set after the write, since writing gives the file a new modification time.
        // The size is kept only if content is as long as before; noResumeForAnotherSize() passes 5
        // bytes more on purpose.
        const QString path = localPath(item->_file);
        QVERIFY(TestUtils::writeFile(path, content));
        QVERIFY(FileSystem::setModTime(path, time_t(item->_modtime)));
    }

    // Chunks 0 and 1 of content on the server, the upload cut off at chunk 2.
    void interruptAtChunk2(const SyncFileItemPtr &item)
    {
        // With a count of 0 the fault stays until clearFaults(), so the network layer's own second
        // attempt is cut off too.
        QVERIFY(
            _server->addFault({ { "method", "PUT" }, { "path", "/00000002$" }, { "close", true }, { "count", 0 } }));
        QVERIFY(runUpload(item) != SyncFileItem::Succeeded);
        QVERIFY(_server->clearFaults());
        // Chunks alone must not make the file appear under its final name; that is left to the
        // MOVE.
        QVERIFY(!QFile::exists(_server->filesPath(item->_file)));
        // Discards the requests of the interrupted run, so the caller's next log begins with the
        // resume.
        newRequests();
    }

    // A refused join's chunks are deleted as the item ends: on a busy machine that request can
    // still be on its way. Waits for the delete of the upload folder (any, or the one named).
    bool droppedChunksDeleted(QStringList seen, const QString &folder = QString())
    {
        // qWaitFor() keeps the event loop running between checks, so a delete that has not gone
        // out yet can still be sent. It gives up after 20 seconds.
        const bool deleted = QTest::qWaitFor(
            [&] {
                // The caller's own list is the starting point because newRequests() returns a
                // request just once: a delete the caller has already fetched would otherwise be
                // missed.
                seen << summary(newRequests());
                // Without a folder, the first DELETE of anything is enough. With one, the last
                // part of the path must be that transfer id.
                for (const QString &r : qAsConst(seen)) {
                    if (folder.isEmpty() ? r.startsWith(QLatin1String("DELETE "))
                                         : r == QLatin1String("DELETE ") + folder)
                        return true;
                }
                return false;
            },
            20000);
        if (!deleted)
            qWarning() << "requests seen:" << seen;
        return deleted;
    }

    // Shortens a request to its method and the last part of its path, so ".../00000002" becomes
    // "PUT 00000002". For PROPFIND and MKCOL that part is a transfer id that differs from run to
    // run, hence the fixed word. DELETE keeps its name, which droppedChunksDeleted() compares.
    static QStringList summary(const QList<LoggedRequest> &requests)
    {
        QStringList out;
        for (const auto &r : requests) {
            QString last = r.path.section('/', -1);
            if (r.method == "PROPFIND" || r.method == "MKCOL")
                last = "folder";
            out << r.method + ' ' + last;
        }
        return out;
    }

private slots:
    // Registered by name so that signals carrying a status can be recorded by a spy or delivered
    // through a queued connection.
    void initTestCase() { qRegisterMetaType<SyncFileItem::Status>(); }

    void init()
    {
        // The order matters: the account is made from the running server, and the propagator needs
        // both account and journal.
        _server.reset(new TestServer);
        QVERIFY2(_server->start(), qPrintable(_server->errorString()));
        _dir.reset(new QTemporaryDir);
        QVERIFY(QDir().mkpath(_dir->path() + "/sync"));
        _journal.reset(new SyncJournalDb(_dir->path() + "/journal.db"));
        QVERIFY(_journal->isConnected());
        _account = makeTestServerAccount(*_server);
        _account->setCapabilities({ { "dav", QVariantMap { { "chunking", "1.0" } } } });
        // Asked after the capability is set, because the environment can still switch the feature
        // off. Without it the request sequences expected here would not occur.
        if (!_account->capabilities().chunkingNg())
            QSKIP("VERDANE_CHUNKING_NG switches server-assembled chunks off here");
        makePropagator();
        // A new server numbers its log afresh. The call after it discards whatever the setup
        // itself requested.
        _logSerial = 0;
        newRequests();
    }

    void cleanup()
    {
        // Users go before what they use: the propagator holds the journal, and the journal's
        // database lies in the temporary folder.
        _propagator.reset();
        _account.reset();
        _journal.reset();
        _dir.reset();
        _server.reset();
    }

    // The target is 60000 ms, and the expected size is halfway between the old one and the one
    // that would have hit the target. 10 MB in 30 s would allow 20 MB, so 15 MB is next; 10 MB in
    // 120 s would allow 5 MB, so 7.5 MB is next.
    void chunkSize_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<quint64>("msec");
        QTest::addColumn<quint64>("minSize");
        QTest::addColumn<quint64>("maxSize");
        QTest::addColumn<quint64>("next");
        QTest::newRow("twice as fast") << quint64(10000000) << quint64(30000) << quint64(1000000) << quint64(100000000)
                                       << quint64(15000000);
        QTest::newRow("half as fast") << quint64(10000000) << quint64(120000) << quint64(1000000) << quint64(100000000)
                                      << quint64(7500000);
        // 10 MB in 10 ms would allow 60 GB, and even half of that is far above the limit of 100
        // MB.
        QTest::newRow("far too fast: maximum")
            << quint64(10000000) << quint64(10) << quint64(1000000) << quint64(100000000) << quint64(100000000);
        // Only 150 bytes would fit into the target time. The middle, about 750 kB, is below the
        // limit of 1 MB.
        QTest::newRow("far too slow: minimum")
            << quint64(1500000) << quint64(600000000) << quint64(1000000) << quint64(100000000) << quint64(1000000);
        // With limits that contradict each other, 5 MB against 2 MB, the lower limit has the last
        // word.
        QTest::newRow("minimum wins over maximum")
            << quint64(10000000) << quint64(10) << quint64(5000000) << quint64(2000000) << quint64(5000000);
    }

    void chunkSize()
    {
        QFETCH(quint64, size);
        QFETCH(quint64, msec);
        QFETCH(quint64, minSize);
        QFETCH(quint64, maxSize);
        QFETCH(quint64, next);
        QCOMPARE(PropagateUploadFileNG::adaptedChunkSize(size, msec, 60000, minSize, maxSize), next);
    }

    void ifHeaderMatchesDestination()
    {
        // The path is percent-encoded as UTF-8, so the space becomes %20 and ä becomes %C3%A4,
        // while slashes and ~ stay. The etag keeps its quotes inside the brackets.
        QCOMPARE(PropagateUploadFileNG::ifHeader("/sub/remote.php/dav/files/alice/a b ä~.txt", "\"e1\""),
            QByteArray("</sub/remote.php/dav/files/alice/a%20b%20%C3%A4~.txt> ([\"e1\"])"));
    }

    void uploadInChunks()
    {
        // One byte more than two full chunks, so the last chunk is as small as it can be.
        const QByteArray content = TestUtils::randomBytes(2 * chunk + 1);
        SyncFileItemPtr item = makeFile("big file.bin", content);
        QCOMPARE(runUpload(item), SyncFileItem::Succeeded);
        const auto requests = newRequests();
        QCOMPARE(summary(requests),
            QStringList({ "MKCOL folder", "PUT 00000000", "PUT 00000001", "PUT 00000002", "MOVE .file" }));
        // The total is announced when the folder is made, before any chunk is sent.
        QCOMPARE(requests.at(0).headers.value("Velk-Total-Length").toString(), QString::number(content.size()));
        QCOMPARE(requests.at(2).headers.value("Velk-Chunk-Offset").toString(), QString::number(chunk));
        QCOMPARE(requests.at(3).headers.value("Velk-Chunk-Offset").toString(), QString::number(2 * chunk));
        QVERIFY(requests.at(4)
                    .headers.value("Destination")
                    .toString()
                    .endsWith("/remote.php/dav/files/alice/big%20file.bin"));
        // Nothing is stored under this name yet, so there is no etag the server could be asked to
        // match.
        QVERIFY(!requests.at(4).headers.contains("If"));
        QCOMPARE(TestUtils::readFile(_server->filesPath("big file.bin")), content);

        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("big file.bin"), &rec));
        // The etag recorded must be the one of the joined file, so that journal and server agree
        // on the version.
        QCOMPARE(rec._etag, _server->item("big file.bin").value("etag").toString().toUtf8());
        // The resume entry has to go after success, as the chunks it points to have been joined.
        QVERIFY(!_journal->getUploadInfo("big file.bin")._valid);
    }

    // An upload cut off in the middle resumes in the next run without sending the chunks the
    // server already holds.
    void resumeAfterDroppedConnection()
    {
        const QByteArray content = TestUtils::randomBytes(4 * chunk);
        SyncFileItemPtr item = makeFile("resume.bin", content);
        // Every attempt at chunk 2 is cut off (the network layer re-sends a PUT once by itself).
        QVERIFY(
            _server->addFault({ { "method", "PUT" }, { "path", "/00000002$" }, { "close", true }, { "count", 0 } }));
        QVERIFY(runUpload(item) != SyncFileItem::Succeeded);
        QVERIFY(_server->clearFaults());
        QStringList first = summary(newRequests());
        // The PUT of chunk 2 may be logged twice because of the automatic second attempt, so
        // repeats are folded before comparing.
        first.removeDuplicates();
        QCOMPARE(first, QStringList({ "MKCOL folder", "PUT 00000000", "PUT 00000001", "PUT 00000002" }));
        QVERIFY(!QFile::exists(_server->filesPath("resume.bin")));
        // Read before the second run, since a successful upload removes the entry.
        const uint transfer = _journal->getUploadInfo("resume.bin")._transferid;
        QVERIFY(transfer != 0);

        makePropagator();
        QCOMPARE(runUpload(again(item)), SyncFileItem::Succeeded);
        const auto second = newRequests();
        QCOMPARE(summary(second), QStringList({ "PROPFIND folder", "PUT 00000002", "PUT 00000003", "MOVE .file" }));
        // The listing must ask for the folder of the interrupted transfer, which the new
        // propagator can know only from the journal.
        QVERIFY(second.at(0).path.endsWith("/" + QString::number(transfer)));
        // Two chunks are held already, so sending goes on at byte 200000 and not at 0.
        QCOMPARE(second.at(1).headers.value("Velk-Chunk-Offset").toString(), QString::number(2 * chunk));
        QCOMPARE(TestUtils::readFile(_server->filesPath("resume.bin")), content);
    }

    // Chunks after a gap are deleted before the missing one is sent again.
    void resumeDeletesChunksBehindAGap()
    {
        const QByteArray content = TestUtils::randomBytes(4 * chunk);
        SyncFileItemPtr item = makeFile("gap.bin", content);
        // Failing just the MOVE leaves all four chunks on the server and the transfer id in the
        // journal.
        QVERIFY(_server->addFault({ { "method", "MOVE" }, { "path", "\\.file$" }, { "status", 503 } }));
        QCOMPARE(runUpload(item), SyncFileItem::FatalFailure);
        const QString folder
            = "remote.php/dav/uploads/alice/" + QString::number(_journal->getUploadInfo("gap.bin")._transferid);
        newRequests();
        // Chunk 1 goes missing on the server.
        {
            // The chunk is deleted with a separate network manager, so neither the account nor the
            // journal learns of it.
            QNetworkAccessManager nam;
            QNetworkRequest req(_server->url(folder + "/00000001"));
            req.setRawHeader("Authorization", _server->basicAuthorization());
            QNetworkReply *reply = nam.sendCustomRequest(req, "DELETE");
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(done.wait(10000));
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
            delete reply;
        }
        // Drops the DELETE made by the test itself, which would otherwise be taken for one of the
        // client's.
        newRequests();

        makePropagator();
        QCOMPARE(runUpload(again(item)), SyncFileItem::Succeeded);
        // Chunks 0, 2 and 3 are left. Only the unbroken start counts as uploaded, so the upload
        // goes on at chunk 1.
        QStringList s = summary(newRequests());
        // The DELETEs of chunks 2 and 3 run in parallel, in either order.
        QCOMPARE(s.mid(0, 1), QStringList({ "PROPFIND folder" }));
        QStringList deletes = s.mid(1, 2);
        deletes.sort();
        QCOMPARE(deletes, QStringList({ "DELETE 00000002", "DELETE 00000003" }));
        QCOMPARE(s.mid(3), QStringList({ "PUT 00000001", "PUT 00000002", "PUT 00000003", "MOVE .file" }));
        QCOMPARE(TestUtils::readFile(_server->filesPath("gap.bin")), content);
    }

    // The chunks on the server were read from the file as it was; once it changed, joining
    // them would store a file that never existed.
    void noAssemblyOfAChangedFile()
    {
        const QByteArray content = TestUtils::randomBytes(2 * chunk);
        SyncFileItemPtr item = makeFile("changing.bin", content);
        const QString path = localPath("changing.bin");
        bool changed = false;
        connect(_propagator.data(), &VerdanePropagator::progress, this, [&](const SyncFileItem &, quint64 bytes) {
            // More than 100000 bytes sent means that the second and last chunk is under way. The
            // flag keeps later progress reports from rewriting the file again.
            if (!changed && bytes > quint64(chunk)) {
                changed = true;
                TestUtils::writeFile(path, TestUtils::randomBytes(2 * chunk));
                // The new content is as long as the old, so the time moved on by 10 seconds is
                // what gives the change away.
                FileSystem::setModTime(path, time_t(item->_modtime + 10));
            }
        });
        QCOMPARE(runUpload(item), SyncFileItem::SoftFailure);
        QVERIFY(changed);
        QCOMPARE(item->errorString(), QString("Local file changed during sync."));
        // The changed file is still not on the server, so a further sync has to be asked for.
        QVERIFY(_propagator->_anotherSyncNeeded);
        const QStringList s = summary(newRequests());
        QVERIFY2(!s.contains("MOVE .file"), qPrintable(s.join(", ")));
        QVERIFY(!QFile::exists(_server->filesPath("changing.bin")));
    }

    // The file is hashed while its chunks go out; the assembly and the journal get its values.
    void checksumsOfTheChunkedFile_data()
    {
        QTest::addColumn<QVariantList>("serverTypes");
        QTest::addColumn<QString>("sentType"); // empty: no checksum sent
        QTest::newRow("server takes the content type") << QVariantList { "SHA1" } << "SHA1";
        // The content checksum remains SHA1 for the item and the journal, so the file needs an MD5
        // besides it.
        QTest::newRow("server takes another type") << QVariantList { "MD5" } << "MD5";
        QTest::newRow("server without checksums") << QVariantList {} << "";
    }

    void checksumsOfTheChunkedFile()
    {
        QFETCH(QVariantList, serverTypes);
        QFETCH(QString, sentType);
        serverChecksums(serverTypes);
        // The file ends in a fourth chunk of 7 bytes, so a checksum of one chunk cannot pass for
        // that of the whole file.
        const QByteArray content = TestUtils::randomBytes(3 * chunk + 7);
        SyncFileItemPtr item = makeFile("hashed.bin", content);
        QCOMPARE(runUpload(item), SyncFileItem::Succeeded);
        const auto requests = newRequests();
        QCOMPARE(summary(requests).last(), QString("MOVE .file"));
        // The checksum covers the whole file, so it belongs to the MOVE and must not be attached
        // to the folder or to single chunks.
        for (const auto &r : requests.mid(0, requests.size() - 1))
            QVERIFY2(!r.headers.contains("Velk-Checksum"), qPrintable(r.method + ' ' + r.path));
        const QString sent = requests.last().headers.value("Velk-Checksum").toString();
        if (sentType.isEmpty()) {
            QVERIFY2(sent.isEmpty(), qPrintable(sent));
        } else {
            const auto algorithm = sentType == "SHA1" ? QCryptographicHash::Sha1 : QCryptographicHash::Md5;
            QCOMPARE(sent, sentType + ':' + QCryptographicHash::hash(content, algorithm).toHex());
        }
        // The same in all three rows: what the server accepts has no influence on the checksum
        // kept locally.
        QCOMPARE(item->checksumHeader(), sha1Header(content));
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("hashed.bin"), &rec));
        QCOMPARE(rec._checksumHeader, sha1Header(content));
        QCOMPARE(TestUtils::readFile(_server->filesPath("hashed.bin")), content);
    }

    // Hashing slower than the chunks: the MOVE waits for the value instead of going without it.
    void assemblyWaitsForTheChecksum()
    {
        serverChecksums({ "SHA1" });
        const QByteArray content = TestUtils::randomBytes(3 * chunk);
        SyncFileItemPtr item = makeFile("slowhash.bin", content);
        // The pool's only thread is held until every byte is sent, so the file is hashed last.
        QThreadPool *pool = QThreadPool::globalInstance();
        // The global pool is shared by the whole process, so its size is remembered and put back
        // after the run.
        const int threads = pool->maxThreadCount();
        // Earlier tasks must be finished and the limit lowered before the blocking task starts;
        // otherwise hashing could find a free thread.
        pool->waitForDone();
        pool->setMaxThreadCount(1);
        QSemaphore hold;
        pool->start(QRunnable::create([&hold] { hold.acquire(); }));
        bool held = true;
        // Called by the timer and once more after the run, but only the first call releases. The
        // second one frees the thread if the upload ends before all bytes are sent.
        const auto release = [&] {
            if (std::exchange(held, false))
                hold.release();
        };
        // Later than the last chunk's answer, which is what the MOVE then waits on.
        QTimer releaser;
        releaser.setSingleShot(true);
        connect(&releaser, &QTimer::timeout, this, release);
        bool sent = false;
        connect(_propagator.data(), &VerdanePropagator::progress, this, [&](const SyncFileItem &, quint64 bytes) {
            if (!sent && bytes >= quint64(content.size())) {
                sent = true;
                releaser.start(200);
            }
        });
        // The status is only stored here. A failing QCOMPARE returns at once, which would leave
        // the pool at one thread and the blocking task with a reference to a semaphore that is
        // gone.
        const SyncFileItem::Status status = runUpload(item);
        release();
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
        QCOMPARE(status, SyncFileItem::Succeeded);
        QVERIFY(sent);
        const auto requests = newRequests();
        QCOMPARE(summary(requests),
            QStringList({ "MKCOL folder", "PUT 00000000", "PUT 00000001", "PUT 00000002", "MOVE .file" }));
        QCOMPARE(requests.last().headers.value("Velk-Checksum").toString(), QString(sha1Header(content)));
        QCOMPARE(item->checksumHeader(), sha1Header(content));
    }

    // New bytes under the old size and time pass every local check; the checksum of the file
    // sent with the MOVE keeps the server from storing the mix of old and new chunks.
    void rewrittenUnderTheSameTimeIsNotJoined()
    {
        serverChecksums({ "SHA1" });
        const QByteArray before = TestUtils::randomBytes(4 * chunk);
        const QByteArray after = TestUtils::randomBytes(4 * chunk);
        SyncFileItemPtr item = makeFile("rewritten.bin", before);
        bool rewritten = false;
        connect(_propagator.data(), &VerdanePropagator::progress, this, [&](const SyncFileItem &, quint64 bytes) {
            // By now the first chunk has gone out with the old bytes, so what is read after this
            // makes the upload a mix.
            if (!rewritten && bytes > quint64(chunk)) {
                rewritten = true;
                replaceKeepingTime(item, after);
            }
        });
        QVERIFY(runUpload(item) != SyncFileItem::Succeeded);
        QVERIFY(rewritten);
        QVERIFY(!QFile::exists(_server->filesPath("rewritten.bin")));
        const QStringList requests = summary(newRequests());
        // The MOVE must have been sent: that shows the server refused the mix, and not a local
        // check.
        QVERIFY(requests.contains("MOVE .file"));
        QVERIFY(droppedChunksDeleted(requests));
        // The refused chunks are not resumed: the next run sends the file as it is now.
        QVERIFY(!_journal->getUploadInfo("rewritten.bin")._valid);
        makePropagator();
        QCOMPARE(runUpload(rediscovered(item)), SyncFileItem::Succeeded);
        // A run that begins with MKCOL starts a new folder, whereas a resumed one would begin with
        // PROPFIND.
        QCOMPARE(summary(newRequests()).first(), QString("MKCOL folder"));
        QCOMPARE(TestUtils::readFile(_server->filesPath("rewritten.bin")), after);
    }

    // A run that stopped between chunks may not have recorded the checksum yet; a resume
    // either completes with the chunks of the same content or starts over, never stores a mix.
    void resumeAfterAnInterruption_data()
    {
        QTest::addColumn<bool>("contentChanged");
        QTest::addColumn<bool>("checksumRecorded");
        QTest::newRow("same content, checksum recorded") << false << true;
        QTest::newRow("same content, killed before the checksum") << false << false;
        QTest::newRow("other content, checksum recorded") << true << true;
        QTest::newRow("other content, killed before the checksum") << true << false;
    }

    void resumeAfterAnInterruption()
    {
        QFETCH(bool, contentChanged);
        QFETCH(bool, checksumRecorded);
        serverChecksums({ "SHA1" });
        const QByteArray first = TestUtils::randomBytes(4 * chunk);
        const QByteArray second = contentChanged ? TestUtils::randomBytes(4 * chunk) : first;
        SyncFileItemPtr item = makeFile("resumed.bin", first);
        interruptAtChunk2(item);

        // This copy is also needed after the run, when the journal entry may be gone but its
        // transfer id is still looked for.
        SyncJournalDb::UploadInfo info = _journal->getUploadInfo("resumed.bin");
        QVERIFY(info._valid);
        QCOMPARE(info._size, qint64(first.size()));
        // The chunks took longer than hashing the whole file.
        QCOMPARE(info._contentChecksum, sha1Header(first));
        // Puts the journal into the state left by a run that was killed after sending chunks but
        // before the checksum was stored.
        if (!checksumRecorded) {
            info._contentChecksum.clear();
            _journal->setUploadInfo("resumed.bin", info);
            QVERIFY(_journal->commit("test"));
        }
        if (contentChanged)
            replaceKeepingTime(item, second);

        makePropagator();
        const SyncFileItem::Status status = runUpload(rediscovered(item));
        const QStringList requests = summary(newRequests());
        // All four rows begin by listing the old folder, since the size and time recorded for the
        // transfer still fit the file.
        QCOMPARE(requests.first(), QString("PROPFIND folder"));
        // Chunk 0 may be sent again only into a new folder, as the old one already has a chunk 0.
        QVERIFY2(
            !requests.contains("PUT 00000000") || requests.contains("MKCOL folder"), qPrintable(requests.join(", ")));
        if (!contentChanged) {
            QCOMPARE(status, SyncFileItem::Succeeded);
            QCOMPARE(requests, QStringList({ "PROPFIND folder", "PUT 00000002", "PUT 00000003", "MOVE .file" }));
        } else if (checksumRecorded) {
            // The recorded checksum tells the old chunks apart before they are joined.
            QCOMPARE(status, SyncFileItem::Succeeded);
            // Starting over shows as an MKCOL after the listing. The single MOVE below it means
            // that no join of the old chunks was tried.
            QVERIFY2(requests.contains("MKCOL folder"), qPrintable(requests.join(", ")));
            QCOMPARE(requests.count("MOVE .file"), 1);
        } else {
            // Only the server's check of the joined bytes can tell; refused, the chunks go.
            QVERIFY(status != SyncFileItem::Succeeded);
            QVERIFY(!QFile::exists(_server->filesPath("resumed.bin")));
            QVERIFY(!_journal->getUploadInfo("resumed.bin")._valid);
            // The run has removed the journal entry, so the folder to look for comes from the copy
            // taken before it.
            QVERIFY(droppedChunksDeleted(requests, QString::number(info._transferid)));
            makePropagator();
            QCOMPARE(runUpload(rediscovered(item)), SyncFileItem::Succeeded);
            QCOMPARE(summary(newRequests()).first(), QString("MKCOL folder"));
        }
        // Reached by all rows: however the upload got there, the server and the journal must end
        // with the file's present bytes.
        QCOMPARE(TestUtils::readFile(_server->filesPath("resumed.bin")), second);
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("resumed.bin"), &rec));
        QCOMPARE(rec._checksumHeader, sha1Header(second));
    }

    // Chunks of a file of another size are not resumed, even under the same modification time:
    // without a checksum for the server to check, they would be joined into a wrong file.
    void noResumeForAnotherSize()
    {
        const QByteArray first = TestUtils::randomBytes(4 * chunk);
        const QByteArray second = TestUtils::randomBytes(4 * chunk + 5);
        SyncFileItemPtr item = makeFile("regrown.bin", first);
        interruptAtChunk2(item);
        replaceKeepingTime(item, second);

        makePropagator();
        SyncFileItemPtr next = rediscovered(item);
        // The copied item still has the old size of 400000 bytes. Discovery would report the
        // 400005 bytes the file has now, so the test sets that itself.
        next->_size = quint64(second.size());
        QCOMPARE(runUpload(next), SyncFileItem::Succeeded);
        const QStringList requests = summary(newRequests());
        // Not even a listing is expected, because the size recorded in the journal is enough to
        // rule the old chunks out.
        QVERIFY2(!requests.contains("PROPFIND folder"), qPrintable(requests.join(", ")));
        QVERIFY2(requests.contains("PUT 00000000"), qPrintable(requests.join(", ")));
        QCOMPARE(TestUtils::readFile(_server->filesPath("regrown.bin")), second);
    }

    void assemblyAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<QString>("error");
        // 201 would normally mean that the file was created, but without a file id in the answer
        // the item must still fail.
        QTest::newRow("201 without id") << 201 << int(SyncFileItem::ItemFailure) << "Missing File ID from server";
        QTest::newRow("202") << 202 << int(SyncFileItem::ItemFailure) << "Unexpected return code from server (202)";
    }

    void assemblyAnswers()
    {
        QFETCH(int, status);
        QFETCH(int, itemStatus);
        QFETCH(QString, error);
        // 10 bytes over one chunk make two chunks, so the upload has something to join and reaches
        // the MOVE.
        SyncFileItemPtr item = makeFile("answer.bin", TestUtils::randomBytes(chunk + 10));
        QVERIFY(_server->addFault({ { "method", "MOVE" }, { "path", "\\.file$" }, { "status", status } }));
        // The column holds the status as an int, so the result is converted for the comparison.
        QCOMPARE(int(runUpload(item)), itemStatus);
        QCOMPARE(item->errorString(), error);
    }
};

QTEST_GUILESS_MAIN(TestUploadNG)
#include "tst_uploadng.moc"
