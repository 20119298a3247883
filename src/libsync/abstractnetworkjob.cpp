/*
 * Runs one HTTP request from sending to result. sendRequest() notes what the caller set and passes
 * through send() to adoptRequest(), which makes the new reply current and wires its signals.
 * slotFinished() then resends, follows a redirect or hands the result to finished(), and further
 * hops enter at send() again. An inactivity timer, restarted by network activity, aborts a silent
 * request. The free functions below compare origins, clean ETags and build error texts, and a
 * small pauser class stops the timer for a while through a property on the reply.
 */
#include "abstractnetworkjob.h"

#include "abstractcredentials.h"
#include "curlnetworkreply.h"
#include "utility.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QVariant>
#include <QXmlStreamReader>

#include <limits>

// Lets a QVariant carry the timer pointer that addTimer() stores on the reply and
// NetworkJobTimeoutPauser reads back. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QTimer *)

namespace Brelo {

Q_LOGGING_CATEGORY(lcNetworkJob, "pellarin.sync.networkjob", QtInfoMsg)

namespace {
    // Compared with >=, so once the count has reached 9 the next redirect is not followed and that
    // reply goes to finished() as the result.
    constexpr int maxRedirects = 9;
    constexpr int maxHttp2Resends = 5;
    constexpr int defaultTimeoutSecs = 300;
    // Holds the caller's credential-related attributes while a request travels to another origin.
    const auto foreignOriginMark = QNetworkRequest::Attribute(QNetworkRequest::User + 17);

    // Stands in for a port the URL does not spell out, so that an https URL without a port and one
    // with port 443 compare equal. Other schemes give -1, the value QUrl itself uses for "no
    // port".
    int defaultPort(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("https"))
            return 443;
        if (scheme == QLatin1String("http"))
            return 80;
        return -1;
    }

    // Looks texts up in the translation context of the class, so the free functions below can
    // share its translations without being members.
    QString trJob(const char *text)
    {
        return QCoreApplication::translate("Brelo::AbstractNetworkJob", text);
    }
}

// Read once during static initialisation. An unset or non-numeric variable gives 0, which
// inactivityTimeoutSecs() turns into the default.
int AbstractNetworkJob::httpTimeout = qEnvironmentVariableIntValue("VERDANE_TIMEOUT");

AbstractNetworkJob::AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
{
    const qint64 secs = inactivityTimeoutSecs();
    _timer.setSingleShot(true);
    // Multiplied in 64 bits and capped, because QTimer takes an int of milliseconds: 2147483
    // seconds still fit as 2147483000, while 2147484 seconds would overflow and become the int
    // maximum instead. The timer is only set up here; start() sets it running.
    _timer.setInterval(int(qMin<qint64>(secs * 1000, std::numeric_limits<int>::max())));
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    // Signals of a reply are forwarded to networkActivity and reach the timer through this one
    // connection, so emitting networkActivity is enough to keep the job alive.
    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);
    // Transfer activity of the propagator keeps every job of the account alive.
    if (_account)
        connect(_account.data(), &Account::propagatorNetworkActivity, this, &AbstractNetworkJob::resetTimeout);
}

// Zero and negative settings count as "not set" and fall back to 300 seconds, so the timeout
// cannot be switched off this way.
qint64 AbstractNetworkJob::inactivityTimeoutSecs()
{
    return httpTimeout > 0 ? httpTimeout : defaultTimeoutSecs;
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    // A job whose parent is its account may hold the last reference to it; the account must not
    // then delete this half-destroyed job a second time as one of its children.
    if (_account && parent() == _account.data())
        setParent(nullptr);
    if (_reply) {
        // Disconnected first, so that a signal the reply emits while it is torn down cannot reach
        // this half-destroyed job.
        _reply->disconnect(this);
        // Deleting a reply from inside its own finished signal is not safe.
        if (_reply == _finishingReply)
            _reply->deleteLater();
        else
            delete _reply.data();
    }
}

void AbstractNetworkJob::setPath(const QString &path)
{
    _path = path;
}

