// The program's password credentials: the factory, the app-password hint, and asking the user
// against the loopback test server: the password dialog (driven offscreen) and the OAuth2 login.

#include "account.h"
#include "browserstandin.h"
#include "configfile.h"
#include "credentialsfactory.h"
#include "httpcredentialsgui.h"
#include "registryaccountid.h"
#include "testserver.h"
#include "theme.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <qt5keychain/keychain.h>

using namespace Brelo;

namespace {

// Makes the stored keychain error text writable from the tests, so testPasswordDialog can plant
// one without a keychain that really fails.
class TestCredentials : public HttpCredentialsGui {
    Q_OBJECT
public:
    using HttpCredentialsGui::_fetchErrorString;
    using HttpCredentialsGui::HttpCredentialsGui;
};

// Answers every password dialog that opens with the given action; counts them.
class DialogDriver : public QObject {
public:
    // Polls instead of waiting for a signal: a modal dialog runs its own event loop, and a timer
    // keeps firing inside it, so the action can run while the code that opened the dialog is still
    // blocked.
    explicit DialogDriver(std::function<void(QInputDialog *)> action)
        : _action(std::move(action))
    {
        connect(&_timer, &QTimer::timeout, this, [this] {
            auto dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            // A tick with no modal widget, with another kind of window or with the dialog already
            // handled does nothing. Without the last test, a dialog still active after 10 ms would
            // be answered and counted again.
            if (!dialog || dialog->objectName() != QLatin1String("passwordDialog") || dialog == _last)
                return;
            _last = dialog;
            ++shown;
            // The label and the initial text are copied before the action runs, because the action
            // closes the dialog and tests look at the copies afterwards.
            label = dialog->findChild<QLabel *>()->text();
            initialText = dialog->textValue();
            _action(dialog);
        });
        _timer.start(10);
    }
    int shown = 0;
    QString label;
    QString initialText;

private:
    std::function<void(QInputDialog *)> _action;
    QTimer _timer;
    // A QPointer turns null when its dialog is destroyed, so a later dialog that happens to get
    // the same address is still taken as new.
    QPointer<QInputDialog> _last;
};

}

