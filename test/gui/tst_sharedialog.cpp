// The share dialog against the loopback test server: its sections for files and folders with and
// without the re-share right, the public link rows (create, password, expiry date, unshare after
// the question), sharing with a user from the sharee search, and the tray opening one dialog per
// path.

#include "sharedialog.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "elidedlabel.h"
#include "folder.h"
#include "folderman.h"
#include "qprogressindicator.h"
#include "shareemodel.h"
#include "sharelinkwidget.h"
#include "shareusergroupwidget.h"
#include "shareuserline.h"
#include "sharingserver.h"
#include "testutils.h"
#include "theme.h"
#include "urlrecorder.h"
#include "verdanegui.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QDateEdit>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrlQuery>
#include <QtTest>

using namespace Brelo;

namespace {

// Share paths begin with a slash, because localPath() joins them straight onto the local root and
// sectionsForItem() cuts that first character off for the server's control interface.
const QString kFile = QStringLiteral("/Docs/report.txt");
const QString kFolder = QStringLiteral("/Docs");
const QString kTopFile = QStringLiteral("/top.txt");

// Searches the whole widget tree below the parent by object name and returns null when either the
// parent or the name is missing. Most callers use the result unchecked, so a widget renamed in the
// form has to be renamed in these tests too.
template <typename T> T *child(QWidget *parent, const char *name)
{
    return parent ? parent->findChild<T *>(QLatin1String(name)) : nullptr;
}

// QApplication lists hidden top-level widgets as well, so a dialog that was closed still counts
// until it is really destroyed. That is what lets the tests wait for an empty list after close().
QList<ShareDialog *> openShareDialogs()
{
    QList<ShareDialog *> out;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *d = qobject_cast<ShareDialog *>(w))
            out << d;
    }
    return out;
}

// One share object as the sharing API lists it.
QJsonObject shareJson(int id, int type, const QString &owner, const QString &ownerName, const QString &with,
    const QString &withName, int permissions)
{
    // The id goes out as a string, while type and permissions are numbers. Each share is placed on
    // "/Docs", so a scripted list built from these objects fits a dialog opened for kFolder.
    QJsonObject o { { "id", QString::number(id) }, { "share_type", type }, { "uid_owner", owner },
        { "displayname_owner", ownerName }, { "path", "/Docs" }, { "permissions", permissions },
        { "item_type", "folder" } };
    // Type 3 is a public link: it has a token and a URL but no recipient, so the two "with"
    // arguments are ignored. For id 2 the token is "tok2" and the URL ends in "/s/tok2".
    if (type == 3) {
        o.insert("token", QStringLiteral("tok%1").arg(id));
        o.insert("url", QStringLiteral("https://cloud.example/index.php/s/tok%1").arg(id));
        // An explicit null, as the server reports a link without a password; a string in this
        // field would mean that one is set.
        o.insert("share_with", QJsonValue());
    } else {
        o.insert("share_with", with);
        o.insert("share_with_displayname", withName);
    }
    return o;
}

// The sharee search's typing pause for one test; the real one again afterwards.
struct SearchDelay {
    // The delay is a static setting of the widget class and would outlive a single dialog.
    // Restoring it in the destructor also covers a test that leaves early through a failing check.
    explicit SearchDelay(int ms) { ShareUserGroupWidget::setSearchDelay(ms); }
    ~SearchDelay() { ShareUserGroupWidget::setSearchDelay(600); }
};

// Compares the whole visible text, so it depends on untranslated English button labels. No match
// gives null.
QAbstractButton *boxButton(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

}

// All tests share one server, one account and one local tree, so they stay independent through
// init(), which resets server and account before each data row, and cleanup(), which destroys the
// dialogs afterwards. A test that changes some other lasting setting has to put it back itself.
class TestShareDialog : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    // Holds local copies of the server's test items under the same relative paths;
    // sectionsForItem() looks here to tell a file from a folder.
    QTemporaryDir _local;
    SharingServer _server;
    AccountStatePtr _state;
    // Dialogs can be destroyed on closing, before cleanup() gets to them. The QPointer is null by
    // then, and it also makes it harmless to list the same dialog twice, as the tray test does.
    QList<QPointer<ShareDialog>> _dialogs;
    // Stands in for the desktop's URL handling: what the client tries to open ends up in its list
    // instead of starting a browser.
    UrlRecorder _urls;

    AccountPtr account() const { return _server.account(); }
    QString localPath(const QString &sharePath) const { return _local.path() + sharePath; }

    // The public sharing settings of the account; the rest of the sharing API is switched on.
    void setPublicLinkCapabilities(const QVariantMap &publicLink)
    {
        // Nothing is merged in from earlier calls: publicLink becomes the whole "public" section,
        // so each caller has to list "enabled" and "multiple" itself next to the setting it is
        // interested in.
        QVariantMap sharing { { "api_enabled", true }, { "resharing", true }, { "public", publicLink } };
        account()->setCapabilities({ { "files_sharing", sharing } });
    }

    // The permission bits are 1 read, 2 change, 4 create, 8 delete and 16 re-share, so the default
    // of 31 grants everything.
    ShareDialog *openDialog(const QString &sharePath, SharePermissions permissions = SharePermissions(31))
    {
        // The dialog gets no parent, so nothing but its own closing or cleanup() destroys it.
        // Dialogs made elsewhere have to be added to _dialogs by hand.
        auto *dialog = new ShareDialog(QPointer<AccountState>(_state.data()), sharePath, localPath(sharePath),
            permissions, QByteArray("77"), StartWithShareesPage);
        _dialogs << dialog;
        dialog->show();
        return dialog;
    }

    // Every share on the server, as its control interface lists them.
    QJsonArray serverShares()
    {
        // A reply that lacks a "shares" array reads as an empty list, since the Qt JSON
        // conversions fall back to empty values.
        return _server.server().control(QStringLiteral("sharing"), QJsonObject()).toObject().value("shares").toArray();
    }

    // Gives an empty object unless there is exactly one share. A missing key then reads as
    // undefined, which is not null, so a wait for isNull() cannot succeed merely because the share
    // has vanished. toInt() on it does give 0, the same number as a user share's type.
    QJsonObject onlyServerShare()
    {
        const QJsonArray shares = serverShares();
        return shares.size() == 1 ? shares.at(0).toObject() : QJsonObject();
    }

    // Counts since init() last cleared the server's log. Each comparison adds 0 or 1, and requests
    // with other methods to the same path are left out.
    int requestCount(const QString &method, const QString &pathPart)
    {
        int n = 0;
        for (const auto &r : _server.requestsTo(pathPart))
            n += r.toObject().value("method").toString() == method;
        return n;
    }

    // The body of the newest request of that method to a path, once the server has read it.
    QString lastBody(const QString &pathPart, const QString &method = QStringLiteral("PUT"))
    {
        // Later matches overwrite earlier ones, so the result is the newest as long as the log
        // lists requests in order. It is empty when nothing matched or the body has not been read
        // yet, which is why callers wait for a non-empty string.
        QString body;
        for (const auto &r : _server.requestsTo(pathPart)) {
            if (r.toObject().value("method").toString() == method)
                body = r.toObject().value("body").toString();
        }
        return body;
    }

    // The dialog's user and group section once its first list has arrived.
    ShareUserGroupWidget *readyUserGroupWidget(ShareDialog *dialog)
    {
        // QTRY_VERIFY leaves its function with a plain return on failure, which does not compile
        // in a function that returns a pointer. The lambda gives it a void function to leave; the
        // code after it still runs, so the pointer has to be tested again.
        [&] { QTRY_VERIFY(dialog->userGroupWidget()); }();
        // Null here means the wait timed out or the section was denied, and callers check for it.
        // The second wait matters because a disabled line edit ignores key presses, so text typed
        // too early would be lost.
        ShareUserGroupWidget *ug = dialog->userGroupWidget();
        if (ug)
            [&] { QTRY_VERIFY(child<QLineEdit>(ug, "shareeLineEdit")->isEnabled()); }();
        return ug;
    }

    // The dialog's link row once the first link exists, made from the empty row.
    ShareLinkWidget *createFirstLink(ShareDialog *dialog)
    {
        // Expects a dialog whose item has no link of its own yet; with an existing link there is
        // no empty row to click and the wait runs out.
        [&] { QTRY_VERIFY(dialog->emptyLinkWidget()); }();
        if (!dialog->emptyLinkWidget())
            return nullptr;
        child<QPushButton>(dialog->emptyLinkWidget(), "enableShareLink")->click();
        // The empty row is itself part of linkWidgets(), so the size is 1 before and after the
        // link is made. Only together with the missing empty row does it show that the real row
        // has taken its place.
        [&] { QTRY_VERIFY(!dialog->emptyLinkWidget() && dialog->linkWidgets().size() == 1); }();
        // A failed wait ends just the lambda above, so the condition is tested once more and the
        // caller gets null instead of the empty row. value(0) likewise yields null for an empty
        // list.
        return dialog->emptyLinkWidget() ? nullptr : dialog->linkWidgets().value(0);
    }

