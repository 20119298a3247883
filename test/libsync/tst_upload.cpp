/*
 * Follows uploads made by PropagateUploadFileV1 from the local file over the requests to the
 * journal record, and tests the polling, the upload device and the bandwidth manager behind them.
 * init() builds a fresh directory, journal, fake server and account for each row, and
 * makePropagator() ties them together. A typical test registers answers on the server, makes a
 * file with its item, calls runUpload() and then looks at the requests, the item and the journal.
 * Changing the chunk size or swapping the account takes another makePropagator() before the
 * upload. Two tests at the end talk to a loopback server.
 */
#include "account.h"
#include "bandwidthmanager.h"
#include "basicauthcredentials.h"
#include "fakecredentials.h"
#include "filesystem.h"
#include "journalsnapshot.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"
#include "transferitems.h"
#include "verdanepropagator.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// The full acknowledgement of a finished upload. replies_data() shows that an answer lacking the
// ETag or the accepted mtime counts as a failure in spite of its 201. The ETag comes in quotes
// here and is expected without them in the journal.
HttpResponse putDone(const QByteArray &etag = "\"new-etag\"")
{
    HttpResponse r = HttpResponse::withStatus(201);
    r.header("ETag", etag).header("X-Velk-MTime", "accepted").header("Velk-FileID", "00000042inst1");
    return r;
}

}

class TestUpload : public QObject {
    Q_OBJECT

    QScopedPointer<QTemporaryDir> _dir;
    QScopedPointer<SyncJournalDb> _journal;
    QScopedPointer<FakeServer> _server;
    AccountPtr _account;
    QScopedPointer<VerdanePropagator> _propagator;

    // The synced files live in "sync" and the journal in "db" beside it, so the database files do
    // not lie among the files being uploaded.
    QString localPath(const QString &rel) const { return _dir->path() + "/sync/" + rel; }

    // With the default of 10 million bytes the small files of these tests go out in one request;
    // with 100 a file of 1000 bytes becomes ten chunks. The new propagator takes the account and
    // journal as they are now and replaces the old one together with what that had remembered,
    // such as folder quotas.
    void makePropagator(quint64 chunkSize = 10 * 1000 * 1000)
    {
        _propagator.reset(new VerdanePropagator(_account, _dir->path() + "/sync", "/", _journal.data()));
        SyncOptions options;
        options._initialChunkSize = chunkSize;
        _propagator->setSyncOptions(options);
    }

    // A local file old enough to be uploaded, and the item discovery would make for it.
    SyncFileItemPtr makeFile(const QString &rel, const QByteArray &content, qint64 ageSeconds = 60)
    {
        // The default age of 60 seconds keeps a file clear of the minimum age that fileAge()
        // probes.
        return makeUploadItem(_dir->path() + "/sync", rel, content, ageSeconds);
    }

    // Runs one upload to its end and returns the status. The wish to delete the remote entry is
    // handed to the job before it runs, because the DELETE has to go out ahead of the PUT.
    SyncFileItem::Status runUpload(const SyncFileItemPtr &item, bool deleteExisting = false)
    {
        auto *job = new PropagateUploadFileV1(_propagator.data(), item);
        job->setDeleteExisting(deleteExisting);
        return runTransferJob(job, 10000);
    }

    // Answers every request of the verb (on any path) with response.
    void onVerb(const QByteArray &verb, const HttpResponse &response, int times = -1)
    {
        // The response is captured by value, so the caller's variable may go out of scope. With
        // the default of -1 the rule keeps answering, which uploads in many chunks need.
        _server->on([verb](const HttpRequest &r) { return r.verb == verb; },
            [response](const HttpRequest &) { return response; }, times);
    }

    // Returns copies in the order of arrival, so a list taken earlier stays valid after
    // clearRequests().
    QList<HttpRequest> requests(const QByteArray &verb) const
    {
        QList<HttpRequest> result;
        for (const HttpRequest &r : _server->requests()) {
            if (r.verb == verb)
                result.append(r);
        }
        return result;
    }

    // A chunk's path ends in -chunking-, the transfer number, the chunk count and the index,
    // joined by dashes. Counting from the right keeps dashes in the file name out of the way:
    // big.bin-chunking-877-10-4 gives 4 here and 877 in transferOf().
    static QString chunkIndexOf(const HttpRequest &r) { return r.url.path().section(QLatin1Char('-'), -1); }

    static QString transferOf(const HttpRequest &r) { return r.url.path().section(QLatin1Char('-'), -3, -3); }

private slots:
    // The status type has to be registered before a signal spy can record it. The poll intervals
    // are static and apply to the whole process, so these short values hold for all tests here
    // until one changes them; pollGivesUp() does and puts them back.
    void initTestCase()
    {
        qRegisterMetaType<SyncFileItem::Status>();
        PollJob::s_initialPollIntervalMs = 5;
        PollJob::s_maxPollIntervalMs = 20;
    }

    void init()
    {
        _dir.reset(new QTemporaryDir);
        QVERIFY(_dir->isValid());
        QVERIFY(QDir().mkpath(_dir->path() + "/sync"));
        QVERIFY(QDir().mkpath(_dir->path() + "/db"));
        _journal.reset(new SyncJournalDb(_dir->path() + "/db/journal.db"));
        QVERIFY(_journal->isConnected());
        _server.reset(new FakeServer);
        _account = makeFakeAccount(_server.data());
        // The account announces SHA1 as its checksum type, which is why uploads are expected to
        // carry a Velk-Checksum starting with SHA1. checksums() replaces this setting.
        _account->setCapabilities(
            QVariantMap { { "checksums", QVariantMap { { "supportedTypes", QVariantList { "SHA1" } } } } });
        makePropagator();
    }

    // Takes things down in the reverse order of init(). The propagator holds a plain pointer to
    // the journal and must go first, and the directory goes last because the journal's database
    // file lies in it.
    void cleanup()
    {
        _propagator.reset();
        _account.clear();
        _server.reset();
        _journal.reset();
        _dir.reset();
    }

    // --- request headers ------------------------------------------------------------------

    void headers_data()
    {
        // If-Match is expected just where a known remote version is replaced. A changed file with
        // the etag abc sends it in quotes; a new file has nothing to match, the etag "empty_etag"
        // names no version, and after a deletion the old version is gone, so a condition on it
        // would fail.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<bool>("deleteExisting");
        QTest::addColumn<bool>("conflictRecord");
        QTest::addColumn<QByteArray>("ifMatch"); // empty: not sent
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");

        const QStringList conflictHeaders { "Velk-Conflict", "Velk-ConflictBaseFileId", "Velk-ConflictBaseMtime",
            "Velk-ConflictBaseEtag" };
        QTest::newRow("new") << "a.txt" << int(INST_NEW) << QByteArray("abc") << false << false << QByteArray()
                             << QStringList() << (conflictHeaders + QStringList { "Velk-Tag", "If-Match" });
        QTest::newRow("changed") << "a.txt" << int(INST_SYNC) << QByteArray("abc") << false << false
                                 << QByteArray("\"abc\"") << QStringList() << conflictHeaders;
        QTest::newRow("changed, empty_etag") << "a.txt" << int(INST_SYNC) << QByteArray("empty_etag") << false << false
                                             << QByteArray() << QStringList() << QStringList { "If-Match" };
        QTest::newRow("type change") << "a.txt" << int(INST_TYPE_CHANGE) << QByteArray("abc") << true << false
                                     << QByteArray() << QStringList() << QStringList { "If-Match" };
        QTest::newRow("sync with folder deleted first")
            << "a.txt" << int(INST_SYNC) << QByteArray("abc") << true << false << QByteArray() << QStringList()
            << QStringList { "If-Match" };
        QTest::newRow("conflict record") << "a (conflicted copy).txt" << int(INST_NEW) << QByteArray() << false << true
                                         << QByteArray()
                                         << QStringList { "Velk-Conflict", "Velk-ConflictBaseFileId",
                                                "Velk-ConflictBaseEtag" }
                                         << QStringList { "Velk-ConflictBaseMtime", "If-Match" };
        // The name alone is enough to make the job add Velk-Tag, without an entry in the journal.
        QTest::newRow("recall") << "x.sys.admin#recall#" << int(INST_NEW) << QByteArray() << false << false
                                << QByteArray() << QStringList { "Velk-Tag" } << QStringList();
    }

