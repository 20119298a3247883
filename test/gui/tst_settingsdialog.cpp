// The settings window's toolbar as accounts come and go, its restyling, and the account labels.

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "activitysettings.h"
#include "configfile.h"
#include "creds/dummycredentials.h"
#include "settingsdialog.h"
#include "settingsdialogcommon.h"

#include <QAction>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace Brelo;

namespace {

AccountPtr makeAccount(const QString &url, const QString &user, const QString &davDisplayName = QString())
{
    AccountPtr account = Account::create();
    account->setUrl(QUrl(url));
    auto *creds = new DummyCredentials;
    creds->_user = user;
    account->setCredentials(creds);
    if (!davDisplayName.isEmpty())
        account->setDavDisplayName(davDisplayName);
    return account;
}

// The toolbar as text: "|" for a separator, "<end>" for the end marker, "<spacer>" for the gap.
QStringList layoutOf(QToolBar *toolBar)
{
    QStringList out;
    for (QAction *action : toolBar->actions()) {
        if (action->isSeparator())
            out << QStringLiteral("|");
        else if (action->text().isEmpty() && qobject_cast<QToolButton *>(toolBar->widgetForAction(action)))
            out << QStringLiteral("<end>");
        else if (action->text().isEmpty())
            out << QStringLiteral("<spacer>");
        else
            out << action->text();
    }
    return out;
}

}