// With this set, a 401 neither logs the error warning nor makes the account treat its credentials
// as invalid. networkError is still emitted and finished() still runs.
void AbstractNetworkJob::setIgnoreCredentialFailure(bool ignore)
{
    _ignoreCredentialFailure = ignore;
}

// When off, a redirect reply goes to finished() like any other. A slot connected to redirected may
// switch it off for the hop being announced, since slotFinished() looks at the flag again after
// the signal.
void AbstractNetworkJob::setFollowRedirects(bool follow)
{
    _followRedirects = follow;
}

// The Date header of the last reply that slotFinished() processed beyond the HTTP/2 resend step;
// each followed redirect overwrites it.
QByteArray AbstractNetworkJob::responseTimestamp()
{
    return _responseTimestamp;
}

// Starts the timer at once and also replaces its interval, so later restarts by resetTimeout() and
// start() use the new value. Negative input becomes 0, which fires as soon as the event loop runs.
void AbstractNetworkJob::setTimeout(qint64 msec)
{
    _timer.start(int(qBound<qint64>(0, msec, std::numeric_limits<int>::max())));
}

void AbstractNetworkJob::resetTimeout()
{
    // Every reply signal of this job and of every transfer of the account lands here, a dozen
    // for each small file, and restarting the timer costs more than the rest of such a
    // request's bookkeeping. A timer restarted within the last hundredth of its interval (at
    // most a second) is left running: the job then times out that much sooner after its last
    // sign of life, never later.
    const int interval = _timer.interval();
    // With the default 300000 ms a hundredth is 3000, so the cap of 1000 applies; with 30000 ms
    // the slack is 300. Below 100 ms the integer division gives 0 and the timer is restarted every
    // time.
    const qint64 slack = qMin<qint64>(1000, interval / 100);
    if (_timer.isActive() && _sinceTimerRestart.isValid() && _sinceTimerRestart.elapsed() < slack)
        return;
    _timer.stop();
    _timer.start(interval);
    _sinceTimerRestart.start();
}

// Needs an account: unlike send(), it uses the pointer without a check. The same holds for
// makeDavUrl().
QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->url(), relativePath);
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->davUrl(), relativePath);
}

// Entry point for a new request. The URL, Cookie and Authorization recorded here are what
// requestForNextHop() later compares with and restores, so resends and redirects must call send()
// directly; coming through here they would overwrite the caller's values with those of an
// intermediate hop.
QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    _callerUrl = url;
    _callerCookie = req.hasRawHeader("Cookie") ? req.rawHeader("Cookie") : QByteArray();
    _callerAuthorization = req.hasRawHeader("Authorization") ? req.rawHeader("Authorization") : QByteArray();
    return send(verb, url, req, requestBody);
}

QNetworkRequest AbstractNetworkJob::requestForNextHop(const QNetworkReply &reply, const QUrl &target) const
{
    // The reply's request carries the Cookie and Authorization headers the stack added for the
    // previous hop. Sent again they would reach the jar as one garbled cookie, or another origin;
    // only what the caller set travels on, and only to the origin the caller chose.
    QNetworkRequest request = reply.request();
    const bool callerOrigin = isSameOrigin(target, _callerUrl);
    // Setting a null QByteArray removes a raw header altogether, whereas an empty but non-null
    // value would be kept as a header. That is why sendRequest() records null for headers the
    // caller did not set.
    request.setRawHeader("Cookie", callerOrigin ? _callerCookie : QByteArray());
    request.setRawHeader("Authorization", callerOrigin ? _callerAuthorization : QByteArray());
    return request;
}

