// Login-method detection: three probes against a local server, the decision table, and the
// loopback test server in its Basic and Bearer modes.

#include "account.h"
#include "determineauthtypejob.h"
#include "httpcredentials.h"
#include "localhttpserver.h"
#include "testserver.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

using namespace Brelo;

namespace {

// Inherits both ways of construction used below: decide() passes a user and a password so that the
// Authorization header can be checked, againstTestServer() passes nothing.
class PasswordCredentials : public HttpCredentials {
    Q_OBJECT
public:
    using HttpCredentials::HttpCredentials;
    // Reports asked() at once instead of prompting, so a job that wants a password is not left
    // waiting in a program without a GUI.
    void askFromUser() override { emit asked(); }
};

// What one table row makes the capabilities request answer. The HTTP status and the status inside
// the OCS body are set apart, so a row can pair HTTP 200 with OCS status 100.
struct Probe {
    int httpStatus = 200; // of the capabilities answer; 0: a gateway error page
    int ocsStatus = 200;
    QByteArray globalscale; // JSON text of capabilities.globalscale, empty: absent
};

}

Q_DECLARE_METATYPE(Probe)

class TestDetermineAuthTypeJob : public QObject {
    Q_OBJECT

    static QByteArray capabilitiesBody(const Probe &probe)
    {
        // Left open on purpose: the globalscale member is appended before the closing brace. Its
        // text goes in unescaped, so it must be valid JSON. With {"desktoplogin":1} the object
        // ends up holding core and globalscale side by side.
        QByteArray caps = R"({"core":{"pollinterval":60})";
        if (!probe.globalscale.isEmpty())
            caps += ",\"globalscale\":" + probe.globalscale;
        caps += "}";
        return R"({"ocs":{"meta":{"status":"ok","statuscode":)" + QByteArray::number(probe.ocsStatus)
            + R"(,"message":"OK"},"data":{"capabilities":)" + caps + "}}}";
    }

