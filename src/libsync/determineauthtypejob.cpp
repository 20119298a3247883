/*
 * Probes a server with a GET, a PROPFIND and a capabilities query, and emits one auth type chosen
 * from the answers and the server version. Each probe sets its own done flag, by its answer or
 * else by its destruction, and then calls checkAllDone(), which decides only when all three are
 * set. The object deletes itself after reporting, so a caller must not hold on to it past
 * authType().
 */
#include "determineauthtypejob.h"

#include "networkjobs.h"
#include "simplenetworkjob.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace Brelo {

Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "pellarin.sync.networkjob.determineauthtype", QtInfoMsg)

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // Registered under its full name so that a queued connection can carry the signal's argument.
    qRegisterMetaType<Brelo::DetermineAuthTypeJob::AuthType>("Brelo::DetermineAuthTypeJob::AuthType");
}

void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl().toDisplayString();

    // The server is probed as a stranger: no credentials, no cached login, no cookies.
    QNetworkRequest req;
    req.setAttribute(QNetworkRequest::User, true);
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);

    auto get = _account->sendRequest("GET", _account->davUrl(), req);
    auto propfind = _account->sendRequest("PROPFIND", _account->davUrl(), req);
    auto capabilities = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"), this);

    for (AbstractNetworkJob *job : { static_cast<AbstractNetworkJob *>(get),
             static_cast<AbstractNetworkJob *>(propfind), static_cast<AbstractNetworkJob *>(capabilities) }) {
        job->setTimeout(probeTimeoutMs);
        // A 401 from a probe is an answer, not a reason to sign the account out.
        job->setIgnoreCredentialFailure(true);
    }

    // Nothing in the GET's answer is looked at here; only its end counts.
    connect(get, &SimpleNetworkJob::finishedSignal, this, [this] {
        _getDone = true;
        checkAllDone();
    });
    connect(propfind, &SimpleNetworkJob::finishedSignal, this, &DetermineAuthTypeJob::propfindFinished);
    connect(capabilities, &JsonApiJob::jsonReceived, this, &DetermineAuthTypeJob::capabilitiesReceived);

    // A probe that goes away without an answer counts as one that failed, so the decision is
    // never left waiting.
    connect(get, &QObject::destroyed, this, [this] {
        // After a regular answer the flag is already set and the job's destruction changes
        // nothing.
        if (!_getDone) {
            _getDone = true;
            checkAllDone();
        }
    });
    connect(propfind, &QObject::destroyed, this, [this] {
        if (!_propfindDone) {
            _propfindDone = true;
            checkAllDone();
        }
    });
    connect(capabilities, &QObject::destroyed, this, [this] {
        if (!_capabilitiesDone) {
            _capabilitiesDone = true;
            checkAllDone();
        }
    });

    // Started once its signals are connected, so neither an answer nor an early end can be missed.
    capabilities->start();
}

void DetermineAuthTypeJob::propfindFinished(QNetworkReply *reply)
{
    // Lowered because scheme names are case insensitive: "Bearer realm=x" has to match as well.
    const QByteArray authChallenge = reply->rawHeader("WWW-Authenticate").toLower();
    if (authChallenge.contains("bearer ")) {
        _resultPropfind = OAuth2;
    } else if (authChallenge.isEmpty()) {
        qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
    }
    // Set whatever the answer was; without a bearer challenge _resultPropfind just keeps its
    // value.
    _propfindDone = true;
    checkAllDone();
}

void DetermineAuthTypeJob::capabilitiesReceived(const QJsonDocument &json, int statusCode)
{
    // Any other status leaves _resultCapabilities as it was, but the probe still counts as done
    // below.
    if (statusCode == 200) {
        _resultCapabilities = LoginFlow2;
        // toObject() on a missing or wrongly typed value gives an empty object, so an incomplete
        // answer ends in an undefined globalscale without a check at each level.
        const QJsonObject capabilities = json.object()
                                             .value(QLatin1String("ocs"))
                                             .toObject()
                                             .value(QLatin1String("data"))
                                             .toObject()
                                             .value(QLatin1String("capabilities"))
                                             .toObject();
        const QJsonValue globalscale = capabilities.value(QLatin1String("globalscale"));
        if (!globalscale.isUndefined()) {
            const QJsonValue desktoplogin = globalscale.toObject().value(QLatin1String("desktoplogin"));
            // toInt() gives 0 for anything but a number, so a string "1" does not count.
            if (!desktoplogin.isUndefined() && desktoplogin.toInt() == 1)
                _resultCapabilities = WebViewLogin;
        }
    }
    _capabilitiesDone = true;
    checkAllDone();
}

void DetermineAuthTypeJob::checkAllDone()
{
    // The answer handlers call this without testing their flags, so _reported keeps a repeated
    // signal from emitting a second result.
    if (!_getDone || !_propfindDone || !_capabilitiesDone || _reported)
        return;
    _reported = true;

    // The first match wins: WebViewLogin from the capabilities goes before the version, 16.0.0 and
    // up gives LoginFlow2, 12.0.0 up to 16 gives WebViewLogin, and the PROPFIND's challenge
    // decides only below 12. HttpBasic remains when nothing matches.
    AuthType result = HttpBasic;
    if (_resultCapabilities == WebViewLogin)
        result = WebViewLogin;
    else if (_account->serverVersionInt() >= Account::makeServerVersion(16, 0, 0))
        result = LoginFlow2;
    else if (_account->serverVersionInt() >= Account::makeServerVersion(12, 0, 0))
        result = WebViewLogin;
    else if (_resultPropfind == OAuth2)
        result = OAuth2;

    qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl().toDisplayString() << "is" << int(result);
    emit authType(result);
    // Deferred, so the object still exists while the signal handler that led here returns.
    deleteLater();
}

}
