#pragma once

// One request as a scripted test server saw it: the in-process FakeServer and the loopback
// LocalHttpServer record the same shape, so checks read alike against either.

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray verb;
    QUrl url; // as the client addressed it (the loopback server: its own origin and the target sent)
    RawHeaders headers;
    QByteArray body;
    // In-process only: the request object itself, for priority and attributes.
    QNetworkRequest request;

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
    QString path() const { return url.path(); }
};
