#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "curlnetworkreply.h"
#include "dummycredentials.h"
#include "fakecredentials.h"
#include "localhttpserver.h"
#include "testutils.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

using namespace Brelo;

namespace {

// A job that sends one request of a chosen verb and body and records what finished() saw.
class ProbeJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    ProbeJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr)
        : AbstractNetworkJob(account, QString(), parent)
        , _url(url)
    {
    }

    QByteArray verb = "GET";
    QIODevice *body = nullptr;
    QNetworkRequest request;
    bool deleteWhenFinished = true;

    int finishedCalls = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QString errorText;
    QString errorTextWithBody;
    QByteArray bodySeen;
    int repliesAdopted = 0;

    void start() override
    {
        sendRequest(verb, _url, request, body);
        AbstractNetworkJob::start();
    }

    using AbstractNetworkJob::makeAccountUrl;
    using AbstractNetworkJob::makeDavUrl;

signals:
    void done();

protected:
    void newReplyHook(QNetworkReply *) override { ++repliesAdopted; }

    bool finished() override
    {
        ++finishedCalls;
        error = reply()->error();
        status = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        errorText = errorString();
        errorTextWithBody = errorStringParsingBody(&bodySeen);
        emit done();
        return deleteWhenFinished;
    }

private:
    QUrl _url;
};

// Fake-server credentials that report a 401 as refused credentials, as the HTTP credentials do.
class RefusableCredentials : public FakeCredentials {
    Q_OBJECT
public:
    using FakeCredentials::FakeCredentials;
    bool stillValid(QNetworkReply *reply) override
    {
        return reply->error() != QNetworkReply::AuthenticationRequiredError;
    }
};

// An access manager that authenticates as the HTTP credentials do: an Authorization header on
// every request that does not carry the don't-add-credentials attribute.
class AuthorizingManager : public AccessManager {
    Q_OBJECT
protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        QNetworkRequest req(request);
        if (!req.attribute(QNetworkRequest::User).toBool())
            req.setRawHeader("Authorization", "Basic YWxpY2U6c2VjcmV0");
        return AccessManager::createRequest(op, req, data);
    }
};

class AuthorizingCredentials : public DummyCredentials {
    Q_OBJECT
public:
    QNetworkAccessManager *createQNAM() const override { return new AuthorizingManager; }
};

const QUrl accountUrl(QStringLiteral("https://fake.example/sub"));

QUrl fakeUrl(const QString &path)
{
    return QUrl(QStringLiteral("https://fake.example") + path);
}

HttpResponse http2ResendFailure()
{
    HttpResponse r = HttpResponse::networkFailure(QNetworkReply::ContentReSendError, QStringLiteral("resend"));
    r.http2 = true;
    return r;
}

}

class TestAbstractNetworkJob : public QObject {
    Q_OBJECT

    int _loadTimeTimeout = 0;

private slots:
    void initTestCase() { _loadTimeTimeout = AbstractNetworkJob::httpTimeout; }
    void init() { AbstractNetworkJob::httpTimeout = 0; }

    void timeoutInterval_data()
    {
        QTest::addColumn<int>("httpTimeout");
        QTest::addColumn<int>("interval");
        QTest::newRow("unset") << 0 << 300000;
        QTest::newRow("60 s") << 60 << 60000;
        QTest::newRow("negative means unset") << -5 << 300000;
    }

    void timeoutInterval()
    {
        QFETCH(int, httpTimeout);
        QFETCH(int, interval);
        FakeServer server;
        AccountPtr account = makeFakeAccount(&server);
        AbstractNetworkJob::httpTimeout = httpTimeout;
        ProbeJob job(account, fakeUrl("/x"));
        QCOMPARE(job.timeoutMsec(), qint64(interval));
    }

