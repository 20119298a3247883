// Local remove, mkdir and rename jobs on a real folder and a real journal.
#include "account.h"
#include "propagatorjobfactory.h"
#include "propagatorjobs.h"
#include "syncfolderfixture.h"
#include "syncitems.h"
#include "syncjournaldb.h"
#include "testutils.h"
#include "undeletable.h"
#include "verdanepropagator.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Brelo;

// Runs single local jobs and checks what they leave behind in three places: the item's status, the
// files on disk and the journal. A test typically creates files and matching journal records,
// builds an item with makeItem(), passes it to runItemJob() and then compares all three. init()
// and cleanup() give each test and each data row its own folder, journal and propagator, so
// nothing carries over from one to the next.
class TestLocalOperations : public QObject {
    Q_OBJECT

    QScopedPointer<SyncFolderFixture> _folder;
    // The database has a directory of its own, so its files never turn up in the folder being
    // synced.
    QScopedPointer<QTemporaryDir> _dbDir;
    QScopedPointer<SyncJournalDb> _journal;
    QScopedPointer<VerdanePropagator> _propagator;

private slots:
    // QSignalSpy can record a signal's argument only if its type is known to Qt's meta-type
    // system.
    void initTestCase() { qRegisterMetaType<SyncFileItem::Status>(); }

    void init()
    {
        _folder.reset(new SyncFolderFixture);
        _dbDir.reset(new QTemporaryDir);
        QVERIFY(_folder->isValid() && _dbDir->isValid());
        _journal.reset(new SyncJournalDb(_dbDir->path() + "/journal.db"));
        QVERIFY(_journal->isConnected());
        _propagator.reset(new VerdanePropagator(Account::create(), _folder->localPath(), "/", _journal.data()));
    }

    void cleanup()
    {
        // Opposite order to init(): the propagator was given a bare pointer to the journal and
        // goes before it, and the journal goes before the directory that holds its database file.
        _propagator.reset();
        _journal.reset();
        _dbDir.reset();
        _folder.reset();
    }

    void removeFileDropsRecord()
    {
        QVERIFY(_folder->createFile("a.txt", "data"));
        QVERIFY(_journal->setFileRecord(makeRecord("a.txt")));
        QSignalSpy touched(_propagator.data(), &VerdanePropagator::touchedFile);
        auto it = makeItem("a.txt", INST_REMOVE, SyncFileItem::Down);
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QVERIFY(!_folder->exists("a.txt"));
        QVERIFY(!hasJournalRecord(_journal.data(), "a.txt"));
    }

    void removeMissingDirectoryDropsRecords()
    {
        // Nothing is created on disk here. A folder that is already gone counts as removed, and
        // its records must go with it.
        QVERIFY(_journal->setFileRecord(makeRecord("gone", 2)));
        QVERIFY(_journal->setFileRecord(makeRecord("gone/x.txt")));
        // Begins with "gone" but does not lie inside it: the records are to be matched by "gone/",
        // not by the bare name.
        QVERIFY(_journal->setFileRecord(makeRecord("gone2/y.txt")));
        QCOMPARE(runItemJob(_propagator.data(), makeItem("gone", INST_REMOVE, SyncFileItem::Down, true)),
            SyncFileItem::Succeeded);
        QVERIFY(!hasJournalRecord(_journal.data(), "gone"));
        QVERIFY(!hasJournalRecord(_journal.data(), "gone/x.txt"));
        QVERIFY(hasJournalRecord(_journal.data(), "gone2/y.txt"));
    }

    // One locked file deep in the tree forces t/keep and t to stay. Their records must stay with
    // them, while everything that could be deleted loses both file and record.
    void removeTreeKeepsRecordsOfWhatStays()
    {
        const QStringList files { "t/a.txt", "t/keep/f.txt", "t/keep/g.txt", "t/sub/b.txt", "t/z.txt" };
        for (const QString &f : files) {
            QVERIFY(_folder->createFile(f, "data"));
            QVERIFY(_journal->setFileRecord(makeRecord(f)));
        }
        for (const char *d : { "t", "t/keep", "t/sub" })
            QVERIFY(_journal->setFileRecord(makeRecord(d, 2)));
        // A link to a folder outside the tree is removed as a link, never followed.
        QVERIFY(_folder->createFile("outside/precious.txt", "precious"));
        QVERIFY(_folder->symlink(_folder->absolute("outside"), "t/link"));

        // Holds until the end of the function, so the job and all the checks below run with the
        // file locked.
        Undeletable lock(_folder->absolute("t/keep/f.txt"));
        QVERIFY(lock.ok());
        auto it = makeItem("t", INST_REMOVE, SyncFileItem::Down, true);
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::ItemFailure);

