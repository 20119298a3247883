// The tray controller: status summary, progress texts, the menu, navigation apps, pause and
// resume, and revealing a file through the file-manager service on the session bus.

#include "accountmanager.h"
#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "sharingserver.h"
#include "testserver.h"
#include "theme.h"
#include "traystatus.h"
#include "urlrecorder.h"
#include "verdanegui.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QMenu>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;
using TrayStatus::AccountSnapshot;
using TrayStatus::FolderSnapshot;

// Lets the test framework carry these lists through its data columns. The macro has to stand at
// global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(QList<AccountSnapshot>)
Q_DECLARE_METATYPE(QList<FolderSnapshot>)

namespace {

// Both flags are derived from the state, so a row cannot describe an account that contradicts
// itself. For a network error both come out false: neither connected nor signed out.
AccountSnapshot account(const QString &name, AccountState::State state, const QStringList &errors = {})
{
    AccountSnapshot a;
    a.displayName = name;
    a.state = state;
    a.connected = state == AccountState::Connected;
    a.signedOut = state == AccountState::SignedOut;
    a.connectionErrors = errors;
    return a;
}

FolderSnapshot folder(const QString &path, SyncResult::Status status, bool paused = false, bool conflicts = false)
{
    FolderSnapshot f;
    f.shortGuiLocalPath = path;
    f.status = status;
    f.paused = paused;
    f.unresolvedConflicts = conflicts;
    return f;
}

// The action texts of a menu, separators left out, submenus by their titles.
QStringList texts(const QMenu *menu)
{
    QStringList out;
    for (const QAction *a : menu->actions()) {
        if (!a->isSeparator())
            out << a->text();
    }
    return out;
}

// Looks at the menu's own entries and not inside its submenus, so an account's entry must be
// looked up in that account's submenu. Null means absent, which several tests rely on.
QAction *findAction(const QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Reports a successful connection without any network check. The slot is called by name and
// directly, so the account is connected on return. The argument's type name must match the slot's
// declaration, namespace included, or the call is not found.
void setConnected(AccountState *state)
{
    QMetaObject::invokeMethod(state, "slotConnectionValidatorResult", Qt::DirectConnection,
        Q_ARG(Brelo::ConnectionValidator::Status, ConnectionValidator::Connected), Q_ARG(QStringList, QStringList()));
}

// The desktop's file manager, as far as ShowItems goes.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per call, so the test can tell a single request from several.
    QList<QStringList> shown;
public slots:
    // The method name and the argument types form the D-Bus signature that callers address, so
    // neither can be changed freely, even though the second argument goes unused.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown << uris;
    }
};

// The desktop's notification server, as far as Notify goes.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Filled together by Notify(): the same index in both belongs to the same notification.
    QStringList summaries, bodies;
public slots:
    // The eight parameters follow the desktop notification interface in type and order. The unused
    // ones must stay, or a standard Notify call would no longer match this slot.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
        const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout)
    {
        Q_UNUSED(appName)
        Q_UNUSED(replacesId)
        Q_UNUSED(appIcon)
        Q_UNUSED(actions)
        Q_UNUSED(hints)
        Q_UNUSED(expireTimeout)
        summaries << summary;
        bodies << body;
        // The count after appending serves as the notification's id, so the first one gets 1. Zero
        // is not a valid id in this interface.
        return uint(summaries.size());
    }
};

}

class TestVerdaneGui : public QObject {
    Q_OBJECT

    SharingServer _server;
    // Shared by the test functions, which create their FolderMan objects anew but may use the same
    // directories again.
    QTemporaryDir _dirA, _dirB, _dirC;
    UrlRecorder _urls;

    QList<AccountStatePtr> accounts() const { return AccountManager::instance()->accounts(); }

    // An empty login takes the server's ready-made account, and any other login creates a user
    // there first. The account is marked connected before it is returned, so menus and summaries
    // can use it straight away.
    AccountState *addAccount(const QString &login)
    {
        AccountPtr acc = login.isEmpty() ? _server.account() : _server.addUser(login, QStringLiteral("pw-") + login);
        AccountState *state = AccountManager::instance()->addAccount(acc);
        setConnected(state);
        return state;
    }