// Shared by the first request and every further hop. It adjusts the request to the target's
// origin, sends it through the account and makes the result the current reply. Without an account
// the reply is null, which adoptRequest() logs.
QNetworkReply *AbstractNetworkJob::send(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    // The account's credentials and cookies belong to its own origin only; another origin
    // (a redirect target, a link the server handed out) gets the request without them.
    if (_account && !isSameOrigin(url, _account->url())) {
        // Saved on the first foreign hop only. Going from the account to host A, then host B, the
        // request for B already carries the overrides made for A; saving again would lose the
        // caller's settings for good.
        if (!req.attribute(foreignOriginMark).isValid()) {
            req.setAttribute(foreignOriginMark,
                QVariantList { req.attribute(QNetworkRequest::User),
                    req.attribute(QNetworkRequest::CookieLoadControlAttribute),
                    req.attribute(QNetworkRequest::AuthenticationReuseAttribute) });
        }
        req.setAttribute(QNetworkRequest::User, true);
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    } else if (req.attribute(foreignOriginMark).isValid()) {
        // Back at the account's origin after a foreign hop: the caller's own settings again.
        const QVariantList saved = req.attribute(foreignOriginMark).toList();
        req.setAttribute(QNetworkRequest::User, saved.value(0));
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, saved.value(1));
        req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, saved.value(2));
        // An invalid QVariant unsets an attribute. Clearing the mark lets a later foreign hop save
        // afresh, and the three restores above likewise unset whatever the caller had left unset.
        req.setAttribute(foreignOriginMark, QVariant());
    }

    QNetworkReply *reply = _account ? _account->sendRawRequest(verb, url, req, requestBody) : nullptr;
    _requestBody = requestBody;
    // The body lives and dies with the reply; re-sends hand it on before the old reply goes.
    if (_requestBody && reply)
        _requestBody->setParent(reply);
    // Has to come after the body was moved to the new reply: adoptRequest() disposes of the
    // previous reply, and a body that was still its child would go with it.
    adoptRequest(reply);
    return reply;
}

// Puts the job's timer on the reply as a property, so that NetworkJobTimeoutPauser can find it
// knowing only the reply. Returns the reply unchanged, null included.
QNetworkReply *AbstractNetworkJob::addTimer(QNetworkReply *reply)
{
    if (reply)
        reply->setProperty("timer", QVariant::fromValue(&_timer));
    return reply;
}

// Makes the reply current and gets rid of the one before it. The member is switched first, so
// anything triggered by the old reply's deletion already sees the new one.
void AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    addTimer(reply);

    QNetworkReply *previous = _reply;
    _reply = reply;
    if (previous && previous != reply) {
        previous->disconnect(this);
        if (previous == _finishingReply)
            previous->deleteLater();
        else
            delete previous;
    }

    if (!reply) {
        qCWarning(lcNetworkJob) << metaObject()->className() << "has no reply for" << _path;
        return;
    }

    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    // A reply curl carries never emits the TLS signals, nor upload progress without a body: each
    // connection made and undone for every small download costs as much as a signal it carries.
    const auto *curlReply = qobject_cast<const CurlNetworkReply *>(reply);
    if (!curlReply) {
        connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
        connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    }
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    if (!curlReply || curlReply->sendsBody())
        connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    QNetworkAccessManager *manager = reply->manager();
    if (!manager && curlReply)
        manager = curlReply->finishedRelay();
    if (manager) {
        // Successive hops may share one manager. The unique connection keeps each of them from
        // adding another copy of the same link.
        connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &AbstractNetworkJob::networkActivity, Qt::UniqueConnection);
    }

    // Runs last, when the reply is current and its signals are connected. It is called again for
    // each resend and redirect, so an override has to set up every new reply, not just the first.
    newReplyHook(reply);
}

void AbstractNetworkJob::start()
{
    _timer.start();

    // The request itself is logged at info with its id when it is sent.
    if (!lcNetworkJob().isDebugEnabled())
        return;
    const QUrl url = _account ? _account->url() : QUrl();
    const QString displayUrl = url.scheme() + QLatin1String("://") + url.host() + url.path();
    const QString parentName = parent() ? QString::fromLatin1(parent()->metaObject()->className()) : QString();
    qCDebug(lcNetworkJob) << metaObject()->className() << "created for" << displayUrl << "+" << _path << parentName;
}

void AbstractNetworkJob::slotTimeout()
{
    // Set before the abort, because errorString() checks it first and then reports a timeout
    // rather than the cancellation the abort leaves on the reply.
    _timedout = true;
    qCWarning(lcNetworkJob) << "Network job timeout"
                            << (_reply ? _reply->request().url().toDisplayString(QUrl::RemoveQuery) : _path);
    onTimedOut();
}

