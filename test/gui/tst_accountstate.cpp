// The per-account connection state machine: check results to states and signals, the credential
// paths (real keychain), the slow return after maintenance, and a restored account against the
// loopback test server.

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "fakeaccessmanager.h"
#include "httpcredentials.h"
#include "testserver.h"
#include "theme.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qt5keychain/keychain.h>

using namespace Brelo;

namespace {

// HTTP credentials whose "ask the user" is scripted: an answer, a cancel, or no reply at all.
// With a FakeServer their requests stay in the process.
class ScriptedCredentials : public HttpCredentials {
    Q_OBJECT
public:
    // Password stores the scripted answer and marks the credentials ready, Cancel sends the same
    // signal without doing either, and Never sends no signal, so whoever asked stays waiting.
    enum class Reply { Password, Cancel, Never };

    // Passes no user and no password to the base, so there is nothing in memory and the keychain
    // or the user has to supply the secret.
    ScriptedCredentials(FakeServer *server = nullptr)
        : _server(server)
    {
    }
    ScriptedCredentials(const QString &user, const QString &password, FakeServer *server = nullptr)
        : HttpCredentials(user, password)
        , _server(server)
    {
    }

    // Never is the default, so a test that does not script a reply stays in AskingCredentials
    // instead of moving on by itself.
    Reply reply = Reply::Never;
    QString answer;
    // Counted before the reply is looked at, so a question that is never answered counts too.
    int asks = 0;

    // Sets the base class flag directly, so that a check goes straight to the server instead of
    // reading the keychain first.
    void markFetched() { _wasFetched = true; }

    // Without a server the real access manager is used; the lifecycle test depends on that to
    // reach the loopback server over a socket.
    QNetworkAccessManager *createQNAM() const override
    {
        if (_server)
            return new FakeAccessManager(_server);
        return HttpCredentials::createQNAM();
    }

    // Returns before any answer exists. Callers learn the outcome from asked() and must then look
    // at ready(), because the signal is the same for an answer and a cancel.
    void askFromUser() override
    {
        ++asks;
        if (reply == Reply::Never)
            return;
        // A dialog answers later, from the event loop.
        QTimer::singleShot(0, this, [this] {
            // A cancel leaves _password and _ready as they were.
            if (reply == Reply::Password) {
                _password = answer;
                _ready = true;
            }
            emit asked();
        });
    }

private:
    // A QPointer becomes null when the server is destroyed, so createQNAM() never hands out a
    // dangling server.
    QPointer<FakeServer> _server;
};

// Makes the validator's result slot public, so a test can feed in any check result without a
// request being made.
class TestAccountState : public AccountState {
public:
    using AccountState::AccountState;
    using AccountState::slotConnectionValidatorResult;
};

// The /sub path is part of the account URL, which is why the answers are registered under
// /sub/status.php and /sub/remote.php/webdav/.
const QUrl fakeUrl(QStringLiteral("https://fake.example/sub"));

QByteArray statusDoc(bool maintenance)
{
    return QJsonDocument(QJsonObject { { "installed", true }, { "maintenance", maintenance }, { "version", "10.0.3.3" },
                             { "versionstring", "10.0.3" } })
        .toJson(QJsonDocument::Compact);
}

// A minimal PROPFIND answer: one response for the DAV root, whose href has to agree with the path
// of fakeUrl, with one property marked 200.
const QByteArray multistatus = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                               "<d:href>/sub/remote.php/webdav/</d:href><d:propstat><d:prop>"
                               "<d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified></d:prop>"
                               "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";

// status.php as given, everything else as a healthy server (OCS requests get 404, which a check
// survives).
void serveHealthy(FakeServer &server, bool maintenance = false)
{
    // The document is built here, once, so the maintenance flag stays fixed until another answer
    // is registered.
    server.on("GET", "/sub/status.php", HttpResponse::ok(statusDoc(maintenance), "application/json"));
    // Registered even in maintenance, so a test that then counts no PROPFIND shows that the check
    // stopped at status.php and not that the request had no answer.
    server.on("PROPFIND", "/sub/remote.php/webdav/", HttpResponse::withStatus(207, multistatus));
}

// An account on the fake server with its state object and signal spies. Members are destroyed in
// reverse order of declaration: the spies go before the state they watch, and the server goes
// last, after the account whose requests it answers. Keep that order when adding members.
struct Fixture {
    FakeServer server;
    AccountPtr account;
    // A plain pointer to the object handed to the account; Fixture does not delete it. Once a test
    // gives the account other credentials, it must use its own pointer instead of this one.
    ScriptedCredentials *creds = nullptr;
    std::unique_ptr<TestAccountState> state;
    std::unique_ptr<QSignalSpy> changed;
    std::unique_ptr<QSignalSpy> connectedChanged;

