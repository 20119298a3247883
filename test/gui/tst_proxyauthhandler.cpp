// Proxy authentication against the loopback test server acting as a proxy that answers 407:
// the dialog (driven from a timer, offscreen), the stored user name and keychain password,
// a refusal, a cancel, a second proxy, re-entrant requests and a manually configured proxy.

#include "accountmanager.h"
#include "configfile.h"
#include "dummycredentials.h"
#include "proxyauthdialog.h"
#include "proxyauthhandler.h"
#include "testkeychain.h"
#include "testserver.h"
#include "testutils.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace Brelo;

namespace {

// Answers the proxy dialog whenever it shows up: with the next scripted credentials, or by
// cancelling when the script is empty. Counts how often it was opened.
class DialogDriver : public QObject {
public:
    struct Answer {
        QString user;
        QString password;
        bool accept = true;
    };
    QList<Answer> script;
    int shown = 0;
    QString lastAddress;
    // Runs once the dialog is seen open, before it is answered.
    std::function<void()> onOpen;

    DialogDriver()
    {
        _poll.setInterval(20);
        connect(&_poll, &QTimer::timeout, this, [this] { look(); });
        _poll.start();
    }

private:
    void look()
    {
        ProxyAuthDialog *dialog = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto d = qobject_cast<ProxyAuthDialog *>(w))
                dialog = d;
        }
        const bool visible = dialog && dialog->isVisible();
        if (!visible || _handling) {
            _wasVisible = visible;
            return;
        }
        if (!_wasVisible)
            ++shown;
        _wasVisible = true;
        _handling = true;
        lastAddress = dialog->findChild<QLabel *>(QStringLiteral("proxyAddress"))->text();
        QPointer<ProxyAuthDialog> guard(dialog);
        auto answerIt = [this, guard] {
            if (!guard)
                return;
            const Answer answer = script.isEmpty() ? Answer { QString(), QString(), false } : script.takeFirst();
            auto box = guard->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            if (answer.accept) {
                guard->findChild<QLineEdit *>(QStringLiteral("usernameEdit"))->setText(answer.user);
                guard->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(answer.password);
                box->button(QDialogButtonBox::Ok)->click();
            } else {
                box->button(QDialogButtonBox::Cancel)->click();
            }
            _handling = false;
            _wasVisible = false;
        };
        if (onOpen) {
            // onOpen may wait for the dialog itself: answer from another timer meanwhile.
            auto f = onOpen;
            onOpen = nullptr;
            QTimer::singleShot(50, this, answerIt);
            f();
        } else {
            answerIt();
        }
    }

    QTimer _poll;
    bool _wasVisible = false;
    bool _handling = false;
};

QString proxyKey(const TestServer &server)
{
    return QStringLiteral("127.0.0.1:") + QString::number(server.url().port());
}

// Status of a GET of an unresolvable host sent through the server as proxy.
int getThroughProxy(const AccountPtr &account, QNetworkReply::NetworkError *error = nullptr)
{
    QNetworkReply *reply = account->sendRawRequest("GET", QUrl(QStringLiteral("http://obrisk.test/status.php")));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(30000))
        return -1;
    reply->deleteLater();
    if (error)
        *error = reply->error();
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

AccountPtr accountBehind(const TestServer &proxy)
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(QUrl(QStringLiteral("http://obrisk.test")));
    account->setCredentials(new DummyCredentials);
    account->networkAccessManager()->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(proxy.url().port())));
    return account;
}

QString storedUser(const TestServer &server)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(QStringLiteral("Proxy/Credentials/") + proxyKey(server) + QStringLiteral("/username"))
        .toString();
}

QString storedPassword(const TestServer &server)
{
    QString text;
    TestKeychain::read(proxyKey(server) + QStringLiteral("/password"), &text);
    return text;
}

}

