/*
 * Tests how engine signals turn into the sync statuses announced for files and folders. No real
 * sync runs: the tests emit aboutToPropagate, itemCompleted and finished on the engine themselves,
 * in that order, and the engine's tracker reacts. TrackerFixture collects the announcements as
 * short strings, which the tests take out after a step, and it can also ask for the current status
 * of a path. Journal records decide whether an otherwise quiet path reads as OK or NOP. The lists
 * are read right after an emit, so the tracker must announce without waiting for an event loop.
 */
#include "account.h"
#include "syncengine.h"
#include "syncfilestatus.h"
#include "syncfilestatustracker.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testutils.h"

#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// One item of a run. makeItem() uses the first status; the completed one is read by
// scriptedRuns(), which writes it into the item just before announcing completion.
struct StepItem {
    QString file;
    trevl_instructions_e instruction;
    SyncFileItem::Status status; // before propagation
    SyncFileItem::Status completedStatus;
    QString permissions; // server letters; empty: none known
    QString renameTarget;
};

// Makes a file item, also where the path might look like a folder, and leaves completedStatus
// aside.
SyncFileItemPtr makeItem(const StepItem &s)
{
    auto item = SyncFileItemPtr::create();
    item->_file = s.file;
    item->setRenameTarget(s.renameTarget);
    item->_instruction = s.instruction;
    item->_status = s.status;
    item->_type = SyncFileItem::EntryFile;
    // An empty string leaves the permissions null, as they are in a new item, instead of building
    // a set from no letters.
    if (!s.permissions.isEmpty())
        item->_remotePerm = RemotePermissions(s.permissions);
    return item;
}

// One engine with its journal in a temporary folder; records every announced status as
// "relative path:STATUS" ("" for the folder itself).
class TrackerFixture {
public:
    TrackerFixture()
    {
        // The journal is created before the engine, which gets a raw pointer to it and does not
        // own it.
        _journal.reset(new SyncJournalDb(_folder.localPath() + QStringLiteral(".sync_test.db")));
        _engine.reset(new SyncEngine(Account::create(), _folder.localPath(), QStringLiteral("/"), _journal.get()));
        QObject::connect(&tracker(), &SyncFileStatusTracker::fileStatusChanged,
            [this](const QString &systemFileName, SyncFileStatus status) {
                // Cuts the folder path and a leading slash. A file at x/y below the folder becomes
                // "x/y:OK", and the folder itself becomes ":OK".
                QString relative = systemFileName.mid(_folder.path().size());
                if (relative.startsWith(QLatin1Char('/')))
                    relative.remove(0, 1);
                _changes << relative + QLatin1Char(':') + status.toSocketAPIString();
            });
    }

    // A path with a record reads as OK when nothing else is known about it, one without reads as
    // NOP. The default letters lack S, so the path does not count as shared. A failing QVERIFY
    // here ends this helper but not the calling test, though the failure is recorded.
    void addRecord(const QString &path, bool directory, const QString &permissions = QStringLiteral("WDNVCK"))
    {
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = directory ? 2 : 0;
        rec._etag = "e";
        rec._fileId = "00000001inst1";
        rec._modtime = 1500000000;
        rec._remotePerm = RemotePermissions(permissions);
        QVERIFY(_journal->setFileRecord(rec));
    }

    SyncFileStatusTracker &tracker() { return _engine->syncFileStatusTracker(); }
    SyncEngine &engine() { return *_engine; }
    // Hands out the list and empties it in one step, so the next check sees just what was
    // announced since.
    QStringList takeChanges() { return std::exchange(_changes, QStringList()); }
    QString status(const QString &path) { return tracker().fileStatus(path).toSocketAPIString(); }
    SyncFolderFixture &folder() { return _folder; }

private:
    // Members are destroyed in reverse order: the engine goes before the journal it points to, and
    // both before the folder that holds the database.
    SyncFolderFixture _folder;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;
    QStringList _changes;
};

}

// Lets QVector<StepItem> serve as a test data column. The macro specializes a template in the
// global namespace, so it has to stand outside the anonymous one.
Q_DECLARE_METATYPE(QVector<StepItem>)

