// Remote delete, rename and folder creation against an in-process fake server and a real journal.
#include "account.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagatorjobfactory.h"
#include "syncfolderfixture.h"
#include "syncitems.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QSignalSpy>
#include <QtTest>

using namespace Brelo;

namespace {

// Kept in decoded form. Fake server handlers are registered with plain spaces and umlauts, while
// the tests that check the wire format spell out the percent-encoded path themselves.
const QString davRoot = QStringLiteral("/sub/remote.php/webdav");

// The reason phrase matters because the job's error text quotes it: status 200 with "Fine" must
// surface as "200 Fine".
HttpResponse withReason(int status, const QByteArray &reason)
{
    HttpResponse r = HttpResponse::withStatus(status);
    r.reason = reason;
    return r;
}

}

// Each test gets its own server, sync folder, journal, account and propagator from init(), so
// records and request counts start from zero every time. Data-driven tests get a new set for each
// row as well.
class TestRemoteOperations : public QObject {
    Q_OBJECT

    QScopedPointer<FakeServer> _server;
    QScopedPointer<SyncFolderFixture> _folder;
    // The database lives in a directory of its own, apart from the sync folder, so its file does
    // not turn up among the files being synced.
    QScopedPointer<QTemporaryDir> _dbDir;
    QScopedPointer<SyncJournalDb> _journal;
    QScopedPointer<VerdanePropagator> _propagator;
    AccountPtr _account;

    // Needs _account, _folder and _journal to be set. Calling it again in a test replaces the
    // propagator from init(), so do it before handing _propagator.data() to a job. The remote
    // folder is put in front of item paths: "/Remote Dir/" and "d" give "/Remote Dir/d" below the
    // WebDAV root.
    void makePropagator(const QString &remoteFolder)
    {
        _propagator.reset(new VerdanePropagator(_account, _folder->localPath(), remoteFolder, _journal.data()));
    }

private slots:
    // The status type must be known to the meta-type system before a signal carrying it can be
    // recorded by a spy or delivered through a queued connection.
    void initTestCase() { qRegisterMetaType<SyncFileItem::Status>(); }

    // The order follows the dependencies: the journal needs the temporary directory, the account
    // needs the server, and the propagator needs the account, folder and journal.
    void init()
    {
        _server.reset(new FakeServer);
        _folder.reset(new SyncFolderFixture);
        _dbDir.reset(new QTemporaryDir);
        QVERIFY(_folder->isValid() && _dbDir->isValid());
        _journal.reset(new SyncJournalDb(_dbDir->path() + "/journal.db"));
        QVERIFY(_journal->isConnected());
        _account = makeFakeAccount(_server.data());
        makePropagator("/");
    }

    // Tears down users before what they use. The propagator holds a raw journal pointer, so it
    // goes first; the journal closes before its directory is deleted; the server outlives the
    // account that was built on it.
    void cleanup()
    {
        _propagator.reset();
        _journal.reset();
        _account.reset();
        _dbDir.reset();
        _folder.reset();
        _server.reset();
    }

