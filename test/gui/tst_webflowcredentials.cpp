// Web-flow credentials: what their access manager adds to which request, the challenge handling,
// the keychain chains against the real (private) keychain, and the re-login window against the
// loopback test server's login flow v2.

#include "account.h"
#include "browserstandin.h"
#include "configfile.h"
#include "fakeaccessmanager.h"
#include "flow2auth.h"
#include "localhttpserver.h"
#include "registryaccountid.h"
#include "testcertificate.h"
#include "testkeychain.h"
#include "testserver.h"
#include "theme.h"
#include "webflowcredentials.h"
#include "webflowcredentialsdialog.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qt5keychain/keychain.h>

using namespace Brelo;

namespace {

// Each certificate gets its own host name (ca0.example, ca1.example and so on), so a comparison
// with the returned list checks which certificates came back and in what order.
QList<QSslCertificate> makeCaCertificates(int count)
{
    QList<QSslCertificate> out;
    for (int i = 0; i < count; ++i)
        out.append(TestCertificate::generate(QStringLiteral("ca%1.example").arg(i)).certificate);
    return out;
}

}

// Most cases build a Fixture with makeAccount(), act on its credentials and then look at the
// outcome from outside: in the reply, in a server's request log, in a signal spy or in the
// keychain. The two local servers, the configuration directory and the serial counter are shared
// by the whole run, so cases must not rely on a request log they have not cleared themselves.
class TestWebFlowCredentials : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    // The default origin: makeAccount() puts an account here whenever the caller passes no URL.
    LocalHttpServer _http;
    // Answers exactly like _http but is a second origin, so a difference in what a request carries
    // can only come from where it was sent.
    LocalHttpServer _other;
    // Last serial handed out. The first account gets 1 and thus the path /acct1; 0 is kept free as
    // the "take the next one" argument of makeAccount().
    int _serial = 0;

    // Keeps the account alive for the length of a case. The credentials are a plain pointer that
    // was handed to the account; the cases use it only while the fixture exists and never delete
    // it.
    struct Fixture {
        AccountPtr account;
        WebFlowCredentials *creds = nullptr;
        QString url;
        // Builds the entry name from the same URL text and account id the account was set up with.
        // With withId false the id part is empty, which gives the older form of the name that the
        // migration case writes and checks.
        QString key(const QString &userArgument, bool withId = true) const
        {
            return AbstractCredentials::keychainKey(url, userArgument, withId ? account->id() : QString());
        }
    };

    // An account with its own URL (so keychain entries of one case never meet another's) and id.
    Fixture makeAccount(
        WebFlowCredentials *creds, const QString &user = QStringLiteral("alice"), QUrl url = QUrl(), int serial = 0)
    {
        Fixture f;
        f.account = Account::create();
        // The serial only shapes the path of a generated URL. When a URL is passed in, it has no
        // effect on the account, though a 0 still advances the counter.
        if (serial == 0)
            serial = ++_serial;
        if (url.isEmpty()) {
            url = _http.url(QStringLiteral("/"));
            url.setPath(QStringLiteral("/acct%1").arg(serial));
        }
        f.account->setUrl(url);
        // Every account gets the registry's first id; its own URL keeps its keychain entries apart.
        takeRegistryId(f.account, false);
        f.account->setCredentials(creds);
        // An empty user leaves the setting unset altogether, which the case for an account without
        // a user in testSignOut() needs.
        if (!user.isEmpty())
            f.account->setCredentialSetting(QStringLiteral("user"), user);
        f.creds = creds;
        // Stored as text because key() and reread() must both use the identical string; an entry
        // written under one spelling would not be found under another.
        f.url = url.toString();
        return f;
    }

    // The same account read back by credentials that start empty, as after a restart.
    Fixture reread(const Fixture &written, int *fetchedCount = nullptr)
    {
        // Starting from default-constructed credentials means that whatever they hold afterwards
        // was read from the keychain. The URL and user must match the written account; since the
        // user is fixed to alice, only fixtures made for that user can be read back here.
        Fixture f = makeAccount(
            new WebFlowCredentials, QStringLiteral("alice"), QUrl(written.url), written.account->id().toInt());
        // The spy has to exist before the fetch starts, or an early emission would go uncounted.
        QSignalSpy fetched(f.creds, &AbstractCredentials::fetched);
        f.creds->fetchFromKeychain();
        // The result of the wait is dropped on purpose of the count: after a time-out the count
        // stays 0 and the caller's comparison with 1 fails.
        fetched.wait(20000);
        // A read through the serial keychain queue lets any stray later emission arrive first.
        readKeychainEntry(QStringLiteral("flush"));
        QCoreApplication::processEvents();
        // The count is assigned, not added, so a caller can pass the same variable to several
        // calls.
        if (fetchedCount)
            *fetchedCount = fetched.count();
        return f;
    }

    // Sends a GET through the account's own access manager, so the credentials get to add their
    // part, and blocks until the reply is finished or 20 seconds have passed. Attributes set on
    // the base request are kept while its URL is replaced. The caller owns the returned reply and
    // must delete it.
    static QNetworkReply *get(
        const AccountPtr &account, const QUrl &url, const QNetworkRequest &base = QNetworkRequest())
    {
        QNetworkRequest request(base);
        request.setUrl(url);
        QNetworkReply *reply = account->networkAccessManager()->get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A wait for a signal that has already been emitted would run into the full time-out,
        // hence the check first.
        if (!reply->isFinished())
            finished.wait(20000);
        return reply;
    }

