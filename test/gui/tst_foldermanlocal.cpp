// The folder manager's local side: the tray summaries, the rules for a new folder's local path,
// backups and fresh starts, and what a remote wipe may delete.

#include "folderman.h"

#include "accountmanager.h"
#include "basicauthcredentials.h"
#include "configfile.h"
#include "dummycredentials.h"
#include "syncfolderfixture.h"
#include "testserver.h"
#include "testutils.h"
#include "undeletable.h"

#include <QtTest>

#include <QPointer>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

using namespace Brelo;

namespace {

// The alias is the key under which FolderMan::map() later lists the folder, so aliases must differ
// within one test. Without a target the folder syncs the server root "/".
FolderDefinition definition(const QString &alias, const QString &localPath, const QString &target = QStringLiteral("/"))
{
    FolderDefinition def;
    def.alias = alias;
    def.localPath = localPath;
    def.targetPath = target;
    return def;
}

// Creates the parent directories first, so that a test can name "full/keep.txt" without preparing
// "full". The result of mkpath is not looked at: if it fails, the write fails too and its result
// is returned.
bool writeFile(const QString &path, const QByteArray &data = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    return TestUtils::writeFile(path, data);
}

// Makes an item look synced without running a sync, by writing a record for it straight into the
// folder's journal. Etag and file id are only fillers; the path doubles as the file id, which
// keeps the ids of different records apart. The file on disk is a separate matter and has to be
// created by the test.
bool know(Folder *f, const QString &relPath, bool directory = false)
{
    SyncJournalFileRecord rec;
    rec._path = relPath.toUtf8();
    rec._type = directory ? 2 : 0;
    rec._etag = "e";
    rec._fileId = relPath.toUtf8();
    return f->journalDatabase().setFileRecord(rec);
}

// The type needs a name without a comma, because QFETCH is a macro and would split
// QList<QPair<int, bool>> into two arguments.
typedef QList<QPair<int, bool>> FolderStates; // status, paused

}

// The tests create their own directories and, where they need one, a FolderMan on the stack.
// Accounts go into the process-wide AccountManager and are not removed between tests, so no test
// may rely on that list being empty.
class TestFolderManLocal : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    // Both directories live as long as the test object, which keeps the paths set in
    // initTestCase() usable in every test.
    QTemporaryDir _dataDir;

    // Registers an account for the user with the AccountManager and returns the state the manager
    // hands out, which the tests never delete. The default address is a loopback port where no
    // server is expected, so tests using it switch syncing off or do not start a sync.
    AccountState *account(const QString &user, const QString &url = QStringLiteral("http://127.0.0.1:1/"))
    {
        AccountPtr acc = Account::create();
        acc->setUrl(QUrl(url));
        auto creds = new DummyCredentials;
        creds->_user = user;
        acc->setCredentials(creds);
        acc->setDavUser(user);
        return AccountManager::instance()->addAccount(acc);
    }

    static QUrl serverUrl(const QString &user, const QString &url = QStringLiteral("http://127.0.0.1:1/"))
    {
        QUrl u(url);
        u.setUserName(user);
        return u;
    }