class TestHttpCredentialsGui : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

    // Members are destroyed in reverse order, so the fixture lets go of the account before the
    // server goes away. creds is a plain pointer that the fixture does not delete.
    struct Fixture {
        std::unique_ptr<TestServer> server { new TestServer };
        AccountPtr account;
        TestCredentials *creds = nullptr;

        // On failure it returns before account and creds are set, so a test has to check the
        // result before touching either; creds stays null in that case.
        bool start(const QStringList &extraArguments = QStringList())
        {
            TestServer::Options options;
            options.extraArguments = extraArguments;
            if (!server->start(options))
                return false;
            account = Account::create();
            account->setUrl(server->url());
            takeRegistryId(account, false);
            creds = new TestCredentials;
            account->setCredentials(creds);
            // The login goes into the credential settings before fetchUser() runs;
            // testPasswordDialog later expects that name in the dialog's label.
            account->setCredentialSetting(QStringLiteral("user"), server->login());
            creds->fetchUser();
            return true;
        }
    };

    // Arguments that switch the test server to bearer logins. Client id and secret come from the
    // theme, joined as one "id:secret" argument, so the server knows the same client that the
    // program presents itself as.
    static QStringList oauthServer()
    {
        return { QStringLiteral("--auth"), QStringLiteral("bearer"), QStringLiteral("--oauth-client"),
            Theme::instance()->oauthClientId() + QLatin1Char(':') + Theme::instance()->oauthClientSecret() };
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        // Keeps the tests out of the configuration of the user who runs them.
        ConfigFile::setConfDir(_confDir.path());
    }

    void testFactory_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("authType");
        QTest::newRow("http") << "http"
                              << "http";
        QTest::newRow("empty") << ""
                               << "http";
        QTest::newRow("dummy") << "dummy"
                               << "dummy";
        QTest::newRow("webflow") << "webflow"
                                 << "webflow";
        // The type is matched case-sensitively: "HTTP" is unknown and ends up as dummy
        // credentials, while an empty type still means "http".
        QTest::newRow("other case") << "HTTP"
                                    << "dummy";
    }

    void testFactory()
    {
        QFETCH(QString, type);
        QFETCH(QString, authType);
        // Has to be announced before create() runs. It also makes the warning mandatory, since
        // QtTest fails a test whose announced message does not arrive.
        if (type == QLatin1String("HTTP"))
            QTest::ignoreMessage(QtWarningMsg, "Unknown credentials type: HTTP");
        // The test owns the result; the null parent checked below means that no QObject parent
        // would delete it a second time.
        std::unique_ptr<AbstractCredentials> creds(CredentialsFactory::create(type));
        QCOMPARE(creds->authType(), authType);
        QCOMPARE(creds->parent(), nullptr);
        // The type name alone would not tell the dialog-capable class from another one that also
        // answers "http".
        if (authType == QLatin1String("http"))
            QVERIFY(qobject_cast<HttpCredentialsGui *>(creds.get()));
    }

    void testAppPasswordText_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("link");

        QTest::newRow("13") << "13.0.1"
                            << "https://s.example/nc/"
                            << "https://s.example/nc/index.php/settings/user/security";
        QTest::newRow("12") << "12.0.5"
                            << "https://s.example/nc"
                            << "https://s.example/nc/index.php/settings/personal#security";
        QTest::newRow("11") << "11.0.0"
                            << "https://s.example"
                            << "https://s.example/index.php/settings/user/security#security";
        // A null link stands for "no hint at all", expected for version 10 and for a server whose
        // version is still empty.
        QTest::newRow("10") << "10.0.3"
                            << "https://s.example" << QString();
        QTest::newRow("never read") << ""
                                    << "https://s.example" << QString();
    }

    void testAppPasswordText()
    {
        QFETCH(QString, version);
        QFETCH(QString, url);
        QFETCH(QString, link);
        AccountPtr account = Account::create();
        account->setUrl(QUrl(url));
        account->setServerVersion(version);
        const QString text = HttpCredentialsGui::requestAppPasswordText(account.data());
        if (link.isEmpty()) {
            QVERIFY(text.isNull());
            return;
        }
        QCOMPARE(text,
            QStringLiteral("<a href=\"%1\">Click here</a> to request an app password from the web interface.")
                .arg(link));
    }

    // The dialog names user and account, shows the hint and the escaped keychain error; a typed
    // password is used and stored, a cancelled dialog changes nothing. One asked() either way.
    void testPasswordDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("cancelled") << false;
    }

    void testPasswordDialog()
    {
        QFETCH(bool, accept);
        Fixture f;
        QVERIFY2(f.start(), qPrintable(f.server->errorString()));
        // Version 11 is one that gets an app-password hint, so the label must contain the link
        // from the "11" row above.
        f.account->setServerVersion(QStringLiteral("11.0.0"));
        // The angle brackets show whether the error is escaped; unescaped, rich text would treat
        // them as a tag.
        f.creds->_fetchErrorString = QStringLiteral("<locked>");
        QSignalSpy asked(f.creds, &AbstractCredentials::asked);
        QSignalSpy saved(f.account.data(), &Account::wantsAccountSaved);

        DialogDriver driver([&](QInputDialog *dialog) {
            if (accept) {
                dialog->setTextValue(f.server->password());
                dialog->accept();
            } else {
                dialog->reject();
            }
        });
        f.creds->askFromUser();
        // Waiting here spins the event loop, which also lets the driver's timer find the dialog.
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        QCOMPARE(driver.shown, 1);
        QVERIFY(driver.label.contains(QStringLiteral("User: %1").arg(f.server->login())));
        QVERIFY(driver.label.contains(QStringLiteral("/index.php/settings/user/security#security")));
        QVERIFY(driver.label.contains(QStringLiteral("Reading from keychain failed with error: '&lt;locked&gt;'")));

        // The accept flag doubles as the expected outcome: accepted means ready, the typed
        // password and one save request; cancelled means not ready, an empty password and no save
        // request.
        QCOMPARE(f.creds->ready(), accept);
        QCOMPARE(f.creds->password(), accept ? f.server->password() : QString());
        QCOMPARE(saved.count(), accept ? 1 : 0);
        QVERIFY(!f.creds->isUsingOAuth());
        // A short grace period, so that a second asked() arriving late would be counted too.
        QTest::qWait(150);
        QCOMPARE(asked.count(), 1);
    }

    // On an OAuth2 server the browser login runs; its link is offered while it runs.
    void testOAuthLogin()
    {
        Fixture f;
        QVERIFY2(f.start(oauthServer()), qPrintable(f.server->errorString()));
        BrowserStandIn browser;
        QSignalSpy asked(f.creds, &AbstractCredentials::asked);
        QSignalSpy linkChanged(f.creds, &HttpCredentialsGui::authorisationLinkChanged);

        f.creds->askFromUser();
        QVERIFY(browser.waitForOpened());
        // The link offered to the user has to be the very address that was handed to the browser.
        QCOMPARE(f.creds->authorisationLink(), browser.last());
        QVERIFY(linkChanged.count() >= 1);

        // Plays the user's part: logs in at the server and takes the redirect, whose port is the
        // one the program listens on. The query is passed on fully encoded so that its escapes
        // arrive unchanged.
        const QUrl redirect = BrowserStandIn::authorize(browser.last(), f.server->login(), f.server->password());
        QVERIFY(redirect.isValid());
        const QByteArray answer = BrowserStandIn::exchange(quint16(redirect.port()),
            { BrowserStandIn::getRequest("/?" + redirect.query(QUrl::FullyEncoded).toLatin1()) });
        QVERIFY(answer.startsWith("HTTP/1.1 303"));

        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        QVERIFY(f.creds->ready());
        QVERIFY(f.creds->isUsingOAuth());
        // Not compared with the server's password, because after an OAuth2 login the stored value
        // is not what the user typed in the browser.
        QVERIFY(!f.creds->password().isEmpty());
        // The link may be cleared a little after asked(), hence the retry.
        QTRY_VERIFY(f.creds->authorisationLink().isEmpty());
    }

    // No browser for the OAuth2 login: the password dialog instead, shown once, one asked().
    void testOAuthWithoutBrowserFallsBackToDialog()
    {
        Fixture f;
        QVERIFY2(f.start(oauthServer()), qPrintable(f.server->errorString()));
        QSignalSpy asked(f.creds, &AbstractCredentials::asked);
        // No BrowserStandIn exists in this test. Rejecting the dialog ends the attempt, so the
        // credentials must stay not ready.
        DialogDriver driver([](QInputDialog *dialog) { dialog->reject(); });
        f.creds->askFromUser();
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        QCOMPARE(driver.shown, 1);
        QVERIFY(!f.creds->ready());
        QTest::qWait(150);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(driver.shown, 1);
    }

    // A server of this version without OAuth2 leads to an auth type that these credentials do not
    // handle. They must still emit asked(), or the caller would wait for ever. No DialogDriver is
    // present, so this has to happen without a dialog being answered.
    void testBrowserLoginServerIsNotServed()
    {
        Fixture f;
        QVERIFY2(f.start(), qPrintable(f.server->errorString()));
        f.account->setServerVersion(QStringLiteral("16.0.0"));
        QSignalSpy asked(f.creds, &AbstractCredentials::asked);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Bad http auth type: 4$")));
        f.creds->askFromUser();
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        QVERIFY(!f.creds->ready());
    }
};

// Creates a QApplication, which the dialogs need. The moc output is included below because classes
// with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestHttpCredentialsGui)
#include "tst_httpcredentialsgui.moc"
