#pragma once

// A small HTTP/1.1 server on 127.0.0.1 inside the test process, for tests that need the real
// network stack (redirects, keep-alive, TLS certificate errors). Optionally speaks HTTPS with a
// self-signed certificate made at test time.

#include "testcertificate.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QTcpSocket;

struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
    QString path() const; // decoded path without the query
};

struct HttpResponse {
    int status = 200;
    QByteArray reason; // empty: a generic phrase
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;
    bool closeConnection = false;

    HttpResponse &header(const QByteArray &name, const QByteArray &value);

    static HttpResponse ok(const QByteArray &body = QByteArray(), const QByteArray &contentType = "text/plain");
    static HttpResponse withStatus(int status, const QByteArray &body = QByteArray());
    static HttpResponse redirect(const QByteArray &location, int status = 302);
};

class LocalHttpServer : public QTcpServer {
    Q_OBJECT
public:
    enum Mode { Http, Https };
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit LocalHttpServer(Mode mode = Http, QObject *parent = nullptr);
    ~LocalHttpServer() override;

    // Listens on 127.0.0.1 at a free port. The certificate is used for Https (default: shared()).
    bool start(const TestCertificate &certificate = TestCertificate());

    // http(s)://127.0.0.1:<port> followed by path.
    QUrl url(const QString &path = QStringLiteral("/")) const;

    // Answers every request; without a handler, routes are looked up, else 404.
    void setHandler(const Handler &handler) { _handler = handler; }
    // A fixed answer for one method ("" = any) and exact path.
    void route(const QByteArray &method, const QString &path, const HttpResponse &response);

    QList<HttpRequest> requests() const { return _requests; }
    HttpRequest lastRequest() const { return _requests.isEmpty() ? HttpRequest() : _requests.last(); }
    void clearRequests() { _requests.clear(); }

    // Connections accepted, and TLS handshakes that failed (e.g. the client refused the certificate).
    int connectionCount() const { return _connections; }
    int handshakeFailures() const { return _handshakeFailures; }

    const TestCertificate &certificate() const { return _certificate; }

signals:
    void requestReceived(const HttpRequest &request);
    void handshakeFailed();

protected:
    void incomingConnection(qintptr handle) override;

private:
    void onReadyRead(QTcpSocket *socket);
    void processBuffer(QTcpSocket *socket);
    void sendResponse(QTcpSocket *socket, const HttpRequest &request, const HttpResponse &response);
    HttpResponse answer(const HttpRequest &request);

    Mode _mode;
    TestCertificate _certificate;
    Handler _handler;
    QList<QPair<QPair<QByteArray, QString>, HttpResponse>> _routes;
    QList<HttpRequest> _requests;
    QHash<QTcpSocket *, QByteArray> _buffers;
    int _connections = 0;
    int _handshakeFailures = 0;
};
