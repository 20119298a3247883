#include "connectionvalidator.h"

#include "abstractcredentials.h"
#include "checkserverjob.h"
#include "clientproxy.h"
#include "clientsideencryption.h"
#include "networkjobs.h"

#include <QImage>
#include <QJsonArray>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QVariant>

namespace Brelo {

Q_LOGGING_CATEGORY(lcConnectionValidator, "pellarin.sync.connectionvalidator", QtInfoMsg)

namespace {
    int s_requestTimeoutMs = 27000;
    QPointer<QObject> s_endToEndForTesting;
    constexpr int statusBodyLogBytes = 1024;
    constexpr int serviceUnavailableStatus = 503;

    // The "data" object of an OCS reply; empty when the reply has none.
    QJsonObject ocsData(const QJsonDocument &json)
    {
        return json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    }
}

int ConnectionValidator::requestTimeoutMs()
{
    return s_requestTimeoutMs;
}

void ConnectionValidator::setRequestTimeoutMs(int msec)
{
    s_requestTimeoutMs = msec;
}

void ConnectionValidator::setEndToEndObjectForTesting(QObject *e2e)
{
    s_endToEndForTesting = e2e;
}

ConnectionValidator::ConnectionValidator(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    _endToEndWait.setSingleShot(true);
    connect(&_endToEndWait, &QTimer::timeout, this, &ConnectionValidator::slotEndToEndWaitExpired);
}

void ConnectionValidator::checkServerAndAuth()
{
    if (!_account) {
        _errors << tr("No Verdane account configured");
        reportResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";

    _isCheckingServerAndAuth = true;

    if (ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcConnectionValidator) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(_account->url(), this, SLOT(systemProxyLookupDone(QNetworkProxy)));
    } else {
        // Follow the application-wide proxy.
        _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QMetaObject::invokeMethod(this, "slotCheckServerAndAuth", Qt::QueuedConnection);
    }
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }

    if (proxy.type() != QNetworkProxy::NoProxy) {
        qCInfo(lcConnectionValidator) << "Setting QNAM proxy to be system proxy" << printQNetworkProxy(proxy);
    } else {
        qCInfo(lcConnectionValidator) << "No system proxy set by OS";
    }
    _account->networkAccessManager()->setProxy(proxy);

    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    auto checkJob = new CheckServerJob(_account, this);
    checkJob->setTimeout(s_requestTimeoutMs);
    checkJob->setIgnoreCredentialFailure(true);
    connect(checkJob, &CheckServerJob::instanceFound, this, &ConnectionValidator::slotStatusFound);
    connect(checkJob, &CheckServerJob::instanceNotFound, this, &ConnectionValidator::slotNoStatusFound);
    connect(checkJob, &CheckServerJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    checkJob->start();
}

// A permanent move of status.php may carry the account along its own host (also from http to
// https), never to another host or down to plain http: the credentials would follow it there.
bool ConnectionValidator::acceptServerMove(const QUrl &url)
{
    const QUrl old = _account->url();
    const bool sameHost = url.host().compare(old.host(), Qt::CaseInsensitive) == 0;
    const QString oldScheme = old.scheme().toLower();
    const QString newScheme = url.scheme().toLower();
    const bool schemeOk
        = newScheme == oldScheme || (oldScheme == QLatin1String("http") && newScheme == QLatin1String("https"));
    if (sameHost && schemeOk)
        return true;

    qCWarning(lcConnectionValidator) << "status.php was redirected to" << url.toDisplayString()
                                     << "which is not the host of" << old.toDisplayString()
                                     << "; keeping the old address";
    _errors << tr("The server at %1 says it has moved to %2. The address was not changed; "
                  "check the server address of this account.")
                   .arg(old.toDisplayString(), url.toDisplayString());
    return false;
}

void ConnectionValidator::slotStatusFound(const QUrl &url, const QJsonObject &info)
{
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << "** Application: Verdane found: " << url << " with version "
                                  << CheckServerJob::versionString(info) << "(" << version << ")";

    if (_account->url() != url) {
        if (!acceptServerMove(url)) {
            reportResult(ServerMovedToOtherHost);
            return;
        }
        qCInfo(lcConnectionValidator) << "status.php was redirected to" << url.toString();
        _account->setUrl(url);
        emit _account->wantsAccountSaved(_account.data());
    }

    if (!version.isEmpty() && !setAndCheckServerVersion(version))
        return;

    // The member may be a JSON boolean or its text.
    if (info.value(QLatin1String("maintenance")).toVariant().toBool()) {
        reportResult(MaintenanceMode);
        return;
    }

    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

void ConnectionValidator::slotNoStatusFound(QNetworkReply *reply)
{
    auto job = qobject_cast<AbstractNetworkJob *>(sender());
    const QString jobError = job ? job->errorString() : QString();
    qCWarning(lcConnectionValidator) << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())
                                     << jobError << reply->peek(statusBodyLogBytes);

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        reportResult(SslError);
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->stillValid(reply)) {
        _errors.append(tr("Authentication error: Either username or password are wrong."));
    } else {
        _errors.append(jobError);
    }
    reportResult(StatusNotFound);
}