    // The variable is read when the library loads, so it is checked in a child process.
    void timeoutFromEnvironment()
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VERDANE_TIMEOUT"), QStringLiteral("60"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("timeoutFromEnvironmentChild") });
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput();
        QVERIFY2(child.exitCode() == 0, output.constData());
        QVERIFY(output.contains("PASS   : TestAbstractNetworkJob::timeoutFromEnvironmentChild"));
    }

    void timeoutFromEnvironmentChild()
    {
        if (qgetenv("VERDANE_TIMEOUT") != "60")
            QSKIP("run by timeoutFromEnvironment");
        QCOMPARE(_loadTimeTimeout, 60);
        AbstractNetworkJob::httpTimeout = _loadTimeTimeout;
        FakeServer server;
        ProbeJob job(makeFakeAccount(&server), fakeUrl("/x"));
        QCOMPARE(job.timeoutMsec(), qint64(60000));
    }

    void setTimeoutStartsAtOnce()
    {
        FakeServer server;
        server.on("GET", "/x", HttpResponse::silence());
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/x"));
        job->setTimeout(30000);
        QCOMPARE(job->timeoutMsec(), qint64(30000));
        job->start();
        QCOMPARE(job->timeoutMsec(), qint64(30000));
        delete job;
    }

    void timeoutAbortsAndExplains()
    {
        FakeServer server;
        server.on("GET", "/slow", HttpResponse::silence());
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/slow"));
        QPointer<ProbeJob> guard(job);
        QSignalSpy done(job, &ProbeJob::done);
        QSignalSpy networkError(job, &AbstractNetworkJob::networkError);
        job->start();
        job->setTimeout(50);
        QVERIFY(done.wait(10000));
        QCOMPARE(job->finishedCalls, 1);
        QCOMPARE(job->error, QNetworkReply::OperationCanceledError);
        QCOMPARE(job->errorText, QStringLiteral("Connection timed out"));
        QCOMPARE(networkError.count(), 1);
        QTRY_VERIFY(!guard);
    }

    // Activity comes in bursts, as a transfer gives many signals at once: it keeps a job alive for
    // many times its timeout, and once it stops the job times out.
    void activityBurstsKeepAJobAliveUntilTheyStop()
    {
        FakeServer server;
        server.on("GET", "/slow", HttpResponse::silence());
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/slow"));
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        job->setTimeout(1000);
        QTimer feeder;
        connect(&feeder, &QTimer::timeout, account.data(), [&account] {
            for (int i = 0; i < 3; ++i)
                emit account->propagatorNetworkActivity();
        });
        feeder.start(50);
        QElapsedTimer alive;
        alive.start();
        while (alive.elapsed() < 2500) {
            QTest::qWait(50);
            QCOMPARE(done.count(), 0);
        }
        feeder.stop();
        QVERIFY(done.wait(10000));
        QCOMPARE(job->errorText, QStringLiteral("Connection timed out"));
    }

    // Reply activity and the propagator's activity on the account keep a job alive; the timer
    // restarts even for a job that outlives its finished().
    void activityRestartsTimer()
    {
        FakeServer server;
        server.on("GET", "/x", HttpResponse::ok("done"));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/x"));
        job->deleteWhenFinished = false;
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        QTest::qWait(0);
        QVERIFY(job->reply());
        auto timer = job->reply()->property("timer").value<QObject *>();
        QVERIFY(timer);
        QVERIFY(!static_cast<QTimer *>(timer)->isActive());
        emit account->propagatorNetworkActivity();
        QVERIFY(static_cast<QTimer *>(timer)->isActive());
        delete job;
    }

    void http2Resend_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QByteArray>("bodyKind");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("finalError");

        QTest::newRow("GET, one failure") << 1 << QByteArray() << 2 << int(QNetworkReply::NoError);
        QTest::newRow("GET, five failures") << 5 << QByteArray() << 6 << int(QNetworkReply::NoError);
        QTest::newRow("GET, six failures") << 6 << QByteArray() << 6 << int(QNetworkReply::ContentReSendError);
        QTest::newRow("seekable body") << 2 << QByteArray("buffer") << 3 << int(QNetworkReply::NoError);
        QTest::newRow("sequential body") << 1 << QByteArray("sequential") << 1
                                         << int(QNetworkReply::ContentReSendError);
    }

    void http2Resend()
    {
        QFETCH(int, failures);
        QFETCH(QByteArray, bodyKind);
        QFETCH(int, requests);
        QFETCH(int, finalError);

        FakeServer server;
        server.on("", "/h2", http2ResendFailure(), failures);
        server.on("", "/h2", HttpResponse::ok("fine"));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/h2"));
        if (bodyKind == "buffer") {
            auto buffer = new QBuffer(job);
            buffer->setData("payload");
            buffer->open(QIODevice::ReadOnly);
            job->verb = "PUT";
            job->body = buffer;
        } else if (bodyKind == "sequential") {
            auto process = new QProcess(job); // a QIODevice that cannot seek
            job->verb = "PUT";
            job->body = process;
        }
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(server.requests().size(), requests);
        QCOMPARE(int(job->error), finalError);
        QCOMPARE(job->finishedCalls, 1);
        QCOMPARE(job->repliesAdopted, requests);
        if (bodyKind == "buffer") {
            for (const HttpRequest &r : server.requests())
                QCOMPARE(r.body, QByteArray("payload"));
        }
    }

    void errorTexts_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("textWithBody");

        const QString url = fakeUrl("/e").toDisplayString();
        const QByteArray xmlError = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:error xmlns:d=\"DAV:\" "
                                    "xmlns:s=\"http://velk.org/ns\"><s:exception>Locked</s:exception>"
                                    "<s:message>File is locked</s:message></d:error>";
        const QString replied = QStringLiteral("Server replied \"404 Not Found\" to \"GET %1\"").arg(url);

        QTest::newRow("reason phrase in Qt's text") << HttpResponse::withStatus(404) << replied << replied;
        HttpResponse custom = HttpResponse::withStatus(404);
        custom.error = QNetworkReply::ContentNotFoundError;
        custom.errorString = QStringLiteral("Something else");
        QTest::newRow("reason phrase not in Qt's text")
            << custom << QStringLiteral("Something else") << QStringLiteral("Something else");
        QTest::newRow("XML error body")
            << HttpResponse::withStatus(423, xmlError)
            << QStringLiteral("Server replied \"423 Locked\" to \"GET %1\"").arg(url)
            << QStringLiteral("Server replied \"423 Locked\" to \"GET %1\" (File is locked)").arg(url);
        QTest::newRow("Velk-ErrorString wins over the body")
            << HttpResponse::withStatus(423, xmlError)
                   .header("Velk-ErrorString", QByteArray("Datei gesperrt \xc3\xa4\0tail", 22))
            << QString::fromUtf8("Datei gesperrt \xc3\xa4") << QString::fromUtf8("Datei gesperrt \xc3\xa4");
        QTest::newRow("header name in lower case") << HttpResponse::withStatus(500).header("velk-errorstring", "Broken")
                                                   << QStringLiteral("Broken") << QStringLiteral("Broken");
        QTest::newRow("body root not error") << HttpResponse::withStatus(
            404, "<d:multistatus xmlns:d=\"DAV:\"><d:message>no</d:message></d:multistatus>")
                                             << replied << replied;
        QTest::newRow("empty message, exception")
            << HttpResponse::withStatus(404, "<error><message></message><exception>Sabre\\NotFound</exception></error>")
            << replied << replied + QStringLiteral(" (Sabre\\NotFound)");
        QTest::newRow("network failure") << HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError,
            "Connection refused") << QStringLiteral("Connection refused")
                                         << QStringLiteral("Connection refused");
    }

    void errorTexts()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QString, text);
        QFETCH(QString, textWithBody);

        FakeServer server;
        server.on("GET", "/e", response);
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/e"));
        QSignalSpy done(job, &ProbeJob::done);
        QSignalSpy networkError(job, &AbstractNetworkJob::networkError);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job->errorText, text);
        QCOMPARE(job->errorTextWithBody, textWithBody);
        QCOMPARE(networkError.count(), 1);
    }

    void errorMessageHelper()
    {
        QCOMPARE(errorMessage(QStringLiteral("Failed"), "<error><message>why</message></error>"),
            QStringLiteral("Failed (why)"));
        QCOMPARE(errorMessage(QStringLiteral("Failed"), "not xml"), QStringLiteral("Failed"));
        QCOMPARE(extractErrorMessage("<Error><message>case</message></Error>"), QString());
    }

    void responseTimestampIsRawDate()
    {
        FakeServer server;
        server.on("GET", "/d", HttpResponse::ok("x").header("Date", "Mon, 21 Dec 2026 13:00:00 GMT"));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/d"));
        job->deleteWhenFinished = false;
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job->responseTimestamp(), QByteArray("Mon, 21 Dec 2026 13:00:00 GMT"));
        QCOMPARE(job->replyStatusString(), QStringLiteral("OK"));
        delete job;
    }

    void urls()
    {
        FakeServer server;
        AccountPtr account = makeFakeAccount(&server);
        ProbeJob job(account, QUrl());
        QCOMPARE(job.makeAccountUrl("status.php"), QUrl("https://fake.example/sub/status.php"));
        QCOMPARE(job.makeDavUrl("a b"), QUrl("https://fake.example/sub/remote.php/webdav/a%20b"));
    }

    void redirectsByFake_data()
    {
        QTest::addColumn<QStringList>("locations"); // answer of hop n: redirect to locations[n]
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("finalStatus");

        QStringList nine;
        for (int i = 1; i <= 9; ++i)
            nine << QStringLiteral("/hop%1").arg(i);
        QStringList ten = nine;
        ten << QStringLiteral("/hop10");

        QTest::newRow("one relative redirect") << QStringList { "/hop1" } << 2 << 200;
        QTest::newRow("nine are followed") << nine << 10 << 200;
        QTest::newRow("the tenth is refused") << ten << 10 << 302;
        QTest::newRow("same URL is refused") << QStringList { "/hop0" } << 1 << 302;
        QTest::newRow("https to http is refused") << QStringList { "http://fake.example/hop1" } << 1 << 302;
    }

    void redirectsByFake()
    {
        QFETCH(QStringList, locations);
        QFETCH(int, requests);
        QFETCH(int, finalStatus);

        FakeServer server;
        for (int i = 0; i < locations.size(); ++i)
            server.on("GET", QStringLiteral("/hop%1").arg(i), HttpResponse::redirect(QUrl(locations.at(i))));
        server.on("GET", QStringLiteral("/hop%1").arg(locations.size()), HttpResponse::ok("there"));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/hop0"));
        QSignalSpy done(job, &ProbeJob::done);
        QSignalSpy redirected(job, &AbstractNetworkJob::redirected);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(server.requests().size(), requests);
        QCOMPARE(job->status, finalStatus);
        QCOMPARE(redirected.count(), requests - 1);
        for (int i = 0; i < redirected.count(); ++i)
            QCOMPARE(redirected.at(i).at(2).toInt(), i);
    }

    void redirectStoppedByHandler()
    {
        FakeServer server;
        server.on("GET", "/a", HttpResponse::redirect(QUrl("/b")));
        server.on("GET", "/b", HttpResponse::ok("b"));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/a"));
        connect(job, &AbstractNetworkJob::redirected, job, [job](QNetworkReply *, const QUrl &target, int) {
            QCOMPARE(target, fakeUrl("/b"));
            job->setFollowRedirects(false);
        });
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(job->status, 302);
    }

    void redirectKeepsSeekableBody()
    {
        FakeServer server;
        server.on("PUT", "/a", HttpResponse::redirect(QUrl("/b"), 307));
        server.on("PUT", "/b", HttpResponse::withStatus(201));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new ProbeJob(account, fakeUrl("/a"));
        auto buffer = new QBuffer(job);
        buffer->setData("content");
        buffer->open(QIODevice::ReadOnly);
        job->verb = "PUT";
        job->body = buffer;
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(1).body, QByteArray("content"));
        QCOMPARE(job->status, 201);
    }

    void invalidCredentials_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ignore");
        QTest::addColumn<bool>("signedOut");
        QTest::addColumn<QString>("origin");
        const QString own = QStringLiteral("https://fake.example");
        QTest::newRow("401") << 401 << false << true << own;
        QTest::newRow("401 ignored") << 401 << true << false << own;
        QTest::newRow("403 is no credential failure") << 403 << false << false << own;
        QTest::newRow("401 of another origin") << 401 << false << false << QStringLiteral("https://other.example");
    }

    void invalidCredentials()
    {
        QFETCH(int, status);
        QFETCH(bool, ignore);
        QFETCH(bool, signedOut);
        QFETCH(QString, origin);

        FakeServer server;
        server.on("GET", "/auth", HttpResponse::withStatus(status));
        AccountPtr account = Account::create();
        account->setUrl(accountUrl);
        account->setCredentials(new RefusableCredentials(&server));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        auto job = new ProbeJob(account, QUrl(origin + "/auth"));
        job->setIgnoreCredentialFailure(ignore);
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(invalid.count(), signedOut ? 1 : 0);
        QCOMPARE(job->finishedCalls, 1);
    }

    // Against the real network stack: a chain of redirects, and credentials kept to the
    // account's own origin.
    void redirectsByLocalServer()
    {
        LocalHttpServer own;
        LocalHttpServer other;
        QVERIFY(own.start());
        QVERIFY(other.start());
        const QUrl ownUrl = own.url(QStringLiteral("/"));
        const QUrl otherUrl = other.url(QStringLiteral("/"));
        own.on(HttpScript::anyRequest, [&](const HttpRequest &r) {
            const QString p = r.path();
            if (p == "/start")
                return HttpResponse::redirect("/same-origin", 301);
            if (p == "/same-origin")
                return HttpResponse::redirect(other.url(QStringLiteral("/elsewhere")), 302);
            if (p == "/back")
                return HttpResponse::ok("home");
            return HttpResponse::withStatus(404);
        });
        other.on(HttpScript::anyRequest, [&](const HttpRequest &r) {
            if (r.path() == "/elsewhere")
                return HttpResponse::redirect(own.url(QStringLiteral("/back")), 307);
            return HttpResponse::withStatus(404);
        });

        AccountPtr account = Account::create();
        account->setUrl(ownUrl);
        account->setCredentials(new AuthorizingCredentials);
        QNetworkCookie cookie("session", "s3cret");
        cookie.setDomain(ownUrl.host());
        cookie.setPath("/");
        QNetworkCookie second("theme", "dark");
        second.setDomain(ownUrl.host());
        second.setPath("/");
        QNetworkCookieJar *jar = account->networkAccessManager()->cookieJar();
        jar->setCookiesFromUrl({ cookie, second }, ownUrl);

        auto job = new ProbeJob(account, own.url(QStringLiteral("/start")));
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(job->status, 200);

        QCOMPARE(own.requests().size(), 3);
        QCOMPARE(other.requests().size(), 1);
        for (const HttpRequest &r : own.requests()) {
            QCOMPARE(r.header("Authorization"), QByteArray("Basic YWxpY2U6c2VjcmV0"));
            QVERIFY2(r.header("Cookie").contains("session=s3cret"), r.url.toEncoded().constData());
            QCOMPARE(r.header("Cookie").count("session="), 1);
        }
        // Hops do not feed the cookies they carried back into the jar.
        QCOMPARE(jar->cookiesForUrl(own.url(QStringLiteral("/back"))).size(), 2);
        for (const QNetworkCookie &c : jar->cookiesForUrl(own.url(QStringLiteral("/back"))))
            QVERIFY2(c.value() == "s3cret" || c.value() == "dark", c.toRawForm().constData());
        const HttpRequest foreign = other.requests().first();
        QVERIFY(!foreign.hasHeader("Authorization"));
        QVERIFY(!foreign.hasHeader("Cookie"));
        QVERIFY(foreign.hasHeader("X-Request-ID"));
        Q_UNUSED(otherUrl);
    }

    void redirectLimitsByLocalServer_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("finalStatus");
        // /r/<n> redirects to /r/<n+1> until /r/10, which answers 200; /self redirects to itself.
        QTest::newRow("nine hops are followed") << "/r/1" << 10 << 200;
        QTest::newRow("the tenth is refused") << "/r/0" << 10 << 302;
        QTest::newRow("same URL is refused") << "/self" << 1 << 302;
    }

    void redirectLimitsByLocalServer()
    {
        QFETCH(QString, start);
        QFETCH(int, requests);
        QFETCH(int, finalStatus);

        LocalHttpServer server;
        QVERIFY(server.start());
        server.on(HttpScript::anyRequest, [](const HttpRequest &r) {
            const QString p = r.path();
            if (p == "/self")
                return HttpResponse::redirect("/self");
            if (p == "/r/10")
                return HttpResponse::ok("end");
            if (p.startsWith("/r/"))
                return HttpResponse::redirect("/r/" + QByteArray::number(p.mid(3).toInt() + 1));
            return HttpResponse::withStatus(404);
        });
        AccountPtr account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setCredentials(new AuthorizingCredentials);

        auto job = new ProbeJob(account, server.url(start));
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(server.requests().size(), requests);
        QCOMPARE(job->status, finalStatus);
    }

    // A header the caller set itself (a token request's client authorisation) follows a redirect
    // within the caller's origin, but not to another one.
    void callerHeadersByLocalServer()
    {
        LocalHttpServer own;
        LocalHttpServer other;
        QVERIFY(own.start());
        QVERIFY(other.start());
        own.on(HttpScript::anyRequest, [&](const HttpRequest &r) {
            if (r.path() == "/token")
                return HttpResponse::redirect("/token2", 307);
            if (r.path() == "/token2")
                return HttpResponse::redirect(other.url(QStringLiteral("/token3")), 307);
            return HttpResponse::withStatus(404);
        });
        other.on("POST", "/token3", HttpResponse::ok("{}"));

        AccountPtr account = Account::create();
        account->setUrl(own.url(QStringLiteral("/")));
        account->setCredentials(new DummyCredentials);

        auto job = new ProbeJob(account, own.url(QStringLiteral("/token")));
        auto body = new QBuffer(job);
        body->setData("grant_type=x");
        body->open(QIODevice::ReadOnly);
        job->verb = "POST";
        job->body = body;
        job->request.setRawHeader("Authorization", "Basic Y2xpZW50OnNlY3JldA==");
        job->request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(job->status, 200);
        QCOMPARE(own.requests().size(), 2);
        for (const HttpRequest &r : own.requests()) {
            QCOMPARE(r.header("Authorization"), QByteArray("Basic Y2xpZW50OnNlY3JldA=="));
            QCOMPARE(r.body, QByteArray("grant_type=x"));
        }
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(!other.lastRequest().hasHeader("Authorization"));
        QCOMPARE(other.lastRequest().body, QByteArray("grant_type=x"));
    }

    void downgradeByLocalServer()
    {
        LocalHttpServer secure(LocalHttpServer::Https);
        LocalHttpServer plain;
        QVERIFY(secure.start());
        QVERIFY(plain.start());
        secure.on("GET", "/s", HttpResponse::redirect(plain.url(QStringLiteral("/p"))));
        plain.on("GET", "/p", HttpResponse::ok("plain"));

        AccountPtr account = Account::create();
        account->setUrl(secure.url(QStringLiteral("/")));
        account->setCredentials(new AuthorizingCredentials);
        account->addApprovedCerts({ secure.certificate().certificate });

        auto job = new ProbeJob(account, secure.url(QStringLiteral("/s")));
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(job->status, 302);
        QCOMPARE(plain.requests().size(), 0);
    }

    // Every signal of a reply that tells of progress reaches networkActivity exactly once, on
    // either stack, with or without a body: a missing connection lets a busy job time out.
    void activityFollowsEveryReplySignal_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<bool>("fileTransfer");
        QTest::addColumn<bool>("curl");
        QTest::newRow("GET over curl") << QByteArray("GET") << true << true;
        QTest::newRow("PUT over curl") << QByteArray("PUT") << true << true;
        QTest::newRow("GET over Qt") << QByteArray("GET") << false << false;
        QTest::newRow("PUT over Qt") << QByteArray("PUT") << false << false;
    }
    void activityFollowsEveryReplySignal()
    {
        QFETCH(QByteArray, verb);
        QFETCH(bool, fileTransfer);
        QFETCH(bool, curl);
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/f"), HttpResponse::ok(QByteArray(200 * 1024, 'g')));
        server.on("PUT", QStringLiteral("/f"), HttpResponse::withStatus(201, "stored"));
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new DummyCredentials);

        auto job = new ProbeJob(account, server.url(QStringLiteral("/f")));
        job->deleteWhenFinished = false;
        job->verb = verb;
        if (fileTransfer)
            job->request.setAttribute(AccessManager::FileTransferAttribute, true);
        if (verb == "PUT") {
            auto body = new QBuffer;
            body->setData(QByteArray(512 * 1024, 'p'));
            body->open(QIODevice::ReadOnly);
            job->body = body;
        }
        QSignalSpy activity(job, &AbstractNetworkJob::networkActivity);
        QSignalSpy done(job, &ProbeJob::done);
        job->start();
        QNetworkReply *reply = job->reply();
        QVERIFY(reply);
        QCOMPARE(bool(qobject_cast<CurlNetworkReply *>(reply)), curl);
        QSignalSpy metaData(reply, &QNetworkReply::metaDataChanged);
        QSignalSpy downloads(reply, &QNetworkReply::downloadProgress);
        QSignalSpy uploads(reply, &QNetworkReply::uploadProgress);
        QSignalSpy encrypted(reply, &QNetworkReply::encrypted);
        QVERIFY(done.wait(30000));
        QCOMPARE(job->status, verb == "PUT" ? 201 : 200);
        QVERIFY(metaData.count() > 0);
        QVERIFY(downloads.count() > 0);
        if (verb == "PUT")
            QVERIFY(uploads.count() > 0);
        QCOMPARE(activity.count(), metaData.count() + downloads.count() + uploads.count() + encrypted.count());
        delete job;
    }

    void finishedFalseKeepsJob()
    {
        FakeServer server;
        server.on("GET", "/k", HttpResponse::ok("k"));
        AccountPtr account = makeFakeAccount(&server);
        QPointer<ProbeJob> job = new ProbeJob(account, fakeUrl("/k"));
        job->deleteWhenFinished = false;
        QSignalSpy done(job.data(), &ProbeJob::done);
        job->start();
        QVERIFY(done.wait(10000));
        TestUtils::drainEventLoop();
        QVERIFY(job);
        delete job.data();
    }
};

QTEST_GUILESS_MAIN(TestAbstractNetworkJob)
#include "tst_abstractnetworkjob.moc"
