#include "ocsjob.h"

#include "utility.h"

#include <QBuffer>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QUrlQuery>

namespace Brelo {

Q_LOGGING_CATEGORY(lcOcs, "pellarin.gui.sharing.ocs", QtInfoMsg)

OcsJob::OcsJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    _passStatusCodes = { 100, 200, 304 };
    // A refused password is this job's own result, not a reason to ask the user again.
    setIgnoreCredentialFailure(true);
}

void OcsJob::setVerb(const QByteArray &verb)
{
    _verb = verb;
}

void OcsJob::addParam(const QString &name, const QString &value)
{
    _params.append(qMakePair(name, value));
}

void OcsJob::addPassStatusCode(int code)
{
    _passStatusCodes.append(code);
}

void OcsJob::appendPath(const QString &id)
{
    setPath(path() + QLatin1Char('/') + id);
}

void OcsJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

QByteArray OcsJob::percentEncoded(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

void OcsJob::start()
{
    _request.setRawHeader("Ocs-APIREQUEST", "true");
    _request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");

    auto *buffer = new QBuffer;
    QUrlQuery query;
    if (_verb == "GET") {
        // Already encoded, so that "&" and "=" inside a value stay data.
        for (const auto &param : qAsConst(_params))
            query.addQueryItem(
                QString::fromLatin1(percentEncoded(param.first)), QString::fromLatin1(percentEncoded(param.second)));
    } else if (_verb == "POST" || _verb == "PUT") {
        QByteArray body;
        for (const auto &param : qAsConst(_params)) {
            if (!body.isEmpty())
                body += '&';
            body += percentEncoded(param.first) + '=' + percentEncoded(param.second);
        }
        buffer->setData(body);
    }
    buffer->open(QIODevice::ReadOnly);
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));

    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    if (!sendRequest(_verb, url, _request, buffer))
        delete buffer;
    AbstractNetworkJob::start();
}

bool OcsJob::finished()
{
    const QByteArray replyData = reply()->readAll();
    const QUrl requestUrl = makeAccountUrl(path());

    QJsonParseError error;
    QString message;
    int statusCode = 0;
    const QJsonDocument json = QJsonDocument::fromJson(replyData, &error);
    if (error.error != QJsonParseError::NoError) {
        statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCWarning(lcOcs) << "Could not parse reply to" << _verb << requestUrl << error.errorString() << ":"
                         << replyData;
    } else {
        statusCode = getJsonReturnCode(json, message);
    }

    if (_passStatusCodes.contains(statusCode)) {
        // Header names are compared without regard to case (HTTP/2 sends them in lower case).
        const QByteArray etagName("ETag");
        for (const auto &header : reply()->rawHeaderPairs()) {
            if (header.first.compare(etagName, Qt::CaseInsensitive) == 0) {
                emit etagResponseHeaderReceived(header.second, statusCode);
                break;
            }
        }
        emit jobFinished(json, statusCode);
    } else {
        qCWarning(lcOcs) << "Reply to" << _verb << requestUrl << "has unexpected status code:" << statusCode
                         << replyData;
        emit ocsError(statusCode, message);
    }
    return true;
}

int OcsJob::getJsonReturnCode(const QJsonDocument &json, QString &message)
{
    const QJsonObject meta
        = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta")).toObject();
    const QJsonValue code = meta.value(QLatin1String("statuscode"));
    message = meta.value(QLatin1String("message")).toString();
    return code.isDouble() ? code.toInt() : 0;
}

}