// Aborting makes the reply emit finished, so a timed-out job still passes through slotFinished()
// and finished(). With no reply nothing would ever finish it, and the job just deletes itself.
void AbstractNetworkJob::onTimedOut()
{
    if (_reply)
        _reply->abort();
    else
        deleteLater();
}

// Decides what a finished reply means, in this order: HTTP/2 resend, error signal, redirect,
// credential check, result. The first and third may send a new request and return, in which case
// finished() is not called for this reply.
void AbstractNetworkJob::slotFinished()
{
    _timer.stop();

    QNetworkReply *reply = _reply;
    // Only the current reply counts; a call from a replaced one, or one not made through a signal,
    // is ignored.
    if (!reply || sender() != reply)
        return;

    // Slots and virtual calls below may delete this job, so after each of them self is tested
    // before a member is touched again. The guard refers to self and is declared after it, so it
    // is destroyed while self still exists.
    QPointer<AbstractNetworkJob> self(this);
    // While this is set, the destructor and adoptRequest() use deleteLater() for the reply instead
    // of deleting it inside its own signal.
    _finishingReply = reply;
    struct FinishingGuard {
        QPointer<AbstractNetworkJob> &job;
        ~FinishingGuard()
        {
            if (job)
                job->_finishingReply = nullptr;
        }
    } finishingGuard { self };

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob) << "SslHandshakeFailedError: " << errorString()
                                << " : can be caused by a webserver wanting SSL client certificates";
    }

    QByteArray verb = requestVerb(*reply);

    // The HTTP/2 stack reports this error when the request has to be sent again from the start.
    // That takes a known verb and a body that can be rewound; otherwise the error is handled like
    // any other further down.
    if (reply->error() == QNetworkReply::ContentReSendError
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        const QString url = reply->request().url().toDisplayString();
        if (verb.isEmpty() || (_requestBody && _requestBody->isSequential())) {
            qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable" << url << verb
                                    << _requestBody.data();
        } else if (_http2ResendCount >= maxHttp2Resends) {
            qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted" << url
                                    << _http2ResendCount;
        } else {
            qCInfo(lcNetworkJob) << "HTTP2 resending" << url;
            ++_http2ResendCount;
            // The timer was stopped on entry, so a resend needs it started again or the new reply
            // could hang without a timeout. The redirect branch does the same.
            _timer.start();
            if (_requestBody) {
                if (!_requestBody->isOpen())
                    _requestBody->open(QIODevice::ReadOnly);
                _requestBody->seek(0);
            }
            const QUrl url = reply->request().url();
            send(verb, url, requestForNextHop(*reply, url), _requestBody);
            return;
        }
    }

    if (reply->error() != QNetworkReply::NoError) {
        if (!_ignoreCredentialFailure || reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << reply->error() << errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply->error() == QNetworkReply::ProxyAuthenticationRequiredError)
                qCWarning(lcNetworkJob) << reply->rawHeader("Proxy-Authenticate");
        }
        emit networkError(reply);
        if (!self)
            return;
    }

    _responseTimestamp = reply->rawHeader("Date");

    const QUrl requestedUrl = reply->request().url();
    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (_followRedirects && !redirectUrl.isEmpty()) {
        // Location may be relative: "c" in answer to a request for "/a/b" becomes "/a/c" on the
        // same host.
        if (redirectUrl.isRelative())
            redirectUrl = requestedUrl.resolved(redirectUrl);

        // Only a warning; the redirect is still followed if the checks below allow it.
        if (reply->operation() == QNetworkAccessManager::PostOperation && requestedUrl.hasQuery()
            && !redirectUrl.hasQuery() && !_requestBody) {
            qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";
        }

        verb = requestVerb(*reply);
        if (requestedUrl.scheme() == QLatin1String("https") && redirectUrl.scheme() == QLatin1String("http")) {
            // This and the next three refusals only log. Control then falls through, and
            // finished() receives the redirect reply itself.
            qCWarning(lcNetworkJob) << this << "HTTPS->HTTP downgrade detected!";
        } else if (requestedUrl == redirectUrl || _redirectCount >= maxRedirects) {
            qCWarning(lcNetworkJob) << this << "Redirect loop detected!";
        } else if (_requestBody && _requestBody->isSequential()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request with sequential body";
        } else if (verb.isEmpty()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request: could not detect original verb";
        } else {
            emit redirected(reply, redirectUrl, _redirectCount);
            if (!self)
                return;
            if (_followRedirects) {
                ++_redirectCount;
                qCInfo(lcNetworkJob) << "Redirecting" << verb << requestedUrl.toDisplayString()
                                     << redirectUrl.toDisplayString();
                _timer.start();
                if (_requestBody)
                    _requestBody->seek(0);
                send(verb, redirectUrl, requestForNextHop(*reply, redirectUrl), _requestBody);
                return;
            }
        }
    }

    // Another origin was sent no credentials, so its refusal says nothing about them.
    AbstractCredentials *creds = _account ? _account->credentials() : nullptr;
    if (creds && !creds->stillValid(reply) && !_ignoreCredentialFailure
        && isSameOrigin(reply->request().url(), _account->url())) {
        _account->handleInvalidCredentials();
        if (!self)
            return;
    }

    // The return value decides the job's life: true deletes it from the event loop, false keeps
    // it, for instance when the override has sent another request.
    const bool discard = finished();
    if (!self)
        return;
    if (discard) {
        qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << _path;
        deleteLater();
    }
}

