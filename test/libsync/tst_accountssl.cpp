// Certificate errors against a real TLS server on 127.0.0.1 with a self-signed certificate.

#include "account.h"
#include "dummycredentials.h"
#include "localhttpserver.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTimer>
#include <QtTest>

#include <memory>

// Lets get() store the timer pointer in a QVariant and attach it to the reply. The macro has to
// stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(QTimer *)

using namespace Brelo;

namespace {

// Shared between a test and its handler. The handler is handed over to the account, so a test
// scripts the answers and reads the results here and never touches the handler itself.
struct HandlerState {
    int calls = 0;
    // The handler's return value. With approve it gives three cases: refuse, accept and approve
    // the certificates, or accept without approving any.
    bool answer = true;
    bool approve = true; // return the failing certificates as trusted
    // Means something only if timer was set before the request; otherwise it keeps its initial
    // value.
    bool sawTimerStopped = false;
    // Not owned. It may point to a timer on a test's stack, so the test clears it when done.
    QTimer *timer = nullptr;
    QList<QSslError> lastErrors;
};

class ScriptedHandler : public AbstractSslErrorHandler {
public:
    explicit ScriptedHandler(std::shared_ptr<HandlerState> state)
        : _state(std::move(state))
    {
    }
    // Counts the call and records the errors before deciding anything, so a refusal is counted as
    // well.
    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr account) override
    {
        ++_state->calls;
        _state->lastErrors = errors;
        // Samples the timer while the question is open. Once the request is over it would be too
        // late, as the timer is running again by then.
        if (_state->timer)
            _state->sawTimerStopped = !_state->timer->isActive();
        // A call without an account is refused whatever the script says.
        if (!account)
            return false;
        if (_state->answer && _state->approve && certs) {
            for (const QSslError &e : errors) {
                // One certificate can cause several errors, for example for being self-signed and
                // for being untrusted. The check keeps it in the list once, which acceptOnce
                // relies on when it compares with a list of one.
                if (!certs->contains(e.certificate()))
                    certs->append(e.certificate());
            }
        }
        return _state->answer;
    }

private:
    std::shared_ptr<HandlerState> _state;
};

}

class TestAccountSsl : public QObject {
    Q_OBJECT

    LocalHttpServer _server { LocalHttpServer::Https };

    // A null state leaves the account without any handler, which withoutHandlerTheRequestFails
    // needs.
    AccountPtr makeAccount(std::shared_ptr<HandlerState> state)
    {
        AccountPtr account = Account::create();
        account->setUrl(_server.url());
        account->setCredentials(new DummyCredentials);
        if (state)
            account->setSslErrorHandler(new ScriptedHandler(state));
        return account;
    }

    // One request on a fresh connection, so that every request meets a TLS handshake.
    QNetworkReply::NetworkError get(const AccountPtr &account, QTimer *timer = nullptr)
    {
        // A connection kept open would carry the next request without a handshake. No certificate
        // errors would come up, and the tests that count questions would prove nothing.
        account->clearQNAMCache();
        std::unique_ptr<QNetworkReply> reply(
            account->sendRawRequest("GET", _server.url(QStringLiteral("/status.php"))));
        // Set after the request was created but before the event loop runs, so the property is in
        // place when the TLS errors arrive.
        if (timer)
            reply->setProperty("timer", QVariant::fromValue(timer));
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        // A timeout gets a code of its own, so it cannot pass for the success or the handshake
        // failure the tests expect.
        if (!done.wait(20000))
            return QNetworkReply::TimeoutError;
        return reply->error();
    }

    // The default configuration applies to the whole process. A certificate added there would be
    // trusted by connections that have nothing to do with the account.
    bool inProcessCaList(const QSslCertificate &cert)
    {
        return QSslConfiguration::defaultConfiguration().caCertificates().contains(cert);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QNetworkReply *>();
        // Stops here if Qt has no usable TLS library; otherwise each test would fail later with a
        // less telling error.
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY(_server.start());
        _server.on(HttpScript::anyRequest,
            [](const HttpRequest &) { return HttpResponse::ok("{\"installed\":true}", "application/json"); });
    }

    void acceptOnce()
    {
        auto state = std::make_shared<HandlerState>();
        AccountPtr account = makeAccount(state);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QTimer jobTimer;
        // 300000 ms is five minutes, far longer than the test takes, so an inactive timer means it
        // was stopped and not that it ran out.
        jobTimer.start(300000);
        state->timer = &jobTimer;

        QCOMPARE(get(account, &jobTimer), QNetworkReply::NoError);
        QCOMPARE(state->calls, 1);
        QVERIFY(!state->lastErrors.isEmpty());
        // Stopped while the handler decides and running again afterwards: the time a user takes to
        // answer must not count against the request's timeout.
        QVERIFY(state->sawTimerStopped);
        QVERIFY(jobTimer.isActive());
        // Exactly one entry, however many errors the certificate caused.
        QCOMPARE(account->approvedCerts(), QList<QSslCertificate> { _server.certificate().certificate });
        // The approval has to outlast the session, so the account asks to be saved, and does so
        // once.
        QCOMPARE(saved.count(), 1);
        // The next request carries no timer, so the handler must not look at this one any more.
        state->timer = nullptr;

        // Trusted from now on on this account's connections: no more questions.
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(state->calls, 1);
        QCOMPARE(_server.requests().size() >= 2, true);
    }

