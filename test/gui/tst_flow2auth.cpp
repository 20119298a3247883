// Login flow version 2: start and poll replies scripted through the fake access manager, and the
// whole login against the loopback test server. Poll timing is shortened through its seam.

#include "account.h"
#include "browserstandin.h"
#include "configfile.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "flow2auth.h"
#include "httpcredentialsgui.h"
#include "testserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

using namespace Brelo;

namespace {

// The fake accounts live under /sub, so both paths start with it. Replies are registered under
// these paths and polls() counts by pollPath, so a start reply that names an endpoint with another
// path would not show up in that count.
const QString startPath = QStringLiteral("/sub/index.php/login/v2");
const QString pollPath = QStringLiteral("/sub/index.php/login/v2/poll");

HttpResponse startReply(const QString &token = QStringLiteral("tok1"),
    const QString &endpoint = QStringLiteral("https://fake.example/sub/index.php/login/v2/poll"),
    const QString &login = QStringLiteral("https://fake.example/sub/index.php/login/v2/flow/abc"))
{
    return HttpResponse::json(
        QJsonObject { { "poll", QJsonObject { { "token", token }, { "endpoint", endpoint } } }, { "login", login } });
}

// The default server equals the default account URL, so the grant neither moves a new account nor
// is refused for an existing one. An empty server makes the reply an unfinished login, which the
// flow answers with another poll.
HttpResponse grantReply(
    const QString &server = QStringLiteral("https://fake.example/sub"), const QString &login = QStringLiteral("alice"))
{
    return HttpResponse::json(
        QJsonObject { { "server", server }, { "loginName", login }, { "appPassword", "app-pw" } });
}

}