class TestSyncFileStatusTracker : public QObject {
    Q_OBJECT
private slots:
    void socketStrings_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << int(SyncFileStatus::TagNone) << false << "NOP";
        // The shared mark is added to a real status, not to NOP: a path without a status gives the
        // same string either way.
        QTest::newRow("none shared") << int(SyncFileStatus::TagNone) << true << "NOP";
        QTest::newRow("syncing") << int(SyncFileStatus::TagSyncing) << false << "SYNC";
        QTest::newRow("syncing shared") << int(SyncFileStatus::TagSyncing) << true << "SYNC+SWM";
        QTest::newRow("warning") << int(SyncFileStatus::TagWarning) << false << "IGNORE";
        QTest::newRow("up to date shared") << int(SyncFileStatus::TagUpToDate) << true << "OK+SWM";
        QTest::newRow("error") << int(SyncFileStatus::TagError) << false << "ERROR";
        QTest::newRow("error shared") << int(SyncFileStatus::TagError) << true << "ERROR+SWM";
    }
    void socketStrings()
    {
        QFETCH(int, tag);
        QFETCH(bool, shared);
        QFETCH(QString, expected);
        // The table carries the tag as an int, so it is cast back to the enum here.
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        status.setShared(shared);
        QCOMPARE(status.toSocketAPIString(), expected);
    }

    // Scripted runs: about to propagate, items completed in order, finished; the statuses
    // announced at each step. The journal knows the folders x, x/y and a and the file old.txt.
    void scriptedRuns_data()
    {
        QTest::addColumn<QVector<StepItem>>("items");
        QTest::addColumn<QStringList>("afterPropagate");
        QTest::addColumn<QStringList>("afterCompleted");
        QTest::addColumn<QStringList>("afterFinished");

        const auto done = SyncFileItem::Succeeded;
        const auto unset = SyncFileItem::Unset;
        // Going from no pending item to one makes a folder SYNC, and this passes up to the root.
        // On completion the same path is walked with the count back at zero.
        QTest::newRow("one deep item: the file, then its folders up to the root")
            << QVector<StepItem> { { "x/y/z.txt", INST_NEW, unset, done, "", "" } }
            << QStringList { "x/y/z.txt:SYNC", "x/y:SYNC", "x:SYNC", ":SYNC" }
            << QStringList { "x/y/z.txt:OK", "x/y:OK", "x:OK", ":OK" } << QStringList { ":OK" };
        // The folders already count one pending item when b.txt arrives, so they are not announced
        // again. When a.txt completes, one item is still pending and they stay silent; b.txt then
        // brings them to OK.
        QTest::newRow("a second item in the same folder announces only itself")
            << QVector<StepItem> { { "x/y/a.txt", INST_NEW, unset, done, "", "" },
                   { "x/y/b.txt", INST_SYNC, unset, done, "", "" } }
            << QStringList { "x/y/a.txt:SYNC", "x/y:SYNC", "x:SYNC", ":SYNC", "x/y/b.txt:SYNC" }
            << QStringList { "x/y/a.txt:OK", "x/y/b.txt:OK", "x/y:OK", "x:OK", ":OK" } << QStringList { ":OK" };
        // The first two entries come from marking the parents, root first, while the item still
        // counts as pending, so they read SYNC. Once the count drops, the folders show the
        // warning.
        QTest::newRow("an error shows on the file and as a warning on every folder above")
            << QVector<StepItem> { { "a/b.txt", INST_NEW, unset, SyncFileItem::ItemFailure, "", "" } }
            << QStringList { "a/b.txt:SYNC", "a:SYNC", ":SYNC" }
            << QStringList { ":SYNC", "a:SYNC", "a/b.txt:ERROR", "a:IGNORE", ":IGNORE" } << QStringList { ":IGNORE" };
        // a/n.txt has no journal record, and yet it is announced as OK, so the announced status
        // comes from the item and not from a journal lookup.
        QTest::newRow("instructions that do not propagate change no count")
            << QVector<StepItem> { { "a/n.txt", INST_NONE, unset, unset, "", "" },
                   { "a/i.txt", INST_IGNORE, SyncFileItem::Ignored, SyncFileItem::Ignored, "", "" },
                   { "a/m.txt", INST_METADATA, unset, unset, "", "" } }
            << QStringList { "a/n.txt:OK", "a/i.txt:IGNORE", "a/m.txt:OK" }
            << QStringList { "a/n.txt:OK", "a/i.txt:IGNORE", "a/m.txt:OK" } << QStringList { ":OK" };
        // The letter S in the permissions adds the mark to the file. The root is announced without
        // it.
        QTest::newRow("shared items carry the shared mark")
            << QVector<StepItem> { { "s.txt", INST_NEW, unset, done, "WDS", "" } }
            << QStringList { "s.txt:SYNC+SWM", ":SYNC" } << QStringList { "s.txt:OK+SWM", ":OK" }
            << QStringList { ":OK" };
        QTest::newRow("a failed rename: error under the file path, statuses for the destination")
            << QVector<StepItem> { { "a/old.txt", INST_RENAME, unset, SyncFileItem::ItemFailure, "", "a/new.txt" } }
            << QStringList { "a/new.txt:SYNC", "a:SYNC", ":SYNC" }
            << QStringList { ":SYNC", "a:SYNC", "a/new.txt:OK", "a:IGNORE", ":IGNORE" } << QStringList { ":IGNORE" };
    }
    void scriptedRuns()
    {
        QFETCH(QVector<StepItem>, items);
        QFETCH(QStringList, afterPropagate);
        QFETCH(QStringList, afterCompleted);
        QFETCH(QStringList, afterFinished);

        // A new fixture for each row keeps counts and problems of one run out of the next.
        TrackerFixture f;
        f.addRecord("x", true);
        f.addRecord("x/y", true);
        f.addRecord("a", true);

        SyncFileItemVector vector;
        for (const StepItem &s : items)
            vector << makeItem(s);

        emit f.engine().aboutToPropagate(vector);
        QCOMPARE(f.takeChanges(), afterPropagate);
        for (int i = 0; i < vector.size(); ++i) {
            // The status must be set before the signal, as the tracker reads the result from the
            // item it is handed.
            vector[i]->_status = items[i].completedStatus;
            emit f.engine().itemCompleted(vector[i]);
        }
        QCOMPARE(f.takeChanges(), afterCompleted);
        emit f.engine().finished(true);
        // Finishing announces the root alone. It reads IGNORE if a problem of this run is still
        // known, otherwise OK.
        QCOMPARE(f.takeChanges(), afterFinished);
    }

    void abortedRunClearsCounts()
    {
        TrackerFixture f;
        f.addRecord("d", true);
        SyncFileItemVector vector { makeItem(
            { "d/f.txt", INST_NEW, SyncFileItem::Unset, SyncFileItem::Unset, "", "" }) };
        emit f.engine().aboutToPropagate(vector);
        // Drops the SYNC announcements, so the list taken later holds only what finishing caused.
        f.takeChanges();
        QCOMPARE(f.status("d"), QStringLiteral("SYNC"));

        // No item completed: the counted paths are announced with their real status.
        emit f.engine().finished(false);
        QStringList changes = f.takeChanges();
        QCOMPARE(changes.takeLast(), QStringLiteral(":OK")); // the root, from the running-state change
        // Sorting leaves the order among the counted paths open. The slash (0x2F) sorts before the
        // colon (0x3A), which puts d/f.txt ahead of d.
        changes.sort();
        // The root appears here a second time, as a counted path. The file reads NOP because it
        // has no journal record, while d has one and reads OK.
        QCOMPARE(changes, (QStringList { ":OK", "d/f.txt:NOP", "d:OK" }));
        QCOMPARE(f.status("d"), QStringLiteral("OK"));
    }

    void touchedPathsAndStaleProblems()
    {
        TrackerFixture f;
        f.addRecord("e.txt", false);
        f.addRecord("known.txt", false);

        // Run 1: e.txt fails.
        SyncFileItemVector run1 { makeItem(
            { "e.txt", INST_SYNC, SyncFileItem::Unset, SyncFileItem::FatalFailure, "", "" }) };
        emit f.engine().aboutToPropagate(run1);
        run1.first()->_status = SyncFileItem::FatalFailure;
        emit f.engine().itemCompleted(run1.first());
        emit f.engine().finished(false);
        // The error outlives the end of its run; it is dropped when the next run starts without
        // it.
        QCOMPARE(f.status("e.txt"), QStringLiteral("ERROR"));
        QCOMPARE(f.status(""), QStringLiteral("IGNORE"));
        f.takeChanges();

        // A local change shows as syncing at once and until the next run takes it up.
        f.tracker().slotPathTouched(f.folder().localPath() + QStringLiteral("known.txt"));
        QCOMPARE(f.takeChanges(), QStringList { "known.txt:SYNC" });
        QCOMPARE(f.status("known.txt"), QStringLiteral("SYNC"));

        // Run 2 has nothing to do: the touched path and the stale error are announced again.
        SyncFileItemVector run2;
        emit f.engine().aboutToPropagate(run2);
        // Both files have journal records, so they fall back to OK and not to NOP. The root is
        // announced too, because its warning came from e.txt.
        QCOMPARE(f.takeChanges(), (QStringList { "known.txt:OK", ":OK", "e.txt:OK" }));
        QCOMPARE(f.status("e.txt"), QStringLiteral("OK"));
    }

    void pathRules()
    {
        TrackerFixture f;
        f.addRecord("a", true);
        // The name ab begins with a, so a plain prefix test would wrongly count ab/c as content of
        // the folder a.
        f.addRecord("ab", true);
        f.addRecord("A.txt", false);
        f.addRecord("shared.txt", false, QStringLiteral("WS"));

        QCOMPARE(f.status(""), QStringLiteral("OK"));
        QCOMPARE(f.status("new.txt"), QStringLiteral("NOP"));
        QCOMPARE(f.status("shared.txt"), QStringLiteral("OK+SWM"));

        // These items carry their failure from the start, so they can be completed without
        // changing the status in between.
        SyncFileItemVector vector {
            makeItem({ "ab/c", INST_NEW, SyncFileItem::ItemFailure, SyncFileItem::ItemFailure, "", "" }),
            makeItem({ "A.txt", INST_SYNC, SyncFileItem::ItemFailure, SyncFileItem::ItemFailure, "", "" })
        };
        emit f.engine().aboutToPropagate(vector);
        for (const SyncFileItemPtr &item : qAsConst(vector))
            emit f.engine().itemCompleted(item);

        // The error in ab/c marks ab and the root, never the folder a.
        QCOMPARE(f.status("ab"), QStringLiteral("IGNORE"));
        QCOMPARE(f.status("a"), QStringLiteral("OK"));
        QCOMPARE(f.status(""), QStringLiteral("IGNORE"));
        // Case-sensitive file system: the problem of A.txt is not that of a.txt.
        QCOMPARE(f.status("A.txt"), QStringLiteral("ERROR"));
        // A path without a record reads NOP, which shows that neither the record nor the error of
        // A.txt was matched.
        QCOMPARE(f.status("a.txt"), QStringLiteral("NOP"));

        // Excluded paths are warnings whatever else is known about them.
        const QString excludeList = f.folder().path() + QStringLiteral("-exclude.lst");
        QVERIFY(TestUtils::writeFile(excludeList, "*.tmp\nA.txt\n"));
        f.engine().excludedFiles().addExcludeFilePath(excludeList);
        QVERIFY(f.engine().excludedFiles().reloadExcludeFiles());
        // Nothing else is known about x.tmp; without the pattern it would read NOP like new.txt
        // above.
        QCOMPARE(f.status("x.tmp"), QStringLiteral("IGNORE"));
        // The same path read ERROR a moment ago, so an exclusion wins over a recorded problem.
        QCOMPARE(f.status("A.txt"), QStringLiteral("IGNORE"));
        QFile::remove(excludeList);
    }

    void caseInsensitiveWhereTheFileSystemIs()
    {
        // The variable is set before the fixture is built, so the tracker is created with it
        // already in place.
        TestUtils::ScopedEnv env("VERDANE_TEST_FS_CASE_PRESERVING", "1");
        TrackerFixture f;
        f.addRecord("A.txt", false);
        f.addRecord("a.txt", false);
        SyncFileItemVector vector { makeItem(
            { "A.txt", INST_SYNC, SyncFileItem::ItemFailure, SyncFileItem::ItemFailure, "", "" }) };
        emit f.engine().aboutToPropagate(vector);
        emit f.engine().itemCompleted(vector.first());
        // Only A.txt failed, but its problem is found under a.txt as well. In pathRules(), without
        // the variable, the same lookup finds nothing.
        QCOMPARE(f.status("a.txt"), QStringLiteral("ERROR"));
    }
};

// The tracker needs an application object but no GUI, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestSyncFileStatusTracker)
#include "tst_syncfilestatustracker.moc"
