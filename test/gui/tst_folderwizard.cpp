// The add-folder wizard against the loopback test server: the local path checks, the remote
// folder tree with typed paths, folder creation by MKCOL, the warnings for folders already
// synced, late listings of an earlier refresh, and the results a finished wizard hands over.

#include "folderwizard.h"
#include "folderwizardlocalpath.h"
#include "folderwizardremotepath.h"
#include "folderwizardselectivesync.h"

#include "basicauthcredentials.h"
#include "configfile.h"
#include "folderman.h"
#include "lscoljob.h"
#include "registryaccountid.h"
#include "scriptedprompter.h"
#include "selectivesyncwidget.h"
#include "testserver.h"
#include "theme.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QtTest>

using namespace Brelo;

namespace {

class ConnectedAccountState : public AccountState {
public:
    using AccountState::AccountState;
    void setConnected() { slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList()); }
};

// Looks at direct children and compares the text of column 0 exactly. A null parent gives null, so
// polling loops can pass RemotePage::root() before the tree has one.
QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; parent && i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

// The requests of one method whose path ends in the given text.
int requestsTo(TestServer &server, const QString &method, const QString &pathEnd)
{
    int n = 0;
    for (const QJsonValue &entry : server.requestLog()) {
        const QJsonObject o = entry.toObject();
        QString path = o.value(QStringLiteral("path")).toString();
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        // The comparison adds 1 or 0. Matching the end of the path spares callers the WebDAV
        // prefix: /Docs/Sub also matches /remote.php/webdav/Docs/Sub.
        n += o.value(QStringLiteral("method")).toString() == method && path.endsWith(pathEnd);
    }
    return n;
}

}

// The tests share one server, one account and one folder manager, made in initTestCase. What a
// test leaves behind is therefore seen by the next one: cleanup removes faults and sync folders,
// while folders made on the server must be removed by the test itself.
class TestFolderWizard : public QObject {
    Q_OBJECT

    static constexpr int s_typingDelayMs = 20;
    QTemporaryDir _confDir;
    QTemporaryDir _home;
    TestServer _server;
    AccountPtr _account;
    std::unique_ptr<FolderMan> _folderMan;

    // A wizard on its remote page with the tree of "/" listed.
    struct RemotePage {
        // Owns the window; the raw pointers below lead to its page and the page's children and
        // dangle once the wizard is gone.
        std::unique_ptr<FolderWizard> wizard;
        FolderWizardRemotePath *page = nullptr;
        QTreeWidget *tree = nullptr;
        QLineEdit *entry = nullptr;
        QLabel *warning = nullptr;
        QWidget *warnFrame = nullptr;
        // Null until the listing of "/" has put the top item into the tree, as topLevelItem
        // returns null for a missing index.
        QTreeWidgetItem *root() const { return tree->topLevelItem(0); }
        QString targetPath() const { return wizard->property("targetPath").toString(); }
    };

    // With listed false it returns at once, while the tree of "/" may still be listed.
    bool openRemotePage(RemotePage &r, bool listed = true)
    {
        r.wizard.reset(new FolderWizard(_account));
        r.wizard->show();
        // The first page is left with its proposed path, so next() gets through only while that
        // proposal is acceptable.
        r.wizard->next();
        if (r.wizard->currentId() != FolderWizard::Page_Target)
            return false;
        r.page = qobject_cast<FolderWizardRemotePath *>(r.wizard->currentPage());
        r.tree = r.page->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        r.entry = r.page->findChild<QLineEdit *>(QStringLiteral("folderEntry"));
        r.warning = r.page->findChild<QLabel *>(QStringLiteral("warnLabel"));
        r.warnFrame = r.page->findChild<QWidget *>(QStringLiteral("warnFrame"));
        // Docs in the tree shows that the root has been listed, and listingsDone that no request
        // is still out. Both are needed, since either can be true while the other is not. qWaitFor
        // runs the event loop in the meantime and gives up after 20 seconds.
        return !listed
            || QTest::qWaitFor([&] { return childNamed(r.root(), QStringLiteral("Docs")) && listingsDone(r); }, 20000);
    }