// Tests script the start and poll replies, call start() and then wait for emissions of
// Flow2Auth::result, since the replies arrive through the event loop. The poll timing is static
// state that outlives a test, which is why init() sets it again each time.
class TestFlow2Auth : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

    // Member order matters: the flow gets a raw pointer to the account and the spy watches the
    // flow, so they are declared after what they use and are destroyed before it.
    struct Fixture {
        FakeServer server;
        AccountPtr account;
        BrowserStandIn browser;
        std::unique_ptr<Flow2Auth> flow;
        std::unique_ptr<QSignalSpy> results;

        // The spy is attached before a test can call start(), so no result is missed.
        explicit Fixture(const QUrl &url = QUrl(QStringLiteral("https://fake.example/sub")))
        {
            account = makeFakeAccount(&server, url);
            flow.reset(new Flow2Auth(account.data(), nullptr));
            results.reset(new QSignalSpy(flow.get(), &Flow2Auth::result));
        }
        // Picks the polls out of the request log by path alone, so start requests are left out.
        // The list is a copy taken at the time of the call; a test that waits for more polls has
        // to call it again.
        QList<HttpRequest> polls() const
        {
            QList<HttpRequest> out;
            for (const HttpRequest &r : server.requests()) {
                if (r.url.path() == pollPath)
                    out.append(r);
            }
            return out;
        }
        // Argument 0 of an emission is the outcome, argument 1 the login name and argument 2 the
        // app password. There must be more than i results, so tests wait for the count first.
        Flow2Auth::Result result(int i = 0) const { return results->at(i).at(0).value<Flow2Auth::Result>(); }
    };

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        // Runs before any account is made, so configuration goes to the temporary directory and
        // not to that of the user.
        ConfigFile::setConfDir(_confDir.path());
    }

    // Called before every test function and data row. The first number is the time between polls,
    // the second the time after which the flow gives up, both in milliseconds. A minute is far
    // beyond what these tests need, so giving up does not interfere unless a test shortens it.
    void init() { Flow2Auth::setPollTimingForTesting(30, 60000); }

    void testStartReplies_data()
    {
        // A row either polls and has no warning, or fails with a warning that contains the given
        // text. An empty warning also means that no message is expected.
        QTest::addColumn<QUrl>("accountUrl");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<bool>("polling");
        QTest::addColumn<QString>("warning");

        const QUrl https(QStringLiteral("https://fake.example/sub"));
        QTest::newRow("good") << https << startReply() << true << QString();
        // The endpoint is the same one that is refused further down for an https account. Here it
        // is accepted because the account itself uses plain http.
        QTest::newRow("plain http account, plain http endpoint")
            << QUrl(QStringLiteral("http://fake.example/sub"))
            << startReply(QStringLiteral("t"), QStringLiteral("http://fake.example/sub/index.php/login/v2/poll"))
            << true << QString();
        QTest::newRow("no poll object") << https
                                        << HttpResponse::json(QJsonObject { { "login", "https://fake.example/sub/x" } })
                                        << false << QStringLiteral("did not contain all expected fields");
        // The reply is a 403 with a JSON error. The warning must carry the server's text with its
        // markup escaped, so <login> arrives as &lt;login&gt; and cannot act as a tag.
        QTest::newRow("server error text wins over the HTTP error")
            << https << HttpResponse::json(QJsonObject { { "error", "no <login>" } }, 403) << false
            << QStringLiteral("Error returned from the server: <em>no &lt;login&gt;</em>");
        QTest::newRow("not JSON") << https << HttpResponse::ok("<html>") << false
                                  << QStringLiteral("Could not parse the JSON");
        QTest::newRow("plain http poll endpoint for an https account")
            << https
            << startReply(QStringLiteral("t"), QStringLiteral("http://fake.example/sub/index.php/login/v2/poll"))
            << false << QStringLiteral("Refusing the login flow");
        // The poll endpoint is https on the account's host, so the file: link of the login page is
        // the reason for the refusal.
        QTest::newRow("login page that is no web page")
            << https
            << startReply(
                   QStringLiteral("t"), QStringLiteral("https://fake.example/p"), QStringLiteral("file:///etc/passwd"))
            << false << QStringLiteral("Refusing the login flow");
    }

    void testStartReplies()
    {
        QFETCH(QUrl, accountUrl);
        QFETCH(HttpResponse, reply);
        QFETCH(bool, polling);
        QFETCH(QString, warning);

        Fixture f(accountUrl);
        f.server.on("POST", startPath, reply);
        // Must be registered before start(). Qt Test fails the row if the message does not come,
        // so this also checks the warning. The text is escaped because it is matched literally,
        // anywhere in the message.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        f.flow->start();

        if (polling) {
            // The browser opens after the start reply was accepted, so the link and the polling
            // state can be checked from here on.
            QVERIFY(f.browser.waitForOpened());
            QCOMPARE(f.browser.last(), f.flow->authorisationLink());
            QVERIFY(f.flow->isPolling());
            QCOMPARE(f.results->count(), 0);
            // The start request carries no login of the account.
            QVERIFY(!f.server.requests().first().hasHeader("Authorization"));
        } else {
            // A refused start reply ends the flow with one Error and leaves nothing behind: no
            // opened page, no running poll and no link to copy.
            QTRY_COMPARE(f.results->count(), 1);
            QCOMPARE(f.result(), Flow2Auth::Error);
            QVERIFY(f.browser.opened().isEmpty());
            QVERIFY(!f.flow->isPolling());
            QVERIFY(f.flow->authorisationLink().isEmpty());
        }
    }

    // Unfinished logins (an error status, a reply without a server) are polled again; the grant
    // ends polling, and for a new account sets its URL.
    void testPollingUntilGranted()
    {
        Fixture f;
        // The & would end the form field if it were sent unescaped, and the server would read the
        // token as a+b. The check on the poll bodies below relies on this token.
        f.server.on("POST", startPath, startReply(QStringLiteral("a+b&c")));
        // The replies are used in order: two with status 404, one without a server, then the
        // grant. That makes 2 + 1 + 1 = 4 polls, the count checked below.
        f.server.on("POST", pollPath, HttpResponse::json(QJsonObject(), 404), 2);
        f.server.on("POST", pollPath, grantReply(QString()), 1);
        f.server.on("POST", pollPath, grantReply(QStringLiteral("https://other.example/cloud")));
        f.flow->start();

        QTRY_COMPARE(f.results->count(), 1);
        QCOMPARE(f.result(), Flow2Auth::LoggedIn);
        QCOMPARE(f.results->first().at(1).toString(), QStringLiteral("alice"));
        QCOMPARE(f.results->first().at(2).toString(), QStringLiteral("app-pw"));
        QCOMPARE(f.account->url(), QUrl(QStringLiteral("https://other.example/cloud")));
        QCOMPARE(f.polls().size(), 4);
        for (const HttpRequest &poll : f.polls()) {
            QCOMPARE(
                QUrlQuery(QString::fromLatin1(poll.body)).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded),
                QStringLiteral("a+b&c"));
            QVERIFY(!poll.hasHeader("Authorization"));
        }
        QVERIFY(!f.flow->isPolling());
        // At 30 ms between polls, 100 ms leaves room for three more. A timer still running after
        // the grant would raise the count above 4.
        QTest::qWait(100);
        QCOMPARE(f.polls().size(), 4);
    }

    void testReloginServer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("same server") << QStringLiteral("https://fake.example/sub") << true;
        QTest::newRow("same server, trailing slash") << QStringLiteral("https://fake.example/sub/") << true;
        QTest::newRow("other host") << QStringLiteral("https://evil.example/sub") << false;
        QTest::newRow("other port") << QStringLiteral("https://fake.example:8443/sub") << false;
        QTest::newRow("plain http") << QStringLiteral("http://fake.example/sub") << false;
        QTest::newRow("other path") << QStringLiteral("https://fake.example/other") << false;
    }

    // A re-login must come from the account's own server and never moves the account.
    void testReloginServer()
    {
        QFETCH(QString, server);
        QFETCH(bool, accepted);

        Fixture f;
        // Has to be set before start(). Without it a grant from another server is accepted and
        // changes the account URL, as testPollingUntilGranted() shows.
        f.flow->setExistingAccount(true);
        f.server.on("POST", startPath, startReply());
        f.server.on("POST", pollPath, grantReply(server));
        if (!accepted)
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral("Refusing a login on another server")));
        f.flow->start();
        QTRY_COMPARE(f.results->count(), 1);
        QCOMPARE(f.result(), accepted ? Flow2Auth::LoggedIn : Flow2Auth::Error);
        // Holds for accepted rows too: after a grant with a trailing slash the account keeps its
        // URL without one.
        QCOMPARE(f.account->url(), QUrl(QStringLiteral("https://fake.example/sub")));
        QVERIFY(!f.flow->isPolling());
    }

    void testPollingGivesUp()
    {
        // Replaces the limit set by init(): 300 ms leaves time for several polls 30 ms apart. The
        // next test gets the long limit back from init().
        Flow2Auth::setPollTimingForTesting(30, 300);
        Fixture f;
        f.server.on("POST", startPath, startReply());
        f.server.on("POST", pollPath, HttpResponse::json(QJsonObject(), 404));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not finish within")));
        f.flow->start();
        QTRY_COMPARE(f.results->count(), 1);
        QCOMPARE(f.result(), Flow2Auth::Error);
        QVERIFY(!f.flow->isPolling());
        // Two or more polls show that the time limit ended the flow and not the first 404. The
        // count must then stay the same for 150 ms, which is five poll intervals.
        const int polls = f.polls().size();
        QVERIFY(polls >= 2);
        QTest::qWait(150);
        QCOMPARE(f.polls().size(), polls);
    }

    // A new attempt replaces the old one: replies to the old token change nothing, polls carry the
    // new token, and there is never more than one poll in flight, however often the flow restarted.
    void testRestartWhilePolling()
    {
        Fixture f;
        // The first start request gets the token old, later ones get new, so the body of a poll
        // tells which attempt sent it.
        f.server.on("POST", startPath, startReply(QStringLiteral("old")), 1);
        f.server.on("POST", startPath, startReply(QStringLiteral("new")));
        int inFlight = 0;
        int maxInFlight = 0;
        f.server.on([](const HttpRequest &r) { return r.url.path() == pollPath; },
            [&](const HttpRequest &r) {
                // The whole body is compared, so a poll carries the token and nothing else. Polls
                // with the old token are not counted, as one of them may still be open when the
                // new attempt begins to poll.
                const bool isNew = r.body == "token=new";
                if (isNew)
                    maxInFlight = qMax(maxInFlight, ++inFlight);
                // The grant is held back until more than six polls are logged, so several polls
                // with the new token run and an overlap has a chance to show.
                HttpResponse reply
                    = isNew && f.polls().size() > 6 ? grantReply() : HttpResponse::json(QJsonObject(), 404);
                // The answer takes longer than the 30 ms between polls. A flow that did not wait
                // for it would have two polls open and raise maxInFlight to 2.
                reply.delayMs = 40;
                // The header tells the finished handler which replies to subtract. Start replies
                // do not have it and leave the counter alone.
                return reply.header("X-Token", isNew ? "new" : "old");
            });
        // A poll of the replaced attempt may still be on its way; it is ignored when it lands.
        connect(f.account->networkAccessManager(), &QNetworkAccessManager::finished, this,
            [&](QNetworkReply *reply) { inFlight -= reply->rawHeader("X-Token") == "new"; });

        f.flow->start();
        QTRY_VERIFY(f.polls().size() >= 1);
        f.flow->openBrowser();
        // The restart drops the old attempt at once, and polling resumes when a new start reply is
        // in. Until then isPolling() is false.
        QVERIFY(!f.flow->isPolling());
        f.flow->openBrowser();
        QTRY_COMPARE(f.results->count(), 1);
        QCOMPARE(f.result(), Flow2Auth::LoggedIn);
        QCOMPARE(maxInFlight, 1);
        QCOMPARE(f.polls().last().body, QByteArray("token=new"));
        // The second restart came before the first one's reply: that reply is ignored too.
        QCOMPARE(f.browser.opened().size(), 2);
    }

    // A stopped flow sends no more polls, and the answer of the one on its way is ignored.
    void testStop()
    {
        Fixture f;
        f.server.on("POST", startPath, startReply());
        HttpResponse slowGrant = grantReply();
        // The delay leaves time to stop the flow while the granting poll is open. The wait of 250
        // ms below is long enough for that grant to land.
        slowGrant.delayMs = 100;
        f.server.on("POST", pollPath, slowGrant);
        f.flow->start();
        QTRY_COMPARE(f.polls().size(), 1);
        f.flow->stop();
        QVERIFY(!f.flow->isPolling());
        QTest::qWait(250);
        QCOMPARE(f.polls().size(), 1);
        QCOMPARE(f.results->count(), 0);
        QCOMPARE(f.account->url(), QUrl(QStringLiteral("https://fake.example/sub")));
    }

    // Without a browser the user can still copy the link: polling goes on and picks up the login.
    void testNoBrowser()
    {
        // Built by hand because Fixture always brings a BrowserStandIn, and here nothing may take
        // the link.
        FakeServer server;
        AccountPtr account = makeFakeAccount(&server);
        server.on("POST", startPath, startReply());
        // The two unfinished replies put off the grant, so the count of one can be seen before the
        // login raises it to two.
        server.on("POST", pollPath, HttpResponse::json(QJsonObject(), 404), 2);
        server.on("POST", pollPath, grantReply());
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy results(&flow, &Flow2Auth::result);
        flow.start();
        QTRY_COMPARE(results.count(), 1);
        QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::NotSupported);
        // The link must stay readable after NotSupported, since the user needs it to finish the
        // login.
        QCOMPARE(
            flow.authorisationLink(), QUrl(QStringLiteral("https://fake.example/sub/index.php/login/v2/flow/abc")));
        QTRY_COMPARE(results.count(), 2);
        QCOMPARE(results.last().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
    }

    void testLoginAgainstTestServer()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new HttpCredentialsGui);
        BrowserStandIn browser;
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy results(&flow, &Flow2Auth::result);
        flow.start();
        QVERIFY(browser.waitForOpened());

        // The user logs in on the page that was opened.
        QNetworkAccessManager nam;
        QNetworkRequest page(browser.last());
        page.setRawHeader("Authorization", server.basicAuthorization());
        QNetworkReply *reply = nam.get(page);
        QSignalSpy pageDone(reply, &QNetworkReply::finished);
        QVERIFY(pageDone.wait(20000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete reply;

        // The flow learns of the login with its next poll. The limit is above the default of the
        // macro because a real server answers here.
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 20000);
        QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QCOMPARE(results.first().at(1).toString(), server.login());
        const QString appPassword = results.first().at(2).toString();
        // The flow must hand out a password made for this client and not the one the user logged
        // in with. The DAV request below proves that the server accepts it.
        QVERIFY(!appPassword.isEmpty() && appPassword != server.password());

        QNetworkRequest dav(server.davUrl());
        dav.setRawHeader(
            "Authorization", "Basic " + (server.login() + QLatin1Char(':') + appPassword).toUtf8().toBase64());
        reply = nam.get(dav);
        QSignalSpy davDone(reply, &QNetworkReply::finished);
        QVERIFY(davDone.wait(20000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete reply;
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it.
QTEST_MAIN(TestFlow2Auth)
#include "tst_flow2auth.moc"
