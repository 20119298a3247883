#include "webflowcredentials.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "configfile.h"
#include "determineauthtypejob.h"
#include "theme.h"
#include "webflowcredentialsaccessmanager.h"
#include "webflowcredentialsdialog.h"

#include <QAuthenticator>
#include <QNetworkReply>
#include <QTimer>

#include <qt5keychain/keychain.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcWebFlowCredentials, "sync.credentials.webflow", QtInfoMsg)

namespace {

    const char clientCertificatePEMC[] = "_clientCertificatePEM";
    const char clientKeyPEMC[] = "_clientKeyPEM";
    const char clientCaCertificatePEMC[] = "_clientCaCertificatePEM";

    // Keychain jobs keep their insecure-fallback copy in the client's own settings group.
    void addSettingsToJob(QKeychain::Job *job)
    {
        job->setSettings(ConfigFile::settingsWithGroup(Theme::instance()->appName(), job).release());
    }

    QString caSlot(int index)
    {
        return QLatin1String(clientCaCertificatePEMC) + QString::number(index);
    }

}

WebFlowCredentials::WebFlowCredentials() = default;

WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : _user(user)
    , _password(password)
    , _clientSslKey(key)
    , _clientSslCertificate(certificate)
    , _clientSslCaCertificates(caCertificates)
    , _ready(true)
    , _credentialsValid(true)
{
}

WebFlowCredentials::~WebFlowCredentials()
{
    // The window has no parent: it must not outlive the account it logs in.
    dropReloginDialog();
}

void WebFlowCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QString WebFlowCredentials::user() const
{
    return _user;
}

QString WebFlowCredentials::fetchUser()
{
    _user = _account ? _account->credentialSetting(QStringLiteral("user")).toString() : QString();
    return _user;
}

QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    qCInfo(lcWebFlowCredentials) << "Get QNAM";
    auto qnam = new WebFlowCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &WebFlowCredentials::slotAuthentication);
    connect(qnam, &QNetworkAccessManager::finished, this, &WebFlowCredentials::slotFinished);
    return qnam;
}

bool WebFlowCredentials::ready() const
{
    return _ready;
}

void WebFlowCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    fetchUser();

    if (ready()) {
        emit fetched();
        return;
    }
    qCInfo(lcWebFlowCredentials) << "Fetch from keychain!";
    // Every read starts with the current names; the legacy ones are only the fallback.
    _keychainMigration = false;
    fetchFromKeychainHelper();
}

void WebFlowCredentials::askFromUser()
{
    if (!_account) {
        emit asked();
        return;
    }
    auto job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this,
        [this](DetermineAuthTypeJob::AuthType type) { authTypeDetermined(type); });
    job->start();
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
}

WebFlowCredentialsDialog *WebFlowCredentials::reloginDialog() const
{
    return _askDialog.data();
}

QString WebFlowCredentials::reloginUrlPath() const
{
    return _account->url().path() + QLatin1String("/index.php/login/flow");
}

void WebFlowCredentials::authTypeDetermined(int type)
{
    dropReloginDialog();

    const bool useFlow2 = type != DetermineAuthTypeJob::WebViewLogin;
    _askDialog = new WebFlowCredentialsDialog(_account, useFlow2);

    if (!useFlow2) {
        QUrl url = _account->url();
        url.setPath(reloginUrlPath());
        _askDialog->setUrl(url);
    }

    _askDialog->setInfo(
        tr("You have been logged out of %1 as user %2. Please login again").arg(_account->displayName(), _user));
    _askDialog->show();

    connect(_askDialog.data(), &WebFlowCredentialsDialog::urlCatched, this,
        &WebFlowCredentials::slotAskFromUserCredentialsProvided);
    connect(_askDialog.data(), &WebFlowCredentialsDialog::closed, this, &WebFlowCredentials::reloginDialogClosed);
}

void WebFlowCredentials::dropReloginDialog()
{
    if (!_askDialog)
        return;
    _askDialog->disconnect(this);
    _askDialog->close();
    _askDialog->deleteLater();
    _askDialog.clear();
}

void WebFlowCredentials::reloginDialogClosed()
{
    // Without a new login the account cannot go on: it is signed out rather than left asking.
    qCInfo(lcWebFlowCredentials) << "Re-login window closed without a login; signing out";
    dropReloginDialog();
    _ready = false;
    emit asked();
}

void WebFlowCredentials::slotAskFromUserCredentialsProvided(
    const QString &user, const QString &pass, const QString &host)
{
    Q_UNUSED(host)

    if (_user != user) {
        qCInfo(lcWebFlowCredentials) << "Authed with the wrong user!";
        if (_askDialog) {
            _askDialog->setError(tr("Please login with the user: %1").arg(_user.toHtmlEscaped()));
            if (!_askDialog->isUsingFlow2()) {
                QUrl url = _account->url();
                url.setPath(reloginUrlPath());
                _askDialog->setUrl(url);
            }
        }
        return;
    }

    qCInfo(lcWebFlowCredentials) << "Obtained a new password";
    _password = pass;
    _ready = true;
    _credentialsValid = true;
    persist();
    emit asked();
    dropReloginDialog();
}

