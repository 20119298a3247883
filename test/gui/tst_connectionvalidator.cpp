// The connection check: server answers, scripted through the fake access manager or served by
// the loopback test server, to the reported status, its texts and what the account learns.

#include "account.h"
#include "configfile.h"
#include "connectionvalidator.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "httpcredentials.h"
#include "testserver.h"
#include "testutils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

namespace {

// One scripted answer for a verb and a path. A test registers its own rules before those of
// healthyServer(), and for the same verb and path the earlier one answers, so a row lists only
// what differs from a healthy server.
struct Rule {
    QByteArray verb;
    QString path; // below https://fake.example
    HttpResponse response;
};
using Rules = QList<Rule>;

// Has a sub-path on purpose: a request built from the host alone would miss the rules below /sub.
const QUrl accountUrl(QStringLiteral("https://fake.example/sub"));

// Both parameters are JSON values, not a string and a bool, so a row can send maintenance as true
// or as the text "true", and can leave the version out.
QByteArray statusDoc(const QJsonValue &version, const QJsonValue &maintenance)
{
    QJsonObject o { { "installed", true }, { "maintenance", maintenance }, { "needsDbUpgrade", false },
        { "versionstring", version.toString() }, { "edition", "" } };
    // An undefined version leaves out the key altogether, while versionstring is still sent, as an
    // empty text.
    if (!version.isUndefined())
        o.insert(QStringLiteral("version"), version);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Wraps data in the OCS envelope: status 100 gives the meta block "ok" with code 100, any other
// number "failure" with that number.
QByteArray ocs(const QJsonObject &data, int status = 100)
{
    const QJsonObject meta { { "status", status == 100 ? "ok" : "failure" }, { "statuscode", status } };
    return QJsonDocument(QJsonObject { { "ocs", QJsonObject { { "meta", meta }, { "data", data } } } })
        .toJson(QJsonDocument::Compact);
}

// Rows whose address ends up at /new or /sub/pellarin send this same body, with its /sub href, and
// still expect Connected, so the check must not depend on the href.
const QByteArray multistatus = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                               "<d:href>/sub/remote.php/webdav/</d:href><d:propstat><d:prop>"
                               "<d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified></d:prop>"
                               "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";

// What a healthy server answers; rules of a test row come before these.
Rules healthyServer()
{
    // The server version sits at capabilities, core, status, version. It repeats the one in
    // status.php, so a healthy check meets no contradiction.
    const QJsonObject caps { { "capabilities",
        QJsonObject { { "core", QJsonObject { { "status", QJsonObject { { "version", "10.0.3.3" } } } } } } } };
    return Rules {
        { "GET", "/sub/status.php", HttpResponse::json(statusDoc("10.0.3.3", false)) },
        { "PROPFIND", "/sub/remote.php/webdav/", HttpResponse::withStatus(207, multistatus) },
        { "GET", "/sub/ocs/v1.php/cloud/capabilities", HttpResponse::json(ocs(caps)) },
        { "GET", "/sub/ocs/v1.php/config", HttpResponse::json(ocs(QJsonObject { { "host", "visible.example" } })) },
        { "GET", "/sub/ocs/v1.php/cloud/user",
            HttpResponse::json(ocs(QJsonObject { { "id", "alice-id" }, { "display-name", "Alice A." } })) },
    };
}

// Answers like the end-to-end object of an account: initialize() starts, initializationFinished()
// ends; it may be told never to end.
class FakeEndToEnd : public QObject {
    Q_OBJECT
public:
    // Set to false, the set-up starts but its end is not signalled, which forces the validator to
    // rely on its own time-out.
    bool finishes = true;
    // Tells whether the validator began the set-up at all, and whether it did so more than once.
    int started = 0;
signals:
    void initializationFinished();
public slots:
    // The signal is emitted from a later turn of the event loop, not inside this call, so a caller
    // that connects just after starting still receives it.
    void initialize()
    {
        ++started;
        if (finishes)
            QTimer::singleShot(0, this, &FakeEndToEnd::initializationFinished);
    }
};

// HTTP credentials for the test server; the user is never asked here.
class PlainHttpCredentials : public HttpCredentials {
    Q_OBJECT
public:
    using HttpCredentials::HttpCredentials;
    // Reports back at once without supplying a user or password.
    void askFromUser() override { emit asked(); }
};

// What runCheck() saw of one validator. The defaults describe a check that has not reported, so a
// time-out in the test shows as Undefined and not as a real status.
struct Result {
    bool reported = false;
    ConnectionValidator::Status status = ConnectionValidator::Undefined;
    QStringList errors;
    // Counts every report, since a second one would overwrite status and errors without leaving
    // any other trace.
    int reports = 0;
    // True once the validator has destroyed itself, which it is expected to do after reporting.
    bool deleted = false;
};

// Full begins with status.php; CredentialsOnly goes straight to the authenticated PROPFIND.
enum class Entry { Full, CredentialsOnly };

// Starts a validator and runs the event loop until it reports, then waits up to ten more seconds
// for it to delete itself. The request time-outs used by the tests, at most 27000 ms, lie below
// the default wait of 30000 ms, so a single silent request is reported by the validator before
// this wait gives up.
Result runCheck(const AccountPtr &account, Entry entry = Entry::Full, int waitMs = 30000)
{
    Result r;
    // Has no parent and is not deleted here, because it owns its own lifetime.
    auto validator = new ConnectionValidator(account);
    // Becomes null when the object is destroyed, so the deletion can be observed without touching
    // a dangling pointer.
    QPointer<ConnectionValidator> guard(validator);
    // Connected before the check starts, so a report made during the starting call, for instance
    // for a missing account, is not lost.
    QObject::connect(validator, &ConnectionValidator::connectionResult,
        [&r](ConnectionValidator::Status status, const QStringList &errors) {
            r.reported = true;
            r.status = status;
            r.errors = errors;
            ++r.reports;
        });
    if (entry == Entry::Full)
        validator->checkServerAndAuth();
    else
        validator->checkAuthentication();
    if (!QTest::qWaitFor([&] { return r.reported; }, waitMs))
        return r;
    // The deletion may need further turns of the event loop after the report, so it is waited for
    // and not tested at once.
    r.deleted = QTest::qWaitFor([&] { return guard.isNull(); }, 10000);
    return r;
}

// Counts by verb over all paths, so a PROPFIND sent to an unexpected address is counted as well.
int countRequests(const FakeServer &server, const QByteArray &verb)
{
    int n = 0;
    for (const HttpRequest &req : server.requests())
        n += req.verb == verb ? 1 : 0;
    return n;
}

}

// Lets a QtTest data column hold the rules, which travel through QVariant. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Rules)

class TestConnectionValidator : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        // No configuration file: the application proxy is followed, no system lookup.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    // Both settings are static and would leak into the next row. Resetting them here, not at the
    // end of a test, also covers a test that stopped at a failed comparison. The end-to-end object
    // has to be dropped because the tests that set one destroy it when they end.
    void cleanup()
    {
        ConnectionValidator::setRequestTimeoutMs(27000);
        ConnectionValidator::setEndToEndObjectForTesting(nullptr);
    }

