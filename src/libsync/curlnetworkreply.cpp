#include "curlnetworkreply.h"

#include "curlinbox.h"
#include "curlmulti.h"
#include "uploaddevice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <algorithm>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCurlReply, "pellarin.sync.curlreply", QtInfoMsg)

namespace {

    // One pass over the bytes: every request's headers are checked, and three searches of each
    // cost more than the rest of the check.
    bool isCleanHeaderPart(const QByteArray &part)
    {
        for (const char c : part) {
            if (c == '\r' || c == '\n' || c == '\0')
                return false;
        }
        return true;
    }

    // The PEM form of the last CA list seen: requests of one account carry the same list, and
    // encoding some hundred certificates for each request would cost more than the transfer.
    const QByteArray &pemForCaList(const QList<QSslCertificate> &cas)
    {
        thread_local QList<QSslCertificate> s_cas;
        thread_local QByteArray s_pem;
        if (s_pem.isEmpty() || !(s_cas == cas)) {
            s_pem.clear();
            for (const QSslCertificate &cert : cas)
                s_pem += cert.toPem();
            s_cas = cas;
        }
        return s_pem;
    }

    bool isRedirect(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
    }
}

bool parseFixedHttpDate(const QByteArray &v, qint64 *secsSinceEpoch)
{
    if (v.size() != 29 || v.at(3) != ',' || v.at(4) != ' ' || v.at(7) != ' ' || v.at(11) != ' ' || v.at(16) != ' '
        || v.at(19) != ':' || v.at(22) != ':' || !v.endsWith(" GMT"))
        return false;
    auto number = [&v](int from, int digits, int *out) {
        int n = 0;
        for (int i = from; i < from + digits; ++i) {
            if (v.at(i) < '0' || v.at(i) > '9')
                return false;
            n = n * 10 + (v.at(i) - '0');
        }
        *out = n;
        return true;
    };
    int day, year, hour, minute, second;
    if (!number(5, 2, &day) || !number(12, 4, &year) || !number(17, 2, &hour) || !number(20, 2, &minute)
        || !number(23, 2, &second))
        return false;
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *found = std::search(months, months + 36, v.constData() + 8, v.constData() + 11);
    if (found == months + 36 || (found - months) % 3 != 0)
        return false;
    const int month = int(found - months) / 3 + 1;
    // As QDate and QTime accept them: no leap second, no 30 February.
    static const int monthDays[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year == 0 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23
        || minute > 59 || second > 59)
        return false;
    // Days since 1970-01-01 of the proleptic Gregorian date, without a calendar object.
    const int y = month <= 2 ? year - 1 : year;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const qint64 days = qint64(era) * 146097 + doe - 719468;
    *secsSinceEpoch = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// As Qt's HTTP stack maps a status (statuses below 400 are no error).
QNetworkReply::NetworkError CurlNetworkReply::errorForHttpStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return ProtocolInvalidOperationError;
    case 401:
        return AuthenticationRequiredError;
    case 403:
        return ContentAccessDenied;
    case 404:
        return ContentNotFoundError;
    case 405:
        return ContentOperationNotPermittedError;
    case 407:
        return ProxyAuthenticationRequiredError;
    case 409:
        return ContentConflictError;
    case 410:
        return ContentGoneError;
    case 500:
        return InternalServerError;
    case 501:
        return OperationNotImplementedError;
    case 503:
        return ServiceUnavailableError;
    default:
        if (status >= 500)
            return UnknownServerError;
        return status >= 400 ? UnknownContentError : NoError;
    }
}