    FolderDefinition definition(const QString &alias, const QString &path)
    {
        FolderDefinition def;
        def.alias = alias;
        def.localPath = path;
        def.targetPath = QStringLiteral("/");
        return def;
    }

private slots:
    void initTestCase()
    {
        // Sends the standard config and data locations to test directories, so it must come before
        // anything that might touch the user's own.
        QStandardPaths::setTestModeEnabled(true);
        // Menu rebuilds are delayed and batched. batchedRebuild() chooses its waiting time to fit
        // these 50 ms.
        verdaneGui::setMenuUpdateDelay(50);
        QVERIFY(_server.start());
        // Web and file addresses go to the recorder instead of starting a browser or file manager,
        // and the tests then compare what would have been opened.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &_urls, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &_urls, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &_urls, "open");
    }

    void cleanup()
    {
        // The account manager is shared by the whole process, so accounts left there would change
        // the next test's menu. accounts() returns its own list, which lets the loop delete from
        // the manager while it walks.
        for (const AccountStatePtr &a : accounts())
            AccountManager::instance()->deleteAccount(a.data());
        _urls.urls.clear();
        // The list of apps is state on the server and outlasts a test function, so it is emptied
        // here.
        QVERIFY(_server.server().control(QStringLiteral("navigation-apps"), { { "apps", QJsonArray() } }).isObject());
    }