    // The number of PROPFINDs shows how far a check got: 0 means it stopped before sending
    // credentials. The last two columns tell whether the account took a new address and asked to
    // be saved; in these rows the two go together.
    void testServerAnswers_data()
    {
        QTest::addColumn<Rules>("rules");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("propfinds");
        QTest::addColumn<QUrl>("finalUrl");
        QTest::addColumn<bool>("saveAsked");

        const QStringList none;
        // Two separate texts, so a version mismatch has to report exactly two errors in this
        // order.
        const QStringList tooOld { QStringLiteral("The configured server for this client is too old"),
            QStringLiteral("Please update to the latest server and restart the client.") };
        const QStringList wrongCreds { QStringLiteral("The provided credentials are not correct") };
        using S = ConnectionValidator;

        QTest::newRow("healthy") << Rules() << int(S::Connected) << none << 1 << accountUrl << false;
        // Maintenance ends the check at status.php, hence no PROPFIND.
        QTest::newRow("maintenance as bool")
            << Rules { { "GET", "/sub/status.php", HttpResponse::json(statusDoc("10.0.3.3", true)) } }
            << int(S::MaintenanceMode) << none << 0 << accountUrl << false;
        QTest::newRow("maintenance as text")
            << Rules { { "GET", "/sub/status.php", HttpResponse::json(statusDoc("10.0.3.3", "true")) } }
            << int(S::MaintenanceMode) << none << 0 << accountUrl << false;
        // A non-empty text must not count as true merely for being there: "false" lets the check
        // go on to the PROPFIND and connect.
        QTest::newRow("maintenance text false")
            << Rules { { "GET", "/sub/status.php", HttpResponse::json(statusDoc("10.0.3.3", "false")) } }
            << int(S::Connected) << none << 1 << accountUrl << false;
        // With the next row this brackets the limit: 6.0.9 is refused before any credentials are
        // sent, 7.0.0 is accepted.
        QTest::newRow("version too old") << Rules { { "GET", "/sub/status.php",
            HttpResponse::json(statusDoc("6.0.9", false)) } }
                                         << int(S::ServerVersionMismatch) << tooOld << 0 << accountUrl << false;
        QTest::newRow("version 7.0.0 passes")
            << Rules { { "GET", "/sub/status.php", HttpResponse::json(statusDoc("7.0.0", false)) } }
            << int(S::Connected) << none << 1 << accountUrl << false;
        // A version that cannot be read as numbers is not treated as an old one.
        QTest::newRow("version without numbers passes")
            << Rules { { "GET", "/sub/status.php", HttpResponse::json(statusDoc("abc", false)) } } << int(S::Connected)
            << none << 1 << accountUrl << false;
        // With no version in status.php the first test has nothing to refuse, so the PROPFIND is
        // sent. Only the 6.0.0 in the capabilities then ends the check, which is why this mismatch
        // counts one PROPFIND and the one above counts none.
        QTest::newRow("version missing, capabilities too old")
            << Rules { { "GET", "/sub/status.php", HttpResponse::json(statusDoc(QJsonValue::Undefined, false)) },
                   { "GET", "/sub/ocs/v1.php/cloud/capabilities",
                       HttpResponse::json(ocs(QJsonObject { { "capabilities",
                           QJsonObject { { "core",
                               QJsonObject { { "status", QJsonObject { { "version", "6.0.0" } } } } } } } })) } }
            << int(S::ServerVersionMismatch) << tooOld << 1 << accountUrl << false;
        // After the 404 the check tries /sub/pellarin/status.php. Its success makes the longer
        // address the account's own: the PROPFIND goes below it and the account asks to be saved.
        QTest::newRow("404, then the sub-path")
            << Rules { { "GET", "/sub/status.php", HttpResponse::withStatus(404) },
                   { "GET", "/sub/pellarin/status.php", HttpResponse::json(statusDoc("10.0.3.3", false)) },
                   { "PROPFIND", "/sub/pellarin/remote.php/webdav/", HttpResponse::withStatus(207, multistatus) } }
            << int(S::Connected) << none << 1 << QUrl(QStringLiteral("https://fake.example/sub/pellarin")) << true;
        // When the second attempt fails too, the address that was tried is not kept.
        QTest::newRow("status 404 everywhere")
            << Rules { { "GET", "/sub/status.php", HttpResponse::withStatus(404) },
                   { "GET", "/sub/pellarin/status.php", HttpResponse::withStatus(404) } }
            << int(S::StatusNotFound) << QStringList { QString() } << 0 << accountUrl << false;
        // An answer with status 200 is not enough; a body that is not JSON counts as no status
        // document.
        QTest::newRow("status not JSON") << Rules { { "GET", "/sub/status.php",
            HttpResponse::ok("<html>hello</html>", "text/html") } }
                                         << int(S::StatusNotFound) << QStringList { QString() } << 0 << accountUrl
                                         << false;
        // A TLS failure at this stage carries no text, unlike the same failure during the
        // PROPFIND, which passes on the message of the reply.
        QTest::newRow("status TLS failure") << Rules { { "GET", "/sub/status.php",
            HttpResponse::networkFailure(QNetworkReply::SslHandshakeFailedError) } }
                                            << int(S::SslError) << none << 0 << accountUrl << false;
        QTest::newRow("permanent redirect, same host")
            << Rules { { "GET", "/sub/status.php",
                           HttpResponse::redirect(QUrl(QStringLiteral("https://fake.example/new/status.php")), 301) },
                   { "GET", "/new/status.php", HttpResponse::json(statusDoc("10.0.3.3", false)) },
                   { "PROPFIND", "/new/remote.php/webdav/", HttpResponse::withStatus(207, multistatus) } }
            << int(S::Connected) << none << 1 << QUrl(QStringLiteral("https://fake.example/new")) << true;
        // The new address is handed out as the error text and is not adopted. A PROPFIND rule for
        // /new is in place, so the count of 0 shows that the check itself stops before it sends
        // credentials to the other host.
        QTest::newRow("permanent redirect to another host")
            << Rules { { "GET", "/sub/status.php",
                           HttpResponse::redirect(
                               QUrl(QStringLiteral("https://elsewhere.example/new/status.php")), 301) },
                   { "GET", "/new/status.php", HttpResponse::json(statusDoc("10.0.3.3", false)) },
                   { "PROPFIND", "/new/remote.php/webdav/", HttpResponse::withStatus(207, multistatus) } }
            << int(S::ServerMovedToOtherHost) << QStringList { QStringLiteral("https://elsewhere.example/new") } << 0
            << accountUrl << false;
        // The request layer refuses to follow; the address stays.
        QTest::newRow("permanent redirect down to http")
            << Rules { { "GET", "/sub/status.php",
                           HttpResponse::redirect(QUrl(QStringLiteral("http://fake.example/new/status.php")), 308) },
                   { "GET", "/new/status.php", HttpResponse::json(statusDoc("10.0.3.3", false)) } }
            << int(S::StatusNotFound) << QStringList { QString() } << 0 << accountUrl << false;
        // Only a 401 puts the blame on the credentials; the 503 and 500 rows below report other
        // states, so a server in trouble does not look like a wrong password.
        QTest::newRow("propfind 401") << Rules { { "PROPFIND", "/sub/remote.php/webdav/",
            HttpResponse::withStatus(401) } }
                                      << int(S::CredentialsWrong) << wrongCreds << 1 << accountUrl << false;
        QTest::newRow("propfind 503") << Rules { { "PROPFIND", "/sub/remote.php/webdav/",
            HttpResponse::withStatus(503) } }
                                      << int(S::ServiceUnavailable) << none << 1 << accountUrl << false;
        // Other server errors end as Timeout with some text, whereas the 503 above has its own
        // status and no text.
        QTest::newRow("propfind 500") << Rules { { "PROPFIND", "/sub/remote.php/webdav/",
            HttpResponse::withStatus(500) } }
                                      << int(S::Timeout) << QStringList { QString() } << 1 << accountUrl << false;
        // A 200 without a multistatus body does not prove that WebDAV answered, so it is not
        // Connected; here the error list is empty.
        QTest::newRow("propfind 200, not multistatus")
            << Rules { { "PROPFIND", "/sub/remote.php/webdav/", HttpResponse::ok("<html/>", "text/html") } }
            << int(S::Timeout) << none << 1 << accountUrl << false;
        QTest::newRow("propfind TLS failure")
            << Rules { { "PROPFIND", "/sub/remote.php/webdav/",
                   HttpResponse::networkFailure(QNetworkReply::SslHandshakeFailedError, QStringLiteral("handshake")) } }
            << int(S::SslError) << QStringList { QStringLiteral("handshake") } << 1 << accountUrl << false;
        // Capabilities, configuration and user data are extras: once the PROPFIND has succeeded,
        // losing all three still leaves the account connected.
        QTest::newRow("all OCS requests fail")
            << Rules { { "GET", "/sub/ocs/v1.php/cloud/capabilities", HttpResponse::withStatus(500) },
                   { "GET", "/sub/ocs/v1.php/config", HttpResponse::withStatus(500) },
                   { "GET", "/sub/ocs/v1.php/cloud/user", HttpResponse::withStatus(500) } }
            << int(S::Connected) << none << 1 << accountUrl << false;
    }