bool CurlNetworkReply::canCarry(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body)
{
    if (op == QNetworkAccessManager::GetOperation) {
        if (body)
            return false;
    } else if (op == QNetworkAccessManager::PutOperation) {
        // A body of unknown length would go chunked, which Qt does not do.
        if (!body || !body->isOpen()
            || (body->isSequential() && !request.header(QNetworkRequest::ContentLengthHeader).isValid()))
            return false;
    } else if (op == QNetworkAccessManager::CustomOperation) {
        // Listings only: a small body of known length that can be sent again after a redirect.
        if (request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() != "PROPFIND")
            return false;
        if (body && (!body->isOpen() || body->isSequential()))
            return false;
    } else {
        return false;
    }
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const bool follows = request.attribute(QNetworkRequest::FollowRedirectsAttribute).toBool();
    QT_WARNING_POP
    if (follows
        || request.attribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy).toInt()
            != QNetworkRequest::ManualRedirectPolicy)
        return false;
    const auto headers = request.rawHeaderList();
    for (const QByteArray &name : headers) {
        // A compressed body would reach the file as it came: Qt decodes it, this path does not.
        if (name.compare("Accept-Encoding", Qt::CaseInsensitive) == 0)
            return false;
        if (name.isEmpty() || name.indexOf(':') >= 0 || !isCleanHeaderPart(name)
            || !isCleanHeaderPart(request.rawHeader(name)))
            return false;
    }
    if (scheme == QLatin1String("https")) {
        const QSslConfiguration ssl = request.sslConfiguration();
        // A client certificate's key would have to reach curl; it stays with Qt's stack.
        if (!ssl.localCertificate().isNull() || !ssl.privateKey().isNull())
            return false;
        if (ssl.peerVerifyMode() == QSslSocket::VerifyNone || ssl.peerVerifyMode() == QSslSocket::QueryPeer)
            return false;
    }
    return true;
}

namespace {
    // A small body (a listing's request, a small file) is copied so that the transfer can leave
    // the caller's thread; one larger than this stays with the caller's device and thread.
    const qint64 kMaxCopiedBody = 1024 * 1024;
}

CurlNetworkReply::CurlNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body,
    QNetworkCookieJar *jar, QObject *parent)
    : QNetworkReply(parent)
    , _jar(jar)
{
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    CurlTransfer::Request description = describe(op, request, body, jar);
    _sendsBody = description.sendsBody;
    _uploadTotal = description.uploadTotal;
    // Only a body read from the caller's device keeps the transfer on the caller's thread.
    CurlMulti *multi = description.sendsBody && !description.bodyCopied ? nullptr : CurlMulti::transferThread();
    _onTransferThread = multi != nullptr;
    if (!multi)
        _localMulti = CurlMulti::forThisThread();
    _transfer = std::make_shared<CurlTransfer>(
        std::move(description), static_cast<CurlTransfer::Consumer *>(this), CurlInbox::forThisThread());
    if (body && !_onTransferThread) {
        // The device signals when a paused body (a rate limit, a choke) has bytes again.
        connect(body, &QIODevice::readyRead, this, [this] {
            if (_transfer->isPausedFor(CURLPAUSE_SEND))
                command(CurlMulti::Command::Resume);
        });
    }
    command(CurlMulti::Command::Start);
}

CurlNetworkReply::~CurlNetworkReply()
{
    _transfer->forgetConsumer();
    if (!_curlDone) {
        _transfer->cancel();
        command(CurlMulti::Command::Cancel);
    }
}

void CurlNetworkReply::command(CurlMulti::Command what)
{
    if (_onTransferThread)
        CurlMulti::toTransferThread(what, _transfer);
    else if (_localMulti)
        _localMulti->command(what, _transfer);
}

