#pragma once

// An in-process stand-in for the server: requests sent through a FakeAccessManager never leave the
// process; a FakeServer answers them from a table of rules and records what was sent. Several
// managers may share one FakeServer, so the table survives an account replacing its manager.

#include "accessmanager.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <functional>

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// One scripted answer.
struct FakeResponse {
    int status = 200;
    QByteArray reason; // empty: the usual phrase for the status
    RawHeaders headers;
    QList<QByteArray> bodyChunks; // delivered one by one, each with its own readyRead
    int initialDelayMs = 0; // before the status line arrives
    int chunkDelayMs = 0; // between chunks
    // A network error to end the reply with after the body (NoError: derived from the status,
    // as Qt's HTTP layer does for statuses of 400 and above).
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool finishes = true; // false: stays open after the body until aborted (time-out tests)
    bool headersOnlyOnError = false; // true: a network error ends the reply before any header arrives
    bool http2 = false; // the reply says it went over HTTP/2

    FakeResponse &header(const QByteArray &name, const QByteArray &value);
    FakeResponse &body(const QByteArray &data); // appends one chunk

    static FakeResponse ok(const QByteArray &body = QByteArray(), const QByteArray &contentType = QByteArray());
    static FakeResponse withStatus(int status, const QByteArray &body = QByteArray());
    static FakeResponse redirect(const QUrl &location, int status = 302);
    // Fails without any HTTP answer (connection refused, host not found, ...).
    static FakeResponse networkFailure(QNetworkReply::NetworkError error, const QString &text = QString());
    // Never answers: only an abort ends the reply.
    static FakeResponse silence();
};

// What one request carried when it reached the manager.
struct FakeRequest {
    QNetworkAccessManager::Operation operation = QNetworkAccessManager::UnknownOperation;
    QByteArray verb;
    QUrl url;
    QNetworkRequest request;
    QByteArray body;
    bool hasBodyDevice = false;

    QByteArray header(const QByteArray &name) const { return request.rawHeader(name); }
    bool hasHeader(const QByteArray &name) const { return request.hasRawHeader(name); }
};

class FakeServer : public QObject {
    Q_OBJECT
public:
    using Matcher = std::function<bool(const FakeRequest &)>;
    using Responder = std::function<FakeResponse(const FakeRequest &)>;

    explicit FakeServer(QObject *parent = nullptr);

    // Rules are tried in the order they were added; a rule with a use count stops matching when
    // it is used up. verb empty: any verb. path: compared with the URL's path exactly.
    void on(const QByteArray &verb, const QString &path, const FakeResponse &response, int times = -1);
    void on(const Matcher &matcher, const Responder &responder, int times = -1);
    void clearRules();

    QList<FakeRequest> requests() const { return _requests; }
    FakeRequest lastRequest() const { return _requests.isEmpty() ? FakeRequest() : _requests.last(); }
    void clearRequests() { _requests.clear(); }

    // Answer for a request; unmatched requests get 404.
    FakeResponse respond(const FakeRequest &request);

signals:
    void requestReceived(const FakeRequest &request);

private:
    struct Rule {
        Matcher matcher;
        Responder responder;
        int remaining;
    };
    QList<Rule> _rules;
    QList<FakeRequest> _requests;
};

class FakeReply : public QNetworkReply {
    Q_OBJECT
public:
    FakeReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QByteArray &verb,
        const FakeResponse &response, QObject *parent);
    ~FakeReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxlen) override;

private:
    void sendHeaders();
    void sendNextChunk();
    void finish();
    void fail(QNetworkReply::NetworkError error, const QString &text);

    FakeResponse _response;
    QByteArray _buffer;
    qint64 _received = 0;
    qint64 _total = -1;
    int _nextChunk = 0;
    bool _done = false;
};

// A network access manager whose requests are answered by a FakeServer. It derives from the
// client's own manager, so it comes with the client's cookie jar.
class FakeAccessManager : public Brelo::AccessManager {
    Q_OBJECT
public:
    explicit FakeAccessManager(FakeServer *server, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<FakeServer> _server;
};