private slots:
    // Runs once before the first test. Settings and data have to be redirected before any account
    // or folder manager exists, so that nothing of the user running the tests is read or changed.
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        // The tests sync files written a moment ago, which a minimum age could hold back.
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    // The rows fix the order of precedence. A paused folder gives way to one in Error or Success,
    // while AbortRequested beside a paused folder still yields Paused.
    void trayOverallStatus_data()
    {
        QTest::addColumn<FolderStates>("folders");
        QTest::addColumn<int>("expected");
        // Statuses travel as int because FolderStates holds plain ints; the test casts them back.
        const auto s = [](SyncResult::Status st, bool paused = false) { return qMakePair(int(st), paused); };
        QTest::newRow("none") << FolderStates {} << int(SyncResult::Undefined);
        QTest::newRow("one paused") << FolderStates { s(SyncResult::Success, true) } << int(SyncResult::Paused);
        QTest::newRow("one with ignored")
            << FolderStates { s(SyncResult::SuccessWithIgnored) } << int(SyncResult::Success);
        // A lone folder has its own mapping: Undefined becomes Error here, but stays Undefined in
        // the row that pairs it with a folder not yet started.
        QTest::newRow("one undefined") << FolderStates { s(SyncResult::Undefined) } << int(SyncResult::Error);
        QTest::newRow("one running") << FolderStates { s(SyncResult::SyncRunning) } << int(SyncResult::SyncRunning);
        QTest::newRow("paused and error")
            << FolderStates { s(SyncResult::Success, true), s(SyncResult::Error) } << int(SyncResult::Error);
        QTest::newRow("paused and success")
            << FolderStates { s(SyncResult::Success, true), s(SyncResult::Success) } << int(SyncResult::Success);
        // The second folder's Error never reaches it, since the test sets no status on paused
        // folders. What counts is that both are paused.
        QTest::newRow("both paused") << FolderStates { s(SyncResult::Success, true), s(SyncResult::Error, true) }
                                     << int(SyncResult::Paused);
        QTest::newRow("undefined and not started")
            << FolderStates { s(SyncResult::Undefined), s(SyncResult::NotYetStarted) } << int(SyncResult::Undefined);
        QTest::newRow("abort and paused")
            << FolderStates { s(SyncResult::AbortRequested), s(SyncResult::Paused, true) } << int(SyncResult::Paused);
        // Preparing is summed up as running, so SyncPrepare itself is not the expected result.
        QTest::newRow("running beats success")
            << FolderStates { s(SyncResult::SyncPrepare), s(SyncResult::Success) } << int(SyncResult::SyncRunning);
        // A setup error is reported as Error and outranks a sync that is running at the same time.
        QTest::newRow("setup error") << FolderStates { s(SyncResult::SetupError), s(SyncResult::SyncRunning) }
                                     << int(SyncResult::Error);
    }

    // Builds real Folder objects without a FolderMan and passes them as a plain list, which is
    // enough for the summary.
    void trayOverallStatus()
    {
        QFETCH(FolderStates, folders);
        QFETCH(int, expected);
        AccountState *acc = account(QStringLiteral("u"));
        // Declared before the folders on purpose: locals are destroyed in reverse order, so the
        // folders go while their directories still exist.
        std::vector<std::unique_ptr<SyncFolderFixture>> dirs;
        std::vector<std::unique_ptr<Folder>> owned;
        QList<Folder *> list;
        for (const auto &state : folders) {
            dirs.emplace_back(new SyncFolderFixture);
            // The size is read before the new element is added, so the aliases run "0", "1" and so
            // on.
            owned.emplace_back(new Folder(definition(QString::number(owned.size()), dirs.back()->localPath()), acc));
            // Pausing comes first, and a paused folder then keeps the state it has. The status in
            // a paused pair is therefore ignored.
            owned.back()->setSyncPaused(state.second);
            if (!state.second)
                owned.back()->setSyncState(SyncResult::Status(state.first));
            list.append(owned.back().get());
        }
        // Both outputs start with values the call has to overwrite: conflicts is true here and
        // must come back false for every row, the empty list included.
        SyncResult::Status status = SyncResult::SyncRunning;
        bool conflicts = true;
        FolderMan::trayOverallStatus(list, &status, &conflicts);
        QCOMPARE(int(status), expected);
        QCOMPARE(conflicts, false);
    }

    // The conflict flag changes the text for SuccessWithIgnored but not for a setup error. The
    // paused note is appended to whatever text there is, even an empty one.
    void trayTooltip_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflicts");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("text");
        QTest::newRow("undefined") << int(SyncResult::Undefined) << false << false << "Undefined State.";
        QTest::newRow("not started") << int(SyncResult::NotYetStarted) << false << false << "Waiting to start syncing.";
        QTest::newRow("prepare") << int(SyncResult::SyncPrepare) << false << false << "Preparing for sync.";
        QTest::newRow("running") << int(SyncResult::SyncRunning) << false << false << "Sync is running.";
        QTest::newRow("abort") << int(SyncResult::AbortRequested) << false << false << "User Abort.";
        QTest::newRow("success") << int(SyncResult::Success) << false << false << "Last Sync was successful.";
        QTest::newRow("ignored, conflicts")
            << int(SyncResult::SuccessWithIgnored) << true << false << "Sync was successful, unresolved conflicts.";
        QTest::newRow("error") << int(SyncResult::Error) << false << false << "";
        // Error has no text of its own, so only the suffix remains, with its leading space.
        QTest::newRow("error, paused") << int(SyncResult::Error) << false << true << " (Sync is paused)";
        QTest::newRow("setup error") << int(SyncResult::SetupError) << true << false << "Setup Error.";
        QTest::newRow("paused") << int(SyncResult::Paused) << false << true << "Sync is paused. (Sync is paused)";
        // A value that matches no status gives an empty text instead of some default wording.
        QTest::newRow("out of range") << 42 << false << false << "";
    }

    void trayTooltip()
    {
        QFETCH(int, status);
        QFETCH(bool, conflicts);
        QFETCH(bool, paused);
        QFETCH(QString, text);
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::Status(status), conflicts, paused), text);
    }

    // Nesting, ownership by account, regular files, and case on a case-preserving system.
    void pathValidity_data()
    {
        QTest::addColumn<QString>("path"); // relative to the fixture, "<empty>" for ""
        QTest::addColumn<QString>("user"); // server URL user, empty for an invalid URL
        QTest::addColumn<QString>("error");
        // The %1 stays in the expected text because the fixture directory does not exist yet when
        // the rows are built. The test fills in the full path.
        const QString contains = "The local folder %1 already contains a folder used in a folder sync connection. "
                                 "Please pick another one!";
        const QString contained = "The local folder %1 is already contained in a folder used in a folder sync "
                                  "connection. Please pick another one!";
        QTest::newRow("empty") << "<empty>"
                               << ""
                               << "No valid folder selected!";
        QTest::newRow("regular file") << "plain.txt"
                                      << ""
                                      << "The selected path is not a folder!";
        // Neither "free" nor "free/new" exists; a path that still has to be created is acceptable.
        QTest::newRow("free") << "free/new"
                              << "alice"
                              << "";
        QTest::newRow("inside") << "sync/deeper/new"
                                << "" << contained;
        // Where case does not distinguish names, SYNC is the sync folder itself and the path lies
        // inside it. Elsewhere it is an unrelated new name, so no error is expected.
        QTest::newRow("inside, other case") << "SYNC/new"
                                            << "" << (Utility::fsCasePreserving() ? contained : "");
        // The fixture's root holds "sync", so choosing it would wrap a new folder around an
        // existing one.
        QTest::newRow("around") << "."
                                << "" << contains;
        // Using the same directory twice is refused only for the same user on the same server. The
        // next two rows show another user, and no valid URL at all, being accepted.
        QTest::newRow("same, same user") << "sync"
                                         << "alice"
                                         << "There is already a sync from the server to this local folder. "
                                            "Please pick another local folder!";
        QTest::newRow("same, other user") << "sync"
                                          << "bob"
                                          << "";
        QTest::newRow("same, no server") << "sync"
                                         << ""
                                         << "";
        // "link" points to "sync", so the path really means sync/new. A comparison of the path
        // strings alone would miss that.
        QTest::newRow("through a link") << "link/new"
                                        << "" << contained;
    }

    // Sets up one sync folder "sync" for alice, a regular file and a link to the folder, then asks
    // for the verdict on the row's path.
    void pathValidity()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(QString, error);
        SyncFolderFixture root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("sync")));
        QVERIFY(writeFile(root.absolute(QStringLiteral("plain.txt"))));
        QVERIFY(QFile::link(root.absolute(QStringLiteral("sync")), root.absolute(QStringLiteral("link"))));
        FolderMan man;
        // Switched off before addFolder, so that the new folder does not start a sync with an
        // account that has no server behind it.
        man.setSyncEnabled(false);
        QVERIFY(man.addFolder(account(QStringLiteral("alice")), definition("s", root.absolute("sync") + "/")));

        // Cleaning turns the "." row into the fixture's root directory. The marker "<empty>" is
        // translated by hand, because joining an empty name to the root would not give an empty
        // path.
        const QString full = path == "<empty>" ? QString() : QDir::cleanPath(root.absolute(path));
        const QUrl url = user.isEmpty() ? QUrl() : serverUrl(user);
        // QString::arg() warns when the text has no place marker, so it is called only for
        // messages that contain one.
        if (error.contains(QLatin1String("%1")))
            error = error.arg(QDir::toNativeSeparators(full));
        QCOMPARE(man.checkPathValidityForNewFolder(full, url), error);
    }

    // The nearest existing ancestor decides; as the superuser the check runs under another user.
    void pathBelowReadOnlyParent()
    {
        // Only "ro" exists of "ro/not/yet", so its permissions have to settle the question.
        SyncFolderFixture root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("ro")));
        QVERIFY(chmod(QFile::encodeName(root.absolute("ro")).constData(), 0555) == 0);
        // Permission bits do not stop the superuser from writing, so under that user the expected
        // refusal would not occur.
        const bool dropPrivileges = ::geteuid() == 0;
        // The other user has to be able to pass through the fixture's root to reach "ro" at all.
        if (dropPrivileges)
            QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
        // Created before the user changes, so that its construction still runs with full rights.
        FolderMan man;
        // Real and effective id change while the saved id stays 0. That is what allows the switch
        // back below; with all three changed the process could not return.
        if (dropPrivileges)
            QCOMPARE(::setresuid(65534, 65534, 0), 0); // the check asks with the real user id
        // The result is only stored here. QCOMPARE leaves the function on a mismatch, which would
        // skip restoring the user id and the directory's permissions.
        const QString result = man.checkPathValidityForNewFolder(root.absolute("ro/not/yet"));
        if (dropPrivileges)
            QCOMPARE(::setresuid(0, 0, 0), 0);
        // Makes the directory writable again before the result is compared.
        chmod(QFile::encodeName(root.absolute("ro")).constData(), 0755);
        QCOMPARE(result, QStringLiteral("You have no permission to write to the selected folder!"));
    }

    // Proposals are numbered from 2 when the wanted name exists: Base and Base2 are taken, even
    // though both are empty, so Base3 comes back. A free name such as Fresh is returned as it is.
    void goodPathForNewFolder()
    {
        SyncFolderFixture root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Base")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Base2")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("sync/x")));
        FolderMan man;
        man.setSyncEnabled(false);
        QVERIFY(man.addFolder(account(QStringLiteral("alice")), definition("s", root.absolute("sync") + "/")));
        const QUrl url = serverUrl(QStringLiteral("alice"));
        QCOMPARE(man.findGoodPathForNewSyncFolder(root.absolute("Base"), url), root.absolute("Base3"));
        QCOMPARE(man.findGoodPathForNewSyncFolder(root.absolute("Fresh"), url), root.absolute("Fresh"));
        // Below a sync folder every variant is invalid: the proposal comes back unchanged.
        QCOMPARE(man.findGoodPathForNewSyncFolder(root.absolute("sync/x"), url), root.absolute("sync/x"));
    }

    // An entry of "existing" that ends in a slash stands for a regular file, one without it for a
    // directory.
    void backupName_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList {} << "d"
                              << "d (backup)";
        // The slash has to go before the suffix is added, otherwise the name would end up inside
        // "d" as "d/ (backup)".
        QTest::newRow("trailing slash") << QStringList {} << "d/"
                                        << "d (backup)";
        // The first backup carries no number, so the count goes on with 2 and then 3.
        QTest::newRow("two taken") << QStringList { "d (backup)", "d (backup 2)" } << "d/"
                                   << "d (backup 3)";
        QTest::newRow("a file takes a name") << QStringList { "d (backup)/" } << "d"
                                             << "d (backup 2)";
    }

    // "d" itself is never created: the name is worked out from the path and from which backup
    // names are already taken.
    void backupName()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, arg);
        QFETCH(QString, expected);
        SyncFolderFixture root;
        for (const QString &name : existing) {
            // Strips the marker, so "d (backup)/" creates a file called "d (backup)".
            if (name.endsWith('/'))
                QVERIFY(writeFile(root.absolute(name.chopped(1))));
            else
                QVERIFY(QDir(root.path()).mkpath(name));
        }
        FolderMan man;
        QCOMPARE(man.getBackupName(root.absolute(arg)), root.absolute(expected));
        // The root directory has no name a suffix could be added to, so the result is empty.
        QCOMPARE(man.getBackupName(QStringLiteral("/")), QString());
    }

    // The steps build on each other: the directory the first call creates is the empty one that
    // the second call finds.
    void startFromScratch()
    {
        SyncFolderFixture root;
        FolderMan man;
        // An empty path is refused.
        QVERIFY(!man.startFromScratch(QString()));

        QVERIFY(man.startFromScratch(root.absolute("new") + "/"));
        QVERIFY(QFileInfo(root.absolute("new")).isDir());

        // An empty directory is left in place, as there is nothing worth a backup.
        QVERIFY(man.startFromScratch(root.absolute("new") + "/"));
        QVERIFY(!QFileInfo::exists(root.absolute("new (backup)")));

        // A directory with content is renamed as a whole and replaced by a new, empty one under
        // the old name.
        QVERIFY(writeFile(root.absolute("full/keep.txt"), "keep"));
        QVERIFY(man.startFromScratch(root.absolute("full") + "/"));
        QCOMPARE(TestUtils::readFile(root.absolute("full (backup)/keep.txt")), QByteArray("keep"));
        QVERIFY(QDir(root.absolute("full")).isEmpty());

        // No parent: nothing to create in.
        QVERIFY(!man.startFromScratch(root.absolute("none/deeper") + "/"));
    }

    // The folder's run writes into the directory: it is stopped and awaited before the rename.
    void startFromScratchOfRunningFolder()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("slow.bin")), QByteArray(1000, 's')));
        QVERIFY(server.touch(QStringLiteral("slow.bin")));
        // Slows down the download of slow.bin, which keeps the run going long enough for
        // startFromScratch() to meet a busy folder.
        QVERIFY(
            server.addFault(QJsonObject { { "method", "GET" }, { "path", "slow" }, { "count", 0 }, { "delay", 2.0 } }));

        SyncFolderFixture local;
        QVERIFY(local.createFile(QStringLiteral("old.txt"), "old"));
        // This test needs a real login at the test server, so it cannot use account().
        AccountPtr acc = Account::create();
        acc->setUrl(server.url());
        acc->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        acc->setDavUser(server.login());
        AccountState *state = AccountManager::instance()->addAccount(acc);
        FolderMan man;
        // The QPointer turns null if the folder object is deleted, which is how the check after
        // the call can tell that the folder was kept.
        QPointer<Folder> f = man.addFolder(state, definition("run", local.localPath()));
        QVERIFY(f);
        f->startSync(QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(f->isBusy(), 30000);

        QVERIFY(man.startFromScratch(local.localPath()));
        QVERIFY(f);
        // Checked without waiting: by the time the call returns, the run must already have ended.
        QVERIFY(!f->isBusy());
        QCOMPARE(TestUtils::readFile(local.path() + " (backup)/old.txt"), QByteArray("old"));
        // Hidden entries are asked for explicitly, because the default filter of isEmpty() skips
        // them and a hidden leftover of the run would go unnoticed.
        QVERIFY(QDir(local.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        // The backup lies beside the fixture's directory, not inside it, so it is removed here.
        QDir(local.path() + " (backup)").removeRecursively();
    }

    // Only what a sync put there goes: never through a link, never into another folder, never a
    // directory another folder shares; a shared folder makes the wipe report failure.
    void wipeDeletesOnlyKnownData()
    {
        SyncFolderFixture root;
        // "one" mixes known and unknown files with a link, "two" contains a folder of the other
        // account, and "three" is used by both accounts.
        const QString d1 = root.absolute("one"), d2 = root.absolute("two"), d3 = root.absolute("three");
        const QString outside = root.absolute("outside");
        QVERIFY(writeFile(d1 + "/a.txt") && writeFile(d1 + "/sub/b.txt") && writeFile(d1 + "/unknown.txt"));
        QVERIFY(writeFile(outside + "/o.txt"));
        QVERIFY(QFile::link(outside, d1 + "/link"));
        QVERIFY(writeFile(d2 + "/x.txt") && writeFile(d2 + "/inner/i.txt"));
        QVERIFY(writeFile(d3 + "/shared.txt"));

        FolderMan man;
        man.setSyncEnabled(false);
        AccountState *wiped = account(QStringLiteral("alice"));
        AccountState *other = account(QStringLiteral("bob"));
        Folder *f1 = man.addFolder(wiped, definition("1", d1 + "/"));
        Folder *f2 = man.addFolder(wiped, definition("2", d2 + "/"));
        Folder *f3 = man.addFolder(wiped, definition("3", d3 + "/"));
        // Folders of the other account must survive, which the QPointers can show. The plain
        // pointers f1 to f3 must not be used after the wipe, which removes those folders.
        QPointer<Folder> inner = man.addFolder(other, definition("inner", d2 + "/inner/"));
        QPointer<Folder> shared = man.addFolder(other, definition("shared", d3 + "/"));
        QVERIFY(f1 && f2 && f3 && inner && shared);
        // A stale journal could still name a path through what is now a link.
        for (const char *p : { "a.txt", "sub/b.txt", "link", "link/o.txt" })
            QVERIFY(know(f1, p));
        QVERIFY(know(f1, "sub", true));
        // The journal of "two" also names a file in the nested folder. The record alone must not
        // be enough to delete it.
        QVERIFY(know(f2, "x.txt") && know(f2, "inner/i.txt"));
        QVERIFY(know(f3, "shared.txt"));

        QSignalSpy done(&man, &FolderMan::wipeDone);
        man.slotWipeFolderForAccount(wiped);
        // The signal has already arrived when the call returns, and once for the account, not once
        // per folder.
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toBool(), false);

        // "sub" can go because it is recorded itself and its only file was known.
        QVERIFY(!QFileInfo::exists(d1 + "/a.txt") && !QFileInfo::exists(d1 + "/sub"));
        // exists() would follow the link and answer for its target; isSymLink() looks at the entry
        // itself.
        QVERIFY(!QFileInfo(d1 + "/link").isSymLink());
        QVERIFY(QFileInfo::exists(d1 + "/unknown.txt"));
        QVERIFY(QFileInfo::exists(outside + "/o.txt"));
        QVERIFY(!QFileInfo::exists(d2 + "/x.txt"));
        QVERIFY(QFileInfo::exists(d2 + "/inner/i.txt"));
        QVERIFY(QFileInfo::exists(d3 + "/shared.txt"));
        // All three folders of the wiped account are dropped from the map, including the ones
        // whose directories remain.
        QCOMPARE(man.map().keys(), (QStringList { "inner", "shared" }));
        QVERIFY(inner && shared);
    }

    // One directory cannot go, the other still does; success only when everything went.
    void wipeWithUndeletableFolder()
    {
        SyncFolderFixture root;
        const QString d1 = root.absolute("stuck"), d2 = root.absolute("fine");
        QVERIFY(writeFile(d1 + "/locked/held.txt") && writeFile(d2 + "/gone.txt"));
        FolderMan man;
        man.setSyncEnabled(false);
        AccountState *acc = account(QStringLiteral("alice"));
        Folder *f1 = man.addFolder(acc, definition("1", d1 + "/"));
        Folder *f2 = man.addFolder(acc, definition("2", d2 + "/"));
        QVERIFY(know(f1, "locked", true) && know(f1, "locked/held.txt") && know(f2, "gone.txt"));
        // Read before the wipe, because f1 cannot be asked afterwards.
        const QString db1 = f1->journalDatabase().databaseFilePath();

        QSignalSpy done(&man, &FolderMan::wipeDone);
        {
            // The block ends the lock's lifetime before the fixture is cleaned up. Whether the
            // file survived is checked while the lock still holds.
            Undeletable lock(d1 + "/locked/held.txt");
            if (!lock.ok())
                QSKIP("no way to make a file undeletable here");
            man.slotWipeFolderForAccount(acc);
            QVERIFY(QFileInfo::exists(d1 + "/locked/held.txt"));
        }
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toBool(), false);
        QVERIFY(!QFileInfo::exists(d2));
        // The journal goes even though part of its directory stays.
        QVERIFY(!QFileInfo::exists(db1));
        QVERIFY(man.map().isEmpty());

        // Everything known gone: true.
        QVERIFY(writeFile(d2 + "/again.txt"));
        // Reuses the path of the wiped second folder under a new alias, which works only because
        // the first wipe removed that folder from the manager.
        Folder *f3 = man.addFolder(acc, definition("3", d2 + "/"));
        QVERIFY(know(f3, "again.txt"));
        man.slotWipeFolderForAccount(acc);
        // The same spy keeps collecting, so this is the second signal, and last() picks it.
        QCOMPARE(done.count(), 2);
        QCOMPARE(done.last().at(1).toBool(), true);
        QVERIFY(!QFileInfo::exists(d2));
    }

    // The home folder as a sync folder: a wipe keeps everything in it and reports failure.
    void wipeNeverTheHomeFolder()
    {
        SyncFolderFixture home;
        QVERIFY(writeFile(home.absolute("doc.txt")));
        // QDir::homePath() takes the home directory from HOME on Unix, so pointing the variable at
        // the fixture is enough to make it the home folder.
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        FolderMan man;
        man.setSyncEnabled(false);
        AccountState *acc = account(QStringLiteral("alice"));
        Folder *f = man.addFolder(acc, definition("home", home.localPath()));
        QVERIFY(f && know(f, "doc.txt"));
        QSignalSpy done(&man, &FolderMan::wipeDone);
        man.slotWipeFolderForAccount(acc);
        // Put back ahead of the result checks, since a failing check returns at once and later
        // tests would run with the fixture as home.
        qputenv("HOME", oldHome);
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toBool(), false);
        QVERIFY(QFileInfo::exists(home.absolute("doc.txt")));
        // The files stay, but the folder is still removed from the manager.
        QVERIFY(man.map().isEmpty());
    }

    // Deleting the account wipes journals only.
    void wipeDatabaseKeepsFiles()
    {
        SyncFolderFixture local;
        QVERIFY(writeFile(local.absolute("mine.txt")));
        FolderMan man;
        man.setSyncEnabled(false);
        AccountState *acc = account(QStringLiteral("alice"));
        Folder *f = man.addFolder(acc, definition("1", local.localPath()));
        QVERIFY(know(f, "mine.txt"));
        // Taken before the call, as the folder may not be used after it.
        const QString db = f->journalDatabase().databaseFilePath();
        QSignalSpy done(&man, &FolderMan::wipeDone);
        man.slotWipeDatabaseForAccount(acc);
        QCOMPARE(done.count(), 1);
        // False although the journal is gone: the local file was left in place.
        QCOMPARE(done.first().at(1).toBool(), false);
        QVERIFY(QFileInfo::exists(local.absolute("mine.txt")));
        QVERIFY(!QFileInfo::exists(db));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestFolderManLocal)
#include "tst_foldermanlocal.moc"
