/*
 * Answers network requests in memory, without a socket. FakeAccessManager records each request,
 * asks the FakeServer for a response at once and wraps it in a FakeReply. The reply then plays the
 * response out through timers: headers first, then one body chunk at a time, then the end.
 * Success, failure and abort all set _done, which makes any step still waiting on a timer return
 * without effect.
 */
#include "fakeaccessmanager.h"

#include "curlnetworkreply.h"

#include <QBuffer>
#include <QTimer>

namespace {

QByteArray verbOf(QNetworkAccessManager::Operation op, const QNetworkRequest &request)
{
    switch (op) {
    case QNetworkAccessManager::HeadOperation:
        return "HEAD";
    case QNetworkAccessManager::GetOperation:
        return "GET";
    case QNetworkAccessManager::PutOperation:
        return "PUT";
    case QNetworkAccessManager::PostOperation:
        return "POST";
    case QNetworkAccessManager::DeleteOperation:
        return "DELETE";
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    default:
        return QByteArray();
    }
}

// The error Qt's HTTP layer reports for a status, as the library's own transfer path maps it.
QNetworkReply::NetworkError errorForStatus(int status)
{
    return Brelo::CurlNetworkReply::errorForHttpStatus(status);
}

}

FakeServer::FakeServer(QObject *parent)
    : QObject(parent)
{
}

FakeReply::FakeReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QByteArray &verb,
    const HttpResponse &response, QObject *parent)
    : QNetworkReply(parent)
    , _response(response)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    if (op == QNetworkAccessManager::CustomOperation)
        setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, _response.http2);
    // A response that may have no body for this verb, such as one to HEAD, loses its chunks here,
    // before anything is sent or counted.
    if (!_response.carriesBody(verb))
        _response.bodyChunks.clear();
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Even a delay of 0 goes through the event loop, so the caller can connect to the reply before
    // its first signal. With this as context, the timer dies with the reply.
    QTimer::singleShot(_response.delayMs, this, &FakeReply::sendHeaders);
}

FakeReply::~FakeReply() = default;

void FakeReply::sendHeaders()
{
    if (_done)
        return;
    // With an error set, the request fails before any status or header, like a broken connection.
    // Without one the reply stays open until someone aborts it.
    if (_response.noAnswer) {
        if (_response.error != QNetworkReply::NoError)
            fail(_response.error, _response.errorString);
        return; // silence: nothing ever arrives
    }

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, _response.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, _response.statusPhrase());
    for (const auto &h : qAsConst(_response.headers)) {
        setRawHeader(h.first, h.second);
        // Only a 3xx status makes Location a redirect; on a 201 it remains a plain header.
        if (h.first.compare("Location", Qt::CaseInsensitive) == 0 && _response.status >= 300 && _response.status < 400)
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(h.second));
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            _total = h.second.toLongLong();
    }
    // A Content-Length header wins even when it disagrees with the body. Otherwise the chunks are
    // added up: 3 and 5 bytes give a total of 8.
    if (_total < 0) {
        qint64 sum = 0;
        for (const QByteArray &c : qAsConst(_response.bodyChunks))
            sum += c.size();
        _total = sum;
    }
    emit metaDataChanged();
    sendNextChunk();
}

void FakeReply::sendNextChunk()
{
    if (_done)
        return;
    if (_nextChunk < _response.bodyChunks.size()) {
        const QByteArray chunk = _response.bodyChunks.at(_nextChunk++);
        _buffer.append(chunk);
        _received += chunk.size();
        emit readyRead();
        emit downloadProgress(_received, _total);
        // A slot on either signal may have called abort(), and then no further step may be
        // scheduled.
        if (_done)
            return;
        QTimer::singleShot(_response.chunkDelayMs, this, &FakeReply::sendNextChunk);
        return;
    }
    // Reached one timer step after the last chunk. When finishes is false, the reply stalls here
    // with its body delivered but no finished signal.
    if (_response.finishes)
        finish();
}

void FakeReply::finish()
{
    if (_done)
        return;
    // An error set in the response comes before the one derived from the status, and keeps its own
    // text. The body has been delivered by now, so it can still be read from a failed reply.
    QNetworkReply::NetworkError error = _response.error;
    QString text = _response.errorString;
    if (error == QNetworkReply::NoError) {
        error = errorForStatus(_response.status);
        // Qt's HTTP layer words a 401 as its own failed login, not as the server's answer.
        text = error == QNetworkReply::AuthenticationRequiredError
            ? QStringLiteral("Host requires authentication")
            : QStringLiteral("Error transferring %1 - server replied: %2")
                  .arg(url().toString(),
                      QString::fromLatin1(attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
    }
    if (error != QNetworkReply::NoError) {
        fail(error, text);
        return;
    }
    _done = true;
    setFinished(true);
    emit finished();
}

void FakeReply::fail(QNetworkReply::NetworkError error, const QString &text)
{
    // Set before any signal, so a slot that calls abort() in response returns early instead of
    // failing the reply a second time.
    _done = true;
    setError(error, text);
    emit errorOccurred(error);
    setFinished(true);
    emit finished();
}

void FakeReply::abort()
{
    if (_done)
        return;
    // Signals are emitted inside this call, so the caller's slots run before abort() returns.
    fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 FakeReply::bytesAvailable() const
{
    return _buffer.size() + QIODevice::bytesAvailable();
}

qint64 FakeReply::readData(char *data, qint64 maxlen)
{
    // Copies what fits and keeps the rest: with 10 bytes buffered and room for 4, 6 remain. An
    // empty buffer gives 0, not the -1 that would mean an error.
    const qint64 n = qMin<qint64>(maxlen, _buffer.size());
    memcpy(data, _buffer.constData(), size_t(n));
    _buffer.remove(0, int(n));
    return n;
}

FakeAccessManager::FakeAccessManager(FakeServer *server, QObject *parent)
    : Brelo::AccessManager(parent)
    , _server(server)
{
    sendEverythingThroughQt();
}

QNetworkReply *FakeAccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    HttpRequest recorded;
    recorded.verb = verbOf(op, request);
    recorded.url = request.url();
    recorded.request = request;
    for (const QByteArray &name : request.rawHeaderList())
        recorded.headers.append(qMakePair(name, request.rawHeader(name)));
    // Reading here consumes the device, so the body is complete before the server sees the
    // request.
    if (outgoingData && outgoingData->isOpen())
        recorded.body = outgoingData->readAll();

    // The server acts at the moment of sending; delays postpone only the reply, and a later abort
    // does not undo what respond() did.
    const HttpResponse response = _server ? _server->respond(recorded) : HttpResponse::withStatus(404);
    auto reply = new FakeReply(op, request, recorded.verb, response, this);
    // QNetworkAccessManager relays the reply's finished and sslErrors signals itself.
    if (outgoingData && !recorded.body.isEmpty()) {
        const qint64 size = recorded.body.size();
        // Deferred so that the caller can connect first. The size is captured by value because
        // recorded is gone by then.
        QTimer::singleShot(0, reply, [reply, size] { emit reply->uploadProgress(size, size); });
    }
    return reply;
}