void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    Q_UNUSED(url)
    _errors.append(tr("timeout"));
    reportResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    if (!_account) {
        _errors << tr("No Verdane account configured");
        reportResult(NotConfigured);
        return;
    }
    AbstractCredentials *creds = _account->credentials();
    if (!creds || !creds->ready()) {
        reportResult(CredentialsNotReady);
        return;
    }

    qCDebug(lcConnectionValidator) << "# Check whether authenticated propfind works.";
    auto job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setTimeout(s_requestTimeoutMs);
    job->setProperties(QList<QByteArray>() << "getlastmodified");
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &ConnectionValidator::slotAuthFailed);
    job->start();
}

void ConnectionValidator::slotAuthFailed(QNetworkReply *reply)
{
    auto job = qobject_cast<PropfindJob *>(sender());
    Status stat = Timeout;

    if (!reply) {
        // Nothing to tell from; counts like a request that never came back.
        reportResult(stat);
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());
        stat = SslError;
    } else if (reply->error() == QNetworkReply::AuthenticationRequiredError || (creds && !creds->stillValid(reply))) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!" << reply->error()
                                         << (job ? job->errorString() : QString());
        _errors << tr("The provided credentials are not correct");
        stat = CredentialsWrong;
    } else if (reply->error() != QNetworkReply::NoError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());

        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (httpStatus == serviceUnavailableStatus) {
            _errors.clear();
            stat = ServiceUnavailable;
        }
    }

    reportResult(stat);
}

void ConnectionValidator::slotAuthSuccess()
{
    _errors.clear();
    if (!_isCheckingServerAndAuth) {
        reportResult(Connected);
        return;
    }
    checkServerCapabilities();
}

void ConnectionValidator::checkServerCapabilities()
{
    auto job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    job->setTimeout(s_requestTimeoutMs);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotCapabilitiesRecieved);
    job->start();

    // The result never waits for this one; it works on the account alone and may outlive us.
    auto configJob = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/config"));
    configJob->setTimeout(s_requestTimeoutMs);
    AccountPtr account = _account;
    connect(configJob, &JsonApiJob::jsonReceived, _account.data(),
        [account](const QJsonDocument &json) { ocsConfigReceived(json, account); });
    configJob->start();
}

void ConnectionValidator::ocsConfigReceived(const QJsonDocument &json, AccountPtr account)
{
    const QString host = ocsData(json).value(QLatin1String("host")).toString();
    if (host.isEmpty()) {
        qCWarning(lcConnectionValidator) << "Could not extract 'host' from ocs config reply";
        return;
    }
    qCInfo(lcConnectionValidator) << "Determined user-visible host to be" << host;
    account->setUserVisibleHost(host);
}

