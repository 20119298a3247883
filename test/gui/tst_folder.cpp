// The sync folder's run cycle with the real engine, journal and the loopback test server, and
// the mapping of engine outcomes to the folder's status.

#include "folder.h"

#include "basicauthcredentials.h"
#include "configfile.h"
#include "logger.h"
#include "syncfolderfixture.h"
#include "testserver.h"
#include "testutils.h"

#include <QtTest>

#include <QStandardPaths>

using namespace Brelo;

namespace {

// How many requests of the method the server has logged.
int requestsWithMethod(TestServer &server, const QString &method)
{
    // A comparison gives 0 or 1, so adding it counts the matches. An entry without a method reads
    // as an empty string and is not counted.
    int n = 0;
    for (const QJsonValue &v : server.requestLog())
        n += v.toObject().value(QStringLiteral("method")).toString() == method;
    return n;
}

// One account on a fresh test server and one folder syncing a temporary directory with its root.
struct FolderSetup {
    // The folder gets a raw pointer to the account state, so it is declared after it and destroyed
    // first. Both signal handlers store this, so the object must stay where it is once start() has
    // run.
    TestServer server;
    SyncFolderFixture local;
    AccountPtr account;
    AccountStatePtr accountState;
    std::unique_ptr<Folder> folder;
    QList<SyncResult::Status> states; // at every syncStateChange
    // Grows with each syncFinished. Waiting for it to exceed an earlier value works for any number
    // of runs on the same setup.
    int finishedCount = 0;
    SyncResult lastResult;

    // Returns a bool because QVERIFY needs a function without a return value; callers wrap the
    // call instead. The handlers are connected after the folder is built, so states holds nothing
    // from its construction. Nothing syncs until run() or startSync() is called.
    bool start(const QString &alias = QStringLiteral("f"))
    {
        if (!server.start()) {
            qWarning() << server.errorString();
            return false;
        }
        account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        // The account has no login of its own here, so the name used in the DAV paths is set by
        // hand to the one the server knows.
        account->setDavUser(server.login());
        accountState = AccountStatePtr(new AccountState(account));
        FolderDefinition def;
        def.alias = alias;
        def.localPath = local.localPath();
        def.targetPath = QStringLiteral("/");
        def.journalPath = def.defaultJournalPath(account);
        folder.reset(new Folder(def, accountState.data()));
        QObject::connect(folder.get(), &Folder::syncStateChange, [this] { states << folder->syncResult().status(); });
        QObject::connect(folder.get(), &Folder::syncFinished, [this](const SyncResult &r) {
            ++finishedCount;
            lastResult = r;
        });
        return true;
    }

    // One run from startSync to the delayed syncFinished.
    bool run()
    {
        // Clears the statuses so that a test sees those of this run. lastResult is not cleared and
        // keeps the previous result until syncFinished replaces it. The return value is false if
        // the run has not finished after 90 seconds.
        states.clear();
        const int before = finishedCount;
        folder->startSync();
        return QTest::qWaitFor([&] { return finishedCount > before; }, 90000);
    }

    // The log is named after the last directory of the local path. That path ends in a slash, so
    // splitting it leaves an empty last part and the name is the one before it: /tmp/abc/ gives
    // four parts, and index 2 yields abc_sync.log.
    QString runLog() const
    {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        const QStringList parts = local.localPath().split(QLatin1Char('/'));
        return QString::fromUtf8(
            TestUtils::readFile(dir + QLatin1Char('/') + parts.at(parts.size() - 2) + QStringLiteral("_sync.log")));
    }
};

}

// A folder whose account points at a closed port: for what happens before and after the engine.
struct OfflineFolder {
    // Fills in the definition but leaves making the Folder to the test, which can change the
    // definition first.
    SyncFolderFixture local;
    AccountStatePtr state;
    FolderDefinition def;

    explicit OfflineFolder(const QString &alias)
    {
        AccountPtr account = Account::create();
        // Nothing is expected to answer on this loopback port, so a request fails without a server
        // or an outside network.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        state = AccountStatePtr(new AccountState(account));
        def.alias = alias;
        def.localPath = local.localPath();
        def.targetPath = QStringLiteral("/");
        // A file name without a directory, made distinct by the alias. missingLocalFolder()
        // replaces it with a full path.
        def.journalPath = QStringLiteral(".sync_") + alias + QStringLiteral(".db");
    }
};

