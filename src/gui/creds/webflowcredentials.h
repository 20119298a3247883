#pragma once

#include "abstractcredentials.h"

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QAuthenticator;
class QNetworkReply;

namespace QKeychain {
class Job;
}

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcWebFlowCredentials)

class WebFlowCredentialsDialog;

/**
 * Credentials of an account that logged in through the browser: the login name and the app
 * password the server made for this client, optionally with a TLS client certificate, its key and
 * extra CA certificates, all kept in the keychain. A refused password is answered by a browser
 * re-login that accepts only the same user; closing that window signs the account out.
 */
class WebFlowCredentials : public AbstractCredentials {
    Q_OBJECT
    friend class WebFlowCredentialsAccessManager;

public:
    // CA certificate slots in the keychain.
    static constexpr int maxCaCertificates = 10;

    WebFlowCredentials();
    WebFlowCredentials(const QString &user, const QString &password,
        const QSslCertificate &certificate = QSslCertificate(), const QSslKey &key = QSslKey(),
        const QList<QSslCertificate> &caCertificates = QList<QSslCertificate>());
    ~WebFlowCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QString password() const { return _password; }
    QString fetchUser();
    QSslCertificate clientCertificate() const { return _clientSslCertificate; }
    QSslKey clientKey() const { return _clientSslKey; }
    QList<QSslCertificate> clientCaCertificates() const { return _clientSslCaCertificates; }
    // The open re-login window, if any.
    WebFlowCredentialsDialog *reloginDialog() const;

public slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotFinished(QNetworkReply *reply);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host);

private slots:
    void slotReadClientCertPEMJobDone(QKeychain::Job *incoming);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *incoming);
    void slotReadClientCaCertsPEMJobDone(QKeychain::Job *incoming);
    void slotReadPasswordJobDone(QKeychain::Job *incoming);
    void slotWriteClientCertPEMJobDone();
    void slotWriteClientKeyPEMJobDone();
    void slotWriteClientCaCertsPEMJobDone(QKeychain::Job *incoming);
    void slotWriteJobDone(QKeychain::Job *incoming);

private:
    void authTypeDetermined(int type);
    void reloginDialogClosed();
    void dropReloginDialog();
    QString reloginUrlPath() const;

    void fetchFromKeychainHelper();
    void readSingleClientCaCertPEM();
    void writeSingleClientKeyChunkPEM(QKeychain::Job *incoming);
    void writeSingleClientCaCertPEM();
    void deleteKeychainEntries(bool oldEntries);
    QString keychainName(const QString &userArgument, bool withAccountId) const;
    void startReadJob(const QString &userArgument, void (WebFlowCredentials::*slot)(QKeychain::Job *));
    QKeychain::Job *startWriteJob(const QString &userArgument, const QByteArray &data, bool binary);

    QList<QSslCertificate> _clientSslCaCertificatesWriteQueue;
    int _keychainKeyChunkCount = 0;
    QByteArray _clientSslKeyChunkBufferPEM;
    // The next CA slot to read; unreadable slots are skipped, so it may run ahead of the list.
    int _caReadSlot = 0;

    QString _user;
    QString _password;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;

    bool _ready = false;
    bool _credentialsValid = false;
    bool _keychainMigration = false;

    QPointer<WebFlowCredentialsDialog> _askDialog;
};

}
