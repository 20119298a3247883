/*
 * Turns a login reply that its caller has already rejected into a single message, where the first
 * matching cause wins.
 */
#include "loginreplyerror.h"

#include "utility.h"

#include <QCoreApplication>
#include <QNetworkReply>

namespace Brelo {

QString loginReplyErrorText(
    const char *context, const QJsonObject &json, const QJsonParseError &jsonError, const QNetworkReply *reply)
{
    // A refusal can carry both an HTTP error status and a JSON body, and the body names the reason
    // more precisely.
    const QString serverError = json.value(QLatin1String("error")).toString();
    if (!serverError.isEmpty()) {
        return QCoreApplication::translate(context, "Error returned from the server: <em>%1</em>")
            .arg(Utility::escape(serverError));
    }
    if (reply->error() != QNetworkReply::NoError) {
        return QCoreApplication::translate(
            context, "There was an error accessing the 'token' endpoint: <br><em>%1</em>")
            .arg(Utility::escape(reply->errorString()));
    }
    // With neither a network nor a parse error, the content itself was unusable, for example an
    // object without a token.
    if (jsonError.error == QJsonParseError::NoError)
        return QCoreApplication::translate(context, "The reply from the server did not contain all expected fields");
    return QCoreApplication::translate(context, "Could not parse the JSON returned from the server: <br><em>%1</em>")
        .arg(Utility::escape(jsonError.errorString()));
}

}