    void headers()
    {
        QFETCH(QString, file);
        QFETCH(int, instruction);
        QFETCH(QByteArray, etag);
        QFETCH(bool, deleteExisting);
        QFETCH(bool, conflictRecord);
        QFETCH(QByteArray, ifMatch);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);

        const QByteArray content = "hello world";
        SyncFileItemPtr item = makeFile(file, content);
        item->_instruction = trevl_instructions_e(instruction);
        item->setEtag(etag);
        // The job finds the conflict record by itself, under the path of the file, so it must be
        // in the journal before the upload runs. The base time of -1 stands for unknown and must
        // lead to no Velk-ConflictBaseMtime header.
        if (conflictRecord) {
            ConflictRecord rec;
            rec.path = file.toUtf8();
            rec.baseFileId = "00000007inst1";
            rec.baseModtime = -1;
            rec.baseEtag = "base-etag";
            _journal->setConflictRecord(rec);
        }
        // Answered with 404 on purpose: a remote entry that is already gone must not stop the
        // upload.
        onVerb("DELETE", HttpResponse::withStatus(404));
        onVerb("PUT", putDone());

        QCOMPARE(runUpload(item, deleteExisting), SyncFileItem::Succeeded);

        const QList<HttpRequest> puts = requests("PUT");
        QCOMPARE(puts.size(), 1);
        const HttpRequest &put = puts.first();
        // The path starts with /sub, the sub-path of the account's URL. QUrl gives it decoded, so
        // names with spaces, brackets or a hash sign compare directly with the local name.
        QCOMPARE(put.url.path(), QString("/sub/remote.php/webdav/" + file));
        QCOMPARE(put.body, content);
        QCOMPARE(put.header("Velk-Async"), QByteArray("1"));
        QCOMPARE(put.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(put.header("X-Velk-Mtime"), QByteArray::number(item->_modtime));
        QCOMPARE(put.header("Velk-Total-Length"), QByteArray::number(content.size()));
        QCOMPARE(put.header("Velk-Chunk-Size"), QByteArray("10000000"));
        QVERIFY(!put.hasHeader("Velk-Chunked"));
        QCOMPARE(put.header("If-Match"), ifMatch);
        // A missing header reads as an empty value, so the line above cannot tell "not sent" from
        // "sent empty". This one can.
        QCOMPARE(put.hasHeader("If-Match"), !ifMatch.isEmpty());
        for (const QString &h : present)
            QVERIFY2(put.hasHeader(h.toLatin1()), qPrintable(h));
        for (const QString &h : absent)
            QVERIFY2(!put.hasHeader(h.toLatin1()), qPrintable(h));
        if (conflictRecord) {
            QCOMPARE(put.header("Velk-Conflict"), QByteArray("1"));
            QCOMPARE(put.header("Velk-ConflictBaseFileId"), QByteArray("00000007inst1"));
            QCOMPARE(put.header("Velk-ConflictBaseEtag"), QByteArray("base-etag"));
        }
        // The content checksum goes along with the only PUT.
        QVERIFY(put.header("Velk-Checksum").startsWith("SHA1:"));

        // A type change removes the remote entry first, whatever the answer.
        QCOMPARE(requests("DELETE").size(), deleteExisting ? 1 : 0);
        // The order matters as much as the count: a DELETE after the PUT would remove the file
        // just uploaded.
        if (deleteExisting)
            QVERIFY(_server->requests().first().verb == "DELETE");

        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(file, &rec));
        QCOMPARE(rec._etag, QByteArray("new-etag"));
        QCOMPARE(rec._fileId, QByteArray("00000042inst1"));
        QCOMPARE(rec._modtime, item->_modtime);
        QVERIFY(rec._checksumHeader.startsWith("SHA1:"));
        // The upload information exists for resuming. If it stayed after a success, a later upload
        // of this file could take it up again.
        QVERIFY(!_journal->getUploadInfo(file)._valid);
    }

    // --- reply handling -------------------------------------------------------------------

    void replies_data()
    {
        // Shows how an answer to the PUT is judged. A 201 succeeds only together with an ETag and
        // the accepted mtime, and a 202 needs the address to poll. Of the error codes 412 is soft,
        // 423 means locked, 503 is fatal and 500 is an ordinary failure of the item. An empty
        // error text means that the text is not checked.
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recorded");

        QTest::newRow("done") << putDone() << int(SyncFileItem::Succeeded) << QString() << true;
        HttpResponse noMtime = HttpResponse::withStatus(201);
        noMtime.header("ETag", "\"e\"");
        QTest::newRow("mtime not accepted")
            << noMtime << int(SyncFileItem::SoftFailure) << "Server does not support X-Velk-MTime" << false;
        QTest::newRow("no etag") << HttpResponse::withStatus(201) << int(SyncFileItem::ItemFailure)
                                 << "The server did not acknowledge the last chunk. (No e-tag was present)" << false;
        QTest::newRow("202 without poll")
            << HttpResponse::withStatus(202) << int(SyncFileItem::ItemFailure) << "Poll URL missing" << false;
        QTest::newRow("412") << HttpResponse::withStatus(412) << int(SyncFileItem::SoftFailure) << QString() << false;
        QTest::newRow("423") << HttpResponse::withStatus(423) << int(SyncFileItem::Locked) << QString() << false;
        QTest::newRow("503") << HttpResponse::withStatus(503) << int(SyncFileItem::FatalFailure) << QString() << false;
        QTest::newRow("500") << HttpResponse::withStatus(500) << int(SyncFileItem::ItemFailure) << QString() << false;
    }

    void replies()
    {
        QFETCH(HttpResponse, response);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, recorded);

        SyncFileItemPtr item = makeFile("f.bin", "0123456789");
        onVerb("PUT", response);
        QCOMPARE(int(runUpload(item)), status);
        if (!error.isEmpty())
            QCOMPARE(item->errorString(), error);
        SyncJournalFileRecord rec;
        // getFileRecord() returns true even when there is no record, since the lookup itself
        // worked. Whether one was found is told by isValid().
        QVERIFY(_journal->getFileRecord(QString("f.bin"), &rec));
        QCOMPARE(rec.isValid(), recorded);
    }

    // Records of finished uploads are committed in groups, yet no item is reported done before
    // its record is on disk: at every report the journal's files, read as a crash would leave
    // them, hold the record. With a failing commit see journalCommitFails (end to end).
    void recordOnDiskWhenReported_data() { addGroupCommitRows(); }

    void recordOnDiskWhenReported()
    {
        QFETCH(int, groupRecords);
        QFETCH(int, groupMsec);
        // Nine files of 100 to 108 bytes, each filled with its own letter, so that several records
        // can gather in one group commit.
        SyncFileItemVector items;
        for (int i = 0; i < 9; ++i)
            items.append(makeFile(QStringLiteral("f%1.bin").arg(i), QByteArray(100 + i, char('a' + i))));
        onVerb("PUT", putDone());

        // The function passed last decides whether a record read from disk is the one of this
        // upload; the new ETag identifies it.
        const RecordsAtReports run = recordsAtReports(_propagator.data(), _journal.data(), items, groupRecords,
            groupMsec, [](const SyncJournalFileRecord &record) { return record._etag == QByteArray("new-etag"); });
        QVERIFY(run.finished);
        QVERIFY(run.succeeded);
        QVERIFY2(run.notSucceeded.isEmpty(), qPrintable(run.notSucceeded.join(QLatin1Char(' '))));
        QCOMPARE(run.reported.size(), items.size());
        QVERIFY2(run.unrecorded.isEmpty(), qPrintable(run.unrecorded.join(QLatin1Char(' '))));
        // No record may be left waiting for a commit once the run is over.
        QCOMPARE(_propagator->groupCommitWaiting(), 0);
        QCOMPARE(requests("PUT").size(), items.size());
    }

    // --- sound behaviour: a file that changed while it was sent ----------------------------

    void changedWhileSending()
    {
        SyncFileItemPtr item = makeFile("c.txt", "original content");
        const QString path = localPath("c.txt");
        // The server's handler runs before the answer is sent, so the file has already changed
        // when the job checks it afterwards. The new text has 23 bytes instead of 16, so the
        // change shows in the size even if both writes fall into the same second.
        _server->on([](const HttpRequest &r) { return r.verb == "PUT"; },
            [path](const HttpRequest &) {
                // The user saves the file while its bytes are on the way.
                TestUtils::writeFile(path, "changed content, longer");
                return putDone();
            });
        QCOMPARE(runUpload(item), SyncFileItem::SoftFailure);
        QCOMPARE(item->errorString(), QString("Local file changed during sync."));
        QVERIFY(_propagator->_anotherSyncNeeded);
        // What the server accepted is recorded, so that the next run uploads the newer file as an
        // ordinary change: its ETag, the size sent, no checksum that could claim the new content.
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("c.txt"), &rec));
        QVERIFY(rec.isValid());
        QCOMPARE(rec._etag, QByteArray("new-etag"));
        QCOMPARE(rec._fileSize, qint64(qstrlen("original content")));
        QVERIFY(rec._checksumHeader.isEmpty());
        // The failure must not put the file on the blacklist, which could hold back the newer
        // content in the next run.
        QVERIFY(!_journal->errorBlacklistEntry(QStringLiteral("c.txt")).isValid());
    }

    // The item was made while the file existed and the file is removed before the job starts. The
    // job must notice this before it contacts the server, hence the empty request list.
    void removedBeforeSending()
    {
        SyncFileItemPtr item = makeFile("gone.txt", "x");
        QVERIFY(QFile::remove(localPath("gone.txt")));
        QCOMPARE(runUpload(item), SyncFileItem::SoftFailure);
        QCOMPARE(item->errorString(), QString("File Removed (start upload) %1").arg(localPath("gone.txt")));
        QVERIFY(_server->requests().isEmpty());
    }

    // --- minimum file age -----------------------------------------------------------------

    void fileAge_data()
    {
        // Files whose time lies close to now are refused, on both sides: 0 and 1 second old, and 5
        // seconds ahead. At 3 seconds a file is old enough. A file dated 20 seconds ahead is sent
        // all the same, so a wrong clock does not hold it back.
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("just written") << 1 << false;
        QTest::newRow("now") << 0 << false;
        QTest::newRow("old enough") << 3 << true;
        QTest::newRow("5 s in the future") << -5 << false;
        QTest::newRow("20 s in the future") << -20 << true;
    }

    void fileAge()
    {
        QFETCH(int, ageSeconds);
        QFETCH(bool, uploaded);
        SyncFileItemPtr item = makeFile("young.txt", "data", ageSeconds);
        onVerb("PUT", putDone());
        const SyncFileItem::Status status = runUpload(item);
        // A refused file causes no PUT at all. The item ends softly and another sync is requested,
        // so the file gets its turn once it has aged.
        QCOMPARE(requests("PUT").size(), uploaded ? 1 : 0);
        if (uploaded) {
            QCOMPARE(status, SyncFileItem::Succeeded);
        } else {
            QCOMPARE(status, SyncFileItem::SoftFailure);
            QCOMPARE(item->errorString(), QString("Local file changed during sync."));
            QVERIFY(_propagator->_anotherSyncNeeded);
        }
    }

    // --- old-style chunks and resume -------------------------------------------------------

    void chunkedResume_data()
    {
        // Both rows must send the chunks in the same order; the setting changes just whether
        // several may be under way together.
        QTest::addColumn<QByteArray>("parallel");
        QTest::newRow("one at a time") << QByteArray("0");
        QTest::newRow("parallel") << QByteArray("1");
    }

    void chunkedResume()
    {
        QFETCH(QByteArray, parallel);
        TestUtils::ScopedEnv env("VERDANE_PARALLEL_CHUNK", parallel);
        makePropagator(100);
        const QByteArray content = TestUtils::randomBytes(1000);
        SyncFileItemPtr item = makeFile("big.bin", content);

        // Pretends that an earlier run stopped before chunk 4. The stored time equals that of the
        // item, the sign that the file is still the one the earlier chunks were taken from.
        SyncJournalDb::UploadInfo stored;
        stored._valid = true;
        stored._chunk = 4;
        stored._transferid = 777;
        stored._modtime = item->_modtime;
        _journal->setUploadInfo("big.bin", stored);
        _journal->commit("test");

        _server->on([](const HttpRequest &r) { return r.verb == "PUT"; },
            [](const HttpRequest &r) {
                // The upload starts at 4 and wraps around, so chunk 3 is the last one to arrive
                // and the only one to get the full acknowledgement. The delay keeps requests open
                // for a while, so that parallel ones overlap.
                HttpResponse resp = chunkIndexOf(r) == "3" ? putDone() : HttpResponse::withStatus(201);
                resp.delayMs = 20;
                return resp;
            });

        auto *job = new PropagateUploadFileV1(_propagator.data(), item);
        QSignalSpy finished(job, &PropagatorJob::finished);
        QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.at(0).at(0).value<SyncFileItem::Status>(), SyncFileItem::Succeeded);

        const QList<HttpRequest> puts = requests("PUT");
        QCOMPARE(puts.size(), 10);
        QStringList order;
        for (const HttpRequest &r : puts) {
            order << chunkIndexOf(r);
            // The number on the wire is not the stored one itself but 777 xor 100. The two share
            // no bit, so the result is their sum, 877.
            QCOMPARE(transferOf(r), QString::number(777u ^ 100u));
            QCOMPARE(r.url.path().section('-', -2, -2), QString("10"));
            QCOMPARE(r.header("Velk-Chunked"), QByteArray("1"));
            QCOMPARE(r.header("Velk-Total-Length"), QByteArray("1000"));
            // The index is read from the name, so each body is compared with its own part of the
            // file whatever the order: index 9 must hold bytes 900 to 999.
            const int index = chunkIndexOf(r).toInt();
            QCOMPARE(r.body, content.mid(index * 100, 100));
            // The checksum travels with the highest index, whichever request goes out last.
            QCOMPARE(r.hasHeader("Velk-Checksum"), index == 9);
        }
        // Resumed at the stored chunk, wrapping around; the final request goes out alone.
        QCOMPARE(order, QStringList({ "4", "5", "6", "7", "8", "9", "0", "1", "2", "3" }));
        QVERIFY(!_journal->getUploadInfo("big.bin")._valid);
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("big.bin"), &rec));
        QCOMPARE(rec._etag, QByteArray("new-etag"));
    }

    // An interrupted upload keeps the next chunk to send, and the next run carries on there.
    void interruptedThenResumed()
    {
        TestUtils::ScopedEnv env("VERDANE_PARALLEL_CHUNK", "0");
        makePropagator(100);
        const QByteArray content = TestUtils::randomBytes(1000);
        SyncFileItemPtr item = makeFile("big.bin", content);

        // The first rule that matches and has uses left answers, so the order of registration
        // counts. Chunk 4 meets the 500 once; in the second run that rule is used up and the
        // general 201 at the end takes over. Chunk 9 completes the file.
        _server->on([](const HttpRequest &r) { return r.verb == "PUT" && chunkIndexOf(r) == "4"; },
            [](const HttpRequest &) { return HttpResponse::withStatus(500); }, 1);
        _server->on([](const HttpRequest &r) { return r.verb == "PUT" && chunkIndexOf(r) == "9"; },
            [](const HttpRequest &) { return putDone(); });
        onVerb("PUT", HttpResponse::withStatus(201));

        QCOMPARE(runUpload(item), SyncFileItem::ItemFailure);
        // With one chunk at a time the requests are 0 to 3, which succeed, and 4, which fails. The
        // stored position is the failed chunk and not the one after it. A 500 leaves the error
        // count at 0, unlike the 412 in repeatedErrorsResetTheTransfer().
        QCOMPARE(requests("PUT").size(), 5);
        const QString firstTransfer = transferOf(requests("PUT").first());
        const SyncJournalDb::UploadInfo info = _journal->getUploadInfo("big.bin");
        QVERIFY(info._valid);
        QCOMPARE(info._chunk, 4);
        QCOMPARE(info._errorCount, 0);

        _server->clearRequests();
        // makeFile() writes the file anew and so gives it another time. The item and the file on
        // disk are both set back to the first time, because the upload is resumed only for an
        // unchanged file.
        SyncFileItemPtr again = makeFile("big.bin", content);
        again->_modtime = item->_modtime;
        FileSystem::setModTime(localPath("big.bin"), time_t(item->_modtime));
        QCOMPARE(runUpload(again), SyncFileItem::Succeeded);
        QStringList order;
        for (const HttpRequest &r : requests("PUT")) {
            order << chunkIndexOf(r);
            QCOMPARE(transferOf(r), firstTransfer);
        }
        QCOMPARE(order, QStringList({ "4", "5", "6", "7", "8", "9" }));
    }

    void chunkBoundaries_data()
    {
        // The edges of the division by 100. An empty file still needs one request with an empty
        // body. Exactly 100 bytes make one chunk without an empty one behind it, while 101 make a
        // second chunk of one byte.
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("lengths");
        QTest::newRow("empty") << 0 << QStringList { "0" };
        QTest::newRow("one chunk") << 100 << QStringList { "100" };
        QTest::newRow("one byte more") << 101 << QStringList { "100", "1" };
        QTest::newRow("three full") << 300 << QStringList { "100", "100", "100" };
    }

    void chunkBoundaries()
    {
        QFETCH(int, size);
        QFETCH(QStringList, lengths);
        makePropagator(100);
        SyncFileItemPtr item = makeFile("b.bin", TestUtils::randomBytes(size));
        const int count = lengths.size();
        // Only the request that completes the file gets the full acknowledgement. With a single
        // request the path has no chunk index to read, so the count decides; otherwise it is the
        // index count - 1, 2 for three chunks.
        _server->on(
            [count](const HttpRequest &r) {
                return r.verb == "PUT" && (count == 1 || chunkIndexOf(r) == QString::number(count - 1));
            },
            [](const HttpRequest &) { return putDone(); });
        onVerb("PUT", HttpResponse::withStatus(201));
        QCOMPARE(runUpload(item), SyncFileItem::Succeeded);
        QStringList sent;
        for (const HttpRequest &r : requests("PUT")) {
            sent << QString::number(r.body.size());
            // The chunk header and the special name belong together and appear just when there is
            // more than one chunk.
            QCOMPARE(r.hasHeader("Velk-Chunked"), count > 1);
            QCOMPARE(r.url.path().contains("-chunking-"), count > 1);
        }
        QCOMPARE(sent, lengths);
    }

    // --- repeated errors and the quota memo -------------------------------------------------

    void repeatedErrorsResetTheTransfer()
    {
        TestUtils::ScopedEnv env("VERDANE_PARALLEL_CHUNK", "0");
        makePropagator(100);
        const QByteArray content = TestUtils::randomBytes(300);
        SyncFileItemPtr first = makeFile("r.bin", content);
        SyncJournalDb::UploadInfo stored;
        stored._valid = true;
        stored._chunk = 2;
        stored._transferid = 99;
        stored._modtime = first->_modtime;
        _journal->setUploadInfo("r.bin", stored);
        _journal->commit("test");
        onVerb("PUT", HttpResponse::withStatus(412));

        // Each 412 raises the error count of the stored transfer: 1, 2, 3. The fourth drops the
        // record, so that a later run does not resume a transfer the server keeps refusing. Until
        // then the position stays at chunk 2, the last of the three.
        for (int attempt = 1; attempt <= 4; ++attempt) {
            SyncFileItemPtr item = makeFile("r.bin", content);
            // The file written in this round must look like the one of the stored transfer, or the
            // upload would start anew and the error count would not build up.
            item->_modtime = first->_modtime;
            FileSystem::setModTime(localPath("r.bin"), time_t(first->_modtime));
            // Soft at first; the error blacklist makes the repeated failure a normal one.
            QVERIFY(runUpload(item) != SyncFileItem::Succeeded);
            const SyncJournalDb::UploadInfo info = _journal->getUploadInfo("r.bin");
            QCOMPARE(info._valid, attempt < 4);
            if (attempt < 4) {
                QCOMPARE(info._errorCount, attempt);
                QCOMPARE(info._chunk, 2);
            }
        }
        // Every attempt resumed at the stored chunk until the record was dropped.
        for (const HttpRequest &r : requests("PUT"))
            QCOMPARE(chunkIndexOf(r), QString("2"));
    }

    // A 507 teaches the propagator how much a folder can take at most. The server refused 5000
    // bytes, so the limit remembered for "d" is one less, 4999, and later files in that folder are
    // measured against it.
    void quotaMemo()
    {
        SyncFileItemPtr item = makeFile("d/q.bin", TestUtils::randomBytes(5000));
        onVerb("PUT", HttpResponse::withStatus(507));
        QSignalSpy insufficient(_propagator.data(), &VerdanePropagator::insufficientRemoteStorage);
        QCOMPARE(runUpload(item), SyncFileItem::DetailFailure);
        QCOMPARE(_propagator->_folderQuota.value("d"), quint64(4999));
        QCOMPARE(insufficient.count(), 1);
        QVERIFY(item->errorString().startsWith("Upload of "));

        // Too large for the memo: refused without a request.
        _server->clearRequests();
        SyncFileItemPtr again = makeFile("d/q2.bin", TestUtils::randomBytes(5000));
        QCOMPARE(runUpload(again), SyncFileItem::DetailFailure);
        // No answer came from a server this time; the job sets the code itself, so that this
        // failure looks like the one before.
        QCOMPARE(again->_httpErrorCode, quint16(507));
        QVERIFY(_server->requests().isEmpty());

        // One that fits goes out and lowers the memo by its size.
        _server->clearRules();
        // The old rules had to be cleared first: the 507 rule has no limit and would go on
        // answering ahead of this one. The file has exactly the 4999 bytes that are left, so it
        // passes and the remembered limit falls to 0.
        onVerb("PUT", putDone());
        SyncFileItemPtr small = makeFile("d/s.bin", TestUtils::randomBytes(4999));
        QCOMPARE(runUpload(small), SyncFileItem::Succeeded);
        QCOMPARE(_propagator->_folderQuota.value("d"), quint64(0));
    }

    // --- asynchronous completion ------------------------------------------------------------

    void poll_data()
    {
        // recordKept tells whether the poll stays in the journal for a later run. A clear result
        // ends it: settled, an error text from the server, or 404. With a 503 or an unreadable
        // body the outcome is still open and the entry remains. A closed connection is followed by
        // another poll within the same run.
        QTest::addColumn<QList<HttpResponse>>("answers");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recordKept");
        QTest::addColumn<bool>("fileRecorded");

        QTest::newRow("settled") << QList<HttpResponse> { HttpResponse::json(
            R"({"unfinished": false, "fileid": "00000099inst1", "etag": "\"q\""})") }
                                 << int(SyncFileItem::Succeeded) << QString() << false << true;
        QTest::newRow("unfinished, then settled")
            << QList<HttpResponse> { HttpResponse::json(R"({"unfinished": true})"),
                   HttpResponse::json(R"({"unfinished": true})"),
                   HttpResponse::json(R"({"unfinished": false, "fileid": "00000099inst1", "etag": "\"q\""})") }
            << int(SyncFileItem::Succeeded) << QString() << false << true;
        QTest::newRow("server error text")
            << QList<HttpResponse> { HttpResponse::json(R"({"unfinished": false, "error": "Virus found"})") }
            << int(SyncFileItem::ItemFailure) << "Virus found" << false << false;
        QTest::newRow("empty body") << QList<HttpResponse> { HttpResponse::json("") } << int(SyncFileItem::ItemFailure)
                                    << "Invalid JSON reply from the poll URL" << true << false;
        QTest::newRow("404") << QList<HttpResponse> { HttpResponse::withStatus(404) } << int(SyncFileItem::ItemFailure)
                             << QString() << false << false;
        QTest::newRow("503") << QList<HttpResponse> { HttpResponse::withStatus(503) } << int(SyncFileItem::FatalFailure)
                             << QString() << true << false;
        QTest::newRow("connection closed, then settled")
            << QList<HttpResponse> { HttpResponse::networkFailure(QNetworkReply::RemoteHostClosedError),
                   HttpResponse::json(R"({"unfinished": false, "fileid": "00000099inst1", "etag": "\"q\""})") }
            << int(SyncFileItem::Succeeded) << QString() << false << true;
    }

    void poll()
    {
        QFETCH(QList<HttpResponse>, answers);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, recordKept);
        QFETCH(bool, fileRecorded);

        SyncFileItemPtr item = makeFile("p.txt", "async");
        // A 202 with a Velk-Finish-Poll header means that the server goes on working. The job then
        // asks at that address until it learns the result.
        HttpResponse accepted = HttpResponse::withStatus(202);
        accepted.header("Velk-Finish-Poll", "/sub/remote.php/dav/job-status/alice/7");
        onVerb("PUT", accepted);
        // Each answer may be used once, so the list is played in its order, one entry per poll.
        // The size check further down shows that the client asked neither more nor less often.
        for (const HttpResponse &a : answers)
            _server->on("GET", "/sub/remote.php/dav/job-status/alice/7", a, 1);

        QCOMPARE(int(runUpload(item)), status);
        if (!error.isEmpty())
            QCOMPARE(item->errorString(), error);
        const QList<HttpRequest> polls = requests("GET");
        QCOMPARE(polls.size(), answers.size());
        // The path sent by the server already contains /sub. It is put behind the host and not
        // behind the account's own path, which would double that part.
        QCOMPARE(polls.first().url, QUrl("https://fake.example/sub/remote.php/dav/job-status/alice/7"));
        QCOMPARE(_journal->getPollInfos().size(), recordKept ? 1 : 0);
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("p.txt"), &rec));
        QCOMPARE(rec.isValid(), fileRecorded);
        if (fileRecorded) {
            // Taken as the server wrote them.
            QCOMPARE(rec._etag, QByteArray("\"q\""));
            QCOMPARE(rec._fileId, QByteArray("00000099inst1"));
        }
    }

    // Sound behaviour: a server that never finishes is not asked for ever, and not at once.
    void pollGivesUp()
    {
        const int oldMax = PollJob::s_maxPollCount;
        PollJob::s_maxPollCount = 4;
        // The pause doubles from 40 ms and is capped at 80. Three pauses make 200 ms, and the
        // check further down asks for 190 to leave some room for coarse timers.
        PollJob::s_initialPollIntervalMs = 40;
        PollJob::s_maxPollIntervalMs = 80;
        SyncFileItemPtr item = makeFile("p.txt", "async");
        HttpResponse accepted = HttpResponse::withStatus(202);
        accepted.header("Velk-Finish-Poll", "/sub/poll/1");
        onVerb("PUT", accepted);
        _server->on("GET", "/sub/poll/1", HttpResponse::json(R"({"unfinished": true})"));
        QElapsedTimer timer;
        timer.start();
        const SyncFileItem::Status status = runUpload(item);
        const qint64 elapsed = timer.elapsed();
        // Restored before the first check, because a failing one leaves the method at once and the
        // limit of four polls would stay in force. The values 5 and 20 are those set in
        // initTestCase().
        PollJob::s_maxPollCount = oldMax;
        PollJob::s_initialPollIntervalMs = 5;
        PollJob::s_maxPollIntervalMs = 20;

        QCOMPARE(status, SyncFileItem::SoftFailure);
        QCOMPARE(requests("GET").size(), 4);
        // Three pauses of 40, 80 and 80 ms between the four polls.
        QVERIFY2(elapsed >= 190, qPrintable(QString::number(elapsed)));
        // The next run asks again.
        QCOMPARE(_journal->getPollInfos().size(), 1);
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("p.txt"), &rec));
        // The fate of the upload is not known, so the file must not be recorded as uploaded; only
        // the poll entry remains.
        QVERIFY(!rec.isValid());
    }

    // Sound behaviour: the poll settles only after the local file changed: what the server took
    // is recorded, and the next run sends the newer file.
    void changedWhilePolled()
    {
        SyncFileItemPtr item = makeFile("p.txt", "async");
        const QString path = localPath("p.txt");
        HttpResponse accepted = HttpResponse::withStatus(202);
        accepted.header("Velk-Finish-Poll", "/sub/poll/2");
        onVerb("PUT", accepted);
        // The user's edit happens while the poll is answered, after the upload itself was
        // complete. The answer still reports success for the old content, so the record must hold
        // its 5 bytes, and the difference to the file on disk makes the next run upload it.
        _server->on([](const HttpRequest &r) { return r.verb == "GET"; },
            [path](const HttpRequest &) {
                TestUtils::writeFile(path, "edited meanwhile");
                return HttpResponse::json(R"({"unfinished": false, "fileid": "1", "etag": "e"})");
            });
        QCOMPARE(runUpload(item), SyncFileItem::SoftFailure);
        QVERIFY(_propagator->_anotherSyncNeeded);
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("p.txt"), &rec));
        QVERIFY(rec.isValid());
        QCOMPARE(rec._etag, QByteArray("e"));
        QCOMPARE(rec._fileSize, qint64(qstrlen("async")));
    }

    void pollUrl_data()
    {
        // The path is taken from the root of the host, with or without a leading slash, and the
        // account's own path is dropped. Scheme, port and user name come from the account.
        QTest::addColumn<QUrl>("account");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QUrl>("expected");
        QTest::newRow("relative, sub-path and port")
            << QUrl("https://host.example:8443/owncloud") << "remote.php/poll/1"
            << QUrl("https://host.example:8443/remote.php/poll/1");
        QTest::newRow("absolute") << QUrl("https://host.example:8443/owncloud") << "/remote.php/poll/1"
                                  << QUrl("https://host.example:8443/remote.php/poll/1");
        QTest::newRow("user info kept") << QUrl("http://bob@127.0.0.1:81/") << "/p"
                                        << QUrl("http://bob@127.0.0.1:81/p");
    }

    void pollUrl()
    {
        QFETCH(QUrl, account);
        QFETCH(QString, path);
        QFETCH(QUrl, expected);
        QCOMPARE(PollJob::pollUrl(account, path), expected);
    }

    // --- checksums --------------------------------------------------------------------------

    void checksums_data()
    {
        // The journal and the server may need different types. With an MD5 server the SHA1 from
        // discovery goes into the journal and an MD5 is computed for the request. A server without
        // checksums is sent none, yet the journal still gets a SHA1. The value 0123abcd is made
        // up, so finding it again shows that it was taken over.
        QTest::addColumn<QByteArray>("discovered");
        QTest::addColumn<QVariantList>("serverTypes");
        QTest::addColumn<QByteArray>("recorded"); // prefix of the journal's checksum header
        QTest::addColumn<QByteArray>("sent"); // prefix of Velk-Checksum, empty: none sent

        // A discovery checksum of the recorded type is taken as it is, not computed again.
        QTest::newRow("reused for both") << QByteArray("SHA1:0123abcd") << QVariantList { "SHA1" }
                                         << QByteArray("SHA1:0123abcd") << QByteArray("SHA1:0123abcd");
        QTest::newRow("reused, server wants MD5") << QByteArray("SHA1:0123abcd") << QVariantList { "MD5" }
                                                  << QByteArray("SHA1:0123abcd") << QByteArray("MD5:");
        QTest::newRow("other type computed")
            << QByteArray("MD5:ffff") << QVariantList { "SHA1" } << QByteArray("SHA1:") << QByteArray("SHA1:");
        QTest::newRow("server without checksums")
            << QByteArray() << QVariantList {} << QByteArray("SHA1:") << QByteArray();
    }

    void checksums()
    {
        QFETCH(QByteArray, discovered);
        QFETCH(QVariantList, serverTypes);
        QFETCH(QByteArray, recorded);
        QFETCH(QByteArray, sent);
        // The account is shared with the propagator made in init(), so the new capabilities take
        // effect without building another one.
        _account->setCapabilities(QVariantMap { { "checksums", QVariantMap { { "supportedTypes", serverTypes } } } });
        SyncFileItemPtr item = makeFile("k.txt", "checksummed");
        item->setChecksumHeader(discovered);
        onVerb("PUT", putDone());
        QCOMPARE(runUpload(item), SyncFileItem::Succeeded);
        const HttpRequest put = requests("PUT").first();
        if (sent.isEmpty())
            QVERIFY(!put.hasHeader("Velk-Checksum"));
        else
            QVERIFY2(put.header("Velk-Checksum").startsWith(sent), put.header("Velk-Checksum").constData());
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("k.txt"), &rec));
        QVERIFY2(rec._checksumHeader.startsWith(recorded), rec._checksumHeader.constData());
    }

    // --- parallel chunks and aborts ---------------------------------------------------------

    // Free transfer slots fill at once; the chunk that completes the file goes out alone.
    void parallelChunksRespectLimits()
    {
        TestUtils::ScopedEnv env("VERDANE_PARALLEL_CHUNK", "1");
        makePropagator(100);
        QCOMPARE(_propagator->maximumActiveTransferJob(), 3);
        SyncFileItemPtr item = makeFile("par.bin", TestUtils::randomBytes(1000));
        QMap<QString, int> runningWhenSent;
        VerdanePropagator *p = _propagator.data();
        // The handler notes how many jobs are active when a chunk arrives. The delay keeps a
        // request open long enough for the next ones to be sent beside it.
        _server->on([](const HttpRequest &r) { return r.verb == "PUT"; },
            [&runningWhenSent, p](const HttpRequest &r) {
                runningWhenSent.insert(chunkIndexOf(r), p->_activeJobList.count());
                HttpResponse resp = chunkIndexOf(r) == "9" ? putDone() : HttpResponse::withStatus(201);
                resp.delayMs = 10;
                return resp;
            });
        QCOMPARE(runUpload(item), SyncFileItem::Succeeded);
        QCOMPARE(runningWhenSent.size(), 10);
        int maxRunning = 0;
        for (int running : runningWhenSent)
            maxRunning = qMax(maxRunning, running);
        // Counted before the new request joins: at most two others alongside it.
        QVERIFY(maxRunning <= 2);
        // Chunk 1 finds one request under way and chunk 2 finds two, which fills the three slots.
        // Chunk 9 must find none: the server may assemble the file only when the other nine have
        // arrived.
        QCOMPARE(runningWhenSent.value("1"), 1);
        QCOMPARE(runningWhenSent.value("2"), 2);
        QCOMPARE(runningWhenSent.value("9"), 0);
    }

    void deferredAbortSparesCompletePut()
    {
        SyncFileItemPtr item = makeFile("slow.txt", "all of it");
        // The server takes the request but does not answer, which leaves the job waiting with its
        // body fully sent.
        onVerb("PUT", HttpResponse::silence());
        auto *job = new PropagateUploadFileV1(_propagator.data(), item);
        QSignalSpy requested(_server.data(), &FakeServer::requestReceived);
        QSignalSpy abortFinished(job, &PropagatorJob::abortFinished);
        QSignalSpy finished(job, &PropagatorJob::finished);
        QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
        // The abort must not come earlier: without a request under way it would be the case of
        // deferredAbortWithoutRequests(), which reports at once.
        QVERIFY(requested.wait(5000));
        QCoreApplication::processEvents();

        // The body is out: the server may be completing the file, so the request may finish.
        job->abort(PropagatorJob::Deferred);
        QTest::qWait(50);
        QCOMPARE(abortFinished.count(), 0);
        QCOMPARE(finished.count(), 0);

        // An immediate abort ends it all the same.
        job->abort(PropagatorJob::Immediate);
        // abortFinished belongs to the deferred kind of abort; the immediate one ends the job
        // without it.
        QCOMPARE(abortFinished.count(), 0);
    }

    void deferredAbortWithoutRequests()
    {
        SyncFileItemPtr item = makeFile("idle.txt", "x");
        auto *job = new PropagateUploadFileV1(_propagator.data(), item);
        QSignalSpy abortFinished(job, &PropagatorJob::abortFinished);
        job->abort(PropagatorJob::Deferred);
        // With nothing under way there is nothing to wait for, so the signal comes within the call
        // to abort(), without a turn of the event loop.
        QCOMPARE(abortFinished.count(), 1);
        QCOMPARE(abortFinished.at(0).at(0).value<SyncFileItem::Status>(), SyncFileItem::ItemFailure);
        // The job was never run, so the test has to delete it itself.
        delete job;
    }

    void lastJobTimeout_data()
    {
        // The time grows by three minutes per GB: 250 MB give 45 seconds and 5 GB give 15 minutes.
        // At 10 GB it reaches the ceiling of 30 minutes exactly, and 1 TB shows that it stays
        // there.
        QTest::addColumn<quint64>("size");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("250 MB") << quint64(250000000) << qint64(45000);
        QTest::newRow("5 GB") << quint64(5000000000ull) << qint64(900000);
        QTest::newRow("10 GB") << quint64(10000000000ull) << qint64(1800000);
        QTest::newRow("1 TB") << quint64(1000000000000ull) << qint64(1800000);
    }

    void lastJobTimeout()
    {
        QFETCH(quint64, size);
        QFETCH(qint64, expected);
        QCOMPARE(PropagateUploadFileCommon::lastJobTimeoutMs(size), expected);
    }

    // --- upload device ---------------------------------------------------------------------

    void deviceBounds()
    {
        const QByteArray content = "0123456789";
        QVERIFY(TestUtils::writeFile(localPath("dev.bin"), content));
        {
            UploadDevice device(&_propagator->_bandwidthManager);
            // The start lies behind the end of a file of ten bytes. Opening still succeeds, with a
            // size of 0, and reading reports the end with -1 and not with 0, which would mean
            // "nothing yet".
            QVERIFY(device.prepareAndOpen(localPath("dev.bin"), 20, 5));
            QCOMPARE(device.size(), 0);
            QVERIFY(device.atEnd());
            char buf[4];
            QCOMPARE(device.read(buf, 4), qint64(-1));
            // The device still exists at this point but is no longer registered, so an empty body
            // takes no share of the bandwidth. The next device shows that construction alone
            // registers one.
            QCOMPARE(_propagator->_bandwidthManager.uploadDeviceCount(), 0);
        }
        UploadDevice device(&_propagator->_bandwidthManager);
        QCOMPARE(_propagator->_bandwidthManager.uploadDeviceCount(), 1);
        // The length is cut to what the file has: from offset 6 there are 4 bytes, not 100.
        QVERIFY(device.prepareAndOpen(localPath("dev.bin"), 6, 100));
        QCOMPARE(device.readAll(), QByteArray("6789"));
        // Positions count from the start of the chunk and not of the file. Position 4, just behind
        // the last byte, is allowed; 5 is refused further down and leaves the position at 1, so
        // the following read gives the last three bytes.
        QVERIFY(device.seek(4));
        QVERIFY(device.atEnd());
        QVERIFY(device.seek(1));
        QVERIFY(!device.seek(5));
        QCOMPARE(device.pos(), qint64(1));
        QCOMPARE(device.readAll(), QByteArray("789"));

        UploadDevice missing(&_propagator->_bandwidthManager);
        QVERIFY(!missing.prepareAndOpen(localPath("nope.bin"), 0, 5));
        QVERIFY(!missing.errorString().isEmpty());
    }

    // The chunk is read from the file as it is sent; a file that shrinks meanwhile fails the
    // body instead of leaving the request waiting for bytes that never come.
    void deviceStreamsFromFile()
    {
        const QByteArray content = TestUtils::randomBytes(300000);
        QVERIFY(TestUtils::writeFile(localPath("dev.bin"), content));
        UploadDevice device(&_propagator->_bandwidthManager);
        // The chunk covers the file from 1000 to 200999. Position 150000 in the device is
        // therefore offset 151000 in the file, which is what the expected parts below are cut
        // from.
        QVERIFY(device.prepareAndOpen(localPath("dev.bin"), 1000, 200000));
        QCOMPARE(device.size(), qint64(200000));
        QCOMPARE(device.read(50000), content.mid(1000, 50000));
        QVERIFY(device.seek(150000));
        QCOMPARE(device.readAll(), content.mid(151000, 50000));
        QVERIFY(device.atEnd());
        // Going back after the end must work and deliver the same bytes, as when a request body
        // has to be sent again.
        QVERIFY(device.seek(0));
        QCOMPARE(device.readAll(), content.mid(1000, 200000));

        UploadDevice shrinking(&_propagator->_bandwidthManager);
        QVERIFY(shrinking.prepareAndOpen(localPath("dev.bin"), 0, 300000));
        QCOMPARE(shrinking.read(1000), content.left(1000));
        // Cuts the file to 2000 bytes while 299000 of the announced 300000 are still to come. The
        // loop below takes what can still be read and must end with an error, -1, and not with 0.
        QVERIFY(QFile::resize(localPath("dev.bin"), 2000));
        QByteArray buf(300000, '\0');
        qint64 got = 0;
        qint64 n = 0;
        while ((n = shrinking.read(buf.data(), buf.size())) > 0)
            got += n;
        QCOMPARE(n, qint64(-1));
        QVERIFY(got < 299000); // at most what the file read ahead before it shrank
        QVERIFY(!shrinking.errorString().isEmpty());
    }

    void deviceQuotaAndChoke()
    {
        QVERIFY(TestUtils::writeFile(localPath("dev.bin"), TestUtils::randomBytes(10000)));
        UploadDevice device(&_propagator->_bandwidthManager);
        QVERIFY(device.prepareAndOpen(localPath("dev.bin"), 0, 10000));
        QSignalSpy readyRead(&device, &QIODevice::readyRead);
        // Creating and opening the device may have queued signals. They are delivered and cleared
        // first, so that the counts below belong to the calls under test.
        QCoreApplication::processEvents(); // what registering queued
        readyRead.clear();
        QByteArray buf(10000, '\0');

        device.setBandwidthLimited(true);
        QCOMPARE(readyRead.count(), 0); // queued, never emitted directly
        QCoreApplication::processEvents();
        QCOMPARE(readyRead.count(), 1);
        // A limited device without quota returns 0, which tells the reader to wait for readyRead,
        // whereas -1 would end the body.
        QCOMPARE(device.read(buf.data(), 10000), qint64(0));

        device.giveBandwidthQuota(4096);
        device.giveBandwidthQuota(4096); // replaces, does not add
        // The quota is 4096 in spite of two calls: 1000 bytes now, the remaining 3096 next, then
        // 0.
        QCOMPARE(device.read(buf.data(), 1000), qint64(1000));
        QCOMPARE(device.read(buf.data(), 10000), qint64(3096));
        QCOMPARE(device.read(buf.data(), 10000), qint64(0));

        QCoreApplication::processEvents();
        readyRead.clear();
        // A choked device hands out nothing, whatever its quota: the 100000 given here stay unused
        // until it is released. Releasing it has to emit readyRead, or a reader that was told to
        // wait would not come back.
        device.setChoked(true);
        QCoreApplication::processEvents();
        QCOMPARE(readyRead.count(), 0);
        device.giveBandwidthQuota(100000);
        QCOMPARE(device.read(buf.data(), 10000), qint64(0));
        QCoreApplication::processEvents();
        readyRead.clear();
        device.setChoked(false);
        QCoreApplication::processEvents();
        QCOMPARE(readyRead.count(), 1);
        QCOMPARE(device.read(buf.data(), 10000), qint64(10000 - 4096));
        QVERIFY(device.atEnd());

        readyRead.clear();
        // The device has reached its end, so this quota is ignored and wakes nobody. What is left
        // is 100000 less the 5904 bytes read last, which makes 94096; had the 5 been accepted,
        // they would have replaced it.
        device.giveBandwidthQuota(5);
        QCoreApplication::processEvents();
        QCOMPARE(readyRead.count(), 0);
        QCOMPARE(device.bandwidthQuota(), qint64(100000 - (10000 - 4096)));
    }

    // --- bandwidth manager ------------------------------------------------------------------

    void absoluteLimit()
    {
        QVERIFY(TestUtils::writeFile(localPath("dev.bin"), TestUtils::randomBytes(100)));
        BandwidthManager &bwm = _propagator->_bandwidthManager;
        std::vector<std::unique_ptr<UploadDevice>> devices;
        for (int i = 0; i < 3; ++i) {
            devices.emplace_back(new UploadDevice(&bwm));
            QVERIFY(devices.back()->prepareAndOpen(localPath("dev.bin"), 0, 100));
            QVERIFY(!devices.back()->isBandwidthLimited());
        }
        // A positive limit is a number of bytes. The timer handlers are called directly in this
        // test, so it does not wait for real time to pass.
        _propagator->_uploadLimit = 100000;
        bwm.switchingTimerExpired();
        QCOMPARE(bwm.currentUploadLimit(), qint64(100000));
        for (auto &d : devices) {
            QVERIFY(d->isBandwidthLimited());
            QVERIFY(!d->isChoked());
            QCOMPARE(d->bandwidthQuota(), qint64(0)); // until the next tick
        }
        bwm.absoluteLimitTimerExpired();
        // The second tick must not add up: three devices share 100000, so each has 33333 after one
        // tick and also after two.
        bwm.absoluteLimitTimerExpired();
        for (auto &d : devices)
            QCOMPARE(d->bandwidthQuota(), qint64(33333));

        // A device registered under a relative limit starts choked.
        _propagator->_uploadLimit = -50;
        // A negative limit is a percentage. Under it the devices take turns, so a newcomer waits
        // choked until the manager lets it go on.
        bwm.switchingTimerExpired();
        UploadDevice late(&bwm);
        QVERIFY(late.isBandwidthLimited());
        QVERIFY(late.isChoked());
    }

    void relativeLimit()
    {
        QVERIFY(TestUtils::writeFile(localPath("dev.bin"), TestUtils::randomBytes(100000)));
        BandwidthManager &bwm = _propagator->_bandwidthManager;
        _propagator->_uploadLimit = -50;
        bwm.switchingTimerExpired();
        UploadDevice a(&bwm);
        UploadDevice b(&bwm);
        QVERIFY(a.prepareAndOpen(localPath("dev.bin"), 0, 100000));
        QVERIFY(b.prepareAndOpen(localPath("dev.bin"), 0, 100000));

        // Starts a measurement: one device may run free while the others are choked, so that its
        // speed shows what the line can do.
        bwm.relativeUploadDelayTimerExpired();
        QVERIFY(!a.isBandwidthLimited());
        QVERIFY(!a.isChoked());
        QVERIFY(b.isChoked());

        // A runs alone at full speed: 40000 bytes handed out, 40000 reported sent.
        QByteArray buf(40000, '\0');
        QCOMPARE(a.read(buf.data(), 40000), qint64(40000));
        a.slotJobUploadProgress(40000, 100000);
        // Ends the measurement. Half of the 40000 bytes is 20000, shared by two devices that is
        // 10000, plus 1 gives a quota of 10001 each. The device that was measured is limited again
        // and the other one is released.
        bwm.relativeUploadMeasuringTimerExpired();
        for (UploadDevice *d : { &a, &b }) {
            QVERIFY(d->isBandwidthLimited());
            QVERIFY(!d->isChoked());
            QCOMPARE(d->bandwidthQuota(), qint64(40000 * 0.5 / 2 + 1));
        }

        // Now B takes its turn.
        bwm.relativeUploadDelayTimerExpired();
        QVERIFY(!b.isBandwidthLimited());
        QVERIFY(a.isChoked());
    }

    // --- against the loopback test server ---------------------------------------------------

    void rateLimitedChunkedUploadToTestServer();
    void asynchronousUploadToTestServer();

