#include "curlnetworkreply.h"

#include "curlmulti.h"

#include <QCoreApplication>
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
    const long kDownloadBufferSize = 256 * 1024;
    const long kUploadBufferSize = 1024 * 1024;

    bool isCleanHeaderPart(const QByteArray &part)
    {
        return part.indexOf('\r') < 0 && part.indexOf('\n') < 0 && part.indexOf('\0') < 0;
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

CurlNetworkReply::CurlNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body,
    QNetworkCookieJar *jar, QObject *parent)
    : QNetworkReply(parent)
    , _body(body)
    , _jar(jar)
{
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    CurlMulti *multi = CurlMulti::forThisThread();
    _multi = multi;
    _easy = multi->takeEasy();
    curl_easy_setopt(_easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(_easy, CURLOPT_SHARE, multi->share());
    curl_easy_setopt(_easy, CURLOPT_ERRORBUFFER, _errorBuffer);
    curl_easy_setopt(_easy, CURLOPT_NOSIGNAL, 1L);
    // Credentials travel in the headers the stack was given, never from the URL's user part.
    const QByteArray url = request.url().toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    curl_easy_setopt(_easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The caller already decided that no proxy applies; curl must not find one of its own.
    curl_easy_setopt(_easy, CURLOPT_PROXY, "");
    curl_easy_setopt(_easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(_easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(_easy, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
    curl_easy_setopt(_easy, CURLOPT_HEADERFUNCTION, &CurlNetworkReply::headerCallback);
    curl_easy_setopt(_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(_easy, CURLOPT_WRITEFUNCTION, &CurlNetworkReply::writeCallback);
    curl_easy_setopt(_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(_easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(_easy, CURLOPT_XFERINFOFUNCTION, &CurlNetworkReply::progressCallback);
    curl_easy_setopt(_easy, CURLOPT_XFERINFODATA, this);

    if (op == QNetworkAccessManager::CustomOperation) {
        const QByteArray verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        curl_easy_setopt(_easy, CURLOPT_CUSTOMREQUEST, verb.constData());
        // Qt asks for a compressed listing and decodes it; curl does the same here.
        curl_easy_setopt(_easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    }
    if (body) {
        _sendsBody = true;
        _bodyStart = body->pos();
        const QVariant length = request.header(QNetworkRequest::ContentLengthHeader);
        _uploadTotal = length.isValid() ? length.toLongLong() : body->size() - _bodyStart;
        curl_easy_setopt(_easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(_easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(_uploadTotal));
        if (op == QNetworkAccessManager::PutOperation)
            curl_easy_setopt(_easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        curl_easy_setopt(_easy, CURLOPT_READFUNCTION, &CurlNetworkReply::readCallback);
        curl_easy_setopt(_easy, CURLOPT_READDATA, this);
        curl_easy_setopt(_easy, CURLOPT_SEEKFUNCTION, &CurlNetworkReply::seekCallback);
        curl_easy_setopt(_easy, CURLOPT_SEEKDATA, this);
        // The device signals when a paused body (a rate limit, a choke) has bytes again.
        connect(body, &QIODevice::readyRead, this, [this] {
            if (_paused & CURLPAUSE_SEND)
                CurlMulti::forThisThread()->scheduleResume(this);
        });
    }

    if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        setUpTls(request);
    setUpHeaders(request, jar);

    multi->add(this);
    _inMulti = true;
}

CurlNetworkReply::~CurlNetworkReply()
{
    detach();
    if (_multi)
        _multi->giveBackEasy(_easy);
    else
        curl_easy_cleanup(_easy);
    curl_slist_free_all(_headerList);
}

void CurlNetworkReply::setUpTls(const QNetworkRequest &request)
{
    curl_easy_setopt(_easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(_easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const QList<QSslCertificate> cas = request.sslConfiguration().caCertificates();
    if (cas.isEmpty())
        return; // the system's authorities, as Qt loads them on demand
    // Exactly the list the request carries: an account's approved certificates are in it only
    // for that account's origin.
    const QByteArray &pem = pemForCaList(cas);
    curl_blob blob { const_cast<char *>(pem.constData()), size_t(pem.size()), CURL_BLOB_COPY };
    curl_easy_setopt(_easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(_easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(_easy, CURLOPT_CAINFO_BLOB, &blob);
}

void CurlNetworkReply::setUpHeaders(const QNetworkRequest &request, QNetworkCookieJar *jar)
{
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

    auto append = [this](const QByteArray &name, const QByteArray &value) {
        // "Name;" is curl's form for a header sent with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        _headerList = curl_slist_append(_headerList, line.constData());
    };
    const auto names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Cookie", Qt::CaseInsensitive) == 0)
            continue;
        append(name, request.rawHeader(name));
    }
    if (!cookieHeader.isEmpty())
        append("Cookie", cookieHeader);
    // No "Expect: 100-continue" round trip before a body: Qt does not wait for one either.
    _headerList = curl_slist_append(_headerList, "Expect:");
    curl_easy_setopt(_easy, CURLOPT_HTTPHEADER, _headerList);
}

size_t CurlNetworkReply::headerCallback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<CurlNetworkReply *>(userdata);
    const size_t len = size * nmemb;
    QByteArray line(ptr, int(len));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);

    if (line.startsWith("HTTP/")) {
        // A new response: an interim one (100 Continue) is forgotten when the final one starts.
        self->_headers.clear();
        self->_headersComplete = false;
        const QList<QByteArray> parts = line.split(' ');
        self->_status = parts.value(1).toInt();
        const int reasonStart = line.indexOf(' ', line.indexOf(' ') + 1);
        self->_reason = reasonStart < 0 ? QByteArray() : line.mid(reasonStart + 1);
    } else if (line.isEmpty()) {
        if (self->_status >= 200) {
            self->_headersComplete = true;
            self->dirty();
        }
    } else if ((line.startsWith(' ') || line.startsWith('\t')) && !self->_headers.empty()) {
        self->_headers.back().second += ' ' + line.trimmed();
    } else {
        const int colon = line.indexOf(':');
        if (colon > 0)
            self->_headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return len;
}

size_t CurlNetworkReply::writeCallback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<CurlNetworkReply *>(userdata);
    const size_t len = size * nmemb;
    if (self->_readBufferLimit > 0 && self->_pieces.bytes() >= self->_readBufferLimit) {
        // curl keeps this piece and hands it over again once the reader has made room.
        self->_paused |= CURLPAUSE_RECV;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->_pieces.append(ptr, qint64(len));
    self->_received += qint64(len);
    self->dirty();
    return len;
}

size_t CurlNetworkReply::readCallback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<CurlNetworkReply *>(userdata);
    QIODevice *body = self->_body;
    if (!body) {
        self->_bodyError = tr("The data to upload went away");
        return CURL_READFUNC_ABORT;
    }
    const qint64 got = body->read(ptr, qint64(size * nmemb));
    if (got > 0)
        return size_t(got);
    if (got == 0 && !body->atEnd()) {
        // Nothing now (a rate limit, a choke): the device says readyRead when it has more.
        self->_paused |= CURLPAUSE_SEND;
        return CURL_READFUNC_PAUSE;
    }
    self->_bodyError
        = body->errorString().isEmpty() ? tr("The data to upload could not be read completely") : body->errorString();
    return CURL_READFUNC_ABORT;
}

int CurlNetworkReply::seekCallback(void *userdata, curl_off_t offset, int origin)
{
    auto *self = static_cast<CurlNetworkReply *>(userdata);
    if (origin != SEEK_SET || !self->_body || self->_body->isSequential())
        return CURL_SEEKFUNC_CANTSEEK;
    return self->_body->seek(self->_bodyStart + qint64(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int CurlNetworkReply::progressCallback(void *userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulNow)
{
    auto *self = static_cast<CurlNetworkReply *>(userdata);
    if (qint64(ulNow) != self->_sent) {
        self->_sent = qint64(ulNow);
        self->dirty();
    }
    return 0;
}

void CurlNetworkReply::dirty()
{
    if (_dirty)
        return;
    _dirty = true;
    CurlMulti::forThisThread()->markDirty(this);
}

void CurlNetworkReply::transferDone(CURLcode code)
{
    _result = code;
    _done = true;
    detach();
    dirty();
}

void CurlNetworkReply::detach()
{
    if (!_inMulti)
        return;
    _inMulti = false;
    CurlMulti::forThisThread()->remove(this);
}

void CurlNetworkReply::resume()
{
    if (!_inMulti || _paused == CURLPAUSE_CONT)
        return;
    int stillPaused = _paused;
    if ((_paused & CURLPAUSE_RECV) && (_readBufferLimit <= 0 || _pieces.bytes() < _readBufferLimit))
        stillPaused &= ~CURLPAUSE_RECV;
    if (_paused & CURLPAUSE_SEND)
        stillPaused &= ~CURLPAUSE_SEND;
    if (stillPaused == _paused)
        return;
    _paused = stillPaused;
    // Unpausing may hand over held data at once, or pause again: the callbacks record either.
    curl_easy_pause(_easy, _paused);
}

void CurlNetworkReply::announceMetaData()
{
    _metaAnnounced = true;
    // Repeated headers are joined as Qt joins them; Set-Cookie lines stay one cookie a line.
    std::vector<std::pair<QByteArray, QByteArray>> joined;
    for (const auto &header : _headers) {
        auto it = std::find_if(joined.begin(), joined.end(),
            [&header](const auto &j) { return j.first.compare(header.first, Qt::CaseInsensitive) == 0; });
        if (it == joined.end()) {
            joined.push_back(header);
        } else {
            const bool cookie = header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
            it->second += (cookie ? QByteArray("\n") : QByteArray(", ")) + header.second;
        }
    }
    for (const auto &header : joined)
        setRawHeader(header.first, header.second);

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, _status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(_reason));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute,
        url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
    if (isRedirect(_status) && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(rawHeader("Location")));

    const auto saveControl
        = request().attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt();
    if (_jar && saveControl == QNetworkRequest::Automatic) {
        const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty())
            _jar->setCookiesFromUrl(cookies, url());
    }
}

void CurlNetworkReply::deliver()
{
    _dirty = false;
    if (_finishedEmitted)
        return;
    QPointer<CurlNetworkReply> self(this);
    if (_headersComplete && !_metaAnnounced) {
        announceMetaData();
        emit metaDataChanged();
        if (!self || _finishedEmitted)
            return;
    }
    if (_sent != _sentAnnounced && _sendsBody) {
        _sentAnnounced = _sent;
        emit uploadProgress(_sent, _uploadTotal);
        if (!self || _finishedEmitted)
            return;
    }
    if (_received != _receivedAnnounced && _pieces.bytes() > 0) {
        _receivedAnnounced = _received;
        emit readyRead();
        if (!self || _finishedEmitted)
            return;
        const QVariant length = header(QNetworkRequest::ContentLengthHeader);
        emit downloadProgress(_received, length.isValid() ? length.toLongLong() : -1);
        if (!self || _finishedEmitted)
            return;
    }
    if (!_done)
        return;

    if (_result != CURLE_OK) {
        const QString detail = QString::fromUtf8(_errorBuffer[0] ? _errorBuffer : curl_easy_strerror(_result));
        switch (_result) {
        case CURLE_COULDNT_CONNECT:
            finishWithError(ConnectionRefusedError, tr("Connection refused"));
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            finishWithError(HostNotFoundError, tr("Host %1 not found").arg(url().host()));
            break;
        case CURLE_OPERATION_TIMEDOUT:
            finishWithError(TimeoutError, tr("Socket operation timed out"));
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            finishWithError(SslHandshakeFailedError, tr("SSL handshake failed: %1").arg(detail));
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            finishWithError(RemoteHostClosedError, tr("Connection closed"));
            break;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_READ_ERROR:
            finishWithError(UnknownNetworkError, _bodyError.isEmpty() ? detail : _bodyError);
            break;
        default:
            finishWithError(UnknownNetworkError, detail);
            break;
        }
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
    detach();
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
    emit finished();
}

void CurlNetworkReply::abort()
{
    if (_finishedEmitted)
        return;
    // What was not read yet is dropped, as Qt does: an aborted reply has nothing more to give.
    _pieces.clear();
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
    return _pieces.bytes() + QNetworkReply::bytesAvailable();
}

void CurlNetworkReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    _readBufferLimit = size;
    if ((_paused & CURLPAUSE_RECV) && (size <= 0 || _pieces.bytes() < size))
        CurlMulti::forThisThread()->scheduleResume(this);
}

qint64 CurlNetworkReply::readData(char *data, qint64 maxlen)
{
    if (_pieces.bytes() == 0)
        return _finishedEmitted || _done ? -1 : 0;
    const qint64 copied = _pieces.read(data, maxlen);
    if ((_paused & CURLPAUSE_RECV) && _pieces.bytes() < _readBufferLimit)
        CurlMulti::forThisThread()->scheduleResume(this);
    return copied;
}

}
