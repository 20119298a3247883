#include "httpresponse.h"

#include <QJsonDocument>

HttpResponse &HttpResponse::header(const QByteArray &name, const QByteArray &value)
{
    headers.append(qMakePair(name, value));
    return *this;
}

HttpResponse &HttpResponse::body(const QByteArray &data)
{
    bodyChunks.append(data);
    return *this;
}

QByteArray HttpResponse::wholeBody() const
{
    QByteArray all;
    for (const QByteArray &chunk : bodyChunks)
        all += chunk;
    return all;
}

bool HttpResponse::carriesBody(const QByteArray &verb) const
{
    return verb != "HEAD" && status >= 200 && status != 204 && status != 304;
}

HttpResponse HttpResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    if (!contentType.isEmpty())
        r.header("Content-Type", contentType);
    if (!body.isEmpty())
        r.bodyChunks.append(body);
    return r;
}

HttpResponse HttpResponse::withStatus(int status, const QByteArray &body)
{
    HttpResponse r = ok(body);
    r.status = status;
    return r;
}

HttpResponse HttpResponse::json(const QByteArray &body, int status)
{
    return withStatus(status, body).header("Content-Type", "application/json");
}

HttpResponse HttpResponse::json(const QJsonObject &object, int status)
{
    return json(QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

HttpResponse HttpResponse::xml(const QByteArray &body, int status)
{
    return withStatus(status, body).header("Content-Type", "application/xml; charset=utf-8");
}

HttpResponse HttpResponse::redirect(const QByteArray &location, int status)
{
    HttpResponse r;
    r.status = status;
    r.header("Location", location);
    return r;
}

HttpResponse HttpResponse::redirect(const QUrl &location, int status)
{
    return redirect(location.toEncoded(), status);
}

HttpResponse HttpResponse::networkFailure(QNetworkReply::NetworkError error, const QString &text)
{
    HttpResponse r;
    r.status = 0;
    r.error = error;
    r.errorString = text.isEmpty() ? QStringLiteral("Network failure") : text;
    r.noAnswer = true;
    return r;
}

HttpResponse HttpResponse::silence()
{
    HttpResponse r;
    r.status = 0;
    r.finishes = false;
    r.noAnswer = true;
    return r;
}

QByteArray HttpResponse::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 407:
        return "Proxy Authentication Required";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    default:
        return "Unknown";
    }
}