    // Each row pairs a set of accounts and folders with the icon, tool tip and status line they
    // must give. Rows that expect the offline icon carry 0 as icon status, which is not compared.
    void summary_data()
    {
        QTest::addColumn<QList<AccountSnapshot>>("accountList");
        QTest::addColumn<QList<FolderSnapshot>>("folders");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<int>("iconStatus");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("statusText");

        const auto connected = account(QStringLiteral("alice@host"), AccountState::Connected);
        // The state texts come from the program itself, so the rows test how the message is put
        // together and not how a state is worded.
        const QString signedOutText = AccountState::stateString(AccountState::SignedOut);
        const QString errorText = AccountState::stateString(AccountState::NetworkError);

        QTest::newRow("no account") << QList<AccountSnapshot>() << QList<FolderSnapshot>() << true << 0
                                    << "Please sign in"
                                    << "Signed out";
        // Having accounts that are all signed out differs from having none: the user gets the list
        // of affected accounts instead of "Please sign in".
        QTest::newRow("every account signed out: the problem list wins")
            << QList<AccountSnapshot> { account(QStringLiteral("a"), AccountState::SignedOut) }
            << QList<FolderSnapshot>() << true << 0 << "Disconnected from accounts:\n\nAccount a: " + signedOutText
            << "Disconnected";
        // Only the account in trouble is listed, with each connection error on its own line below
        // its state. As the other one is connected, the status line says "some accounts".
        QTest::newRow("one of two in network error, with errors") << QList<AccountSnapshot> { connected,
            account(QStringLiteral("b"), AccountState::NetworkError, { QStringLiteral("e1"), QStringLiteral("e2") }) }
                                                                  << QList<FolderSnapshot>() << true << 0
                                                                  << "Disconnected from accounts:\n\nAccount b: "
                + errorText + "\ne1\ne2"
                                                                  << "Disconnected from some accounts";
        QTest::newRow("connected, no folder")
            << QList<AccountSnapshot> { connected } << QList<FolderSnapshot>() << false
            << int(SyncResult::SuccessWithIgnored) << "There are no sync folders configured."
            << "No sync folders configured";
        // When every folder is paused, pausing outranks the results: the error in B shows neither
        // in the icon nor in the texts.
        QTest::newRow("all folders paused")
            << QList<AccountSnapshot> { connected }
            << QList<FolderSnapshot> { folder("A", SyncResult::Success, true), folder("B", SyncResult::Error, true) }
            << false << int(SyncResult::Paused) << "Account synchronization is disabled"
            << "Synchronization is paused";
        QTest::newRow("one folder, success with conflicts")
            << QList<AccountSnapshot> { connected }
            << QList<FolderSnapshot> { folder("A", SyncResult::Success, false, true) } << false
            << int(SyncResult::SuccessWithIgnored) << "Folder A: Sync was successful, unresolved conflicts."
            << "Unresolved conflicts";
        QTest::newRow("one folder never synced shows an error")
            << QList<AccountSnapshot> { connected } << QList<FolderSnapshot> { folder("A", SyncResult::Undefined) }
            << false << int(SyncResult::Error) << "Folder A: Undefined State."
            << "Error during synchronization";
        // A paused folder keeps its line in the tool tip, with the pause noted in brackets, but
        // the icon follows folder B, which is still active.
        QTest::newRow("paused and failed: error, paused text wrapped")
            << QList<AccountSnapshot> { connected }
            << QList<FolderSnapshot> { folder("A", SyncResult::Success, true), folder("B", SyncResult::Error) } << false
            << int(SyncResult::Error) << "Folder A: Last Sync was successful. (Sync is paused)\nFolder B: "
            << "Error during synchronization";
        // The error in A does not count because A is paused. B's ignored files do not count
        // against it either, so the icon is plain Success. A has no result text of its own, hence
        // the two blanks after its colon.
        QTest::newRow("paused and fine: up to date")
            << QList<AccountSnapshot> { connected }
            << QList<FolderSnapshot> { folder("A", SyncResult::Error, true),
                   folder("B", SyncResult::SuccessWithIgnored) }
            << false << int(SyncResult::Success) << "Folder A:  (Sync is paused)\nFolder B: Last Sync was successful."
            << "Up to date";
        QTest::newRow("one running, one fine")
            << QList<AccountSnapshot> { connected }
            << QList<FolderSnapshot> { folder("A", SyncResult::SyncRunning), folder("B", SyncResult::Success) } << false
            << int(SyncResult::SyncRunning) << "Folder A: Sync is running.\nFolder B: Last Sync was successful."
            << "Error during synchronization";
        QTest::newRow("undefined and not yet started")
            << QList<AccountSnapshot> { connected }
            << QList<FolderSnapshot> { folder("A", SyncResult::Undefined), folder("B", SyncResult::NotYetStarted) }
            << false << int(SyncResult::SuccessWithIgnored)
            << "Folder A: Undefined State.\nFolder B: Waiting to start syncing."
            << "Error during synchronization";
    }

    void summary()
    {
        QFETCH(QList<AccountSnapshot>, accountList);
        QFETCH(QList<FolderSnapshot>, folders);
        const TrayStatus::Summary s = TrayStatus::compute(accountList, folders);
        // The icon status is compared only when the summary is not offline, since the offline icon
        // takes its place.
        QTEST(s.offlineIcon, "offline");
        if (!s.offlineIcon)
            QTEST(int(s.iconStatus), "iconStatus");
        QTEST(s.toolTip, "toolTip");
        QTEST(s.statusText, "statusText");
    }

    // The controller applies the summary: tool tip with the program's name, status line.
    void summaryReachesTray()
    {
        // The controller is not handed this object, yet it works with the folders in it. Declaring
        // it first makes it outlive the controller, as locals are destroyed in reverse order.
        FolderMan man;
        verdaneGui gui;
        // Computes the summary at once, so the test need not wait for a change signal.
        gui.slotComputeOverallSyncStatus();
        QVERIFY(gui.systray()->toolTip().endsWith(QStringLiteral(": Please sign in")));
        QCOMPARE(gui.statusAction()->text(), QStringLiteral("Signed out"));
        addAccount(QString());
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(gui.statusAction()->text(), QStringLiteral("No sync folders configured"));
    }

    // In these rows "files" is how many items enter the totals, "done" how many of those are
    // complete, and "inFlight" how many others are being worked on.
    void progress_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("text");

