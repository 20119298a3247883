/*
 * Runs the browser login as a chain of single steps. openBrowser() posts for a login attempt,
 * handleStartReply() checks the answer and arms the timer, and slotPollTimerTimeout() posts the
 * token; handlePollReply() then either emits a result or arms the timer again. The timer is
 * single-shot and restarted only by the reply handlers, which keeps polls from overlapping. The
 * attempt number ties each reply to the attempt that asked for it.
 */
#include "flow2auth.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "loginreplyerror.h"
#include "simplenetworkjob.h"
#include "utility.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace Brelo {

Q_LOGGING_CATEGORY(lcFlow2auth, "pellarin.sync.credentials.flow2auth", QtInfoMsg)

namespace {

    // The server keeps a login attempt for 20 minutes; polling longer cannot succeed.
    int s_pollIntervalMs = 5000;
    // 1,200,000 ms in all; with 5,000 ms between polls that is about 240 polls, fewer in practice
    // because each interval starts only after the previous reply.
    int s_maxPollDurationMs = 20 * 60 * 1000;

    bool isWebUrl(const QUrl &url)
    {
        return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
    }

    // Makes paths comparable: "/cloud/" and "/cloud" both give "/cloud", and "/" gives an empty
    // path, the same as a URL without one.
    QString withoutTrailingSlash(QString path)
    {
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    }

    // Login endpoints take no account login: they are reached before there is one, or because the
    // one there is was refused.
    QNetworkRequest anonymousRequest()
    {
        QNetworkRequest req;
        req.setAttribute(QNetworkRequest::User, true);
        return req;
    }

}

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    qRegisterMetaType<Brelo::Flow2Auth::Result>("Brelo::Flow2Auth::Result");
    // Queued connections copy their arguments and need the type registered under the name the
    // signal uses.
    _pollTimer.setSingleShot(true);
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth() = default;

int Flow2Auth::pollIntervalMs()
{
    return s_pollIntervalMs;
}

int Flow2Auth::maxPollDurationMs()
{
    return s_maxPollDurationMs;
}

void Flow2Auth::setPollTimingForTesting(int intervalMs, int maxDurationMs)
{
    s_pollIntervalMs = intervalMs;
    s_maxPollDurationMs = maxDurationMs;
}

void Flow2Auth::start()
{
    openBrowser();
}

void Flow2Auth::stop()
{
    _pollTimer.stop();
    // A request already sent is not aborted. Its captured number, say 3, no longer equals
    // _attempt, now 4, so its handler returns without emitting anything.
    ++_attempt;
}

void Flow2Auth::openBrowser()
{
    // The old timer must not fire while the new request is under way: it would post the old token
    // under the new attempt number, and that reply would be accepted as current.
    _pollTimer.stop();
    const int attempt = ++_attempt;

    const QUrl url = Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/login/v2"));
    QNetworkRequest req = anonymousRequest();
    req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    auto job = _account->sendRequest("POST", url, req);
    job->setIgnoreCredentialFailure(true);
    // Caps the wait at 30 seconds but never lengthens it: 300,000 becomes 30,000, while 10,000
    // stays as it is.
    job->setTimeout(qMin<qint64>(30000, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, attempt](QNetworkReply *reply) { handleStartReply(reply, attempt); });
}