    // With fetched true the credentials count as already read from the keychain and a check can go
    // to the server. Pass false to test the state before that.
    explicit Fixture(bool fetched = true)
    {
        account = Account::create();
        account->setUrl(fakeUrl);
        creds = new ScriptedCredentials(QStringLiteral("alice"), QStringLiteral("secret"), &server);
        account->setCredentials(creds);
        if (fetched)
            creds->markFetched();
        state.reset(new TestAccountState(account));
        // Both spies are attached before any result is fed in, so the recorded lists start with
        // the first change a test causes.
        changed.reset(new QSignalSpy(state.get(), &AccountState::stateChanged));
        connectedChanged.reset(new QSignalSpy(state.get(), &AccountState::isConnectedChanged));
    }

    // The stateChanged arguments in order of emission, as ints so that they compare with a plain
    // list: Connected followed by Timeout reads as { Connected, NetworkError }.
    QList<int> states() const
    {
        QList<int> out;
        for (const QList<QVariant> &args : *changed)
            out << args.at(0).toInt();
        return out;
    }

    // Counts by verb alone, whatever the path. For PROPFIND that amounts to counting how many
    // checks got as far as testing the credentials.
    int requestCount(const QByteArray &verb) const
    {
        int n = 0;
        for (const HttpRequest &r : server.requests())
            n += r.verb == verb ? 1 : 0;
        return n;
    }
};

// Puts a password into the real keychain of the machine, so that the code under test reads it back
// the way it would for a restored account.
struct KeychainEntry {
    static bool write(const QString &key, const QString &password)
    {
        QKeychain::WritePasswordJob job(Theme::instance()->appName());
        // The job lives on the stack; with auto-delete on, it would delete itself after finishing
        // and then be destroyed a second time at the end of the scope.
        job.setAutoDelete(false);
        // Without a usable keychain the write should fail, and the test with it, rather than fall
        // back to plain text storage.
        job.setInsecureFallback(false);
        job.setKey(key);
        job.setTextData(password);
        // Attached before start(), so the finished signal has a listener from the beginning.
        QSignalSpy done(&job, &QKeychain::Job::finished);
        job.start();
        // The error is read only if the job finished within 20 seconds; a timeout and a keychain
        // error both give false.
        return done.wait(20000) && job.error() == QKeychain::NoError;
    }
};

}

// Test data columns travel as QVariant, so the list type of the "results" and "emitted" columns
// has to be known to the meta-type system.
Q_DECLARE_METATYPE(QList<int>)