bool WebFlowCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcWebFlowCredentials) << reply->error();
        qCWarning(lcWebFlowCredentials) << reply->errorString();
    }
    return reply->error() != QNetworkReply::AuthenticationRequiredError;
}

void WebFlowCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // One answer per refusal: a second challenge before any success means the password is wrong.
    // Another origin's challenge never gets this account's password.
    if (!_ready || !_credentialsValid || !_account || !isSameOrigin(reply->url(), _account->url()))
        return;
    qCDebug(lcWebFlowCredentials) << "Requires authentication";
    authenticator->setUser(_user);
    authenticator->setPassword(_password);
    _credentialsValid = false;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    qCInfo(lcWebFlowCredentials) << "request finished";
    if (reply->error() != QNetworkReply::NoError || !_account || !isSameOrigin(reply->url(), _account->url()))
        return;
    _credentialsValid = true;
    _account->writeAppPasswordOnce(_password);
}

void WebFlowCredentials::invalidateToken()
{
    if (!_account)
        return;
    _account->clearCookieJar();
    // No pooled connection may go on using the refused authentication.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void WebFlowCredentials::forgetSensitiveData()
{
    _password = QString();
    _ready = false;
    fetchUser();

    if (!_account)
        return;
    _account->deleteAppPassword();

    if (keychainName(_user, true).isEmpty()) {
        qCDebug(lcWebFlowCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }
    invalidateToken();
    deleteKeychainEntries(false);
}

// Keychain ------------------------------------------------------------------------------------

QString WebFlowCredentials::keychainName(const QString &userArgument, bool withAccountId) const
{
    if (!_account)
        return QString();
    return keychainKey(_account->url().toString(), userArgument, withAccountId ? _account->id() : QString());
}

void WebFlowCredentials::startReadJob(const QString &userArgument, void (WebFlowCredentials::*slot)(QKeychain::Job *))
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    addSettingsToJob(job);
    job->setInsecureFallback(false);
    job->setKey(keychainName(userArgument, !_keychainMigration));
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

QKeychain::Job *WebFlowCredentials::startWriteJob(const QString &userArgument, const QByteArray &data, bool binary)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    addSettingsToJob(job);
    job->setInsecureFallback(false);
    job->setKey(keychainName(userArgument, true));
    if (binary)
        job->setBinaryData(data);
    else
        job->setTextData(QString::fromUtf8(data));
    job->start();
    return job;
}

void WebFlowCredentials::fetchFromKeychainHelper()
{
    startReadJob(_user + QLatin1String(clientCertificatePEMC), &WebFlowCredentials::slotReadClientCertPEMJobDone);
}

void WebFlowCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certificates.isEmpty())
            _clientSslCertificate = certificates.first();
    }

    _keychainKeyChunkCount = 0;
    _clientSslKeyChunkBufferPEM.clear();
    startReadJob(_user + QLatin1String(clientKeyPEMC), &WebFlowCredentials::slotReadClientKeyPEMJobDone);
}

void WebFlowCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        _clientSslKeyChunkBufferPEM.append(readJob->binaryData());
        _keychainKeyChunkCount++;
    } else {
        qCWarning(lcWebFlowCredentials) << "Unable to read client key chunk slot" << _keychainKeyChunkCount
                                        << readJob->errorString();
    }

    if (!_clientSslKeyChunkBufferPEM.isEmpty()) {
        for (QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            _clientSslKey = QSslKey(_clientSslKeyChunkBufferPEM, algorithm, QSsl::Pem, QSsl::PrivateKey);
            if (!_clientSslKey.isNull())
                break;
        }
        if (_clientSslKey.isNull())
            qCWarning(lcWebFlowCredentials) << "Could not load SSL key into Qt!";
        _clientSslKeyChunkBufferPEM.clear();
    }

    _clientSslCaCertificates.clear();
    _caReadSlot = 0;
    readSingleClientCaCertPEM();
}

void WebFlowCredentials::readSingleClientCaCertPEM()
{
    if (_caReadSlot >= maxCaCertificates) {
        if (_clientSslCaCertificates.size() >= maxCaCertificates) {
            qCWarning(lcWebFlowCredentials)
                << "Maximum client CA cert count exceeded while reading, ignoring after" << maxCaCertificates;
        }
        startReadJob(_user, &WebFlowCredentials::slotReadPasswordJobDone);
        return;
    }
    startReadJob(_user + caSlot(_caReadSlot), &WebFlowCredentials::slotReadClientCaCertsPEMJobDone);
}

void WebFlowCredentials::slotReadClientCaCertsPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (certificates.isEmpty())
            qCWarning(lcWebFlowCredentials)
                << "Client CA cert slot" << _caReadSlot << "holds no certificate, skipping it";
        else
            _clientSslCaCertificates.append(certificates.first());
        // The next slot either way: a slot that cannot be parsed must not be read again.
        _caReadSlot++;
        readSingleClientCaCertPEM();
        return;
    }

    if (!(readJob->error() == QKeychain::EntryNotFound && !_clientSslCaCertificates.isEmpty())) {
        qCWarning(lcWebFlowCredentials) << "Unable to read client CA cert slot" << _caReadSlot
                                        << readJob->errorString();
    }
    startReadJob(_user, &WebFlowCredentials::slotReadPasswordJobDone);
}