    // The status column is an int, so both sides are cast when compared. An empty error column
    // means the text is not checked for that row, not that it must be empty.
    void remoteDelete_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("anotherSync");
        QTest::newRow("204") << HttpResponse::withStatus(204) << false << int(SyncFileItem::Succeeded) << QString()
                             << false;
        QTest::newRow("204 folder") << HttpResponse::withStatus(204) << true << int(SyncFileItem::Succeeded)
                                    << QString() << false;
        // A missing target counts as success, since the item is gone either way. The journal
        // records are dropped just as after a 204.
        QTest::newRow("404 already gone")
            << HttpResponse::withStatus(404) << true << int(SyncFileItem::Succeeded) << QString() << false;
        // Being in the 2xx range is not enough: a 200 does not confirm the delete, so the item
        // fails and its record stays.
        QTest::newRow("200") << withReason(200, "Fine") << false << int(SyncFileItem::ItemFailure)
                             << "Wrong HTTP code returned by server. Expected 204, but received \"200 Fine\"." << false;
        QTest::newRow("412") << HttpResponse::withStatus(412) << false << int(SyncFileItem::SoftFailure) << QString()
                             << false;
        // A locked item is the one delete outcome here that asks for another sync run.
        QTest::newRow("423") << HttpResponse::withStatus(423) << false << int(SyncFileItem::Locked) << QString()
                             << true;
        QTest::newRow("503") << HttpResponse::withStatus(503) << false << int(SyncFileItem::FatalFailure) << QString()
                             << false;
        QTest::newRow("connection refused")
            << HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError, "refused") << false
            << int(SyncFileItem::FatalFailure) << QString() << false;
    }

    void remoteDelete()
    {
        QFETCH(HttpResponse, response);
        QFETCH(bool, isDirectory);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, anotherSync);

        makePropagator("/Remote Dir/");
        QVERIFY(_journal->setFileRecord(makeRecord("d", isDirectory ? 2 : 0)));
        // The child record exists in the file rows too, which shows that records below the path
        // are removed for directories only.
        QVERIFY(_journal->setFileRecord(makeRecord("d/child.txt")));
        // The Date header is added to every row's response; the success rows check that it ends up
        // as the item's response time stamp.
        _server->on("DELETE", davRoot + "/Remote Dir/d", response.header("Date", "Mon, 21 Dec 2026 10:00:00 GMT"));

        auto it = makeItem("d", INST_REMOVE, SyncFileItem::Up, isDirectory);
        QCOMPARE(int(runItemJob(_propagator.data(), it)), status);
        QCOMPARE(_server->requests().size(), 1);
        QCOMPARE(_server->lastRequest().url.toString(QUrl::FullyEncoded),
            QString("https://fake.example/sub/remote.php/webdav/Remote%20Dir/d"));
        QCOMPARE(int(it->_httpErrorCode), response.status);
        QCOMPARE(_propagator->_anotherSyncNeeded, anotherSync);
        if (!error.isEmpty())
            QCOMPARE(it->errorString(), error);
        const bool removed = status == SyncFileItem::Succeeded;
        QCOMPARE(hasJournalRecord(_journal.data(), "d"), !removed);
        // Traced for success on a file: !(true && false) is true, so the child record must
        // survive. On a folder it is !(true && true), so the child goes with its parent. After a
        // failure both records stay.
        QCOMPARE(hasJournalRecord(_journal.data(), "d/child.txt"), !(removed && isDirectory));
        if (removed)
            QCOMPARE(it->responseTimeStamp(), QByteArray("Mon, 21 Dec 2026 10:00:00 GMT"));
    }

    // No DELETE or MOVE may reach the server when its target could not be built; in
    // particular nothing may fall back to the WebDAV root.
    void unsafeTargetsAreNotSent_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QUrl>("url");
        QTest::newRow("empty path") << QString() << QUrl();
        // Once its slashes are stripped this path names nothing, which would leave the root itself
        // as the target.
        QTest::newRow("slashes only") << "//" << QUrl();
        QTest::newRow("parent segment") << "/a/../.." << QUrl();
        QTest::newRow("dot segment") << "/a/./" << QUrl();
        QTest::newRow("invalid url") << QString() << QUrl("http://[::1");
        QTest::newRow("relative url") << QString() << QUrl("a/b");
        // Well formed and absolute, yet it names the whole remote tree, so being a valid URL is
        // not sufficient for a target.
        QTest::newRow("dav root url") << QString() << QUrl("https://fake.example/sub/remote.php/webdav/");
    }

    void unsafeTargetsAreNotSent()
    {
        QFETCH(QString, path);
        QFETCH(QUrl, url);
        _server->on("", QString(), HttpResponse::withStatus(204));

        // The jobs delete themselves after finishing, so they are held through QPointer, which
        // turns null instead of dangling.
        QPointer<DeleteJob> del = url.isEmpty() ? new DeleteJob(_account, path) : new DeleteJob(_account, url);
        QSignalSpy delDone(del.data(), &DeleteJob::finishedSignal);
        del->start();
        // wait() counts only signals emitted while it runs. The job must therefore report its
        // refusal from the event loop; emitting inside start() would make this time out.
        QVERIFY(delDone.wait(5000));
        QVERIFY(del.isNull() || del->reply() == nullptr);
        // Spins the event loop until the deferred deletion has happened.
        QTRY_VERIFY(del.isNull());

        // The destination is a proper path in both cases, so the source alone is the reason for
        // refusing the move.
        QPointer<MoveJob> move = url.isEmpty() ? new MoveJob(_account, path, davRoot + "/target")
                                               : new MoveJob(_account, url, davRoot + "/target", {});
        QSignalSpy moveDone(move.data(), &MoveJob::finishedSignal);
        move->start();
        QVERIFY(moveDone.wait(5000));
        QTRY_VERIFY(move.isNull());

        // A finished signal says nothing about what was sent. This count covers the delete and the
        // move together.
        QCOMPARE(_server->requests().size(), 0);
    }

    void itemWithoutPathIsNotDeleted()
    {
        _server->on("", QString(), HttpResponse::withStatus(204));
        QVERIFY(_journal->setFileRecord(makeRecord("x")));
        // Marked as a directory, because that is the case where journal records below the path are
        // removed too. The surviving "x" shows that an empty path did not match the rest of the
        // journal.
        auto it = makeItem(QString(), INST_REMOVE, SyncFileItem::Up, true);
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::ItemFailure);
        QVERIFY(!it->errorString().isEmpty());
        QCOMPARE(_server->requests().size(), 0);
        QVERIFY(hasJournalRecord(_journal.data(), "x"));
    }

    void moveDestinationIsAFullyResolvedPath()
    {
        makePropagator("/Fotos ä/");
        // By the time a rename is propagated the local file already has its new name, so it is
        // created under the target name.
        QVERIFY(_folder->createFile("new name ü.txt", "data"));
        _server->on("MOVE", davRoot + "/Fotos ä/old.txt", HttpResponse::withStatus(201));
        auto it = makeItem("old.txt", INST_RENAME, SyncFileItem::Up);
        it->setRenameTarget("new name ü.txt");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        const HttpRequest req = _server->lastRequest();
        // The destination carries the remote folder as well as the new name, without scheme or
        // host, in percent-encoded UTF-8: a space becomes %20 and "ä" becomes %C3%A4.
        QCOMPARE(
            req.header("Destination"), QByteArray("/sub/remote.php/webdav/Fotos%20%C3%A4/new%20name%20%C3%BC.txt"));
        // With "F" a WebDAV server answers 412 instead of replacing an existing target. The 412
        // row in moveFailures_data() covers that answer.
        QCOMPARE(req.header("Overwrite"), QByteArray("F"));
        QVERIFY(!req.hasHeader("Depth"));
        // The job leaves the item's path alone.
        QCOMPARE(it->_file, QString("old.txt"));
    }

    // A MOVE uploads no content. The item says 14 bytes and "SHA1:new", but the server still holds
    // the old data, so the moved record must keep 4 bytes and "SHA1:old"; otherwise the changed
    // content would be recorded as synced. The inode does come from the local file under its new
    // name.
    void moveMovesRecordKeepingChecksumAndSize()
    {
        QVERIFY(_folder->createFile("b.txt", "longer content"));
        QVERIFY(_journal->setFileRecord(makeRecord("a.txt", 0, "SHA1:old")));
        _server->on("MOVE", davRoot + "/a.txt", HttpResponse::withStatus(201));
        auto it = makeItem("a.txt", INST_RENAME, SyncFileItem::Up);
        it->setRenameTarget("b.txt");
        it->_size = 14;
        it->setChecksumHeader("SHA1:new");
        it->setEtag("etag");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QVERIFY(!hasJournalRecord(_journal.data(), "a.txt"));
        SyncJournalFileRecord rec;
        _journal->getFileRecord(QStringLiteral("b.txt"), &rec);
        QVERIFY(rec.isValid());
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:old"));
        QCOMPARE(rec._fileSize, qint64(4));
        QCOMPARE(rec._inode, _folder->inode("b.txt"));
    }

    void moveFolderRewritesBlackList()
    {
        QVERIFY(_folder->mkdir("new"));
        QVERIFY(_journal->setFileRecord(makeRecord("old", 2)));
        // Entries are rewritten by the prefix "old/", slash included: "old/sub/" becomes
        // "new/sub/", while "old" and "older/" do not match and stay as they are.
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "old/", "old/sub/", "old", "older/" });
        _server->on("MOVE", davRoot + "/old", HttpResponse::withStatus(201));
        auto it = makeItem("old", INST_RENAME, SyncFileItem::Up, true);
        it->setRenameTarget("new");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QVERIFY(hasJournalRecord(_journal.data(), "new"));
        QVERIFY(!hasJournalRecord(_journal.data(), "old"));
        bool ok = false;
        QCOMPARE(_journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ "new/", "new/sub/", "old", "older/" }));
    }

    // Covers an item whose current path already equals its rename target, as for a child of a
    // folder that was moved before it. The server needs no request, but the journal record still
    // has to move from _originalFile to the new path.
    void moveToSamePathSendsNothing()
    {
        QVERIFY(_folder->createFile("moved/f.txt", "data"));
        QVERIFY(_journal->setFileRecord(makeRecord("before/f.txt")));
        auto it = makeItem("moved/f.txt", INST_RENAME, SyncFileItem::Up);
        it->_originalFile = "before/f.txt";
        it->setRenameTarget("moved/f.txt");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QCOMPARE(_server->requests().size(), 0);
        QVERIFY(!hasJournalRecord(_journal.data(), "before/f.txt"));
        QVERIFY(hasJournalRecord(_journal.data(), "moved/f.txt"));
    }

    void moveFailures_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("anotherSync");
        // Unlike a 412 on delete or folder creation, this one requests another sync run and gives
        // the user a specific message.
        QTest::newRow("target exists: refused, left for the next run")
            << HttpResponse::withStatus(412) << int(SyncFileItem::SoftFailure)
            << "Could not rename a.txt to b.txt: an item of that name already exists on the server" << true;
        // In WebDAV a 204 to MOVE means an existing target was replaced. Since the request forbids
        // overwriting, only 201 is accepted.
        QTest::newRow("204") << withReason(204, "No Content") << int(SyncFileItem::ItemFailure)
                             << "Wrong HTTP code returned by server. Expected 201, but received \"204 No Content\"."
                             << false;
        QTest::newRow("423") << HttpResponse::withStatus(423) << int(SyncFileItem::Locked) << QString() << true;
        QTest::newRow("503") << HttpResponse::withStatus(503) << int(SyncFileItem::FatalFailure) << QString() << false;
        // Fails just this item, whereas the refused connection in remoteDelete_data() is fatal.
        QTest::newRow("dropped connection")
            << HttpResponse::networkFailure(QNetworkReply::RemoteHostClosedError, "closed")
            << int(SyncFileItem::ItemFailure) << QString() << false;
    }

    void moveFailures()
    {
        QFETCH(HttpResponse, response);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, anotherSync);
        QVERIFY(_journal->setFileRecord(makeRecord("a.txt")));
        _server->on("MOVE", davRoot + "/a.txt", response);
        auto it = makeItem("a.txt", INST_RENAME, SyncFileItem::Up);
        it->setRenameTarget("b.txt");
        QCOMPARE(int(runItemJob(_propagator.data(), it)), status);
        if (!error.isEmpty())
            QCOMPARE(it->errorString(), error);
        QCOMPARE(_propagator->_anotherSyncNeeded, anotherSync);
        // The old record has to survive a failed move: it is what still ties the file to its old
        // path on the server.
        QVERIFY(hasJournalRecord(_journal.data(), "a.txt"));
        QVERIFY(!hasJournalRecord(_journal.data(), "b.txt"));
    }

    // The file id decides the flow. If the MKCOL reply carries it, one request is enough and the
    // item keeps its own etag. Otherwise a PROPFIND follows, and both id and etag come from its
    // answer, the etag with its quotes.
    void mkdir_data()
    {
        QTest::addColumn<HttpResponse>("mkcol");
        QTest::addColumn<bool>("propfindExpected");
        QTest::addColumn<bool>("propfindFails");
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<bool>("recordWritten");
        QTest::newRow("201 with id") << HttpResponse::withStatus(201).header("Velk-FileId", "00000042ocid") << false
                                     << false << QByteArray("00000042ocid") << QByteArray("item-etag") << true;
        QTest::newRow("201 without id") << HttpResponse::withStatus(201) << true << false << QByteArray("00000043ocid")
                                        << QByteArray("\"dir-etag\"") << true;
        // 405 is how WebDAV reports that the collection already exists, so it is treated like a
        // creation whose id must be looked up.
        QTest::newRow("405 exists") << HttpResponse::withStatus(405) << true << false << QByteArray("00000043ocid")
                                    << QByteArray("\"dir-etag\"") << true;
        // The folder was created but its id is unknown, so no record is written.
        QTest::newRow("propfind fails") << HttpResponse::withStatus(201) << true << true << QByteArray()
                                        << QByteArray("item-etag") << false;
    }

    void mkdir()
    {
        QFETCH(HttpResponse, mkcol);
        QFETCH(bool, propfindExpected);
        QFETCH(bool, propfindFails);
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, etag);
        QFETCH(bool, recordWritten);

        // The local name differs from the remote one on purpose: the inode must be read from
        // "target dir", while the request and the journal record use "dir".
        QVERIFY(_folder->mkdir("target dir"));
        _server->on("MKCOL", davRoot + "/dir", mkcol);
        const QByteArray multistatus
            = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
              "xmlns:v=\"http://velk.org/ns\"><d:response><d:href>/sub/remote.php/webdav/dir/"
              "</d:href><d:propstat><d:prop><d:getetag>\"dir-etag\"</d:getetag><v:id>00000043ocid"
              "</v:id></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
              "</d:multistatus>";
        _server->on("PROPFIND", davRoot + "/dir",
            propfindFails ? HttpResponse::withStatus(500)
                          : HttpResponse::withStatus(207, multistatus).header("Content-Type", "application/xml"));

        auto it = makeItem("dir", INST_NEW, SyncFileItem::Up, true);
        it->setRenameTarget("target dir");
        it->setEtag("item-etag");
        // Without its file id the folder is not done: the next run's discovery reads it.
        QCOMPARE(
            runItemJob(_propagator.data(), it), recordWritten ? SyncFileItem::Succeeded : SyncFileItem::SoftFailure);
        QCOMPARE(_propagator->_anotherSyncNeeded, !recordWritten);
        QCOMPARE(_server->requests().size(), propfindExpected ? 2 : 1);
        QCOMPARE(_server->requests().first().verb, QByteArray("MKCOL"));
        // Depth 0 asks for the folder itself and not its contents.
        if (propfindExpected)
            QCOMPARE(_server->requests().last().header("Depth"), QByteArray("0"));
        QCOMPARE(it->fileId(), fileId);
        QCOMPARE(it->etag(), etag);
        SyncJournalFileRecord rec;
        _journal->getFileRecord(QStringLiteral("dir"), &rec);
        QCOMPARE(rec.isValid(), recordWritten);
        if (recordWritten) {
            QCOMPARE(rec._fileId, fileId);
            QCOMPARE(rec._inode, _folder->inode("target dir"));
        }
    }

    void mkdirFailures_data()
    {
        QTest::addColumn<HttpResponse>("mkcol");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("anotherSync");
        QTest::newRow("423") << HttpResponse::withStatus(423) << int(SyncFileItem::Locked) << true;
        QTest::newRow("412") << HttpResponse::withStatus(412) << int(SyncFileItem::SoftFailure) << false;
        QTest::newRow("503") << HttpResponse::withStatus(503) << int(SyncFileItem::FatalFailure) << false;
        // A 200 does not confirm the creation and fails the item, although it is a success code in
        // general.
        QTest::newRow("200") << HttpResponse::withStatus(200) << int(SyncFileItem::ItemFailure) << false;
    }

    void mkdirFailures()
    {
        QFETCH(HttpResponse, mkcol);
        QFETCH(int, status);
        QFETCH(bool, anotherSync);
        _server->on("MKCOL", davRoot + "/dir", mkcol);
        auto it = makeItem("dir", INST_NEW, SyncFileItem::Up, true);
        QCOMPARE(int(runItemJob(_propagator.data(), it)), status);
        QCOMPARE(_propagator->_anotherSyncNeeded, anotherSync);
        QVERIFY(!hasJournalRecord(_journal.data(), "dir"));
    }

    void mkdirTypeChangeDeletesFirstWhateverTheAnswer()
    {
        // The server refuses the delete, yet the job goes on: the MKCOL answer alone decides the
        // result.
        _server->on("DELETE", davRoot + "/dir", HttpResponse::withStatus(500));
        // Sending the id here avoids the PROPFIND, so exactly two requests are expected.
        _server->on("MKCOL", davRoot + "/dir", HttpResponse::withStatus(201).header("Velk-FileId", "id1"));
        QVERIFY(_folder->mkdir("dir"));
        auto it = makeItem("dir", INST_TYPE_CHANGE, SyncFileItem::Up, true);
        // The one call with a third argument of true, and the one where a DELETE goes ahead of the
        // MKCOL.
        QCOMPARE(runItemJob(_propagator.data(), it, true), SyncFileItem::Succeeded);
        QCOMPARE(_server->requests().size(), 2);
        QCOMPARE(_server->requests().at(0).verb, QByteArray("DELETE"));
        QCOMPARE(_server->requests().at(1).verb, QByteArray("MKCOL"));
        QVERIFY(hasJournalRecord(_journal.data(), "dir"));
    }

    // Built through the factory instead of runItemJob(), because the test must step in while the
    // request is still pending.
    void deferredAbortAnswersAtOnce()
    {
        _server->on("DELETE", davRoot + "/slow", HttpResponse::silence());
        PropagatorJobFactory factory;
        auto it = makeItem("slow", INST_REMOVE, SyncFileItem::Up);
        QPointer<PropagateItemJob> job
            = factory.createJob(PropagatorJobFactory::RemoteDelete, _propagator.data(), it, false);
        QSignalSpy finished(job.data(), &PropagatorJob::finished);
        QSignalSpy abortFinished(job.data(), &PropagatorJob::abortFinished);
        job->start();
        // Waits for the request to reach the server, so that the abort hits a job in flight and
        // not one that has yet to send.
        QTRY_COMPARE(_server->requests().size(), 1);
        job->abort(PropagatorJob::Deferred);
        // No event loop runs between abort() and this check, so abortFinished must be emitted from
        // within the call.
        QCOMPARE(abortFinished.count(), 1);
        // The job's own end may come later through the event loop, hence the timed wait. It must
        // still leave the active list, and must not report success for a delete that was never
        // answered.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QVERIFY(it->_status != SyncFileItem::Succeeded);
        QVERIFY(_propagator->_activeJobList.isEmpty());
    }
};

// Runs on QCoreApplication: the jobs need an event loop, but no display.
QTEST_GUILESS_MAIN(TestRemoteOperations)
#include "tst_remoteoperations.moc"
