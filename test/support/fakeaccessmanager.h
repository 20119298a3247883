#pragma once

// An in-process stand-in for the server: requests sent through a FakeAccessManager never leave the
// process; a FakeServer answers them from its HttpScript rules and records what was sent. Several
// managers may share one FakeServer, so the table survives an account replacing its manager.

#include "accessmanager.h"
#include "httpscript.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>

class FakeServer : public QObject, public HttpScript {
    Q_OBJECT
public:
    explicit FakeServer(QObject *parent = nullptr);

signals:
    void requestReceived(const HttpRequest &request);

protected:
    void requestArrived(const HttpRequest &request) override { emit requestReceived(request); }
};

class FakeReply : public QNetworkReply {
    Q_OBJECT
public:
    FakeReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QByteArray &verb,
        const HttpResponse &response, QObject *parent);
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

    HttpResponse _response;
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