private slots:
    void initTestCase()
    {
        // Comes first so that whatever reads or writes settings later uses the temporary directory
        // and not the configuration of the user running the tests.
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        QStandardPaths::setTestModeEnabled(true);
        // Shortens the animation of a removed row, whose end shareWithUser() waits for.
        ShareUserLine::setCollapseDuration(20);
        // Includes the schemes the client is expected to refuse. If it did open one of them, the
        // URL would be recorded and fail the comparison instead of reaching the desktop.
        for (const char *scheme : { "http", "https", "file", "mailto", "javascript" })
            QDesktopServices::setUrlHandler(QLatin1String(scheme), &_urls, "open");
        QVERIFY(_server.start());
        // Bob is the recipient that the sharee search and the direct share creation rely on, and
        // his display name is what the row in shareWithUser() has to show.
        QVERIFY(_server.server()
                    .control(QStringLiteral("user"),
                        { { "login", "bob" }, { "password", "pw-bob" }, { "display_name", "Bob Builder" } })
                    .isObject());
        // The folder has to exist on the server before report.txt can be written into it. The
        // local tree is then built with the same names in the same order.
        QVERIFY(_server.mkdir(QStringLiteral("Docs")));
        QVERIFY(TestUtils::writeFile(_server.server().filesPath(QStringLiteral("Docs/report.txt")), "report"));
        QVERIFY(TestUtils::writeFile(_server.server().filesPath(QStringLiteral("top.txt")), "top"));
        QVERIFY(QDir().mkpath(_local.path() + kFolder));
        QVERIFY(TestUtils::writeFile(localPath(kFile), "report"));
        QVERIFY(TestUtils::writeFile(localPath(kTopFile), "top"));
        account()->setServerVersion(QStringLiteral("10.0.3"));
        // The account belongs to the test server, so its state is created once that server is
        // running and set up.
        _state = AccountStatePtr(new AccountState(account()));
    }

    // Undoes what an earlier test or data row may have left: an older server version, enforced
    // link settings, scripted replies, shares and overridden permissions. The log is emptied after
    // the server resets, so request counts start at zero for the test itself.
    void init()
    {
        account()->setServerVersion(QStringLiteral("10.0.3"));
        setPublicLinkCapabilities({ { "enabled", true }, { "multiple", true } });
        QVERIFY(_server.server().clearFaults());
        QVERIFY(_server.server().control("sharing", { { "clear", true } }).isObject());
        // A JSON null takes the override away and brings back the server's own value. The two
        // paths are the ones for which sectionsForItem() sets an override; top.txt never gets one.
        for (const char *path : { "Docs", "Docs/report.txt" })
            QVERIFY(_server.server().setItem(QLatin1String(path), { { "share_permissions", QJsonValue() } }));
        QVERIFY(_server.server().clearLog());
        _urls.urls.clear();
    }

    // Runs after failed tests too. Deleting a null QPointer does nothing, so dialogs that are
    // already gone need no special case. The wait covers dialogs whose deletion is still pending,
    // as they would spoil the counts of the next test.
    void cleanup()
    {
        for (const auto &d : qAsConst(_dialogs))
            delete d.data();
        _dialogs.clear();
        QTRY_VERIFY(openShareDialogs().isEmpty());
    }

    void sectionsForItem_data()
    {
        QTest::addColumn<QString>("sharePath");
        // Kept as text so that "0" can be told apart from "no override". The sections depend on
        // the re-share bit 16: both 3 and 0 lack it, so those rows expect neither users nor links.
        QTest::addColumn<QString>("serverPermissions"); // empty: the server's own value
        QTest::addColumn<int>("passedPermissions");
        QTest::addColumn<bool>("userGroupSection");
        QTest::addColumn<bool>("linkRows");
        // Empty for items directly below the root, files and folders alike, where there is no
        // parent folder worth naming.
        QTest::addColumn<QString>("folderText");

        QTest::newRow("file, re-share allowed") << kFile << "" << 31 << true << true << "Folder: Docs";
        QTest::newRow("folder, re-share allowed") << kFolder << "" << 31 << true << true << "";
        QTest::newRow("top-level file") << kTopFile << "" << 31 << true << true << "";
        QTest::newRow("file, server denies re-share") << kFile << "3" << 31 << false << false << "Folder: Docs";
        QTest::newRow("folder, server reports 0") << kFolder << "0" << 31 << false << false << "";
        // The journal knew no re-share right: no links, but the server's answer brings the users.
        QTest::newRow("folder, caller without re-share") << kFolder << "" << 0 << true << false << "";
    }

    void sectionsForItem()
    {
        QFETCH(QString, sharePath);
        QFETCH(QString, serverPermissions);
        QFETCH(int, passedPermissions);
        QFETCH(bool, userGroupSection);
        QFETCH(bool, linkRows);
        QFETCH(QString, folderText);

        // The server's control interface takes paths without the leading slash: "/Docs/report.txt"
        // becomes "Docs/report.txt".
        const QString rel = sharePath.mid(1);
        // Has to happen before the dialog opens, because the dialog asks the server for the
        // permissions on its own right after that.
        if (!serverPermissions.isEmpty())
            QVERIFY(_server.server().setItem(rel, { { "share_permissions", serverPermissions } }));
        const QJsonObject item = _server.server().item(rel);
        const bool isFile = QFileInfo(localPath(sharePath)).isFile();

        ShareDialog *dialog = openDialog(sharePath, SharePermissions(passedPermissions));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("%1 Sharing").arg(Theme::instance()->appNameGUI()));
        QCOMPARE(child<QLabel>(dialog, "label_name")->text(), QFileInfo(sharePath).fileName());
        QCOMPARE(child<QLabel>(dialog, "label_sharePath")->text(), folderText);
        // An item at the top has no folder line: its name takes both rows.
        auto *grid = dialog->findChild<QGridLayout *>(QStringLiteral("gridLayout"));
        // Expected are row 0, column 1 and a row span: the span is 1 for report.txt, which has
        // "Folder: Docs" below its name, and 2 for Docs and top.txt.
        int row = -1, column = -1, rowSpan = -1, columnSpan = -1;
        grid->getItemPosition(grid->indexOf(child<QLabel>(dialog, "label_name")), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(QList<int>({ row, column, rowSpan }), QList<int>({ 0, 1, folderText.isEmpty() ? 2 : 1 }));

        // The same sentence, "file" included, is expected for folders as well.
        const QString deniedText
            = QStringLiteral("The file can not be shared because it was shared without sharing permission.");
        // Finds the label by its text and searches anew on each call, since it appears only after
        // the server's answer. The cast gives both return statements the same type, which the
        // lambda needs to deduce its result.
        const auto deniedLabel = [&] {
            for (QLabel *l : dialog->findChildren<QLabel *>()) {
                if (l->text() == deniedText)
                    return l;
            }
            return static_cast<QLabel *>(nullptr);
        };
        // Waits for either outcome and lets the next two comparisons decide whether it was the
        // right one. A wrong outcome thus fails at once with a clear message and not by timeout,
        // and the two sections are shown to exclude each other.
        QTRY_VERIFY(dialog->userGroupWidget() || deniedLabel());
        QCOMPARE(dialog->userGroupWidget() != nullptr, userGroupSection);
        QCOMPARE(deniedLabel() != nullptr, !userGroupSection);
        // Without an override the expected number is not known here, so the check is limited to
        // rows that set one.
        if (!serverPermissions.isEmpty())
            QCOMPARE(int(dialog->maxSharingPermissions()), serverPermissions.toInt());
        // The server's own private link replaces the one made from the journal's file id.
        QVERIFY2(dialog->privateLinkUrl().endsWith(QStringLiteral("/index.php/f/%1").arg(item.value("fileid").toInt())),
            qPrintable(dialog->privateLinkUrl()));

        // The link section starts with the empty row alone, which counts as one link widget.
        if (linkRows) {
            QTRY_VERIFY(dialog->emptyLinkWidget());
            QCOMPARE(dialog->linkWidgets().size(), 1);
        } else {
            // An absence gives nothing to wait for, so the test allows some time in which an
            // unwanted row or request could turn up.
            QTest::qWait(100);
            QVERIFY(dialog->linkWidgets().isEmpty());
            // The user section fetches the share list once by itself. A denied item has no section
            // that needs the list, so there the count stays at 0.
            QCOMPARE(requestCount("GET", "files_sharing/api/v1/shares"), userGroupSection ? 1 : 0);
        }

        // Files get the server's preview in place of the desktop's icon; folders ask for none.
        if (isFile) {
            // The request is logged before its reply has been drawn, hence the second wait on the
            // icon's height. A label without a pixmap would report a height of 0.
            QTRY_COMPARE(requestCount("GET", "apps/files/api/v1/thumbnail/150/150/"), 1);
            QTRY_COMPARE(child<QLabel>(dialog, "label_icon")->pixmap(Qt::ReturnByValue).height(), 40);
        } else {
            QCOMPARE(requestCount("GET", "apps/files/api/v1/thumbnail"), 0);
        }
    }

    // An existing link gets its row at once, and no empty row stays beside it.
    void existingLinkGetsARow()
    {
        ShareDialog *dialog = openDialog(kFolder);
        ShareLinkWidget *first = createFirstLink(dialog);
        QVERIFY(first);
        // The first dialog is destroyed completely before the next one opens, so the second can
        // know the link only from the server. The pointer to the first row must not be used after
        // this.
        dialog->close();
        QTRY_VERIFY(openShareDialogs().isEmpty());

        ShareDialog *again = openDialog(kFolder);
        // A count of one would also fit a lone empty row; the two checks that follow rule that
        // out.
        QTRY_COMPARE(again->linkWidgets().size(), 1);
        QVERIFY(!again->emptyLinkWidget());
        QVERIFY(again->linkWidgets().first()->getLinkShare());
        QCOMPARE(again->linkWidgets().first()->getLinkShare()->getId(), onlyServerShare().value("id").toString());
    }

    // Follows a single link from creation to removal. The steps build on each other: each toggle
    // assumes the state left by the one before, so a step inserted in between must leave the
    // password and the expiry date as it found them.
    void publicLinkLifecycle()
    {
        ShareDialog *dialog = openDialog(kFolder);
        ShareLinkWidget *row = createFirstLink(dialog);
        QVERIFY(row);
        QCOMPARE(onlyServerShare().value("share_type").toInt(), 3);
        QVERIFY(row->getLinkShare());

        // The copy button hands over the link.
        child<QPushButton>(row, "enableShareLink")->click();
        // The button that creates the link in the empty row copies it in a row that already has
        // one.
        QCOMPARE(QGuiApplication::clipboard()->text(), row->getLinkShare()->getLink().toString());

        // Password: set, shown only as a placeholder, then removed by unticking.
        auto *password = child<QLineEdit>(row, "lineEdit_password");
        // isVisibleTo() asks whether the field would show if the row did, so the result does not
        // depend on the window really being on the screen.
        QVERIFY(!password->isVisibleTo(row));
        // trigger() flips the tick just as a click in the menu would. Ticking merely reveals the
        // field; the password is sent on confirmation.
        row->passwordProtectAction()->trigger();
        QVERIFY(password->isVisibleTo(row));
        password->setText(QStringLiteral("s3cret"));
        child<QToolButton>(row, "confirmPassword")->click();
        // The placeholder changes when the server's reply has been handled, so after this wait the
        // server's own state can be read directly.
        QTRY_COMPARE(password->placeholderText(), QStringLiteral("********"));
        QVERIFY(password->text().isEmpty());
        QVERIFY(onlyServerShare().value("share_with").isString());

        row->passwordProtectAction()->trigger();
        // The server changes its state before the reply reaches the row, so server and widget each
        // need a wait of their own.
        QTRY_VERIFY(onlyServerShare().value("share_with").isNull());
        QTRY_VERIFY(password->placeholderText().isEmpty());
        QVERIFY(!password->isVisibleTo(row));

        // Expiry date: any date from tomorrow on is sent as it is picked; unticking removes it.
        auto *calendar = child<QDateEdit>(row, "calendar");
        row->expirationDateAction()->trigger();
        QVERIFY(calendar->isVisibleTo(row));
        const QDate tomorrow = QDate::currentDate().addDays(1);
        QCOMPARE(calendar->minimumDate(), tomorrow);
        // Today lies below the minimum, and QDateEdit moves such a date up to the nearest allowed
        // one, tomorrow.
        calendar->setDate(QDate::currentDate());
        QCOMPARE(calendar->date(), tomorrow);
        // Five days ahead is within the bounds and differs from the date now shown. Setting an
        // unchanged date would emit no change signal and so send nothing.
        const QDate picked = QDate::currentDate().addDays(5);
        calendar->setDate(picked);
        // The server stores the expiry as a timestamp, so midnight is added to the ISO date before
        // comparing.
        const QString expected = picked.toString(Qt::ISODate) + QStringLiteral(" 00:00:00");
        QTRY_COMPARE(onlyServerShare().value("expiration").toString(), expected);

        // A second dialog shows the date without sending it back.
        const int putsBefore = requestCount("PUT", "files_sharing/api/v1/shares");
        // Opened while the first dialog is still there. Filling its calendar changes the date from
        // code, which must not be mistaken for a choice made by the user.
        ShareDialog *second = openDialog(kFolder);
        QTRY_COMPARE(second->linkWidgets().size(), 1);
        QTRY_VERIFY(second->linkWidgets().first()->getLinkShare());
        ShareLinkWidget *secondRow = second->linkWidgets().first();
        QCOMPARE(child<QDateEdit>(secondRow, "calendar")->date(), picked);
        QVERIFY(secondRow->expirationDateAction()->isChecked());
        // Gives a wrongly sent update time to arrive before the count is compared with the one
        // taken earlier.
        QTest::qWait(100);
        QCOMPARE(requestCount("PUT", "files_sharing/api/v1/shares"), putsBefore);
        second->close();

        row->expirationDateAction()->trigger();
        QTRY_VERIFY(onlyServerShare().value("expiration").isNull());
        QVERIFY(!calendar->isVisibleTo(row));

        // Unshare asks first; "Cancel" sends nothing.
        row->unshareAction()->trigger();
        // Read straight after trigger(), so the question has to be shown without blocking. A box
        // run in its own event loop would stop the test before it could click a button.
        QMessageBox *question = row->deletionQuestion();
        QVERIFY(question);
        QCOMPARE(question->windowTitle(), QStringLiteral("Confirm Link Share Deletion"));
        // This link was never given a name, so the question is expected to identify it by its
        // token.
        QVERIFY(question->text().contains(row->getLinkShare()->getToken()));
        boxButton(question, QStringLiteral("Cancel"))->click();
        // Time for a deletion that should not come; the share must still be listed afterwards.
        QTest::qWait(100);
        QCOMPARE(requestCount("DELETE", "files_sharing/api/v1/shares"), 0);
        QCOMPARE(serverShares().size(), 1);

        row->unshareAction()->trigger();
        // Fetched again because the second trigger asks anew; the pointer from the cancelled
        // question is not reused.
        question = row->deletionQuestion();
        QVERIFY(question);
        boxButton(question, QStringLiteral("Delete"))->click();
        // With the last link gone the empty row has to come back, so the section again offers a
        // way to create one.
        QTRY_VERIFY(dialog->emptyLinkWidget());
        QCOMPARE(dialog->linkWidgets().size(), 1);
        // The old row is still read after its link is gone. The dialog may hide it, but must not
        // have destroyed it by now.
        QVERIFY(!row->isVisible());
        QVERIFY(serverShares().isEmpty());
    }

    // Names the server chose must not turn into markup in the question.
    void deletionQuestionEscapesTheName()
    {
        ShareDialog *dialog = openDialog(kFolder);
        ShareLinkWidget *row = createFirstLink(dialog);
        QVERIFY(row);
        // Contains a tag as well as a bare ampersand, so escaping that covers only one of the two
        // does not pass.
        const QString name = QStringLiteral("<b>team</b> & co");
        // The spy is attached before the request goes out, so the signal cannot be missed. The
        // name is set on the share object itself, as this test is not about the row's controls.
        QSignalSpy named(row->getLinkShare().data(), &LinkShare::nameSet);
        row->getLinkShare()->setName(name);
        QVERIFY(named.wait());
        // The row keeps the name exactly as the server has it; the escaping is expected only where
        // the name enters the question's text.
        QCOMPARE(row->shareName(), name);
        row->unshareAction()->trigger();
        QVERIFY(row->deletionQuestion());
        QVERIFY(row->deletionQuestion()->text().contains(name.toHtmlEscaped()));
        // Finding the escaped form is not enough, because the text could contain the raw name as
        // well.
        QVERIFY(!row->deletionQuestion()->text().contains(name));
        boxButton(row->deletionQuestion(), QStringLiteral("Cancel"))->click();
    }

    // The expiry limits of 7 and 3 days differ, which shows that the calendar's bound follows the
    // capability and is no fixed value.
    void enforcedLinkSettings_data()
    {
        QTest::addColumn<bool>("enforcePassword");
        QTest::addColumn<int>("enforcedDays"); // 0: no expiry enforced

        QTest::newRow("nothing enforced") << false << 0;
        QTest::newRow("password enforced") << true << 0;
        QTest::newRow("7-day expiry enforced") << false << 7;
        QTest::newRow("both enforced") << true << 3;
    }

    void enforcedLinkSettings()
    {
        QFETCH(bool, enforcePassword);
        QFETCH(int, enforcedDays);
        // Replaces the settings made by init(), before the dialog exists, so that its rows are
        // built with these limits.
        setPublicLinkCapabilities({ { "enabled", true }, { "multiple", true },
            { "password", QVariantMap { { "enforced", enforcePassword } } },
            { "expire_date", QVariantMap { { "enforced", enforcedDays > 0 }, { "days", enforcedDays } } } });

        ShareDialog *dialog = openDialog(kFile);
        ShareLinkWidget *row = createFirstLink(dialog);
        QVERIFY(row);

        // An enforced password shows as ticked and locked, so the user cannot switch it off. The
        // expiry date below follows the same pattern.
        QCOMPARE(row->passwordProtectAction()->isChecked(), enforcePassword);
        QCOMPARE(row->passwordProtectAction()->isEnabled(), !enforcePassword);
        // The link has no password yet: the field stays hidden until asked for.
        QVERIFY(!child<QLineEdit>(row, "lineEdit_password")->isVisibleTo(row));

        auto *calendar = child<QDateEdit>(row, "calendar");
        QCOMPARE(calendar->minimumDate(), QDate::currentDate().addDays(1));
        QCOMPARE(row->expirationDateAction()->isChecked(), enforcedDays > 0);
        QCOMPARE(row->expirationDateAction()->isEnabled(), enforcedDays == 0);
        // Showing the bounds sent nothing.
        QTest::qWait(50);
        // Setting bounds on a QDateEdit can shift its date and emit a change signal. That must not
        // reach the server as if the user had picked a date.
        QCOMPARE(requestCount("PUT", "files_sharing/api/v1/shares"), 0);
        if (enforcedDays > 0) {
            const QDate last = QDate::currentDate().addDays(enforcedDays);
            QCOMPARE(calendar->maximumDate(), last);
            // With 7 enforced days this asks for day 37, and the widget falls back to day 7. The
            // clamped date is also the one that has to arrive at the server.
            calendar->setDate(last.addDays(30));
            QCOMPARE(calendar->date(), last);
            QTRY_COMPARE(onlyServerShare().value("expiration").toString(), last.toString(Qt::ISODate) + " 00:00:00");
        } else {
            // A century stands for "no upper limit", without depending on the exact default
            // maximum of QDateEdit.
            QVERIFY(calendar->maximumDate() > QDate::currentDate().addYears(100));
        }
    }

    void serverErrorsReachTheLinkRow()
    {
        ShareDialog *dialog = openDialog(kFolder);
        ShareLinkWidget *row = createFirstLink(dialog);
        QVERIFY(row);
        // Ticks the entry without confirming a password. The next trigger then unticks it and asks
        // the server for a removal.
        row->passwordProtectAction()->trigger();
        // Switched on after the link exists, since the server would otherwise have refused to
        // create it, as firstLinkNeedsPassword() shows.
        QVERIFY(_server.server().control("sharing", { { "link_password_required", true } }).isObject());
        // Removing the password is refused now.
        row->passwordProtectAction()->trigger();
        auto *error = child<QLabel>(row, "errorLabel");
        QTRY_VERIFY(error->isVisibleTo(row));
        QCOMPARE(error->text(), QStringLiteral("Password is required for public link shares"));
        // The failure has to end the busy state too; a progress indicator still turning would
        // suggest a running request.
        QVERIFY(!child<QProgressIndicator>(row, "progressIndicator")->isAnimated());
        QVERIFY(_server.server().control("sharing", { { "link_password_required", false } }).isObject());
    }

    // A server that wants a password for every link: the empty row asks for it and makes the link.
    void firstLinkNeedsPassword()
    {
        QVERIFY(_server.server().control("sharing", { { "link_password_required", true } }).isObject());
        ShareDialog *dialog = openDialog(kFolder);
        QTRY_VERIFY(dialog->emptyLinkWidget());
        ShareLinkWidget *empty = dialog->emptyLinkWidget();
        child<QPushButton>(empty, "enableShareLink")->click();

        auto *error = child<QLabel>(empty, "errorLabel");
        // The first attempt goes out without a password and is refused. The row learns of the
        // requirement from this reply, as the capabilities set by init() do not announce it.
        QTRY_VERIFY(error->isVisibleTo(empty));
        QCOMPARE(error->text(), QStringLiteral("Password is required for public link shares"));
        auto *password = child<QLineEdit>(empty, "lineEdit_password");
        // The field is revealed by the error itself, without the password entry having been
        // ticked, and no share has been left behind by the refused attempt.
        QVERIFY(password->isVisibleTo(empty));
        QVERIFY(serverShares().isEmpty());

        password->setText(QStringLiteral("l0ng-enough"));
        // Return in the empty row's field repeats the creation with the password, so a single link
        // comes into being that is protected from the start.
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_COMPARE(serverShares().size(), 1);
        QVERIFY(onlyServerShare().value("share_with").isString());
        QTRY_VERIFY(!dialog->emptyLinkWidget() && dialog->linkWidgets().size() == 1);
        ShareLinkWidget *row = dialog->linkWidgets().first();
        // The new row has to take the password state from the share, not from anything typed:
        // entry ticked, eight asterisks as placeholder.
        QVERIFY(row->getLinkShare() && row->getLinkShare()->isPasswordSet());
        QVERIFY(row->passwordProtectAction()->isChecked());
        QCOMPARE(child<QLineEdit>(row, "lineEdit_password")->placeholderText(), QStringLiteral("********"));
        QVERIFY(!empty->isVisible());
        QVERIFY(_server.server().control("sharing", { { "link_password_required", false } }).isObject());
    }

    // A refused change gives the row back with the server's state, and says why.
    void refusedPermissionChange()
    {
        // Creates the share without the dialog, so the dialog finds it in its first list with
        // exactly the permissions 3, read and change.
        ShareManager manager(account());
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(kFolder, Share::ShareWithUser, QStringLiteral("bob"), SharePermissions(3));
        QVERIFY(created.wait());

        ShareDialog *dialog = openDialog(kFolder);
        auto *scrollArea = child<QScrollArea>(dialog, "scrollArea");
        QTRY_COMPARE(scrollArea->findChildren<ShareUserLine *>().size(), 1);
        ShareUserLine *line = scrollArea->findChildren<ShareUserLine *>().first();
        auto *canEdit = child<QCheckBox>(line, "permissionsEdit");
        // Editing a folder comprises change, create and delete, 2 + 4 + 8. Of these, 3 contains
        // just the change bit, so the box is half ticked.
        QCOMPARE(canEdit->checkState(), Qt::PartiallyChecked);

        // The refusal travels in an HTTP reply with status 200, and only the 403 in the body's
        // meta part reveals it. The scripted reply takes the place of the real one, so the
        // server's share is left alone.
        QVERIFY(_server.server().addFault({ { "method", "PUT" }, { "path", "files_sharing/api/v1/shares/" },
            { "status", 200 },
            { "body",
                R"({"ocs":{"meta":{"status":"failure","statuscode":403,"message":"Cannot increase permissions"},"data":[]}})" },
            { "headers", QJsonObject { { "Content-Type", "application/json" } } } }));
        // A click on the half-ticked box asks for full editing. The row is locked until the reply
        // so that no second change can overlap with it.
        canEdit->click();
        QVERIFY(!line->isEnabled());
        auto *error = child<QLabel>(dialog->userGroupWidget(), "errorLabel");
        QTRY_VERIFY(error->isVisibleTo(dialog->userGroupWidget()));
        QCOMPARE(error->text(), QStringLiteral("Cannot increase permissions"));
        QVERIFY(line->isEnabled());
        // The click had already ticked the box, so the row has to set it back to what permissions
        // 3 mean.
        QCOMPARE(canEdit->checkState(), Qt::PartiallyChecked);
        QCOMPARE(onlyServerShare().value("permissions").toInt(), 3);
    }

    void privateLinkOpensOnlyWebPages_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");

        QTest::newRow("https") << "https://cloud.example/index.php/f/12" << true;
        QTest::newRow("http") << "http://cloud.example/index.php/f/12" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("no scheme") << "/index.php/f/12" << false;
        // Parses with an https scheme but an empty host, so a check of the scheme alone would let
        // it through.
        QTest::newRow("web scheme without host") << "https:/index.php/f/12" << false;
    }

    void privateLinkOpensOnlyWebPages()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        // A complete PROPFIND answer with the link under test as its private link. It grants 31 so
        // that the user section appears, and the link is escaped to keep the XML well-formed
        // whatever characters it contains.
        const QString body = QStringLiteral(
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\""
            " xmlns:ocs=\"http://open-collaboration-services.org/ns\"><d:response><d:href>/remote.php/webdav/Docs/</"
            "d:href>"
            "<d:propstat><d:prop><ocs:share-permissions>31</ocs:share-permissions><velk:fileid>12</velk:fileid>"
            "<velk:privatelink>%1</velk:privatelink></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
            "</d:response></d:multistatus>")
                                 .arg(link.toHtmlEscaped());
        QVERIFY(_server.server().addFault(
            { { "method", "PROPFIND" }, { "path", "remote.php/webdav/Docs$" }, { "status", 207 }, { "body", body },
                { "headers", QJsonObject { { "Content-Type", "application/xml; charset=utf-8" } } } }));

        ShareDialog *dialog = openDialog(kFolder);
        // The section is built from the scripted answer, so once it exists the private link from
        // the same answer has been taken over as well.
        QTRY_VERIFY(dialog->userGroupWidget());
        // The address is kept as the server sent it, even when it will be refused; the decision is
        // made on opening.
        QCOMPARE(dialog->privateLinkUrl(), link);
        // Invoked by name, which fails the check if the slot is renamed. Within one thread the
        // call is direct, so the recorder's list is complete when it returns.
        QVERIFY(QMetaObject::invokeMethod(dialog->userGroupWidget(), "slotPrivateLinkOpenBrowser"));
        QCOMPARE(_urls.urls, opened ? QList<QUrl> { QUrl(link) } : QList<QUrl>());
    }

    // The user and group list, from a scripted share list: owner line, link owners, heights.
    void userListLayout_data()
    {
        QTest::addColumn<QJsonArray>("shares");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("linkOwnerLines");
        QTest::addColumn<QString>("ownerLabel");
        // Otherwise the height of the list in rows: 0 when there are no rows, and 3 for the longer
        // lists, which have to scroll.
        QTest::addColumn<int>("heightInRows"); // -1: the height of everything shown
        QTest::addColumn<bool>("framed");

        // The link belongs to somebody else, so it gets a text line naming its owner and no user
        // row. The owner label comes from the other share, which Carol made.
        QTest::newRow("shared with me, and a third user's link")
            << QJsonArray { shareJson(1, 0, "carol", "Carol C", "bob", "Bob Builder", 3),
                   shareJson(2, 3, "dave", "Dave D", QString(), QString(), 1) }
            << 1 << QStringList { "Dave D shared via link" } << "Shared with you by Carol C" << -1 << false;
        // Links owned by the account's user belong to the link section, so the user list stays
        // empty and shrinks to height 0.
        QTest::newRow("only my own links") << QJsonArray { shareJson(3, 3, "alice", "Alice", QString(), QString(), 1) }
                                           << 0 << QStringList() << "" << 0 << false;
        // Five shares with the ids 10 to 14 for u0 to u4. They already exceed the three visible
        // rows but are still expected without a frame.
        QJsonArray five;
        for (int i = 0; i < 5; ++i)
            five.append(
                shareJson(10 + i, 0, "alice", "Alice", QStringLiteral("u%1").arg(i), QStringLiteral("U %1").arg(i), 1));
        QTest::newRow("five user shares") << five << 5 << QStringList() << "" << 3 << false;
        // A copy, so the additions leave the five-share list as it is. The extra group share (type
        // 1) and remote share (type 6) show that those types get rows too, and with seven the
        // frame is expected.
        QJsonArray seven = five;
        seven.append(shareJson(20, 1, "alice", "Alice", "sales", "Sales", 1));
        seven.append(shareJson(21, 6, "alice", "Alice", "eve@other.example", "eve@other.example", 1));
        QTest::newRow("seven shares") << seven << 7 << QStringList() << "" << 3 << true;
    }

    void userListLayout()
    {
        QFETCH(QJsonArray, shares);
        QFETCH(int, rows);
        QFETCH(QStringList, linkOwnerLines);
        QFETCH(QString, ownerLabel);
        QFETCH(int, heightInRows);
        QFETCH(bool, framed);

        // The envelope of a successful reply of the sharing API, with the scripted list as its
        // data.
        const QJsonObject reply { { "ocs",
            QJsonObject { { "meta", QJsonObject { { "status", "ok" }, { "statuscode", 100 }, { "message", "OK" } } },
                { "data", shares } } } };
        // Both the user section and the link rows load this list, so the reply must be available
        // for more than one request. It is set up before the dialog opens, since the loading
        // begins by itself.
        QVERIFY(
            _server.server().addFault({ { "method", "GET" }, { "path", "files_sharing/api/v1/shares$" }, { "count", 0 },
                { "status", 200 }, { "body", QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)) },
                { "headers", QJsonObject { { "Content-Type", "application/json" } } } }));

        ShareDialog *dialog = openDialog(kFolder);
        auto *scrollArea = child<QScrollArea>(dialog, "scrollArea");
        QTRY_VERIFY(dialog->userGroupWidget());
        // The list replaces the form's own contents widget.
        QTRY_VERIFY(scrollArea->widget() && scrollArea->widget()->objectName().isEmpty());
        const QList<ShareUserLine *> lines = scrollArea->findChildren<ShareUserLine *>();
        QCOMPARE(lines.size(), rows);
        QStringList ownerLines;
        // Takes just the labels placed directly in the list. Those inside the user rows are one
        // level deeper and would otherwise mix names into the owner lines.
        for (QLabel *l : scrollArea->widget()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
            ownerLines << l->text();
        QCOMPARE(ownerLines, linkOwnerLines);
        QCOMPARE(child<QLabel>(dialog->userGroupWidget(), "mainOwnerLabel")->text(), ownerLabel);
        QVERIFY(scrollArea->isVisibleTo(dialog));
        QCOMPARE(scrollArea->frameShape(), framed ? QFrame::StyledPanel : QFrame::NoFrame);
        // Three cases: everything fits, nothing to show, or a capped list.
        if (heightInRows < 0) {
            QCOMPARE(scrollArea->height(), scrollArea->widget()->sizeHint().height());
        } else if (heightInRows == 0) {
            QCOMPARE(scrollArea->height(), 0);
        } else {
            // The gaps lie between rows, so there is one fewer than rows: three visible rows are
            // three row heights plus two spacings.
            const int spacing = scrollArea->widget()->layout()->spacing();
            QCOMPARE(
                scrollArea->height(), heightInRows * lines.first()->sizeHint().height() + (heightInRows - 1) * spacing);
            // The contents must be taller than the area, which proves that the list was really cut
            // off and has to scroll.
            QVERIFY(scrollArea->height() < scrollArea->widget()->sizeHint().height());
        }
        // Rows alternate their background, starting with the plain one.
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(lines.at(i)->backgroundRole(), i % 2 == 0 ? QPalette::Base : QPalette::AlternateBase);
        // Only own links get a link row in the dialog.
        int ownLinks = 0;
        // Counts the shares that are links and belong to alice, the user of the test account.
        // Dave's link in the first row set therefore does not count.
        for (const auto &v : shares)
            ownLinks += v.toObject().value("share_type").toInt() == 3 && v.toObject().value("uid_owner") == "alice";
        // Without own links the empty row takes their place, so the count does not fall below one.
        // Dave's link gives 0 own links and one empty row; alice's gives 1 and no empty row.
        QTRY_COMPARE(dialog->linkWidgets().size(), qMax(ownLinks, 1));
        QCOMPARE(dialog->emptyLinkWidget() != nullptr, ownLinks == 0);
    }

    // What a row offers and shows for the share's permissions, and what its controls send.
    void userLinePermissions_data()
    {
        QTest::addColumn<bool>("isFile");
        QTest::addColumn<int>("maxPermissions");
        QTest::addColumn<int>("permissions");
        QTest::addColumn<bool>("editEnabled");
        QTest::addColumn<int>("editState");
        // The permissions expected in the request after a click on the edit box, or -1 where the
        // box is disabled and cannot be clicked.
        QTest::addColumn<int>("sentByEditClick");

        // Ticking the box on a folder asks for 1 + 2 + 4 + 8 = 15; unticking it, as in the next
        // row, leaves read alone, 1.
        QTest::newRow("folder, read and change: partly") << false << 31 << 3 << true << int(Qt::PartiallyChecked) << 15;
        QTest::newRow("folder, all but reshare") << false << 31 << 15 << true << int(Qt::Checked) << 1;
        QTest::newRow("folder, read only") << false << 31 << 1 << true << int(Qt::Unchecked) << 15;
        QTest::newRow("folder, create only: partly") << false << 31 << 5 << true << int(Qt::PartiallyChecked) << 15;
        // 23 is 31 without the delete bit 8. Full editing of a folder could not be granted then,
        // so the box is off even though change and create would be allowed.
        QTest::newRow("folder, no delete right: box off") << false << 23 << 1 << false << int(Qt::Unchecked) << -1;
        // For a file, editing means the change bit alone, so 3 already counts as fully ticked
        // where a folder would show it half ticked. The maximum of 19 is read, change and
        // re-share, 1 + 2 + 16.
        QTest::newRow("file, read and change") << true << 19 << 3 << true << int(Qt::Checked) << 1;
        QTest::newRow("file, read only") << true << 19 << 1 << true << int(Qt::Unchecked) << 3;
        // 17 is read plus re-share. On a file the click adds the change bit and gives 19; on a
        // folder, in the next row, it sends 15 and the re-share bit is lost.
        QTest::newRow("file, reshare kept by the box") << true << 19 << 17 << true << int(Qt::Unchecked) << 19;
        QTest::newRow("folder, reshare dropped by the box") << false << 31 << 17 << true << int(Qt::Unchecked) << 15;
    }

    void userLinePermissions()
    {
        QFETCH(bool, isFile);
        QFETCH(int, maxPermissions);
        QFETCH(int, permissions);
        QFETCH(bool, editEnabled);
        QFETCH(int, editState);
        QFETCH(int, sentByEditClick);

        QSharedPointer<Sharee> bob(
            new Sharee(QStringLiteral("bob"), QStringLiteral("Bob Builder"), Sharee::ShareeUser));
        // The share exists in this process only. Its path is a folder even in the file rows,
        // because the row goes by the isFile argument it is given.
        QSharedPointer<Share> share(new Share(account(), QStringLiteral("999"), QStringLiteral("alice"),
            QStringLiteral("Alice"), kFolder, Share::ShareWithUser, SharePermissions(permissions), bob));
        ShareUserLine line(share, SharePermissions(maxPermissions), isFile);
        auto *canEdit = child<QCheckBox>(&line, "permissionsEdit");
        QCOMPARE(canEdit->isEnabled(), editEnabled);
        QCOMPARE(int(canEdit->checkState()), editState);
        QCOMPARE(line.reshareAction()->isChecked(), bool(permissions & ShareCanReshare));
        // Create, change and delete entries make sense for folders, so a file's row has no create
        // entry at all.
        QCOMPARE(line.createAction() == nullptr, isFile);
        if (!isFile) {
            QCOMPARE(line.createAction()->isChecked(), bool(permissions & ShareCanCreate));
            QCOMPARE(line.changeAction()->isChecked(), bool(permissions & ShareCanUpdate));
            QCOMPARE(line.deleteAction()->isChecked(), bool(permissions & ShareCanDelete));
        }
        if (sentByEditClick < 0)
            return;

        // The share id is unknown to the server, which refuses: only the request matters here.
        canEdit->click();
        QTRY_COMPARE(lastBody("shares/999"), QStringLiteral("permissions=%1").arg(sentByEditClick));
        // The refusal has to unlock the row again, and this also makes sure that the first request
        // is finished before the second begins.
        QTRY_VERIFY(line.isEnabled());

        // A menu entry sends the ticked entries, the reshare bit included.
        line.reshareAction()->setChecked(true);
        // setChecked() does not emit triggered(), so the signal is sent by hand. trigger() would
        // flip the tick instead and, in the rows that start with 17, could switch re-sharing off.
        emit line.reshareAction()->triggered(true);
        // One request from the edit box and one from the menu. The count can rise before the
        // second body has been read, hence the wait that follows.
        QTRY_COMPARE(requestCount("PUT", "files_sharing/api/v1/shares/999"), 2);
        QTRY_VERIFY(!lastBody("shares/999").isEmpty());
        const QString menuBody = lastBody("shares/999");
        // Tests just the re-share bit, since the other bits depend on the data row.
        QVERIFY2(QUrlQuery(menuBody).queryItemValue("permissions").toInt() & ShareCanReshare, qPrintable(menuBody));
    }

    // The placeholder is the first letter of the display name in upper case. An empty display name
    // gives no letter, even though the sharee has an id to fall back on, and only users have their
    // picture requested.
    void avatarPlaceholder_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("letter");
        QTest::addColumn<int>("avatarRequests");

        QTest::newRow("user") << int(Sharee::ShareeUser) << "bob builder"
                              << "B" << 1;
        QTest::newRow("user without display name") << int(Sharee::ShareeUser) << ""
                                                   << "" << 1;
        QTest::newRow("group") << int(Sharee::ShareeGroup) << "sales"
                               << "S" << 0;
        QTest::newRow("remote user") << int(Sharee::ShareeRemote) << "eve@other"
                                     << "E" << 0;
    }

    void avatarPlaceholder()
    {
        QFETCH(int, type);
        QFETCH(QString, displayName);
        QFETCH(QString, letter);
        QFETCH(int, avatarRequests);

        // One number is used for the sharee's type and, below, for the share's type, so this test
        // relies on both enumerations agreeing for user, group and remote user.
        QSharedPointer<Sharee> with(new Sharee(QStringLiteral("who"), displayName, Sharee::Type(type)));
        QSharedPointer<Share> share(new Share(account(), QStringLiteral("5"), QStringLiteral("alice"),
            QStringLiteral("Alice"), kFolder, Share::ShareType(type), SharePermissions(1), with));
        ShareUserLine line(share, SharePermissions(31), false);
        auto *avatar = child<QLabel>(&line, "avatar");
        QCOMPARE(avatar->text(), letter);
        // The colour itself is left open; what counts is that the placeholder sets one.
        QVERIFY(avatar->styleSheet().contains("background-color: #"));
        QCOMPARE(avatar->size(), QSize(36, 36));
        // Needed for the rows that expect no request, where there is nothing to wait for.
        QTest::qWait(100);
        QCOMPARE(_server.requestsTo("avatar").size(), avatarRequests);
    }

    // What sharing with a picked sharee asks for: read and change, except for users of other
    // servers on servers before 9.1, who get a folder's create and delete rights as well.
    void pickedShareePermissions_data()
    {
        QTest::addColumn<QString>("sharePath");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("shareType");
        QTest::addColumn<int>("requested");

        QTest::newRow("user, folder") << kFolder << "10.0.3"
                                      << "bob" << 0 << 3;
        QTest::newRow("user, file") << kFile << "10.0.3"
                                    << "bob" << 0 << 3;
        // 15 is 1 + 2 + 4 + 8. The same search for a file stays at 3, and 9.1.0 in the last row
        // marks the first version where the folder gets 3 as well.
        QTest::newRow("remote, folder, 9.0") << kFolder << "9.0.2"
                                             << "eve@other.example" << 6 << 15;
        QTest::newRow("remote, file, 9.0") << kFile << "9.0.2"
                                           << "eve@other.example" << 6 << 3;
        QTest::newRow("remote, folder, 9.1") << kFolder << "9.1.0"
                                             << "eve@other.example" << 6 << 3;
    }

    void pickedShareePermissions()
    {
        QFETCH(QString, sharePath);
        QFETCH(QString, serverVersion);
        QFETCH(QString, search);
        QFETCH(int, shareType);
        QFETCH(int, requested);

        // Stays in scope until the test ends, so the short pause holds for the whole search.
        const SearchDelay delay(10);
        account()->setServerVersion(serverVersion);
        ShareDialog *dialog = openDialog(sharePath);
        ShareUserGroupWidget *ug = readyUserGroupWidget(dialog);
        QVERIFY(ug);
        auto *edit = child<QLineEdit>(ug, "shareeLineEdit");
        QTest::keyClicks(edit, search);
        // The entry can only be picked once the search result has arrived in the model.
        QTRY_VERIFY(ug->shareeModel()->rowCount() > 0);
        ug->completer()->popup()->hide();
        QTest::keyClick(edit, Qt::Key_Return);

        QTRY_COMPARE(requestCount("POST", "files_sharing/api/v1/shares"), 1);
        // The request is counted as soon as it is logged, possibly before its body is there, so
        // the body is awaited separately.
        QTRY_VERIFY(!lastBody("files_sharing/api/v1/shares", "POST").isEmpty());
        // Checks what the client asked for, not what the server made of it; a remote user could be
        // refused here without affecting the result.
        const QUrlQuery sent(lastBody("files_sharing/api/v1/shares", "POST"));
        QCOMPARE(sent.queryItemValue("shareType").toInt(), shareType);
        QCOMPARE(sent.queryItemValue("permissions").toInt(), requested);
        // Return and the completer's own activation of the same entry share once.
        QTest::qWait(100);
        QCOMPARE(requestCount("POST", "files_sharing/api/v1/shares"), 1);
    }

    void shareWithUser()
    {
        // Long enough that a loaded machine cannot end the pause between two key presses.
        const SearchDelay delay(1500);
        ShareDialog *dialog = openDialog(kFolder);
        ShareUserGroupWidget *ug = readyUserGroupWidget(dialog);
        QVERIFY(ug);
        auto *edit = child<QLineEdit>(ug, "shareeLineEdit");
        auto *scrollArea = child<QScrollArea>(dialog, "scrollArea");

        // Typing restarts the pause: one search for the whole word, none before the pause ends.
        QTest::keyClicks(edit, QStringLiteral("bo"));
        // Lets a search timer that had wrongly expired send its request now, so the count of zero
        // below would notice it.
        QCoreApplication::processEvents();
        QTest::keyClicks(edit, QStringLiteral("b"));
        QCoreApplication::processEvents();
        QCOMPARE(requestCount("GET", "sharees"), 0);
        // The pause alone takes 1.5 seconds, so the limit is set well above it for slow machines.
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("GET", "sharees"), 1, 10000);
        // The one search has to carry the complete word, not the "bo" of the first two key
        // presses.
        QCOMPARE(_server.requestsTo("sharees").at(0).toObject().value("query").toString().contains("search=bob"), true);
        QTRY_COMPARE(ug->shareeModel()->rowCount(), 1);
        QCOMPARE(ug->shareeModel()->getSharee(0)->shareWith(), QStringLiteral("bob"));
        QTest::qWait(1600); // past the pause: it fired once and stays quiet
        QCOMPARE(requestCount("GET", "sharees"), 1);
        ug->completer()->popup()->hide();

        // The exact name and the confirm button share once, with read and change rights.
        child<QToolButton>(ug, "confirmShare")->click();
        QTRY_COMPARE(serverShares().size(), 1);
        // Leaves time for a second share to appear, in case more than one signal reacted to the
        // same click.
        QTest::qWait(50);
        QCOMPARE(serverShares().size(), 1);
        QJsonObject share = onlyServerShare();
        QCOMPARE(share.value("share_type").toInt(), 0);
        QCOMPARE(share.value("share_with").toString(), QStringLiteral("bob"));
        QCOMPARE(share.value("permissions").toInt(), 3);

        QTRY_COMPARE(scrollArea->findChildren<ShareUserLine *>().size(), 1);
        ShareUserLine *line = scrollArea->findChildren<ShareUserLine *>().first();
        QVERIFY(scrollArea->isVisible());
        QTRY_VERIFY(edit->isEnabled());
        // The label may shorten its text to fit the row, so the complete name is compared.
        QCOMPARE(child<ElidedLabel>(line, "sharedWith")->fullText(), QStringLiteral("Bob Builder"));
        auto *canEdit = child<QCheckBox>(line, "permissionsEdit");
        // Read and change on a folder is only part of editing.
        QCOMPARE(canEdit->checkState(), Qt::PartiallyChecked);
        QVERIFY(canEdit->isEnabled());

        canEdit->click();
        QCOMPARE(canEdit->checkState(), Qt::Checked);
        QVERIFY(!line->isEnabled());
        // A click on the half-ticked box grants full editing, which takes the share from 3 to 15.
        QTRY_COMPARE(onlyServerShare().value("permissions").toInt(), 15);
        QTRY_VERIFY(line->isEnabled());
        // The three menu entries have to follow the box, because they show the same permission
        // bits.
        QVERIFY(line->changeAction()->isChecked() && line->createAction()->isChecked()
            && line->deleteAction()->isChecked());

        // From fully ticked the box goes to off, which leaves the read bit, 1.
        canEdit->click();
        QTRY_COMPARE(onlyServerShare().value("permissions").toInt(), 1);
        QTRY_VERIFY(line->isEnabled());
        QCOMPARE(canEdit->checkState(), Qt::Unchecked);

        // Unshare: the row collapses, the list is fetched again and is empty.
        QPointer<ShareUserLine> gone(line);
        // The row removes itself, so the plain pointer is invalid from here on and the checks use
        // the QPointer. The waits follow the order of events: share deleted, row collapsed and
        // destroyed, list fetched again, empty area hidden.
        line->unshareAction()->trigger();
        QTRY_VERIFY(serverShares().isEmpty());
        QTRY_VERIFY(!gone);
        QTRY_VERIFY(scrollArea->findChildren<ShareUserLine *>().isEmpty());
        QTRY_VERIFY(!scrollArea->isVisible());
    }

    void searchWithoutResult()
    {
        const SearchDelay delay(10);
        ShareDialog *dialog = openDialog(kFile);
        ShareUserGroupWidget *ug = readyUserGroupWidget(dialog);
        QVERIFY(ug);
        auto *edit = child<QLineEdit>(ug, "shareeLineEdit");
        QTest::keyClicks(edit, QStringLiteral("nobody-here"));
        auto *error = child<QLabel>(ug, "errorLabel");
        // The message quotes the typed text, and the field stays enabled so that another search
        // can follow.
        QTRY_VERIFY(error->isVisibleTo(ug));
        QCOMPARE(error->text(), QStringLiteral("No results for 'nobody-here'"));
        QVERIFY(edit->isEnabled());
    }

    void accountStateEnablesSections()
    {
        ShareDialog *dialog = openDialog(kFolder);
        // Both sections have to exist first, as the checks below use them without testing for
        // null.
        QTRY_VERIFY(dialog->userGroupWidget() && dialog->emptyLinkWidget());
        // Hands the dialog a state directly, without disconnecting the account. The sections are
        // expected to react at once, so no waiting is needed.
        QMetaObject::invokeMethod(dialog, "slotAccountStateChanged", Q_ARG(int, AccountState::Disconnected));
        QVERIFY(!dialog->userGroupWidget()->isEnabled());
        QVERIFY(!dialog->emptyLinkWidget()->isEnabled());
        QMetaObject::invokeMethod(dialog, "slotAccountStateChanged", Q_ARG(int, AccountState::Connected));
        QVERIFY(dialog->userGroupWidget()->isEnabled());
        QVERIFY(dialog->emptyLinkWidget()->isEnabled());
    }

    void closingSavesGeometry()
    {
        ShareDialog *dialog = openDialog(kFolder);
        dialog->close();
        QTRY_VERIFY(openShareDialogs().isEmpty());
        // Opened after the dialog is destroyed, when its geometry must have been stored. It reads
        // the same file that ConfigFile uses inside the temporary directory.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(settings.childGroups().contains(QStringLiteral("SharingDialog")));
    }

    // The tray opens one dialog per local path, with the journal's re-share right.
    void trayOpensOneDialogPerPath()
    {
        // The folder manager is created before the tray interface and, as a local variable,
        // destroyed after it, so it exists as long as the interface might ask it for folders.
        FolderMan man;
        verdaneGui gui;
        // The account manager creates its own account state, separate from _state. It outlives
        // this test, so the account is taken out again at the end.
        AccountState *state = AccountManager::instance()->addAccount(account());
        FolderDefinition def;
        def.alias = QStringLiteral("S");
        // The folder's local root is the test tree, which is how the paths from localPath() are
        // recognised as belonging to it.
        def.localPath = _local.path();
        def.targetPath = QStringLiteral("/");
        Folder *folder = man.addFolder(state, def);
        QVERIFY(folder);

        SyncJournalFileRecord record;
        // Journal paths are relative to the folder and have no leading slash.
        record._path = "Docs/report.txt";
        record._type = 0;
        record._etag = "e";
        record._modtime = 1;
        record._inode = 1;
        record._fileId = "00000042oc";
        // The letter R, which marks the re-share right, is missing, so the dialog for this file
        // has to start without any sharing permissions.
        record._remotePerm = RemotePermissions(QStringLiteral("WDNV"));
        QVERIFY(folder->journalDatabase().setFileRecord(record));

        // Lies outside the configured folder, so no dialog may open for it.
        gui.slotShowShareDialog(QStringLiteral("/elsewhere.txt"), QStringLiteral("/nowhere/elsewhere.txt"));
        QVERIFY(openShareDialogs().isEmpty());

        gui.slotShowShareDialog(kFile, localPath(kFile), StartWithShareesPage);
        QCOMPARE(openShareDialogs().size(), 1);
        // Tracked by a QPointer because the dialog is closed below and its destruction has to be
        // noticed.
        QPointer<ShareDialog> first = openShareDialogs().first();
        _dialogs << first;
        QVERIFY(first->isVisible());
        // No re-share right in the journal; the server's answer decides later.
        QCOMPARE(int(first->maxSharingPermissions()), 0);

        // A repeated request for an open path must bring back the existing dialog, so the count
        // stays at one.
        gui.slotShowShareDialog(kFile, localPath(kFile), StartWithShareesPage);
        QCOMPARE(openShareDialogs().size(), 1);

        // The test writes no journal record for Docs, and the full set of permissions, 31, is
        // expected for it.
        gui.slotShowShareDialog(kFolder, localPath(kFolder), StartWithShareesPage);
        QCOMPARE(openShareDialogs().size(), 2);
        for (ShareDialog *d : openShareDialogs()) {
            // The first dialog is entered a second time here, which cleanup() tolerates.
            _dialogs << d;
            if (d != first)
                QCOMPARE(int(d->maxSharingPermissions()), 31);
        }

        first->close();
        // Until the old dialog is gone its path still counts as open. Afterwards a new one has to
        // be created, which together with the one for Docs makes two.
        QTRY_VERIFY(!first);
        gui.slotShowShareDialog(kFile, localPath(kFile), StartWithShareesPage);
        QCOMPARE(openShareDialogs().size(), 2);
        for (ShareDialog *d : openShareDialogs())
            _dialogs << d;

        // Undoes addAccount() while the interface and the folder manager still exist. The state
        // pointer must not be used after this.
        AccountManager::instance()->deleteAccount(state);
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc file
// is included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestShareDialog)
#include "tst_sharedialog.moc"
