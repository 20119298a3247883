/*
 * Authenticates an account's requests with Basic or OAuth2 bearer credentials and moves the
 * secrets between memory and the system keychain. Keychain access is a chain of asynchronous jobs,
 * each finished slot starting the next: client certificate, then its key, then the password or
 * refresh token. In OAuth mode the stored secret is the refresh token, which is first exchanged
 * for an access token; fetched() tells listeners that an attempt has ended, and ready() whether
 * there is something to log in with. The access manager reads the current secrets for each request
 * it creates, so a renewed token takes effect without a new manager.
 */
#include "httpcredentials.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "configfile.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <qt5keychain/keychain.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcHttpCredentials, "pellarin.sync.credentials.http", QtInfoMsg)

namespace {

    // Name of the reply property by which slotAuthentication tells stillValid that a cancelled
    // reply was in fact a refused login.
    const char authenticationFailedC[] = "verdane-authentication-failed";
    // Appended to the user to name a keychain entry, as in "anna_clientCertificatePEM". Entries
    // already stored are found by these suffixes, so changing one orphans them.
    const char clientCertificatePEMC[] = "_clientCertificatePEM";
    const char clientKeyPEMC[] = "_clientKeyPEM";

    // One value for all accounts in the process: 30 seconds unless setRefreshRetryDelayMs changes
    // it.
    int s_refreshRetryDelayMs = 30 * 1000;

    // Every keychain job keeps its insecure-fallback copy in the client's own settings file.
    void giveSettings(QKeychain::Job *job)
    {
        job->setSettings(ConfigFile::settingsWithGroup(Theme::instance()->appName(), job).release());
    }

    QByteArray basicAuthorization(const QString &user, const QString &password)
    {
        // Joined as UTF-8 before encoding: user "anna" with password "pw" gives "Basic
        // YW5uYTpwdw==".
        return "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
    }

    // Token-endpoint errors that mean the grant itself is refused: logging in again is the only way on.
    bool isRefusedGrant(int httpStatus, const QJsonObject &answer)
    {
        const QString error = answer.value(QLatin1String("error")).toString();
        // Either sign is enough: a 401 without an error code is a refusal, and so is a 500 naming
        // invalid_grant, while a 503 without one of these codes is not.
        return httpStatus == 400 || httpStatus == 401 || error == QLatin1String("invalid_grant")
            || error == QLatin1String("invalid_client") || error == QLatin1String("unauthorized_client");
    }

}

HttpCredentialsAccessManager::HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent)
    : AccessManager(parent)
    , _credentials(credentials)
{
}

QNetworkReply *HttpCredentialsAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);

    // Requests to another scheme, host or port than the account's get none of its secrets.
    const bool ownOrigin
        = _credentials && _credentials->_account && isSameOrigin(req.url(), _credentials->_account->url());

    // A request with the User attribute set, such as one from tokenEndpointRequest, keeps the
    // Authorization header it came with.
    if (!req.attribute(QNetworkRequest::User).toBool()) {
        if (ownOrigin && !_credentials->_password.isEmpty()) {
            if (_credentials->isUsingOAuth())
                req.setRawHeader("Authorization", "Bearer " + _credentials->_password.toUtf8());
            else
                req.setRawHeader("Authorization", basicAuthorization(_credentials->user(), _credentials->_password));
        } else if (!req.url().password().isEmpty()) {
            // Credentials the URL itself carries are meant for that URL.
            req.setRawHeader("Authorization", basicAuthorization(req.url().userName(), req.url().password()));
        }
    }

    // Stands outside the User check above, so token endpoint requests present the client
    // certificate too. The certificate and key are needed together; one alone is ignored.
    if (ownOrigin && !_credentials->_clientSslKey.isNull() && !_credentials->_clientSslCertificate.isNull()) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_credentials->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_credentials->_clientSslKey);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

HttpCredentials::HttpCredentials() = default;

// Starts out ready: fetchFromKeychain then reports fetched() at once and reads no secret from the
// keychain.
HttpCredentials::HttpCredentials(
    const QString &user, const QString &password, const QSslCertificate &certificate, const QSslKey &key)
    : _user(user)
    , _password(password)
    , _ready(true)
    , _clientSslKey(key)
    , _clientSslCertificate(certificate)
{
}

int HttpCredentials::refreshRetryDelayMs()
{
    return s_refreshRetryDelayMs;
}

void HttpCredentials::setRefreshRetryDelayMs(int msec)
{
    s_refreshRetryDelayMs = msec;
}

