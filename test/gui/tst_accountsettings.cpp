// The account page against the loopback test server: the connection text of every account
// state, the quota bar fed by the quota poller, the account menu, a folder added through the
// wizard and synced, the folder actions of the context menu, the banner of undecided folders
// with its links, and the removal of the account.

#include "accountsettings.h"
#include "networkjobs.h"

#include "accountmanager.h"
#include "basicauthcredentials.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "folderwizard.h"
#include "folderwizardremotepath.h"
#include "quotainfo.h"
#include "scriptedprompter.h"
#include "selectivesyncwidget.h"
#include "settingsdialog.h"
#include "syncengine.h"
#include "testserver.h"
#include "theme.h"
#include "utility.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

using namespace Brelo;

namespace {

// What a connection check reports, as the check itself hands it over.
void setStatus(AccountState *state, ConnectionValidator::Status status, const QStringList &errors = QStringList())
{
    // The slot is called by name, so it need not be accessible from here. invokeMethod returns
    // false when no slot fits the name and argument types, which QVERIFY turns into a failure. The
    // call is direct within one thread, so the state has changed on return.
    QVERIFY(QMetaObject::invokeMethod(state, "slotConnectionValidatorResult",
        Q_ARG(ConnectionValidator::Status, status), Q_ARG(QStringList, errors)));
}

// Looks at direct children only and compares the first column. A null parent gives a null result,
// so callers can poll with topLevelItem(0) while the tree is still being filled from the server.
QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; parent && i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

// Compares the raw text including the mnemonic mark, so a button shown as Yes has to be asked for
// as "&Yes". Without a match the result is null and Answering clicks nothing.
QPushButton *buttonWithText(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == text)
            return qobject_cast<QPushButton *>(b);
    }
    return nullptr;
}

// The queue by remote path, so that a failed comparison says what was queued.
QStringList queueOf(const FolderMan &man)
{
    QStringList paths;
    for (Folder *f : man.scheduleQueue())
        paths << f->remotePath();
    return paths;
}

// Answers every message box by clicking the button with the given text, and keeps its texts.
struct Answering : ScriptedPrompter {
    // Has to be set before the action that opens the box, because the answer is given inside that
    // call.
    QString click;
    QStringList titles;
    QStringList texts;
    Answering()
    {
        // The handler keeps a pointer to this object, which therefore has to stay where it was
        // built for as long as it is installed.
        onExec = [this](QDialog *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            // Other dialogs, such as the mnemonic dialog, are turned down. They still raise
            // execCalls but leave no title or text behind.
            if (!box)
                return int(QDialog::Rejected);
            titles << box->windowTitle();
            texts << box->text();
            // The box is never run. Clicking its button is enough to make it record a result, and
            // the code that asked continues as if a user had answered.
            if (QPushButton *b = buttonWithText(box, click))
                b->click();
            return box->result();
        };
    }
};

}

