// The OAuth2 loopback login: the test plays the browser against the listener, the token endpoint
// is scripted through the fake access manager or served by the loopback test server.

#include "account.h"
#include "browserstandin.h"
#include "configfile.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "httpcredentialsgui.h"
#include "oauth.h"
#include "testserver.h"
#include "theme.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

using namespace Brelo;

namespace {

// Runs the authorisation code login with the test in the browser's place. The flow opens a link,
// from which the test takes the listener's port and the state, and the test then sends the
// redirect to that port itself. The flow trades the code at the token endpoint, answers the
// waiting browser connection and emits its result. Checks therefore look at the HTTP answer, the
// requests the server recorded and the result signal. Most tests use the scripted server in
// Fixture; the last one repeats the login against a running test server.
const QString tokenPath = QStringLiteral("/sub/index.php/apps/oauth2/api/v1/token");

// A complete reply that leads to a successful login. Tests that need a deviation change one field
// of a copy, so the row fails or succeeds because of that field alone.
QJsonObject goodTokens(const QString &user = QStringLiteral("alice"))
{
    return QJsonObject { { "access_token", "at-1" }, { "refresh_token", "rt-1" }, { "token_type", "Bearer" },
        { "user_id", user } };
}

// The redirect address is itself a percent-encoded value inside the link's query. It has to be
// fully decoded before QUrl can split it, so that localhost with port 41000 yields 41000.
quint16 portOf(const QUrl &authorisationLink)
{
    return quint16(
        QUrl(QUrlQuery(authorisationLink).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port());
}

// The state goes back into a raw request, hence the conversion to bytes.
QByteArray stateOf(const QUrl &authorisationLink)
{
    return QUrlQuery(authorisationLink).queryItemValue(QStringLiteral("state")).toLatin1();
}

QByteArray redirectRequest(const QByteArray &state, const QByteArray &code = "abc123")
{
    return BrowserStandIn::getRequest("/?code=" + code + "&state=" + state);
}

QByteArray statusLine(const QByteArray &answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

// The offset of 4 skips the two line breaks that separate headers and body. Callers check the
// status line first, so the separator can be expected.
QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

}

class TestOAuth : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

    // Members are destroyed in reverse order: the spy first, then the flow, and the account and
    // server after it. The flow holds a plain pointer to the account, so it must stay declared
    // below it.
    struct Fixture {
        FakeServer server;
        AccountPtr account;
        BrowserStandIn browser;
        std::unique_ptr<OAuth> flow;
        std::unique_ptr<QSignalSpy> results;

        // The expected user and the spy are both set up before start(), so no result can be
        // missed. Without a name setExpectedUser() is not called and the flow accepts whoever logs
        // in.
        explicit Fixture(const QString &expectedUser = QString())
        {
            account = makeFakeAccount(&server);
            flow.reset(new OAuth(account.data(), nullptr));
            if (!expectedUser.isNull())
                flow->setExpectedUser(expectedUser);
            results.reset(new QSignalSpy(flow.get(), &OAuth::result));
        }
        // port() and state() read the last opened link, so they mean something only after this has
        // returned true.
        bool start()
        {
            flow->start();
            return browser.waitForOpened() && flow->isListening();
        }
        quint16 port() const { return portOf(browser.last()); }
        QByteArray state() const { return stateOf(browser.last()); }
        int tokenRequests() const
        {
            int n = 0;
            // Adds the comparison as 0 or 1, so other requests to the fake server do not count.
            for (const HttpRequest &r : server.requests())
                n += r.url.path() == tokenPath;
            return n;
        }
    };

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        ConfigFile::setConfDir(_confDir.path());
    }

