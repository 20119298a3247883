#pragma once

#include <QJsonObject>
#include <QJsonParseError>
#include <QString>

class QNetworkReply;

namespace Brelo {

// Why a JSON reply of a login endpoint (OAuth2 token, login flow) is not usable, as rich text
// for a page or a log line: the server's own "error" text first, then the network error, then
// missing fields, then the parse error. Translated in the given context.
QString loginReplyErrorText(
    const char *context, const QJsonObject &json, const QJsonParseError &jsonError, const QNetworkReply *reply);

}
