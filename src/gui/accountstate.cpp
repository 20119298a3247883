/*
 * Turns the outcome of connection checks into the account's state and reports it by signal.
 * checkConnectivity() decides whether a check is due and starts a validator;
 * slotConnectionValidatorResult() stores the answer's status and errors and then calls setState(),
 * which can itself start the next check. While credentials are being fetched or asked for,
 * _waitingForNewCredentials holds checks off until one of the credential slots, a remote-wipe
 * sign-out or signIn() clears it. SignedOut overrides the rest: checks and late answers are
 * dropped until signIn() is called.
 */
#include "accountstate.h"

#include "abstractcredentials.h"
#include "configfile.h"
#include "httpcredentials.h"
#include "remotewipe.h"

#include <QMetaEnum>
#include <QRandomGenerator>
#include <QTimer>

namespace Brelo {

Q_LOGGING_CATEGORY(lcAccountState, "pellarin.gui.account.state", QtInfoMsg)

namespace {
    QString statusName(ConnectionValidator::Status status)
    {
        // valueToKey() returns null for a value the enum does not name; the log then shows the
        // bare number.
        const char *name = QMetaEnum::fromType<ConnectionValidator::Status>().valueToKey(status);
        return name ? QString::fromLatin1(name) : QString::number(status);
    }
}

// bounded(240000) yields 0 to 239999, so the delay lies between 60000 and 299999 ms: from one
// minute to just under five.
AccountState::AccountState(AccountPtr account)
    : QObject()
    , _account(account)
    , _maintenanceToConnectedDelay(60000 + static_cast<int>(QRandomGenerator::global()->bounded(240000)))
{
    // Queued connections look argument types up by the name written in the signature, so the
    // status type is registered both with and without its namespace.
    qRegisterMetaType<AccountState *>("AccountState*");
    qRegisterMetaType<ConnectionValidator::Status>("ConnectionValidator::Status");
    qRegisterMetaType<ConnectionValidator::Status>("Brelo::ConnectionValidator::Status");

    _remoteWipe = new RemoteWipe(_account);

    // This signal signs the account out. Credentials that a connection check finds wrong take the
    // other route, through handleInvalidCredentials(), which may ask the user.
    connect(_account.data(), &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
    connect(_account.data(), &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
    connect(_account.data(), &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
}

AccountState::~AccountState() = default;

AccountState *AccountState::loadFromSettings(AccountPtr account, QSettings &settings)
{
    Q_UNUSED(settings)
    return new AccountState(account);
}

void AccountState::writeToSettings(QSettings &settings)
{
    Q_UNUSED(settings)
}

AccountPtr AccountState::account() const
{
    return _account;
}

ConnectionValidator::Status AccountState::connectionStatus() const
{
    return _connectionStatus;
}

QStringList AccountState::connectionErrors() const
{
    return _connectionErrors;
}

AccountState::State AccountState::state() const
{
    return _state;
}

void AccountState::setState(State state)
{
    if (_state != state) {
        qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
        const State oldState = _state;
        // Assigned before the follow-up work below: on leaving SignedOut, checkConnectivity()
        // would return at once if it still saw the old state.
        _state = state;

        if (_state == SignedOut) {
            // Forgetting the status also ends a pending slow return: after the next sign-in, a
            // Connected answer no longer follows an outage and is taken over without the delay.
            _connectionStatus = ConnectionValidator::Undefined;
            _connectionErrors.clear();
        } else if (oldState == SignedOut && _state == Disconnected) {
            checkConnectivity();
        } else if (_state == ServiceUnavailable) {
            // The validator that saw the 503 has reported and goes away by itself; a new check
            // tells whether this is a maintenance window.
            _connectionValidator.clear();
            // A repeated ServiceUnavailable answer finds the state unchanged and does not get
            // here, so a server that stays down is not probed in a tight loop.
            checkConnectivity();
        }
        if (oldState == Connected || _state == Connected)
            emit isConnectedChanged();
    }

    // Sends the member and not the argument: if a check started above has already changed the
    // state again, listeners get the current one.
    emit stateChanged(_state);
}

QString AccountState::stateString(State state)
{
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    }
    return tr("Unknown account state");
}

bool AccountState::isSignedOut() const
{
    return _state == SignedOut;
}

bool AccountState::isConnected() const
{
    return _state == Connected;
}

void AccountState::signOutByUi()
{
    // The secrets go first, so listeners told of the sign-out find them already forgotten.
    if (AbstractCredentials *creds = _account->credentials())
        creds->forgetSensitiveData();
    setState(SignedOut);
}

void AccountState::freshConnectionAttempt()
{
    // Leaving Connected first matters: checkConnectivity() would otherwise stop at a recent ETag
    // success, or test only the login over the old network connections.
    if (isConnected())
        setState(Disconnected);
    checkConnectivity();
}

void AccountState::signIn()
{
    if (_state == SignedOut) {
        // A sign-out while credentials were awaited leaves this flag set, and the check that
        // setState() starts would then return without doing anything.
        _waitingForNewCredentials = false;
        setState(Disconnected);
    }
}

void AccountState::tagLastSuccessfullETagRequest()
{
    // Restarts the period in which checkConnectivity() skips checks of a connected account.
    _timeSinceLastETagCheck.start();
}

QSettings *AccountState::settings()
{
    auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    s->beginGroup(_account->id());
    return s.release();
}

QByteArray AccountState::notificationsEtagResponseHeader() const
{
    return _notificationsEtagResponseHeader;
}

void AccountState::setNotificationsEtagResponseHeader(const QByteArray &value)
{
    _notificationsEtagResponseHeader = value;
}

QByteArray AccountState::navigationAppsEtagResponseHeader() const
{
    return _navigationAppsEtagResponseHeader;
}

void AccountState::setNavigationAppsEtagResponseHeader(const QByteArray &value)
{
    _navigationAppsEtagResponseHeader = value;
}

// Starts at most one check at a time. The guards run from sign-out and waiting, through a running
// validator and unfetched credentials, to a recent ETag success; only after them is a validator
// created.
void AccountState::checkConnectivity()
{
    if (isSignedOut() || _waitingForNewCredentials)
        return;

    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring" << _account->displayName();
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->isFetched()) {
        // Set before the fetch starts: if the answer came while fetchFromKeychain() was still
        // running, setting the flag afterwards would block checks with nothing left to clear it.
        // slotCredentialsFetched() clears it and comes back here.
        _waitingForNewCredentials = true;
        creds->fetchFromKeychain();
        return;
    }

    const auto polltime = ConfigFile().remotePollInterval();
    // With a poll interval of 30000 ms, an ETag tagged 10 seconds ago makes the check needless,
    // while one tagged 31 seconds ago does not. The timer is invalid until the first tag, so a new
    // connection is not skipped.
    if (isConnected() && _timeSinceLastETagCheck.isValid() && !_timeSinceLastETagCheck.hasExpired(polltime.count())) {
        qCDebug(lcAccountState) << _account->displayName() << "The last ETag check succeeded within the last "
                                << polltime.count() / 1000 << " secs. No connection check needed!";
        return;
    }

    auto conValidator = new ConnectionValidator(_account);
    // Held in a QPointer, which turns null when the validator is deleted, so a validator that is
    // gone cannot hold off later checks.
    _connectionValidator = conValidator;
    connect(conValidator, &ConnectionValidator::connectionResult, this, &AccountState::slotConnectionValidatorResult);
    if (isConnected()) {
        // Connected: only make sure the credentials still work.
        conValidator->checkAuthentication();
    } else {
        // Fresh connections, and a fresh TLS configuration, so that nothing of an earlier
        // failure sticks.
        _account->resetNetworkAccessManager();
        _account->resetSslConfiguration();
        conValidator->checkServerAndAuth();
    }
}

void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    // A validator that has reported cannot report again; it must not hold off the next check
    // while it waits for its deletion.
    if (sender() && sender() == _connectionValidator.data())
        _connectionValidator.clear();

    // A check under way when the user signed out can still report; its answer must not bring the
    // account back.
    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << statusName(status) << _account->url().toDisplayString();
        return;
    }