        // The message has to begin with the file that could not be deleted. The folders t/keep and
        // t remain only as a consequence and must not add complaints of their own.
        QVERIFY(it->errorString().startsWith("Error removing '" + _folder->absolute("t/keep/f.txt") + "': "));
        QVERIFY(it->errorString().endsWith("; "));
        QVERIFY(!it->errorString().contains("Could not remove folder"));
        QVERIFY(_folder->exists("t/keep/f.txt"));
        QVERIFY(hasJournalRecord(_journal.data(), "t/keep/f.txt"));
        QVERIFY(hasJournalRecord(_journal.data(), "t/keep"));
        QVERIFY(hasJournalRecord(_journal.data(), "t"));
        QCOMPARE(_folder->read("outside/precious.txt"), QByteArray("precious"));
        // exists() follows links and is false for one whose target is missing, so isSymLink() is
        // needed to show that the link itself is gone.
        QVERIFY(!QFileInfo::exists(_folder->absolute("t/link")) && !QFileInfo(_folder->absolute("t/link")).isSymLink());
        for (const char *f : { "t/a.txt", "t/sub/b.txt", "t/z.txt", "t/sub" }) {
            QVERIFY2(!_folder->exists(f), qPrintable(f));
            QVERIFY2(!hasJournalRecord(_journal.data(), f), qPrintable(f));
        }
        // The other file of the locked folder went when it could: as root only f.txt is locked.
        QCOMPARE(hasJournalRecord(_journal.data(), "t/keep/g.txt"), _folder->exists("t/keep/g.txt"));
    }

    void removeLeavesFileChangedSinceDiscovery()
    {
        QVERIFY(_folder->createFile("c.txt", "new content written after discovery", 1600000100));
        QVERIFY(_journal->setFileRecord(makeRecord("c.txt")));
        auto it = makeItem("c.txt", INST_REMOVE, SyncFileItem::Down);
        // The item describes what discovery saw: 4 bytes at 1600000000. The file on disk is 100
        // seconds newer and 35 bytes long, so deleting it would lose content that was never
        // synced.
        it->_modtime = 1600000000;
        it->_size = 4;
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::SoftFailure);
        QVERIFY(_folder->exists("c.txt"));
        QVERIFY(hasJournalRecord(_journal.data(), "c.txt"));
        // The changed file is left for another sync, which can discover it anew.
        QVERIFY(_propagator->_anotherSyncNeeded);

        // As discovery saw it: removed.
        QVERIFY(_folder->setModTime("c.txt", 1600000000));
        // "four" is 4 bytes, so size and time both match the item this time and the removal goes
        // ahead.
        QVERIFY(_folder->createFile("d.txt", "four", 1600000000));
        auto same = makeItem("d.txt", INST_REMOVE, SyncFileItem::Down);
        same->_modtime = 1600000000;
        same->_size = 4;
        QCOMPARE(runItemJob(_propagator.data(), same), SyncFileItem::Succeeded);
        QVERIFY(!_folder->exists("d.txt"));
    }

    void removeToTrash()
    {
        // Beside the synced folder and not in it, so the trash is no part of what is synced.
        // QTemporaryDir replaces the XXXXXX.
        QTemporaryDir home(_folder->path() + "/../trash-home-XXXXXX");
        QVERIFY(home.isValid());
        // The trash is looked up under XDG_DATA_HOME. Unless this is set before the job runs, the
        // folder lands in the real trash of whoever runs the test.
        TestUtils::ScopedEnv dataHome("XDG_DATA_HOME", home.path().toUtf8());
        SyncOptions options;
        options._moveFilesToTrash = true;
        _propagator->setSyncOptions(options);

        QVERIFY(_folder->createFile("dir/in.txt", "data"));
        QVERIFY(_journal->setFileRecord(makeRecord("dir", 2)));
        QVERIFY(_journal->setFileRecord(makeRecord("dir/in.txt")));
        QCOMPARE(runItemJob(_propagator.data(), makeItem("dir", INST_REMOVE, SyncFileItem::Down, true)),
            SyncFileItem::Succeeded);
        QVERIFY(!_folder->exists("dir"));
        QVERIFY(!hasJournalRecord(_journal.data(), "dir/in.txt"));
        // The folder arrives in the trash as a whole, with its file still inside it.
        QVERIFY(QFile::exists(home.path() + "/Trash/files/dir/in.txt"));

        // Nothing there: nothing goes to the trash, the record still goes.
        QVERIFY(_journal->setFileRecord(makeRecord("nothing.txt")));
        QCOMPARE(runItemJob(_propagator.data(), makeItem("nothing.txt", INST_REMOVE, SyncFileItem::Down)),
            SyncFileItem::Succeeded);
        QVERIFY(!hasJournalRecord(_journal.data(), "nothing.txt"));
        // Still only the folder from the first removal: the missing file must not leave an empty
        // entry behind.
        QCOMPARE(QDir(home.path() + "/Trash/files").entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList { "dir" });
    }

    void mkdir_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("fileInTheWay");
        QTest::addColumn<int>("status");
        // True when a folder stands at p/d after the job, whether the job made it or found it
        // there; mkdir() expects a journal record in exactly these cases.
        QTest::addColumn<bool>("dirCreated");
        QTest::addColumn<bool>("conflictCopy");
        QTest::newRow("new") << int(INST_NEW) << false << int(SyncFileItem::Succeeded) << true << false;
        QTest::newRow("existing folder") << int(INST_NEW) << false << int(SyncFileItem::Succeeded) << true << false;
        QTest::newRow("type change deletes the file")
            << int(INST_TYPE_CHANGE) << true << int(SyncFileItem::Succeeded) << true << false;
        QTest::newRow("conflict keeps the file as a copy")
            << int(INST_CONFLICT) << true << int(SyncFileItem::Conflicted) << true << true;
        // Without a type change or a conflict the job has no leave to touch the file, so it fails
        // and the file keeps its content.
        QTest::newRow("new over a file leaves it")
            << int(INST_NEW) << true << int(SyncFileItem::ItemFailure) << false << false;
    }

    void mkdir()
    {
        QFETCH(int, instruction);
        QFETCH(bool, fileInTheWay);
        QFETCH(int, status);
        QFETCH(bool, dirCreated);
        QFETCH(bool, conflictCopy);

        if (fileInTheWay)
            QVERIFY(_folder->createFile("p/d", "file content"));
        // This row has the same columns as "new" and differs only by its tag. If the tag is
        // renamed in the table but not here, the row quietly becomes a second "new".
        if (QByteArray(QTest::currentDataTag()) == "existing folder")
            QVERIFY(_folder->mkdir("p/d"));
        QSignalSpy touched(_propagator.data(), &VerdanePropagator::touchedFile);
        auto it = makeItem("p/d", trevl_instructions_e(instruction), SyncFileItem::Down, true);
        it->setEtag("server-etag");
        // The last argument is true for the type change row alone, the one case where the file
        // goes without a copy being kept.
        QCOMPARE(int(runItemJob(_propagator.data(), it, instruction == INST_TYPE_CHANGE)), status);
        QCOMPARE(QFileInfo(_folder->absolute("p/d")).isDir(), dirCreated);

        // Starts out invalid and stays so when the journal has no such path, which is what the
        // failing row expects.
        SyncJournalFileRecord rec;
        _journal->getFileRecord(QStringLiteral("p/d"), &rec);
        QCOMPARE(rec.isValid(), dirCreated);
        if (dirCreated) {
            // Not the item's "server-etag": the stored value differs from it, so a later
            // comparison of the two still finds a change.
            QCOMPARE(rec._etag, QByteArray("_invalid_"));
            QCOMPARE(rec._inode, _folder->inode("p/d"));
            QVERIFY(!touched.isEmpty());
            QCOMPARE(touched.last().first().toString(), _folder->absolute("p/d"));
        } else {
            QCOMPARE(it->errorString(), "could not create folder " + _folder->absolute("p/d"));
            QCOMPARE(_folder->read("p/d"), QByteArray("file content"));
        }
        // The copy keeps the "d" at the start of its name, and QDir::Files keeps the new folder d
        // itself out of the list.
        const QStringList copies = QDir(_folder->absolute("p")).entryList({ "d*conflicted copy*" }, QDir::Files);
        QCOMPARE(copies.size(), conflictCopy ? 1 : 0);
        if (conflictCopy)
            QCOMPARE(_folder->read("p/" + copies.first()), QByteArray("file content"));
    }

    void renameFileMovesRecord()
    {
        QVERIFY(_folder->createFile("old.txt", "data"));
        QVERIFY(_journal->setFileRecord(makeRecord("old.txt", 0, "SHA1:abc")));
        auto it = makeItem("old.txt", INST_RENAME, SyncFileItem::Down);
        it->setRenameTarget("new name.txt");
        // Differs from the checksum in the record on purpose. A rename leaves the content alone,
        // so the record's "SHA1:abc" has to move along and the item's value must not replace it.
        it->setChecksumHeader("SHA1:other");
        QSignalSpy touched(_propagator.data(), &VerdanePropagator::touchedFile);
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QCOMPARE(_folder->read("new name.txt"), QByteArray("data"));
        QVERIFY(!_folder->exists("old.txt"));
        QCOMPARE(it->_file, QString("new name.txt"));
        QCOMPARE(touched.count(), 2);
        QVERIFY(!hasJournalRecord(_journal.data(), "old.txt"));
        SyncJournalFileRecord rec;
        _journal->getFileRecord(QStringLiteral("new name.txt"), &rec);
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:abc"));
        QCOMPARE(rec._inode, _folder->inode("new name.txt"));
    }

    // A plain POSIX rename() silently replaces an existing target, so the job has to notice b.txt
    // itself. The different contents show that neither file was overwritten.
    void renameNeverReplacesAnExistingFile()
    {
        QVERIFY(_folder->createFile("a.txt", "a"));
        QVERIFY(_folder->createFile("b.txt", "b"));
        QVERIFY(_journal->setFileRecord(makeRecord("a.txt")));
        auto it = makeItem("a.txt", INST_RENAME, SyncFileItem::Down);
        it->setRenameTarget("b.txt");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::ItemFailure);
        QCOMPARE(_folder->read("a.txt"), QByteArray("a"));
        QCOMPARE(_folder->read("b.txt"), QByteArray("b"));
        QVERIFY(hasJournalRecord(_journal.data(), "a.txt"));
    }

    void renameAlreadyDoneMovesOnlyTheRecord()
    {
        QVERIFY(_folder->createFile("moved/x.txt", "data"));
        QVERIFY(_journal->setFileRecord(makeRecord("before/x.txt", 0, "MD5:1")));
        auto it = makeItem("moved/x.txt", INST_RENAME, SyncFileItem::Down);
        // The file already lies at its target and only the journal still has the old path. The job
        // has to find the record by _originalFile and must not look for before/x.txt on disk.
        it->_originalFile = "before/x.txt";
        it->setRenameTarget("moved/x.txt");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QVERIFY(!hasJournalRecord(_journal.data(), "before/x.txt"));
        SyncJournalFileRecord rec;
        _journal->getFileRecord(QStringLiteral("moved/x.txt"), &rec);
        QCOMPARE(rec._checksumHeader, QByteArray("MD5:1"));
    }

    void renameFolderRewritesBlackList()
    {
        QVERIFY(_folder->createFile("dir/sub/f.txt", "data"));
        // Only entries beginning with "dir/" belong to the folder: "dir/sub/" becomes
        // "folder/sub/" and "dir/" becomes "folder/". "dir" without the slash and "dirx/" stay as
        // they are, and so does the order.
        _journal->setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { "dir/sub/", "dir/", "dir", "dirx/", "other/" });
        auto it = makeItem("dir", INST_RENAME, SyncFileItem::Down, true);
        it->setRenameTarget("folder");
        QCOMPARE(runItemJob(_propagator.data(), it), SyncFileItem::Succeeded);
        QVERIFY(QFileInfo(_folder->absolute("folder/sub")).isDir());
        bool ok = false;
        QCOMPARE(_journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ "folder/sub/", "folder/", "dir", "dirx/", "other/" }));
        QVERIFY(ok);
        // No record was set for "dir", and the rename must not make one up for the new name.
        QVERIFY(!hasJournalRecord(_journal.data(), "folder"));
    }

    void abortRequestedDoesNothing()
    {
        QVERIFY(_folder->createFile("a.txt", "data"));
        _propagator->_abortRequested = 1;
        PropagatorJobFactory factory;
        auto it = makeItem("a.txt", INST_REMOVE, SyncFileItem::Down);
        // Created and started by hand because runItemJob() hands back a final status, and here
        // none is expected.
        QScopedPointer<PropagateItemJob> job(
            factory.createJob(PropagatorJobFactory::LocalRemove, _propagator.data(), it, false));
        QSignalSpy finished(job.data(), &PropagatorJob::finished);
        job->start();
        // Read directly after start() with no event loop in between, so it covers what start()
        // itself does: no finished signal and no deletion.
        QCOMPARE(finished.count(), 0);
        QVERIFY(_folder->exists("a.txt"));
    }
};

// The guiless main creates only a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(TestLocalOperations)
#include "tst_localoperations.moc"