class TestAccountStateMachine : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    // Runs once before the tests. It points the configuration at a temporary directory, so the
    // accounts written and restored below never touch the user's own settings; a failure here
    // stops the whole run.
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void testNewStateStartsNothing()
    {
        Fixture f(false);
        QCOMPARE(f.state->state(), AccountState::Disconnected);
        QCOMPARE(f.state->connectionStatus(), ConnectionValidator::Undefined);
        QVERIFY(f.state->connectionErrors().isEmpty());
        QCOMPARE(f.state->notificationsEtagResponseHeader(), QByteArray("*"));
        QVERIFY(f.state->navigationAppsEtagResponseHeader().isEmpty());
        const int delay = f.state->maintenanceToConnectedDelay();
        // The default delay is checked as a range, from one minute up to but not including five,
        // not as one value. Tests that wait for the delay to end must therefore set their own.
        QVERIFY(delay >= 60000 && delay < 300000);
        // Gives the event loop a chance to run anything the constructor might have queued; without
        // it the empty request list would prove little.
        QTest::qWait(50);
        QVERIFY(f.server.requests().isEmpty());
        QVERIFY(!f.creds->isFetched());
        QVERIFY(f.changed->isEmpty());
    }

    void testStateString()
    {
        const QStringList texts { "Signed out", "Disconnected", "Connected", "Service unavailable", "Maintenance mode",
            "Network error", "Configuration error", "Asking Credentials" };
        // The index is cast to the enum, so the order of the texts is tied to the numeric values 0
        // to 7. A state inserted in the middle shifts the entries after it.
        for (int i = 0; i < texts.size(); ++i)
            QCOMPARE(AccountState::stateString(AccountState::State(i)), texts.at(i));
        // 8 is the first value past the list and must give the fallback text.
        QCOMPARE(AccountState::stateString(AccountState::State(8)), QStringLiteral("Unknown account state"));
    }

    // Results are handed over one after another without running the event loop, so the checks
    // some of them start cannot answer in between.
    void testResultSequences_data()
    {
        // Each row gives the results to feed in, then the expected end state, the stateChanged
        // arguments, the number of isConnectedChanged signals and the stored validator status.
        QTest::addColumn<QList<int>>("results");
        QTest::addColumn<int>("finalState");
        QTest::addColumn<QList<int>>("emitted");
        QTest::addColumn<int>("connectedChanges");
        QTest::addColumn<int>("finalStatus");

        using S = ConnectionValidator;
        using A = AccountState;
        QTest::newRow("connected") << QList<int> { S::Connected } << int(A::Connected) << QList<int> { A::Connected }
                                   << 1 << int(S::Connected);
        // A repeated Connected is silent: one state signal and one connected signal for two
        // results.
        QTest::newRow("connected twice") << QList<int> { S::Connected, S::Connected } << int(A::Connected)
                                         << QList<int> { A::Connected } << 1 << int(S::Connected);
        // The state was Disconnected already, yet stateChanged is still expected; listeners cannot
        // take the signal as proof of a different state.
        QTest::newRow("undefined") << QList<int> { S::Undefined } << int(A::Disconnected)
                                   << QList<int> { A::Disconnected } << 0 << int(S::Undefined);
        QTest::newRow("not configured") << QList<int> { S::NotConfigured } << int(A::Disconnected)
                                        << QList<int> { A::Disconnected } << 0 << int(S::NotConfigured);
        QTest::newRow("version mismatch") << QList<int> { S::ServerVersionMismatch } << int(A::ConfigurationError)
                                          << QList<int> { A::ConfigurationError } << 0 << int(S::ServerVersionMismatch);
        QTest::newRow("moved to another host")
            << QList<int> { S::ServerMovedToOtherHost } << int(A::ConfigurationError)
            << QList<int> { A::ConfigurationError } << 0 << int(S::ServerMovedToOtherHost);
        // The fixture's credentials never reply, so the account stays at the question.
        QTest::newRow("credentials wrong") << QList<int> { S::CredentialsWrong } << int(A::AskingCredentials)
                                           << QList<int> { A::AskingCredentials } << 0 << int(S::CredentialsWrong);
        QTest::newRow("credentials not ready")
            << QList<int> { S::CredentialsNotReady } << int(A::AskingCredentials) << QList<int> { A::AskingCredentials }
            << 0 << int(S::CredentialsNotReady);
        // The stored status goes back to Undefined, so SslError can no longer be read from the
        // state afterwards.
        QTest::newRow("ssl error signs out")
            << QList<int> { S::SslError } << int(A::SignedOut) << QList<int> { A::SignedOut } << 0 << int(S::Undefined);
        QTest::newRow("status not found") << QList<int> { S::StatusNotFound } << int(A::NetworkError)
                                          << QList<int> { A::NetworkError } << 0 << int(S::StatusNotFound);
        QTest::newRow("service unavailable") << QList<int> { S::ServiceUnavailable } << int(A::ServiceUnavailable)
                                             << QList<int> { A::ServiceUnavailable } << 0 << int(S::ServiceUnavailable);
        QTest::newRow("maintenance") << QList<int> { S::MaintenanceMode } << int(A::MaintenanceMode)
                                     << QList<int> { A::MaintenanceMode } << 0 << int(S::MaintenanceMode);
        QTest::newRow("timeout") << QList<int> { S::Timeout } << int(A::NetworkError) << QList<int> { A::NetworkError }
                                 << 0 << int(S::Timeout);
        // Two connected signals: one on reaching Connected and one on leaving it.
        QTest::newRow("connected, then timeout")
            << QList<int> { S::Connected, S::Timeout } << int(A::NetworkError)
            << QList<int> { A::Connected, A::NetworkError } << 2 << int(S::Timeout);
        // Unlike a repeated Connected, a repeated failure is announced again, while
        // isConnectedChanged stays quiet because the account was never connected.
        QTest::newRow("timeout twice emits twice")
            << QList<int> { S::Timeout, S::Timeout } << int(A::NetworkError)
            << QList<int> { A::NetworkError, A::NetworkError } << 0 << int(S::Timeout);
        // The Connected answer only starts the reconnection delay, at least a minute by default,
        // so both the state and the stored status remain those of the outage.
        QTest::newRow("outage, then connected waits")
            << QList<int> { S::ServiceUnavailable, S::Connected } << int(A::ServiceUnavailable)
            << QList<int> { A::ServiceUnavailable } << 0 << int(S::ServiceUnavailable);
        // After SslError has signed the account out, the two later results change nothing and emit
        // nothing; only signing in leads out of this state.
        QTest::newRow("signed out ignores results")
            << QList<int> { S::SslError, S::Connected, S::Timeout } << int(A::SignedOut) << QList<int> { A::SignedOut }
            << 0 << int(S::Undefined);
        // 42 matches none of the statuses in the rows above: it is stored as the status, but the
        // state stays put and no signal is sent.
        QTest::newRow("unknown status changes no state")
            << QList<int> { 42 } << int(A::Disconnected) << QList<int>() << 0 << 42;
    }

    void testResultSequences()
    {
        QFETCH(QList<int>, results);
        QFETCH(int, finalState);
        QFETCH(QList<int>, emitted);
        QFETCH(int, connectedChanges);
        QFETCH(int, finalStatus);

        Fixture f;
        QStringList lastErrors;
        for (int i = 0; i < results.size(); ++i) {
            // Every result gets its own text, "error 0", "error 1" and so on, so the stored list
            // tells which result was the last one taken in.
            lastErrors = QStringList { QStringLiteral("error %1").arg(i) };
            f.state->slotConnectionValidatorResult(ConnectionValidator::Status(results.at(i)), lastErrors);
        }

        QCOMPARE(int(f.state->state()), finalState);
        QCOMPARE(f.states(), emitted);
        QCOMPARE(f.connectedChanged->size(), connectedChanges);
        QCOMPARE(int(f.state->connectionStatus()), finalStatus);
        // A dropped result does not store its errors either. For ServiceUnavailable followed by
        // Connected, the last result is Connected but the end state is not, so dropped is true and
        // "error 1" is not expected in the state.
        const bool dropped = f.state->isSignedOut()
            || (results.size() > 1 && results.last() == ConnectionValidator::Connected
                && finalState != AccountState::Connected);
        // Signing out clears the errors, including those that came with the result that caused it.
        if (f.state->isSignedOut())
            QVERIFY(f.state->connectionErrors().isEmpty());
        else if (!dropped)
            QCOMPARE(f.state->connectionErrors(), lastErrors);
    }

    // While the user is being asked, a second refusal only updates what is shown.
    void testCredentialsWrongWhileWaiting()
    {
        Fixture f;
        f.creds->reply = ScriptedCredentials::Reply::Never;
        f.state->slotConnectionValidatorResult(ConnectionValidator::CredentialsWrong, { QStringLiteral("first") });
        f.state->slotConnectionValidatorResult(ConnectionValidator::CredentialsWrong, { QStringLiteral("second") });
        // One question for two refusals: the second must not ask again while the first is open.
        // The errors compared below still move on to "second".
        QCOMPARE(f.creds->asks, 1);
        QCOMPARE(f.states(), QList<int> { AccountState::AskingCredentials });
        QCOMPARE(f.state->connectionErrors(), QStringList { QStringLiteral("second") });
        // Waiting blocks checks too.
        f.state->checkConnectivity();
        QTest::qWait(20);
        QVERIFY(f.server.requests().isEmpty());
    }

    void testAskedCredentialsCancelled()
    {
        Fixture f;
        f.creds->reply = ScriptedCredentials::Reply::Cancel;
        f.state->slotConnectionValidatorResult(ConnectionValidator::CredentialsWrong, QStringList());
        // The cancel arrives through a zero timer, so the state has to be polled and cannot be
        // compared right after the call.
        QTRY_COMPARE(f.state->state(), AccountState::SignedOut);
        QCOMPARE(f.states(), (QList<int> { AccountState::AskingCredentials, AccountState::SignedOut }));
        // The periodic checks leave a signed-out account alone.
        f.state->checkConnectivity();
        QTest::qWait(20);
        QVERIFY(f.server.requests().isEmpty());
    }

    // New credentials from the user are tried at once, with a full check.
    void testAskedCredentialsSupplied()
    {
        Fixture f;
        serveHealthy(f.server);
        f.creds->reply = ScriptedCredentials::Reply::Password;
        // The fake answers do not depend on the password. This test proves the path from the
        // answer to a new check, not that the new secret is the one sent.
        f.creds->answer = QStringLiteral("new-secret");
        f.state->slotConnectionValidatorResult(ConnectionValidator::CredentialsWrong, QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(f.state->state(), AccountState::Connected, 20000);
        QCOMPARE(f.requestCount("PROPFIND"), 1);
        QCOMPARE(f.server.requests().last().verb, QByteArray("GET")); // OCS after the PROPFIND
        // Starting at status.php is what marks the check as a full one; a check of the credentials
        // alone starts with the PROPFIND.
        QCOMPARE(f.server.requests().first().url.path(), QStringLiteral("/sub/status.php"));
    }

    void testSignInOnlyWhenSignedOut()
    {
        Fixture f;
        // The account is Disconnected here, not SignedOut, so signIn() must neither change the
        // state nor start a check.
        f.state->signIn();
        QVERIFY(f.changed->isEmpty());
        QTest::qWait(20);
        QVERIFY(f.server.requests().isEmpty());
    }

    // Entering ServiceUnavailable checks once more at once; the server then says maintenance.
    void testServiceUnavailableChecksForMaintenance()
    {
        Fixture f;
        serveHealthy(f.server, true);
        f.state->slotConnectionValidatorResult(ConnectionValidator::ServiceUnavailable, QStringList());
        // Can be compared directly: the reply to the extra check needs the event loop, which has
        // not run since the slot returned.
        QCOMPARE(f.state->state(), AccountState::ServiceUnavailable);
        QTRY_COMPARE_WITH_TIMEOUT(f.state->state(), AccountState::MaintenanceMode, 20000);
        // The check ends at the maintenance flag in status.php and never gets to the credentials.
        QCOMPARE(f.requestCount("PROPFIND"), 0);
    }

    // After maintenance the first Connected answer starts the delay; answers inside it are
    // dropped; one extra check at the end of it connects.
    void testMaintenanceBackoff()
    {
        Fixture f;
        serveHealthy(f.server);
        const int delay = 400;
        // Short enough to wait for, and set before the first result so that the whole sequence
        // uses it.
        f.state->setMaintenanceToConnectedDelay(delay);
        f.state->slotConnectionValidatorResult(ConnectionValidator::MaintenanceMode, QStringList());
        QCOMPARE(f.state->state(), AccountState::MaintenanceMode);

        QElapsedTimer clock;
        clock.start();
        // ignoreMessage() is also an expectation: the test fails if the message does not appear.
        // It has to be registered before the call that logs it.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("AccountState reconnection: delaying for 400 ms"));
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        QCOMPARE(f.state->state(), AccountState::MaintenanceMode);
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("AccountState reconnection: only \\d+ ms have passed"));
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        QCOMPARE(f.state->state(), AccountState::MaintenanceMode);
        // The dropped answers leave the stored status alone as well, so it keeps agreeing with the
        // state.
        QCOMPARE(f.state->connectionStatus(), ConnectionValidator::MaintenanceMode);
        QVERIFY(f.server.requests().isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(f.state->state(), AccountState::Connected, 20000);
        // The clock started just before the delay did, so Connected may come after 500 ms at the
        // earliest. The extra check has to run past the 400 ms, because an answer inside the delay
        // would be dropped like the others.
        QVERIFY(clock.elapsed() >= delay + 100);
        QCOMPARE(f.state->connectionStatus(), ConnectionValidator::Connected);
        // The two answers fed in by hand sent nothing; this one PROPFIND belongs to the extra
        // check.
        QCOMPARE(f.requestCount("PROPFIND"), 1);
    }

    // A new outage resets the delay: the next Connected answer waits again.
    void testOutageResetsBackoff()
    {
        Fixture f;
        // Long enough that the delay cannot run out during the test, so the end state depends on
        // the reset alone.
        f.state->setMaintenanceToConnectedDelay(60000);
        f.state->slotConnectionValidatorResult(ConnectionValidator::MaintenanceMode, QStringList());
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("AccountState reconnection: delaying for"));
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        f.state->slotConnectionValidatorResult(ConnectionValidator::MaintenanceMode, QStringList());
        // Expecting the "delaying for" message a second time is the real proof of the reset. Had
        // the old delay still been running, the second Connected would have logged "only ... ms
        // have passed" instead.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("AccountState reconnection: delaying for"));
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        QCOMPARE(f.state->state(), AccountState::MaintenanceMode);
    }

    // While connected, a recent ETag success skips the check; otherwise only the credentials are
    // checked.
    void testConnectedCheck_data()
    {
        QTest::addColumn<bool>("recentEtag");
        QTest::addColumn<int>("requests");
        QTest::newRow("etag within poll interval") << true << 0;
        QTest::newRow("no etag success") << false << 1;
    }

    void testConnectedCheck()
    {
        QFETCH(bool, recentEtag);
        QFETCH(int, requests);
        Fixture f;
        serveHealthy(f.server);
        // Becomes Connected without any traffic, so the requests counted later all come from
        // checkConnectivity().
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        if (recentEtag)
            f.state->tagLastSuccessfullETagRequest();
        f.state->checkConnectivity();
        QTest::qWait(100);
        QCOMPARE(f.server.requests().size(), requests);
        // A PROPFIND as the first request shows that status.php was skipped.
        if (requests)
            QCOMPARE(f.server.requests().first().verb, QByteArray("PROPFIND"));
        QCOMPARE(f.state->state(), AccountState::Connected);
        // Still a single entry: a check that confirms the connection is not announced again.
        QCOMPARE(f.states(), QList<int> { AccountState::Connected });
    }

    void testFreshConnectionAttempt()
    {
        Fixture f;
        serveHealthy(f.server);
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        // With this mark an ordinary check would send nothing, so the requests seen below show
        // that a fresh attempt ignores it.
        f.state->tagLastSuccessfullETagRequest();
        f.state->freshConnectionAttempt();
        QCOMPARE(f.state->state(), AccountState::Disconnected);
        // One signal for connecting and one for the drop to Disconnected, which happens inside the
        // call, before the new check has an answer.
        QCOMPARE(f.connectedChanged->size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(f.state->state(), AccountState::Connected, 20000);
        QCOMPARE(f.server.requests().first().url.path(), QStringLiteral("/sub/status.php"));
    }

    // A check runs at a time; a second one is refused, not queued.
    void testOneCheckAtATime()
    {
        Fixture f;
        serveHealthy(f.server);
        f.state->checkConnectivity();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ConnectionValidator already running, ignoring"));
        f.state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(f.state->state(), AccountState::Connected, 20000);
        // One PROPFIND in total shows that the second call was not kept for later.
        QCOMPARE(f.requestCount("PROPFIND"), 1);
    }

    // A request refused for its credentials signs the account out and forgets the secret.
    void testRefusedCredentialsSignOut()
    {
        Fixture f;
        f.state->slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
        f.account->handleInvalidCredentials();
        QCOMPARE(f.state->state(), AccountState::SignedOut);
        QVERIFY(!f.creds->ready());
        // SignedOut is announced twice for one refusal, so whatever listens to stateChanged must
        // cope with a repeat.
        QCOMPARE(
            f.states(), (QList<int> { AccountState::Connected, AccountState::SignedOut, AccountState::SignedOut }));
    }

    // Never-fetched credentials: the first check only reads the keychain; a second call waits.
    void testFirstCheckReadsKeychain()
    {
        Fixture f(false);
        serveHealthy(f.server);
        auto creds = new ScriptedCredentials(&f.server);
        f.account->setCredentials(creds); // replaces the ready ones: nothing in memory
        f.state->checkConnectivity();
        // The flag is set by the time checkConnectivity() returns, before the keychain has
        // answered through the event loop.
        QVERIFY(creds->isFetched());
        f.state->checkConnectivity();
        QVERIFY(f.server.requests().isEmpty());
        // Nothing in the keychain: the TLS connection is tried first, then the user is asked.
        QTRY_COMPARE_WITH_TIMEOUT(f.state->state(), AccountState::AskingCredentials, 20000);
        QCOMPARE(f.server.requests().first().url.path(), QStringLiteral("/sub/status.php"));
        // The account has no password to test, so the check ends before the PROPFIND and the
        // question follows.
        QCOMPARE(f.requestCount("PROPFIND"), 0);
        QCOMPARE(creds->asks, 1);
    }

    // The whole road against the loopback server with the real keychain: an account restored
    // from settings connects, signs out and in again, meets a wrong password and maintenance.
    void testRestoredAccountLifecycle()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QString id = QStringLiteral("7");

        {
            // What the registry keeps of an account.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->beginGroup(id);
            settings->setValue(QStringLiteral("url"), server.url().toString());
            settings->setValue(QStringLiteral("authType"), QStringLiteral("http"));
            settings->setValue(QStringLiteral("http_user"), server.login());
            // Written out before the scope closes, so that restore() finds the account when it
            // reads the settings.
            settings->sync();
        }
        // The key is built from the URL, the login and the account id. All three must equal what
        // was put into the settings above, or the restored account would look under another key
        // and find nothing.
        QVERIFY(KeychainEntry::write(
            AbstractCredentials::keychainKey(server.url().toString(), server.login(), id), server.password()));

        // The registry restores it (it alone writes account ids); asking the user is scripted.
        QVERIFY(AccountManager::instance()->restore());
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        AccountStatePtr state = AccountManager::instance()->accounts().first();
        AccountPtr account = state->account();
        QCOMPARE(account->id(), id);
        // No fake server is passed, so requests go over the real network stack to the loopback
        // server. They are installed before the first check, so it is these credentials that read
        // the keychain.
        auto creds = new ScriptedCredentials;
        account->setCredentials(creds);
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        settings->beginGroup(id);
        QSignalSpy changed(state.data(), &AccountState::stateChanged);

        const QStringList keysBefore = settings->allKeys();
        state->writeToSettings(*settings);
        // Writing the state must not add or remove keys among those of the account.
        QCOMPARE(settings->allKeys(), keysBefore);
        // The caller owns the returned settings object, hence the unique_ptr; it is already placed
        // in the account's group, "Accounts/7".
        std::unique_ptr<QSettings> own(state->settings());
        QCOMPARE(own->group(), QStringLiteral("Accounts/") + id);
        QCOMPARE(own->value(QStringLiteral("url")).toString(), server.url().toString());
        QCOMPARE(state->state(), AccountState::Disconnected);

        // Restored: the password comes from the keychain.
        state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        // No question was asked, so the password can only have come from the keychain entry
        // written above.
        QCOMPARE(creds->asks, 0);
        QVERIFY(!account->davDisplayName().isEmpty());

        // Sign out forgets the password; signing in asks for it and connects again.
        state->signOutByUi();
        QCOMPARE(state->state(), AccountState::SignedOut);
        QVERIFY(!creds->ready());
        creds->reply = ScriptedCredentials::Reply::Password;
        creds->answer = server.password();
        // Clears the earlier changes, so the AskingCredentials looked for below must come from
        // this sign-in.
        changed.clear();
        state->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QCOMPARE(creds->asks, 1);
        // Looked up in the spy because the state is short-lived: polling for Connected would pass
        // straight over it.
        QVERIFY(changed.contains(QVariantList { int(AccountState::AskingCredentials) }));

        // A wrong password: the server refuses it and the account is signed out.
        state->signOutByUi();
        creds->answer = QStringLiteral("wrong");
        state->signIn();
        // Wait for the second question first. The account was SignedOut just before signIn(), so
        // the state alone would not show that the wrong password had been tried.
        QTRY_COMPARE_WITH_TIMEOUT(creds->asks, 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 30000);
        QCOMPARE(AccountState::stateString(state->state()), QStringLiteral("Signed out"));

        // Maintenance, then the slow way back.
        creds->answer = server.password();
        state->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QVERIFY(server.setMaintenance(true));
        // While connected, an ordinary check tests just the credentials; the fresh attempt forces
        // a full check that reads status.php and its maintenance flag.
        state->freshConnectionAttempt();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::MaintenanceMode, 30000);
        QCOMPARE(AccountState::stateString(state->state()), QStringLiteral("Maintenance mode"));
        QVERIFY(state->connectionErrors().isEmpty());

        QVERIFY(server.setMaintenance(false));
        // Set before the first Connected answer after the maintenance; otherwise the default of a
        // minute or more would outlast the 30-second wait below.
        state->setMaintenanceToConnectedDelay(300);
        // This check's good answer merely starts the delay; the extra check at the end of it is
        // what connects the account.
        state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(state->connectionStatus(), ConnectionValidator::MaintenanceMode, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        // Shuts the registry down while the test server and the application still exist, instead
        // of leaving its accounts to the end of the process.
        AccountManager::instance()->shutdown();
    }
};

// The registry's accounts answer proxy authentication with a dialog: widgets need QApplication.
QTEST_MAIN(TestAccountStateMachine)
#include "tst_accountstate.moc"
