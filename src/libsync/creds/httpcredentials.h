#pragma once

#include "abstractcredentials.h"
#include "accessmanager.h"

#include <QDeadlineTimer>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QAuthenticator;
class QNetworkReply;

namespace QKeychain {
class Job;
class WritePasswordJob;
}

namespace Brelo {

class HttpCredentials;

/**
 * The access manager of an account with HTTP credentials: adds the Authorization header and the
 * TLS client certificate to the account's own requests before the common stamping.
 */
class OBRISKSYNC_EXPORT HttpCredentialsAccessManager : public AccessManager {
    Q_OBJECT
public:
    explicit HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    // Null once the credentials are gone; requests then leave without them.
    QPointer<const HttpCredentials> _credentials;
};

/**
 * Basic (user and password) or OAuth2 bearer credentials, with an optional TLS client certificate;
 * the secrets live in the system keychain. Asking the user is left to a derived class.
 */
class OBRISKSYNC_EXPORT HttpCredentials : public AbstractCredentials {
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    HttpCredentials();
    HttpCredentials(const QString &user, const QString &password,
        const QSslCertificate &certificate = QSslCertificate(), const QSslKey &key = QSslKey());

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QString password() const { return _password; }
    QString fetchUser();

    // Starts renewing the OAuth2 access token; false when there is no refresh token to do it
    // with. fetched() follows when the refresh has ended.
    virtual bool refreshAccessToken();

    bool isUsingOAuth() const { return !_refreshToken.isNull(); }

    // A form POST to the OAuth2 token endpoint of the account at accountUrl, authenticated as
    // this client (not as the user: the access manager leaves it alone).
    static QNetworkRequest tokenEndpointRequest(const QUrl &accountUrl);
    QString fetchErrorString() const { return _fetchErrorString; }
    QString previousPassword() const { return _previousPassword; }
    QSslCertificate clientCertificate() const { return _clientSslCertificate; }
    QSslKey clientKey() const { return _clientSslKey; }

    // After a refresh that failed for a reason other than a refused grant (server error, broken
    // answer, network failure), the next refresh waits this long, so that a failing token
    // endpoint is not hammered by the reconnect cycle. Milliseconds; tests shorten it.
    static int refreshRetryDelayMs();
    static void setRefreshRetryDelayMs(int msec);

public slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);

private slots:
    void slotReadClientCertPEMJobDone(QKeychain::Job *incoming);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *incoming);
    void slotReadJobDone(QKeychain::Job *incoming);
    void slotWriteClientCertPEMJobDone();
    void slotWriteClientKeyPEMJobDone();
    void slotWriteJobDone(QKeychain::Job *incoming);

protected:
    QString _user;
    QString _password; // the access token in OAuth mode
    QString _refreshToken; // not null: OAuth mode
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = false;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    bool _keychainMigration = false;

private:
    void fetchFromKeychainHelper();
    void deleteOldKeychainEntries();
    void startReadJob(const QString &userArgument, void (HttpCredentials::*slot)(QKeychain::Job *));
    QKeychain::WritePasswordJob *makeWriteJob(const QString &userArgument) const;
    QString keychainName(const QString &userArgument, bool withAccountId) const;
    void sendRefreshRequest();
    void handleRefreshReply(QNetworkReply *reply);

    bool _refreshInFlight = false;
    bool _refreshScheduled = false;
    QDeadlineTimer _refreshRetryDeadline; // expired: no wait
};

}