// Most of the work happens in the event loop: startSync() returns before the engine runs, so tests
// act in that gap or wait for syncFinished. The upload age, the schedule delay and the full scan
// interval are static and shared by the tests, so a test that changes one sets it back at its end.
class TestFolder : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    QTemporaryDir _dataDir;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        // QStandardPaths reads this variable on Linux for the data location. With it the run logs
        // that runLog() looks for land in a temporary directory.
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        // Files written by the test are at once old enough to upload.
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void successfulPass()
    {
        FolderSetup s;
        QVERIFY(s.start());
        QVERIFY(s.local.createFile(QStringLiteral("up.txt"), "local content"));
        QVERIFY(TestUtils::writeFile(s.server.filesPath(QStringLiteral("down.txt")), "server content"));
        QVERIFY(s.server.touch(QStringLiteral("down.txt")));
        // Planted before the run, so that the empty list read afterwards shows that the run
        // cleared it.
        s.folder->journalDatabase().setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("big/") });

        QCOMPARE(s.folder->syncResult().status(), SyncResult::NotYetStarted);
        QVERIFY(s.run());

        // The list is compared as a whole, so an extra or repeated status change fails the test as
        // well as a missing one.
        QCOMPARE(s.states,
            QList<SyncResult::Status>({ SyncResult::SyncPrepare, SyncResult::SyncRunning, SyncResult::Success }));
        QCOMPARE(s.lastResult.status(), SyncResult::Success);
        QCOMPARE(s.lastResult.errorStrings(), QStringList());
        QCOMPARE(s.folder->failedSyncsInARow(), 0);
        // One file went down and one went up, so a run that worked in a single direction would not
        // pass.
        QCOMPARE(s.local.read(QStringLiteral("down.txt")), QByteArray("server content"));
        QCOMPARE(TestUtils::readFile(s.server.filesPath(QStringLiteral("up.txt"))), QByteArray("local content"));
        // a successful run settles the folders that waited on the white list
        bool ok = false;
        QCOMPARE(s.folder->journalDatabase().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
            QStringList());
        // The flag tells a list that is really empty from one that could not be read.
        QVERIFY(ok);

        const QString log = s.runLog();
        QVERIFY2(log.startsWith(s.folder->path() + QLatin1Char('\n')), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("#=#=#=# Syncrun started ")));
        QVERIFY(log.contains(QStringLiteral("#=#=#=#=# Propagation starts ")));
        // The checks begin at the double bar, so whatever the line has before it does not matter.
        // The fields after it are the file, the instruction and the direction.
        QVERIFY(log.contains(QStringLiteral("||up.txt|INST_NEW|Up|")));
        QVERIFY(log.contains(QStringLiteral("||down.txt|INST_NEW|Down|")));
        QVERIFY(log.contains(QStringLiteral("#=#=#=# Syncrun finished ")));
    }

    void failedPassThenRecovery()
    {
        FolderSetup s;
        QVERIFY(s.start());
        // The path is a pattern, and a single dot matches any path. The fault stays in place for
        // both failing runs until clearFaults() removes it.
        QVERIFY(s.server.failRequests(QStringLiteral("PROPFIND"), QStringLiteral("."), 503, 0));
        QVERIFY(s.run());
        QCOMPARE(s.lastResult.status(), SyncResult::Error);
        QVERIFY(!s.lastResult.errorStrings().isEmpty());
        QCOMPARE(s.folder->failedSyncsInARow(), 1);

        // Nothing was repaired, so the counter goes on from 1 to 2. The successful run below takes
        // it back to 0.
        QVERIFY(s.run());
        QCOMPARE(s.folder->failedSyncsInARow(), 2);

        QVERIFY(s.server.clearFaults());
        QVERIFY(s.run());
        QCOMPARE(s.lastResult.status(), SyncResult::Success);
        // the errors of earlier runs do not stick to a good one
        QCOMPARE(s.lastResult.errorStrings(), QStringList());
        QCOMPARE(s.folder->failedSyncsInARow(), 0);
    }

    // The folder manager queues a folder again while it runs: the running pass keeps its errors.
    void queuedDuringRunKeepsErrors()
    {
        FolderSetup s;
        QVERIFY(s.start());
        QVERIFY(s.server.failRequests(QStringLiteral("PROPFIND"), QStringLiteral("."), 500, 0));
        QList<SyncResult::Status> afterPrepare;
        QStringList errorsAfterPrepare;
        // The dispatcher is one object for the whole process, so the handler filters by alias. The
        // folder is passed as context to end the connection when it dies; without that the handler
        // would outlive this test and react to later folders, which use the same alias.
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::syncError, s.folder.get(),
            [&](const QString &folder, const QString &, ErrorCategory) {
                if (folder != s.folder->alias())
                    return;
                // Queues the folder from inside the error report, while its run is still going.
                // Status and errors are read right away, before later events of the run could
                // change them.
                s.folder->prepareToSync();
                afterPrepare << s.folder->syncResult().status();
                errorsAfterPrepare = s.folder->syncResult().errorStrings();
            });
        s.states.clear();
        const int before = s.finishedCount;
        // The steps of run() are written out here because prepareToSync() has to come between
        // startSync() and the first turn of the event loop.
        s.folder->startSync();
        s.folder->prepareToSync(); // before the engine even started
        QCOMPARE(s.folder->syncResult().status(), SyncResult::SyncPrepare);
        QVERIFY(QTest::qWaitFor([&] { return s.finishedCount > before; }, 90000));

        QVERIFY(!afterPrepare.isEmpty());
        QVERIFY(!afterPrepare.contains(SyncResult::NotYetStarted));
        // The error that triggered the handler must still be listed after prepareToSync(); a reset
        // would have emptied the list.
        QVERIFY(!errorsAfterPrepare.isEmpty());
        QCOMPARE(s.lastResult.status(), SyncResult::Error);

        // once idle, queueing resets the result as before
        s.folder->prepareToSync();
        QCOMPARE(s.folder->syncResult().status(), SyncResult::NotYetStarted);
        QCOMPARE(s.folder->syncResult().errorStrings(), QStringList());
    }

    void passWithIgnoredFiles()
    {
        FolderSetup s;
        QVERIFY(s.start());
        QVERIFY(s.local.createFile(QStringLiteral("notes.swp"), "editor swap"));
        // An ordinary file beside the ignored one shows that the run still uploads what it should.
        QVERIFY(s.local.createFile(QStringLiteral("kept.txt"), "kept"));
        QVERIFY(s.run());
        QCOMPARE(s.lastResult.status(), SyncResult::SuccessWithIgnored);
        QVERIFY(!QFile::exists(s.server.filesPath(QStringLiteral("notes.swp"))));
        QVERIFY(QFile::exists(s.server.filesPath(QStringLiteral("kept.txt"))));
        // SuccessWithIgnored counts as a good run and does not raise the counter.
        QCOMPARE(s.folder->failedSyncsInARow(), 0);
        // ignored items are not written to the run log
        QVERIFY(!s.runLog().contains(QStringLiteral("notes.swp")));
    }

    void abortedPass()
    {
        FolderSetup s;
        QVERIFY(s.start());
        QVERIFY(s.local.createFile(QStringLiteral("slow.bin"), QByteArray(1000, 'x')));
        // Holds back the answer to the upload, so the run is still busy when it is terminated. The
        // path is a pattern, hence the escaped dot.
        QVERIFY(s.server.addFault(QJsonObject { { QStringLiteral("method"), QStringLiteral("PUT") },
            { QStringLiteral("path"), QStringLiteral("slow\\.bin") }, { QStringLiteral("delay"), 30 } }));
        s.states.clear();
        const int before = s.finishedCount;
        s.folder->startSync();
        QVERIFY(QTest::qWaitFor([&] { return s.states.contains(SyncResult::SyncRunning); }, 30000));
        // SyncRunning alone does not mean that the upload has begun. Waiting until the server has
        // logged the PUT makes the abort hit an open transfer.
        QVERIFY(QTest::qWaitFor([&] { return requestsWithMethod(s.server, QStringLiteral("PUT")) > 0; }, 30000));
        QVERIFY(s.folder->isBusy());
        s.folder->slotTerminateSync();
        // The request to abort shows at once, while the run itself ends later. By then the status
        // has become Error, and the abort counts as a failed run.
        QCOMPARE(s.folder->syncResult().status(), SyncResult::AbortRequested);
        QVERIFY(QTest::qWaitFor([&] { return s.finishedCount > before; }, 20000));
        QCOMPARE(s.lastResult.status(), SyncResult::Error);
        QVERIFY(!s.lastResult.errorStrings().isEmpty());
        QCOMPARE(s.folder->failedSyncsInARow(), 1);
        QVERIFY(!s.folder->isBusy());
    }

    // A terminate that comes after the folder started but before its engine did (the user forces
    // another folder just then) stops the run: the engine never starts and the run ends aborted.
    void terminatedBeforeTheEngineStarts()
    {
        FolderSetup s;
        QVERIFY(s.start());
        // Empties the request log, so that a PROPFIND counted below can only come from this run.
        QVERIFY(s.server.clearLog());
        s.states.clear();
        const int before = s.finishedCount;
        s.folder->startSync();
        // startSync() has returned but the engine waits for the event loop, so the folder is not
        // busy yet. This is the gap in which the terminate must work.
        QVERIFY(!s.folder->isBusy());
        s.folder->slotTerminateSync();
        QCOMPARE(s.folder->syncResult().status(), SyncResult::AbortRequested);
        // The aborted run still has to emit syncFinished, or whoever waits for the folder would
        // wait forever.
        QVERIFY(QTest::qWaitFor([&] { return s.finishedCount > before; }, 20000));
        QCOMPARE(s.lastResult.status(), SyncResult::Error);
        QCOMPARE(s.lastResult.errorStrings(), QStringList { QStringLiteral("The synchronization was aborted.") });
        QVERIFY(!s.folder->isBusy());
        QVERIFY2(requestsWithMethod(s.server, QStringLiteral("PROPFIND")) == 0, "the engine started after all");

        // The next run is a normal one.
        QVERIFY(s.run());
        QCOMPARE(s.lastResult.status(), SyncResult::Success);
    }

    // With a reliable watcher and the periodic full scan switched off, runs after the first read
    // only what the watcher reported and what failed before.
    void localDiscoveryFollowsWatcherAndFailures()
    {
        TestUtils::ScopedEnv interval("VERDANE_FULL_LOCAL_DISCOVERY_INTERVAL", "-1");
        // Has to come after the variable is set and before the folder is made, so that an interval
        // kept from an earlier test does not apply.
        Folder::resetFullLocalDiscoveryIntervalForTesting();
        FolderSetup s;
        QVERIFY(s.start());
        // Without the watcher the folder would not hear of b.txt, and the wait for its change
        // signal below would time out.
        s.folder->registerFolderWatcher();
        SyncEngine &engine = s.folder->engine();
        QVERIFY(s.local.createFile(QStringLiteral("a.txt"), "a"));
        QVERIFY(s.run());
        QCOMPARE(s.lastResult.status(), SyncResult::Success);
        // The first run has no earlier one to build on, so it reads the whole tree.
        QCOMPARE(engine.lastLocalDiscoveryStyle(), FullScan);

        QSignalSpy changed(s.folder.get(), &Folder::watchedFileChangedExternally);
        QVERIFY(s.local.createFile(QStringLiteral("b.txt"), "b"));
        // The event must have reached the folder before the next run starts, otherwise b.txt would
        // not be among the listed paths.
        QVERIFY(changed.wait(10000));
        QCOMPARE(changed.first().first().toString(), s.folder->path() + QStringLiteral("b.txt"));

        // the upload fails: the path stays listed for the next run
        QVERIFY(s.server.failRequests(QStringLiteral("PUT"), QStringLiteral("b\\.txt"), 500, 0));
        // Asks the engine right after startSync(), when the paths for this run are set but the
        // engine has not begun. The answer is kept in ok and the run is awaited first, so even a
        // mismatch does not leave a run going when the lambda returns.
        auto runAndCheck = [&](const QByteArray &path, bool listed) {
            s.states.clear();
            const int before = s.finishedCount;
            s.folder->startSync();
            const bool ok = engine.shouldDiscoverLocally(path) == listed;
            return QTest::qWaitFor([&] { return s.finishedCount > before; }, 90000) && ok;
        };
        QVERIFY(runAndCheck("b.txt", true));
        QCOMPARE(engine.lastLocalDiscoveryStyle(), ListedPathsOnly);
        QVERIFY(!QFile::exists(s.server.filesPath(QStringLiteral("b.txt"))));
        QCOMPARE(s.lastResult.status(), SyncResult::Error);

        QVERIFY(s.server.clearFaults());
        // The failed upload left one entry in the blacklist, hence the 1. While it is there the
        // file could be held back instead of being tried again.
        QCOMPARE(s.folder->slotWipeErrorBlacklist(), 1); // retry at once
        // No new change was reported for b.txt. It is listed because its upload failed in the run
        // before.
        QVERIFY(runAndCheck("b.txt", true));
        QVERIFY(QFile::exists(s.server.filesPath(QStringLiteral("b.txt"))));
        QVERIFY(runAndCheck("b.txt", false)); // forgotten after the good run
        QCOMPARE(engine.lastLocalDiscoveryStyle(), ListedPathsOnly);

        // lost changes: the next run reads the whole tree again
        QVERIFY(QMetaObject::invokeMethod(s.folder.get(), "slotNextSyncFullLocalDiscovery"));
        // No one reported this path, so it can be due for discovery only because the run covers
        // the whole tree.
        QVERIFY(runAndCheck("anything", true));
        QCOMPARE(engine.lastLocalDiscoveryStyle(), FullScan);
        Folder::resetFullLocalDiscoveryIntervalForTesting();
    }

    void watcherEvents()
    {
        FolderSetup s;
        QVERIFY(s.start());
        QVERIFY(s.local.createFile(QStringLiteral("synced.txt"), "s"));
        QVERIFY(s.run());
        QCOMPARE(s.lastResult.status(), SyncResult::Success);

        // The spies are made after the first run, so its signals are not counted. No watcher is
        // registered in this test; events are passed to the slot by hand, which makes the counts
        // exact.
        QSignalSpy changed(s.folder.get(), &Folder::watchedFileChangedExternally);
        QSignalSpy schedule(s.folder.get(), &Folder::scheduleThisFolderRequested);
        QSignalSpy messages(Logger::instance(), &Logger::optionalGuiLog);

        // outside the folder, and the run's own unchanged file: nothing
        s.folder->slotWatchedPathChanged(QStringLiteral("/elsewhere/x"));
        s.folder->slotWatchedPathChanged(s.folder->path() + QStringLiteral("synced.txt"));
        QCOMPARE(changed.count(), 0);

        // a real edit
        QVERIFY(s.local.appendToFile(QStringLiteral("synced.txt"), "more"));
        s.folder->slotWatchedPathChanged(s.folder->path() + QStringLiteral("synced.txt"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(messages.count(), 0);

        // a new folder the user had excluded before
        s.folder->journalDatabase().setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("old/") });
        // The list holds old/ with a slash, while the watcher reports the directory without one.
        // The folder has to match the two.
        QVERIFY(s.local.mkdir(QStringLiteral("old")));
        s.folder->slotWatchedPathChanged(s.folder->path() + QStringLiteral("old"));
        QCOMPARE(changed.count(), 2);
        // The new directory is reported in both ways: as a change, which raises that count to 2,
        // and as a message to the user.
        QCOMPARE(messages.count(), 1);
        QVERIFY(
            messages.first().at(1).toString().startsWith(QStringLiteral("The folder %1 was created but was excluded")
                                                             .arg(s.folder->path() + QStringLiteral("old"))));

        // a burst of events schedules the folder once
        QVERIFY(schedule.wait(10000));
        // Gives a second request time to arrive. The edit and the new directory were both
        // accepted, yet they must lead to one signal.
        QTest::qWait(100);
        QCOMPARE(schedule.count(), 1);
    }

    // Files too young to upload make the engine ask for a follow-up run every time; the folder
    // honours three in a row and then leaves it to the folder manager.
    void followUpRunsAtMostThreeInARow()
    {
        // the delay is taken when the folder is made
        Folder::setScheduleSelfDelayForTesting(std::chrono::milliseconds(1));
        FolderSetup s;
        QVERIFY(s.start());
        int requests = 0;
        connect(s.folder.get(), &Folder::scheduleThisFolderRequested, this, [&](Folder *f) {
            QCOMPARE(f, s.folder.get());
            ++requests;
        });
        const qint64 oldAge = SyncEngine::minimumFileAgeForUpload;
        // One hour in milliseconds, far longer than the test takes, so young.txt is too young in
        // all five runs.
        SyncEngine::minimumFileAgeForUpload = 3600 * 1000;
        QVERIFY(s.local.createFile(QStringLiteral("young.txt"), "still being written"));
        // The number of requests after each run. The counter of follow-up runs goes on to 4 and 5,
        // but the requests stay at 3.
        const QList<int> expected = { 1, 2, 3, 3, 3 };
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY(s.run());
            QCOMPARE(s.folder->engine().anotherSyncNeeded(), FollowUpSoon);
            QCOMPARE(s.folder->followUpSyncsInARow(), i + 1);
            QTest::qWait(20); // the 1 ms schedule-self timer, when started, has fired
            QCOMPARE(requests, expected.at(i));
        }
        SyncEngine::minimumFileAgeForUpload = 0;
        // With the age limit at 0 the file uploads and no follow-up is needed, which puts the
        // counter back to 0.
        QVERIFY(s.run());
        QCOMPARE(s.folder->followUpSyncsInARow(), 0);
        QVERIFY(QFile::exists(s.server.filesPath(QStringLiteral("young.txt"))));
        SyncEngine::minimumFileAgeForUpload = oldAge;
        Folder::setScheduleSelfDelayForTesting(std::nullopt);
    }

    void scheduleSoonCoalesces()
    {
        FolderSetup s;
        QVERIFY(s.start());
        // The folder made by start() already has its delay, so this value applies to the second
        // folder built below.
        Folder::setScheduleSelfDelayForTesting(std::chrono::milliseconds(50));
        // the delay is taken when the folder is made
        FolderDefinition def = s.folder->definition();
        def.alias = QStringLiteral("coalesce");
        Folder folder(def, s.accountState.data());
        int requests = 0;
        connect(&folder, &Folder::scheduleThisFolderRequested, this, [&] { ++requests; });
        // Three requests fall into one 50 ms delay, the last about 20 ms after the first. They
        // must end in a single signal.
        folder.scheduleThisFolderSoon();
        folder.scheduleThisFolderSoon();
        QTest::qWait(20);
        folder.scheduleThisFolderSoon();
        QVERIFY(QTest::qWaitFor([&] { return requests > 0; }, 5000));
        // Twice the delay, so a second timer started by the later calls would have fired by now.
        QTest::qWait(100);
        QCOMPARE(requests, 1);
        Folder::setScheduleSelfDelayForTesting(std::nullopt);
    }

    void chunkSizesFromEnvironment_data()
    {
        // An empty value leaves the configured default in place. The first row lists those
        // defaults, and the other rows show how given values and defaults are fitted to each
        // other.
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<QByteArray>("minimum");
        QTest::addColumn<QByteArray>("maximum");
        QTest::addColumn<QByteArray>("duration");
        QTest::addColumn<QList<qint64>>("expected"); // initial, min, max, target duration

        QTest::newRow("configured defaults") << QByteArray() << QByteArray() << QByteArray() << QByteArray()
                                             << QList<qint64> { 10000000, 1000000, 100000000, 60000 };
        // The initial size is kept and the limits give way to it: a minimum of 8000000 above an
        // initial 5000000 becomes 5000000, while the default maximum already fits.
        QTest::newRow("minimum above initial is lowered")
            << QByteArray("5000000") << QByteArray("8000000") << QByteArray() << QByteArray()
            << QList<qint64> { 5000000, 5000000, 100000000, 60000 };
        // The same rule at the other end: a maximum of 2000000 is raised to the initial 5000000.
        // The default minimum of 1000000 lies below that and stays.
        QTest::newRow("maximum below initial is raised")
            << QByteArray("5000000") << QByteArray() << QByteArray("2000000") << QByteArray("100")
            << QList<qint64> { 5000000, 1000000, 5000000, 100 };
        // The initial size reads as 0, and the default minimum of 1000000 is then above it and is
        // lowered to 0 as well. The maximum keeps its default.
        QTest::newRow("unparsable reads as 0") << QByteArray("lots") << QByteArray() << QByteArray() << QByteArray("x")
                                               << QList<qint64> { 0, 0, 100000000, 0 };
    }

    void chunkSizesFromEnvironment()
    {
        QFETCH(QByteArray, initial);
        QFETCH(QByteArray, minimum);
        QFETCH(QByteArray, maximum);
        QFETCH(QByteArray, duration);
        QFETCH(QList<qint64>, expected);
        // The variables have to be set before startSync(), which is when the engine gets its
        // options.
        TestUtils::ScopedEnv e1("VERDANE_CHUNK_SIZE", initial);
        TestUtils::ScopedEnv e2("VERDANE_MIN_CHUNK_SIZE", minimum);
        TestUtils::ScopedEnv e3("VERDANE_MAX_CHUNK_SIZE", maximum);
        TestUtils::ScopedEnv e4("VERDANE_TARGET_CHUNK_UPLOAD_DURATION", duration);

        FolderSetup s;
        QVERIFY(s.start());
        Folder &folder = *s.folder;
        int finished = 0;
        connect(&folder, &Folder::syncFinished, this, [&] { ++finished; });
        folder.startSync();
        // Read straight after startSync(). This shows that the options are in place before the
        // engine starts.
        const SyncOptions opt = folder.engine().syncOptions();
        QCOMPARE(qint64(opt._initialChunkSize), expected.at(0));
        QCOMPARE(qint64(opt._minChunkSize), expected.at(1));
        QCOMPARE(qint64(opt._maxChunkSize), expected.at(2));
        QCOMPARE(opt._targetChunkUploadDuration, expected.at(3));
        QVERIFY(opt._parallelNetworkJobs);
        // Waits for the run to end, so that the folder is not destroyed in the middle of it.
        QVERIFY(QTest::qWaitFor([&] { return finished > 0; }, 60000));
    }

    // Saving moves the definition, it never copies it into a second group.
    void settingsNeverInBothGroups()
    {
        // QSettings takes a slash in a key as a step into a subgroup. The alias is therefore
        // stored as my__SLASH__folder, the name looked up below.
        OfflineFolder offline(QStringLiteral("my/folder"));
        AccountStatePtr state = offline.state;
        FolderDefinition def = offline.def;
        def.targetPath = QStringLiteral("/docs");
        {
            std::unique_ptr<QSettings> settings(state->settings());
            // Puts the definition into the group that the folder will not use, so the first save
            // has something to move. The inner block closes these settings before the folder
            // writes its own.
            settings->beginGroup(QStringLiteral("Multifolders"));
            FolderDefinition::save(*settings, def);
            settings->endGroup();
        }
        Folder folder(def, state.data());
        // From here on the folder saves into Folders instead of Multifolders.
        folder.setSaveBackwardsCompatible(true);
        QSignalSpy paused(&folder, &Folder::syncPausedChanged);
        // Pausing also saves the definition: the check below finds it in Folders before
        // saveToSettings() is called.
        folder.setSyncPaused(true);
        folder.setSyncPaused(true); // no change, no second signal
        QCOMPARE(paused.count(), 1);
        QCOMPARE(folder.syncResult().status(), SyncResult::Paused);

        // Opens the settings anew on each call and returns the groups that hold the alias. Two
        // names in the list would mean a copy was left behind.
        auto groupsWithAlias = [&] {
            std::unique_ptr<QSettings> settings(state->settings());
            QStringList found;
            for (const QString &group : { QStringLiteral("Folders"), QStringLiteral("Multifolders") }) {
                settings->beginGroup(group);
                if (settings->childGroups().contains(QStringLiteral("my__SLASH__folder")))
                    found << group;
                settings->endGroup();
            }
            return found;
        };
        QCOMPARE(groupsWithAlias(), QStringList { QStringLiteral("Folders") });
        // Saving again with nothing to move must leave the definition where it is.
        folder.saveToSettings();
        QCOMPARE(groupsWithAlias(), QStringList { QStringLiteral("Folders") });
        {
            std::unique_ptr<QSettings> settings(state->settings());
            settings->beginGroup(QStringLiteral("Folders"));
            FolderDefinition loaded;
            // Loading takes the escaped group name and must give back the alias with its slash,
            // along with the paused state set above.
            FolderDefinition::load(*settings, QStringLiteral("my__SLASH__folder"), &loaded);
            QCOMPARE(loaded.alias, def.alias);
            QCOMPARE(loaded.paused, true);
            QCOMPARE(loaded.targetPath, QStringLiteral("/docs"));
        }
        folder.removeFromSettings();
        QCOMPARE(groupsWithAlias(), QStringList());
    }

    void missingLocalFolder()
    {
        OfflineFolder offline(QStringLiteral("missing"));
        FolderDefinition def = offline.def;
        // The directory is named but not created. The journal lies beside it in the existing
        // directory, so its location is not the cause of the error.
        def.localPath = offline.local.localPath() + QStringLiteral("gone/");
        def.journalPath = offline.local.localPath() + QStringLiteral("journal.db");
        Folder folder(def, offline.state.data());
        // The status is set while the folder is constructed; no run is needed to find the problem.
        QCOMPARE(folder.syncResult().status(), SyncResult::SetupError);
        QCOMPARE(folder.syncResult().errorStrings(),
            QStringList { QStringLiteral("Local folder %1 does not exist.").arg(def.localPath) });
        QCOMPARE(folder.path(), def.localPath);
    }

    // How the end of a run sets the status, driven through the folder's own slots.
    void statusFromOutcome_data()
    {
        // The rows fix which outcome wins. An error text beats both the success flag and a pause,
        // a pause beats plain success, and ignored files matter only when the run succeeded.
        // genericError marks the failures without a text, for which the folder supplies its own.
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("trevlUnavailable");
        QTest::addColumn<bool>("ignoredItem");
        QTest::addColumn<bool>("paused");
        // Stored as an int, so the enum does not have to be known to the meta type system.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("genericError");

        QTest::newRow("clean") << true << QString() << false << false << false << int(SyncResult::Success) << false;
        QTest::newRow("error text despite success")
            << true << "boom" << false << false << false << int(SyncResult::Error) << false;
        QTest::newRow("failed without text")
            << false << QString() << false << false << false << int(SyncResult::Error) << true;
        QTest::newRow("failed with text")
            << false << "boom" << false << false << false << int(SyncResult::Error) << false;
        QTest::newRow("core unavailable")
            << true << QString() << true << false << false << int(SyncResult::Error) << false;
        QTest::newRow("ignored files") << true << QString() << false << true << false
                                       << int(SyncResult::SuccessWithIgnored) << false;
        QTest::newRow("failed with ignored files")
            << false << QString() << false << true << false << int(SyncResult::Error) << true;
        QTest::newRow("paused during the run")
            << true << QString() << false << false << true << int(SyncResult::Paused) << false;
        QTest::newRow("error wins over pause")
            << true << "boom" << false << false << true << int(SyncResult::Error) << false;
    }

    void statusFromOutcome()
    {
        QFETCH(bool, success);
        QFETCH(QString, error);
        QFETCH(bool, trevlUnavailable);
        QFETCH(bool, ignoredItem);
        QFETCH(bool, paused);
        QFETCH(int, status);
        QFETCH(bool, genericError);

        OfflineFolder offline(QStringLiteral("table"));
        Folder folder(offline.def, offline.state.data());

        // Errors and completed items are passed in before slotSyncFinished, in the order a run
        // would report them. Q_ARG compares type names as text, so the namespace has to be written
        // as in the slot's declaration.
        if (!error.isEmpty())
            QVERIFY(QMetaObject::invokeMethod(
                &folder, "slotSyncError", Q_ARG(QString, error), Q_ARG(Brelo::ErrorCategory, General)));
        if (trevlUnavailable)
            QVERIFY(QMetaObject::invokeMethod(&folder, "slotTrevlUnavailable"));
        if (ignoredItem) {
            SyncFileItemPtr item(new SyncFileItem);
            item->_file = QStringLiteral("x.swp");
            item->_instruction = INST_IGNORE;
            item->_status = SyncFileItem::Ignored;
            QVERIFY(QMetaObject::invokeMethod(&folder, "slotItemCompleted", Q_ARG(Brelo::SyncFileItemPtr, item)));
        }
        // The pause comes before the end of the run, so slotSyncFinished has to respect it when it
        // sets the final status.
        if (paused)
            folder.setSyncPaused(true);
        QVERIFY(QMetaObject::invokeMethod(&folder, "slotSyncFinished", Q_ARG(bool, success)));

        QCOMPARE(int(folder.syncResult().status()), status);
        // The texts are compared as whole lists, so a given error must not be joined by the
        // generic one. Rows with neither, such as the unavailable core, check the status alone.
        if (genericError)
            QCOMPARE(folder.syncResult().errorStrings(), QStringList { QStringLiteral("The synchronization failed.") });
        else if (!error.isEmpty())
            QCOMPARE(folder.syncResult().errorStrings(), QStringList { error });
        // Success and SuccessWithIgnored leave the counter at 0. Other outcomes make it 1, and
        // that includes a run that ends as Paused.
        const bool good = status == SyncResult::Success || status == SyncResult::SuccessWithIgnored;
        QCOMPARE(folder.failedSyncsInARow(), good ? 0 : 1);
    }
};

// Runs with a QCoreApplication: the tests need an event loop for timers and network, but no
// display.
QTEST_GUILESS_MAIN(TestFolder)
#include "tst_folder.moc"