    // Runs one detection and returns the AuthType as a number. Failures are negative, so they
    // match no expected value and tell themselves apart: -1 no signal within 60 s, -2 the job
    // still exists 20 s later, -3 more than one signal.
    static int detect(const AccountPtr &account)
    {
        auto job = new DetermineAuthTypeJob(account);
        // The job has no parent and is not deleted here. The guard turns null when the job deletes
        // itself, which is the only way past the second wait.
        QPointer<DetermineAuthTypeJob> guard(job);
        QSignalSpy spy(job, &DetermineAuthTypeJob::authType);
        job->start();
        if (!spy.wait(60000))
            return -1;
        // Reported once, then gone.
        if (!QTest::qWaitFor([&guard] { return guard.isNull(); }, 20000))
            return -2;
        // Counted only after the job is gone, so a second signal sent at any time in its life is
        // seen. The spy keeps its recorded arguments after the sender's deletion.
        if (spy.count() != 1)
            return -3;
        return int(spy.at(0).at(0).value<DetermineAuthTypeJob::AuthType>());
    }

private slots:
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }

    void decide_data()
    {
        QTest::addColumn<Probe>("capabilities");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("challenge"); // WWW-Authenticate of the PROPFIND, empty: none
        // AuthType as a number. In these rows 0 and 1 follow the PROPFIND challenge, 3 goes with
        // versions 12.0.0 and 15.0.3 or with desktop login, and 4 with 16.0.0 and later.
        QTest::addColumn<int>("expected");

        const Probe plain;
        const Probe desktop { 200, 200, R"({"desktoplogin":1})" };
        QTest::newRow("basic, old server") << plain << "11.0.0" << QByteArray("Basic realm=\"x\"") << 0;
        QTest::newRow("bearer, old server") << plain << "11.0.0" << QByteArray("Bearer realm=\"x\"") << 1;
        QTest::newRow("bearer in capitals") << plain << "11.0.0" << QByteArray("BEARER realm=\"x\"") << 1;
        // The scheme name without parameters does not count, while the row above shows that its
        // case does not matter.
        QTest::newRow("bearer alone is no bearer challenge") << plain << "11.0.0" << QByteArray("Bearer") << 0;
        QTest::newRow("no challenge") << plain << "11.0.0" << QByteArray() << 0;
        QTest::newRow("no version, bearer") << plain << "" << QByteArray("Bearer realm=\"x\"") << 1;
        QTest::newRow("12.0.0") << plain << "12.0.0" << QByteArray("Basic realm=\"x\"") << 3;
        QTest::newRow("15.0.3 over bearer") << plain << "15.0.3" << QByteArray("Bearer realm=\"x\"") << 3;
        QTest::newRow("16.0.0") << plain << "16.0.0" << QByteArray("Basic realm=\"x\"") << 4;
        QTest::newRow("16.0.0 over bearer") << plain << "16.0.0" << QByteArray("Bearer realm=\"x\"") << 4;
        // Desktop login wins over the version: 17.0.0 on its own would give 4.
        QTest::newRow("global scale desktop login on 17")
            << desktop << "17.0.0" << QByteArray("Basic realm=\"x\"") << 3;
        QTest::newRow("global scale desktop login, no version")
            << desktop << "" << QByteArray("Bearer realm=\"x\"") << 3;
        QTest::newRow("desktop login 0") << Probe { 200, 200, R"({"desktoplogin":0})" } << "17.0.0" << QByteArray()
                                         << 4;
        // Only a number switches desktop login on; the text "1" leaves the result to the version
        // and the challenge.
        QTest::newRow("desktop login as text")
            << Probe { 200, 200, R"({"desktoplogin":"1"})" } << "11.0.0" << QByteArray() << 0;
        QTest::newRow("global scale without desktop login")
            << Probe { 200, 200, R"({"enabled":true})" } << "11.0.0" << QByteArray() << 0;
        QTest::newRow("desktop login, OCS status 100")
            << Probe { 200, 100, R"({"desktoplogin":1})" } << "11.0.0" << QByteArray() << 0;
        // The body still announces desktop login, but with a 404 it is ignored and the bearer
        // challenge decides.
        QTest::newRow("desktop login, HTTP 404")
            << Probe { 404, 404, R"({"desktoplogin":1})" } << "11.0.0" << QByteArray("Bearer realm=\"x\"") << 1;
        QTest::newRow("capabilities fail")
            << Probe { 0, 0, QByteArray() } << "11.0.0" << QByteArray("Bearer realm=\"x\"") << 1;
        QTest::newRow("capabilities fail, 16") << Probe { 0, 0, QByteArray() } << "16.0.0" << QByteArray() << 4;
    }

    void decide()
    {
        QFETCH(Probe, capabilities);
        QFETCH(QString, version);
        QFETCH(QByteArray, challenge);
        QFETCH(int, expected);

        LocalHttpServer server;
        QVERIFY(server.start());
        // The handler refers to the row's variables, which are declared before the server and so
        // outlive it.
        server.on(HttpScript::anyRequest, [&](const HttpRequest &req) {
            if (req.path() == QLatin1String("/sub/ocs/v2.php/cloud/capabilities")) {
                if (capabilities.httpStatus == 0)
                    return HttpResponse::withStatus(502, "<html>bad gateway</html>");
                return HttpResponse::json(capabilitiesBody(capabilities), capabilities.httpStatus);
            }
            // Both anonymous probes are refused, but only the PROPFIND carries the challenge, so a
            // result of 1 can come from nowhere else.
            HttpResponse r = HttpResponse::withStatus(401, "login please");
            if (req.verb == "PROPFIND" && !challenge.isEmpty())
                r.header("WWW-Authenticate", challenge);
            return r;
        });

        AccountPtr account = Account::create();
        account->setUrl(server.url(QStringLiteral("/sub")));
        account->setCredentials(new PasswordCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        account->setServerVersion(version);
        // Puts a cookie in the jar that would normally go along with requests to this URL. Without
        // it the check for a missing Cookie header would prove nothing.
        account->networkAccessManager()->cookieJar()->setCookiesFromUrl(
            { QNetworkCookie("session", "abc") }, account->url());
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        QCOMPARE(detect(account), expected);
        // A refused probe never signs the account out.
        QCOMPARE(invalid.count(), 0);

        // Keyed by verb and path, for example "GET /sub/...". A repeated request replaces the
        // earlier one, so the checks look at the last of each kind.
        QMap<QByteArray, HttpRequest> byVerb;
        for (const HttpRequest &req : server.requests())
            byVerb.insert(req.verb + ' ' + req.path().toUtf8(), req);
        const QByteArray dav = account->davUrl().path().toUtf8();
        QVERIFY(byVerb.contains("GET " + dav));
        QVERIFY(byVerb.contains("PROPFIND " + dav));
        for (const QByteArray &probe : { QByteArray("GET " + dav), QByteArray("PROPFIND " + dav) }) {
            // Anonymous: no credentials, no cookies.
            QVERIFY2(!byVerb[probe].hasHeader("Authorization"), probe.constData());
            QVERIFY2(!byVerb[probe].hasHeader("Cookie"), probe.constData());
        }
        QVERIFY(!byVerb["PROPFIND " + dav].hasHeader("Depth"));
        QVERIFY(byVerb["PROPFIND " + dav].body.isEmpty());
        // value() yields an empty request if none was sent, and the header comparisons then fail
        // with a readable message.
        const HttpRequest caps = byVerb.value("GET /sub/ocs/v2.php/cloud/capabilities");
        QCOMPARE(caps.header("OCS-APIREQUEST"), QByteArray("true"));
        // Unlike the two probes, the capabilities request is signed in as alice.
        QCOMPARE(caps.header("Authorization"), QByteArray("Basic ") + QByteArray("alice:pw").toBase64());
        QVERIFY(caps.url.query().contains(QLatin1String("format=json")));
    }

    void againstTestServer_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("expected");
        QTest::newRow("basic") << "basic"
                               << "10.0.3.3" << 0;
        QTest::newRow("bearer") << "bearer"
                                << "10.0.3.3" << 1;
        QTest::newRow("login flow v2") << "basic"
                                       << "20.0.1" << 4;
    }

    void againstTestServer()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, version);
        QFETCH(int, expected);

        TestServer server;
        TestServer::Options options;
        // The server process is told the scheme and version to play, so the challenge comes from a
        // real server instead of a scripted answer.
        options.extraArguments << QStringLiteral("--auth") << scheme << QStringLiteral("--version") << version;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new PasswordCredentials);
        // As the setup wizard does after the status check.
        account->setServerVersion(version);
        QCOMPARE(detect(account), expected);
    }
};

QTEST_GUILESS_MAIN(TestDetermineAuthTypeJob)
#include "tst_determineauthtypejob.moc"