// Sources in order of precedence: the timeout flag, a missing reply, the server's own
// Velk-ErrorString header, then the text built from the reply.
QString AbstractNetworkJob::errorString() const
{
    if (_timedout)
        return tr("Connection timed out");
    if (!_reply)
        return tr("Unknown error: network reply was deleted");
    if (_reply->hasRawHeader("Velk-ErrorString")) {
        QByteArray value = _reply->rawHeader("Velk-ErrorString");
        // Only the part before the first NUL byte is shown.
        const int nul = value.indexOf('\0');
        if (nul >= 0)
            value.truncate(nul);
        return QString::fromUtf8(value);
    }
    return networkReplyErrorString(*_reply);
}

// Consumes the reply's remaining data, so a caller that needs the body must pass a pointer to
// receive it. Without a reply the result is empty and the output is left untouched. The message
// found in the body is added in parentheses, unless the header already supplied the server's text.
QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply)
        return QString();

    const QByteArray replyBody = _reply->readAll();
    if (body)
        *body = replyBody;

    const QString extra = extractErrorMessage(replyBody);
    if (!extra.isEmpty() && !_reply->hasRawHeader("Velk-ErrorString"))
        return QStringLiteral("%1 (%2)").arg(base, extra);
    return base;
}

// "OK", or the enum name followed by the error text, as in "ContentNotFoundError ...". A missing
// reply counts as UnknownNetworkError.
QString AbstractNetworkJob::replyStatusString()
{
    if (_reply && _reply->error() == QNetworkReply::NoError)
        return QStringLiteral("OK");
    const QNetworkReply::NetworkError error = _reply ? _reply->error() : QNetworkReply::UnknownNetworkError;
    const QString name = QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
    return QStringLiteral("%1 %2").arg(name, errorString());
}

