#pragma once

#include "account.h"
#include "connectionvalidator.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QExplicitlySharedDataPointer>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QSharedData>
#include <QStringList>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcAccountState)

class AbstractCredentials;
class AccountState;
class RemoteWipe;

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

/**
 * One account's reachability: decides when the server is probed, turns each connection check
 * into one of eight states, gets credentials from the keychain or the user when they are missing
 * or refused, comes back slowly after a maintenance window, and tells the program through
 * stateChanged and isConnectedChanged. Folders sync only while it is Connected.
 */
class AccountState : public QObject, public QSharedData {
    Q_OBJECT

public:
    enum State {
        SignedOut,
        Disconnected,
        Connected,
        ServiceUnavailable,
        MaintenanceMode,
        NetworkError,
        ConfigurationError,
        AskingCredentials,
    };
    Q_ENUM(State)

    // Does not start a check.
    explicit AccountState(AccountPtr account);
    ~AccountState() override;

    // The account state of an account restored by the registry; nothing of it is kept in the
    // settings, so nothing is read or written there.
    static AccountState *loadFromSettings(AccountPtr account, QSettings &settings);
    void writeToSettings(QSettings &settings);

    AccountPtr account() const;
    // The account's remote-wipe checker; the folder manager answers its wipe orders.
    RemoteWipe *remoteWipe() const { return _remoteWipe; }

    ConnectionValidator::Status connectionStatus() const;
    QStringList connectionErrors() const;

    State state() const;
    static QString stateString(State state);

    bool isSignedOut() const;
    bool isConnected() const;

    void signOutByUi();
    void signIn();
    // Drops a Connected state and checks anew (after the proxy settings changed).
    void freshConnectionAttempt();
    // A folder received its remote root ETag: the connection is known to work.
    void tagLastSuccessfullETagRequest();

    // The configuration file with this account's group entered; the caller owns it.
    QSettings *settings();

    QByteArray notificationsEtagResponseHeader() const;
    void setNotificationsEtagResponseHeader(const QByteArray &value);
    QByteArray navigationAppsEtagResponseHeader() const;
    void setNavigationAppsEtagResponseHeader(const QByteArray &value);

    void handleInvalidCredentials();

    // The wait after an outage before a Connected answer is taken over; drawn at construction.
    int maintenanceToConnectedDelay() const { return _maintenanceToConnectedDelay; }
    void setMaintenanceToConnectedDelay(int msec) { _maintenanceToConnectedDelay = msec; }

public slots:
    void checkConnectivity();

signals:
    // After every setState, also when the state stayed the same (the errors may have changed).
    // A Connected answer while already connected sets nothing; a new connection is told by
    // isConnectedChanged, never by a repeated Connected here.
    void stateChanged(int state);
    // Only when Connected is entered or left.
    void isConnectedChanged();

protected slots:
    void slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(AbstractCredentials *creds);
    void slotCredentialsAsked(AbstractCredentials *creds);

private:
    void setState(State state);

    AccountPtr _account;
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    bool _waitingForNewCredentials = false;
    QElapsedTimer _timeSinceLastETagCheck;
    QPointer<ConnectionValidator> _connectionValidator;
    QByteArray _notificationsEtagResponseHeader = "*";
    QByteArray _navigationAppsEtagResponseHeader;
    QElapsedTimer _timeSinceMaintenanceOver;
    int _maintenanceToConnectedDelay;
    // Outlives this state: it may still have to confirm a wipe after the state is gone.
    RemoteWipe *_remoteWipe = nullptr;
};

}

Q_DECLARE_METATYPE(Brelo::AccountState *)
Q_DECLARE_METATYPE(Brelo::AccountStatePtr)