        // Both names are set, and the remote one is used. The local name appears only when the
        // remote one is empty, as in the next row.
        QTest::newRow("discovering remote")
            << int(ProgressInfo::Discovering) << "Photos"
            << "Docs" << 0 << 0 << 0 << qint64(0) << "Checking for changes in remote 'Photos'";
        QTest::newRow("discovering local")
            << int(ProgressInfo::Discovering) << ""
            << "Docs" << 0 << 0 << 0 << qint64(0) << "Checking for changes in local 'Docs'";
        QTest::newRow("discovering nothing named") << int(ProgressInfo::Discovering) << ""
                                                   << "" << 0 << 0 << 0 << qint64(0) << "";
        QTest::newRow("reconciling says nothing") << int(ProgressInfo::Reconciling) << "x"
                                                  << "" << 0 << 0 << 0 << qint64(0) << "";
        // One file is done and one is in flight, so the current one is number 2 of the 3 in the
        // totals.
        QTest::newRow("files without sizes") << int(ProgressInfo::Propagating) << ""
                                             << "" << 3 << 1 << 1 << qint64(0) << "Syncing 2 of 3";
        // The totals hold one file, which is done, and another is in flight. The current number is
        // 2, so the total is raised from 1 to 2 and the text never reads "2 of 1".
        QTest::newRow("never fewer than the current") << int(ProgressInfo::Propagating) << ""
                                                      << "" << 1 << 1 << 1 << qint64(0) << "Syncing 2 of 2";
        // Two files of 1,500,000 bytes each make 3,000,000. Once there are bytes to transfer, the
        // text names their amount instead of counting files.
        QTest::newRow("with sizes") << int(ProgressInfo::Propagating) << ""
                                    << "" << 2 << 0 << 1 << qint64(3000000)
                                    << "Syncing " + Utility::octetsToString(3000000);
    }

    void progress()
    {
        QFETCH(int, status);
        QFETCH(int, files);
        QFETCH(int, done);
        QFETCH(int, inFlight);
        QFETCH(qint64, size);
        ProgressInfo info;
        info._status = ProgressInfo::Status(status);
        QFETCH(QString, remote);
        QFETCH(QString, local);
        info._currentDiscoveredRemoteFolder = remote;
        info._currentDiscoveredLocalFolder = local;
        QList<SyncFileItem> items;
        for (int i = 0; i < files; ++i) {
            SyncFileItem item;
            item._file = QStringLiteral("f%1").arg(i);
            item._type = SyncFileItem::EntryFile;
            // Rows without sizes use removals, which add to the number of files but have no bytes
            // to transfer.
            item._instruction = size ? INST_NEW : INST_REMOVE;
            // The size is shared out evenly in whole bytes. With no files the loop does not run,
            // so there is no division by zero.
            item._size = size / files;
            // Each item has to be in the totals before it is marked complete below, and a copy is
            // kept so that the same item can be completed.
            info.adjustTotalsForFile(item);
            items << item;
        }
        for (int i = 0; i < done; ++i)
            info.setProgressComplete(items.at(i));
        // Items in flight need not be in the totals (a file found late).
        for (int i = 0; i < inFlight; ++i) {
            // For an empty list value(0) gives a default item instead of failing. The new "g" name
            // makes it a different file from the completed "f" ones, so it is counted in addition
            // to them.
            SyncFileItem item = items.value(0);
            item._file = QStringLiteral("g%1").arg(i);
            item._type = SyncFileItem::EntryFile;
            item._instruction = size ? INST_NEW : INST_REMOVE;
            info.setProgressItem(item, 0);
        }
        // This is a local copy of the column's value, so adding the remaining time below leaves
        // the row itself unchanged.
        QFETCH(QString, text);
        // How long is left is the estimator's business; the text names it only when trusted.
        if (status == ProgressInfo::Propagating && info.trustEta())
            text += QStringLiteral(" (%1 left)")
                        .arg(Utility::durationToDescriptiveString2(info.totalProgress().estimatedEta));
        QCOMPARE(verdaneGui::progressText(info), text);
    }

    // Seven completed items: the last six stay; an evaluated-only item never enters.
    void recentItems()
    {
        FolderMan man;
        verdaneGui gui;
        ProgressInfo info;
        info._status = ProgressInfo::Propagating;
        info._lastCompletedItem._file = QStringLiteral("eval");
        info._lastCompletedItem._instruction = INST_EVAL;
        // No folder called "none" exists, so the recent items must not depend on finding the
        // folder.
        gui.slotUpdateProgress(QStringLiteral("none"), info);
        QVERIFY(gui.recentItems().isEmpty());
        for (int i = 0; i < 7; ++i) {
            info._lastCompletedItem._file = QStringLiteral("f%1").arg(i);
            info._lastCompletedItem._instruction = INST_NEW;
            info._lastCompletedItem._status = SyncFileItem::Succeeded;
            gui.slotUpdateProgress(QStringLiteral("none"), info);
        }
        QCOMPARE(gui.recentItems().size(), 6);
        // Items f0 to f6 went in and six places exist, so f0 dropped out. The list runs from
        // oldest to newest, which puts f1 first.
        QVERIFY(gui.recentItems().first()->text().startsWith(QStringLiteral("f1 (")));
    }

    void menu_data()
    {
        QTest::addColumn<int>("accountCount");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("no account") << 0
                                    << QStringList { "Unknown status", "Apps", "New account ...", "Settings ...",
                                           "Help", "Quit Obrisk Pro" };
        // With a single account its entries sit directly in the main menu. Resume and pause both
        // appear because menu() pauses folder A and leaves B running.
        QTest::newRow("one account") << 1
                                     << QStringList { "Open Obrisk Pro in browser",
                                            "Managed Folders:", "Open folder 'A'", "Open folder 'B'",
                                            "No sync folders configured", "Recent Changes", "Apps", "Settings ...",
                                            "Help", "Resume synchronization", "Pause synchronization",
                                            "Quit Obrisk Pro" };
        // From two accounts on, each has a submenu, and the main menu's resume and pause entries
        // say "all". The empty text keeps the place of the status line.
        QTest::newRow("two accounts") << 2
                                      << QStringList { "ACC0", "ACC1", "", "Recent Changes", "Apps", "Settings ...",
                                             "Help", "Resume all synchronization", "Pause all synchronization",
                                             "Quit Obrisk Pro" };
    }

    void menu()
    {
        QFETCH(int, accountCount);
        QFETCH(QStringList, expected);
        FolderMan man;
        QList<AccountState *> added;
        for (int i = 0; i < accountCount; ++i)
            added << addAccount(i == 0 ? QString() : QStringLiteral("bob"));
        if (accountCount > 0) {
            // Both folders go to the first account, so with two accounts the second one's submenu
            // has no folder entries to show.
            Folder *a = man.addFolder(added.first(), definition(QStringLiteral("A"), _dirA.path()));
            man.addFolder(added.first(), definition(QStringLiteral("B"), _dirB.path()));
            QVERIFY(a);
            a->setSyncPaused(true);
        }
        verdaneGui gui;
        gui.updateContextMenu();
        QStringList actual = texts(gui.contextMenu());
        for (QString &t : actual) {
            const QString app = Theme::instance()->appNameGUI();
            t.replace(app, QStringLiteral("Obrisk Pro"));
            // The temporary directories have random names, so each shown path is replaced by its
            // folder's alias before comparing.
            for (const Folder *f : man.map())
                t.replace(f->shortGuiLocalPath(), f->alias());
        }
        if (accountCount == 2) {
            // One submenu per account, in the registry's order, titled with its name.
            for (int i = 0; i < 2; ++i) {
                QAction *entry = gui.contextMenu()->actions().at(i);
                QVERIFY(entry->menu());
                QCOMPARE(entry->text(), added.at(i)->account()->displayName());
                actual[i] = QStringLiteral("ACC%1").arg(i);
            }
            // The status line depends on the folder state; only its place counts here.
            actual[2].clear();
            const QMenu *first = gui.contextMenu()->actions().at(0)->menu();
            const QMenu *second = gui.contextMenu()->actions().at(1)->menu();
            QStringList firstTexts = texts(first);
            for (QString &t : firstTexts) {
                for (const Folder *f : man.map())
                    t.replace(f->shortGuiLocalPath(), f->alias());
            }
            QCOMPARE(firstTexts,
                (QStringList { "Open in browser", "Managed Folders:", "Open folder 'A'", "Open folder 'B'",
                    "Resume all folders", "Pause all folders", "Log out" }));
            QCOMPARE(texts(second), (QStringList { "Open in browser", "Log out" }));
        } else if (accountCount == 1) {
            // Index 4 is the status line, after the browser entry, the heading and the two
            // folders. Its text depends on the folders' state, so only its position is compared.
            actual[4] = QStringLiteral("No sync folders configured");
            QVERIFY(!findAction(gui.contextMenu(), QStringLiteral("Log out")));
        }
        // The help entry exists only when the theme names a help address, so the expectation
        // follows the theme in use.
        if (Theme::instance()->helpUrl().isEmpty())
            expected.removeAll(QStringLiteral("Help"));
        QCOMPARE(actual, expected);
    }

    // Requests while the menu is shown wait until it has closed.
    void batchedRebuild()
    {
        FolderMan man;
        verdaneGui gui;
        QVERIFY(findAction(gui.contextMenu(), QStringLiteral("New account ...")));
        // Calling the slot puts the controller in the state of an open menu without showing one,
        // which would need user input to close again.
        gui.slotContextMenuAboutToShow();
        addAccount(QString());
        // Three times the rebuild delay set in initTestCase(). Had the new account caused a
        // rebuild in spite of the open menu, the entry for a first account would be gone by now.
        QTest::qWait(150);
        QVERIFY(findAction(gui.contextMenu(), QStringLiteral("New account ...")));
        gui.slotContextMenuAboutToHide();
        QTRY_VERIFY(!findAction(gui.contextMenu(), QStringLiteral("New account ...")));
    }

    // Main-menu entries act on every account, account entries on their account only.
    void pauseAndResume()
    {
        FolderMan man;
        AccountState *one = addAccount(QString());
        AccountState *two = addAccount(QStringLiteral("carol"));
        Folder *a = man.addFolder(one, definition(QStringLiteral("A"), _dirA.path()));
        Folder *b = man.addFolder(two, definition(QStringLiteral("B"), _dirB.path()));
        QVERIFY(a && b);
        verdaneGui gui;
        gui.updateContextMenu();
        // The next line finds carol's submenu by its position, so the order of the accounts is
        // made certain first.
        QCOMPARE(AccountManager::instance()->accounts().at(1).data(), two);
        QMenu *secondMenu = gui.contextMenu()->actions().at(1)->menu();
        QVERIFY(secondMenu);
        // Works through the account's own submenu: only B belongs to carol, so A must go on
        // running.
        findAction(secondMenu, QStringLiteral("Pause all folders"))->trigger();
        QVERIFY(!a->syncPaused());
        QVERIFY(b->syncPaused());

        findAction(gui.contextMenu(), QStringLiteral("Pause all synchronization"))->trigger();
        QVERIFY(a->syncPaused() && b->syncPaused());
        // Which of the two entries is offered is decided while the menu is built. It must be built
        // again after the pause, and with nothing left to pause only the resume entry remains.
        gui.updateContextMenu();
        QVERIFY(!findAction(gui.contextMenu(), QStringLiteral("Pause all synchronization")));
        findAction(gui.contextMenu(), QStringLiteral("Resume all synchronization"))->trigger();
        QVERIFY(!a->syncPaused() && !b->syncPaused());
    }

    // 200 with ETag, then 304 keeps the list, an empty list disables, non-web links are dropped.
    void navigationApps()
    {
        FolderMan man;
        AccountState *acc = addAccount(QString());
        // The middle entry links to a local file. It must be dropped without taking its neighbours
        // with it, which leaves Files and Talk in their order.
        const QJsonArray apps { QJsonObject {
                                    { "id", "files" }, { "name", "Files" }, { "href", "https://x.test/files" } },
            QJsonObject { { "id", "evil" }, { "name", "Evil" }, { "href", "file:///etc/passwd" } },
            QJsonObject { { "id", "talk" }, { "name", "Talk" }, { "href", "http://x.test/talk" } } };
        QVERIFY(_server.server().control(QStringLiteral("navigation-apps"), { { "apps", apps } }).isObject());
        QVERIFY(_server.server().clearLog());

        verdaneGui gui;
        gui.updateContextMenu();
        // The list comes over the network after the menu is built, so the test polls for it.
        QTRY_VERIFY(gui.appsMenu()->isEnabled());
        QCOMPARE(texts(gui.appsMenu()), (QStringList { "Files", "Talk" }));
        QVERIFY(!acc->navigationAppsEtagResponseHeader().isEmpty());
        gui.appsMenu()->actions().at(0)->trigger();
        QCOMPARE(_urls.urls, (QList<QUrl> { QUrl(QStringLiteral("https://x.test/files")) }));

        QVERIFY(_server.server().clearLog());
        gui.updateContextMenu();
        // The log may still be empty while polling. The first condition guards the call to last(),
        // and the second waits for the 304 answer itself.
        QTRY_VERIFY(!_server.requestsTo(QStringLiteral("navigation/apps")).isEmpty()
            && _server.requestsTo(QStringLiteral("navigation/apps")).last().toObject().value("status").toInt() == 304);
        const QJsonObject second = _server.requestsTo(QStringLiteral("navigation/apps")).last().toObject();
        // The request must send back exactly the ETag that was stored with the first answer, since
        // that is what allows the server to reply 304.
        QCOMPARE(SharingServer::header(second, "If-None-Match").toUtf8(), acc->navigationAppsEtagResponseHeader());
        // The server logs the request before the client has necessarily handled the reply. The
        // pause gives a wrong clearing of the list time to show.
        QTest::qWait(100);
        QCOMPARE(texts(gui.appsMenu()), (QStringList { "Files", "Talk" }));

        QVERIFY(_server.server().control(QStringLiteral("navigation-apps"), { { "apps", QJsonArray() } }).isObject());
        gui.updateContextMenu();
        QTRY_VERIFY(!gui.appsMenu()->isEnabled());
        QVERIFY(texts(gui.appsMenu()).isEmpty());
    }

    // One settings window and one log window: raised, toggled, made again after deletion.
    void windows()
    {
        FolderMan man;
        AccountState *acc = addAccount(QString());
        Folder *a = man.addFolder(acc, definition(QStringLiteral("A"), _dirA.path()));
        QVERIFY(a);
        verdaneGui gui;
        // A QPointer turns null when the window is deleted, which lets the test tell a hidden
        // window from a destroyed one.
        QPointer<SettingsDialog> first = gui.settingsDialog();
        QVERIFY(first && !first->isVisible());
        gui.slotShowSettings();
        QCOMPARE(gui.settingsDialog(), first.data());
        QVERIFY(first->isVisible());
        gui.slotShutdown();
        // Shutting down only hides a settings window that had been shown. It is still the same
        // object.
        QVERIFY(first && !first->isVisible());

        delete first;
        gui.slotShowSettings();
        QPointer<SettingsDialog> second = gui.settingsDialog();
        QVERIFY(second && second->isVisible());
        // Closing the window, unlike the shutdown above, gets rid of it. The deletion happens in
        // the event loop, so the next line polls for it.
        second->close();
        QTRY_VERIFY(!second);

        gui.slotToggleLogBrowser();
        QPointer<LogBrowser> log = gui.logBrowser();
        QVERIFY(log && log->isVisible());
        gui.slotToggleLogBrowser();
        QVERIFY(!log->isVisible());
        gui.slotToggleLogBrowser();
        // Toggling hides the log window and brings the same one back. The shutdown below does
        // destroy it, in contrast to the settings window.
        QCOMPARE(gui.logBrowser(), log.data());
        QVERIFY(log->isVisible());
        gui.slotShutdown();
        QTRY_VERIFY(!log);

        // An alias that matches no folder opens nothing, while a known one opens the folder's
        // local path.
        gui.slotFolderOpenAction(QStringLiteral("nothing"));
        QVERIFY(_urls.urls.isEmpty());
        gui.slotFolderOpenAction(QStringLiteral("A"));
        QCOMPARE(_urls.urls, (QList<QUrl> { QUrl::fromLocalFile(a->path()) }));

        QWidget parent;
        auto *child = new QWidget(&parent);
        verdaneGui::raiseDialog(child);
        QVERIFY(!child->isVisible());
    }

    // Tray messages go to the notification server; a server text never turns into markup.
    void trayMessageAsNotification()
    {
        // A separate named connection makes the fake server its own participant on the bus, so the
        // message really travels over D-Bus. Without a session bus the test is skipped and does
        // not fail.
        QDBusConnection service
            = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakenotify"));
        if (!service.isConnected())
            QSKIP("no session bus");
        FakeNotifications server;
        // The object is registered before the service name is claimed, so nobody who sees the name
        // can find it without its object.
        QVERIFY(service.registerObject(
            QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots));
        // This fails when a real notification server already owns the name, so the test needs a
        // session bus without one.
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
        FolderMan man;
        verdaneGui gui;
        gui.slotShowTrayMessage(QStringLiteral("New file"), QStringLiteral("<a href=\"http://x.test\">a & b</a>"));
        QTRY_COMPARE(server.summaries, QStringList { QStringLiteral("New file") });
        // Notification bodies may contain markup. Angle brackets, quotes and the ampersand must
        // therefore arrive escaped, so that the link is displayed as text.
        QCOMPARE(server.bodies,
            QStringList { QStringLiteral("&lt;a href=&quot;http://x.test&quot;&gt;a &amp; b&lt;/a&gt;") });
        // The name has to be given up again, or later messages on this bus would still find a
        // notification server.
        service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fakenotify"));
    }

    // The path goes to the file manager as a URI, whatever characters it holds.
    void revealThroughFileManager()
    {
        QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakefm"));
        if (!service.isConnected())
            QSKIP("no session bus");
        FakeFileManager fm;
        QVERIFY(service.registerObject(
            QStringLiteral("/org/freedesktop/FileManager1"), &fm, QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        // Holds a blank, a double quote, a backslash, a line break, a single quote and shell
        // syntax, which would break a path passed through a command line or an unencoded address.
        // No file is created; the path alone matters.
        const QString path = _dirC.path() + QStringLiteral("/a \"b\\c\nd'$(x).txt");
        showInFileManager(path);
        QTRY_COMPARE(fm.shown.size(), 1);
        QCOMPARE(fm.shown.at(0), QStringList { QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) });
        // Decoding the received address must give back the very same path, so the encoding lost
        // nothing.
        QCOMPARE(QUrl(fm.shown.at(0).at(0)).toLocalFile(), path);
        // The service took the request, so the fallback of opening the folder must not have run as
        // well.
        QVERIFY(_urls.urls.isEmpty());
        service.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fakefm"));

        // Without the service the parent folder opens.
        QTRY_VERIFY(!QDBusConnection::sessionBus()
                         .interface()
                         ->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1"))
                         .value());
        showInFileManager(path);
        // The fallback opens the directory and not the file, so the file is not started by
        // whatever program handles its type.
        QCOMPARE(_urls.urls, (QList<QUrl> { QUrl::fromLocalFile(_dirC.path()) }));
    }
};

// The menus and windows need a QApplication, which this macro creates when the widgets module is
// in use.
QTEST_MAIN(TestVerdaneGui)
#include "tst_verdanegui.moc"