    // Come back slowly after an outage, so that not every client hits the server the moment it
    // is up again.
    if (status == ConnectionValidator::Connected
        && (_connectionStatus == ConnectionValidator::ServiceUnavailable
            || _connectionStatus == ConnectionValidator::MaintenanceMode)) {
        // The early returns leave _connectionStatus at the outage value, which is what brings the
        // next Connected answer here again. With a delay of 60000 ms, the first such answer starts
        // the clock and schedules a check for 60100 ms; one arriving at 30000 ms is dropped, and
        // one at 60100 ms falls through and connects.
        if (!_timeSinceMaintenanceOver.isValid()) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay << "ms";
            _timeSinceMaintenanceOver.start();
            QTimer::singleShot(_maintenanceToConnectedDelay + 100, this, &AccountState::checkConnectivity);
            return;
        } else if (_timeSinceMaintenanceOver.elapsed() < _maintenanceToConnectedDelay) {
            qCInfo(lcAccountState) << "AccountState reconnection: only" << _timeSinceMaintenanceOver.elapsed()
                                   << "ms have passed";
            // No new timer is needed, since the check scheduled by the first Connected answer is
            // still to come.
            return;
        }
    }

    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << statusName(_connectionStatus) << "->"
                               << statusName(status);
        _connectionStatus = status;
    }
    // Status and errors are stored before the switch, so that a listener of stateChanged reads the
    // details belonging to the new state. The errors are replaced even when the status is the
    // same.
    _connectionErrors = errors;

    switch (status) {
    case ConnectionValidator::Connected:
        if (_state != Connected)
            setState(Connected);
        break;
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        // SignedOut was ruled out above, so this step to Disconnected does not trigger the check
        // that setState() starts after a sign-in.
        setState(Disconnected);
        break;
    case ConnectionValidator::ServerVersionMismatch:
    case ConnectionValidator::ServerMovedToOtherHost:
        setState(ConfigurationError);
        break;
    case ConnectionValidator::StatusNotFound:
        // This can happen either because the server does not exist or because the network is down.
        setState(NetworkError);
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        // Ends automatic checking: the account stays signed out until signIn() is called.
        setState(SignedOut);
        break;
    case ConnectionValidator::ServiceUnavailable:
        // The server is down again, so a wait already begun is void; the next Connected answer
        // starts the full delay anew.
        _timeSinceMaintenanceOver.invalidate();
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _timeSinceMaintenanceOver.invalidate();
        setState(MaintenanceMode);
        break;
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        break;
    }
}

