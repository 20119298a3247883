/*
 * Drives Account against a local HTTP server and made-up https addresses, checking what goes on
 * the wire, how the TLS configuration reaches a request, how URLs, names and version numbers are
 * derived, and who owns the network manager and the cookie jar. Qt Test runs initTestCase before
 * the tests, so the server is already listening and answering when a test builds a URL from it. A
 * slot with a matching _data slot runs once per row. Accounts are built afresh in each test; the
 * server and its request log are shared, so a test that counts requests has to clear the log
 * first.
 */
#include "abstractcredentials.h"
#include "account.h"
#include "cookiejar.h"
#include "dummycredentials.h"
#include "fakecredentials.h"
#include "localhttpserver.h"
#include "testcertificate.h"
#include "utility.h"

#include "testcertificate.h"
#include <QBuffer>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>

#include <QtTest>

#include <memory>

// The account registry assigns ids; it is a friend of the account. This stand-in gives the tests
// the same access.
namespace Brelo {
// The class name and namespace have to match the friend declaration in Account, otherwise these
// direct writes to its members do not compile. Nothing is emitted or checked on the way.
class AccountManager {
public:
    // The id ends up in file names: "0" makes cookieJarPath() end in /cookies0.db.
    static void setId(Account *account, const QString &id) { account->_id = id; }
    // Replaces the whole map rather than merging into it, so entries written earlier are gone.
    static void setSettings(Account *account, const QVariantMap &map) { account->_settingsMap = map; }
};
}

using namespace Brelo;

namespace {
AccountPtr makeAccount(const QUrl &url, const QString &user = QStringLiteral("alice"))
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    auto creds = new DummyCredentials;
    creds->_user = user;
    account->setCredentials(creds);
    return account;
}

// Domain and path must match the server's URL or the cookie is not sent: the domain is the address
// the server listens on, and "/" covers all of its paths.
QNetworkCookie persistentCookie(const QByteArray &name, const QByteArray &value)
{
    QNetworkCookie c(name, value);
    c.setDomain(QStringLiteral("127.0.0.1"));
    c.setPath(QStringLiteral("/"));
    // Qt treats a cookie without an expiration date as a session cookie. One day ahead makes it
    // persistent and keeps it valid for the whole run.
    c.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    return c;
}
}

// The private slots are the test functions. httpsUrl() stands among them but is not run as a test,
// because Qt Test only picks slots that return void and take no arguments.
class TestAccount : public QObject {
    Q_OBJECT

    LocalHttpServer _server;

private slots:
    void initTestCase()
    {
        // Needed for QSignalSpy to record a signal argument of this type;
        // newCredentialsKeepCookies reads one back. The string must match the way the signal
        // spells the type.
        qRegisterMetaType<AbstractCredentials *>("AbstractCredentials*");
        QVERIFY(_server.start());
        // One handler serves all paths, so tests can request made-up ones such as /x or /c without
        // registering them.
        _server.on(
            HttpScript::anyRequest, [](const HttpRequest &r) { return HttpResponse::ok("answer to " + r.verb); });
    }

    // Pairs a verb and the presence of a body with the operation Qt should report. GET, HEAD and
    // DELETE map to Qt's own operations only without a body, POST with or without one, PUT here
    // with one; the remaining rows are custom operations.
    void sendRawRequestVerbs_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<bool>("withBody");
        QTest::addColumn<int>("operation");

