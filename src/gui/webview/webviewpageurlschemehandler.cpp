#include "webviewpageurlschemehandler.h"

#include <QLoggingCategory>
#include <QWebEngineUrlRequestJob>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

namespace {
    int defaultPort(const QString &scheme)
    {
        return scheme == QLatin1String("http") ? 80 : 443;
    }

    bool sameHostAndPort(const QUrl &a, const QUrl &b)
    {
        return a.host().compare(b.host(), Qt::CaseInsensitive) == 0
            && a.port(defaultPort(a.scheme())) == b.port(defaultPort(b.scheme()));
    }
}

WebViewPageUrlSchemeHandler::WebViewPageUrlSchemeHandler(QObject *parent)
    : QWebEngineUrlSchemeHandler(parent)
{
}

WebViewPageUrlSchemeHandler::HandOver WebViewPageUrlSchemeHandler::parseHandOver(const QUrl &url)
{
    // Encoded, so that a "%2B" in the password is not taken for a "+" that stands for a space.
    const QString path = url.path(QUrl::FullyEncoded).mid(1);
    const QStringList parts = path.split(QLatin1Char('&'));

    HandOver result;
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("server:")))
            result.server = part.mid(7);
        else if (part.startsWith(QLatin1String("user:")))
            result.user = part.mid(5);
        else if (part.startsWith(QLatin1String("password:")))
            result.password = part.mid(9);
    }

    qCDebug(lcWizardWebiew) << "Got raw user from request path:" << result.user;

    result.user.replace(QLatin1Char('+'), QLatin1Char(' '));
    result.password.replace(QLatin1Char('+'), QLatin1Char(' '));
    result.user = QUrl::fromPercentEncoding(result.user.toUtf8());
    result.password = QUrl::fromPercentEncoding(result.password.toUtf8());
    result.server = QUrl::fromPercentEncoding(result.server.toUtf8());

    if (!result.server.startsWith(QLatin1String("http://")) && !result.server.startsWith(QLatin1String("https://")))
        result.server.prepend(QLatin1String("https://"));
    return result;
}

bool WebViewPageUrlSchemeHandler::isServerAccepted(const QUrl &loginUrl, const QString &server)
{
    const QUrl serverUrl(server, QUrl::TolerantMode);
    if (!serverUrl.isValid() || serverUrl.host().isEmpty() || !loginUrl.isValid())
        return false;
    // The page may not move the account to another host, nor off TLS.
    if (loginUrl.scheme() == QLatin1String("https") && serverUrl.scheme() != QLatin1String("https"))
        return false;
    return sameHostAndPort(loginUrl, serverUrl);
}

bool WebViewPageUrlSchemeHandler::isInitiatorAccepted(const QUrl &loginUrl, const QUrl &initiator)
{
    return initiator.scheme() == loginUrl.scheme() && sameHostAndPort(loginUrl, initiator);
}

void WebViewPageUrlSchemeHandler::requestStarted(QWebEngineUrlRequestJob *request)
{
    const HandOver handOver = parseHandOver(request->requestUrl());

    QString refusal;
    if (!isInitiatorAccepted(_loginUrl, request->initiator()))
        refusal = QStringLiteral("not started by the login page");
    else if (!isServerAccepted(_loginUrl, handOver.server))
        refusal = QStringLiteral("names another server");

    // Answered either way: an aborted request leaves the view on its page instead of waiting.
    request->fail(QWebEngineUrlRequestJob::RequestAborted);

    if (!refusal.isEmpty()) {
        qCWarning(lcWizardWebiew) << "Refused login hand-over from"
                                  << request->initiator().toString(QUrl::RemoveUserInfo) << "for server"
                                  << QUrl(handOver.server).toString(QUrl::RemoveUserInfo) << ":" << refusal;
        emit handOverRefused(refusal);
        return;
    }

    qCInfo(lcWizardWebiew) << "Got user:" << handOver.user
                           << ", server:" << QUrl(handOver.server).toString(QUrl::RemoveUserInfo);
    emit urlCatched(handOver.user, handOver.password, handOver.server);
}

} // namespace Brelo