void HttpCredentials::setAccount(Account *account)
{
    // Must come first, since fetchUser reads the setting through _account. A user given to the
    // constructor is kept.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto qnam = new HttpCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &HttpCredentials::slotAuthentication);
    return qnam;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    _user = _account ? _account->credentialSetting(QStringLiteral("user")).toString() : QString();
    return _user;
}

QString HttpCredentials::keychainName(const QString &userArgument, bool withAccountId) const
{
    // Without an account there is no entry name; invalidateToken relies on the empty result to
    // return before it uses _account.
    if (!_account)
        return QString();
    return keychainKey(_account->url().toString(), userArgument, withAccountId ? _account->id() : QString());
}

void HttpCredentials::startReadJob(const QString &userArgument, void (HttpCredentials::*slot)(QKeychain::Job *))
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    giveSettings(job);
    job->setInsecureFallback(false);
    // The migration flag picks the name: with the account id on the first pass, the legacy form on
    // the second. The same three read steps thus serve both passes.
    job->setKey(keychainName(userArgument, !_keychainMigration));
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

void HttpCredentials::fetchFromKeychain()
{
    // Set before any path can emit fetched(), so that a listener asking isFetched() sees true.
    _wasFetched = true;
    fetchUser();

    if (_ready) {
        emit fetched();
        return;
    }

    // With a refresh token still in memory the keychain is not needed; handleRefreshReply emits
    // fetched() later.
    if (!_refreshToken.isEmpty()) {
        refreshAccessToken();
        return;
    }

    _keychainMigration = false;
    fetchFromKeychainHelper();
}

void HttpCredentials::fetchFromKeychainHelper()
{
    // The certificate and key are read before the password entry because the last step may send a
    // refresh request, and that request should already carry them.
    startReadJob(_user + QLatin1String(clientCertificatePEMC), &HttpCredentials::slotReadClientCertPEMJobDone);
}

void HttpCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certificates.isEmpty())
            _clientSslCertificate = certificates.first();
    }

    // Reached whether or not a certificate was found: it is optional, and a failed read must not
    // end the chain before the password is read.
    startReadJob(_user + QLatin1String(clientKeyPEMC), &HttpCredentials::slotReadClientKeyPEMJobDone);
}

void HttpCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QByteArray data = readJob->binaryData();
        // QSslKey has to be told the algorithm, so each one is tried until the PEM data loads; an
        // EC key is accepted on the third try.
        for (QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            _clientSslKey = QSslKey(data, algorithm, QSsl::Pem);
            if (!_clientSslKey.isNull())
                break;
        }
        if (_clientSslKey.isNull())
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
    }

    startReadJob(_user, &HttpCredentials::slotReadJobDone);
}

void HttpCredentials::slotReadJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const QKeychain::Error error = readJob->error();

    // The password entry alone decides about the legacy pass; a missing certificate or key does
    // not start it. The flag, set before the restart, keeps a second miss from looping.
    if (error == QKeychain::EntryNotFound && !_keychainMigration) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    // This setting, written by persist, tells what the entry holds, since passwords and refresh
    // tokens are stored under the same name.
    const bool isOauth = _account && _account->credentialSetting(QStringLiteral("oauth")).toBool();
    if (isOauth)
        _refreshToken = readJob->textData();
    else
        _password = readJob->textData();

    if (_user.isEmpty())
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";

    if (error == QKeychain::NoError && !_refreshToken.isEmpty()) {
        // No fetched() and no _ready here: both wait for the answer of the token endpoint.
        refreshAccessToken();
    } else if (error == QKeychain::NoError && !_password.isEmpty()) {
        _ready = true;
        emit fetched();
    } else {
        // A missing entry just means that nothing was stored, so it leaves no error text; other
        // keychain failures keep theirs.
        _fetchErrorString = error == QKeychain::EntryNotFound ? QString() : readJob->errorString();
        _password = QString();
        _ready = false;
        emit fetched();
    }

    // Without an account id the legacy names are the current ones: nothing to move.
    if (_keychainMigration && _ready && _account && !_account->id().isEmpty()) {
        persist();
        deleteOldKeychainEntries();
        qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

void HttpCredentials::deleteOldKeychainEntries()
{
    const QStringList userArguments
        = { _user, _user + QLatin1String(clientKeyPEMC), _user + QLatin1String(clientCertificatePEMC) };
    for (const QString &userArgument : userArguments) {
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        giveSettings(job);
        job->setInsecureFallback(true);
        job->setKey(keychainName(userArgument, false));
        job->start();
    }
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::AuthenticationRequiredError)
        return false;
    // slotAuthentication closes the reply it refuses, which then looks like an ordinary abort. The
    // property separates the two, so a request cancelled for another reason does not count against
    // the credentials.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return !reply->property(authenticationFailedC).toBool();
    return true;
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(authenticator)
    if (!_ready)
        return;
    // What was sent was refused; answering the challenge would only retry the same secret.
    qCWarning(lcHttpCredentials).noquote()
        << "Stop request: Authentication failed for" << reply->url().toDisplayString();
    // Marked before closing, because closing can finish the reply and its handlers then call on
    // stillValid to read the mark.
    reply->setProperty(authenticationFailedC, true);
    reply->close();
}