        QTest::newRow("HEAD") << QByteArray("HEAD") << false << int(QNetworkAccessManager::HeadOperation);
        QTest::newRow("GET") << QByteArray("GET") << false << int(QNetworkAccessManager::GetOperation);
        QTest::newRow("POST") << QByteArray("POST") << true << int(QNetworkAccessManager::PostOperation);
        // A missing body does not turn POST into a custom operation; the server then has to see an
        // empty body.
        QTest::newRow("POST without body") << QByteArray("POST") << false << int(QNetworkAccessManager::PostOperation);
        QTest::newRow("PUT") << QByteArray("PUT") << true << int(QNetworkAccessManager::PutOperation);
        QTest::newRow("DELETE") << QByteArray("DELETE") << false << int(QNetworkAccessManager::DeleteOperation);
        // Qt 5's get() has no parameter for a body, so a GET that carries one can only go out as a
        // custom request. The same holds for HEAD.
        QTest::newRow("GET with body is custom")
            << QByteArray("GET") << true << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("HEAD with body is custom")
            << QByteArray("HEAD") << true << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("DELETE with body is custom")
            << QByteArray("DELETE") << true << int(QNetworkAccessManager::CustomOperation);
        // Verbs are matched by case: "get" is not taken for GET, and the test expects it to reach
        // the server still in lower case.
        QTest::newRow("lower-case get is custom")
            << QByteArray("get") << false << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("PROPFIND") << QByteArray("PROPFIND") << true << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("MKCOL") << QByteArray("MKCOL") << false << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("MOVE") << QByteArray("MOVE") << false << int(QNetworkAccessManager::CustomOperation);
    }

    // Through the account's own manager onto the wire: the verb, body and common headers the
    // server sees.
    void sendRawRequestVerbs()
    {
        QFETCH(QByteArray, verb);
        QFETCH(bool, withBody);
        QFETCH(int, operation);

        AccountPtr account = makeAccount(_server.url(QStringLiteral("/sub")));
        // Qt reads the device while it sends, so the buffer lives in the test's own scope, beyond
        // the wait for the reply.
        QBuffer body;
        body.setData("request body");
        QNetworkRequest request;
        request.setRawHeader("Depth", "1");
        if (withBody)
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        // The log still holds the requests of earlier rows. Without this the count of 1 below
        // would hold for the first row at best.
        _server.clearRequests();
        QNetworkReply *reply = account->sendRawRequest(
            verb, _server.url(QStringLiteral("/sub/remote.php/webdav/")), request, withBody ? &body : nullptr);
        QVERIFY(reply);
        QCOMPARE(int(reply->operation()), operation);
        if (verb == "HEAD" && withBody) {
            // A custom HEAD waits for a body that a HEAD answer never has; what was sent is what counts.
            QTRY_COMPARE_WITH_TIMEOUT(_server.requests().size(), 1, 10000);
            // Ends the reply, which would otherwise stay open waiting. Its request() can still be
            // read afterwards.
            reply->abort();
        } else {
            // Creating the spy after the request was sent loses nothing: the reply finishes from
            // the event loop, which first runs inside wait().
            QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(10000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
        }

        QCOMPARE(_server.requests().size(), 1);
        const HttpRequest sent = _server.lastRequest();
        QCOMPARE(sent.verb, verb);
        QCOMPARE(sent.path(), QStringLiteral("/sub/remote.php/webdav/"));
        QCOMPARE(sent.body, withBody ? QByteArray("request body") : QByteArray());
        QCOMPARE(sent.header("Depth"), QByteArray("1"));
        QCOMPARE(sent.header("User-Agent"), Utility::userAgentString());
        QCOMPARE(sent.header("Accept"), QByteArray("*/*"));
        QCOMPARE(sent.header("X-Request-ID").size(), 36);
        // This row passes application/octet-stream in its request, yet text/xml has to arrive: for
        // PROPFIND the account's content type replaces the caller's.
        if (verb == "PROPFIND")
            QCOMPARE(sent.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));

        // Plain HTTP goes without the account's TLS settings, which would only load Qt's TLS
        // layer (a few MiB) for nothing: the request keeps Qt's defaults.
        QVERIFY(reply->request().sslConfiguration().testSslOption(QSsl::SslOptionDisableSessionPersistence));
        delete reply;
    }

    // An https address of this machine where nothing answers in TLS: the request is made and
    // can be looked at, and fails at once.
    QUrl httpsUrl(const QString &path = QString(), int portOffset = 0) const
    {
        // Host and path stay as they are; scheme and port change. With the server on port 40000,
        // an offset of 1 gives port 40001, which is another origin on the same host.
        QUrl url = _server.url(path);
        url.setScheme(QStringLiteral("https"));
        url.setPort(url.port() + portOffset);
        return url;
    }

    // Looks at the configuration the reply carries, so no handshake has to succeed. The options
    // are "disable" flags: false means the feature is on.
    void httpsRequestsReuseSessions()
    {
        AccountPtr account = makeAccount(httpsUrl());
        // Declared after the account and so destroyed before it. The reply is a child of the
        // account's manager; in the opposite order the manager would delete it first and the
        // unique_ptr would delete it again.
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", httpsUrl(QStringLiteral("/x"))));
        QVERIFY(reply);
        const QSslConfiguration conf = reply->request().sslConfiguration();
        QVERIFY(!conf.testSslOption(QSsl::SslOptionDisableSessionTickets));
        QVERIFY(!conf.testSslOption(QSsl::SslOptionDisableSessionSharing));
        // Qt's defaults have this flag set. That makes it the mark that tells an account
        // configuration from an untouched one, and the plain HTTP check in sendRawRequestVerbs
        // relies on the same difference.
        QVERIFY(!conf.testSslOption(QSsl::SslOptionDisableSessionPersistence));
    }

    void storedSslConfigurationIsUsed()
    {
        AccountPtr account = makeAccount(httpsUrl());
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Any depth other than Qt's default of 0 would do; 7 is easy to recognise when it comes
        // back from the reply.
        conf.setPeerVerifyDepth(7);
        account->setSslConfiguration(conf);
        QCOMPARE(account->getOrCreateSslConfig().peerVerifyDepth(), 7);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", httpsUrl(QStringLiteral("/x"))));
        QCOMPARE(reply->request().sslConfiguration().peerVerifyDepth(), 7);

        // A reset goes back to the defaults, with session reuse.
        account->resetSslConfiguration();
        std::unique_ptr<QNetworkReply> again(account->sendRawRequest("GET", httpsUrl(QStringLiteral("/x"))));
        QCOMPARE(again->request().sslConfiguration().peerVerifyDepth(),
            QSslConfiguration::defaultConfiguration().peerVerifyDepth());
        QVERIFY(!again->request().sslConfiguration().testSslOption(QSsl::SslOptionDisableSessionTickets));
    }

    // A client certificate tells a server who the user is, so it may go to the account's own
    // origin only. Both the certificate and its private key have to be missing from a request to
    // another origin.
    void clientCertificateOnlyToOwnOrigin()
    {
        AccountPtr account = makeAccount(httpsUrl());
        const TestCertificate &cert = TestCertificate::shared();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(cert.certificate);
        conf.setPrivateKey(cert.key);
        account->setSslConfiguration(conf);

        std::unique_ptr<QNetworkReply> own(account->sendRawRequest("GET", httpsUrl(QStringLiteral("/x"))));
        QCOMPARE(own->request().sslConfiguration().localCertificate(), cert.certificate);

        // The offset changes nothing but the port. A comparison of host names alone would take
        // this for the account's own server.
        std::unique_ptr<QNetworkReply> foreign(account->sendRawRequest("GET", httpsUrl(QStringLiteral("/x"), 1)));
        QVERIFY(foreign->request().sslConfiguration().localCertificate().isNull());
        QVERIFY(foreign->request().sslConfiguration().privateKey().isNull());
    }

    // The old paths have no leading slash and the new ones do; davPath() has to return them just
    // so, and the test evens out the difference when it builds the full URL.
    void davPath_data()
    {
        QTest::addColumn<QVariantMap>("caps");
        QTest::addColumn<bool>("nonShib");
        QTest::addColumn<QString>("davUser");
        QTest::addColumn<QString>("path");

        // The "chunking" entry with value "1.0" under "dav" is what switches the account to the
        // per-user path.
        const QVariantMap ng { { "dav", QVariantMap { { "chunking", "1.0" } } } };
        QTest::newRow("default") << QVariantMap() << false << ""
                                 << "remote.php/webdav/";
        QTest::newRow("non-shib") << QVariantMap() << true << ""
                                  << "remote.php/nonshib-webdav/";
        QTest::newRow("new chunking, login name") << ng << false << ""
                                                  << "/remote.php/dav/files/alice/";
        // The id given by setDavUser takes the place of the login name "alice" in the path.
        QTest::newRow("new chunking, server user id") << ng << false << "u-42"
                                                      << "/remote.php/dav/files/u-42/";
    }

    void davPath()
    {
        QFETCH(QVariantMap, caps);
        QFETCH(bool, nonShib);
        QFETCH(QString, davUser);
        QFETCH(QString, path);
        if (!qEnvironmentVariableIsEmpty("VERDANE_CHUNKING_NG"))
            QSKIP("the chunking override is set in the environment");

        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example/sub")));
        account->setCapabilities(caps);
        account->setNonShib(nonShib);
        // With an empty column the setter is not called at all, so the row tests the fallback to
        // the user name held by the credentials.
        if (!davUser.isEmpty())
            account->setDavUser(davUser);
        QCOMPARE(account->davPath(), path);
        QCOMPARE(account->davUrl().toString(),
            QStringLiteral("https://cloud.example/sub/") + (path.startsWith('/') ? path.mid(1) : path));
    }

    // The URL is kept between calls: each of its inputs changing gives the new one at once,
    // the user the credentials hold too, which the account is not told of.
    void davUrlFollowsItsInputs()
    {
        if (!qEnvironmentVariableIsEmpty("VERDANE_CHUNKING_NG"))
            QSKIP("the chunking override is set in the environment");
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example/sub")));
        // The cast holds because makeAccount installs DummyCredentials. The pointer is kept so
        // that the user can be changed further down without going through the account.
        auto *creds = static_cast<DummyCredentials *>(account->credentials());
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://cloud.example/sub/remote.php/webdav/"));
        // Asking again with nothing changed has to give the same URL, not one with the path
        // appended twice.
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://cloud.example/sub/remote.php/webdav/"));

        account->setUrl(QUrl(QStringLiteral("https://other.example:8443")));
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://other.example:8443/remote.php/webdav/"));
        // The steps build on each other without a reset: the new host stays in force here, and
        // this flag stays set until it is cleared at the end.
        account->setNonShib(true);
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://other.example:8443/remote.php/nonshib-webdav/"));
        // The non-shib flag is still on, so this also shows that the per-user path takes
        // precedence over it.
        account->setCapabilities({ { "dav", QVariantMap { { "chunking", "1.0" } } } });
        QCOMPARE(
            account->davUrl().toString(), QStringLiteral("https://other.example:8443/remote.php/dav/files/alice/"));
        // Written straight into the credentials, with no signal or setter involved. A kept URL
        // that is not checked against the current user would still say alice.
        creds->_user = QStringLiteral("bob");
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://other.example:8443/remote.php/dav/files/bob/"));
        // An explicit DAV user wins over the credentials' "bob".
        account->setDavUser(QStringLiteral("u-7"));
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://other.example:8443/remote.php/dav/files/u-7/"));
        // Both resets are needed to get back to the default path. The DAV user u-7 stays set but
        // plays no part in that path.
        account->setCapabilities({});
        account->setNonShib(false);
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://other.example:8443/remote.php/webdav/"));
    }

    // The port is part of the name only when it is not the usual one: 443 with https and 80 with
    // http are dropped, 8443 is kept. The URL's path never appears.
    void displayName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("no port") << "https://cloud.example/sub"
                                 << "alice@cloud.example";
        QTest::newRow("443") << "https://cloud.example:443"
                             << "alice@cloud.example";
        QTest::newRow("80") << "http://cloud.example:80"
                            << "alice@cloud.example";
        QTest::newRow("8443") << "https://cloud.example:8443/"
                              << "alice@cloud.example:8443";
    }

    void displayName()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(makeAccount(QUrl(url))->displayName(), name);
    }

    // The visible host replaces only the host part of links meant for people: scheme, port 8443
    // and /sub are kept. url() still gives the internal host.
    void userVisibleHostAndPrivateLink()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://internal.lan:8443/sub")));
        account->setUserVisibleHost(QStringLiteral("public.example"));
        QCOMPARE(account->url().host(), QStringLiteral("internal.lan"));
        QCOMPARE(account->deprecatedPrivateLinkUrl("1234").toString(),
            QStringLiteral("https://public.example:8443/sub/index.php/f/1234"));
    }

    // A part that is missing, empty or not a number counts as 0, and parts after the third are
    // dropped. "10.x.2" thus packs to 10 * 65536 + 0 * 256 + 2 = 655362.
    void serverVersionInt_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("packed");
        QTest::addColumn<bool>("rootEtagChanges");
        QTest::newRow("8.1.3") << "8.1.3" << Account::makeServerVersion(8, 1, 3) << true;
        QTest::newRow("9") << "9" << Account::makeServerVersion(9, 0, 0) << true;
        QTest::newRow("fourth part ignored") << "8.0.9.1" << Account::makeServerVersion(8, 0, 9) << false;
        QTest::newRow("empty") << "" << 0 << false;
        QTest::newRow("not numeric") << "abc" << 0 << false;
        QTest::newRow("bad middle part") << "10.x.2" << Account::makeServerVersion(10, 0, 2) << true;
        // This row and the next sit on either side of the limit: 8.0.255 packs to 524543 and 8.1.0
        // to 524544, and rootEtagChanges turns true between them. 255 is also the largest last
        // part that does not run into the middle one.
        QTest::newRow("8.0.255") << "8.0.255" << Account::makeServerVersion(8, 0, 255) << false;
        QTest::newRow("8.1.0") << "8.1.0" << Account::makeServerVersion(8, 1, 0) << true;
        // The empty middle part must keep its place. If it were skipped, the 4 would move up and
        // give 16.4.0 instead of 16.0.4.
        QTest::newRow("empty parts") << "16..4" << Account::makeServerVersion(16, 0, 4) << true;
    }

    void serverVersionInt()
    {
        QFETCH(QString, version);
        QFETCH(int, packed);
        QFETCH(bool, rootEtagChanges);
        AccountPtr account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), packed);
        QCOMPARE(account->rootEtagChangesNotOnlySubFolderEtags(), rootEtagChanges);
        // Holds for each row, including the empty and unreadable versions that pack to 0: an
        // unknown version is not reported as unsupported.
        QVERIFY(!account->serverVersionUnsupported());
        // The rows get their expected values from makeServerVersion itself, so a changed packing
        // would go unnoticed there. This fixed sum, 524288 + 256 + 3 = 524547, pins it down.
        QCOMPARE(Account::makeServerVersion(8, 1, 3), (8 << 16) + (1 << 8) + 3);
    }

    // Setting the version it already has emits nothing, hence one signal after two calls.
    void serverVersionChangedSignal()
    {
        AccountPtr account = Account::create();
        QSignalSpy spy(account.data(), &Account::serverVersionChanged);
        account->setServerVersion(QStringLiteral("10.0.1"));
        account->setServerVersion(QStringLiteral("10.0.1"));
        QCOMPARE(spy.count(), 1);
        account->setServerVersion(QStringLiteral("11.0.0"));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).value<Account *>(), account.data());
        QCOMPARE(spy.at(1).at(1).toString(), QStringLiteral("10.0.1")); // previous second
        QCOMPARE(spy.at(1).at(2).toString(), QStringLiteral("11.0.0")); // new third
    }

    // Lookup goes in two steps: the entry belonging to the current credentials first, then the
    // bare name. With no credentials set, a read gives an invalid QVariant.
    void credentialSetting()
    {
        AccountPtr account = Account::create();
        QVERIFY(!account->credentialSetting(QStringLiteral("user")).isValid());
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("ignored"));
        account->setCredentials(new DummyCredentials);

        // Puts in an entry under the bare name, which the next read can find only through the
        // second step.
        AccountManager::setSettings(account.data(), { { "user", "bare" } });
        QCOMPARE(account->credentialSetting(QStringLiteral("user")), QVariant(QStringLiteral("bare")));
        // Stored beside the bare entry, not over it: the value hides "bare" for now, and "bare" is
        // back once this one is cleared.
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("prefixed"));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")), QVariant(QStringLiteral("prefixed")));
        // A null string takes the override away instead of hiding the bare entry behind an empty
        // value.
        account->setCredentialSetting(QStringLiteral("user"), QString());
        QCOMPARE(account->credentialSetting(QStringLiteral("user")), QVariant(QStringLiteral("bare")));
        QCOMPARE(account->credentialSetting(QStringLiteral("absent")), QVariant(QString()));
    }

    // The id is part of the file name, so accounts with different ids do not share a cookie file.
    void cookieJarPath()
    {
        AccountPtr account = Account::create();
        AccountManager::setId(account.data(), QStringLiteral("0"));
        QVERIFY(account->cookieJarPath().endsWith(QLatin1String("/cookies0.db")));
        QVERIFY(
            account->cookieJarPath().startsWith(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)));
    }

    // New credentials bring a new network manager, while the cookie jar has to move over from the
    // old one with its contents and its ownership.
    void newCredentialsKeepCookies()
    {
        AccountPtr account = makeAccount(_server.url());
        auto jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar());
        QVERIFY(jar);
        jar->setAllCookies({ persistentCookie("sid", "one") });
        // A QPointer turns null when its object is deleted, which lets the test watch the old
        // manager's lifetime without extending it. The shared pointer on the next line is what
        // extends it.
        QPointer<QNetworkAccessManager> oldManager = account->networkAccessManager();
        QSharedPointer<QNetworkAccessManager> holder = account->sharedNetworkAccessManager();

        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        auto creds = new DummyCredentials;
        account->setCredentials(creds);
        QVERIFY(account->networkAccessManager() != oldManager);
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        // A manager deletes its child jar when it goes. Were the jar still a child of the old
        // manager, dropping the holder below would destroy it under the new one.
        QCOMPARE(jar->parent(), account->networkAccessManager());

        // A holder keeps the replaced manager alive; once dropped it goes, and the jar stays.
        QTest::qWait(0);
        // The qWait before this lets the event loop run, so a deletion already scheduled would
        // have shown by now.
        QVERIFY(oldManager);
        holder.reset();
        QTRY_VERIFY(!oldManager);
        QCOMPARE(jar->allCookies().size(), 1);

        // The cookie goes out on the next request.
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", _server.url(QStringLiteral("/c"))));
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(10000));
        QCOMPARE(_server.lastRequest().header("Cookie"), QByteArray("sid=one"));

        // The signal has to come through the credentials set last, and the count is read right
        // away, so it is emitted during this call.
        creds->fetchFromKeychain();
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(fetched.at(0).at(0).value<AbstractCredentials *>(), creds);
    }

    // The same rule as for new credentials, with the manager replaced on request. The old pointer
    // is only compared, not dereferenced, since its object may be gone.
    void resetNetworkAccessManagerKeepsJar()
    {
        AccountPtr account = makeAccount(_server.url());
        QNetworkCookieJar *jar = account->networkAccessManager()->cookieJar();
        QNetworkAccessManager *old = account->networkAccessManager();
        account->resetNetworkAccessManager();
        QVERIFY(account->networkAccessManager() != old);
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(jar->parent(), account->networkAccessManager());
    }

    void clearAndLendCookieJar()
    {
        AccountPtr account = makeAccount(_server.url());
        auto jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar());
        jar->setAllCookies({ persistentCookie("a", "1") });

        QNetworkAccessManager guest;
        // QNetworkAccessManager::setCookieJar makes the manager the jar's parent. Lending has to
        // leave the account's manager as parent, because the guest is destroyed first at the end
        // of this test and would take the jar with it.
        account->lendCookieJarTo(&guest);
        QCOMPARE(guest.cookieJar(), jar);
        QCOMPARE(jar->parent(), account->networkAccessManager());

        // Created after the cookies were set and the jar was lent, so the one signal counted is
        // due to clearCookieJar alone.
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        account->clearCookieJar();
        QVERIFY(jar->allCookies().isEmpty());
        QCOMPARE(saved.count(), 1);
        QCOMPARE(saved.at(0).at(0).value<Account *>(), account.data());
    }

    // The end-to-end member must not keep its own account alive.
    void accountIsFreedWhenLastHolderGoes()
    {
        AccountPtr account = makeAccount(_server.url());
        // The strong pointer returned here is a temporary that ends with the statement, so the
        // local variable is the sole holder again before the reset.
        QCOMPARE(account->e2e()->account(), account);
        QCOMPARE(account->sharedFromThis(), account);
        // Two watchers: the weak pointer shows that the last strong reference went, the QPointer
        // that the QObject was really destroyed.
        QWeakPointer<Account> weak = account;
        QPointer<Account> object = account.data();
        account.reset();
        QVERIFY(weak.isNull());
        QVERIFY(!object);
    }

    void accountPtrThroughQueuedSignal()
    {
        // A queued connection looks up argument types by name, so AccountPtr has to be registered
        // under this spelling. The QVariant round trip then checks that a copy still points to the
        // same account.
        QVERIFY(QMetaType::type("AccountPtr") != QMetaType::UnknownType);
        AccountPtr account = Account::create();
        QVariant v = QVariant::fromValue(account);
        QCOMPARE(v.value<AccountPtr>(), account);
    }
};

// Creates a QCoreApplication without a GUI, which is enough for the event loop the network needs.
// The moc file is included after it because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