    // An approved certificate is trusted by its account only: another account, and the process,
    // do not trust it.
    void approvalStaysWithTheAccount()
    {
        auto first = std::make_shared<HandlerState>();
        AccountPtr account = makeAccount(first);
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(first->calls, 1);
        QVERIFY(!inProcessCaList(_server.certificate().certificate));

        auto second = std::make_shared<HandlerState>();
        // The second account refuses on purpose. Had the first approval leaked, its request would
        // succeed and its handler would not be called.
        second->answer = false;
        AccountPtr other = makeAccount(second);
        QCOMPARE(get(other), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(second->calls, 1);

        // A plain manager outside any account does not trust it either.
        QNetworkAccessManager plain;
        std::unique_ptr<QNetworkReply> reply(plain.get(QNetworkRequest(_server.url(QStringLiteral("/x")))));
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    }

    void refuseIsRemembered()
    {
        auto state = std::make_shared<HandlerState>();
        state->answer = false;
        AccountPtr account = makeAccount(state);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        // The server is shared by all tests and its counter keeps growing, so only the difference
        // from this value means anything.
        const int failuresBefore = _server.handshakeFailures();

        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(state->calls, 1);
        QVERIFY(account->approvedCerts().isEmpty());
        // A refusal is not written to the settings; it is remembered by the account object only.
        QCOMPARE(saved.count(), 0);
        // Polled, because the server may notice the broken handshake later than the client does.
        QTRY_VERIFY(_server.handshakeFailures() > failuresBefore);

        // The same certificate again: refused without a question.
        QTest::ignoreMessage(
            QtInfoMsg, QRegularExpression(QStringLiteral("Certs not trusted by user decision, returning\\.$")));
        // ignoreMessage also fails the test when the message does not appear. Together with the
        // unchanged call count this shows that the refusal came from memory.
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(state->calls, 1);

        // Signing in again resets the refusals, and the user is asked once more.
        account->resetRejectedCertificates();
        state->answer = true;
        QCOMPARE(get(account), QNetworkReply::NoError);
        // One question before the reset and one after it; the remembered refusal in between added
        // none.
        QCOMPARE(state->calls, 2);
    }

    // The handler says yes but hands back no certificates. The errors are ignored for this
    // connection and the account still asks to be saved, but nothing is added to its trusted list.
    void acceptWithoutCertificates()
    {
        auto state = std::make_shared<HandlerState>();
        state->approve = false;
        AccountPtr account = makeAccount(state);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(saved.count(), 1);
        QVERIFY(account->approvedCerts().isEmpty());
        // Nothing was approved, so the next handshake asks again.
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(state->calls, 2);
    }

    void withoutHandlerTheRequestFails()
    {
        AccountPtr account = makeAccount(nullptr);
        // The warning is required as well as tolerated. With nobody to ask, the errors stand and
        // the handshake fails.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("called without valid SSL error handler for account")));
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
    }

    void emptyErrorListDoesNotAsk()
    {
        auto state = std::make_shared<HandlerState>();
        AccountPtr account = makeAccount(state);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", _server.url(QStringLiteral("/x"))));
        QTest::ignoreMessage(
            QtInfoMsg, QRegularExpression(QStringLiteral("Certs not trusted by user decision, returning\\.$")));
        // Called directly, before the event loop has run, so no real TLS errors can get in
        // between. An empty list ends with the same message as a remembered refusal, and the
        // handler is not called.
        account->slotHandleSslErrors(reply.get(), QList<QSslError>());
        QCOMPARE(state->calls, 0);
        // The request was really started and would otherwise go on to a handshake of its own.
        reply->abort();
    }

    void approvedCertificatesFromSettingsAreTrusted()
    {
        auto state = std::make_shared<HandlerState>();
        AccountPtr account = makeAccount(state);
        // Set before the first request, the way a stored list would be, so the very first
        // handshake already passes without a question.
        account->setApprovedCerts({ _server.certificate().certificate });
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(state->calls, 0);
        // The system's roots are still there beside it.
        const QList<QSslCertificate> cas = account->getOrCreateSslConfig().caCertificates();
        // The approved certificate has to be added to the system's roots. If it replaced them,
        // servers with ordinary certificates would no longer verify.
        QVERIFY(cas.contains(_server.certificate().certificate));
        for (const QSslCertificate &c : QSslConfiguration::systemCaCertificates())
            QVERIFY(cas.contains(c));
    }

    // Approved for the account's server only: the same certificate met on another origin (here
    // the same server under another host name, which the certificate also names) is asked about.
    void approvalIsForTheAccountsOrigin()
    {
        auto state = std::make_shared<HandlerState>();
        // Refusing makes the question visible in two ways: the request fails and the count goes
        // up. Silent trust would give success and a count of 0.
        state->answer = false;
        AccountPtr account = makeAccount(state);
        account->setApprovedCerts({ _server.certificate().certificate });
        QUrl other = _server.url(QStringLiteral("/status.php"));
        other.setHost(QStringLiteral("localhost"));
        // get() cannot be used here, as it requests the account's own URL, so the connections are
        // dropped by hand for a new handshake.
        account->clearQNAMCache();
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", other));
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        QVERIFY(done.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(state->calls, 1);
        QCOMPARE(get(account), QNetworkReply::NoError); // its own server still goes through
        // Still 1: refusing the certificate on the other origin neither cancels its approval for
        // the account's server nor causes a new question there.
        QCOMPARE(state->calls, 1);
    }

    // The first handler is replaced before any request and must not be called. Its state can still
    // be read because the test holds a share of it.
    void handlerReplacement()
    {
        auto a = std::make_shared<HandlerState>();
        AccountPtr account = makeAccount(a);
        auto b = std::make_shared<HandlerState>();
        auto handler = new ScriptedHandler(b);
        account->setSslErrorHandler(handler);
        account->setSslErrorHandler(handler); // the same one again: kept, not deleted
        // If setting the same handler again had deleted it, this request would call a destroyed
        // object.
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(a->calls, 0);
        QCOMPARE(b->calls, 1);
    }
};

QTEST_GUILESS_MAIN(TestAccountSsl)
#include "tst_accountssl.moc"
