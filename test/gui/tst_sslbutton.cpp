// The TLS status button's menu from a recorded certificate chain.

#include "account.h"
#include "accountstate.h"
#include "sslbutton.h"
#include "testcertificate.h"

#include <QLabel>
#include <QMenu>
#include <QWidgetAction>
#include <QtTest>

using namespace Brelo;

namespace {

// Lets a test hand the state a Connected validator result directly, with no validation against a
// server.
class ConnectedAccountState : public AccountState {
public:
    using AccountState::AccountState;
    void markConnected() { slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList()); }
};

const QString arrow = QString(QChar(0x21AA));

// Submenus show up here by their title, because the text of a menu's own action is that title.
QStringList entries(QMenu *menu)
{
    QStringList out;
    for (QAction *action : menu->actions())
        out << action->text();
    return out;
}

QString panelOf(QMenu *submenu)
{
    // value(0) yields null for an empty submenu and each cast is guarded, so a submenu without a
    // label panel gives an empty string, not a crash.
    auto *action = qobject_cast<QWidgetAction *>(submenu->actions().value(0));
    auto *label = action ? qobject_cast<QLabel *>(action->defaultWidget()) : nullptr;
    return label ? label->text() : QString();
}

}

class TestSslButton : public QObject {
    Q_OBJECT

    TestCertificate _root;
    TestCertificate _intermediate;
    TestCertificate _leaf;
    TestCertificate _unnamed;

    // Members are destroyed in reverse order: the button goes first, then the state it was given
    // as a raw pointer, then the account.
    struct Fixture {
        AccountPtr account = Account::create();
        std::unique_ptr<ConnectedAccountState> state;
        SslButton button;

        explicit Fixture(const QString &url)
        {
            account->setUrl(QUrl(url));
            account->setServerVersion(QStringLiteral("28.0.1"));
            state.reset(new ConnectedAccountState(account));
            // Has to come before updateAccountState(): a state that is not connected leaves the
            // button hidden and its menu empty, as testHiddenWhenNotConnected() shows.
            state->markConnected();
            button.updateAccountState(state.get());
        }

        QStringList open()
        {
            // Emitting the signal by hand fills the menu without a popup. The entries are read on
            // the next line, so the slot must run synchronously.
            button.menu()->aboutToShow();
            return entries(button.menu());
        }

        // Picks out the entries that carry a submenu, in menu order. Call open() first, since the
        // menu is filled only then.
        QList<QMenu *> certificateMenus()
        {
            QList<QMenu *> out;
            for (QAction *action : button.menu()->actions()) {
                if (action->menu())
                    out << action->menu();
            }
            return out;
        }
    };

private slots:
    void initTestCase()
    {
        // Issuers come before what they issue, because each call takes a pointer to a finished
        // certificate: root, then intermediate, then leaf.
        _root = TestCertificate::issue(QStringLiteral("Test Root CA"), nullptr, true);
        _intermediate = TestCertificate::issue(QStringLiteral("Test Intermediate"), &_root, true);
        _leaf = TestCertificate::issue(QStringLiteral("server.example"), &_intermediate, false);
        _unnamed = TestCertificate::issue(QString(), nullptr, false, QStringLiteral("Unit Only"));
        QVERIFY(!_root.isNull() && !_intermediate.isNull() && !_leaf.isNull() && !_unnamed.isNull());
        QCOMPARE(_leaf.certificate.issuerInfo(QSslCertificate::CommonName),
            QStringList { QStringLiteral("Test Intermediate") });
    }

    // Runs after each test, failed ones too. The CA list is static, so the root set by
    // testChainEndsAtSystemCa() would otherwise still count as a system CA in later tests.
    void cleanup() { SslButton::setSystemCaCertificatesForTest({}); }

    void testPlainHttp()
    {
        Fixture f(QStringLiteral("http://server.example"));
        // Set after the fixture has updated the button, and still expected in the menu, which
        // reads the account when it opens.
        f.account->_http2Supported = true;
        QVERIFY(f.button.toolTip().contains(QLatin1String("NOT secure")));
        // Compares the whole list, so an extra entry, a separator or another order fails as well.
        QCOMPARE(f.open(),
            (QStringList { QStringLiteral("Server version: 28.0.1"), QStringLiteral("HTTP/2"),
                QStringLiteral("The connection is not secure") }));
    }

    void testHiddenWhenNotConnected()
    {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://server.example")));
        AccountState state(account);
        SslButton button;
        // Shown first, so that the invisibility checked below results from the update and not from
        // a widget that was never shown.
        button.show();
        button.updateAccountState(&state);
        QVERIFY(!button.isVisible());
        button.menu()->aboutToShow();
        QVERIFY(button.menu()->actions().isEmpty());
    }

    void testEmptyChain()
    {
        Fixture f(QStringLiteral("https://server.example"));
        // Must be registered before open() logs the warning; the test also fails if the warning
        // never comes.
        QTest::ignoreMessage(QtWarningMsg, "Empty certificate chain");
        const QStringList shown = f.open();
        QVERIFY(shown.contains(QStringLiteral("No support for SSL session tickets/identifiers")));
        QVERIFY(!shown.contains(QStringLiteral("Certificate information:")));
    }