CurlTransfer::Request CurlNetworkReply::describe(
    QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body, QNetworkCookieJar *jar)
{
    CurlTransfer::Request out;
    // Credentials travel in the headers the stack was given, never from the URL's user part.
    out.url = request.url().toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    if (op == QNetworkAccessManager::CustomOperation)
        out.customVerb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    out.https = request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (out.https) {
        const QList<QSslCertificate> cas = request.sslConfiguration().caCertificates();
        if (!cas.isEmpty())
            out.caPem = pemForCaList(cas);
    }
    if (body) {
        out.sendsBody = true;
        out.isPut = op == QNetworkAccessManager::PutOperation;
        out.bodyStart = body->pos();
        const QVariant length = request.header(QNetworkRequest::ContentLengthHeader);
        out.uploadTotal = length.isValid() ? length.toLongLong() : body->size() - out.bodyStart;
        // A file's body that a bandwidth limit or a choke holds back stays with its device, which
        // rations it; any other small body is sent from a copy, on the transfer thread.
        const auto *upload = qobject_cast<const UploadDevice *>(body);
        const bool rationed = upload && (upload->isBandwidthLimited() || upload->isChoked());
        if (!rationed && !body->isSequential() && out.uploadTotal <= kMaxCopiedBody) {
            QByteArray copy = body->read(out.uploadTotal);
            body->seek(out.bodyStart);
            // A device that gave less (a file that shrank) is read as it goes, and fails there.
            if (copy.size() == out.uploadTotal) {
                out.bodyCopy = std::move(copy);
                out.bodyCopied = true;
            }
        }
        if (!out.bodyCopied)
            out.bodyDevice = body;
    }

    QByteArray cookieHeader = request.rawHeader("Cookie");
    const auto loadControl = request.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic);
    if (jar && loadControl.toInt() == QNetworkRequest::Automatic) {
        // As Qt does: the jar's cookies for the URL replace what the request carried.
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(request.url());
        if (!cookies.isEmpty()) {
            QByteArrayList parts;
            for (const QNetworkCookie &cookie : cookies)
                parts << cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
            cookieHeader = parts.join("; ");
        }
    }
    auto append = [&out](const QByteArray &name, const QByteArray &value) {
        // "Name;" is curl's form for a header sent with an empty value. One allocation a line:
        // every request's headers pass here.
        QByteArray line;
        line.reserve(name.size() + 2 + value.size());
        line += name;
        if (value.isEmpty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        out.headerLines << line;
    };
    const auto names = request.rawHeaderList();
    out.headerLines.reserve(names.size() + 2);
    for (const QByteArray &name : names) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Cookie", Qt::CaseInsensitive) == 0)
            continue;
        append(name, request.rawHeader(name));
    }
    if (!cookieHeader.isEmpty())
        append("Cookie", cookieHeader);
    // No "Expect: 100-continue" round trip before a body: Qt does not wait for one either.
    out.headerLines << QByteArrayLiteral("Expect:");
    return out;
}

void CurlNetworkReply::announceMetaData(std::vector<std::pair<QByteArray, QByteArray>> &&headers)
{
    _metaAnnounced = true;
    // Repeated headers are joined as Qt joins them; Set-Cookie lines stay one cookie a line.
    std::vector<std::pair<QByteArray, QByteArray>> joined;
    joined.reserve(headers.size());
    for (auto &header : headers) {
        auto it = std::find_if(joined.begin(), joined.end(),
            [&header](const auto &j) { return j.first.compare(header.first, Qt::CaseInsensitive) == 0; });
        if (it == joined.end()) {
            joined.push_back(std::move(header));
        } else {
            const bool cookie = header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
            it->second += (cookie ? QByteArray("\n") : QByteArray(", ")) + header.second;
        }
    }
    for (const auto &header : joined) {
        if (header.first.compare("Last-Modified", Qt::CaseInsensitive) == 0) {
            // Qt reads the date through local time, which costs a time zone lookup on every reply.
            qint64 secs = 0;
            if (parseFixedHttpDate(header.second, &secs)) {
                const QDateTime date = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
                // The same value Qt would read, and the same raw header.
                setHeader(QNetworkRequest::LastModifiedHeader, date);
                continue;
            }
        }
        setRawHeader(header.first, header.second);
    }

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, _status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(_reason));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute,
        url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
    if (isRedirect(_status) && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(rawHeader("Location")));

    const auto saveControl
        = request().attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt();
    // Most answers set no cookie: the header's conversion is not worth making for them.
    if (_jar && saveControl == QNetworkRequest::Automatic && hasRawHeader("Set-Cookie")) {
        const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty())
            _jar->setCookiesFromUrl(cookies, url());
    }
}