// One loopback server and one folder manager serve all tests. A test registers an account, opens
// its page, acts through slots, signals and menu entries, and compares the page with the manager,
// the registry or the server's request log. cleanup() takes folders and accounts away again.
class TestAccountSettings : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    QTemporaryDir _home;
    TestServer _server;
    // Declared last and so destroyed first, while the server and both temporary directories still
    // exist.
    std::unique_ptr<FolderMan> _folderMan;

    // Returns an account that is not registered, so a test can add capabilities or wrap it in its
    // own AccountState first. Without an argument it uses the server's default login;
    // testQuotaFromThePoller passes a header for another user.
    AccountPtr makeAccount(const QByteArray &authorization = QByteArray())
    {
        AccountPtr account = Account::create();
        account->setUrl(_server.url());
        account->setCredentials(
            new BasicAuthCredentials(authorization.isEmpty() ? _server.basicAuthorization() : authorization));
        account->setDavUser(_server.login());
        return account;
    }

    // A registered account that is connected, with its page shown.
    struct Page {
        // A plain pointer: the account state belongs to the registry. The page is owned here, and
        // since a Page is a local variable it is gone before cleanup() shuts the registry down.
        AccountState *state = nullptr;
        std::unique_ptr<AccountSettings> page;
        FolderStatusView *view() const { return page->findChild<FolderStatusView *>(QStringLiteral("_folderList")); }
        QLabel *label(const char *name) const { return page->findChild<QLabel *>(QLatin1String(name)); }
    };

    // The order matters: registering creates the state, the state is then made connected, and the
    // page is built on a state that is connected from the start. It is shown because several tests
    // depend on visibility or on row geometry.
    void openPage(Page &p, AccountPtr account = AccountPtr())
    {
        p.state = AccountManager::instance()->addAccount(account ? account : makeAccount());
        setStatus(p.state, ConnectionValidator::Connected);
        p.page.reset(new AccountSettings(p.state));
        p.page->resize(600, 600);
        p.page->show();
    }

    // With paused set, the folder is listed but does not sync, so files and selective sync lists
    // stay as the test left them.
    Folder *addFolder(Page &p, const QString &local, const QString &remote, bool paused = false)
    {
        FolderDefinition def;
        def.localPath = local;
        def.targetPath = remote;
        def.paused = paused;
        Folder *f = _folderMan->addFolder(p.state, def);
        // The folder was added directly to the manager, not through the page, so the page is told
        // by hand. Callers still wait for the row with rowOf before they use it.
        emit p.page->folderChanged();
        return f;
    }

    // The root row of a folder in the page's list.
    QModelIndex rowOf(Page &p, Folder *folder)
    {
        // Finds the row by the folder's alias and returns an invalid index while there is none,
        // which callers use to poll. Ask again after the model may have changed, since a plain
        // QModelIndex does not follow such changes.
        FolderStatusModel *model = p.page->model();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex index = model->index(i, 0);
            if (index.data(FolderStatusRole::AliasRole).toString() == folder->alias())
                return index;
        }
        return QModelIndex();
    }

    // The root row's context menu: its entries, "-" in front of disabled ones.
    QMenu *openMenu(Page &p, const QModelIndex &index)
    {
        // Old menus are deleted so that findChild below cannot return one from an earlier call. A
        // menu pointer from a previous openMenu is therefore dangling after this.
        for (QMenu *old : p.view()->findChildren<QMenu *>())
            delete old;
        const QPoint pos = p.view()->visualRect(index).center();
        QMetaObject::invokeMethod(p.page.get(), "slotCustomContextMenuRequested", Q_ARG(QPoint, pos));
        // Null when the slot made no menu, as testRootRowMenu expects for the add-folder row.
        return p.view()->findChild<QMenu *>();
    }

    // Hidden actions are left out and disabled ones are marked, so one comparison covers presence,
    // order and state: a disabled "Open folder" comes out as "-Open folder".
    static QStringList entries(QMenu *menu)
    {
        QStringList result;
        for (QAction *a : menu->actions()) {
            if (a->isVisible())
                result << (a->isEnabled() ? a->text() : QLatin1Char('-') + a->text());
        }
        return result;
    }

    // The text must match exactly. A missing entry is reported as a failure with its name, so a
    // renamed entry does not pass unnoticed.
    static void trigger(QMenu *menu, const QString &text)
    {
        for (QAction *a : menu->actions()) {
            if (a->text() == text) {
                a->trigger();
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no entry ") + text));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid() && _home.isValid());
        ConfigFile::setConfDir(_confDir.path());
        // Set before the folder manager exists, so anything that works from the home directory
        // stays inside the temporary one.
        qputenv("HOME", _home.path().toUtf8());
        // Files written by a test are new; with a minimum age of zero they can be uploaded without
        // waiting.
        SyncEngine::minimumFileAgeForUpload = 0;
        // Short delays for the typed remote path and the quota poller keep the waits in the tests
        // brief.
        FolderWizardRemotePath::setTypingDelay(20);
        QuotaInfo::setIntervals(50, 50);
        QVERIFY(_server.start());
        // The server's tree is laid out on disk. Docs has one folder to keep and one to leave out,
        // Photos is the plain target of most folder tests, and sub/dir provides the nested path
        // for the banner of undecided folders.
        for (const char *dir : { "Docs/Sub", "Docs/Keep", "Photos", "sub/dir" })
            QVERIFY(QDir().mkpath(_server.filesPath(QLatin1String(dir))));
        // Each of the two Docs subfolders gets a file, so a finished sync can be judged by which
        // of them arrived.
        QFile file(_server.filesPath(QStringLiteral("Docs/Keep/kept.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("kept") == 4);
        file.close();
        QFile left(_server.filesPath(QStringLiteral("Docs/Sub/left.txt")));
        QVERIFY(left.open(QIODevice::WriteOnly) && left.write("left") == 4);
        left.close();
        QVERIFY(_server.touch(QStringLiteral("Docs")));
        // Created last, when the configuration directory, the home directory and the server are
        // all in place.
        _folderMan.reset(new FolderMan);
    }

    // Runs after each test, also after a failed one. Sync is switched on in a loop until the
    // manager reports it as enabled, so one call is not assumed to be enough. Folders are removed
    // before the accounts they belong to, and server faults are cleared so they cannot hit the
    // next test.
    void cleanup()
    {
        // A test that failed while syncing was switched off must not leave it off for the rest.
        while (!_folderMan->syncEnabled())
            _folderMan->setSyncEnabled(true);
        for (Folder *f : _folderMan->map())
            _folderMan->removeFolder(f);
        AccountManager::instance()->shutdown();
        QVERIFY(_server.clearFaults());
    }

    void testConnectionText_data()
    {
        // The status travels as an int and is cast back in the test, so the enum needs no
        // registration as a data column.
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QString>("expected"); // %1: the server link, %2: the product name
        QTest::addColumn<bool>("errorStyle");
        // The name is set as "Alice & Bob" and expected in its escaped form, because the label
        // shows HTML.
        const QString user = QStringLiteral(" as <i>Alice &amp; Bob</i>");
        QTest::newRow("connected") << int(ConnectionValidator::Connected) << QStringList()
                                   << QStringLiteral("Connected to %1") + user + "." << false;
        // SslError is the status that leads to the signed-out text here, and with it the menu
        // entry reads "Log in".
        QTest::newRow("signed out") << int(ConnectionValidator::SslError) << QStringList()
                                    << QStringLiteral("Signed out from %1") + user + "." << false;
        QTest::newRow("service unavailable") << int(ConnectionValidator::ServiceUnavailable) << QStringList()
                                             << "Server %1 is temporarily unavailable." << false;
        QTest::newRow("maintenance") << int(ConnectionValidator::MaintenanceMode) << QStringList()
                                     << "Server %1 is currently in maintenance mode." << false;
        // While credentials are being asked for, the label still speaks of connecting and not of
        // an error.
        QTest::newRow("asking credentials") << int(ConnectionValidator::CredentialsWrong) << QStringList()
                                            << QStringLiteral("Connecting to %1") + user + " ..." << false;
        QTest::newRow("disconnected") << int(ConnectionValidator::Undefined) << QStringList()
                                      << "No connection to %2 at %1." << false;
        // Errors follow the sentence after a line break. In this table the error style goes with
        // the rows that have an error list; the row above has the same sentence without either.
        QTest::newRow("network error") << int(ConnectionValidator::Timeout) << QStringList { "timed out" }
                                       << "No connection to %2 at %1.\ntimed out" << true;
        QTest::newRow("configuration error")
            << int(ConnectionValidator::ServerVersionMismatch) << QStringList { "first", "second <b>" }
            << "No connection to %2 at %1.\nfirst\nsecond <b>" << true;
    }
    void testConnectionText()
    {
        QFETCH(int, status);
        QFETCH(QStringList, errors);
        QFETCH(QString, expected);
        QFETCH(bool, errorStyle);

        // The account is not registered; the test keeps its own state on the stack. The page is
        // declared after it and is therefore destroyed first.
        AccountPtr account = makeAccount();
        // The URL carries a user name and a password, so the test can show that the label keeps
        // the first and drops the second.
        QUrl withPassword = _server.url();
        withPassword.setUserName(QStringLiteral("alice"));
        withPassword.setPassword(QStringLiteral("secret"));
        account->setUrl(withPassword);
        account->setDavDisplayName(QStringLiteral("Alice & Bob"));
        AccountState state(account);
        AccountSettings page(&state);
        setStatus(&state, ConnectionValidator::Status(status), errors);

        auto *label = page.findChild<QLabel *>(QStringLiteral("connectLabel"));
        // The expected link is made from the same URL without its password; the user name stays in
        // it.
        QUrl shown = withPassword;
        shown.setPassword(QString());
        const QString url = shown.toString().toHtmlEscaped();
        QString text = label->text();
        // Links are coloured for the background; the colour is not what is tested here.
        text.replace(
            QRegularExpression(QStringLiteral("<a style='color:#[0-9a-fA-F]{6};' href")), QStringLiteral("<a href"));
        // Both values are filled in by one arg call, so a percent sign inside the link cannot be
        // mistaken for the second placeholder.
        QCOMPARE(text, expected.arg(QStringLiteral("<a href=\"%1\">%1</a>").arg(url), Theme::instance()->appNameGUI()));
        QVERIFY(!text.contains(QLatin1String("secret")));
        QCOMPARE(label->styleSheet().contains(QLatin1String("background-color:#bb4d4d")), errorStyle);

        // The sign-in entry follows the state.
        QMenu *menu = page.findChild<QToolButton *>(QStringLiteral("_accountToolbox"))->menu();
        // actions() also lists hidden entries, so index 1 is not the position a user sees.
        QCOMPARE(menu->actions().at(1)->text(),
            status == int(ConnectionValidator::SslError) ? QStringLiteral("Log in") : QStringLiteral("Log out"));
    }

    // Totals above zero show the bar; zero and the negative totals hide it. The numbers in value
    // are compared only when the bar is shown, so the -1 in the other rows is never checked.
    void testQuotaNumbers_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<bool>("barShown");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toolTipPercent");
        // %1 used, %2 total, as sizes.
        QTest::newRow("half") << qint64(2000) << qint64(1000) << true << 50 << "%1 of %2 in use"
                              << "(50%)";
        // 125 of 1000 is 12.5 percent: the bar takes whole numbers and shows 13, while the tooltip
        // keeps the fraction.
        QTest::newRow("rounded half up") << qint64(1000) << qint64(125) << true << 13 << "%1 of %2 in use"
                                         << "(12.5%)";
        // 2000 of 1000 is 200 percent. The bar stops at 100, but the tooltip gives the real
        // figure.
        QTest::newRow("over the quota") << qint64(1000) << qint64(2000) << true << 100 << "%1 of %2 in use"
                                        << "(200%)";
        QTest::newRow("not computed") << qint64(0) << qint64(10) << false << -1
                                      << "Currently there is no storage usage information available." << QString();
        QTest::newRow("unknown") << qint64(-1) << qint64(10) << false << -1
                                 << "Currently there is no storage usage information available." << QString();
        // For -2 and -3 the used size is still shown, without a total; for 0 and -1 the text gives
        // no figure at all.
        QTest::newRow("undetermined") << qint64(-2) << qint64(10) << false << -1 << "%1 in use" << QString();
        QTest::newRow("unlimited") << qint64(-3) << qint64(10) << false << -1 << "%1 in use" << QString();
    }
    void testQuotaNumbers()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, used);
        QFETCH(bool, barShown);
        QFETCH(int, value);
        QFETCH(QString, text);
        QFETCH(QString, toolTipPercent);
        AccountState state(makeAccount());
        AccountSettings page(&state);
        // The page has to be shown, or isVisible() would be false for the bar in each row and the
        // check would mean nothing.
        page.show();
        page.slotUpdateQuota(total, used);
        auto *bar = page.findChild<QProgressBar *>(QStringLiteral("quotaProgressBar"));
        auto *label = page.findChild<QLabel *>(QStringLiteral("quotaInfoLabel"));
        QCOMPARE(bar->isVisible(), barShown);
        // The placeholders in the expected text decide how many sizes are filled in: both, the
        // used one only, or none. The sizes are formatted by the same helper, so the test does not
        // depend on units or locale.
        if (text.contains(QLatin1String("%2")))
            text = text.arg(Utility::octetsToString(used), Utility::octetsToString(total));
        else if (text.contains(QLatin1String("%1")))
            text = text.arg(Utility::octetsToString(used));
        QCOMPARE(label->text(), text);
        if (barShown) {
            QVERIFY(bar->isEnabled());
            QCOMPARE(bar->value(), value);
            QVERIFY2(label->toolTip().contains(toolTipPercent + QStringLiteral(" of ")), qPrintable(label->toolTip()));
            // Bar and label must give the same explanation, wherever the mouse rests.
            QCOMPARE(bar->toolTip(), label->toolTip());
        } else {
            QVERIFY(label->toolTip().isEmpty());
        }
    }

    // The poller runs while the page is shown and its answer reaches the bar.
    void testQuotaFromThePoller()
    {
        // Creates a second user with a quota of 4096 bytes on the server; an undefined reply means
        // that the request failed.
        QVERIFY(!_server
                     .control(
                         QStringLiteral("user"), { { "login", "quota-user" }, { "password", "pw" }, { "quota", 4096 } })
                     .isUndefined());
        Page p;
        // The page logs in as that new user, who has stored nothing yet. The expected text is
        // therefore 0 of 4096, and the bar stands at 0.
        openPage(p, makeAccount("Basic " + QByteArray("quota-user:pw").toBase64()));
        auto *bar = p.page->findChild<QProgressBar *>(QStringLiteral("quotaProgressBar"));
        QTRY_COMPARE_WITH_TIMEOUT(p.label("quotaInfoLabel")->text(),
            QStringLiteral("%1 of %2 in use").arg(Utility::octetsToString(0), Utility::octetsToString(4096)), 20000);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), 0);

        // Hidden, the page stops asking. A question sent before is let finish first: under load
        // it can reach the server only after the log was cleared.
        p.page->hide();
        QTRY_VERIFY_WITH_TIMEOUT(p.page->findChildren<PropfindJob *>().isEmpty(), 20000);
        QVERIFY(_server.clearLog());
        // Gives the poller time to ask again if hiding the page had not stopped it; the log was
        // emptied just before, so any PROPFIND found afterwards was sent by a hidden page.
        QTest::qWait(200);
        int propfinds = 0;
        // The comparison adds 1 for a PROPFIND and 0 for any other request.
        for (const QJsonValue &e : _server.requestLog())
            propfinds += e.toObject().value(QStringLiteral("method")).toString() == QLatin1String("PROPFIND");
        QCOMPARE(propfinds, 0);
    }

    void testAccountMenu()
    {
        Answering prompter;
        Page p;
        openPage(p);
        QMenu *menu = p.page->findChild<QToolButton *>(QStringLiteral("_accountToolbox"))->menu();
        QCOMPARE(
            p.page->findChild<QToolButton *>(QStringLiteral("_accountToolbox"))->text(), QStringLiteral("Account "));
        // One account only: no "Add new"; the visible "Log out" removes the connection.
        QCOMPARE(entries(menu), QStringList { "Log out" });
        // Runs what happens before the menu pops up, without opening it. This account lacks the
        // encryption capability, so the entries stay the same.
        QMetaObject::invokeMethod(p.page.get(), "slotMenuBeforeShow");
        QCOMPARE(entries(menu), QStringList { "Log out" });

        // The end-to-end entry comes only with the capability at the first opening.
        Page q;
        AccountPtr e2eAccount = makeAccount();
        // Set before the page is opened and before the menu is first prepared, since the entry
        // depends on the capability being known by then.
        e2eAccount->setCapabilities({ { "end-to-end-encryption", QVariantMap { { "enabled", true } } } });
        openPage(q, e2eAccount);
        QMenu *e2eMenu = q.page->findChild<QToolButton *>(QStringLiteral("_accountToolbox"))->menu();
        // Called twice on purpose: a second opening must not add the mnemonic entry again.
        QMetaObject::invokeMethod(q.page.get(), "slotMenuBeforeShow");
        QMetaObject::invokeMethod(q.page.get(), "slotMenuBeforeShow");
        QCOMPARE(entries(e2eMenu), (QStringList { "Log out", "Show E2E mnemonic" }));
        // The page's own account answers with its words, shown in the mnemonic dialog.
        QSignalSpy shown(q.state->account()->e2e(), &ClientSideEncryption::showMnemonic);
        // Two accounts are registered at this point. Watching the other one as well shows that the
        // request does not reach the wrong account.
        QSignalSpy otherShown(p.state->account()->e2e(), &ClientSideEncryption::showMnemonic);
        e2eMenu->actions().last()->trigger();
        QCOMPARE(shown.count(), 1);
        QCOMPARE(otherShown.count(), 0);
        // The prompter counted exactly one dialog, and rejected it because it is not a message
        // box.
        QCOMPARE(prompter.execCalls, 1);
    }

    // The whole road: the add-folder row opens the wizard, a typed remote folder and a left-out
    // subfolder go into the new folder, and it syncs without that subfolder.
    void testAddFolderThroughTheWizardAndSync()
    {
        Answering prompter;
        Page p;
        openPage(p);
        FolderStatusModel *model = p.page->model();
        // Without folders the list consists of the add-folder row alone.
        QCOMPARE(model->rowCount(), 1);
        const QModelIndex addRow = model->index(0, 0);
        QVERIFY(addRow.data(FolderStatusRole::AddButtonRole).toBool());
        QVERIFY(addRow.flags() & Qt::ItemIsEnabled);

        // The signal is emitted directly, so no mouse position is involved. The wizard opens
        // without blocking, which lets the test drive it from here.
        emit p.view()->clicked(addRow);
        auto *wizard = p.page->findChild<FolderWizard *>();
        QVERIFY(wizard);
        // Sync is off while the wizard is open and must be on again once it is finished, which is
        // checked after the finish button.
        QVERIFY(!_folderMan->syncEnabled());

        // Neither of these two directories exists yet, so the run also covers the creation of the
        // local path.
        const QString local = _home.path() + QStringLiteral("/Added/Docs");
        wizard->page(FolderWizard::Page_Source)
            ->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"))
            ->setText(local);
        wizard->next();
        QCOMPARE(wizard->currentId(), int(FolderWizard::Page_Target));
        auto *tree = wizard->currentPage()->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        // The tree is filled from the server's answer, so the test waits for the folder to appear
        // in it.
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(tree->topLevelItem(0), QStringLiteral("Docs")), 20000);
        // Typed key by key, as a user would, so the input takes the same way as real typing. The
        // page must accept the path right afterwards.
        QTest::keyClicks(
            wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("folderEntry")), QStringLiteral("/Docs"));
        QVERIFY(wizard->currentPage()->isComplete());
        wizard->next();
        auto *chooser = wizard->currentPage()->findChild<SelectiveSyncWidget *>();
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(chooser->folderTree()->topLevelItem(0), QStringLiteral("Sub")), 20000);
        // The unticked subfolder ends up on the black list as "Sub/", and the white list holds
        // "/".
        childNamed(chooser->folderTree()->topLevelItem(0), QStringLiteral("Sub"))->setCheckState(0, Qt::Unchecked);
        wizard->button(QWizard::FinishButton)->click();

        QVERIFY(_folderMan->syncEnabled());
        QCOMPARE(_folderMan->map().size(), 1);
        Folder *folder = _folderMan->map().first();
        QCOMPARE(folder->remotePath(), QStringLiteral("/Docs"));
        // The folder stores its local path with a trailing slash, although the wizard was given
        // one without.
        QCOMPARE(folder->path(), local + QLatin1Char('/'));
        bool ok = false;
        QCOMPARE(folder->journalDatabase().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList { "Sub/" });
        QCOMPARE(folder->journalDatabase().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
            QStringList { "/" });
        // The new folder's row and the add-folder row make two.
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 2, 20000);

        // No call here schedules the folder: finishing the wizard has to start the first sync by
        // itself.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/Keep/kept.txt")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 60000);
        // Checked only after the run has ended; before that a missing file would prove nothing.
        QVERIFY(!QFile::exists(local + QStringLiteral("/Sub/left.txt")));
    }

    void testWizardCancelledOrUncreatableFolder()
    {
        Answering prompter;
        Page p;
        openPage(p);
        QMetaObject::invokeMethod(p.page.get(), "slotAddFolder");
        auto *wizard = p.page->findChild<FolderWizard *>();
        QVERIFY(!_folderMan->syncEnabled());
        // Cancelling must switch sync back on and leave no folder behind.
        wizard->reject();
        QVERIFY(_folderMan->syncEnabled());
        QCOMPARE(_folderMan->map().size(), 0);

        // A path below a file cannot be made.
        QFile blocker(_home.path() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QMetaObject::invokeMethod(p.page.get(), "slotAddFolder");
        // The rejected wizard may live on for a while until its deferred deletion is handled.
        // Waiting until there is exactly one makes sure that findChild returns the new one.
        QTRY_VERIFY(p.page->findChildren<FolderWizard *>().size() == 1);
        wizard = p.page->findChild<FolderWizard *>();
        // The field is filled in and the wizard accepted directly, without walking through the
        // pages. The parent of the chosen path is a regular file, so no directory can be created
        // there.
        wizard->setField(QStringLiteral("sourceFolder"), _home.path() + QStringLiteral("/blocker/inner"));
        wizard->accept();
        QCOMPARE(prompter.titles, QStringList { "Folder creation failed" });
        // A failed creation has to switch sync on again just like a cancelled wizard.
        QVERIFY(_folderMan->syncEnabled());
        QCOMPARE(_folderMan->map().size(), 0);
    }

    void testRootRowMenu()
    {
        Answering prompter;
        Page p;
        openPage(p);
        QTemporaryDir local;
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Photos"));
        QVERIFY(folder);
        QTRY_VERIFY(rowOf(p, folder).isValid());
        QSignalSpy opened(p.page.get(), &AccountSettings::openFolderAlias);

        // The add-folder row has no menu.
        const QModelIndex addRow = p.page->model()->index(p.page->model()->rowCount() - 1, 0);
        QVERIFY(addRow.data(FolderStatusRole::AddButtonRole).toBool());
        QVERIFY(!openMenu(p, addRow));

        QMenu *menu = openMenu(p, rowOf(p, folder));
        QVERIFY(menu);
        QCOMPARE(entries(menu),
            (QStringList { "Open folder", "Choose what to sync", "Force sync now", "Pause sync",
                "Remove folder sync connection" }));
        trigger(menu, QStringLiteral("Open folder"));
        // "Open folder" hands the alias on in a signal, so the test can check it without starting
        // a file manager.
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.first().first().toString(), folder->alias());

        // Force sync puts the folder at the front of the queue.
        _folderMan->setSyncEnabled(false);
        // Sync is off at this moment, so the queue is not worked off and its first entry can be
        // inspected.
        trigger(menu, QStringLiteral("Force sync now"));
        QCOMPARE(_folderMan->scheduleQueue().value(0), folder);
        _folderMan->setSyncEnabled(true);
        // The forced run must be over before the next step, because pausing a busy folder brings
        // up a question, and the test expects none.
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy() && _folderMan->scheduleQueue().isEmpty(), 60000);

        menu = openMenu(p, rowOf(p, folder));
        trigger(menu, QStringLiteral("Pause sync"));
        QVERIFY(folder->syncPaused());
        QVERIFY(prompter.texts.isEmpty()); // not busy: no question
        // The menu is opened anew after each change, since its entries are those of the moment it
        // was made. A paused folder loses the force entry and offers to resume.
        menu = openMenu(p, rowOf(p, folder));
        QCOMPARE(entries(menu),
            (QStringList { "Open folder", "Choose what to sync", "Resume sync", "Remove folder sync connection" }));
        trigger(menu, QStringLiteral("Resume sync"));
        QVERIFY(!folder->syncPaused());

        // Not connected: the entries that need the server are disabled.
        setStatus(p.state, ConnectionValidator::Undefined);
        // Resuming may have started a run. A folder that is syncing shows "Restart sync" in place
        // of "Force sync now", so the test waits until nothing is running.
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->currentSyncFolder(), 60000);
        menu = openMenu(p, rowOf(p, folder));
        QCOMPARE(entries(menu),
            (QStringList { "Open folder", "-Choose what to sync", "-Force sync now", "Pause sync",
                "Remove folder sync connection" }));
    }

    // The answers are the exact button texts of the question; only the first may remove the
    // folder.
    void testRemoveFolder_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("remove") << "Remove Folder Sync Connection" << true;
        QTest::newRow("cancel") << "Cancel" << false;
    }
    void testRemoveFolder()
    {
        QFETCH(QString, answer);
        QFETCH(bool, removed);
        Answering prompter;
        prompter.click = answer;
        Page p;
        openPage(p);
        QTemporaryDir local;
        // A file that exists before the folder is added must survive in both rows, whether or not
        // the connection is removed.
        QFile mine(local.path() + QStringLiteral("/mine.txt"));
        QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
        mine.close();
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Photos"));
        QTRY_VERIFY(rowOf(p, folder).isValid());
        // Created after addFolder, which emits folderChanged itself; otherwise the count would be
        // one too high in both rows.
        QSignalSpy changed(p.page.get(), &AccountSettings::folderChanged);

        trigger(openMenu(p, rowOf(p, folder)), QStringLiteral("Remove folder sync connection"));
        QCOMPARE(prompter.titles, QStringList { "Confirm Folder Sync Connection Removal" });
        // The question tells what removal does: the files stay.
        QVERIFY2(prompter.texts.first().contains(QLatin1String("This will <b>not</b> delete any files.")),
            qPrintable(prompter.texts.first()));
        QCOMPARE(_folderMan->map().isEmpty(), removed);
        QCOMPARE(changed.count(), removed ? 1 : 0);
        QVERIFY(QFile::exists(local.path() + QStringLiteral("/mine.txt")));
        if (removed) {
            // Only the add-folder row is left.
            QCOMPARE(p.page->model()->rowCount(), 1);
            QVERIFY(p.page->model()->index(0, 0).data(FolderStatusRole::AddButtonRole).toBool());
        }
    }

    // Clicks on a root row: the options button opens the menu, the error area asks for the issues
    // list (connected or not), elsewhere the row toggles only while connected.
    void testRootRowClicks_data()
    {
        // The last three columns say what one click must do: open the menu, ask for the issues
        // list, or expand the row. In each row of the table at most one of them is true.
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("menu");
        QTest::addColumn<bool>("issues");
        QTest::addColumn<bool>("expanded");
        QTest::newRow("options") << true << "options" << true << false << false;
        QTest::newRow("errors") << true << "errors" << false << true << false;
        QTest::newRow("errors, not connected") << false << "errors" << false << true << false;
        QTest::newRow("elsewhere") << true << "elsewhere" << false << false << true;
        // Expects no reaction at all, in contrast to the row above, which differs only in the
        // connection.
        QTest::newRow("elsewhere, not connected") << false << "elsewhere" << false << false << false;
    }
    void testRootRowClicks()
    {
        QFETCH(bool, connected);
        QFETCH(QString, where);
        QFETCH(bool, menu);
        QFETCH(bool, issues);
        QFETCH(bool, expanded);
        Page p;
        openPage(p);
        QTemporaryDir local;
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Photos"));
        QTRY_VERIFY(rowOf(p, folder).isValid());
        // A failed run gives the row its error area.
        QVERIFY(_server.failRequests(QStringLiteral("PROPFIND"), QStringLiteral("Photos"), 500, 0));
        _folderMan->scheduleFolder(folder);
        // The error text has to be in the row, because the error area is one of the places that
        // get clicked. The test then waits for the run to end, so the row does not change under
        // the click.
        QTRY_VERIFY_WITH_TIMEOUT(
            !rowOf(p, folder).data(FolderStatusRole::ErrorTextsRole).toStringList().isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->currentSyncFolder(), 60000);
        QVERIFY(_server.clearFaults());
        // Disconnected only now, because the failing run above needed a connection.
        if (!connected)
            setStatus(p.state, ConnectionValidator::Undefined);
        const QModelIndex row = rowOf(p, folder);
        // Starts from a collapsed row, so an expanded one at the end is the effect of the click.
        p.view()->collapse(row);
        const QRect rect = p.view()->visualRect(row);
        // The areas come from the delegate's own functions, so the test follows a changed layout
        // without fixed coordinates.
        const QRect options = FolderStatusDelegate::optionsButtonRect(rect, p.page->layoutDirection());
        const QRect errors = FolderStatusDelegate::errorsListRect(rect);
        // "errors" is a point just inside the top of the error area; the last case is five pixels
        // in from the row's upper left corner. The check below makes sure that the point lies
        // within the row.
        QPoint pos = where == QLatin1String("options") ? options.center()
            : where == QLatin1String("errors")         ? QPoint(rect.left() + 5, errors.top() + 2)
                                                       : QPoint(rect.left() + 5, rect.top() + 5);
        QVERIFY(rect.contains(pos));
        // The clicked signal carries an index but no position, so the real mouse pointer is placed
        // where the click is meant to be. The next line confirms that the platform did move it.
        QCursor::setPos(p.view()->mapToGlobal(pos));
        QCOMPARE(p.view()->mapFromGlobal(QCursor::pos()), pos);

        QSignalSpy issuesList(p.page.get(), &AccountSettings::showIssuesList);
        emit p.view()->clicked(row);
        QCOMPARE(p.view()->findChild<QMenu *>() != nullptr, menu);
        QCOMPARE(issuesList.count(), issues ? 1 : 0);
        if (issues)
            QCOMPARE(issuesList.first().first().value<AccountState *>(), p.state);
        QCOMPARE(p.view()->isExpanded(row), expanded);
    }

    // A running sync is only stopped for a pause when the user says yes.
    void testPauseBusyFolder_data()
    {
        // The button texts contain the mnemonic mark, because buttonWithText compares them
        // unchanged.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("paused");
        QTest::newRow("yes") << "&Yes" << true;
        QTest::newRow("no") << "&No" << false;
    }
    // Forcing a folder while another one syncs stops that one and queues it behind the chosen one;
    // the syncing folder's own entry reads "Restart sync".
    void testForceSyncWhileAnotherRuns()
    {
        Page p;
        openPage(p);
        QTemporaryDir localA, localB;
        // Holding the listing of Photos keeps that folder's run from finishing while the other
        // folder is being forced.
        QVERIFY(_server.addFault({ { "method", "PROPFIND" }, { "path", "Photos" }, { "hold", 120 }, { "count", 0 } }));
        Folder *running = addFolder(p, localA.path(), QStringLiteral("/Photos"));
        // Added paused, so that it does not start on its own and take the place of the folder that
        // is meant to be running.
        Folder *chosen = addFolder(p, localB.path(), QStringLiteral("/Docs"), true);
        QTRY_VERIFY(rowOf(p, running).isValid() && rowOf(p, chosen).isValid());
        _folderMan->scheduleFolder(running);
        QTRY_VERIFY_WITH_TIMEOUT(_folderMan->currentSyncFolder() == running, 20000);
        QVERIFY(entries(openMenu(p, rowOf(p, running))).contains(QStringLiteral("Restart sync")));

        // A paused folder has no force entry, so it is resumed before its menu is opened. The
        // other folder is still syncing and keeps it from running.
        chosen->setSyncPaused(false);
        QMenu *menu = openMenu(p, rowOf(p, chosen));
        QVERIFY(entries(menu).contains(QStringLiteral("Force sync now")));
        // With sync switched off the queue stands still and the order can be compared: the chosen
        // folder first, the stopped one behind it.
        _folderMan->setSyncEnabled(false);
        trigger(menu, QStringLiteral("Force sync now"));
        // The running sync has been asked to stop but need not have ended yet, so the status is
        // the request and not a finished result.
        QCOMPARE(running->syncResult().status(), SyncResult::AbortRequested);
        QCOMPARE(queueOf(*_folderMan), (QStringList { chosen->remotePath(), running->remotePath() }));
        // Cleared before sync goes on again; otherwise the queued run of Photos would be held once
        // more.
        QVERIFY(_server.clearFaults());
        _folderMan->setSyncEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->currentSyncFolder() && _folderMan->scheduleQueue().isEmpty(), 60000);
    }

    void testPauseBusyFolder()
    {
        QFETCH(QString, answer);
        QFETCH(bool, paused);
        Answering prompter;
        prompter.click = answer;
        Page p;
        openPage(p);
        QTemporaryDir local;
        // Held listings keep the run busy while the question is asked.
        QVERIFY(_server.addFault({ { "method", "PROPFIND" }, { "path", "Photos" }, { "hold", 120 }, { "count", 0 } }));
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Photos"));
        QTRY_VERIFY(rowOf(p, folder).isValid());
        _folderMan->scheduleFolder(folder);
        // The question is asked only of a busy folder, so the menu must not be used before the run
        // has started.
        QTRY_VERIFY_WITH_TIMEOUT(folder->isBusy(), 20000);

        trigger(openMenu(p, rowOf(p, folder)), QStringLiteral("Pause sync"));
        QCOMPARE(prompter.titles, QStringList { "Sync Running" });
        QCOMPARE(folder->syncPaused(), paused);
        // After a yes the result reads paused; after a no the run goes on as if nothing had been
        // asked.
        if (paused)
            QCOMPARE(folder->syncResult().status(), SyncResult::Paused);
        else
            QVERIFY(folder->isBusy());
        QVERIFY(_server.clearFaults());
        // Waits for the run to end in both rows, so the temporary directory is not removed under a
        // sync that is still working.
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 60000);
    }

    void testSubfolderMenu()
    {
        Page p;
        openPage(p);
        QTemporaryDir local;
        QVERIFY(QDir().mkpath(local.path() + QStringLiteral("/Sub")));
        // The folder is paused, so nothing is downloaded and Keep stays missing on the local side.
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Docs"), true);
        QTRY_VERIFY(rowOf(p, folder).isValid());
        p.view()->setExpanded(rowOf(p, folder), true);
        // Expanding the root makes the model list the subfolders from the server, which takes a
        // moment; until then indexForPath gives an invalid index.
        QTRY_VERIFY_WITH_TIMEOUT(p.page->model()->indexForPath(folder, QStringLiteral("Keep")).isValid(), 20000);
        // Only Sub exists locally.
        for (const char *name : { "Sub", "Keep" }) {
            // The caller owns the menu that is returned. It is built for each subfolder without
            // being shown.
            std::unique_ptr<QMenu> menu(
                p.page->createSubfolderMenu(p.page->model()->indexForPath(folder, QLatin1String(name))));
            QCOMPARE(entries(menu.get()),
                QStringList { QLatin1String(name) == QLatin1String("Sub") ? "Open folder" : "-Open folder" });
        }
    }

    // With end-to-end encryption a subfolder offers "Encrypt"; a folder that has not synced
    // successfully is refused before anything is sent.
    void testSubfolderMenuEncrypt()
    {
        Answering prompter;
        Page p;
        AccountPtr account = makeAccount();
        account->setCapabilities({ { "end-to-end-encryption", QVariantMap { { "enabled", true } } } });
        openPage(p, account);
        QTemporaryDir local;
        QVERIFY(QDir().mkpath(local.path() + QStringLiteral("/Sub")));
        // Paused from the beginning, so it never completes a sync, which is the condition for the
        // refusal.
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Docs"), true);
        QTRY_VERIFY(rowOf(p, folder).isValid());
        p.view()->setExpanded(rowOf(p, folder), true);
        QTRY_VERIFY_WITH_TIMEOUT(p.page->model()->indexForPath(folder, QStringLiteral("Sub")).isValid(), 20000);
        std::unique_ptr<QMenu> menu(
            p.page->createSubfolderMenu(p.page->model()->indexForPath(folder, QStringLiteral("Sub"))));
        QCOMPARE(entries(menu.get()), (QStringList { "Open folder", "Encrypt" }));
        // Emptied right before the entry is triggered, so the log below holds only what was sent
        // from then on.
        QVERIFY(_server.clearLog());
        trigger(menu.get(), QStringLiteral("Encrypt"));
        // The refusal comes through message() and not through a dialog run by exec(), so it is
        // looked for in messages; it may arrive after trigger() has returned.
        QTRY_COMPARE(prompter.messages.size(), 1);
        QCOMPARE(prompter.messages.first().text,
            QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        for (const QJsonValue &v : _server.requestLog())
            QVERIFY(!v.toObject().value(QStringLiteral("path")).toString().contains(QLatin1String("end_to_end")));
    }

    // One page per account in the settings window, gone with its account.
    void testSettingsWindowPages()
    {
        Page p, q;
        openPage(p);
        openPage(q);
        SettingsDialog dialog(nullptr);
        // The window builds its own page for each registered account. The pages in p and q are not
        // its children and are not counted.
        QCOMPARE(dialog.findChildren<AccountSettings *>().size(), 2);
        QPointer<AccountSettings> page;
        // Both accounts have the same server and user, so the page is picked out by its account
        // state.
        for (AccountSettings *s : dialog.findChildren<AccountSettings *>()) {
            if (s->accountsState() == q.state)
                page = s;
        }
        QVERIFY(page);
        AccountManager::instance()->deleteAccount(q.state);
        // The guarded pointer turns null when the page is destroyed. That may take another pass of
        // the event loop, hence the wait.
        QTRY_VERIFY(!page);
        QCOMPARE(dialog.findChildren<AccountSettings *>().size(), 1);
    }

    void testShortcutsScheduleTheSelectedFolder()
    {
        Page p;
        openPage(p);
        QTemporaryDir local;
        Folder *folder = addFolder(p, local.path(), QStringLiteral("/Photos"));
        QTRY_VERIFY(rowOf(p, folder).isValid());
        // Keeps scheduled folders in the queue, where they can be seen; otherwise a run could take
        // them out at once.
        _folderMan->setSyncEnabled(false);
        QMetaObject::invokeMethod(p.page.get(), "slotScheduleCurrentFolder");
        QVERIFY(_folderMan->scheduleQueue().isEmpty()); // nothing selected
        p.view()->setCurrentIndex(rowOf(p, folder));
        // With a row selected this shortcut queues that row's folder, while the shortcut above had
        // nothing to act on.
        QMetaObject::invokeMethod(p.page.get(), "slotScheduleCurrentFolderForceRemoteDiscovery");
        QCOMPARE(_folderMan->scheduleQueue().value(0), folder);
        _folderMan->setSyncEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy() && _folderMan->scheduleQueue().isEmpty(), 60000);
    }

    // Undecided folders of all the account's folders make one list, linked where the list knows
    // the row; a link selects that row.
    void testUndecidedFoldersBanner()
    {
        Page p;
        openPage(p);
        QTemporaryDir localA, localB;
        // Paused: no sync run rewrites the lists meanwhile.
        Folder *f1 = addFolder(p, localA.path(), QStringLiteral("/"), true);
        Folder *f2 = addFolder(p, localB.path(), QStringLiteral("/Photos"), true);
        QVERIFY(f1 && f2);
        // The lists are written straight into the two journals. One path exists on the server, is
        // nested and ends in a slash; the other has no row in the model.
        f1->journalDatabase().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { "sub/dir/" });
        f2->journalDatabase().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { "b" });

        // List the first folder's subfolders so that the model knows sub and sub/dir.
        p.view()->setExpanded(rowOf(p, f1), true);
        QTRY_VERIFY_WITH_TIMEOUT(p.page->model()->indexForPath(f1, QStringLiteral("sub")).isValid(), 20000);
        const QModelIndex sub = p.page->model()->indexForPath(f1, QStringLiteral("sub"));
        // One level at a time: the row for sub/dir can be found only after sub itself has been
        // listed and expanded.
        p.view()->setExpanded(sub, true);
        QTRY_VERIFY_WITH_TIMEOUT(p.page->model()->indexForPath(f1, QStringLiteral("sub/dir")).isValid(), 20000);
        // The journals were changed without the page's knowledge, so it is made to read them
        // again.
        QMetaObject::invokeMethod(p.page.get(), "refreshSelectiveSyncStatus");

        QLabel *note = p.label("selectiveSyncNotification");
        // The known path is a link that carries the folder's alias after "?folder=", and its
        // trailing slash is gone. The path without a row appears as plain text in the same list.
        QCOMPARE(note->text(),
            QStringLiteral("There are folders that were not synchronized because they are too big or external "
                           "storages: <a href=\"sub/dir?folder=%1\">sub/dir</a>, b")
                .arg(f1->alias()));
        QTRY_VERIFY_WITH_TIMEOUT(
            p.page->findChild<QWidget *>(QStringLiteral("selectiveSyncStatus"))->isVisible(), 5000);
        QVERIFY(p.page->findChild<QWidget *>(QStringLiteral("bigFolderUi"))->isVisible());
        // The notice is shown, but the buttons for changed choices stay hidden, since no choice
        // was changed here.
        QVERIFY(!p.page->findChild<QWidget *>(QStringLiteral("selectiveSyncButtons"))->isVisible());

        // Collapsed first, so the test can see that following the link opens the parents again.
        p.view()->collapse(rowOf(p, f1));
        // This link has a slash before the question mark, unlike the one in the label; it must
        // still lead to the same row.
        emit note->linkActivated(QStringLiteral("sub/dir/?folder=%1").arg(f1->alias()));
        QCOMPARE(p.view()->currentIndex(), p.page->model()->indexForPath(f1, QStringLiteral("sub/dir")));
        QVERIFY(p.view()->isExpanded(rowOf(p, f1)));
        QVERIFY(p.view()->isExpanded(sub));

        // Without a row, or without an alias part, a link changes nothing.
        emit note->linkActivated(QStringLiteral("gone?folder=%1").arg(f1->alias()));
        emit note->linkActivated(QStringLiteral("sub"));
        // Neither "gone" nor a link without a folder part matches a row, so the earlier selection
        // stands.
        QCOMPARE(p.view()->currentIndex(), p.page->model()->indexForPath(f1, QStringLiteral("sub/dir")));
    }

    // The registry holds the only reference to the account state; the folders are wiped while it
    // is still alive.
    void testDeleteAccount()
    {
        Answering prompter;
        prompter.click = QStringLiteral("Remove connection");
        Page p;
        openPage(p);
        // A guarded pointer does not keep the state alive. It only shows whether the object still
        // exists, both during the wipe and at the end.
        QPointer<AccountState> watch(p.state);
        bool aliveAtWipe = false;
        // The handler refers to local variables and the folder manager outlives this test, so the
        // connection is kept in order to cut it right after the slot returns.
        auto c = connect(_folderMan.get(), &FolderMan::wipeDone, this,
            [&](AccountState *state) { aliveAtWipe = !watch.isNull() && state == watch.data(); });

        QMetaObject::invokeMethod(p.page.get(), "slotDeleteAccount");
        disconnect(c);
        QCOMPARE(prompter.titles, QStringList { "Confirm Account Removal" });
        QVERIFY(prompter.texts.first().contains(QLatin1String("This will <b>not</b> delete any files.")));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        // The wipe must have been reported for this very state while it still existed; the next
        // check shows that nothing holds on to it afterwards.
        QVERIFY(aliveAtWipe);
        QVERIFY(watch.isNull());
        // Gives up the page without destroying it on the spot; the event loop deletes it later.
        p.page.release()->deleteLater(); // as the settings window does
    }

    void testDeleteAccountCancelled()
    {
        Answering prompter;
        prompter.click = QStringLiteral("Cancel");
        Page p;
        openPage(p);
        QMetaObject::invokeMethod(p.page.get(), "slotDeleteAccount");
        // Turning the question down must leave the account registered.
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
    }
};

// Supplies the QApplication for the widgets and runs the private slots in the order in which they
// are declared.
QTEST_MAIN(TestAccountSettings)
#include "tst_accountsettings.moc"