QKeychain::WritePasswordJob *HttpCredentials::makeWriteJob(const QString &userArgument) const
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    giveSettings(job);
    job->setInsecureFallback(false);
    job->setKey(keychainName(userArgument, true));
    return job;
}

void HttpCredentials::persist()
{
    if (_user.isEmpty() || !_account)
        return;

    // fetchUser and slotReadJobDone depend on these two settings at the next start: one to name
    // the entries, the other to interpret the secret.
    _account->setCredentialSetting(QStringLiteral("user"), _user);
    _account->setCredentialSetting(QStringLiteral("oauth"), isUsingOAuth());
    emit _account->wantsAccountSaved(_account);

    if (!_clientSslCertificate.isNull()) {
        auto job = makeWriteJob(_user + QLatin1String(clientCertificatePEMC));
        job->setBinaryData(_clientSslCertificate.toPem());
        connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteClientCertPEMJobDone);
        job->start();
        return;
    }
    // Without a certificate the next step is called directly, as if its job had finished; the key
    // step does the same. Every path thus ends at the password entry.
    slotWriteClientCertPEMJobDone();
}

void HttpCredentials::slotWriteClientCertPEMJobDone()
{
    if (!_clientSslKey.isNull()) {
        auto job = makeWriteJob(_user + QLatin1String(clientKeyPEMC));
        job->setBinaryData(_clientSslKey.toPem());
        connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteClientKeyPEMJobDone);
        job->start();
        return;
    }
    slotWriteClientKeyPEMJobDone();
}

void HttpCredentials::slotWriteClientKeyPEMJobDone()
{
    auto job = makeWriteJob(_user);
    // The access token is not stored in OAuth mode, as the refresh token is enough to obtain a new
    // one.
    job->setTextData(isUsingOAuth() ? _refreshToken : _password);
    connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteJobDone);
    job->start();
}

void HttpCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    if (job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Error while writing password" << job->errorString();
    // The job deletes itself, and its settings with it.
}