// Tries to renew the login silently before asking the user. The waiting flag makes further calls
// return, so several refused requests lead to one question.
void AccountState::handleInvalidCredentials()
{
    if (isSignedOut() || _waitingForNewCredentials)
        return;

    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toDisplayString() << "asking user";

    // Set before setState(), so that a listener that reacts to AskingCredentials with a
    // connectivity check does not start one with the refused credentials.
    _waitingForNewCredentials = true;
    setState(AskingCredentials);

    AbstractCredentials *creds = _account->credentials();
    if (!creds) {
        qCWarning(lcAccountState) << "No credentials to ask for" << _account->displayName();
        return;
    }
    if (creds->ready())
        creds->invalidateToken();
    // Only HTTP credentials can refresh a token. When refreshAccessToken() returns true the user
    // is not asked; other credential types, and a refusal to refresh, go on to the question.
    if (auto httpCreds = qobject_cast<HttpCredentials *>(creds)) {
        if (httpCreds->refreshAccessToken())
            return;
    }
    creds->askFromUser();
}

// Signs out without asking the user for a password. The state is already SignedOut at the second
// setState(), which therefore only emits stateChanged once more.
void AccountState::slotHandleRemoteWipeCheck()
{
    signOutByUi();
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toDisplayString()
                           << "checking for remote wipe request";
    _waitingForNewCredentials = false;
    setState(SignedOut);
}

void AccountState::slotCredentialsFetched(AbstractCredentials *)
{
    // Check even when the keychain had nothing: the TLS connection is tried before the user is
    // bothered for a password.
    qCInfo(lcAccountState) << "Fetched credentials for" << _account->url().toDisplayString() << "attempting to connect";
    _waitingForNewCredentials = false;
    // Does nothing if the user signed out during the fetch, because checkConnectivity() returns
    // while SignedOut.
    checkConnectivity();
}

void AccountState::slotCredentialsAsked(AbstractCredentials *credentials)
{
    const bool ready = credentials && credentials->ready();
    qCInfo(lcAccountState) << "Credentials asked for" << _account->url().toDisplayString() << "are they ready?"
                           << ready;

    // Cleared for both outcomes, and before the check below, which would otherwise return at its
    // first guard.
    _waitingForNewCredentials = false;

    if (!ready) {
        // The user did not supply any credentials.
        setState(SignedOut);
        return;
    }

    if (_connectionValidator) {
        // Its answer belongs to the old credentials: drop it and try the new ones at once.
        disconnect(_connectionValidator.data(), nullptr, this, nullptr);
        // deleteLater() acts only once the event loop runs again, so the validator is disconnected
        // first to keep a late answer out, and the pointer is cleared so that the new check does
        // not take it for a running one.
        _connectionValidator->deleteLater();
        _connectionValidator.clear();
    }

    checkConnectivity();
}

}