// Scheme, host and effective port must all match; path, query and user info play no part. send()
// and requestForNextHop() rely on this to decide where credentials may go, so loosening it widens
// that.
bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host(QUrl::FullyDecoded).compare(b.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0
        && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// For example W/"abc-gzip" loses the weak marker, then the suffix, then the quotes, and becomes
// abc. The suffix goes before the quotes but is removed wherever it occurs. The length check keeps
// a lone quote character as it is.
QByteArray parseEtag(const char *header)
{
    if (!header)
        return QByteArray();
    QByteArray arr = header;

    // Weak and gzip-marked tags name the same content for our purposes.
    if (arr.startsWith("W/"))
        arr = arr.mid(2);
    arr.replace("-gzip", "");

    if (arr.length() >= 2 && arr.startsWith('"') && arr.endsWith('"'))
        arr = arr.mid(1, arr.length() - 2);
    return arr;
}

QByteArray getEtagFromReply(QNetworkReply *reply)
{
    return etagFromHeaders(reply->rawHeader("Velk-ETag"), reply->rawHeader("ETag"));
}

// Velk-ETag wins whenever it is non-empty after parsing; ETag is the fallback. Both are normalised
// first, so a difference in quoting or a gzip suffix alone is not logged as a mismatch.
QByteArray etagFromHeaders(const QByteArray &velkEtagHeader, const QByteArray &etagHeader)
{
    const QByteArray velkEtag = parseEtag(velkEtagHeader.constData());
    const QByteArray etag = parseEtag(etagHeader.constData());
    QByteArray ret = velkEtag;
    if (ret.isEmpty())
        ret = etag;
    if (!velkEtag.isEmpty() && velkEtag != etag)
        qCDebug(lcNetworkJob) << "Quite peculiar, we have an etag != Velk-Etag [no problem!]" << etag << velkEtag;
    return ret;
}

// Gives an empty array when the verb cannot be told, or a custom request lacks its verb attribute.
// slotFinished() takes that as "cannot be sent again".
QByteArray requestVerb(const QNetworkReply &reply)
{
    switch (reply.operation()) {
    case QNetworkAccessManager::HeadOperation:
        return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return reply.request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArray();
}

// Rewrites the text only when there was an HTTP status and the base text contains the reason
// phrase, giving for instance: Server replied "404 Not Found" to "GET ...". Connection failures
// and other texts are returned as they are. Passing all four values to one arg() call keeps a "%1"
// inside a URL from being taken as a placeholder.
QString networkReplyErrorString(const QNetworkReply &reply)
{
    const QString base = reply.errorString();
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString httpReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    if (httpStatus == 0 || httpReason.isEmpty() || !base.contains(httpReason))
        return base;

    // Without the query: it may carry a token (a folder's lock token, for one) that no error text
    // or log line may show.
    return trJob("Server replied \"%1 %2\" to \"%3 %4\"")
        .arg(QString::number(httpStatus), httpReason, QString::fromUtf8(requestVerb(reply)),
            reply.request().url().toDisplayString(QUrl::RemoveQuery));
}

// Expects XML whose root element is "error", so an HTML page or an empty body gives an empty
// string. The first non-empty "message" wins at once; an "exception" is only remembered and
// returned if the document ends, or breaks off with a parse error, without one.
QString extractErrorMessage(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return QString();

    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == QLatin1String("message")) {
            const QString message = reader.readElementText();
            if (!message.isEmpty())
                return message;
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
        }
    }
    return exception;
}

QString errorMessage(const QString &baseError, const QByteArray &body)
{
    QString msg = baseError;
    const QString extra = extractErrorMessage(body);
    if (!extra.isEmpty())
        msg += QStringLiteral(" (%1)").arg(extra);
    return msg;
}

// Stops the timer of the job that owns the reply for as long as this object lives. A null reply,
// or one without the property from addTimer(), makes it do nothing.
NetworkJobTimeoutPauser::NetworkJobTimeoutPauser(QNetworkReply *reply)
{
    if (!reply)
        return;
    const QVariant v = reply->property("timer");
    QObject *object = nullptr;
    // Qt may convert a stored QTimer pointer to QObject directly; the other branch asks for the
    // exact type. The cast afterwards gives null for anything that is not a timer.
    if (v.canConvert<QObject *>()) {
        object = v.value<QObject *>();
    } else {
        qRegisterMetaType<QTimer *>("QTimer *");
        if (v.canConvert<QTimer *>())
            object = v.value<QTimer *>();
    }
    _timer = qobject_cast<QTimer *>(object);
    if (_timer)
        _timer->stop();
}

NetworkJobTimeoutPauser::~NetworkJobTimeoutPauser()
{
    // Starts over with the full interval; time that had passed before the pause is not deducted.
    if (_timer)
        _timer->start();
}

}