void HttpCredentials::invalidateToken()
{
    // The check keeps a second call, when the password is already empty, from wiping the
    // remembered one.
    if (!_password.isEmpty())
        _previousPassword = _password;
    _password = QString();
    _ready = false;

    fetchUser();

    const QString key = keychainName(_user, true);
    if (key.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    // The server may recognise a session by its cookies, which would outlast the invalidated
    // secret.
    _account->clearCookieJar();

    // In OAuth mode the entry holds the refresh token, which is still needed to get a new access
    // token, so it stays. Otherwise the stored password goes, and the cached access manager is
    // cleared once control is back in the event loop.
    if (_refreshToken.isEmpty()) {
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        giveSettings(job);
        job->setInsecureFallback(true);
        job->setKey(key);
        job->start();

        // No pooled connection may go on using the refused authentication.
        QTimer::singleShot(0, _account, &Account::clearQNAMCache);
    }
}

void HttpCredentials::forgetSensitiveData()
{
    // The order matters. Clearing the refresh token first sends invalidateToken down the branch
    // that deletes the keychain entry; clearing _previousPassword last removes the copy that
    // invalidateToken has just made of the password.
    _refreshToken = QString();
    invalidateToken();
    _previousPassword = QString();
}

bool HttpCredentials::refreshAccessToken()
{
    if (_refreshToken.isEmpty() || !_account)
        return false;

    // One refresh at a time: refresh tokens are single-use, so a second request with the same
    // token would be refused and sign the user out. The running one reports for both.
    if (_refreshInFlight || _refreshScheduled)
        return true;

    // A failure at second 0 with the 30000 ms delay makes a call at second 12 wait the remaining
    // 18000 ms. An expired deadline gives 0, and the request goes out at once.
    const qint64 wait = _refreshRetryDeadline.remainingTime();
    if (wait > 0) {
        _refreshScheduled = true;
        QTimer::singleShot(wait, this, [this] {
            _refreshScheduled = false;
            // The credentials may have been forgotten during the wait. fetched() is still due,
            // because the caller was told true.
            if (_refreshToken.isEmpty() || !_account) {
                emit fetched();
                return;
            }
            sendRefreshRequest();
        });
        return true;
    }

    sendRefreshRequest();
    return true;
}

QNetworkRequest HttpCredentials::tokenEndpointRequest(const QUrl &accountUrl)
{
    QNetworkRequest req(Utility::concatUrlPath(accountUrl, QStringLiteral("/index.php/apps/oauth2/api/v1/token")));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    req.setRawHeader("Authorization",
        "Basic "
            + QStringLiteral("%1:%2")
                  .arg(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret())
                  .toUtf8()
                  .toBase64());
    // The token endpoint authenticates the client, not the user: the access manager must leave
    // this Authorization header alone.
    req.setAttribute(QNetworkRequest::User, true);
    return req;
}

void HttpCredentials::sendRefreshRequest()
{
    const QNetworkRequest req = tokenEndpointRequest(_account->url());

    // Percent-encoded as a whole, so that no character of the token can end the form field.
    auto requestBody = new QBuffer;
    // A token "a&b=c" is sent as "a%26b%3Dc".
    requestBody->setData("grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(_refreshToken));
    requestBody->open(QIODevice::ReadOnly);

    _refreshInFlight = true;
    auto job = _account->sendRequest("POST", req.url(), req, requestBody);
    // A refused token-endpoint answer concerns the refresh token, not the account's login.
    job->setIgnoreCredentialFailure(true);
    // Caps the wait at 30 seconds and leaves a shorter timeout as it is. Until the job ends,
    // further refresh calls join this one.
    if (job->timeoutMsec() > 30000)
        job->setTimeout(30000);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &HttpCredentials::handleRefreshReply);
}

void HttpCredentials::handleRefreshReply(QNetworkReply *reply)
{
    // Cleared before fetched() is emitted, so that a listener may start another refresh from its
    // slot.
    _refreshInFlight = false;

    // Without an HTTP response the attribute is unset and this becomes 0, which isRefusedGrant
    // does not take for a refusal.
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonParseError jsonError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &jsonError);
    const QJsonObject answer = document.object();
    const QString accessToken = answer.value(QLatin1String("access_token")).toString();

    // The answer carries tokens: none of it goes to the log.
    if (jsonError.error != QJsonParseError::NoError || answer.isEmpty()) {
        qCWarning(lcHttpCredentials) << "Error while refreshing the token" << reply->errorString() << httpStatus
                                     << jsonError.errorString();
        // An answer that is not a filled JSON object says nothing about the grant, whatever its
        // status: the refresh token is kept and the next attempt delayed.
        _refreshRetryDeadline.setRemainingTime(s_refreshRetryDelayMs);
    } else if (accessToken.isEmpty()) {
        if (isRefusedGrant(httpStatus, answer)) {
            qCDebug(lcHttpCredentials) << "Expired refresh token. Logging out";
            // Null rather than merely empty, which also ends OAuth mode for isUsingOAuth.
            _refreshToken = QString();
        } else {
            // A server fault is no reason to sign the user out: keep the token and try later.
            qCWarning(lcHttpCredentials) << "Token endpoint answered without an access token, status" << httpStatus
                                         << "; keeping the refresh token";
            _refreshRetryDeadline.setRemainingTime(s_refreshRetryDelayMs);
        }
    } else {
        _ready = true;
        _password = accessToken;
        const QString newRefreshToken = answer.value(QLatin1String("refresh_token")).toString();
        // No new refresh token means the old one stays valid.
        if (!newRefreshToken.isEmpty())
            _refreshToken = newRefreshToken;
        // Back to an expired deadline, so a delay left by an earlier failure does not hold up the
        // next refresh.
        _refreshRetryDeadline = QDeadlineTimer();
        // A replaced refresh token has to reach the keychain, or the next start would present the
        // used one.
        persist();
    }
    // Emitted on success and failure alike, also for callers whose refresh was merged into this
    // one; they learn the outcome from ready() and the tokens.
    emit fetched();
}

}