    void testServerAnswers()
    {
        QFETCH(Rules, rules);
        QFETCH(int, status);
        QFETCH(QStringList, errors);
        QFETCH(int, propfinds);
        QFETCH(QUrl, finalUrl);
        QFETCH(bool, saveAsked);

        FakeServer server;
        // The order of this sum matters: put first, the healthy answers would hide those of the
        // row.
        for (const Rule &rule : rules + healthyServer())
            server.on(rule.verb, rule.path, rule.response);
        AccountPtr account = makeFakeAccount(&server, accountUrl);
        // Created before the check, because a spy does not see signals emitted earlier.
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);

        const Result r = runCheck(account);
        QVERIFY(r.reported);
        // More than one report would make callers handle the same check twice.
        QCOMPARE(r.reports, 1);
        QVERIFY(r.deleted);
        QCOMPARE(int(r.status), status);
        // Has to match before the loop, which uses the index of one list to read the other.
        QCOMPARE(r.errors.size(), errors.size());
        for (int i = 0; i < errors.size(); ++i) {
            // An empty expectation stands for any text at all.
            QVERIFY2(!r.errors.at(i).isEmpty() && r.errors.at(i).contains(errors.at(i)), qPrintable(r.errors.at(i)));
        }
        QCOMPARE(countRequests(server, "PROPFIND"), propfinds);
        QCOMPARE(account->url(), finalUrl);
        // Compares only whether saving was asked for; the number of requests to save is left open.
        QCOMPARE(!saved.isEmpty(), saveAsked);
    }

    // A healthy full check writes what it learnt into the account.
    void testFullCheckFillsAccount()
    {
        FakeServer server;
        for (const Rule &rule : healthyServer())
            server.on(rule.verb, rule.path, rule.response);
        // The path contains alice-id, the id from the user answer, so the avatar can be fetched
        // only after that answer has been read. The body has to be a real image, or the avatar
        // would stay null.
        server.on("GET", "/sub/remote.php/dav/avatars/alice-id/128.png",
            HttpResponse::ok(
                QByteArray::fromBase64(
                    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="),
                "image/png"));
        AccountPtr account = makeFakeAccount(&server, accountUrl);

        const Result r = runCheck(account);
        QCOMPARE(r.status, ConnectionValidator::Connected);
        QCOMPARE(account->serverVersion(), QStringLiteral("10.0.3.3"));
        // The id and the display name come from different fields of the same answer; swapping them
        // would show here.
        QCOMPARE(account->davUser(), QStringLiteral("alice-id"));
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
        QVERIFY(!account->avatar().isNull());
        // The configuration request runs beside the check and may end after it.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Evaluated again on each try, over the requests recorded up to then.
                for (const HttpRequest &req : server.requests())
                    if (req.url.path() == QLatin1String("/sub/ocs/v1.php/config"))
                        return true;
                return false;
            }(),
            10000);
    }

    // The credentials-only check sends exactly one request and touches nothing else.
    void testCredentialsOnly_data()
    {
        QTest::addColumn<HttpResponse>("propfind");
        QTest::addColumn<int>("status");
        QTest::newRow("207") << HttpResponse::withStatus(207, multistatus) << int(ConnectionValidator::Connected);
        QTest::newRow("401") << HttpResponse::withStatus(401) << int(ConnectionValidator::CredentialsWrong);
        QTest::newRow("503") << HttpResponse::withStatus(503) << int(ConnectionValidator::ServiceUnavailable);
    }

    void testCredentialsOnly()
    {
        QFETCH(HttpResponse, propfind);
        QFETCH(int, status);
        FakeServer server;
        // Registered before the healthy answers, so it replaces their PROPFIND. The others stay
        // available, so a surplus request would be answered normally and show up in the count.
        server.on("PROPFIND", "/sub/remote.php/webdav/", propfind);
        for (const Rule &rule : healthyServer())
            server.on(rule.verb, rule.path, rule.response);
        AccountPtr account = makeFakeAccount(&server, accountUrl);
        auto e2e = new FakeEndToEnd;
        ConnectionValidator::setEndToEndObjectForTesting(e2e);

        const Result r = runCheck(account, Entry::CredentialsOnly);
        QCOMPARE(int(r.status), status);
        // Counts all verbs and paths, so a status.php or user request slipping into this entry
        // point fails the test.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().verb, QByteArray("PROPFIND"));
        // Even the 207 row, which ends as Connected, must not start the end-to-end set-up.
        QCOMPARE(e2e->started, 0);
        // The user request belongs to the full check, so no name has been learnt.
        QVERIFY(account->davDisplayName().isEmpty());
        delete e2e;
    }

    void testNoAccount()
    {
        // A null account is a reported state, not a precondition: the validator still has to
        // answer through its signal.
        const Result r = runCheck(AccountPtr());
        QCOMPARE(r.status, ConnectionValidator::NotConfigured);
        QCOMPARE(r.errors, QStringList { QStringLiteral("No Verdane account configured") });
    }

    void testCredentialsNotReady()
    {
        FakeServer server;
        AccountPtr account = Account::create();
        account->setUrl(accountUrl);
        account->setCredentials(new PlainHttpCredentials); // nothing fetched: not ready
        const Result r = runCheck(account, Entry::CredentialsOnly);
        // Differs from CredentialsWrong: nothing was refused by a server, the login is simply not
        // there yet, so no error text goes with it.
        QCOMPARE(r.status, ConnectionValidator::CredentialsNotReady);
        QVERIFY(r.errors.isEmpty());
    }

    void testTimeouts_data()
    {
        QTest::addColumn<QString>("silentPath");
        QTest::addColumn<QByteArray>("silentVerb");
        QTest::addColumn<QStringList>("errors");
        // Both rows end as Timeout; the text tells which request stayed silent.
        QTest::newRow("status request") << QStringLiteral("/sub/status.php") << QByteArray("GET")
                                        << QStringList { QStringLiteral("timeout") };
        QTest::newRow("authenticated request") << QStringLiteral("/sub/remote.php/webdav/") << QByteArray("PROPFIND")
                                               << QStringList { QStringLiteral("Connection timed out") };
    }

    void testTimeouts()
    {
        QFETCH(QString, silentPath);
        QFETCH(QByteArray, silentVerb);
        QFETCH(QStringList, errors);
        // Shortens the wait so that the silent request ends long before runCheck() would give up.
        ConnectionValidator::setRequestTimeoutMs(300);
        FakeServer server;
        // Has to come before the healthy rules, or the same path would be answered normally.
        server.on(silentVerb, silentPath, HttpResponse::silence());
        for (const Rule &rule : healthyServer())
            server.on(rule.verb, rule.path, rule.response);
        AccountPtr account = makeFakeAccount(&server, accountUrl);

        const Result r = runCheck(account);
        QCOMPARE(r.status, ConnectionValidator::Timeout);
        // Compares whole texts, not fragments as testServerAnswers() does.
        QCOMPARE(r.errors, errors);
        QVERIFY(r.deleted);
    }

    // Connected follows the end-to-end set-up; a set-up that never ends holds the check only up
    // to the request time-out.
    void testEndToEndWait_data()
    {
        QTest::addColumn<bool>("finishes");
        QTest::newRow("set-up finishes") << true;
        QTest::newRow("set-up never finishes") << false;
    }

    void testEndToEndWait()
    {
        QFETCH(bool, finishes);
        // Bounds the row whose set-up does not end: the check waits about this long for it and
        // then reports.
        ConnectionValidator::setRequestTimeoutMs(500);
        FakeServer server;
        for (const Rule &rule : healthyServer())
            server.on(rule.verb, rule.path, rule.response);
        AccountPtr account = makeFakeAccount(&server, accountUrl);
        FakeEndToEnd e2e;
        e2e.finishes = finishes;
        // The validator is given a pointer to a local object, so it must not be used after this
        // test; cleanup() clears it before the next row.
        ConnectionValidator::setEndToEndObjectForTesting(&e2e);

        const Result r = runCheck(account);
        QVERIFY(r.reported);
        // The same status is expected in both rows: running out of time for the set-up does not
        // turn a working connection into a Timeout.
        QCOMPARE(r.status, ConnectionValidator::Connected);
        QCOMPARE(e2e.started, 1);
        QVERIFY(r.deleted);
        // A late end of the set-up reports nothing more.
        emit e2e.initializationFinished();
        QTest::qWait(0);
        QCOMPARE(r.reports, 1);
    }

    // With the configuration asking for the system proxy, the account's manager gets the proxy
    // the system names for the account URL before the first request.
    void testSystemProxyLookup()
    {
        // A folder of its own, so that the proxy setting does not end up in the shared one, which
        // the other tests need without a configuration file.
        QTemporaryDir conf;
        QVERIFY(ConfigFile::setConfDir(conf.path()));
        ConfigFile().setProxyType(0);
        // The account URL is https. Both variables name the same proxy, so the result does not
        // depend on which of them the lookup reads.
        TestUtils::ScopedEnv env("https_proxy", "http://sys.example:3128");
        TestUtils::ScopedEnv env2("http_proxy", "http://sys.example:3128");
        TestUtils::ScopedEnv noProxy("no_proxy", QByteArray());

        FakeServer server;
        for (const Rule &rule : healthyServer())
            server.on(rule.verb, rule.path, rule.response);
        AccountPtr account = makeFakeAccount(&server, accountUrl);
        const Result r = runCheck(account);
        // Switched back before the comparisons, because a failing one leaves the function and the
        // next tests would run with a deleted folder.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));

        QCOMPARE(r.status, ConnectionValidator::Connected);
        // The proxy is read from the account's own manager, not from the application proxy,
        // because the lookup is made for this one URL.
        QCOMPARE(account->networkAccessManager()->proxy().hostName(), QStringLiteral("sys.example"));
        QCOMPARE(account->networkAccessManager()->proxy().port(), quint16(3128));
    }

    // The real server: a full check connects; a wrong password and maintenance are told apart.
    void testAgainstTestServer_data()
    {
        // The maintenance row keeps the right password, so its result cannot come from a refused
        // login.
        QTest::addColumn<bool>("rightPassword");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("connects") << true << false << int(ConnectionValidator::Connected) << QStringList();
        QTest::newRow("wrong password") << false << false << int(ConnectionValidator::CredentialsWrong)
                                        << QStringList { QStringLiteral("The provided credentials are not correct") };
        QTest::newRow("maintenance") << true << true << int(ConnectionValidator::MaintenanceMode) << QStringList();
    }

    void testAgainstTestServer()
    {
        QFETCH(bool, rightPassword);
        QFETCH(bool, maintenance);
        QFETCH(int, status);
        QFETCH(QStringList, errors);

        TestServer server;
        // On failure the server's own message is printed, which tells a broken test set-up from a
        // failing check.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        if (maintenance)
            QVERIFY(server.setMaintenance(true));
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new PlainHttpCredentials(
            server.login(), rightPassword ? server.password() : QStringLiteral("not-the-password")));
        // Has to listen before the check starts. One signal is expected for the wrong password and
        // none for the other rows; under maintenance no login is tried.
        QSignalSpy refused(account.data(), &Account::invalidCredentials);

        const Result r = runCheck(account);
        QCOMPARE(int(r.status), status);
        QCOMPARE(r.errors, errors);
        // A refused authenticated request is handed to the account's own handling too.
        QCOMPARE(refused.size(), rightPassword ? 0 : 1);
        // Only a completed check fills these fields. They are tested for content, not for fixed
        // values, because a real server supplies them.
        if (status == ConnectionValidator::Connected) {
            QVERIFY(!account->serverVersion().isEmpty());
            QVERIFY(!account->davUser().isEmpty());
            QVERIFY(!account->davDisplayName().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestConnectionValidator)
#include "tst_connectionvalidator.moc"