private:
    bool startTestServer(TestServer &server, const TestServer::Options &options = TestServer::Options());
};

void TestUpload::rateLimitedChunkedUploadToTestServer()
{
    TestServer server;
    QVERIFY2(startTestServer(server), qPrintable(server.errorString()));

    TestUtils::ScopedEnv env("VERDANE_PARALLEL_CHUNK", "0");
    // A "second" of the limit lasts 20 ms here: the test counts quotas, not seconds.
    const int oldInterval = BandwidthManager::s_absoluteLimitIntervalMs;
    // The interval is static and must be shortened before the propagator, and with it the
    // bandwidth manager, is built. It is put back right after, ahead of the checks, so that later
    // propagators get the normal value.
    BandwidthManager::s_absoluteLimitIntervalMs = 20;
    // The chunk size equals the limit set two lines below, so 100000 bytes make chunks of 40000,
    // 40000 and 20000, the three names expected in the log.
    makePropagator(40000);
    BandwidthManager::s_absoluteLimitIntervalMs = oldInterval;
    _propagator->_uploadLimit = 40000;

    const QByteArray content = TestUtils::randomBytes(100000);
    SyncFileItemPtr item = makeFile("limited.bin", content);

    QCOMPARE(runUpload(item), SyncFileItem::Succeeded);

    QCOMPARE(TestUtils::readFile(server.filesPath("limited.bin")), content);
    // 100000 bytes at 40000 per quota need at least two more quotas after the first one.
    const int rounds = _propagator->_bandwidthManager.quotaRounds();
    QVERIFY2(rounds >= 3, qPrintable(QString::number(rounds)));

    // Chunk names on the wire, in order.
    QStringList chunks;
    for (const QJsonValue &v : server.requestLog()) {
        const QJsonObject entry = v.toObject();
        if (entry.value("method").toString() == "PUT")
            chunks << entry.value("path").toString().section('-', -1);
    }
    QCOMPARE(chunks, QStringList({ "0", "1", "2" }));

    SyncJournalFileRecord rec;
    QVERIFY(_journal->getFileRecord(QString("limited.bin"), &rec));
    QVERIFY(rec.isValid());
    // Compared with the ETag the server keeps for the file and not with a fixed value, since the
    // server makes it up itself.
    QCOMPARE(rec._etag, server.item("limited.bin").value("etag").toString().toUtf8());
}

