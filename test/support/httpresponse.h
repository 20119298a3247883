#pragma once

// One scripted answer, for the in-process FakeServer and the loopback LocalHttpServer alike.
// Where a field can only be honoured by one of them, its comment says so.

#include "httprequest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

struct HttpResponse {
    int status = 200;
    QByteArray reason; // empty: the usual phrase for the status
    RawHeaders headers;
    QList<QByteArray> bodyChunks; // delivered one by one, each with its own readyRead
    int delayMs = 0; // before the status line is sent
    int chunkDelayMs = 0; // between chunks
    // No status line ever comes: the reply ends with `error`, or (NoError) never ends. The
    // loopback server closes the connection for an error, so the client sees the remote close.
    bool noAnswer = false;
    // In-process only: a network error to end the reply with after the body (NoError: derived
    // from the status, as Qt's HTTP layer does for statuses of 400 and above).
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    // false: stays open after the body until aborted (time-out tests); the loopback server
    // then sends no length and keeps the connection open.
    bool finishes = true;
    bool http2 = false; // in-process only: the reply says it went over HTTP/2
    bool closeConnection = false; // loopback only: "Connection: close" and close after the answer

    HttpResponse &header(const QByteArray &name, const QByteArray &value);
    HttpResponse &body(const QByteArray &data); // appends one chunk
    QByteArray wholeBody() const;
    // HTTP gives no body to a HEAD answer, nor to 1xx, 204 and 304, whatever the script holds.
    bool carriesBody(const QByteArray &verb) const;
    QByteArray statusPhrase() const { return reason.isEmpty() ? reasonPhrase(status) : reason; }

    static HttpResponse ok(const QByteArray &body = QByteArray(), const QByteArray &contentType = QByteArray());
    static HttpResponse withStatus(int status, const QByteArray &body = QByteArray());
    static HttpResponse json(const QByteArray &body, int status = 200);
    static HttpResponse json(const QJsonObject &object, int status = 200); // compact
    static HttpResponse xml(const QByteArray &body, int status = 207); // a WebDAV multistatus by default
    static HttpResponse redirect(const QByteArray &location, int status = 302);
    static HttpResponse redirect(const QUrl &location, int status = 302);
    // Fails without any HTTP answer (connection refused, host not found, ...).
    static HttpResponse networkFailure(QNetworkReply::NetworkError error, const QString &text = QString());
    // Never answers: only an abort ends the reply.
    static HttpResponse silence();

    // The usual reason phrase of an HTTP status.
    static QByteArray reasonPhrase(int status);
};

// Test tables carry answers in their rows.
Q_DECLARE_METATYPE(HttpResponse)
