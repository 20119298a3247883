// HTTP credentials against the real (private) keychain, a local HTTP server and the loopback
// test server's OAuth2 token endpoint.

#include "account.h"
#include "configfile.h"
#include "cookiejar.h"
#include "httpcredentials.h"
#include "localhttpserver.h"
#include "testcertificate.h"
#include "testkeychain.h"
#include "testserver.h"
#include "theme.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qt5keychain/keychain.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace Brelo {
class AccountManager {
public:
    static void setId(Account *account, const QString &id) { account->_id = id; }
};
}

using namespace Brelo;

namespace {

class TestCredentials : public HttpCredentials {
    Q_OBJECT
public:
    using HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }

    using HttpCredentials::_password;
    using HttpCredentials::_previousPassword;
    using HttpCredentials::_ready;
    using HttpCredentials::_refreshToken;
    using HttpCredentials::_user;
};

QByteArray ecKeyPem()
{
    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    if (!pkey)
        return QByteArray();
    BIO *bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    if (PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, int(len));
    }
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    return pem;
}

QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

QByteArray clientAuthorization()
{
    return basic(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
}

}

class TestHttpCredentials : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    LocalHttpServer _http;
    LocalHttpServer _other;
    int _serial = 0;

    struct Fixture {
        AccountPtr account;
        TestCredentials *creds = nullptr;
        QString url;
        QString key(const QString &userArgument, bool withId = true) const
        {
            return AbstractCredentials::keychainKey(url, userArgument, withId ? account->id() : QString());
        }
    };

    // A new account (its own URL, so keychain entries of one case never meet another's) with
    // credentials bound to it and the user name in the credential settings.
    Fixture makeAccount(TestCredentials *creds = new TestCredentials, const QString &user = QStringLiteral("alice"),
        const QUrl &base = QUrl())
    {
        Fixture f;
        f.account = Account::create();
        QUrl url = base.isEmpty() ? _http.url(QStringLiteral("/")) : base;
        url.setPath(QStringLiteral("/acct%1").arg(++_serial));
        f.account->setUrl(url);
        AccountManager::setId(f.account.data(), QString::number(_serial));
        f.account->setCredentials(creds);
        if (!user.isEmpty())
            f.account->setCredentialSetting(QStringLiteral("user"), user);
        f.creds = creds;
        f.url = url.toString();
        return f;
    }

    static bool fetch(TestCredentials *creds, int *emitted = nullptr)
    {
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        const bool ok = fetched.count() > 0 || fetched.wait(20000);
        // A read through the serial keychain queue lets any stray second emission arrive first.
        readKeychainEntry(QStringLiteral("flush"));
        QCoreApplication::processEvents();
        if (emitted)
            *emitted = fetched.count();
        return ok;
    }

    QNetworkReply *send(const AccountPtr &account, const QUrl &url, const QNetworkRequest &request = QNetworkRequest())
    {
        QNetworkReply *reply = account->sendRawRequest("GET", url, request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(20000);
        return reply;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        ConfigFile::setConfDir(_confDir.path());
        qRegisterMetaType<QNetworkReply *>();
        QVERIFY(_http.start());
        QVERIFY(_other.start());
        _other.on(HttpScript::anyRequest, [](const HttpRequest &) { return HttpResponse::ok("other"); });
        _http.on(HttpScript::anyRequest, [](const HttpRequest &req) {
            if (req.path().endsWith(QLatin1String("/challenge"))) {
                return HttpResponse::withStatus(401, "no").header("WWW-Authenticate", "Basic realm=\"test\"");
            }
            if (req.path().endsWith(QLatin1String("/missing")))
                return HttpResponse::withStatus(404, "gone");
            return HttpResponse::ok("ok");
        });
    }

    // The read chain: certificate, key, secret, first under the names with the account id, then
    // once more under the legacy names, which a success moves to the new names.
    void fetchChain_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("withPassword");
        QTest::addColumn<bool>("withCertificate");
        QTest::addColumn<QString>("keyKind");
        QTest::addColumn<bool>("expectKey");

        QTest::newRow("fresh installation") << false << false << false << "none" << false;
        QTest::newRow("password") << false << true << false << "none" << false;
        QTest::newRow("password, certificate and RSA key") << false << true << true << "rsa" << true;
        QTest::newRow("password, certificate and EC key") << false << true << true << "ec" << true;
        QTest::newRow("unreadable key") << false << true << true << "garbage" << false;
        QTest::newRow("legacy password") << true << true << false << "none" << false;
        QTest::newRow("legacy password, certificate and key") << true << true << true << "rsa" << true;
        QTest::newRow("legacy certificate without password") << true << false << true << "rsa" << true;
    }

    void fetchChain()
    {
        QFETCH(bool, legacy);
        QFETCH(bool, withPassword);
        QFETCH(bool, withCertificate);
        QFETCH(QString, keyKind);
        QFETCH(bool, expectKey);

        Fixture f = makeAccount();
        const TestCertificate &tc = TestCertificate::shared();
        QByteArray keyPem;
        if (keyKind == QLatin1String("rsa"))
            keyPem = tc.key.toPem();
        else if (keyKind == QLatin1String("ec"))
            keyPem = ecKeyPem();
        else if (keyKind == QLatin1String("garbage"))
            keyPem = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";

        const bool withId = !legacy;
        if (withCertificate)
            QVERIFY(writeKeychainEntry(
                f.key(QStringLiteral("alice_clientCertificatePEM"), withId), tc.certificate.toPem(), true));
        if (!keyPem.isEmpty())
            QVERIFY(writeKeychainEntry(f.key(QStringLiteral("alice_clientKeyPEM"), withId), keyPem, true));
        if (withPassword)
            QVERIFY(writeKeychainEntry(f.key(QStringLiteral("alice"), withId), "s3cret pässword", false));

        if (keyKind == QLatin1String("garbage"))
            QTest::ignoreMessage(QtWarningMsg, "Could not load SSL key into Qt!");
        int emitted = 0;
        QVERIFY(fetch(f.creds, &emitted));
        QCOMPARE(emitted, 1);
        QVERIFY(f.creds->isFetched());
        QCOMPARE(f.creds->user(), QStringLiteral("alice"));
        QCOMPARE(f.creds->ready(), withPassword);
        QCOMPARE(f.creds->password(), withPassword ? QStringLiteral("s3cret pässword") : QString());
        QCOMPARE(f.creds->fetchErrorString(), QString());
        QCOMPARE(f.creds->isUsingOAuth(), false);
        QCOMPARE(f.creds->clientCertificate().isNull(), !withCertificate);
        if (withCertificate)
            QCOMPARE(f.creds->clientCertificate(), tc.certificate);
        QCOMPARE(f.creds->clientKey().isNull(), !expectKey);
        if (expectKey)
            QCOMPARE(f.creds->clientKey().toPem(), QSslKey(keyPem, f.creds->clientKey().algorithm()).toPem());

        if (legacy && withPassword) {
            // Moved: the new names hold everything, the legacy ones are gone.
            QTRY_COMPARE_WITH_TIMEOUT(
                readKeychainEntry(f.key(QStringLiteral("alice"))).data, QByteArray("s3cret pässword"), 20000);
            if (withCertificate) {
                QCOMPARE(readKeychainEntry(f.key(QStringLiteral("alice_clientCertificatePEM"))).data,
                    tc.certificate.toPem());
                QCOMPARE(
                    QSslKey(readKeychainEntry(f.key(QStringLiteral("alice_clientKeyPEM"))).data, QSsl::Rsa), tc.key);
            }
            for (const char *suffix : { "", "_clientKeyPEM", "_clientCertificatePEM" })
                QCOMPARE(readKeychainEntry(f.key(QLatin1String("alice") + QLatin1String(suffix), false)).error,
                    QKeychain::EntryNotFound);
            QCOMPARE(f.account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("alice"));
        } else if (legacy) {
            // Nothing is moved from a load that did not succeed.
            QCOMPARE(readKeychainEntry(f.key(QStringLiteral("alice_clientCertificatePEM"), false)).error,
                QKeychain::NoError);
            QCOMPARE(
                readKeychainEntry(f.key(QStringLiteral("alice_clientCertificatePEM"))).error, QKeychain::EntryNotFound);
        }
    }

    // Credentials already ready, and credentials with a user but no secret, answer at once / from
    // the keychain; either way exactly one fetched().
    void fetchWhenReady()
    {
        Fixture f = makeAccount(new TestCredentials(QStringLiteral("alice"), QStringLiteral("typed")));
        QSignalSpy fetched(f.creds, &AbstractCredentials::fetched);
        f.creds->fetchFromKeychain();
        QCOMPARE(fetched.count(), 1);
        QVERIFY(f.creds->ready());
        QCOMPARE(f.creds->password(), QStringLiteral("typed"));
    }

    void persist_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<bool>("withCertificate");

        QTest::newRow("password") << "alice" << false << false;
        QTest::newRow("password with client certificate") << "alice" << false << true;
        QTest::newRow("oauth") << "alice" << true << false;
        QTest::newRow("no user") << "" << false << true;
    }

    void persist()
    {
        QFETCH(QString, user);
        QFETCH(bool, oauth);
        QFETCH(bool, withCertificate);

        const TestCertificate &tc = TestCertificate::shared();
        auto creds = new TestCredentials(user, QStringLiteral("access-or-password"),
            withCertificate ? tc.certificate : QSslCertificate(), withCertificate ? tc.key : QSslKey());
        if (oauth)
            creds->_refreshToken = QStringLiteral("refresh-1");
        Fixture f = makeAccount(creds, QString());
        QSignalSpy saved(f.account.data(), &Account::wantsAccountSaved);

        f.creds->persist();
        // The write chain ends with the secret; a read queued after it finds everything.
        const QString userArg = user.isEmpty() ? QStringLiteral("alice") : user;
        if (user.isEmpty()) {
            QCOMPARE(saved.count(), 0);
            QVERIFY(!f.account->credentialSetting(QStringLiteral("user")).isValid()
                || f.account->credentialSetting(QStringLiteral("user")).toString().isEmpty());
            QCOMPARE(
                readKeychainEntry(f.key(QStringLiteral("alice_clientCertificatePEM"))).error, QKeychain::EntryNotFound);
            return;
        }
        QCOMPARE(saved.count(), 1);
        QCOMPARE(f.account->credentialSetting(QStringLiteral("user")).toString(), user);
        QCOMPARE(f.account->credentialSetting(QStringLiteral("oauth")).toBool(), oauth);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychainEntry(f.key(userArg)).error, QKeychain::NoError, 20000);
        // In OAuth mode only the refresh token is kept; the access token never is.
        QCOMPARE(
            readKeychainEntry(f.key(userArg)).data, oauth ? QByteArray("refresh-1") : QByteArray("access-or-password"));
        if (withCertificate) {
            QCOMPARE(readKeychainEntry(f.key(userArg + QLatin1String("_clientCertificatePEM"))).data,
                tc.certificate.toPem());
            QCOMPARE(
                QSslKey(readKeychainEntry(f.key(userArg + QLatin1String("_clientKeyPEM"))).data, QSsl::Rsa), tc.key);
        } else {
            QCOMPARE(readKeychainEntry(f.key(userArg + QLatin1String("_clientCertificatePEM"))).error,
                QKeychain::EntryNotFound);
        }

        // What was written loads again into fresh credentials of the same account data.
        if (!oauth) {
            auto again = new TestCredentials;
            f.account->setCredentials(again);
            QVERIFY(fetch(again));
            QVERIFY(again->ready());
            QCOMPARE(again->password(), QStringLiteral("access-or-password"));
            QCOMPARE(again->clientCertificate().isNull(), !withCertificate);
        }
    }

    void invalidateAndForget_data()
    {
        QTest::addColumn<bool>("withRefreshToken");
        QTest::addColumn<bool>("forget");
        QTest::addColumn<bool>("expectEntryKept");

        QTest::newRow("invalidate password") << false << false << false;
        QTest::newRow("invalidate with refresh token") << true << false << true;
        QTest::newRow("forget password") << false << true << false;
        QTest::newRow("forget with refresh token") << true << true << false;
    }

    void invalidateAndForget()
    {
        QFETCH(bool, withRefreshToken);
        QFETCH(bool, forget);
        QFETCH(bool, expectEntryKept);

        const TestCertificate &tc = TestCertificate::shared();
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw-1"), tc.certificate, tc.key);
        if (withRefreshToken)
            creds->_refreshToken = QStringLiteral("refresh-1");
        Fixture f = makeAccount(creds);
        f.creds->persist();
        QTRY_COMPARE_WITH_TIMEOUT(readKeychainEntry(f.key(QStringLiteral("alice"))).error, QKeychain::NoError, 20000);

        auto jar = f.account->networkAccessManager()->cookieJar();
        jar->setCookiesFromUrl({ QNetworkCookie("session", "abc") }, f.account->url());
        QCOMPARE(jar->cookiesForUrl(f.account->url()).size(), 1);

        if (forget)
            f.creds->forgetSensitiveData();
        else
            f.creds->invalidateToken();

        QVERIFY(!f.creds->ready());
        QCOMPARE(f.creds->password(), QString());
        QCOMPARE(f.creds->previousPassword(), forget ? QString() : QStringLiteral("pw-1"));
        QCOMPARE(f.creds->isUsingOAuth(), withRefreshToken && !forget);
        QCOMPARE(f.account->networkAccessManager()->cookieJar()->cookiesForUrl(f.account->url()).size(), 0);
        QCOMPARE(readKeychainEntry(f.key(QStringLiteral("alice"))).error,
            expectEntryKept ? QKeychain::NoError : QKeychain::EntryNotFound);
        // The certificate and key stay for the next login.
        QCOMPARE(readKeychainEntry(f.key(QStringLiteral("alice_clientCertificatePEM"))).error, QKeychain::NoError);
    }

    void invalidateWithoutUser()
    {
        Fixture f = makeAccount(new TestCredentials(QString(), QStringLiteral("pw")), QString());
        auto jar = f.account->networkAccessManager()->cookieJar();
        jar->setCookiesFromUrl({ QNetworkCookie("session", "abc") }, f.account->url());
        QTest::ignoreMessage(QtWarningMsg, "InvalidateToken: User is empty, bailing out!");
        f.creds->invalidateToken();
        QVERIFY(!f.creds->ready());
        QCOMPARE(f.creds->password(), QString());
        QCOMPARE(jar->cookiesForUrl(f.account->url()).size(), 1);
    }

    // What goes out on the wire, as the local server received it.
    void authorization_data()
    {
        QTest::addColumn<QString>("mode"); // "basic", "bearer", "none"
        QTest::addColumn<bool>("anonymous"); // request attribute User = true
        QTest::addColumn<bool>("otherOrigin"); // another port of the same host
        QTest::addColumn<bool>("urlUserInfo");
        QTest::addColumn<bool>("callerHeader");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray b = basic(QStringLiteral("alice"), QStringLiteral("pä:ss"));
        const QByteArray fromUrl = basic(QStringLiteral("bob"), QStringLiteral("urlpw"));
        QTest::newRow("basic") << "basic" << false << false << false << false << b;
        QTest::newRow("basic replaces the caller's header") << "basic" << false << false << false << true << b;
        QTest::newRow("bearer") << "bearer" << false << false << false << false << QByteArray("Bearer tok-1");
        QTest::newRow("basic, anonymous") << "basic" << true << false << false << false << QByteArray();
        QTest::newRow("bearer, anonymous") << "bearer" << true << false << false << false << QByteArray();
        QTest::newRow("basic, other origin") << "basic" << false << true << false << false << QByteArray();
        QTest::newRow("bearer, other origin") << "bearer" << false << true << false << false << QByteArray();
        QTest::newRow("no password, url user info") << "none" << false << false << true << false << fromUrl;
        QTest::newRow("no password, url user info, other origin")
            << "none" << false << true << true << false << fromUrl;
        QTest::newRow("url user info, anonymous") << "none" << true << false << true << false << QByteArray();
        QTest::newRow("password wins over url user info") << "basic" << false << false << true << false << b;
        QTest::newRow("no password") << "none" << false << false << false << false << QByteArray();
    }

    void authorization()
    {
        QFETCH(QString, mode);
        QFETCH(bool, anonymous);
        QFETCH(bool, otherOrigin);
        QFETCH(bool, urlUserInfo);
        QFETCH(bool, callerHeader);
        QFETCH(QByteArray, expected);

        const TestCertificate &tc = TestCertificate::shared();
        auto creds = mode == QLatin1String("none")
            ? new TestCredentials
            : new TestCredentials(QStringLiteral("alice"),
                mode == QLatin1String("bearer") ? QStringLiteral("tok-1") : QStringLiteral("pä:ss"), tc.certificate,
                tc.key);
        if (mode == QLatin1String("bearer"))
            creds->_refreshToken = QStringLiteral("r");
        Fixture f = makeAccount(creds);

        LocalHttpServer &target = otherOrigin ? _other : _http;
        QUrl url = target.url(f.account->url().path() + QStringLiteral("/file"));
        if (urlUserInfo) {
            url.setUserName(QStringLiteral("bob"));
            url.setPassword(QStringLiteral("urlpw"));
        }
        QNetworkRequest req;
        if (callerHeader)
            req.setRawHeader("Authorization", "Basic Y2FsbGVyOmhlYWRlcg==");
        if (anonymous)
            req.setAttribute(QNetworkRequest::User, true);
        target.clearRequests();
        std::unique_ptr<QNetworkReply> reply(send(f.account, url, req));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(target.requests().size(), 1);
        QCOMPARE(target.lastRequest().header("Authorization"), expected);

        // The client certificate goes to the account's own origin only, also on anonymous requests.
        const bool expectCertificate = mode != QLatin1String("none") && !otherOrigin;
        QCOMPARE(reply->request().sslConfiguration().localCertificate().isNull(), !expectCertificate);
        QCOMPARE(reply->request().sslConfiguration().privateKey().isNull(), !expectCertificate);
    }

    void managerOutlivesCredentials()
    {
        Fixture f = makeAccount(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        std::unique_ptr<QNetworkAccessManager> qnam(f.creds->createQNAM());
        f.account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        QUrl url = f.account->url();
        QNetworkRequest req(url);
        _http.clearRequests();
        std::unique_ptr<QNetworkReply> reply(qnam->get(req));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QVERIFY(!_http.lastRequest().hasHeader("Authorization"));
    }

    // A challenge is never answered: ready credentials cancel the reply and mark it refused, credentials
    // that are not ready let it fail as unauthenticated.
    void refusal_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("stillValid");

        QTest::newRow("ready, challenged")
            << true << "/challenge" << int(QNetworkReply::OperationCanceledError) << false;
        QTest::newRow("not ready, challenged")
            << false << "/challenge" << int(QNetworkReply::AuthenticationRequiredError) << false;
        QTest::newRow("ready, 404") << true << "/missing" << int(QNetworkReply::ContentNotFoundError) << true;
        QTest::newRow("ready, fine") << true << "/fine" << int(QNetworkReply::NoError) << true;
    }

    void refusal()
    {
        QFETCH(bool, ready);
        QFETCH(QString, path);
        QFETCH(int, error);
        QFETCH(bool, stillValid);

        Fixture f = makeAccount(
            ready ? new TestCredentials(QStringLiteral("alice"), QStringLiteral("wrong")) : new TestCredentials);
        QUrl url = f.account->url();
        url.setPath(url.path() + path);
        if (ready && path == QLatin1String("/challenge"))
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^Stop request: Authentication failed for .*/challenge$")));
        std::unique_ptr<QNetworkReply> reply(send(f.account, url));
        QVERIFY(reply->isFinished());
        QCOMPARE(int(reply->error()), error);
        QCOMPARE(f.creds->stillValid(reply.get()), stillValid);
        QCOMPARE(reply->property("verdane-authentication-failed").toBool(), ready && !stillValid);
    }

    // The token refresh against a scripted endpoint.
    void refresh_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("expectReady");
        QTest::addColumn<QString>("expectRefreshToken"); // "<null>": OAuth mode ended
        QTest::addColumn<QString>("expectPassword");

        QTest::newRow("valid") << 200
                               << QByteArray(
                                      R"({"access_token":"acc-2","refresh_token":"ref-2","token_type":"Bearer"})")
                               << true << "ref-2"
                               << "acc-2";
        QTest::newRow("valid, no new refresh token")
            << 200 << QByteArray(R"({"access_token":"acc-2","token_type":"Bearer"})") << true << "ref-1"
            << "acc-2";
        QTest::newRow("400 invalid_grant") << 400 << QByteArray(R"({"error":"invalid_grant"})") << false << "<null>"
                                           << "";
        QTest::newRow("401 invalid_client") << 401 << QByteArray(R"({"error":"invalid_client"})") << false << "<null>"
                                            << "";
        QTest::newRow("200 invalid_grant") << 200 << QByteArray(R"({"error":"invalid_grant"})") << false << "<null>"
                                           << "";
        QTest::newRow("no access token") << 200 << QByteArray(R"({"token_type":"Bearer"})") << false << "ref-1"
                                         << "";
        QTest::newRow("empty body") << 200 << QByteArray() << false << "ref-1"
                                    << "";
        QTest::newRow("500 with JSON error") << 500 << QByteArray(R"({"error":"server_error"})") << false << "ref-1"
                                             << "";
        QTest::newRow("503 not JSON") << 503 << QByteArray("<html>busy</html>") << false << "ref-1"
                                      << "";
    }

    void refresh()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, expectReady);
        QFETCH(QString, expectRefreshToken);
        QFETCH(QString, expectPassword);

        LocalHttpServer endpoint;
        QVERIFY(endpoint.start());
        endpoint.on(HttpScript::anyRequest, [&](const HttpRequest &req) {
            if (req.path().endsWith(QLatin1String("/index.php/apps/oauth2/api/v1/token"))) {
                return HttpResponse::json(body, status);
            }
            return HttpResponse::ok("ok");
        });

        auto creds = new TestCredentials;
        Fixture f = makeAccount(creds, QStringLiteral("alice"), endpoint.url());
        f.account->setCredentialSetting(QStringLiteral("oauth"), true);
        QVERIFY(writeKeychainEntry(f.key(QStringLiteral("alice")), "ref-1", false));

        // Loading an OAuth account reads the refresh token and refreshes at once.
        int emitted = 0;
        QVERIFY(fetch(f.creds, &emitted));
        QCOMPARE(emitted, 1);

        const QList<HttpRequest> requests = endpoint.requests();
        QCOMPARE(requests.size(), 1);
        const HttpRequest &post = requests.first();
        QCOMPARE(post.verb, QByteArray("POST"));
        QCOMPARE(post.path(), f.account->url().path() + QStringLiteral("/index.php/apps/oauth2/api/v1/token"));
        QCOMPARE(post.header("Authorization"), clientAuthorization());
        QCOMPARE(post.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(post.body, QByteArray("grant_type=refresh_token&refresh_token=ref-1"));

        QCOMPARE(f.creds->ready(), expectReady);
        QCOMPARE(f.creds->password(), expectPassword);
        if (expectRefreshToken == QLatin1String("<null>")) {
            QVERIFY(!f.creds->isUsingOAuth());
            QVERIFY(!f.creds->refreshAccessToken());
        } else {
            QCOMPARE(f.creds->_refreshToken, expectRefreshToken);
        }

        if (expectReady) {
            // The new refresh token (never the access token) is what the keychain keeps.
            QTRY_COMPARE_WITH_TIMEOUT(
                readKeychainEntry(f.key(QStringLiteral("alice"))).data, expectRefreshToken.toUtf8(), 20000);
            QUrl url = f.account->url();
            url.setPath(url.path() + QStringLiteral("/remote.php/webdav/"));
            std::unique_ptr<QNetworkReply> reply(send(f.account, url));
            QCOMPARE(endpoint.lastRequest().header("Authorization"), QByteArray("Bearer ") + expectPassword.toUtf8());
        } else {
            QCOMPARE(readKeychainEntry(f.key(QStringLiteral("alice"))).data, QByteArray("ref-1"));
        }
    }

    // After a failure that is not a refused grant, the next refresh waits before it asks again,
    // and reports through fetched() like any other.
    void refreshRetriesLater()
    {
        struct DelayGuard {
            int old = HttpCredentials::refreshRetryDelayMs();
            ~DelayGuard() { HttpCredentials::setRefreshRetryDelayMs(old); }
        } delayGuard;
        HttpCredentials::setRefreshRetryDelayMs(300);
        LocalHttpServer endpoint;
        QVERIFY(endpoint.start());
        int calls = 0;
        endpoint.on(HttpScript::anyRequest, [&](const HttpRequest &) {
            ++calls;
            if (calls == 1)
                return HttpResponse::withStatus(500, R"({"error":"server_error"})");
            return HttpResponse::ok(R"({"access_token":"acc-9","refresh_token":"ref-9"})", "application/json");
        });
        auto creds = new TestCredentials(QStringLiteral("alice"), QString());
        creds->_ready = false;
        creds->_refreshToken = QStringLiteral("ref-1");
        Fixture f = makeAccount(creds, QStringLiteral("alice"), endpoint.url());

        QSignalSpy fetched(f.creds, &AbstractCredentials::fetched);
        QVERIFY(f.creds->refreshAccessToken());
        QVERIFY(fetched.wait(20000));
        QVERIFY(!f.creds->ready());
        QCOMPARE(f.creds->_refreshToken, QStringLiteral("ref-1"));

        QElapsedTimer timer;
        timer.start();
        QVERIFY(f.creds->refreshAccessToken());
        QVERIFY(f.creds->refreshAccessToken()); // joins the pending one
        QVERIFY(fetched.wait(20000));
        QVERIFY(timer.elapsed() >= 250);
        QCOMPARE(fetched.count(), 2);
        QCOMPARE(calls, 2);
        QVERIFY(f.creds->ready());
        QCOMPARE(f.creds->password(), QStringLiteral("acc-9"));
    }

    // Against the loopback server's real token endpoint, whose refresh tokens are single-use: two
    // refresh calls in a row make one request, and the new bearer token is accepted.
    void refreshAgainstTestServer()
    {
        TestServer server;
        TestServer::Options options;
        options.extraArguments << QStringLiteral("--oauth-client")
                               << Theme::instance()->oauthClientId() + QLatin1Char(':')
                + Theme::instance()->oauthClientSecret();
        QVERIFY2(server.start(options), qPrintable(server.errorString()));

        // Obtain a first token pair the way the login does: an authorization code.
        const QJsonValue code = server.control(QStringLiteral("oauth-code"),
            QJsonObject { { "user", server.login() }, { "client_id", Theme::instance()->oauthClientId() } });
        QVERIFY(code.isObject());
        QNetworkAccessManager plain;
        QNetworkRequest tokenReq(server.url(QStringLiteral("index.php/apps/oauth2/api/v1/token")));
        tokenReq.setRawHeader("Authorization", clientAuthorization());
        tokenReq.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
        std::unique_ptr<QNetworkReply> tokenReply(plain.post(tokenReq,
            "grant_type=authorization_code&code="
                + code.toObject().value(QStringLiteral("code")).toString().toLatin1()));
        QSignalSpy tokenDone(tokenReply.get(), &QNetworkReply::finished);
        QVERIFY(tokenDone.wait(20000));
        const QJsonObject tokens = QJsonDocument::fromJson(tokenReply->readAll()).object();
        QVERIFY(!tokens.value(QStringLiteral("refresh_token")).toString().isEmpty());

        auto creds = new TestCredentials(server.login(), QString());
        creds->_ready = false;
        creds->_refreshToken = tokens.value(QStringLiteral("refresh_token")).toString();
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        AccountManager::setId(account.data(), QStringLiteral("ts"));
        account->setCredentials(creds);

        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        QVERIFY(creds->refreshAccessToken());
        QVERIFY(creds->refreshAccessToken());
        QVERIFY(fetched.wait(20000));
        QVERIFY(creds->ready());
        QVERIFY(creds->isUsingOAuth());
        QVERIFY(creds->_refreshToken != tokens.value(QStringLiteral("refresh_token")).toString());

        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("PROPFIND", server.davUrl()));
        QSignalSpy propfindDone(reply.get(), &QNetworkReply::finished);
        QVERIFY(propfindDone.wait(20000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
        QCOMPARE(fetched.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestHttpCredentials)
#include "tst_httpcredentials.moc"