    // A running listing is an LsColJob child of the page. An empty result also fits the moment
    // before a listing starts, so tests pair this with a check of the tree or of the request log.
    static bool listingsDone(const RemotePage &r) { return r.page->findChildren<LsColJob *>().isEmpty(); }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid() && _home.isValid());
        // Settings and home folder are redirected to temporary directories before the account and
        // the folder manager exist, so that these start out with the test's own places and not
        // with those of the user.
        ConfigFile::setConfDir(_confDir.path());
        qputenv("HOME", _home.path().toUtf8());
        // Shortens the pause between the last key press and the lookup of a typed path;
        // testTypedPath derives its waiting time from the same constant.
        FolderWizardRemotePath::setTypingDelay(s_typingDelayMs);
        // The home folder holds a folder of the product's name already.
        QVERIFY(QDir().mkpath(_home.path() + QStringLiteral("/ObriskPro")));
        QVERIFY(_server.start());
        for (const char *dir : { "Docs/2019", "Docs/Sub", "Photos", "Nest/remote.php/webdav/deep" })
            QVERIFY(QDir().mkpath(_server.filesPath(QLatin1String(dir))));

        _account = Account::create();
        takeRegistryId(_account, false);
        _account->setUrl(_server.url());
        _account->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
        _account->setDavUser(_server.login());
        _folderMan.reset(new FolderMan);
    }

    // Qt Test runs this after each test and data row, also after a failed one, so a fault that
    // still holds requests cannot stall the next test.
    void cleanup()
    {
        QVERIFY(_server.clearFaults());
        for (Folder *f : _folderMan->map())
            _folderMan->removeFolder(f);
    }

    // One warning stands inline, two or more become a list, and none gives an empty text instead
    // of a bare heading. Markup inside a warning passes through unescaped, as the second row
    // expects.
    void testFormatWarnings_data()
    {
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one") << QStringList { "a <i>b</i>" } << QStringLiteral("<b>Warning:</b> a <i>b</i>");
        QTest::newRow("two") << QStringList { "a", "b" }
                             << QStringLiteral("<b>Warning:</b> <ul><li>a</li><li>b</li></ul>");
    }
    void testFormatWarnings()
    {
        QFETCH(QStringList, warnings);
        QFETCH(QString, expected);
        FolderWizardLocalPath page(_account);
        QCOMPARE(page.formatWarnings(warnings), expected);
    }

    // The proposal skips names that exist, and each typed path is judged by the folder manager.
    void testLocalPathChecks_data()
    {
        QTest::addColumn<QString>("relativePath"); // below the home folder; "-" for an empty text
        QTest::addColumn<QString>("warning"); // empty: complete
        QTest::newRow("empty") << "-"
                               << "No valid folder selected!";
        QTest::newRow("a file") << "file.txt"
                                << "The selected path is not a folder!";
        QTest::newRow("new folder") << "Fresh/Below" << QString();
        // The folder inner does not exist, yet the path is refused because it would lie in a
        // synced folder.
        QTest::newRow("inside a sync folder") << "Synced/inner"
                                              << "is already contained in a folder used";
        // The dot makes the path the home folder itself, which contains Synced.
        QTest::newRow("around a sync folder") << "."
                                              << "already contains a folder used";
    }
    void testLocalPathChecks()
    {
        QFETCH(QString, relativePath);
        QFETCH(QString, warning);
        const QString home = _home.path();
        QVERIFY(QDir().mkpath(home + QStringLiteral("/Synced")));
        QFile file(home + QStringLiteral("/file.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        FolderWizard wizard(_account);
        auto *page = qobject_cast<FolderWizardLocalPath *>(wizard.page(FolderWizard::Page_Source));
        auto *edit = page->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        auto *label = page->findChild<QLabel *>(QStringLiteral("warnLabel"));
        // The home folder holds a folder of the product's name already.
        QCOMPARE(QDir::fromNativeSeparators(edit->text()), home + QStringLiteral("/ObriskPro2"));
        // Needed for the isVisible() checks below: a child of a hidden window does not count as
        // visible, whatever its own state.
        wizard.show();
        QVERIFY(page->isComplete());

        AccountStatePtr state(new ConnectedAccountState(_account));
        FolderDefinition def;
        def.localPath = home + QStringLiteral("/Synced");
        def.targetPath = QStringLiteral("/Photos");
        // Added after the wizard was built and before the text changes, so the check has to ask
        // the folder manager at the time of the edit and cannot rely on what was known at
        // construction.
        QVERIFY(_folderMan->addFolder(state.data(), def));

        // The row for a file, for example, gives the home path followed by /file.txt. setText
        // emits textChanged, and the results are read right after it, so the page has to judge the
        // path synchronously.
        edit->setText(relativePath == QLatin1String("-") ? QString() : home + QLatin1Char('/') + relativePath);
        QCOMPARE(page->isComplete(), warning.isEmpty());
        QCOMPARE(label->isVisible(), !warning.isEmpty());
        if (!warning.isEmpty()) {
            QVERIFY2(label->text().startsWith(QStringLiteral("<b>Warning:</b> ")), qPrintable(label->text()));
            QVERIFY2(label->text().contains(warning), qPrintable(label->text()));
        }
        // Next follows the page.
        QCOMPARE(wizard.button(QWizard::NextButton)->isEnabled(), warning.isEmpty());
    }

    // Both clicks go through the scripted prompter, so no file dialog opens. Without an answer set
    // it acts like a cancelled dialog, which must leave the proposal in place.
    void testChooserAnswerReplacesThePath()
    {
        ScriptedPrompter prompter;
        FolderWizard wizard(_account);
        auto *edit
            = wizard.page(FolderWizard::Page_Source)->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        auto *choose
            = wizard.page(FolderWizard::Page_Source)->findChild<QPushButton *>(QStringLiteral("localFolderChooseBtn"));
        const QString proposed = edit->text();
        choose->click(); // cancelled
        QCOMPARE(edit->text(), proposed);
        prompter.fileNameAnswer = _home.path() + QStringLiteral("/Chosen");
        choose->click();
        QCOMPARE(edit->text(), QDir::toNativeSeparators(_home.path() + QStringLiteral("/Chosen")));
        QCOMPARE(prompter.fileCaptions.value(0), QStringLiteral("Select the source folder"));
    }

    void testTreeAndSelection()
    {
        RemotePage r;
        QVERIFY(openRemotePage(r));
        QCOMPARE(r.root()->text(0), Theme::instance()->appNameGUI());
        QStringList names;
        for (int i = 0; i < r.root()->childCount(); ++i)
            names << r.root()->child(i)->text(0);
        QCOMPARE(names, QStringList({ "Docs", "Nest", "Photos" }));
        QVERIFY(!r.page->isComplete());

        r.tree->setCurrentItem(r.root());
        QVERIFY(r.page->isComplete());
        QCOMPARE(r.targetPath(), QStringLiteral("/"));
        QCOMPARE(r.entry->text(), QStringLiteral("/"));

        QTreeWidgetItem *docs = childNamed(r.root(), QStringLiteral("Docs"));
        // Subfolders are listed when their parent is opened, so 2019 appears after another round
        // trip to the server and must be waited for before it can be selected.
        docs->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(docs, QStringLiteral("2019")), 20000);
        r.tree->setCurrentItem(childNamed(docs, QStringLiteral("2019")));
        QVERIFY(r.page->isComplete());
        QCOMPARE(r.targetPath(), QStringLiteral("/Docs/2019"));
        QCOMPARE(r.entry->text(), QStringLiteral("/Docs/2019"));
        QVERIFY(!r.warnFrame->isVisible());
    }

    // An item view makes its first item current when it gains focus with none set; here that
    // would choose the whole account without the user (as when the window is activated again).
    void testFocusChoosesNoFolder_data()
    {
        QTest::addColumn<bool>("refreshed");
        QTest::newRow("opened") << false;
        QTest::newRow("refreshed after a choice") << true;
    }
    void testFocusChoosesNoFolder()
    {
        QFETCH(bool, refreshed);
        RemotePage r;
        QVERIFY(openRemotePage(r));
        if (refreshed) {
            r.tree->setCurrentItem(childNamed(r.root(), QStringLiteral("Photos")));
            r.page->findChild<QPushButton *>(QStringLiteral("refreshButton"))->click();
            QTRY_VERIFY_WITH_TIMEOUT(childNamed(r.root(), QStringLiteral("Docs")) && listingsDone(r), 20000);
        }

        // Sent straight to the tree, so the test does not depend on the window system giving focus
        // to the window.
        QFocusEvent focusIn(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(r.tree, &focusIn);
        QCOMPARE(r.tree->currentItem(), nullptr);
        QCOMPARE(r.entry->text(), QString());
        QVERIFY(!r.page->isComplete());
        QVERIFY(!r.wizard->button(QWizard::NextButton)->isEnabled());
    }

    void testTypedPath_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("selected"); // empty: nothing selected
        QTest::addColumn<bool>("requestExpected");
        // Docs came with the root's listing, so the lookup is answered from the tree and no
        // PROPFIND may go out for it.
        QTest::newRow("in the tree") << "/Docs"
                                     << "Docs" << false;
        // Docs is in the tree but has not been opened, so Sub must be asked for by its own path.
        QTest::newRow("not listed yet") << "/Docs/Sub"
                                        << "Docs/Sub" << true;
        QTest::newRow("not on the server") << "/Docs/Missing" << QString() << true;
        // The folder below repeats the WebDAV root's own path; only the leading root is cut off.
        QTest::newRow("named like the root") << "/Nest/remote.php/webdav"
                                             << "Nest/remote.php/webdav" << true;
    }
    void testTypedPath()
    {
        QFETCH(QString, typed);
        QFETCH(QString, selected);
        QFETCH(bool, requestExpected);
        RemotePage r;
        QVERIFY(openRemotePage(r));
        QVERIFY(_server.clearLog());

        // keyClicks sends the characters one by one, while the lookup waits for a pause in typing.
        // The expected count of one therefore also shows that the whole path is asked for just
        // once.
        QTest::keyClicks(r.entry, typed);
        if (requestExpected)
            QTRY_VERIFY_WITH_TIMEOUT(requestsTo(_server, QStringLiteral("PROPFIND"), typed) == 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(listingsDone(r), 20000);
        // A timer started now runs out after a typing timer still running would have: no late lookup.
        QTimer later;
        later.setSingleShot(true);
        QSignalSpy laterDone(&later, &QTimer::timeout);
        // With a typing delay of 20 ms this waits 100 ms, enough for a second lookup to start and
        // show up in the repeated checks below.
        later.start(5 * s_typingDelayMs);
        QVERIFY(laterDone.wait(20000));
        QVERIFY(listingsDone(r));
        QCOMPARE(requestsTo(_server, QStringLiteral("PROPFIND"), typed), requestExpected ? 1 : 0);

        QTreeWidgetItem *current = r.tree->currentItem();
        // The item stores its path without a leading slash, while targetPath has one: Docs/Sub
        // here and /Docs/Sub below. Without a current item the string is empty, which matches a
        // row that expects no selection.
        QCOMPARE(current ? current->data(0, Qt::UserRole).toString() : QString(), selected);
        QCOMPARE(r.page->isComplete(), !selected.isEmpty());
        QCOMPARE(r.wizard->button(QWizard::NextButton)->isEnabled(), !selected.isEmpty());
        if (!selected.isEmpty())
            QCOMPARE(r.targetPath(), QLatin1Char('/') + selected);
        // A typed path that is not there is no error.
        QVERIFY(!r.warnFrame->isVisible());
    }

    // A path typed while the root's listing is still out: its own answer selects it, and the root's
    // answer that comes after keeps that choice.
    void testTypedPathWhileTheRootIsListed()
    {
        QVERIFY(_server.clearLog());
        // Holds back the root's own PROPFIND until clearFaults is called below. The pattern ends
        // with the root path, so the request for /Docs/Sub does not match and is answered without
        // delay.
        QVERIFY(_server.addFault({ { "method", "PROPFIND" }, { "path", "/webdav/?$" }, { "hold", 60 } }));
        RemotePage r;
        QVERIFY(openRemotePage(r, false));
        // The root's request has to have reached the server before typing starts; otherwise the
        // order of the two answers would be left to chance.
        QTRY_VERIFY_WITH_TIMEOUT(
            requestsTo(_server, QStringLiteral("PROPFIND"), QStringLiteral("/webdav")) == 1, 20000);
        QVERIFY(!r.root());

        QTest::keyClicks(r.entry, QStringLiteral("/Docs/Sub"));
        QTRY_VERIFY_WITH_TIMEOUT(r.tree->currentItem(), 20000);
        QCOMPARE(r.tree->currentItem()->data(0, Qt::UserRole).toString(), QStringLiteral("Docs/Sub"));

        // Lets the root's answer through, now as the later of the two. Photos then shows that it
        // has been taken into the tree.
        QVERIFY(_server.clearFaults());
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(r.root(), QStringLiteral("Photos")) && listingsDone(r), 20000);
        QVERIFY(r.tree->currentItem());
        QCOMPARE(r.tree->currentItem()->data(0, Qt::UserRole).toString(), QStringLiteral("Docs/Sub"));
        QCOMPARE(r.entry->text(), QStringLiteral("/Docs/Sub"));
        QVERIFY(r.page->isComplete());
        QCOMPARE(r.targetPath(), QStringLiteral("/Docs/Sub"));
    }

    void testCreateRemoteFolder_data()
    {
        QTest::addColumn<QString>("below"); // the current item's path, "/" for the root
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("created"); // empty: MKCOL fails
        QTest::newRow("below the root") << "/"
                                        << "New"
                                        << "New";
        QTest::newRow("below Docs") << "Docs"
                                    << "Fresh"
                                    << "Docs/Fresh";
        // MKCOL on an existing path must fail by the WebDAV standard, so this row gets its failure
        // without an injected fault.
        QTest::newRow("already there") << "/"
                                       << "Photos" << QString();
    }
    void testCreateRemoteFolder()
    {
        QFETCH(QString, below);
        QFETCH(QString, name);
        QFETCH(QString, created);
        RemotePage r;
        QVERIFY(openRemotePage(r));
        r.tree->setCurrentItem(below == QLatin1String("/") ? r.root() : childNamed(r.root(), below));
        QVERIFY(_server.clearLog());

        r.page->findChild<QPushButton *>(QStringLiteral("addFolderButton"))->click();
        // The click returns while the dialog is still open, so the test can find it among the
        // page's children and fill it in.
        auto *dialog = r.page->findChild<QInputDialog *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Create Remote Folder"));
        QCOMPARE(dialog->labelText(),
            QStringLiteral("Enter the name of the new folder to be created below '%1':").arg(below));
        dialog->setTextValue(name);
        dialog->accept();

        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(_server, QStringLiteral("MKCOL"), name), 1, 20000);
        if (created.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(r.warnFrame->isVisible(), 20000);
            QCOMPARE(r.warning->text(),
                QStringLiteral("Failed to create the folder on %1. Please check manually.")
                    .arg(Theme::instance()->appNameGUI()));
            return;
        }
        // The new folder has to become the current item by itself after the MKCOL; the test does
        // not select it.
        QTRY_VERIFY_WITH_TIMEOUT(
            r.tree->currentItem() && r.tree->currentItem()->data(0, Qt::UserRole).toString() == created, 20000);
        QVERIFY(QFileInfo(_server.filesPath(created)).isDir());
        QVERIFY(r.page->isComplete());
        QCOMPARE(r.targetPath(), QLatin1Char('/') + created);
        // Tests after this one expect the server tree made in initTestCase.
        QVERIFY(QDir(_server.filesPath(created)).removeRecursively());
    }

    void testAlreadySyncedWarnings_data()
    {
        QTest::addColumn<QString>("syncedRemote");
        QTest::addColumn<bool>("sameAccount");
        QTest::addColumn<QString>("chosen"); // "/" for the root
        QTest::addColumn<QString>("warning");
        QTest::newRow("same folder") << "/Docs" << true << "Docs"
                                     << "<b>Warning:</b> This folder is already being synced.";
        QTest::newRow("below a synced folder")
            << "/Docs" << true << "Docs/2019"
            << "<b>Warning:</b> You are already syncing <i>/Docs</i>, which is a parent folder of <i>/Docs/2019</i>.";
        // Choosing a folder that contains an already synced one brings no warning; the check looks
        // upwards from the chosen folder.
        QTest::newRow("parent of a synced folder") << "/Docs" << true << "/" << QString();
        QTest::newRow("other account") << "/Docs" << false << "Docs" << QString();
        QTest::newRow("root synced, root chosen") << "/" << true << "/"
                                                  << "<b>Warning:</b> This folder is already being synced.";
        // The root is the exception to the parent rule: a folder chosen below it gets no warning,
        // although Photos lies inside the synced tree.
        QTest::newRow("root synced, folder chosen") << "/" << true << "Photos" << QString();
    }
    void testAlreadySyncedWarnings()
    {
        QFETCH(QString, syncedRemote);
        QFETCH(bool, sameAccount);
        QFETCH(QString, chosen);
        QFETCH(QString, warning);

        // Points to the same server with the same credentials, so the row without a warning shows
        // that accounts are compared and not addresses.
        AccountPtr other = Account::create();
        takeRegistryId(other, false);
        other->setUrl(_server.url());
        other->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
        AccountStatePtr state(new ConnectedAccountState(sameAccount ? _account : other));
        QTemporaryDir local;
        FolderDefinition def;
        def.localPath = local.path();
        def.targetPath = syncedRemote;
        QVERIFY(_folderMan->addFolder(state.data(), def));

        RemotePage r;
        QVERIFY(openRemotePage(r));
        QTreeWidgetItem *item = r.root();
        if (chosen != QLatin1String("/")) {
            // Opens the tree level by level: for Docs/2019 it expands the root, steps to Docs,
            // expands that and steps to 2019. Each step waits, since a child item exists only
            // after its parent's listing.
            for (const QString &part : chosen.split(QLatin1Char('/'))) {
                item->setExpanded(true);
                QTRY_VERIFY_WITH_TIMEOUT(childNamed(item, part), 20000);
                item = childNamed(item, part);
            }
        }
        r.tree->setCurrentItem(item);
        QVERIFY(r.page->isComplete()); // warnings never block Next
        QCOMPARE(r.warnFrame->isVisible(), !warning.isEmpty());
        if (!warning.isEmpty())
            QCOMPARE(r.warning->text(), warning);
    }

    // A listing that answers after the tree was refreshed must not fill the new tree.
    void testLateListingAfterRefreshIsDropped()
    {
        RemotePage r;
        QVERIFY(openRemotePage(r));
        // Set after the page has opened, so it catches the listing of Docs that the expansion in
        // the next line starts.
        QVERIFY(_server.addFault({ { "method", "PROPFIND" }, { "path", "/Docs/?$" }, { "hold", 60 } }));
        childNamed(r.root(), QStringLiteral("Docs"))->setExpanded(true);
        // Clicked while the Docs listing is still out: that request belongs to the old tree, and
        // the new tree gets a Docs item of its own.
        r.page->findChild<QPushButton *>(QStringLiteral("refreshButton"))->click();
        // The Docs listing answers only once the refreshed tree is there; the others are done.
        QTRY_VERIFY_WITH_TIMEOUT(
            childNamed(r.root(), QStringLiteral("Docs")) && r.page->findChildren<LsColJob *>().size() == 1, 20000);
        QVERIFY(_server.clearFaults());
        QTRY_VERIFY_WITH_TIMEOUT(listingsDone(r), 20000);
        QTreeWidgetItem *docs = childNamed(r.root(), QStringLiteral("Docs"));
        QVERIFY(docs);
        // An accepted late answer would have put 2019 and Sub here; the new Docs item has not been
        // opened, so it has to be empty.
        QCOMPARE(docs->childCount(), 0);
    }

    void testListingFailureIsShown()
    {
        RemotePage r;
        QVERIFY(openRemotePage(r));
        QVERIFY(_server.failRequests(QStringLiteral("PROPFIND"), QStringLiteral("/Photos/?$"), 500));
        childNamed(r.root(), QStringLiteral("Photos"))->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(r.warnFrame->isVisible(), 20000);
        QVERIFY2(r.warning->text().startsWith(QStringLiteral("Failed to list a folder. Error: ")),
            qPrintable(r.warning->text()));
        QVERIFY(childNamed(r.root(), QStringLiteral("Docs"))); // the tree keeps what it has
    }

    // Walking the whole wizard hands over the local path, the remote folder and the black list.
    void testResultsOfAFinishedWizard()
    {
        RemotePage r;
        QVERIFY(openRemotePage(r));
        const QString local = QDir::fromNativeSeparators(r.wizard->field(QStringLiteral("sourceFolder")).toString());
        QCOMPARE(local, _home.path() + QStringLiteral("/ObriskPro2"));

        r.tree->setCurrentItem(childNamed(r.root(), QStringLiteral("Docs")));
        r.wizard->next();
        QCOMPARE(r.wizard->currentId(), int(FolderWizard::Page_SelectiveSync));
        // This pointer stays valid across back() and next() because the wizard keeps its pages.
        // The tree items are made anew, which is why top is fetched again after the return.
        auto *chooser = r.wizard->currentPage()->findChild<SelectiveSyncWidget *>();
        QTRY_VERIFY_WITH_TIMEOUT(chooser->folderTree()->topLevelItem(0), 20000);
        QTreeWidgetItem *top = chooser->folderTree()->topLevelItem(0);
        QCOMPARE(top->text(0), QStringLiteral("Docs"));
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(top, QStringLiteral("Sub")), 20000);
        childNamed(top, QStringLiteral("Sub"))->setCheckState(0, Qt::Unchecked);

        // Back and forth lists again: the earlier choice is gone.
        r.wizard->back();
        r.wizard->next();
        // The new listing is awaited before top is read; childNamed copes with the moment when the
        // tree has no top item.
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(chooser->folderTree()->topLevelItem(0), QStringLiteral("Sub")), 20000);
        top = chooser->folderTree()->topLevelItem(0);
        QCOMPARE(childNamed(top, QStringLiteral("Sub"))->checkState(0), Qt::Checked);
        childNamed(top, QStringLiteral("Sub"))->setCheckState(0, Qt::Unchecked);

        QSignalSpy accepted(r.wizard.get(), &QDialog::accepted);
        r.wizard->button(QWizard::FinishButton)->click();
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(r.wizard->property("targetPath").toString(), QStringLiteral("/Docs"));
        // The entry is relative to the chosen folder and ends in a slash: Sub/ and not Docs/Sub/.
        QCOMPARE(r.wizard->property("selectiveSyncBlackList").toStringList(), QStringList { "Sub/" });
    }

    void testRootChosenListsTheAccountUnderTheProductName()
    {
        RemotePage r;
        QVERIFY(openRemotePage(r));
        r.tree->setCurrentItem(r.root());
        r.wizard->next();
        auto *chooser = r.wizard->currentPage()->findChild<SelectiveSyncWidget *>();
        QTRY_VERIFY_WITH_TIMEOUT(chooser->folderTree()->topLevelItem(0), 20000);
        // The selective-sync tree is labelled with appName() here, whereas the remote page labels
        // its root with appNameGUI().
        QCOMPARE(chooser->folderTree()->topLevelItem(0)->text(0), Theme::instance()->appName());
    }
};

QTEST_MAIN(TestFolderWizard)
#include "tst_folderwizard.moc"
