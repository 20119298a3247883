// The folder manager: loading, the registry, the scheduler's rules and one-run-at-a-time runs
// against the loopback test server, removal; and the folder's remote poll, questions,
// discovered folders and watcher events.

#include "folderman.h"

#include "basicauthcredentials.h"
#include "configfile.h"
#include "folderprompts.h"
#include "logger.h"
#include "registryaccountid.h"
#include "syncfolderfixture.h"
#include "testserver.h"
#include "testutils.h"

#include <QtTest>

#include <QPointer>
#include <QStandardPaths>

using namespace Brelo;

namespace {

// Drives the folder manager and its folders with real journals and settings, against a loopback
// server or a port that refuses connections. The helpers first make accounts that are already
// Connected, plain definitions and scripted answers; the cases then add folders and watch the
// queue, the settings and the files. Configuration, accounts and the prompts instance are
// process-wide, so initTestCase() redirects the configuration once and init() resets the rest
// before each case. Cases that inspect the queue mostly switch syncing off first, because a
// started run would take its folder out of it.
class TestAccountState : public AccountState {
public:
    using AccountState::AccountState;
    // Goes through the slot that takes a connection check's result instead of setting a state, so
    // listeners of stateChanged see an ordinary transition.
    void setConnected() { slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList()); }
    // Leaves the Connected state. A later setConnected() then counts as a real reconnection.
    void setDisconnected() { slotConnectionValidatorResult(ConnectionValidator::Undefined, QStringList()); }
};

// An account that is Connected without asking anything; with a server it has real credentials.
AccountStatePtr makeAccount(const QString &id, TestServer *server = nullptr)
{
    // The id is checked, not assigned. The cases look into settings groups under literal ids such
    // as "0", so accounts made in another order have to stop the program at once.
    AccountPtr account = Account::create();
    // The registry numbers the accounts of a case from 0 in the order they are made.
    if (takeRegistryId(account, true) != id)
        qFatal("account id %s asked for, %s given", qPrintable(id), qPrintable(account->id()));
    if (server) {
        account->setUrl(server->url());
        account->setCredentials(new BasicAuthCredentials(server->basicAuthorization()));
        account->setDavUser(server->login());
    } else {
        // Nothing listens there: a run fails at once.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        account->setCredentials(new BasicAuthCredentials("Basic dGVzdDp0ZXN0"));
    }
    auto state = new TestAccountState(account);
    // The state becomes Connected before a case can connect to its signals, so this first
    // transition schedules no folder. The cases queue their folders themselves.
    state->setConnected();
    // Cases that cast the result back to TestAccountState rely on the concrete type created here.
    return AccountStatePtr(state);
}

// The journal path stays empty unless the caller sets it afterwards, and the default target covers
// the whole server root.
FolderDefinition definition(const QString &alias, const QString &localPath, const QString &target = QStringLiteral("/"))
{
    FolderDefinition def;
    def.alias = alias;
    def.localPath = localPath;
    def.targetPath = target;
    return def;
}

// Answers the folder's questions as the test says and records them.
class ScriptedPrompts : public FolderPrompts {
public:
    // A case that sets no answer behaves as if the user had closed the question.
    Answer answer = Answer::Closed;
    QStringList titles;
    // Keeps just the title; the texts and button labels are not compared in these cases.
    Answer askWarning(const QString &title, const QString &, const QString &, const QString &) override
    {
        titles << title;
        return answer;
    }
    // Declines whatever the scripted answer is, so a retry question cannot repeat an operation
    // here.
    bool askRetry(const QString &title, const QString &) override
    {
        titles << title;
        return false;
    }
};

// QCOMPARE wants the same type on both sides, and the expected values are written as QList.
QList<Folder *> queue(const FolderMan &man)
{
    const QQueue<Folder *> q = man.scheduleQueue();
    return QList<Folder *>(q);
}

QStringList list(Folder *f, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    QStringList l = f->journalDatabase().getSelectiveSyncList(type, &ok);
    // Sorted so that a comparison does not depend on the order in which the journal returns the
    // rows.
    l.sort();
    return l;
}

}

class TestFolderMan : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    // Both directories belong to the test object and so outlive every case.
    QTemporaryDir _dataDir;

    // Takes the plain alias and escapes it itself, as the stored group names are escaped. The
    // lambda runs only when the account's group exists, since && stops at the first false.
    static bool inSettings(const QString &accountId, const QString &group, const QString &alias)
    {
        // The settings object is opened inside "Accounts", so its child groups are the account
        // ids.
        auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        return s->childGroups().contains(accountId) && [&] {
            s->beginGroup(accountId);
            s->beginGroup(group);
            return s->childGroups().contains(FolderDefinition::escapeAlias(alias));
        }();
    }