private slots:
    // Qt Test runs this once before the other cases. makeAccount() needs _http to be listening,
    // because it derives the account URL from it.
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        ConfigFile::setConfDir(_confDir.path());
        Flow2Auth::setPollTimingForTesting(30, 60000);
        QVERIFY(_http.start());
        QVERIFY(_other.start());
        // A path ending in /challenge is refused even when the request carries the right login.
        // That is what lets a case provoke a second challenge after the first was answered; every
        // other path succeeds without any login.
        const auto handler = [](const HttpRequest &req) {
            if (req.path().endsWith(QLatin1String("/challenge")))
                return HttpResponse::withStatus(401, "no").header("WWW-Authenticate", "Basic realm=\"test\"");
            return HttpResponse::ok("ok");
        };
        _http.on(HttpScript::anyRequest, handler);
        _other.on(HttpScript::anyRequest, handler);
    }

    // The last two columns are the expected result. A client certificate counts only together with
    // its key: with one of the two missing, the password is still sent but neither the client
    // certificate nor the CA certificate is expected on the request.
    void testRequestDecoration_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("withCertificate");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("otherOrigin");
        QTest::addColumn<bool>("anonymous"); // the request sets QNetworkRequest::User
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<bool>("certified");

        QTest::newRow("own origin") << "pw" << true << true << false << false << true << true;
        QTest::newRow("anonymous request keeps the certificate")
            << "pw" << true << true << false << true << false << true;
        QTest::newRow("empty password") << "" << false << false << false << false << false << false;
        QTest::newRow("certificate without key") << "pw" << true << false << false << false << true << false;
        QTest::newRow("key without certificate") << "pw" << false << true << false << false << true << false;
        QTest::newRow("other port gets nothing") << "pw" << true << true << true << false << false << false;
    }

    void testRequestDecoration()
    {
        QFETCH(QString, password);
        QFETCH(bool, withCertificate);
        QFETCH(bool, withKey);
        QFETCH(bool, otherOrigin);
        QFETCH(bool, anonymous);
        QFETCH(bool, authorized);
        QFETCH(bool, certified);

        const TestCertificate &client = TestCertificate::shared();
        const QList<QSslCertificate> cas = makeCaCertificates(1);
        Fixture f = makeAccount(new WebFlowCredentials(QStringLiteral("alice"), password,
            withCertificate ? client.certificate : QSslCertificate(), withKey ? client.key : QSslKey(), cas));

        QNetworkRequest request;
        if (anonymous)
            request.setAttribute(QNetworkRequest::User, true);
        // For the own origin the target lies below the account's URL, for example /acct1/x; for
        // the other origin only the server differs in kind, as both run the same handler.
        const QUrl target = otherOrigin ? _other.url(QStringLiteral("/acct/x")) : QUrl(f.url + QStringLiteral("/x"));
        QNetworkReply *reply = get(f.account, target, request);

        // A header that was never set reads back as an empty array, so the comparison with an
        // empty QByteArray checks its absence. For alice and pw the expected value is "Basic
        // YWxpY2U6cHc=".
        QCOMPARE(reply->request().rawHeader("Authorization"),
            authorized ? QByteArray("Basic " + QByteArray("alice:pw").toBase64()) : QByteArray());
        // The certificates are checked in the configuration the request was sent with, not by a
        // TLS handshake.
        const QSslConfiguration ssl = reply->request().sslConfiguration();
        QCOMPARE(ssl.localCertificate().isNull(), !certified);
        QCOMPARE(ssl.caCertificates().contains(cas.first()), certified);
        if (certified)
            QVERIFY(ssl.caCertificates().size() > 1); // the system's roots stay trusted
        delete reply;
    }

    // The stored login answers one challenge; a second one before any success is not answered,
    // and another origin's challenge never is.
    void testChallenges()
    {
        Fixture f = makeAccount(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        // The spy counts over the whole case, so the expected numbers add up: 2 after the first
        // request, 3 after the second. It also watches one access manager object, which therefore
        // has to survive invalidateToken().
        QSignalSpy challenges(f.account->networkAccessManager(), &QNetworkAccessManager::authenticationRequired);

        _http.clearRequests();
        QNetworkReply *reply = get(f.account, QUrl(f.url + QStringLiteral("/challenge")));
        QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
        QVERIFY(!f.creds->stillValid(reply));
        // The first 401 raises a challenge that is answered, the request goes out again, and the
        // second 401 raises a challenge that is left unanswered. That makes two challenges and two
        // requests for one get().
        QCOMPARE(challenges.count(), 2);
        QCOMPARE(_http.requests().size(), 2);
        delete reply;

        // Still refused without a success in between: the challenge is not answered now (once the
        // invalidation has emptied the access manager's own cache of the login, not even retried).
        f.creds->invalidateToken();
        // Gives the event loop a turn, so that work posted by the invalidation can run before the
        // next request is sent.
        QTest::qWait(0);
        _http.clearRequests();
        reply = get(f.account, QUrl(f.url + QStringLiteral("/challenge")));
        QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(challenges.count(), 3);
        // One request instead of two shows that no retry took place.
        QCOMPARE(_http.requests().size(), 1);
        delete reply;

        // A success makes the stored login worth one answer again.
        reply = get(f.account, QUrl(f.url + QStringLiteral("/fine")));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        delete reply;
        _http.clearRequests();
        reply = get(f.account, QUrl(f.url + QStringLiteral("/challenge")));
        // Two requests again: the original one and the retry after the answered challenge.
        QCOMPARE(_http.requests().size(), 2);
        QCOMPARE(
            _http.requests().last().header("Authorization"), QByteArray("Basic " + QByteArray("alice:pw").toBase64()));
        delete reply;

        // This success comes first so that the stored login would be worth an answer again. The
        // unanswered challenge that follows is then due to the foreign origin and not to an answer
        // already used up.
        reply = get(f.account, QUrl(f.url + QStringLiteral("/fine")));
        delete reply;
        _other.clearRequests();
        reply = get(f.account, _other.url(QStringLiteral("/challenge")));
        QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(_other.requests().size(), 1);
        QVERIFY(!_other.requests().first().hasHeader("Authorization"));
        delete reply;
    }

    // Only a refused login speaks against the credentials. Time-outs, TLS failures and missing
    // files say nothing about the password, so they must not lead to asking the user again.
    void testStillValid_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("valid");
        QTest::newRow("time-out") << int(QNetworkReply::TimeoutError) << true;
        QTest::newRow("TLS") << int(QNetworkReply::SslHandshakeFailedError) << true;
        QTest::newRow("not found") << int(QNetworkReply::ContentNotFoundError) << true;
        QTest::newRow("refused login") << int(QNetworkReply::AuthenticationRequiredError) << false;
    }

    void testStillValid()
    {
        QFETCH(int, error);
        QFETCH(bool, valid);
        FakeServer server;
        server.on("GET", QStringLiteral("/x"), HttpResponse::networkFailure(QNetworkReply::NetworkError(error)));
        FakeAccessManager nam(&server);
        QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(QStringLiteral("https://fake.example/x"))));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || finished.wait(5000));
        // Confirms that the fake reply really carries the wanted error; otherwise a row expecting
        // true could pass on a reply that had not failed at all.
        QCOMPARE(int(reply->error()), error);
        // These credentials belong to no account, so the verdict has to come from the reply alone.
        WebFlowCredentials creds(QStringLiteral("alice"), QStringLiteral("pw"));
        QCOMPARE(creds.stillValid(reply), valid);
        delete reply;
    }

    // Certificate, key, CA certificates and app password go to the keychain and come back in
    // order; at most ten CA certificates are kept.
    void testKeychainRoundTrip_data()
    {
        QTest::addColumn<int>("caCount");
        QTest::newRow("three CA certificates") << 3;
        QTest::newRow("twelve cut at ten") << 12;
    }

    void testKeychainRoundTrip()
    {
        QFETCH(int, caCount);
        const TestCertificate &client = TestCertificate::shared();
        const QList<QSslCertificate> cas = makeCaCertificates(caCount);
        // Gives 3 for three certificates and 10 for twelve. The slots written are 0 to kept - 1,
        // so slot number kept is the first that must stay empty: slot 3 or slot 10.
        const int kept = qMin(caCount, int(WebFlowCredentials::maxCaCertificates));

        Fixture w = makeAccount(new WebFlowCredentials(
            QStringLiteral("alice"), QStringLiteral("app-pw"), client.certificate, client.key, cas));
        QSignalSpy saved(w.account.data(), &Account::wantsAccountSaved);
        // Qt Test fails a case whose announced message never appears, so the warning is announced
        // only for the row that exceeds the limit, and before persist() can print it.
        if (caCount > kept) {
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("Maximum client CA cert count exceeded while writing slot 10")));
        }
        w.creds->persist();
        // Checked without running the event loop, so persist() has to ask for the save before it
        // returns, not when the keychain jobs are done.
        QCOMPARE(saved.count(), 1);
        // Only the app password is polled for. The certificate slots below are read once without a
        // retry, which relies on their writes being ahead of the password's or of these reads.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychainEntry(w.key(QStringLiteral("alice"))).data, QByteArray("app-pw"), 20000);
        for (int i = 0; i < kept; ++i)
            QCOMPARE(readKeychainEntry(w.key(QStringLiteral("alice_clientCaCertificatePEM%1").arg(i))).data,
                cas.at(i).toPem());
        QCOMPARE(readKeychainEntry(w.key(QStringLiteral("alice_clientCaCertificatePEM%1").arg(kept))).error,
            QKeychain::EntryNotFound);

        // The reader is expected to warn on reaching ten certificates, although the check above
        // has just shown that slot 10 holds nothing.
        if (caCount > kept) {
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(
                    QStringLiteral("Maximum client CA cert count exceeded while reading, ignoring after 10")));
        }
        int fetchedCount = 0;
        Fixture r = reread(w, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(r.creds->ready());
        QCOMPARE(r.creds->password(), QStringLiteral("app-pw"));
        QCOMPARE(r.creds->clientCertificate(), client.certificate);
        QCOMPARE(r.creds->clientKey().toPem(), client.key.toPem());
        QCOMPARE(r.creds->clientCaCertificates(), cas.mid(0, kept));
    }

    // A slot whose data is no certificate is passed over; reading goes on and ends.
    void testUnparsableCaSlotIsSkipped()
    {
        // This account only supplies the URL and id for the entry names. The entries are written
        // directly, since persist() would have no way to store data that is not a certificate.
        Fixture w = makeAccount(new WebFlowCredentials);
        const QList<QSslCertificate> cas = makeCaCertificates(2);
        QVERIFY(writeKeychainEntry(w.key(QStringLiteral("alice_clientCaCertificatePEM0")), cas.at(0).toPem(), true));
        QVERIFY(writeKeychainEntry(w.key(QStringLiteral("alice_clientCaCertificatePEM1")), "not a certificate", true));
        QVERIFY(writeKeychainEntry(w.key(QStringLiteral("alice_clientCaCertificatePEM2")), cas.at(1).toPem(), true));
        QVERIFY(writeKeychainEntry(w.key(QStringLiteral("alice_clientCertificatePEM")), "no PEM either", true));
        QVERIFY(writeKeychainEntry(w.key(QStringLiteral("alice")), "pw", false));

        int fetchedCount = 0;
        Fixture r = reread(w, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(r.creds->ready());
        // The two good certificates from slots 0 and 2 must come back next to each other, with no
        // empty certificate in between for slot 1. The broken client certificate likewise ends up
        // null without keeping the credentials from being ready.
        QCOMPARE(r.creds->clientCaCertificates(), cas);
        QVERIFY(r.creds->clientCertificate().isNull());
    }

    // An entry under the name without the account id is found, stored under the new name, and
    // the old entry goes; fetched() comes once.
    void testLegacyEntryMigrated()
    {
        Fixture w = makeAccount(new WebFlowCredentials);
        QVERIFY(writeKeychainEntry(w.key(QStringLiteral("alice"), false), "legacy-pw", false));

        int fetchedCount = 0;
        Fixture r = reread(w, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(r.creds->ready());
        QCOMPARE(r.creds->password(), QStringLiteral("legacy-pw"));
        // fetched() may come before the move is complete, so both names are polled. The new entry
        // is checked before the old one's removal.
        QTRY_COMPARE_WITH_TIMEOUT(
            readKeychainEntry(w.key(QStringLiteral("alice"))).data, QByteArray("legacy-pw"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(
            readKeychainEntry(w.key(QStringLiteral("alice"), false)).error, QKeychain::EntryNotFound, 20000);

        // Nothing under either name: not ready, and still one fetched().
        Fixture empty = makeAccount(new WebFlowCredentials);
        Fixture none = reread(empty, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(!none.creds->ready());
    }

    void testSignOut()
    {
        const TestCertificate &client = TestCertificate::shared();
        Fixture f = makeAccount(
            new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("pw"), client.certificate, client.key));
        f.creds->persist();
        // The write must have arrived before the sign-out; a write still under way could otherwise
        // be mistaken for an entry that was not deleted.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychainEntry(f.key(QStringLiteral("alice"))).error, QKeychain::NoError, 20000);

        f.creds->forgetSensitiveData();
        // The values in memory have to be gone as soon as the call returns, while the keychain
        // entry may take longer and is polled for.
        QVERIFY(!f.creds->ready());
        QVERIFY(f.creds->password().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            readKeychainEntry(f.key(QStringLiteral("alice"))).error, QKeychain::EntryNotFound, 20000);
        // Without a wipe request the client certificate stays.
        QCOMPARE(readKeychainEntry(f.key(QStringLiteral("alice_clientCertificatePEM"))).error, QKeychain::NoError);

        // No user: nothing is written and the account is not saved.
        Fixture nobody = makeAccount(new WebFlowCredentials(QString(), QStringLiteral("pw")), QString());
        QSignalSpy saved(nobody.account.data(), &Account::wantsAccountSaved);
        nobody.creds->persist();
        // An immediate check is enough, because persist() asks for the save synchronously, as
        // testKeychainRoundTrip() shows.
        QCOMPARE(saved.count(), 0);
    }

    void testDialog()
    {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://fake.example")));
        WebFlowCredentialsDialog dialog(account.data(), false);
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(!dialog.isUsingFlow2());
        auto error = dialog.findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(error);
        // A child widget counts as visible only while its window is shown, so without this the
        // check after setError("bad") would fail whatever the label does.
        dialog.show();
        dialog.setError(QStringLiteral("bad"));
        QVERIFY(error->isVisible());
        dialog.setError(QString());
        QVERIFY(!error->isVisible());

        dialog.setInfo(QStringLiteral("<b>x</b>"));
        // With plain text the tags appear literally instead of being rendered, so a message cannot
        // bring its own markup into the window.
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("infoLabel"))->textFormat(), Qt::PlainText);
        QSignalSpy closed(&dialog, &WebFlowCredentialsDialog::closed);
        dialog.close();
        QCOMPARE(closed.count(), 1);
        // No check follows these two calls; they only have to return normally on a dialog that has
        // already been closed.
        dialog.setUrl(QUrl(QStringLiteral("https://fake.example/index.php/login/flow")));
        dialog.setError(QStringLiteral("after close"));
    }

    // The re-login window runs login flow v2 against the test server: another user is told to log
    // in as the account's user and may try again; the account's own user gets a new app password.
    void testRelogin()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        BrowserStandIn browser;
        QVERIFY(server.control(QStringLiteral("user"), QJsonObject { { "login", "bob" }, { "password", "bobpw" } })
                    .isObject()
            || server.errorString().isEmpty());

        // Here the account's URL is the test server's own, so the keychain entry name checked at
        // the end is built from that URL and the server's login.
        Fixture f
            = makeAccount(new WebFlowCredentials(server.login(), QStringLiteral("old")), server.login(), server.url());
        f.account->setServerVersion(QStringLiteral("16.0.0"));
        QSignalSpy asked(f.creds, &AbstractCredentials::asked);

        f.creds->askFromUser();
        // The dialog and its flow appear some time after askFromUser() returns. The dialog is
        // tested first, as flow() must not be called on a null pointer.
        QTRY_VERIFY_WITH_TIMEOUT(f.creds->reloginDialog() && f.creds->reloginDialog()->flow(), 20000);
        // A QPointer turns null when the dialog is destroyed, which is how the end of this case
        // notices that the window is gone.
        QPointer<WebFlowCredentialsDialog> dialog = f.creds->reloginDialog();
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->isUsingFlow2());
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("infoLabel"))
                    ->text()
                    .contains(QStringLiteral("Please login again")));
        // The grant is sent only once the flow is polling, so that there is a started login for it
        // to complete.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->flow()->isPolling(), 20000);

        QVERIFY(server.control(QStringLiteral("login-v2-grant"), QJsonObject { { "user", "bob" } }).isObject());
        auto error = dialog->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(error->isVisible(), 20000);
        QCOMPARE(error->text(), QStringLiteral("Please login with the user: %1").arg(server.login()));
        // A login by the wrong user must change nothing: the request for credentials stays open
        // and the old password stays in place.
        QCOMPARE(asked.count(), 0);
        QCOMPARE(f.creds->password(), QStringLiteral("old"));

        // The refused attempt has ended its round, so the button starts another one and the case
        // waits for polling again before granting.
        dialog->findChild<QPushButton *>(QStringLiteral("openBrowserButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->flow()->isPolling(), 20000);
        const QJsonValue granted
            = server.control(QStringLiteral("login-v2-grant"), QJsonObject { { "user", server.login() } });
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        // The expected password is taken from the server's answer to the grant, not from the
        // dialog, so the comparison covers the whole way from server to credentials.
        const QString appPassword = granted.toObject().value(QStringLiteral("appPassword")).toString();
        QVERIFY(f.creds->ready());
        QCOMPARE(f.creds->password(), appPassword);
        QTRY_VERIFY(!dialog);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychainEntry(f.key(server.login())).data, appPassword.toUtf8(), 20000);

        // Last proof that the new password works: the WebDAV request goes through the same account
        // and must be accepted.
        QNetworkReply *reply = get(f.account, server.davUrl());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete reply;
    }

    // Closing the window without a login signs the account out instead of leaving it asking.
    void testClosingReloginSignsOut_data()
    {
        // Escape in a QDialog leads to reject(), which is a different way out than close(). Both
        // must end in the same signed-out state.
        QTest::addColumn<bool>("escape");
        QTest::newRow("window closed") << false;
        QTest::newRow("escape") << true;
    }

    void testClosingReloginSignsOut()
    {
        QFETCH(bool, escape);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        BrowserStandIn browser;
        Fixture f
            = makeAccount(new WebFlowCredentials(server.login(), QStringLiteral("old")), server.login(), server.url());
        f.account->setServerVersion(QStringLiteral("16.0.0"));
        QSignalSpy asked(f.creds, &AbstractCredentials::asked);
        f.creds->askFromUser();
        QTRY_VERIFY_WITH_TIMEOUT(f.creds->reloginDialog(), 20000);
        QPointer<WebFlowCredentialsDialog> dialog = f.creds->reloginDialog();
        QPointer<Flow2Auth> flow = dialog->flow();
        QVERIFY(flow);
        // Still ready while the window is open, so the change checked below is the effect of
        // closing it.
        QVERIFY(f.creds->ready());

        if (escape)
            dialog->reject();
        else
            dialog->close();
        // asked() must have been emitted by the time the closing call returns, and exactly once,
        // so that whoever waits for the answer is not left waiting.
        QCOMPARE(asked.count(), 1);
        QVERIFY(!f.creds->ready());
        QTRY_VERIFY(!dialog);
        // Checked without a retry: the flow has to be gone together with its dialog, so no polling
        // outlives the window.
        QVERIFY(!flow);
        QVERIFY(!f.creds->reloginDialog());
    }
};

// The dialogs are widgets and need a full application object, which this macro creates. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestWebFlowCredentials)
#include "tst_webflowcredentials.moc"