void WebFlowCredentials::slotReadPasswordJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const QKeychain::Error error = readJob->error();

    if (error == QKeychain::EntryNotFound && !_keychainMigration) {
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    if (_user.isEmpty())
        qCWarning(lcWebFlowCredentials) << "Strange: User is empty!";

    if (error == QKeychain::NoError) {
        _password = readJob->textData();
        _ready = true;
        _credentialsValid = true;
    } else {
        _ready = false;
    }
    emit fetched();

    // Without an account id the legacy names are the current ones: nothing to move.
    if (_keychainMigration && _ready && _account && !_account->id().isEmpty()) {
        _keychainMigration = false;
        persist();
        deleteKeychainEntries(true);
        qCInfo(lcWebFlowCredentials) << "Migrated old keychain entries";
    }
}

void WebFlowCredentials::persist()
{
    if (_user.isEmpty() || !_account)
        return;

    _account->setCredentialSetting(QStringLiteral("user"), _user);
    emit _account->wantsAccountSaved(_account);

    if (_clientSslCertificate.isNull()) {
        slotWriteClientCertPEMJobDone();
        return;
    }
    auto job = startWriteJob(_user + QLatin1String(clientCertificatePEMC), _clientSslCertificate.toPem(), true);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteClientCertPEMJobDone);
}

void WebFlowCredentials::slotWriteClientCertPEMJobDone()
{
    if (_clientSslKey.isNull()) {
        slotWriteClientKeyPEMJobDone();
        return;
    }
    _clientSslKeyChunkBufferPEM = _clientSslKey.toPem();
    _keychainKeyChunkCount = 0;
    writeSingleClientKeyChunkPEM(nullptr);
}

void WebFlowCredentials::writeSingleClientKeyChunkPEM(QKeychain::Job *incoming)
{
    if (incoming && incoming->error() != QKeychain::NoError) {
        qCWarning(lcWebFlowCredentials) << "Error while writing client CA key chunk" << incoming->errorString();
        _clientSslKeyChunkBufferPEM.clear();
    }

    if (_clientSslKeyChunkBufferPEM.isEmpty()) {
        slotWriteClientKeyPEMJobDone();
        return;
    }
    // The whole key goes into one entry.
    const QByteArray chunk = _clientSslKeyChunkBufferPEM;
    _clientSslKeyChunkBufferPEM.clear();
    _keychainKeyChunkCount++;
    auto job = startWriteJob(_user + QLatin1String(clientKeyPEMC), chunk, true);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::writeSingleClientKeyChunkPEM);
}

void WebFlowCredentials::slotWriteClientKeyPEMJobDone()
{
    _clientSslCaCertificatesWriteQueue.clear();
    if (_clientSslCaCertificates.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    _clientSslCaCertificatesWriteQueue = _clientSslCaCertificates;
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writeSingleClientCaCertPEM()
{
    if (_clientSslCaCertificatesWriteQueue.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    const QSslCertificate certificate = _clientSslCaCertificatesWriteQueue.takeFirst();
    const int index = _clientSslCaCertificates.size() - _clientSslCaCertificatesWriteQueue.size() - 1;
    if (index >= maxCaCertificates) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while writing slot" << index
                                        << "cutting off after" << maxCaCertificates << "certs";
        _clientSslCaCertificatesWriteQueue.clear();
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    auto job = startWriteJob(_user + caSlot(index), certificate.toPem(), true);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteClientCaCertsPEMJobDone);
}

void WebFlowCredentials::slotWriteClientCaCertsPEMJobDone(QKeychain::Job *incoming)
{
    if (incoming && !_clientSslCaCertificates.isEmpty()) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcWebFlowCredentials) << "Error while writing client CA cert" << incoming->errorString();
        if (!_clientSslCaCertificatesWriteQueue.isEmpty()) {
            writeSingleClientCaCertPEM();
            return;
        }
    }

    auto job = startWriteJob(_user, _password.toUtf8(), false);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteJobDone);
}

void WebFlowCredentials::slotWriteJobDone(QKeychain::Job *incoming)
{
    if (incoming->error() != QKeychain::NoError)
        qCWarning(lcWebFlowCredentials) << "Error while writing password" << incoming->errorString();
    // The job deletes itself, and its settings with it.
}

void WebFlowCredentials::deleteKeychainEntries(bool oldEntries)
{
    auto startDeleteJob = [this, oldEntries](const QString &userArgument) {
        const QString key = keychainName(userArgument, !oldEntries);
        if (key.isEmpty())
            return;
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        addSettingsToJob(job);
        job->setInsecureFallback(false);
        job->setKey(key);
        job->start();
    };

    startDeleteJob(_user);

    // The TLS client entries go only when the server asked for a wipe; the account does not carry
    // that request yet, so they stay.
    qCInfo(lcWebFlowCredentials) << "No remote-wipe mark on the account; keeping the client certificate entries";
}

}