    // Root, intermediate and leaf, none of them a system CA: the root comes first, unindented
    // and self-signed, the server's own certificate last.
    void testChainMenu()
    {
        Fixture f(QStringLiteral("https://server.example"));
        f.account->_sessionTicket = "ticket";
        // The chain is in server order, leaf first; the menu is expected the other way round.
        f.account->_peerCertificateChain = { _leaf.certificate, _intermediate.certificate, _root.certificate };
        f.account->addApprovedCerts({ _leaf.certificate });
        const QStringList shown = f.open();
        QVERIFY(shown.contains(QStringLiteral("Certificate information:")));
        QVERIFY(!shown.contains(QStringLiteral("No support for SSL session tickets/identifiers")));

        const QList<QMenu *> menus = f.certificateMenus();
        QCOMPARE(menus.size(), 3);
        QCOMPARE(menus[0]->title(), QStringLiteral("Test Root CA (self-signed)"));
        // Each level below the top adds two spaces before the arrow: two for level 1, four for
        // level 2.
        QCOMPARE(menus[1]->title(), QStringLiteral("  ") + arrow + QStringLiteral(" Test Intermediate"));
        QCOMPARE(menus[2]->title(), QStringLiteral("    ") + arrow + QStringLiteral(" server.example"));

        const QString leafPanel = panelOf(menus[2]);
        QVERIFY(leafPanel.contains(QLatin1String("This certificate was manually approved")));
        QVERIFY(leafPanel.contains(
            QLatin1String("<b>Issuer:</b></td><td style=\"vertical-align: bottom;\">Test Intermediate</td>")));
        // Only the leaf was approved, so the note must not spread to its issuer.
        QVERIFY(!panelOf(menus[1]).contains(QLatin1String("manually approved")));

        // SHA-256 is split into two halves of 32 hexadecimal digits each.
        const QString hex = QString::fromLatin1(_leaf.certificate.digest(QCryptographicHash::Sha256).toHex());
        const int at = leafPanel.indexOf(QLatin1String("<b>SHA-256:</b>"));
        QVERIFY(at > 0);
        // Cuts from the label to the end of its table row, so the first "bottom;\">" after it
        // opens the value cell, whose text is then split at the line break.
        const QString row = leafPanel.mid(at, leafPanel.indexOf(QLatin1String("</tr>"), at) - at);
        const QStringList halves = row.section(QLatin1String("bottom;\">"), 1)
                                       .section(QLatin1String("</td>"), 0, 0)
                                       .split(QLatin1String("<br/>"));
        QCOMPARE(halves.size(), 2);
        QString first = halves[0], second = halves[1];
        first.remove(QRegularExpression(QStringLiteral("[^0-9a-fA-F]")));
        second.remove(QRegularExpression(QStringLiteral("[^0-9a-fA-F]")));
        // The digest has 64 digits; with the joined halves equal to it and 32 in the first, the
        // second must have 32 too.
        QCOMPARE((first + second).toLower(), hex.toLower());
        QCOMPARE(first.size(), 32);
    }

    // The root is a system CA: the chain is cut after it and its anchor (itself) shown again.
    void testChainEndsAtSystemCa()
    {
        SslButton::setSystemCaCertificatesForTest({ _root.certificate });
        Fixture f(QStringLiteral("https://server.example"));
        // _unnamed follows the root and must be dropped. What stays is leaf, intermediate and
        // root, plus the root once more as anchor: four menus.
        f.account->_peerCertificateChain
            = { _leaf.certificate, _intermediate.certificate, _root.certificate, _unnamed.certificate };
        f.open();
        const QList<QMenu *> menus = f.certificateMenus();
        QCOMPARE(menus.size(), 4);
        // No "(self-signed)" here, unlike in testChainMenu(), because the root is now a system CA.
        QCOMPARE(menus[0]->title(), QStringLiteral("Test Root CA"));
        QCOMPARE(menus[1]->title(), QStringLiteral("  ") + arrow + QStringLiteral(" Test Root CA"));
        QCOMPARE(menus[3]->title(), QStringLiteral("      ") + arrow + QStringLiteral(" server.example"));
    }

    void testUnnamedCertificate()
    {
        Fixture f(QStringLiteral("https://server.example"));
        f.account->_peerCertificateChain = { _unnamed.certificate };
        f.open();
        const QList<QMenu *> menus = f.certificateMenus();
        QCOMPARE(menus.size(), 1);
        // Without a common name the title falls back to the organizational unit, and the panel
        // leaves out the common name row.
        QCOMPARE(menus[0]->title(), QStringLiteral("Unit Only (self-signed)"));
        QVERIFY(!panelOf(menus[0]).contains(QLatin1String("Common Name (CN):")));
        QVERIFY(panelOf(menus[0]).contains(QLatin1String("Unit Only")));
    }

    void testDetailsField()
    {
        // An empty value gives no row at all, not a row with an empty cell.
        QCOMPARE(addCertDetailsField(QStringLiteral("Label:"), QString()), QString());
        QCOMPARE(addCertDetailsField(QStringLiteral("Label:"), QStringLiteral("v")),
            QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>Label:</b></td>"
                           "<td style=\"vertical-align: bottom;\">v</td></tr>"));
    }
};

QTEST_MAIN(TestSslButton)
#include "tst_sslbutton.moc"