class TestSettingsDialog : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(ConfigFile::setConfDir(_dir.path()));
    }

    void testShortDisplayName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("davDisplayName");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("expected");

        QTest::newRow("display name wins") << "https://cloud.example"
                                           << "alice"
                                           << "Alice A." << 0 << "Alice A.\ncloud.example";
        QTest::newRow("user name without display name") << "https://cloud.example/sub"
                                                        << "alice"
                                                        << "" << 0 << "alice\ncloud.example";
        QTest::newRow("odd port shown") << "https://cloud.example:8443"
                                        << "alice"
                                        << "" << 0 << "alice\ncloud.example:8443";
        QTest::newRow("port 443 hidden") << "https://cloud.example:443"
                                         << "alice"
                                         << "" << 0 << "alice\ncloud.example";
        QTest::newRow("port 80 hidden") << "http://cloud.example:80"
                                        << "alice"
                                        << "" << 0 << "alice\ncloud.example";
        QTest::newRow("encoded host decoded") << "https://xn--bcher-kva.de"
                                              << "bob"
                                              << "" << -1
                                              << QString::fromUtf8("bob\nb\xc3\xbc"
                                                                   "cher.de");
    }

    void testShortDisplayName()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, davDisplayName);
        QFETCH(int, width);
        QFETCH(QString, expected);
        AccountPtr account = makeAccount(url, user, davDisplayName);
        QCOMPARE(SettingsDialogCommon::shortDisplayNameForSettings(account.get(), width), expected);
    }

    void testElidedToWidth()
    {
        AccountPtr account = makeAccount(QStringLiteral("https://a-very-long-host-name-for-eliding.example"),
            QStringLiteral("a-user-name-that-is-long-as-well"));
        const QString result = SettingsDialogCommon::shortDisplayNameForSettings(account.get(), 60);
        const QStringList lines = result.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(QChar(0x2026)));
        QVERIFY(lines[1].contains(QChar(0x2026)));
        QVERIFY(!lines[1].endsWith(QChar(0x2026)));
    }

    void testToolbarFollowsAccounts()
    {
        AccountPtr first = makeAccount(QStringLiteral("https://one.example"), QStringLiteral("alice"));
        AccountPtr second = makeAccount(QStringLiteral("https://two.example"), QStringLiteral("bob"));
        AccountPtr third = makeAccount(QStringLiteral("https://three.example"), QStringLiteral("carol"));
        AccountState firstState(first), secondState(second), thirdState(third);

        SettingsDialog dialog(nullptr);
        QCOMPARE(layoutOf(dialog.toolBar()), (QStringList { "<end>", "<spacer>", "General", "Network" }));
        // Without accounts the first page call selects nothing; the general page shows.
        QTest::qWait(5);
        QCOMPARE(dialog.findChild<QStackedWidget *>(QStringLiteral("stack"))->currentIndex(), 0);
        for (QAction *action : dialog.toolBar()->actions())
            QVERIFY(!action->isChecked());

        dialog.addAccountState(&firstState);
        dialog.addAccountState(&secondState);
        dialog.addAccountState(&thirdState);
        QCOMPARE(layoutOf(dialog.toolBar()),
            (QStringList { "Account", "Activity", "|", "Account", "Activity", "|", "Account", "Activity", "<end>",
                "<spacer>", "General", "Network" }));
        // The newest account's button is checked.
        QVERIFY(dialog.toolBar()->actions().at(6)->isChecked());
        // An account's activity button shows that account's activity page.
        dialog.toolBar()->actions().at(1)->trigger();
        QVERIFY(qobject_cast<ActivitySettings *>(
            dialog.findChild<QStackedWidget *>(QStringLiteral("stack"))->currentWidget()));

        dialog.removeAccountState(&secondState);
        QCOMPARE(layoutOf(dialog.toolBar()),
            (QStringList {
                "Account", "Activity", "|", "Account", "Activity", "<end>", "<spacer>", "General", "Network" }));

        // The server's display name reaches the single-account button.
        third->setDavDisplayName(QStringLiteral("Carol C."));
        emit third->accountChangedDisplayName();
        QCOMPARE(dialog.toolBar()->actions().at(3)->text(), third->displayName());
        QVERIFY(dialog.toolBar()->actions().at(3)->iconText().startsWith(QLatin1String("Carol C.\n")));

        dialog.show();
        dialog.removeAccountState(&firstState);
        dialog.removeAccountState(&thirdState);
        QCOMPARE(layoutOf(dialog.toolBar()), (QStringList { "<end>", "<spacer>", "General", "Network" }));
        QVERIFY(!dialog.isVisible());
    }

    // Accounts the registry gains and loses reach the toolbar, also those of a later window.
    void testFollowsRegistry()
    {
        SettingsDialog dialog(nullptr);
        AccountState *state = AccountManager::instance()->addAccount(
            makeAccount(QStringLiteral("https://registry.example"), QStringLiteral("dora")));
        QCOMPARE(layoutOf(dialog.toolBar()),
            (QStringList { "Account", "Activity", "<end>", "<spacer>", "General", "Network" }));
        {
            SettingsDialog later(nullptr);
            QCOMPARE(layoutOf(later.toolBar()).first(), QStringLiteral("Account"));
        }
        AccountManager::instance()->deleteAccount(state);
        QCOMPARE(layoutOf(dialog.toolBar()), (QStringList { "<end>", "<spacer>", "General", "Network" }));
    }

    void testStyleChangeEvents_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("emitted");
        QTest::newRow("palette") << int(QEvent::PaletteChange) << 1;
        QTest::newRow("style") << int(QEvent::StyleChange) << 1;
        QTest::newRow("theme") << int(QEvent::ThemeChange) << 1;
        QTest::newRow("font") << int(QEvent::FontChange) << 0;
        QTest::newRow("window title") << int(QEvent::WindowTitleChange) << 0;
    }

    void testStyleChangeEvents()
    {
        QFETCH(int, type);
        QFETCH(int, emitted);
        SettingsDialog dialog(nullptr);
        dialog.toolBar()->setStyleSheet(QString());
        QSignalSpy spy(&dialog, &SettingsDialog::styleChanged);
        QEvent event { QEvent::Type(type) };
        QCoreApplication::sendEvent(&dialog, &event);
        QCOMPARE(spy.count(), emitted);
        QCOMPARE(dialog.toolBar()->styleSheet().contains(QLatin1String("QToolButton:checked")), emitted == 1);
    }

    void testGeometrySurvives()
    {
        {
            SettingsDialog dialog(nullptr);
            dialog.show();
            dialog.resize(777, 555);
            QCoreApplication::processEvents();
            dialog.reject();
        }
        SettingsDialog again(nullptr);
        QCOMPARE(again.size(), QSize(777, 555));
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
