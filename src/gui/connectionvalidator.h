#pragma once

#include "account.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

class QNetworkReply;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcConnectionValidator)

/**
 * One check of whether the client can talk to an account's server right now, and if not, why
 * not. Made for a single check: it reports exactly one connectionResult and then deletes itself.
 *
 * checkServerAndAuth() runs the whole chain (proxy, status.php, version, maintenance,
 * authenticated PROPFIND, capabilities and config, user, avatar, end-to-end set-up) and writes
 * what it learns into the account; checkAuthentication() only sends the authenticated PROPFIND.
 */
class ConnectionValidator : public QObject {
    Q_OBJECT
public:
    explicit ConnectionValidator(AccountPtr account, QObject *parent = nullptr);

    // A fixed underlying type: a status from a newer peer or a test may lie outside the list.
    enum Status : int {
        Undefined,
        Connected,
        NotConfigured,
        ServerVersionMismatch,
        CredentialsNotReady,
        CredentialsWrong,
        SslError,
        StatusNotFound,
        ServiceUnavailable,
        MaintenanceMode,
        Timeout,
        // status.php was moved permanently to another host: the address is kept, the user decides.
        ServerMovedToOtherHost,
    };
    Q_ENUM(Status)

    // Time-out of the status, PROPFIND and OCS requests, and the longest wait for the end-to-end
    // set-up; tests shorten it.
    static int requestTimeoutMs();
    static void setRequestTimeoutMs(int msec);
    static constexpr int avatarTimeoutMs = 20000;
    static constexpr int avatarSize = 128;

    // Lets a test stand in for the account's end-to-end object (an object with an initialize()
    // slot and an initializationFinished() signal); null restores the account's own.
    static void setEndToEndObjectForTesting(QObject *e2e);

signals:
    void connectionResult(Brelo::ConnectionValidator::Status status, const QStringList &errors);

public slots:
    void checkServerAndAuth();
    void systemProxyLookupDone(const QNetworkProxy &proxy);
    void checkAuthentication();

protected slots:
    void slotCheckServerAndAuth();
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess();
    void slotCapabilitiesRecieved(const QJsonDocument &);
    void slotUserFetched(const QJsonDocument &);
    void slotAvatarImage(const QImage &img);

private slots:
    void reportConnected();
    void slotEndToEndWaitExpired();

private:
    void reportResult(Status status);
    bool setAndCheckServerVersion(const QString &version);
    bool acceptServerMove(const QUrl &url);
    void checkServerCapabilities();
    void fetchUser();
    void startEndToEndSetUp();
    static void ocsConfigReceived(const QJsonDocument &json, AccountPtr account);

    QStringList _errors;
    AccountPtr _account;
    bool _isCheckingServerAndAuth = false;
    bool _reported = false;
    QTimer _endToEndWait;
    QPointer<QObject> _endToEnd;
};

}

Q_DECLARE_METATYPE(Brelo::ConnectionValidator::Status)