// Replaces the account made by init() with one for the started server. The existing propagator
// still holds the old account, so the caller has to call makePropagator() afterwards. On false the
// account is unchanged and the reason is in the server's errorString().
bool TestUpload::startTestServer(TestServer &server, const TestServer::Options &options)
{
    if (!server.start(options))
        return false;
    _account = Account::create();
    _account->setUrl(server.url());
    _account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
    return true;
}

// The server finishes the upload after the client asked once in vain; the poll path carries the
// installation's sub-path, which the client must not add a second time.
void TestUpload::asynchronousUploadToTestServer()
{
    TestServer server;
    TestServer::Options options;
    options.prefix = QStringLiteral("/sub");
    QVERIFY2(startTestServer(server, options), qPrintable(server.errorString()));
    // The server accepts the upload with a 202 and reports it unfinished once. The second poll
    // brings the result, which explains the two GET requests counted below.
    QVERIFY(server.setSettings({ { "async", true }, { "async_unfinished_polls", 1 }, { "poll_hold", 0.05 } }));
    makePropagator();

    const QByteArray content = TestUtils::randomBytes(5000);
    SyncFileItemPtr item = makeFile("async.bin", content);
    QCOMPARE(runUpload(item), SyncFileItem::Succeeded);

    QCOMPARE(TestUtils::readFile(server.filesPath("async.bin")), content);
    int polls = 0;
    for (const QJsonValue &v : server.requestLog()) {
        const QJsonObject entry = v.toObject();
        if (entry.value("method").toString() == "GET") {
            ++polls;
            QVERIFY2(entry.value("path").toString().startsWith("/sub/remote.php/dav/job-status/"),
                qPrintable(entry.value("path").toString()));
        }
    }
    QCOMPARE(polls, 2);
    // The result is known, so no later run has to ask for it.
    QVERIFY(_journal->getPollInfos().isEmpty());
    SyncJournalFileRecord rec;
    QVERIFY(_journal->getFileRecord(QString("async.bin"), &rec));
    const QJsonObject onServer = server.item("async.bin");
    QCOMPARE(rec._etag, onServer.value("etag").toString().toUtf8());
    QCOMPARE(rec._fileId, onServer.value("id").toString().toUtf8());
}

// A core application is enough here: no GUI class takes part, so the test runs without a display.
QTEST_GUILESS_MAIN(TestUpload)
#include "tst_upload.moc"