private slots:
    void initTestCase()
    {
        // This has to come before any access to the settings, because init() deletes the whole
        // "Accounts" group. If it fails, Qt Test runs none of the cases, and the user's own
        // configuration is not touched.
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        // Lets a file be uploaded right after a case has created it; runsOneAfterTheOther()
        // expects up.txt on the server after the first run.
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void init()
    {
        // Drops the accounts of the previous case, so that makeAccount() gets ids from "0" upwards
        // again.
        AccountManager::instance()->shutdown();
        // An empty key makes QSettings remove everything in the current group.
        ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->remove(QString());
        // A failed check leaves a case early, before it resets the instance itself. The pointer
        // would then still refer to a ScriptedPrompts object on a stack frame that is gone.
        FolderPrompts::setInstance(nullptr);
    }

    void pauseRule_data()
    {
        // Times are in milliseconds. The rows agree with 50 times the square root of the run's
        // duration, capped at 60000, less the time since the run ended: for 1000 ms, 50 * 31.62
        // gives 1581.
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("sinceDone");
        QTest::addColumn<qint64>("pause");
        // The root of zero would mean no wait at all, yet 100 ms remain. queueRules() finds the
        // same value in the start timer.
        QTest::newRow("no run yet") << qint64(0) << qint64(0) << qint64(100);
        QTest::newRow("1 s run") << qint64(1000) << qint64(0) << qint64(1581);
        // 50 * sqrt(10000) is 5000, and 2000 of these have already passed.
        QTest::newRow("10 s run ended 2 s ago") << qint64(10000) << qint64(2000) << qint64(3000);
        QTest::newRow("1 min run") << qint64(60000) << qint64(0) << qint64(12247);
        // The order of the steps shows here: about 94868 is first capped to 60000, then 10000 is
        // subtracted. Subtracting first would leave 84868 and the cap would give 60000.
        QTest::newRow("1 h run ended 10 s ago") << qint64(3600000) << qint64(10000) << qint64(50000);
        QTest::newRow("long ago") << qint64(10000) << qint64(70000) << qint64(1);
        // 5000 - 5000 is 0, but the result is 1, as it is for the negative difference in the row
        // above.
        QTest::newRow("exactly over") << qint64(10000) << qint64(5000) << qint64(1);
        QTest::newRow("day-long run clamps") << qint64(86400000) << qint64(0) << qint64(60000);
    }

    void pauseRule()
    {
        QFETCH(qint64, duration);
        QFETCH(qint64, sinceDone);
        QFETCH(qint64, pause);
        QCOMPARE(FolderMan::pauseBeforeNextSync(duration, sinceDone), pause);
    }

    void retryTable_data()
    {
        QTest::addColumn<qint64>("sinceDone");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("followUp");
        QTest::addColumn<int>("reason");
        using R = FolderMan::TimeReason;
        // Two hours in milliseconds. retryTable() passes the same number as a literal, so the two
        // have to be changed together.
        const qint64 force = 7200000;
        QTest::newRow("fresh success") << qint64(20000) << 0 << int(NoFollowUp) << int(R::None);
        // The limit itself does not count as passed; one millisecond more does. The failure rows
        // below have the same strict boundary at 10000 and 60000.
        QTest::newRow("force interval exactly") << force << 0 << int(NoFollowUp) << int(R::None);
        QTest::newRow("force interval passed") << force + 1 << 0 << int(NoFollowUp) << int(R::Forced);
        QTest::newRow("1 failure at 10 s") << qint64(10000) << 1 << int(NoFollowUp) << int(R::None);
        QTest::newRow("1 failure after 10 s") << qint64(10001) << 1 << int(NoFollowUp) << int(R::Retry);
        // The wait grows with the failures: 30 s would do after one failure, but not after two.
        QTest::newRow("2 failures after 10 s") << qint64(30000) << 2 << int(NoFollowUp) << int(R::None);
        QTest::newRow("2 failures at 60 s") << qint64(60000) << 2 << int(NoFollowUp) << int(R::None);
        QTest::newRow("2 failures after 60 s") << qint64(60001) << 2 << int(NoFollowUp) << int(R::Retry);
        // A third failure ends the quick retries. An hour is far beyond both waits and still
        // inside the force interval, so nothing is due.
        QTest::newRow("3 failures much later") << qint64(3600000) << 3 << int(NoFollowUp) << int(R::None);
        // A requested later follow-up brings the retry back in spite of three failures.
        QTest::newRow("3 failures, follow-up later") << qint64(60001) << 3 << int(FollowUpLater) << int(R::Retry);
        // Without any failure the follow-up needs just the short wait of 10 s.
        QTest::newRow("follow-up later, no failure") << qint64(10001) << 0 << int(FollowUpLater) << int(R::Retry);
        QTest::newRow("follow-up soon is not a retry") << qint64(100000) << 0 << int(FollowUpSoon) << int(R::None);
    }

    void retryTable()
    {
        QFETCH(qint64, sinceDone);
        QFETCH(int, failed);
        QFETCH(int, followUp);
        QFETCH(int, reason);
        // The enums travel through the table as int, which spares registering them as meta types,
        // and are compared as int again here.
        QCOMPARE(int(FolderMan::timeScheduleReason(sinceDone, failed, AnotherSyncNeeded(followUp), 7200000)), reason);
    }

    void registryAddAndLookup()
    {
        FolderMan man;
        SyncFolderFixture a, b;
        AccountStatePtr acc0 = makeAccount(QStringLiteral("0"));
        AccountStatePtr acc1 = makeAccount(QStringLiteral("1"));

        // Target "/Photos" differs from the other folders' root target, which the server path
        // checks below depend on.
        Folder *docs
            = man.addFolder(acc0.data(), definition(QStringLiteral("docs"), a.localPath(), QStringLiteral("/Photos")));
        // The alias is taken by a folder of another account. Aliases are unique across accounts
        // because the manager looks folders up by alias alone.
        Folder *docs1 = man.addFolder(acc1.data(), definition(QStringLiteral("docs"), a.localPath()));
        Folder *docs2 = man.addFolder(acc1.data(), definition(QStringLiteral("docs"), b.localPath()));
        // An empty alias becomes the bare number: "1", where "docs" became "docs1".
        Folder *empty = man.addFolder(acc1.data(), definition(QString(), b.localPath()));
        QVERIFY(docs && docs1 && docs2 && empty);
        QCOMPARE(docs1->alias(), QStringLiteral("docs1"));
        QCOMPARE(docs2->alias(), QStringLiteral("docs2"));
        QCOMPARE(empty->alias(), QStringLiteral("1"));
        QCOMPARE(man.folder(QStringLiteral("docs2")), docs2);
        QCOMPARE(man.folder(QString()), nullptr);

        // The second folder on a's path goes to "Multifolders"; the first stays in "Folders".
        QVERIFY(inSettings(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("docs")));
        QVERIFY(inSettings(QStringLiteral("1"), QStringLiteral("Multifolders"), QStringLiteral("docs1")));
        // The definition is in one group only; in both, it would be loaded twice.
        QVERIFY(!inSettings(QStringLiteral("1"), QStringLiteral("Folders"), QStringLiteral("docs1")));

        // Paths: the folder's root with or without "/", but not a sibling sharing the prefix.
        QCOMPARE(man.folderForPath(docs->cleanPath()), docs); // first in alias order
        QCOMPARE(man.folderForPath(docs->cleanPath() + QStringLiteral("/")), docs);
        QCOMPARE(man.folderForPath(docs->cleanPath() + QStringLiteral("/x/y.txt")), docs);
        // The prefix has to end at a "/" for a match, or a neighbouring directory's files would be
        // taken for this folder's.
        QCOMPARE(man.folderForPath(docs->cleanPath() + QStringLiteral("2/x")), nullptr);
        // Case-sensitive file system: another case is another file.
        QCOMPARE(man.folderForPath(docs->cleanPath().toUpper() + QStringLiteral("/x")), nullptr);
        {
            // For this block the lookup behaves as on a file system that ignores case, and the
            // path that found nothing above now finds the folder.
            TestUtils::ScopedEnv env("VERDANE_TEST_FS_CASE_PRESERVING", "1");
            QCOMPARE(man.folderForPath(docs->cleanPath().toUpper() + QStringLiteral("/x")), docs);
        }

        // Server paths map only below "remotePath/".
        QVERIFY(a.createFile(QStringLiteral("x.jpg"), "x"));
        QCOMPARE(man.findFileInLocalFolders(QStringLiteral("/Photos/x.jpg"), acc0->account()),
            QStringList { QDir::cleanPath(a.absolute(QStringLiteral("x.jpg"))) });
        // The remote side needs the same care: "/Photos2" begins like "/Photos" but does not lie
        // below it.
        QCOMPARE(man.findFileInLocalFolders(QStringLiteral("/Photos2/x.jpg"), acc0->account()), QStringList());
        // Three folders of this account map the server root: one on a's path, two on b's. Just one
        // path comes back, because x.jpg exists in a and not in b.
        QCOMPARE(man.findFileInLocalFolders(QStringLiteral("x.jpg"), acc1->account()),
            QStringList { QDir::cleanPath(a.absolute(QStringLiteral("x.jpg"))) });

        // Unloading returns the number of folders, here the four added above.
        QCOMPARE(man.unloadAndDeleteAllFolders(), 4);
        QVERIFY(man.map().isEmpty());
    }

    // Definitions of both groups of every given account load; an old-layout definition does not
    // stop the others; settings of unknown accounts are ignored.
    void loadEveryDefinition()
    {
        SyncFolderFixture a, b, c, d;
        AccountStatePtr acc0 = makeAccount(QStringLiteral("0"));
        AccountStatePtr acc1 = makeAccount(QStringLiteral("1"));
        // The alias may stay empty, since the default name follows from the account and the
        // target; both match those of folder "a" below.
        const QString defaultJournal = definition(QString(), a.localPath()).defaultJournalPath(acc0->account());
        {
            auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            // A group such as "0/Folders" opens two levels at once, and a single endGroup() closes
            // both again.
            auto write = [&](const QString &group, const QString &alias, const QString &local, const QString &journal) {
                s->beginGroup(group);
                FolderDefinition def = definition(alias, local);
                def.journalPath = journal;
                FolderDefinition::save(*s, def);
                s->endGroup();
            };
            // The journal name decides what happens on load. An empty one gets the default, names
            // beginning otherwise are replaced by one starting with ".sync_", and ".sync_keep.db"
            // is kept.
            write(QStringLiteral("0/Folders"), QStringLiteral("a"), a.localPath(), QString());
            write(QStringLiteral("0/Folders"), QStringLiteral("b"), b.localPath(), QStringLiteral("._sync_old.db"));
            write(QStringLiteral("0/Folders"), QStringLiteral("c"), c.localPath(), QStringLiteral("old_journal.db"));
            write(QStringLiteral("0/Folders"), QStringLiteral("d"), d.localPath(), QStringLiteral(".sync_keep.db"));
            // Shares its path with folder "a" but belongs to another account and lies in the other
            // group.
            write(QStringLiteral("1/Multifolders"), QStringLiteral("e"), a.localPath(), QString());
            write(QStringLiteral("7/Folders"), QStringLiteral("stranger"), a.localPath(), QString());
        }
        // Puts a real file behind folder "c"'s stored journal name, so that its removal can be
        // seen.
        QVERIFY(c.createFile(QStringLiteral("old_journal.db"), "old"));
        SyncFolderFixture outside;
        QVERIFY(outside.createFile(QStringLiteral("journal.db"), "not ours"));
        {
            auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            s->beginGroup(QStringLiteral("1/Folders"));
            FolderDefinition def = definition(QStringLiteral("f"), b.localPath());
            // An absolute path outside the folder. Such a file could belong to anything, so
            // replacing the journal name must not delete it.
            def.journalPath = outside.absolute(QStringLiteral("journal.db"));
            FolderDefinition::save(*s, def);
        }

        FolderMan man;
        QSignalSpy listChanged(&man, &FolderMan::folderListChanged);
        const int loaded = man.setupFolders({ acc0, acc1 });
        // The registry is a QMap, so its keys come in alias order whatever order they were loaded
        // in.
        QCOMPARE(man.map().keys(), (QStringList { "a", "b", "c", "d", "e", "f" }));
        QCOMPARE(loaded, 6);
        QVERIFY(!listChanged.isEmpty());
        QCOMPARE(man.map().keys(), (QStringList { "a", "b", "c", "d", "e", "f" }));
        QCOMPARE(man.folder(QStringLiteral("a"))->definition().journalPath, defaultJournal);
        QVERIFY(man.folder(QStringLiteral("b"))->definition().journalPath.startsWith(QLatin1String(".sync_")));
        QCOMPARE(man.folder(QStringLiteral("d"))->definition().journalPath, QStringLiteral(".sync_keep.db"));
        QVERIFY(man.folder(QStringLiteral("c"))->definition().journalPath.startsWith(QLatin1String(".sync_")));
        QCOMPARE(man.folder(QStringLiteral("e"))->accountState(), acc1.data());
        // The old journal inside the folder is gone, the one outside it stays.
        QVERIFY(!c.exists(QStringLiteral("old_journal.db")));
        QVERIFY(outside.exists(QStringLiteral("journal.db")));
        // Every connected folder was queued in loading order.
        QCOMPARE(man.scheduleQueue().size(), 4);
        man.setSyncEnabled(false);
    }

    void migrationWithoutAccountGroups()
    {
        FolderMan man;
        // init() emptied the settings, so there is nothing to load for this account. The answer is
        // a count of zero, and so it is for the call without accounts.
        QCOMPARE(man.setupFolders({ makeAccount(QStringLiteral("0")) }), 0);
        QCOMPARE(man.setupFolders(), 0);
    }

    // Per-folder files of very old versions: each good one becomes a folder of the first
    // account with its black list moved into the journal; an obsolete one is skipped.
    void migrateOldFolderFiles()
    {
        SyncFolderFixture a, b;
        // configPath() already ends in a separator, so the name is appended directly.
        const QString dir = ConfigFile().configPath() + QStringLiteral("folders");
        QVERIFY(QDir().mkpath(dir));
        auto writeOld = [&](const QString &name, const QString &local, const QString &backend) {
            // The file name has no extension and is at the same time the name of the group inside.
            // The object is destroyed when the lambda returns, which writes the file before the
            // manager reads it.
            QSettings old(dir + QLatin1Char('/') + name, QSettings::IniFormat);
            old.beginGroup(name);
            old.setValue(QStringLiteral("localPath"), local);
            old.setValue(QStringLiteral("targetPath"), QStringLiteral("/docs"));
            // A file without this key is what the case uses as the obsolete one.
            if (!backend.isEmpty())
                old.setValue(QStringLiteral("backend"), backend);
            old.setValue(QStringLiteral("blackList"), QStringList { QStringLiteral("skip/") });
        };
        writeOld(QStringLiteral("good"), a.localPath(), QStringLiteral("verdane"));
        writeOld(QStringLiteral("obsolete"), b.localPath(), QString());

        FolderMan man;
        // With syncing off the migrated folder stays in the queue, where it is checked below.
        man.setSyncEnabled(false);
        AccountStatePtr acc = makeAccount(QStringLiteral("0"));
        QCOMPARE(man.setupFolders({ acc }), 1);
        Folder *f = man.folder(QStringLiteral("good"));
        QVERIFY(f);
        QCOMPARE(f->remotePath(), QStringLiteral("/docs"));
        // The list came from the old file and must now be readable from the folder's journal.
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncBlackList), QStringList { QStringLiteral("skip/") });
        // The key has left the old file, so the list is not kept in two places that could drift
        // apart.
        QCOMPARE(QSettings(dir + QStringLiteral("/good"), QSettings::IniFormat)
                     .allKeys()
                     .contains(QStringLiteral("good/blackList")),
            false);
        QVERIFY(inSettings(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("good")));
        QCOMPARE(queue(man), QList<Folder *> { f });
        man.unloadAndDeleteAllFolders();
        // init() clears only the "Accounts" settings. Old files left here would be found by a
        // later case that calls setupFolders().
        QVERIFY(QDir(dir).removeRecursively());
    }

    void queueRules()
    {
        FolderMan man;
        man.setSyncEnabled(false);
        SyncFolderFixture a, b;
        AccountStatePtr acc = makeAccount(QStringLiteral("0"));
        // A plain AccountState that never receives a connection result, so it is not Connected.
        AccountStatePtr offline(new AccountState(Account::create()));
        Folder *fa = man.addFolder(acc.data(), definition(QStringLiteral("a"), a.localPath()));
        Folder *fb = man.addFolder(acc.data(), definition(QStringLiteral("b"), b.localPath()));
        Folder *off = man.addFolder(offline.data(), definition(QStringLiteral("off"), b.localPath()));
        QSignalSpy queueChanged(&man, &FolderMan::scheduleQueueChanged);

        // A folder that cannot sync is refused at once: it is not queued and does not start the
        // timer either.
        man.scheduleFolder(off);
        QVERIFY(man.scheduleQueue().isEmpty());
        QVERIFY(!man.isStartSyncTimerActive());

        man.scheduleFolder(fa);
        man.scheduleFolder(fb);
        QCOMPARE(queueChanged.count(), 2);
        // Without a previous run the first queued folder starts about 100 ms later.
        QVERIFY(man.isStartSyncTimerActive());
        // The timer runs although syncing is off. The switch does not prevent scheduling, it
        // prevents a run from starting.
        QCOMPARE(man.startSyncTimerInterval(), 100);
        // The folder is already queued: it keeps its place and no second signal is sent.
        man.scheduleFolder(fa);
        QCOMPARE(queueChanged.count(), 2);
        QCOMPARE(queue(man), (QList<Folder *> { fa, fb }));
        // Moves the queued folder to the front instead of adding it a second time.
        man.scheduleFolderNext(fb);
        QCOMPARE(queue(man), (QList<Folder *> { fb, fa }));

        // Disables are counted: one enable does not undo two, nor does a poll reply.
        man.setSyncEnabled(false);
        // Syncing was switched off at the top of the case and once more just now, so one disable
        // is still open after this.
        man.setSyncEnabled(true);
        QVERIFY(!man.syncEnabled());
        fa->etagRetreived(QStringLiteral("\"etag\""));
        QVERIFY(!man.syncEnabled());
        // Twice the 100 ms interval, so the timer had time to fire; still no folder started and
        // both remain queued.
        QTest::qWait(200);
        QCOMPARE(man.currentSyncFolder(), nullptr);
        QCOMPARE(man.scheduleQueue().size(), 2);

        // Going offline takes the account's folders out of the queue.
        connect(acc.data(), &AccountState::stateChanged, &man, &FolderMan::slotAccountStateChanged);
        // The cast is valid because makeAccount() created the object with this type.
        static_cast<TestAccountState *>(acc.data())->setDisconnected();
        QVERIFY(man.scheduleQueue().isEmpty());
    }

    // A Connected report that repeats the last one is no reconnection: a folder that synced
    // within the poll interval is not queued again, a running one keeps its result.
    void repeatedConnectedReport()
    {
        FolderMan man;
        SyncFolderFixture a;
        AccountStatePtr acc = makeAccount(QStringLiteral("0"));
        auto state = static_cast<TestAccountState *>(acc.data());
        // Syncing stays enabled here, since the case needs a real run and its result.
        Folder *fa = man.addFolder(acc.data(), definition(QStringLiteral("a"), a.localPath()));
        connect(acc.data(), &AccountState::stateChanged, &man, &FolderMan::slotAccountStateChanged);

        // A real reconnection queues the folder; its run fails against the closed port.
        state->setDisconnected();
        // The account was Connected from the start, so it had to go offline first for this to be a
        // transition.
        state->setConnected();
        QCOMPARE(queue(man), QList<Folder *> { fa });
        QTRY_COMPARE_WITH_TIMEOUT(fa->syncResult().status(), SyncResult::Error, 30000);
        // The result can be visible before the manager lets go of the folder, so the end of the
        // run is waited for separately.
        QTRY_COMPARE(man.currentSyncFolder(), nullptr);

        // The same report again: the folder synced just now and is left alone.
        emit acc->stateChanged(AccountState::Connected);
        QVERIFY(man.scheduleQueue().isEmpty());
        QCOMPARE(fa->syncResult().status(), SyncResult::Error);

        // Nor is a running folder's result reset by it.
        man.setSyncEnabled(false);
        state->setDisconnected();
        state->setConnected();
        // With syncing off the reconnection can be seen in the queue without racing against the
        // start timer.
        QCOMPARE(queue(man), QList<Folder *> { fa });
        man.setSyncEnabled(true);
        QTRY_COMPARE(man.currentSyncFolder(), fa);
        // The status is read, the signal sent and the status read again without returning to the
        // event loop, so the run itself cannot change it in between.
        const SyncResult::Status during = fa->syncResult().status();
        emit acc->stateChanged(AccountState::Connected);
        QCOMPARE(fa->syncResult().status(), during);
        QVERIFY(man.scheduleQueue().isEmpty());
        // The run has to end before the folder, the account and the directory go out of scope.
        QTRY_COMPARE_WITH_TIMEOUT(man.currentSyncFolder(), nullptr, 30000);
    }

    // The two mid-run questions and their answers.
    void questions_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("tableCleared");
        QTest::addColumn<bool>("restore");
        using A = FolderPrompts::Answer;
        // Confirming the deletion lets the run go on: nothing is cancelled and the journal keeps
        // its record. For the backup question the same answer means no restore.
        QTest::newRow("delete") << int(A::Destructive) << false << false << false;
        // Keeping the files cancels the run, clears the journal's file table and the stored etag,
        // and queues the folder again.
        QTest::newRow("restore") << int(A::Accept) << true << true << true;
        // Closing the question cancels like "restore" does, but leaves the journal alone and
        // queues nothing.
        QTest::newRow("closed") << int(A::Closed) << true << false << true;
    }

    void questions()
    {
        QFETCH(int, answer);
        QFETCH(bool, cancel);
        QFETCH(bool, tableCleared);
        QFETCH(bool, restore);
        ScriptedPrompts prompts;
        prompts.answer = FolderPrompts::Answer(answer);
        FolderPrompts::setInstance(&prompts);

        FolderMan man;
        man.setSyncEnabled(false);
        SyncFolderFixture a;
        AccountStatePtr acc = makeAccount(QStringLiteral("0"));
        Folder *f = man.addFolder(acc.data(), definition(QStringLiteral("a"), a.localPath()));
        SyncJournalFileRecord record;
        // One stored record is enough: whether it can still be read tells whether the table was
        // cleared.
        record._path = "kept.txt";
        record._etag = "e1";
        record._fileId = "id1";
        record._type = 0;
        QVERIFY(f->journalDatabase().setFileRecord(record));
        // Gives the folder an etag, without which the check for an empty one below would pass in
        // every row.
        f->etagRetreivedFromSyncEngine(QStringLiteral("\"root\""));

        // With the prompt turned off no question is asked and the cancel flag stays false, so the
        // removal goes ahead.
        ConfigFile().setPromptDeleteFiles(false);
        bool answerCancel = false;
        f->slotAboutToRemoveAllFiles(SyncFileItem::Down, &answerCancel);
        QVERIFY(prompts.titles.isEmpty());
        QVERIFY(!answerCancel);

        ConfigFile().setPromptDeleteFiles(true);
        f->slotAboutToRemoveAllFiles(SyncFileItem::Up, &answerCancel);
        QCOMPARE(prompts.titles, QStringList { QStringLiteral("Delete all files?") });
        QCOMPARE(answerCancel, cancel);
        SyncJournalFileRecord read;
        QVERIFY(f->journalDatabase().getFileRecord(QByteArray("kept.txt"), &read));
        // Reading succeeds even when there is no such record, so its absence shows only in
        // isValid().
        QCOMPARE(!read.isValid(), tableCleared);
        QCOMPARE(f->lastEtag().isEmpty(), tableCleared);
        QCOMPARE(man.scheduleQueue().contains(f), tableCleared);

        // Starts with the opposite of the expected value, so the check passes only if the slot
        // really writes its answer.
        bool answerRestore = !restore;
        f->slotAboutToRestoreBackup(&answerRestore);
        QCOMPARE(prompts.titles.last(), QStringLiteral("Backup detected"));
        QCOMPARE(answerRestore, restore);
        // The instance points to a local object and must be cleared before that goes out of scope.
        FolderPrompts::setInstance(nullptr);
    }

    void newFolders_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("black");
        QTest::addColumn<QStringList>("white");
        QTest::addColumn<QStringList>("expectBlack");
        QTest::addColumn<QStringList>("expectUndecided");
        QTest::addColumn<int>("signalCount");
        QTest::addColumn<int>("messages");
        const QStringList none;
        // A new big folder is black-listed until the user decides, so it is in both lists. One
        // signal but two messages come from the two reports.
        QTest::newRow("big new") << "big" << none << none << QStringList { "big/" } << QStringList { "big/" } << 1 << 2;
        // The white list keeps the folder off the black list, yet the decision is still recorded
        // as open.
        QTest::newRow("big white-listed")
            << "big" << none << QStringList { "big/" } << none << QStringList { "big/" } << 1 << 2;
        QTest::newRow("big black-listed")
            << "big" << QStringList { "big/" } << none << QStringList { "big/" } << QStringList { "big/" } << 1 << 2;
        // A system share is black-listed silently: no open decision, no signal and no message.
        QTest::newRow("system share") << "share" << none << none << QStringList { "big/" } << none << 0 << 0;
        // A white-listed external folder changes nothing at all.
        QTest::newRow("external white-listed")
            << "external" << none << QStringList { "big/" } << none << none << 0 << 0;
    }

    // Reported twice (as every run does): the lists and the signal change once, the message
    // is repeated.
    void newFolders()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, black);
        QFETCH(QStringList, white);
        QFETCH(QStringList, expectBlack);
        QFETCH(QStringList, expectUndecided);
        QFETCH(int, signalCount);
        QFETCH(int, messages);
        OfflineFixture o;
        Folder &f = *o.folder;
        // The lists have to be in the journal before the reports, because the slots decide by
        // them.
        f.journalDatabase().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, black);
        f.journalDatabase().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, white);
        QSignalSpy discovered(&f, &Folder::newBigFolderDiscovered);
        QSignalSpy posted(Logger::instance(), &Logger::optionalGuiLog);
        // The folder is named once without and once with the slash. Both must end up as "big/";
        // otherwise the second report would add another entry and send another signal.
        for (const QString &path : { QStringLiteral("big"), QStringLiteral("big/") }) {
            if (kind == QLatin1String("big"))
                f.slotNewBigFolderDiscovered(path, false);
            else if (kind == QLatin1String("share"))
                f.slotNewSystemShareFolderDiscovered(path);
            else
                f.slotNewExternalFolderDiscovered(path);
        }
        QCOMPARE(list(&f, SyncJournalDb::SelectiveSyncBlackList), expectBlack);
        QCOMPARE(list(&f, SyncJournalDb::SelectiveSyncUndecidedList), expectUndecided);
        QCOMPARE(discovered.count(), signalCount);
        QCOMPARE(posted.count(), messages);
        // Rows without messages are skipped, as first() needs a non-empty list. Argument 1 is the
        // text, and it names the folder without its slash.
        if (messages)
            QVERIFY(posted.first().at(1).toString().contains(QLatin1String(": big.\n")));
    }

    // Own writes match the journal record and are dropped; real changes are passed on.
    void watcherEventsAgainstJournal()
    {
        OfflineFixture o;
        Folder &f = *o.folder;
        // The content is 18 bytes long. Size and time are the same as in the record stored below,
        // so the event looks like the run's own write.
        QVERIFY(o.local.createFile(QStringLiteral("own.txt"), "written by the run", 1600000000));
        // 11 bytes against a recorded size of 3. The time is the same as in the record, so the
        // size alone gives the change away.
        QVERIFY(o.local.createFile(QStringLiteral("changed.txt"), "new content", 1600000000));
        auto addRecord = [&](const QByteArray &path, qint64 size) {
            SyncJournalFileRecord r;
            r._path = path;
            r._fileSize = size;
            r._modtime = 1600000000;
            r._etag = "e";
            r._fileId = path;
            r._type = 0;
            QVERIFY(f.journalDatabase().setFileRecord(r));
        };
        addRecord("own.txt", 18);
        addRecord("changed.txt", 3);
        // This file gets no journal record, which also counts as a change.
        QVERIFY(o.local.createFile(QStringLiteral("fresh.txt"), "x"));
        QVERIFY(o.local.mkdir(QStringLiteral("excluded")));
        f.journalDatabase().setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("excluded/") });

        QSignalSpy external(&f, &Folder::watchedFileChangedExternally);
        QSignalSpy posted(Logger::instance(), &Logger::optionalGuiLog);
        f.slotWatchedPathChanged(f.path() + QStringLiteral("own.txt"));
        QCOMPARE(external.count(), 0);
        f.slotWatchedPathChanged(f.path() + QStringLiteral("changed.txt"));
        f.slotWatchedPathChanged(f.path() + QStringLiteral("fresh.txt"));
        QCOMPARE(external.count(), 2);
        QCOMPARE(posted.count(), 0);
        f.slotWatchedPathChanged(f.path() + QStringLiteral("excluded"));
        // A change below a black-listed folder is not synced, so the user gets a message about it;
        // the two ordinary changes above posted none.
        QCOMPARE(posted.count(), 1);
        QVERIFY(posted.first().at(1).toString().startsWith(QLatin1String("The folder ")));
        // Outside the folder, also a sibling whose name starts alike.
        f.slotWatchedPathChanged(f.cleanPath() + QStringLiteral("2/x"));
        // The third signal comes from the excluded folder; the path outside adds none.
        QCOMPARE(external.count(), 3);
    }

    void trayMessagesAndDiscard()
    {
        OfflineFixture o;
        Folder &f = *o.folder;
        QSignalSpy posted(Logger::instance(), &Logger::optionalGuiLog);
        // The count includes the named file, so 3 gives "and 2 other file(s)".
        f.createGuiLog(QStringLiteral("a/b.txt"), Folder::LogError, 3);
        f.createGuiLog(QStringLiteral("c.txt"), Folder::LogConflict, 1);
        // Neither this kind, even with four files, nor an error count of zero posts a message, so
        // two of the four calls remain.
        f.createGuiLog(QStringLiteral("d.txt"), Folder::LogNew, 4);
        f.createGuiLog(QStringLiteral("e.txt"), Folder::LogError, 0);
        QCOMPARE(posted.count(), 2);
        QCOMPARE(posted.at(0).at(0).toString(), QStringLiteral("Sync Activity"));
        QCOMPARE(posted.at(0).at(1).toString(),
            QStringLiteral("a/b.txt and 2 other file(s) could not be synced due to errors. See the log for details."));
        QCOMPARE(posted.at(1).at(1).toString(),
            QStringLiteral("c.txt has a sync conflict. Please check the conflict file!"));

        // A temporary name from the journal that leads out of the folder is not followed.
        SyncFolderFixture victim;
        QVERIFY(victim.createFile(QStringLiteral("precious"), "keep"));
        QVERIFY(o.local.createFile(QStringLiteral(".part.~1"), "partial"));
        SyncJournalDb::DownloadInfo inside;
        inside._tmpfile = QStringLiteral(".part.~1");
        inside._etag = "e";
        inside._valid = true;
        f.journalDatabase().setDownloadInfo(QStringLiteral("part"), inside);
        SyncJournalDb::DownloadInfo escape = inside;
        // The name climbs one level and comes down in the other fixture's directory. It reaches
        // the file if both directories have the same parent.
        escape._tmpfile = QStringLiteral("../") + QFileInfo(victim.path()).fileName() + QStringLiteral("/precious");
        f.journalDatabase().setDownloadInfo(QStringLiteral("evil"), escape);
        const QString db = f.journalDatabase().databaseFilePath();
        // Without this check the test for its absence after wipe() would prove nothing.
        QVERIFY(QFile::exists(db));

        f.wipe();
        QVERIFY(!o.local.exists(QStringLiteral(".part.~1")));
        QVERIFY(victim.exists(QStringLiteral("precious")));
        // The empty suffix is the database itself; -shm, -wal and -journal are files SQLite keeps
        // beside it.
        for (const char *suffix : { "", "-shm", "-wal", "-journal", ".ctmp" })
            QVERIFY2(!QFile::exists(db + QLatin1String(suffix)), suffix);
    }

    // Two folders asking at once: one request alive at a time; the first answer schedules.
    void etagChecksOneAtATime()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("a/x")), "x"));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("b/y")), "y"));
        // The delay holds the first answer back beyond the 500 ms wait below. Two requests in the
        // log by then could only have been sent side by side.
        QVERIFY(server.addFault(
            QJsonObject { { "method", "PROPFIND" }, { "path", "webdav/(a|b)$" }, { "count", 0 }, { "delay", 1.0 } }));
        FolderMan man;
        man.setSyncEnabled(false);
        SyncFolderFixture la, lb;
        AccountStatePtr acc = makeAccount(QStringLiteral("0"), &server);
        Folder *fa = man.addFolder(acc.data(), definition(QStringLiteral("a"), la.localPath(), QStringLiteral("/a")));
        Folder *fb = man.addFolder(acc.data(), definition(QStringLiteral("b"), lb.localPath(), QStringLiteral("/b")));
        // Requests made while the folders were being added must not be counted.
        QVERIFY(server.clearLog());

        fb->slotRunEtagJob();
        fa->slotRunEtagJob();
        fa->slotRunEtagJob(); // still pending: refused
        // Both folders own a job although just one request is out; the other job waits for its
        // turn.
        QVERIFY(fa->etagJob() && fb->etagJob());
        QTest::qWait(500);
        auto propfinds = [&] {
            int n = 0;
            for (const QJsonValue &e : server.requestLog())
                n += e.toObject().value(QStringLiteral("method")).toString() == QLatin1String("PROPFIND");
            return n;
        };
        QCOMPARE(propfinds(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!fa->etagJob() && !fb->etagJob(), 20000);
        // Two in all: the refused third call left no request behind.
        QCOMPARE(propfinds(), 2);
        // The first answers count as changes.
        QCOMPARE(man.scheduleQueue().size(), 2);
        QVERIFY(!fa->lastEtag().isEmpty());

        // An unchanged root schedules nothing; a changed one does.
        man.unloadAndDeleteAllFolders();
        // Unloading deleted the old objects, so fa is set anew and fb must not be used any more.
        fa = man.addFolder(acc.data(), definition(QStringLiteral("a"), la.localPath(), QStringLiteral("/a")));
        // Seeds the etag with the server's current value, so that the next poll has something to
        // compare with.
        fa->etagRetreivedFromSyncEngine(server.item(QStringLiteral("a")).value(QStringLiteral("etag")).toString());
        QVERIFY(server.clearFaults());
        const QString before = fa->lastEtag();
        fa->slotRunEtagJob();
        QTRY_VERIFY_WITH_TIMEOUT(!fa->etagJob(), 20000);
        // The queue must be empty only if the poll really brought the same etag; if the value
        // differs from the seed, the folder counts as changed.
        if (fa->lastEtag() == before)
            QVERIFY(man.scheduleQueue().isEmpty());
        // The new file changes the content below the folder's remote root, so this poll has to
        // queue the folder.
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("a/z")), "z"));
        QVERIFY(server.touch(QStringLiteral("a/z")));
        fa->slotRunEtagJob();
        QTRY_VERIFY_WITH_TIMEOUT(!fa->etagJob(), 20000);
        QCOMPARE(queue(man), QList<Folder *> { fa });
    }

    // Three folders of two accounts, scheduled together, sync one after the other.
    void runsOneAfterTheOther()
    {
        TestServer s1, s2;
        QVERIFY2(s1.start(), qPrintable(s1.errorString()));
        QVERIFY2(s2.start(), qPrintable(s2.errorString()));
        QVERIFY(TestUtils::writeFile(s1.filesPath(QStringLiteral("a/one.txt")), "one"));
        QVERIFY(TestUtils::writeFile(s1.filesPath(QStringLiteral("b/two.txt")), "two"));
        QVERIFY(TestUtils::writeFile(s2.filesPath(QStringLiteral("three.txt")), "three"));
        QVERIFY(s1.touch(QStringLiteral("a/one.txt")) && s1.touch(QStringLiteral("b/two.txt")));
        QVERIFY(s2.touch(QStringLiteral("three.txt")));

        FolderMan man;
        SyncFolderFixture la, lb, lc;
        // Gives the run of folder "c" something to upload as well as something to download.
        QVERIFY(lc.createFile(QStringLiteral("up.txt"), "up"));
        AccountStatePtr acc1 = makeAccount(QStringLiteral("0"), &s1);
        AccountStatePtr acc2 = makeAccount(QStringLiteral("1"), &s2);
        QList<Folder *> folders { man.addFolder(acc1.data(), definition(QStringLiteral("a"), la.localPath(), "/a")),
            man.addFolder(acc1.data(), definition(QStringLiteral("b"), lb.localPath(), "/b")),
            man.addFolder(acc2.data(), definition(QStringLiteral("c"), lc.localPath())) };
        // The counter goes up at each start and down at each finish, so a highest value above 1
        // would mean overlapping runs.
        int running = 0;
        int maxRunning = 0;
        QStringList order;
        QMap<QString, SyncResult::Status> firstResults;
        for (Folder *f : folders) {
            // The loop variable is captured by value, as it changes with each round; the counters
            // are captured by reference and live until the case ends.
            connect(f, &Folder::syncStarted, this, [&, f] {
                maxRunning = qMax(maxRunning, ++running);
                order << f->alias();
                // The manager must already name the folder as current when the folder announces
                // its start.
                QCOMPARE(man.currentSyncFolder(), f);
            });
            connect(f, &Folder::syncFinished, this, [&, f](const SyncResult &result) {
                --running;
                // A folder may run more than once, so a later result must not replace the first.
                if (!firstResults.contains(f->alias()))
                    firstResults.insert(f->alias(), result.status());
            });
        }

        // Neither the alias order nor the order of creation, so c, a, b below can come only from
        // the queue.
        man.scheduleFolder(folders[2]);
        man.scheduleFolder(folders[0]);
        man.scheduleFolder(folders[1]);
        QTRY_VERIFY_WITH_TIMEOUT(firstResults.size() == 3, 120000);
        // c uploaded, so its remote root changed after its run: the poll after the run may queue
        // it once more.
        QCOMPARE(order.mid(0, 3), (QStringList { "c", "a", "b" }));
        QCOMPARE(maxRunning, 1);
        for (Folder *f : folders)
            QCOMPARE(firstResults.value(f->alias()), SyncResult::Success);
        QCOMPARE(la.read(QStringLiteral("one.txt")), QByteArray("one"));
        QCOMPARE(lb.read(QStringLiteral("two.txt")), QByteArray("two"));
        QCOMPARE(lc.read(QStringLiteral("three.txt")), QByteArray("three"));
        // The target of "c" is the server root, so the upload lands directly in the server's files
        // directory.
        QCOMPARE(TestUtils::readFile(s2.filesPath(QStringLiteral("up.txt"))), QByteArray("up"));
    }

    void removeIdleFolder()
    {
        FolderMan man;
        man.setSyncEnabled(false);
        SyncFolderFixture a;
        QVERIFY(a.createFile(QStringLiteral("mine.txt"), "user data"));
        AccountStatePtr acc = makeAccount(QStringLiteral("0"));
        // QPointer turns null when the folder is deleted, which makes the deletion visible without
        // touching the freed object.
        QPointer<Folder> f = man.addFolder(acc.data(), definition(QStringLiteral("a"), a.localPath()));
        // Queued before the removal, because a queue entry that stayed behind would point to a
        // deleted folder.
        man.scheduleFolder(f);
        // The path is copied now, as the folder can no longer be asked afterwards.
        const QString db = f->journalDatabase().databaseFilePath();
        QVERIFY(inSettings(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("a")));

        man.removeFolder(f);
        // No event loop runs in between, so an idle folder is deleted within the call itself.
        QVERIFY(f.isNull());
        QVERIFY(man.map().isEmpty());
        QVERIFY(man.scheduleQueue().isEmpty());
        QVERIFY(!inSettings(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("a")));
        QVERIFY(!QFile::exists(db));
        // Removal takes away the journal and the settings but leaves the user's files in place.
        QCOMPARE(a.read(QStringLiteral("mine.txt")), QByteArray("user data"));
    }

    // The running folder leaves the registry and the configuration at once, but its journal is
    // wiped and the object deleted only after its run ended; the next folder waits for that.
    void removeRunningFolder()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("a/slow.bin")), QByteArray(1000, 's')));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("b/next.txt")), "next"));
        QVERIFY(server.touch(QStringLiteral("a/slow.bin")) && server.touch(QStringLiteral("b/next.txt")));
        // The delayed download keeps the run of "a" going while the folder is removed.
        QVERIFY(
            server.addFault(QJsonObject { { "method", "GET" }, { "path", "slow" }, { "count", 0 }, { "delay", 2.0 } }));

        FolderMan man;
        SyncFolderFixture la, lb;
        AccountStatePtr acc = makeAccount(QStringLiteral("0"), &server);
        QPointer<Folder> fa = man.addFolder(acc.data(), definition(QStringLiteral("a"), la.localPath(), "/a"));
        Folder *fb = man.addFolder(acc.data(), definition(QStringLiteral("b"), lb.localPath(), "/b"));
        bool bStartedWhileAAlive = false;
        // Looks at the pointer at the very moment "b" starts; checking after the case could no
        // longer tell the order.
        connect(fb, &Folder::syncStarted, this, [&] { bStartedWhileAAlive = !fa.isNull(); });

        man.scheduleFolder(fa);
        // Removing the folder earlier would test the idle path instead.
        QTRY_VERIFY_WITH_TIMEOUT(fa->isBusy(), 30000);
        // Queued behind the running folder, so it can show when the manager goes on.
        man.scheduleFolder(fb);
        const QString db = fa->journalDatabase().databaseFilePath();
        man.removeFolder(fa);

        QVERIFY(!man.map().contains(QStringLiteral("a")));
        QVERIFY(!inSettings(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("a")));
        QVERIFY(!fa.isNull()); // still running
        // Although removed from the registry, the folder still counts as the current one, and that
        // holds "b" back.
        QCOMPARE(man.currentSyncFolder(), fa.data());
        QVERIFY(QFile::exists(db));

        // The run may end in its own time; the pointer turning null marks the deletion.
        QTRY_VERIFY_WITH_TIMEOUT(fa.isNull(), 60000);
        QVERIFY(!QFile::exists(db));
        // The downloaded file proves that the queue went on after the removed folder was gone.
        QTRY_COMPARE_WITH_TIMEOUT(lb.read(QStringLiteral("next.txt")), QByteArray("next"), 60000);
        QVERIFY(!bStartedWhileAAlive);
    }

    void wipeAccountWithoutFolders()
    {
        FolderMan man;
        AccountStatePtr acc = makeAccount(QStringLiteral("0"));
        QSignalSpy done(&man, &FolderMan::wipeDone);
        man.slotWipeFolderForAccount(acc.data());
        // With no folders to wait for, the signal is sent exactly once and during the call, with
        // false as its second argument.
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toBool(), false);
    }

private:
    // One folder of an offline account, without a manager.
    struct OfflineFixture {
        // The order of the members matters. They are destroyed in reverse, so the folder goes
        // first, while the account state it was given as a raw pointer and the directory with its
        // journal still exist.
        SyncFolderFixture local;
        AccountStatePtr state;
        std::unique_ptr<Folder> folder;
        OfflineFixture()
        {
            // Never told of a connection, so the account is not Connected and the cases call the
            // folder's slots directly.
            state = AccountStatePtr(new AccountState(Account::create()));
            FolderDefinition def = definition(QStringLiteral("o"), local.localPath());
            // There is no manager here to supply a journal name, so the fixture sets one itself.
            def.journalPath = QStringLiteral(".sync_o.db");
            folder.reset(new Folder(def, state.data()));
        }
    };
};

// Unlike the guiless variant, this macro picks the application class by the Qt modules the test is
// built with.
QTEST_MAIN(TestFolderMan)
#include "tst_folderman.moc"