class TestProxyAuthHandler : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    // The whole road of one proxy and a second one, in order: each step relies on what the
    // handler learnt in the steps before.
    void testAskStoreRefuseCancelReuse()
    {
        TestServer a, b;
        QVERIFY2(a.start(), qPrintable(a.errorString()));
        QVERIFY2(b.start(), qPrintable(b.errorString()));
        QVERIFY(!a.control("proxy", { { "login", "pu" }, { "password", "s3cret-A1" } }).isUndefined());
        QVERIFY(!b.control("proxy", { { "login", "pu" }, { "password", "s3cret-B" } }).isUndefined());
        TestKeychain::remove(proxyKey(a) + QStringLiteral("/password"));
        TestKeychain::remove(proxyKey(b) + QStringLiteral("/password"));

        DialogDriver driver;
        AccountPtr account = accountBehind(a);

        // Nothing stored: the dialog asks; the user name goes to the file, the password to the
        // keychain, and the request goes through. Another request asking meanwhile waits for the
        // same dialog and gets the same answer.
        driver.script = { { QStringLiteral("pu"), QStringLiteral("s3cret-A1") } };
        QAuthenticator concurrent;
        driver.onOpen = [&] {
            ProxyAuthHandler::instance()->handleProxyAuthenticationRequired(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(a.url().port())),
                &concurrent);
        };
        QCOMPARE(getThroughProxy(account), 200);
        QCOMPARE(driver.shown, 1);
        QCOMPARE(driver.lastAddress, proxyKey(a));
        QCOMPARE(concurrent.user(), QStringLiteral("pu"));
        QCOMPARE(concurrent.password(), QStringLiteral("s3cret-A1"));
        QCOMPARE(storedUser(a), QStringLiteral("pu"));
        QCOMPARE(storedPassword(a), QStringLiteral("s3cret-A1"));
        QVERIFY(!TestUtils::readFile(ConfigFile().configFile()).contains("s3cret"));

        // Known now: no dialog.
        QCOMPARE(getThroughProxy(account), 200);
        QCOMPARE(driver.shown, 1);

        // The proxy refuses what it was given: the dialog asks again at once.
        QVERIFY(!a.control("proxy", { { "login", "pu" }, { "password", "s3cret-A2" } }).isUndefined());
        driver.script = { { QStringLiteral("pu"), QStringLiteral("s3cret-A2") } };
        QCOMPARE(getThroughProxy(account), 200);
        QCOMPARE(driver.shown, 2);
        QCOMPARE(storedPassword(a), QStringLiteral("s3cret-A2"));

        // Another proxy; the user cancels: the request fails, and that proxy is not asked for again.
        AccountPtr other = accountBehind(b);
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QCOMPARE(getThroughProxy(other, &error), 407);
        QCOMPARE(error, QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(driver.shown, 3);
        QCOMPARE(getThroughProxy(other), 407);
        QCOMPARE(driver.shown, 3);

        // Back to the first proxy with a fresh manager, as after a restart: the stored
        // credentials are used without a dialog.
        AccountPtr again = accountBehind(a);
        QCOMPARE(getThroughProxy(again), 200);
        QCOMPARE(driver.shown, 3);

        TestKeychain::remove(proxyKey(a) + QStringLiteral("/password"));
    }

    // A proxy the user configured by hand brings its own credentials: the handler stays out.
    void testManualProxyIsNeverAnswered()
    {
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("10.0.0.1"), 3128);
        DialogDriver driver;
        driver.script = { { QStringLiteral("x"), QStringLiteral("y") } };
        QAuthenticator authenticator;
        ProxyAuthHandler::instance()->handleProxyAuthenticationRequired(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("10.0.0.1"), 3128), &authenticator);
        QVERIFY(authenticator.user().isEmpty());
        QVERIFY(authenticator.password().isEmpty());
        QCOMPARE(driver.shown, 0);
        ConfigFile().setProxyType(QNetworkProxy::NoProxy);
    }
};

QTEST_MAIN(TestProxyAuthHandler)
#include "tst_proxyauthhandler.moc"
