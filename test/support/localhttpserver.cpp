#include "localhttpserver.h"

#include "httpphrases.h"

#include <QSslSocket>
#include <QTimer>

namespace {
const int MAX_HEADER_BYTES = 64 * 1024;
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString HttpRequest::path() const
{
    return QUrl::fromEncoded("http://h" + target).path();
}

HttpResponse &HttpResponse::header(const QByteArray &name, const QByteArray &value)
{
    headers.append(qMakePair(name, value));
    return *this;
}

HttpResponse HttpResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.body = body;
    if (!contentType.isEmpty())
        r.header("Content-Type", contentType);
    return r;
}

HttpResponse HttpResponse::withStatus(int status, const QByteArray &body)
{
    HttpResponse r = ok(body);
    r.status = status;
    return r;
}

HttpResponse HttpResponse::redirect(const QByteArray &location, int status)
{
    HttpResponse r;
    r.status = status;
    r.header("Location", location);
    return r;
}

LocalHttpServer::LocalHttpServer(Mode mode, QObject *parent)
    : QTcpServer(parent)
    , _mode(mode)
{
}

LocalHttpServer::~LocalHttpServer()
{
    close();
}

bool LocalHttpServer::start(const TestCertificate &certificate)
{
    if (_mode == Https) {
        _certificate = certificate.isNull() ? TestCertificate::shared() : certificate;
        if (_certificate.isNull())
            return false;
    }
    return listen(QHostAddress::LocalHost, 0);
}

QUrl LocalHttpServer::url(const QString &path) const
{
    QUrl u;
    u.setScheme(_mode == Https ? QStringLiteral("https") : QStringLiteral("http"));
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(serverPort());
    u.setPath(path);
    return u;
}

void LocalHttpServer::route(const QByteArray &method, const QString &path, const HttpResponse &response)
{
    _routes.append(qMakePair(qMakePair(method, path), response));
}

void LocalHttpServer::incomingConnection(qintptr handle)
{
    ++_connections;
    QTcpSocket *socket = nullptr;
    if (_mode == Https) {
        auto ssl = new QSslSocket(this);
        if (!ssl->setSocketDescriptor(handle)) {
            delete ssl;
            return;
        }
        ssl->setLocalCertificate(_certificate.certificate);
        ssl->setPrivateKey(_certificate.key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(ssl, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), ssl,
            [ssl](const QList<QSslError> &) { ssl->ignoreSslErrors(); });
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
    }

    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        auto ssl = qobject_cast<QSslSocket *>(socket);
        if (ssl && !ssl->isEncrypted()) {
            ++_handshakeFailures;
            emit handshakeFailed();
        }
        _buffers.remove(socket);
        socket->deleteLater();
    });
}

void LocalHttpServer::onReadyRead(QTcpSocket *socket)
{
    _buffers[socket].append(socket->readAll());
    processBuffer(socket);
}

void LocalHttpServer::processBuffer(QTcpSocket *socket)
{
    QByteArray &buffer = _buffers[socket];
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (buffer.size() > MAX_HEADER_BYTES)
                socket->disconnectFromHost();
            return;
        }
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        HttpRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qint64 contentLength = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append(qMakePair(name, value));
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        const qint64 total = headerEnd + 4 + contentLength;
        if (buffer.size() < total)
            return;
        request.body = buffer.mid(headerEnd + 4, int(contentLength));
        buffer.remove(0, int(total));

        _requests.append(request);
        emit requestReceived(request);
        const HttpResponse response = answer(request);
        if (response.delayMs > 0) {
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(response.delayMs, this, [this, guard, request, response] {
                if (guard)
                    sendResponse(guard, request, response);
            });
        } else {
            sendResponse(socket, request, response);
        }
        if (response.closeConnection)
            return;
    }
}

HttpResponse LocalHttpServer::answer(const HttpRequest &request)
{
    if (_handler)
        return _handler(request);
    for (const auto &r : qAsConst(_routes)) {
        if ((r.first.first.isEmpty() || r.first.first == request.method) && r.first.second == request.path())
            return r.second;
    }
    return HttpResponse::withStatus(404, "not found");
}

void LocalHttpServer::sendResponse(QTcpSocket *socket, const HttpRequest &request, const HttpResponse &response)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + (response.reason.isEmpty() ? TestUtils::reasonPhrase(response.status) : response.reason) + "\r\n";
    bool hasLength = false;
    for (const auto &h : response.headers) {
        out += h.first + ": " + h.second + "\r\n";
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            hasLength = true;
    }
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (response.closeConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (request.method != "HEAD")
        out += response.body;
    socket->write(out);
    if (response.closeConnection)
        socket->disconnectFromHost();
}