void Flow2Auth::handleStartReply(QNetworkReply *reply, int attempt)
{
    if (attempt != _attempt)
        return;

    QJsonParseError jsonError;
    // A body that does not parse, or that holds a JSON array, gives an empty object here, so the
    // fields below are empty and the reply is rejected.
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &jsonError).object();
    const QJsonObject poll = json.value(QLatin1String("poll")).toObject();
    const QString pollToken = poll.value(QLatin1String("token")).toString();
    const QString pollEndpoint = poll.value(QLatin1String("endpoint")).toString();
    const QUrl loginUrl(json.value(QLatin1String("login")).toString());

    const bool good = reply->error() == QNetworkReply::NoError && jsonError.error == QJsonParseError::NoError
        && !json.isEmpty() && !pollToken.isEmpty() && !pollEndpoint.isEmpty() && !loginUrl.isEmpty();
    if (!good) {
        // The reply is not logged: it holds the poll token.
        qCWarning(lcFlow2auth) << "Error when getting the loginUrl"
                               << loginReplyErrorText("Brelo::Flow2Auth", json, jsonError, reply);
        emit result(Error);
        return;
    }

    // The poll token and, later, the app password travel to the poll endpoint: never in the clear
    // when the account itself is reached securely.
    const QUrl pollUrl(pollEndpoint);
    const bool pollSecure = pollUrl.scheme() == QLatin1String("https")
        || (pollUrl.scheme() == QLatin1String("http") && _account->url().scheme() == QLatin1String("http"));
    // The login page goes to QDesktopServices::openUrl(), which would hand other schemes, such as
    // file:, to a local program; hence the web-only test on it too.
    if (!isWebUrl(pollUrl) || !pollSecure || !isWebUrl(loginUrl)) {
        qCWarning(lcFlow2auth) << "Refusing the login flow: poll endpoint" << pollUrl.toDisplayString()
                               << "or login page" << loginUrl.toDisplayString() << "is not acceptable";
        emit result(Error);
        return;
    }

    // The members change only after every check has passed, so a refused reply leaves the earlier
    // link and token as they were.
    _loginUrl = loginUrl;
    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;

    qCInfo(lcFlow2auth) << "setting remote poll timer interval to" << s_pollIntervalMs << "msec";
    _pollingSince.start();
    // Armed before the browser is tried, so a user who opens authorisationLink() by hand can still
    // finish the login.
    _pollTimer.start(s_pollIntervalMs);

    if (!QDesktopServices::openUrl(_loginUrl)) {
        qCWarning(lcFlow2auth) << "Could not open the browser";
        emit result(NotSupported);
    }
}

void Flow2Auth::slotPollTimerTimeout()
{
    _pollTimer.stop();
    const int attempt = _attempt;

    QNetworkRequest req = anonymousRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery arguments;
    arguments.addQueryItem(QStringLiteral("token"), _pollToken);
    auto requestBody = new QBuffer;
    requestBody->setData(arguments.query(QUrl::FullyEncoded).toLatin1());
    requestBody->open(QIODevice::ReadOnly);

    auto job = _account->sendRequest("POST", QUrl(_pollEndpoint), req, requestBody);
    job->setIgnoreCredentialFailure(true);
    job->setTimeout(qMin<qint64>(30000, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, attempt](QNetworkReply *reply) { handlePollReply(reply, attempt); });
}

bool Flow2Auth::sameServer(const QUrl &server) const
{
    const QUrl own = _account->url();
    // The origin alone does not tell two servers under one host apart: "/a" and "/b" differ here,
    // while "/a" and "/a/" match.
    return isSameOrigin(server, own) && withoutTrailingSlash(server.path()) == withoutTrailingSlash(own.path());
}

void Flow2Auth::handlePollReply(QNetworkReply *reply, int attempt)
{
    if (attempt != _attempt)
        return;

    QJsonParseError jsonError;
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &jsonError).object();
    const QUrl server(json.value(QLatin1String("server")).toString());
    const QString loginName = json.value(QLatin1String("loginName")).toString();
    const QString appPassword = json.value(QLatin1String("appPassword")).toString();

    const bool good = reply->error() == QNetworkReply::NoError && jsonError.error == QJsonParseError::NoError
        && !json.isEmpty() && !server.isEmpty() && !loginName.isEmpty() && !appPassword.isEmpty();
    if (!good) {
        // Polls are expected to fail until the user has finished in the browser, so this is only a
        // debug message, and network errors are retried in the same way.
        qCDebug(lcFlow2auth) << "Error when polling for the appPassword"
                             << loginReplyErrorText("Brelo::Flow2Auth", json, jsonError, reply);
        // The limit is tested only after a failed poll: a login that arrives late but complete is
        // still accepted.
        if (_pollingSince.hasExpired(s_maxPollDurationMs)) {
            qCWarning(lcFlow2auth) << "The browser login did not finish within" << s_maxPollDurationMs
                                   << "msec; giving up";
            emit result(Error);
            return;
        }
        _pollTimer.start(s_pollIntervalMs);
        return;
    }

    if (!isWebUrl(server) || (_existingAccount && !sameServer(server))) {
        qCWarning(lcFlow2auth) << "Refusing a login on another server:" << server.toDisplayString() << "instead of"
                               << _account->url().toDisplayString();
        emit result(Error);
        return;
    }

    qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName
                        << ", server: " << server.toDisplayString();
    // A new account takes over the address the server reports, and does so before the signal, so
    // receivers of LoggedIn run with the URL already set.
    if (!_existingAccount)
        _account->setUrl(server);
    emit result(LoggedIn, loginName, appPassword);
}

}