void CurlNetworkReply::deliver()
{
    if (_finishedEmitted)
        return;
    CurlTransfer::News news = _transfer->takeNews();
    _curlDone = news.done;
    _readable = news.available;
    QPointer<CurlNetworkReply> self(this);
    if (news.headersNow && !_metaAnnounced) {
        _status = news.status;
        _reason = std::move(news.reason);
        announceMetaData(std::move(news.headers));
        emit metaDataChanged();
        if (!self || _finishedEmitted)
            return;
    }
    if (_sendsBody && news.sent != _sentAnnounced) {
        _sentAnnounced = news.sent;
        emit uploadProgress(news.sent, _uploadTotal);
        if (!self || _finishedEmitted)
            return;
    }
    if (news.received != _receivedAnnounced && news.available > 0) {
        _receivedAnnounced = news.received;
        emit readyRead();
        if (!self || _finishedEmitted)
            return;
        const QVariant length = header(QNetworkRequest::ContentLengthHeader);
        emit downloadProgress(news.received, length.isValid() ? length.toLongLong() : -1);
        if (!self || _finishedEmitted)
            return;
    }
    if (news.done)
        finishTransfer(news.result, news.errorText);
}

void CurlNetworkReply::finishTransfer(CURLcode result, const QString &detail)
{
    switch (result) {
    case CURLE_OK:
        break;
    case CURLE_COULDNT_CONNECT:
        finishWithError(ConnectionRefusedError, tr("Connection refused"));
        return;
    case CURLE_COULDNT_RESOLVE_HOST:
        finishWithError(HostNotFoundError, tr("Host %1 not found").arg(url().host()));
        return;
    case CURLE_OPERATION_TIMEDOUT:
        finishWithError(TimeoutError, tr("Socket operation timed out"));
        return;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        finishWithError(SslHandshakeFailedError, tr("SSL handshake failed: %1").arg(detail));
        return;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        finishWithError(RemoteHostClosedError, tr("Connection closed"));
        return;
    default:
        // A body that could not be read comes with its own text.
        finishWithError(UnknownNetworkError, detail);
        return;
    }
    if (_status >= 400) {
        finishWithError(errorForHttpStatus(_status),
            tr("Error transferring %1 - server replied: %2").arg(url().toString(), QString::fromLatin1(_reason)));
        return;
    }
    finishWithError(NoError, QString());
}

void CurlNetworkReply::finishWithError(NetworkError code, const QString &text)
{
    if (_finishedEmitted)
        return;
    _finishedEmitted = true;
    QPointer<CurlNetworkReply> self(this);
    if (code != NoError) {
        setError(code, text);
        emit errorOccurred(code);
        if (!self)
            return;
    }
    setFinished(true);
    emit readChannelFinished();
    if (!self)
        return;
    if (_relay) {
        emit _relay->finished(this);
        if (!self)
            return;
        // As the manager's relay does for a reply that asked for it.
        if (request().attribute(QNetworkRequest::AutoDeleteReplyOnFinishAttribute).toBool())
            QMetaObject::invokeMethod(this, &QObject::deleteLater, Qt::QueuedConnection);
    }
    emit finished();
}

void CurlNetworkReply::abort()
{
    if (_finishedEmitted)
        return;
    // What was not read yet is dropped, as Qt does: an aborted reply has nothing more to give.
    _transfer->cancel();
    _readable = 0;
    if (!_curlDone) {
        _curlDone = true;
        command(CurlMulti::Command::Cancel);
    }
    finishWithError(OperationCanceledError, tr("Operation canceled"));
    QNetworkReply::close();
}

void CurlNetworkReply::close()
{
    if (!_finishedEmitted)
        abort();
    QNetworkReply::close();
}

qint64 CurlNetworkReply::bytesAvailable() const
{
    return _readable + QNetworkReply::bytesAvailable();
}

void CurlNetworkReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    _transfer->setReadBufferLimit(size);
    if (_transfer->isPausedFor(CURLPAUSE_RECV))
        command(CurlMulti::Command::Resume);
}

qint64 CurlNetworkReply::readData(char *data, qint64 maxlen)
{
    if (_readable == 0)
        return _curlDone || _finishedEmitted ? -1 : 0;
    const qint64 copied = _transfer->read(data, qMin(maxlen, _readable));
    if (copied <= 0)
        return copied < 0 || _finishedEmitted ? -1 : 0;
    _readable -= copied;
    if (_transfer->isPausedFor(CURLPAUSE_RECV))
        command(CurlMulti::Command::Resume);
    return copied;
}

}
