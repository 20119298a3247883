#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace Brelo {

/**
 * Catches the login page's hand-over to the "pel" scheme, whose path carries the server, the user
 * name and an app password. Only a hand-over started by the login host itself and naming that
 * same server (never a downgrade from https to http) is passed on.
 */
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    struct HandOver {
        QString server;
        QString user;
        QString password;
    };

    explicit WebViewPageUrlSchemeHandler(QObject *parent = nullptr);

    // The login page the view loads; hand-overs must come from its origin and name its host.
    void setLoginUrl(const QUrl &url) { _loginUrl = url; }
    QUrl loginUrl() const { return _loginUrl; }

    void requestStarted(QWebEngineUrlRequestJob *request) override;

    static HandOver parseHandOver(const QUrl &url);
    // True when a hand-over naming server may be accepted for a login made at loginUrl.
    static bool isServerAccepted(const QUrl &loginUrl, const QString &server);
    // True when the request was started by a page of the login host.
    static bool isInitiatorAccepted(const QUrl &loginUrl, const QUrl &initiator);

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    // A hand-over that was refused, for the log window and the tests.
    void handOverRefused(const QString &reason);

private:
    QUrl _loginUrl;
};

} // namespace Brelo