void ConnectionValidator::slotCapabilitiesRecieved(const QJsonDocument &json)
{
    const QJsonObject caps = ocsData(json).value(QLatin1String("capabilities")).toObject();
    qCInfo(lcConnectionValidator) << "Server capabilities" << caps;
    _account->setCapabilities(caps.toVariantMap());

    const QString serverVersion = caps.value(QLatin1String("core"))
                                      .toObject()
                                      .value(QLatin1String("status"))
                                      .toObject()
                                      .value(QLatin1String("version"))
                                      .toString();
    if (!serverVersion.isEmpty() && !setAndCheckServerVersion(serverVersion))
        return;

    fetchUser();
}

void ConnectionValidator::fetchUser()
{
    auto job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"), this);
    job->setTimeout(s_requestTimeoutMs);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotUserFetched);
    job->start();
}

void ConnectionValidator::slotUserFetched(const QJsonDocument &json)
{
    const QJsonObject data = ocsData(json);
    const QString user = data.value(QLatin1String("id")).toString();
    if (!user.isEmpty())
        _account->setDavUser(user);
    const QString displayName = data.value(QLatin1String("display-name")).toString();
    if (!displayName.isEmpty())
        _account->setDavDisplayName(displayName);

    auto job = new AvatarJob(_account, _account->davUser(), avatarSize, this);
    job->setTimeout(avatarTimeoutMs);
    connect(job, &AvatarJob::avatarPixmap, this, &ConnectionValidator::slotAvatarImage);
    job->start();
}

void ConnectionValidator::slotAvatarImage(const QImage &img)
{
    _account->setAvatar(img);
    startEndToEndSetUp();
}

void ConnectionValidator::startEndToEndSetUp()
{
    QObject *e2e = s_endToEndForTesting ? s_endToEndForTesting.data() : static_cast<QObject *>(_account->e2e());
    const QMetaObject *meta = e2e->metaObject();
    if (meta->indexOfSignal("initializationFinished()") < 0 || meta->indexOfMethod("initialize()") < 0) {
        qCInfo(lcConnectionValidator) << "No end-to-end encryption set-up available; reporting connected";
        reportConnected();
        return;
    }

    _endToEnd = e2e;
    connect(e2e, SIGNAL(initializationFinished()), this, SLOT(reportConnected()));
    // The set-up may wait on the keychain or the server; a check must never hang on it.
    _endToEndWait.start(s_requestTimeoutMs);
    QMetaObject::invokeMethod(e2e, "initialize");
}

void ConnectionValidator::slotEndToEndWaitExpired()
{
    qCWarning(lcConnectionValidator) << "End-to-end set-up did not finish within" << s_requestTimeoutMs
                                     << "ms; reporting connected without it";
    reportConnected();
}

void ConnectionValidator::reportConnected()
{
    reportResult(Connected);
}

bool ConnectionValidator::setAndCheckServerVersion(const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url() << "has server version" << version;
    _account->setServerVersion(version);

    if (_account->serverVersionInt() && _account->serverVersionInt() < Account::makeServerVersion(7, 0, 0)) {
        _errors.append(tr("The configured server for this client is too old"));
        _errors.append(tr("Please update to the latest server and restart the client."));
        reportResult(ServerVersionMismatch);
        return false;
    }

    if (auto job = qobject_cast<AbstractNetworkJob *>(sender())) {
        if (QNetworkReply *reply = job->reply())
            _account->_http2Supported = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    }
    return true;
}

void ConnectionValidator::reportResult(Status status)
{
    if (_reported)
        return;
    _reported = true;
    _endToEndWait.stop();
    if (_endToEnd)
        disconnect(_endToEnd, nullptr, this, nullptr);
    emit connectionResult(status, _errors);
    deleteLater();
}

}
