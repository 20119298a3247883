#pragma once

// A small HTTP/1.1 server on 127.0.0.1 inside the test process, for tests that need the real
// network stack (redirects, keep-alive, TLS certificate errors). It answers from its HttpScript
// rules, like the in-process FakeServer. Optionally speaks HTTPS with a self-signed certificate
// made at test time.

#include "httpscript.h"
#include "testcertificate.h"

#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

class LocalHttpServer : public QTcpServer, public HttpScript {
    Q_OBJECT
public:
    enum Mode { Http, Https };

    explicit LocalHttpServer(Mode mode = Http, QObject *parent = nullptr);
    ~LocalHttpServer() override;

    // Listens on 127.0.0.1 at a free port. The certificate is used for Https (default: shared()).
    bool start(const TestCertificate &certificate = TestCertificate());

    // http(s)://127.0.0.1:<port> followed by path.
    QUrl url(const QString &path = QStringLiteral("/")) const;

    // Connections accepted, and TLS handshakes that failed (e.g. the client refused the certificate).
    int connectionCount() const { return _connections; }
    int handshakeFailures() const { return _handshakeFailures; }

    const TestCertificate &certificate() const { return _certificate; }

signals:
    void requestReceived(const HttpRequest &request);
    void handshakeFailed();

protected:
    void incomingConnection(qintptr handle) override;
    void requestArrived(const HttpRequest &request) override { emit requestReceived(request); }

private:
    void onReadyRead(QTcpSocket *socket);
    void processBuffer(QTcpSocket *socket);
    void sendResponse(QTcpSocket *socket, const HttpRequest &request, const HttpResponse &response);
    void sendChunks(QTcpSocket *socket, const HttpResponse &response, int from);

    Mode _mode;
    TestCertificate _certificate;
    QHash<QTcpSocket *, QByteArray> _buffers;
    int _connections = 0;
    int _handshakeFailures = 0;
};