    void testAuthorisationLink()
    {
        Fixture anyone;
        QVERIFY(anyone.start());
        const QUrl link = anyone.browser.last();
        QCOMPARE(link, anyone.flow->authorisationLink());
        QCOMPARE(link.path(), QStringLiteral("/sub/index.php/apps/oauth2/authorize"));
        const QUrlQuery query(link);
        // Exactly response_type, client_id, redirect_uri and state. The user comes in as a fifth
        // item only when one is expected.
        QCOMPARE(query.queryItems().size(), 4);
        QCOMPARE(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(query.queryItemValue(QStringLiteral("client_id")), Theme::instance()->oauthClientId());
        // The port in the link has to be the one the listener really got, because the browser is
        // sent back there.
        QCOMPARE(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
            QStringLiteral("http://localhost:%1").arg(anyone.port()));
        // A lower bound on the length, since the state has to be hard to guess.
        QVERIFY(anyone.state().size() >= 32);
        QVERIFY(!query.hasQueryItem(QStringLiteral("user")));

        // The first flow is still listening here, so two logins run side by side, each with its
        // own listener.
        Fixture alice(QStringLiteral("alice"));
        QVERIFY(alice.start());
        QCOMPARE(QUrlQuery(alice.browser.last()).queryItemValue(QStringLiteral("user")), QStringLiteral("alice"));
        // Each login has its own state: an old or foreign redirect cannot complete this one.
        QVERIFY(alice.state() != anyone.state());
    }

    void testRedirectRequests_data()
    {
        QTest::addColumn<QList<QByteArray>>("parts"); // "STATE" stands for the flow's state
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("exchanged");

        // The empty line at the end completes the request header.
        const QByteArray tail = " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        QTest::newRow("code and state") << QList<QByteArray> { "GET /?code=abc123&state=STATE" + tail }
                                        << QByteArray("HTTP/1.1 200 OK") << true;
        QTest::newRow("state first, more parameters")
            << QList<QByteArray> { "GET /?state=STATE&code=abc123&scope=all" + tail } << QByteArray("HTTP/1.1 200 OK")
            << true;
        // The cut goes through the parameter name and not through the placeholder, because the
        // placeholder is replaced in each part separately.
        QTest::newRow("split across writes") << QList<QByteArray> { "GET /?code=abc123&sta", "te=STATE" + tail }
                                             << QByteArray("HTTP/1.1 200 OK") << true;
        // The two refusals differ: a request shaped like the redirect whose state is missing or
        // wrong gets 400, anything that does not look like the redirect gets 404.
        QTest::newRow("code alone") << QList<QByteArray> { "GET /?code=abc123" + tail }
                                    << QByteArray("HTTP/1.1 400 Bad Request") << false;
        QTest::newRow("wrong state") << QList<QByteArray> { "GET /?code=abc123&state=0123456789abcdef" + tail }
                                     << QByteArray("HTTP/1.1 400 Bad Request") << false;
        // A hyphen does not fit the form expected of a code, so this counts as no redirect at all,
        // although the state is right.
        QTest::newRow("hyphen in code") << QList<QByteArray> { "GET /?code=abc-123&state=STATE" + tail }
                                        << QByteArray("HTTP/1.1 404 Not Found") << false;
        QTest::newRow("POST") << QList<QByteArray> { "POST /?code=abc123&state=STATE" + tail }
                              << QByteArray("HTTP/1.1 404 Not Found") << false;
        QTest::newRow("favicon") << QList<QByteArray> { "GET /favicon.ico" + tail }
                                 << QByteArray("HTTP/1.1 404 Not Found") << false;
    }

    void testRedirectRequests()
    {
        QFETCH(QList<QByteArray>, parts);
        QFETCH(QByteArray, status);
        QFETCH(bool, exchanged);

        Fixture f;
        // Scripted for the refused rows too. An exchange that should not happen would then succeed
        // and show up in the request count.
        f.server.on("POST", tokenPath, HttpResponse::json(goodTokens()));
        QVERIFY(f.start());
        // The state exists only once the flow has started, so the rows carry a placeholder that is
        // filled in here.
        for (QByteArray &part : parts)
            part.replace("STATE", f.state());

        const QByteArray answer = BrowserStandIn::exchange(f.port(), parts);
        QCOMPARE(statusLine(answer), status);
        QCOMPARE(f.tokenRequests(), exchanged ? 1 : 0);
        // A refused request must not end the login, or any stray request to the port, such as one
        // for a favicon, could break it.
        if (!exchanged) {
            // Not the redirect: the flow goes on waiting for it.
            QCOMPARE(f.results->count(), 0);
            QVERIFY(f.flow->isListening());
            return;
        }

        const HttpRequest token = f.server.requests().last();
        // HTTP Basic authentication: client id and secret joined by a colon, then encoded as
        // Base64.
        QCOMPARE(token.header("Authorization"),
            "Basic "
                + (Theme::instance()->oauthClientId() + QLatin1Char(':') + Theme::instance()->oauthClientSecret())
                      .toUtf8()
                      .toBase64());
        // The body is form-encoded, which has the syntax of a URL query, so QUrlQuery can take it
        // apart.
        const QUrlQuery form(QString::fromLatin1(token.body));
        QCOMPARE(form.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("authorization_code"));
        QCOMPARE(form.queryItemValue(QStringLiteral("code")), QStringLiteral("abc123"));
        // OAuth2 requires the same redirect address here as in the authorisation link, including
        // the port.
        QCOMPARE(form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
            QStringLiteral("http://localhost:%1").arg(f.port()));
        // Checked without waiting: the result has to be out by the time the browser's exchange is
        // over.
        QCOMPARE(f.results->count(), 1);
        QCOMPARE(f.results->first().at(0).value<OAuth::Result>(), OAuth::LoggedIn);
        QVERIFY(!f.flow->isListening());
    }

    // Bytes that arrive after the request line was taken, and further connections while the code
    // is being traded, start no second exchange.
    void testOneExchangePerLogin()
    {
        Fixture f;
        HttpResponse slow = HttpResponse::json(goodTokens());
        // Holds the token reply back for 300 ms, so the exchange is still running when the
        // repeated requests come in.
        slow.delayMs = 300;
        f.server.on("POST", tokenPath, slow);
        QVERIFY(f.start());
        const QByteArray request = redirectRequest(f.state());

        // The same valid request three times. Each copy would be enough to log in, so a count of 1
        // shows that the later ones were ignored.
        const QByteArray answer = BrowserStandIn::exchange(f.port(), { request, request, request });
        QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(f.tokenRequests(), 1);
        QCOMPARE(f.results->count(), 1);

        // The listener is closed: the same redirect once more reaches nobody.
        QVERIFY(BrowserStandIn::exchange(f.port(), { request }, 2000).isEmpty());
        QCOMPARE(f.tokenRequests(), 1);
        QCOMPARE(f.results->count(), 1);
    }

    void testTokenReplies_data()
    {
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("bodyPart");

        QJsonObject withMessage = goodTokens();
        withMessage.insert(QStringLiteral("message_url"), QStringLiteral("https://fake.example/sub/done?x=1"));
        // The body is still a complete page, for a browser that does not follow the redirect.
        QTest::newRow("success with message page")
            << HttpResponse::json(withMessage) << int(OAuth::LoggedIn) << QByteArray("HTTP/1.1 303 See Other")
            << QByteArray("<h1>Login Successful</h1><p>You can close this window.</p>");
        QJsonObject badMessage = goodTokens();
        badMessage.insert(QStringLiteral("message_url"), QStringLiteral("javascript:alert(1)"));
        // The login itself counts as successful, but the browser is not sent to an address with a
        // script scheme: the answer is a plain 200.
        QTest::newRow("message page of another scheme")
            << HttpResponse::json(badMessage) << int(OAuth::LoggedIn) << QByteArray("HTTP/1.1 200 OK")
            << QByteArray("<h1>Login Successful</h1>");
        QJsonObject lowerBearer = goodTokens();
        lowerBearer.insert(QStringLiteral("token_type"), QStringLiteral("bearer"));
        // The token type is compared with its case, so "bearer" is treated like a missing field.
        QTest::newRow("token type in lower case")
            << HttpResponse::json(lowerBearer) << int(OAuth::Error) << QByteArray("HTTP/1.1 500 Internal Server Error")
            << QByteArray("The reply from the server did not contain all expected fields");
        // The reply carries both HTTP status 400 and an error text in its JSON. The text is what
        // the page shows, with its markup escaped so that the browser displays it and does not
        // interpret it.
        QTest::newRow("server error text wins over the HTTP error")
            << HttpResponse::json(QJsonObject { { "error", "invalid_grant <b>now</b>" } }, 400) << int(OAuth::Error)
            << QByteArray("HTTP/1.1 500 Internal Server Error")
            << QByteArray("Error returned from the server: <em>invalid_grant &lt;b&gt;now&lt;/b&gt;</em>");
        QTest::newRow("not JSON") << HttpResponse::ok("<html>") << int(OAuth::Error)
                                  << QByteArray("HTTP/1.1 500 Internal Server Error")
                                  << QByteArray("Could not parse the JSON returned from the server");
        // The error string of the network layer is escaped in the same way as text from the
        // server.
        QTest::newRow("network failure")
            << HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused <now>"))
            << int(OAuth::Error) << QByteArray("HTTP/1.1 500 Internal Server Error")
            << QByteArray("There was an error accessing the 'token' endpoint: <br><em>refused &lt;now&gt;</em>");
    }

    void testTokenReplies()
    {
        QFETCH(HttpResponse, reply);
        QFETCH(int, result);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, bodyPart);

        Fixture f;
        f.server.on("POST", tokenPath, reply);
        QVERIFY(f.start());
        const QByteArray answer = BrowserStandIn::exchange(f.port(), { redirectRequest(f.state()) });
        QCOMPARE(statusLine(answer), status);
        const QByteArray body = bodyOf(answer);
        QVERIFY2(body.contains(bodyPart), body.constData());
        // Compared with the bytes that really arrived. A length counted in characters or before
        // escaping would make the browser cut the page off or wait for more.
        QVERIFY(answer.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
        if (status.contains("303"))
            QVERIFY(answer.contains("\r\nLocation: https://fake.example/sub/done?x=1\r\n"));

        // Success and failure alike give exactly one result, and the listener is closed
        // afterwards.
        QCOMPARE(f.results->count(), 1);
        const QList<QVariant> args = f.results->first();
        QCOMPARE(int(args.at(0).value<OAuth::Result>()), result);
        if (result == OAuth::LoggedIn) {
            // The signal's arguments are the result, the user, the access token and the refresh
            // token, in this order.
            QCOMPARE(args.at(1).toString(), QStringLiteral("alice"));
            QCOMPARE(args.at(2).toString(), QStringLiteral("at-1"));
            QCOMPARE(args.at(3).toString(), QStringLiteral("rt-1"));
        } else {
            // A failed login must hand out neither a user nor an access token, even where the
            // reply contained both, as in the row with the lower-case token type.
            QVERIFY(args.at(1).toString().isEmpty() && args.at(2).toString().isEmpty());
        }
        QVERIFY(!f.flow->isListening());
    }

    // Another user gets a page that says so (with the server's text escaped), the flow keeps
    // listening, and the right user can still log in.
    void testWrongUser()
    {
        Fixture f(QStringLiteral("alice"));
        // The trailing 1 limits this reply to one request; the next exchange gets the reply
        // scripted below it.
        f.server.on("POST", tokenPath, HttpResponse::json(goodTokens(QStringLiteral("<i>bob</i>"))), 1);
        f.server.on("POST", tokenPath, HttpResponse::json(goodTokens()));
        QVERIFY(f.start());

        const QByteArray first = BrowserStandIn::exchange(f.port(), { redirectRequest(f.state()) });
        QCOMPARE(statusLine(first), QByteArray("HTTP/1.1 200 OK"));
        QVERIFY(first.contains("<h1>Wrong user</h1>"));
        QVERIFY(first.contains("<em>&lt;i&gt;bob&lt;/i&gt;</em>"));
        QVERIFY(!first.contains("<i>bob"));
        // Unlike a failed token reply, a wrong user is not reported as a result, since the login
        // can still be completed.
        QCOMPARE(f.results->count(), 0);
        QVERIFY(f.flow->isListening());

        // Sends another code with the same state, which stays valid because the flow was not
        // started anew.
        const QByteArray second = BrowserStandIn::exchange(f.port(), { redirectRequest(f.state(), "def456") });
        QVERIFY(second.contains("Login Successful"));
        QCOMPARE(f.results->count(), 1);
        // The first recorded result already names the right user, so the other one was not
        // reported late either.
        QCOMPARE(f.results->first().at(1).toString(), QStringLiteral("alice"));
    }

    // The whole login against the test server: its authorisation page sends the browser on to the
    // listener, the code is traded for tokens that the server then accepts.
    void testLoginAgainstTestServer()
    {
        TestServer server;
        TestServer::Options options;
        // The server has to know the client id and secret that the flow takes from the theme, or
        // it would refuse the token request.
        options.extraArguments = QStringList { QStringLiteral("--oauth-client"),
            Theme::instance()->oauthClientId() + QLatin1Char(':') + Theme::instance()->oauthClientSecret() };
        QVERIFY2(server.start(options), qPrintable(server.errorString()));

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new HttpCredentialsGui);
        BrowserStandIn browser;
        OAuth flow(account.data(), nullptr);
        flow.setExpectedUser(QStringLiteral("alice"));
        QSignalSpy results(&flow, &OAuth::result);
        flow.start();
        QVERIFY(browser.waitForOpened());

        // Signs in on the server's page and returns the address the browser is sent to. Its port
        // leads back to the flow's own listener.
        const QUrl redirect = BrowserStandIn::authorize(browser.last(), server.login(), server.password());
        QCOMPARE(redirect.host(), QStringLiteral("localhost"));
        // The query is passed on fully encoded, since it goes into a raw request line.
        const QByteArray answer = BrowserStandIn::exchange(quint16(redirect.port()),
            { BrowserStandIn::getRequest("/?" + redirect.query(QUrl::FullyEncoded).toLatin1()) });
        // As in the table for testTokenReplies(), 303 means the token reply named a page to go on
        // to.
        QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 303 See Other"));

        QTRY_COMPARE(results.count(), 1);
        QCOMPARE(results.first().at(0).value<OAuth::Result>(), OAuth::LoggedIn);
        QCOMPARE(results.first().at(1).toString(), QStringLiteral("alice"));
        const QString accessToken = results.first().at(2).toString();

        // A separate access manager that knows nothing of the account, so the request depends on
        // the token in its header.
        QNetworkAccessManager nam;
        QNetworkRequest request(server.davUrl());
        request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
        QNetworkReply *reply = nam.get(request);
        // Connected before the event loop runs again, so the finished signal cannot slip by.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete reply;
    }
};

QTEST_MAIN(TestOAuth)
#include "tst_oauth.moc"
