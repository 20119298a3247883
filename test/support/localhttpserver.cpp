#include "localhttpserver.h"

#include <QSslSocket>
#include <QTimer>

namespace {
const int MAX_HEADER_BYTES = 64 * 1024;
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
        request.verb = requestLine.value(0);
        request.url = QUrl::fromEncoded(url(QString()).toEncoded() + requestLine.value(1));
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

        const HttpResponse response = respond(request);
        if (response.delayMs > 0) {
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(response.delayMs, this, [this, guard, request, response] {
                if (guard)
                    sendResponse(guard, request, response);
            });
        } else {
            sendResponse(socket, request, response);
        }
        if (response.closeConnection || (response.noAnswer && response.error != QNetworkReply::NoError))
            return;
    }
}

void LocalHttpServer::sendResponse(QTcpSocket *socket, const HttpRequest &request, const HttpResponse &response)
{
    if (response.noAnswer) {
        // A network failure drops the connection unanswered; silence never sends anything.
        if (response.error != QNetworkReply::NoError)
            socket->disconnectFromHost();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.statusPhrase() + "\r\n";
    bool hasLength = false;
    for (const auto &h : response.headers) {
        out += h.first + ": " + h.second + "\r\n";
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            hasLength = true;
    }
    const bool withBody = response.carriesBody(request.verb);
    // Without a length an HTTP/1.1 body lasts until the connection closes: a reply that never finishes.
    // A HEAD answer names the length its GET would have.
    if (!hasLength && response.finishes && (withBody || request.verb == "HEAD"))
        out += "Content-Length: " + QByteArray::number(response.wholeBody().size()) + "\r\n";
    if (response.closeConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    socket->write(out);
    sendChunks(socket, response, withBody ? 0 : response.bodyChunks.size());
}

void LocalHttpServer::sendChunks(QTcpSocket *socket, const HttpResponse &response, int from)
{
    for (int i = from; i < response.bodyChunks.size(); ++i) {
        if (i > from && response.chunkDelayMs > 0) {
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(response.chunkDelayMs, this, [this, guard, response, i] {
                if (guard)
                    sendChunks(guard, response, i);
            });
            return;
        }
        socket->write(response.bodyChunks.at(i));
    }
    if (response.closeConnection)
        socket->disconnectFromHost();
}
