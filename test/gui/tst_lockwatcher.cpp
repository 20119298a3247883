// The lock watcher against a file another process really holds locked, and the navigation-pane
// switch's identifiers and its coalesced registration step.

#include "lockwatcher.h"

#include "configfile.h"
#include "folderman.h"
#include "syncfolderfixture.h"

#include <QtTest>

#include <QProcess>

using namespace Brelo;

class TestLockWatcher : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;

private slots:
    void initTestCase() { QVERIFY(ConfigFile::setConfDir(_configDir.path())); }

    void reportsOnceWhenReleased()
    {
        SyncFolderFixture dir;
        QVERIFY(dir.createFile(QStringLiteral("locked.xlsx"), "data"));
        QVERIFY(dir.createFile(QStringLiteral("free.txt"), "data"));
        const QString locked = dir.absolute(QStringLiteral("locked.xlsx"));
        const QString free = dir.absolute(QStringLiteral("free.txt"));

        // Another process holds a write lock until its standard input closes.
        QProcess holder;
        // The lock has to be held by a different process, because POSIX record locks do not
        // conflict within the process that owns them.
        holder.start(QStringLiteral("python3"),
            { QStringLiteral("-c"),
                QStringLiteral("import fcntl,sys\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX)\n"
                               "print('locked',flush=True)\nsys.stdin.read()"),
                locked });
        QVERIFY(holder.waitForStarted());
        // The script prints after it has taken the lock, so its first output means the file is
        // locked. Checking earlier could find it free.
        QVERIFY(holder.waitForReadyRead(10000));

        LockWatcher watcher;
        QCOMPARE(watcher.pollInterval(), 20000);
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        // The free file is added twice but must be reported once. checkFiles() is called directly,
        // so the test need not wait out the 20-second interval.
        watcher.addFile(locked);
        watcher.addFile(free);
        watcher.addFile(free);
        watcher.checkFiles();
        QCOMPARE(unlocked.count(), 1);
        QCOMPARE(unlocked.first().first().toString(), free);
        QVERIFY(watcher.contains(locked));

        // End of input lets the script finish, and the system drops its lock when the process
        // ends. The next check therefore has to wait for that exit.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        watcher.checkFiles();
        QCOMPARE(unlocked.count(), 2);
        QCOMPARE(unlocked.last().first().toString(), locked);
        // A reported path is no longer watched, so another check stays silent.
        watcher.checkFiles();
        QCOMPARE(unlocked.count(), 2);
        QVERIFY(!watcher.contains(locked));
    }

    // A path re-added by a receiver during the poll that reported it is not watched again.
    void readdDuringPoll()
    {
        SyncFolderFixture dir;
        QVERIFY(dir.createFile(QStringLiteral("a"), "a"));
        LockWatcher watcher;
        const QString path = dir.absolute(QStringLiteral("a"));
        // The receiver runs directly inside checkFiles(), so the path is added again while that
        // poll is still going on.
        connect(&watcher, &LockWatcher::fileUnlocked, &watcher, [&](const QString &p) { watcher.addFile(p); });
        watcher.addFile(path);
        watcher.checkFiles();
        QVERIFY(!watcher.contains(path));
    }

    void navigationPane()
    {
        SyncFolderFixture a, b;
        FolderMan man;
        man.setSyncEnabled(false);
        AccountStatePtr acc(new AccountState(Account::create()));
        FolderDefinition def;
        def.alias = QStringLiteral("a");
        def.localPath = a.localPath();
        def.targetPath = QStringLiteral("/");
        Folder *fa = man.addFolder(acc.data(), def);
        def.alias = QStringLiteral("b");
        def.localPath = b.localPath();
        Folder *fb = man.addFolder(acc.data(), def);
        NavigationPaneHelper &pane = man.navigationPaneHelper();
        // Lets any update scheduled by adding the folders finish first, so the checks below see
        // just the effect of the switch.
        QTRY_VERIFY(!pane.updateScheduled());

        QVERIFY(!pane.showInExplorerNavigationPane());
        // The switch is already off; setting it to the same value must schedule nothing and give
        // out no identifiers.
        pane.setShowInExplorerNavigationPane(false);
        QVERIFY(!pane.updateScheduled());
        QVERIFY(fa->definition().navigationPaneClsid.isNull());

        pane.setShowInExplorerNavigationPane(true);
        QVERIFY(pane.updateScheduled());
        // The identifier is there as soon as the switch is set, before the scheduled step has run,
        // and each of the two folders gets its own.
        const QUuid first = fa->definition().navigationPaneClsid;
        QVERIFY(!first.isNull());
        QVERIFY(first != fb->definition().navigationPaneClsid);
        // Switching off and on again gives a new identifier instead of reviving the old one. Both
        // changes come while an update is still pending, and the pending state must clear
        // afterwards.
        pane.setShowInExplorerNavigationPane(false);
        pane.setShowInExplorerNavigationPane(true);
        QVERIFY(fa->definition().navigationPaneClsid != first);
        QTRY_VERIFY(!pane.updateScheduled());
    }
};

QTEST_MAIN(TestLockWatcher)
#include "tst_lockwatcher.moc"
