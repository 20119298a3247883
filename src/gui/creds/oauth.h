#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class QNetworkReply;
class QTcpSocket;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcOauth)

class Account;

/**
 * OAuth2 login in the system browser with a loopback redirect: listens on 127.0.0.1, opens the
 * server's authorisation page, takes the browser's redirect with the authorisation code, trades
 * the code for tokens and answers the browser with a small page.
 *
 * Every authorisation link carries a random state that the redirect must bring back; the first
 * redirect that does stops the listener from taking new connections while its code is traded.
 */
class OAuth : public QObject {
    Q_OBJECT
public:
    enum Result {
        NotSupported, // no listener or no browser: use another login method
        LoggedIn,
        Error, // the token exchange failed; the browser page told the user why
    };
    Q_ENUM(Result)

    OAuth(Account *account, QObject *parent);
    ~OAuth() override;

    // A null string accepts whoever logs in; any other value (also empty) must match.
    void setExpectedUser(const QString &user) { _expectedUser = user; }
    QString expectedUser() const { return _expectedUser; }

    void start();
    // Opens authorisationLink() in the desktop's browser; on failure emits NotSupported.
    bool openBrowser();
    // Meaningful while the listener is open: it names the listening port.
    QUrl authorisationLink() const;

    bool isListening() const { return _server.isListening(); }

signals:
    void result(Brelo::OAuth::Result result, const QString &user = QString(), const QString &token = QString(),
        const QString &refreshToken = QString());

private:
    void slotNewConnection();
    void handleRequest(QTcpSocket *socket);
    void handleTokenReply(QNetworkReply *reply, const QPointer<QTcpSocket> &socket);
    QString redirectUri() const;

    Account *_account;
    QTcpServer _server;
    QString _expectedUser;
    QByteArray _state;
    bool _exchangeRunning = false;
};

}
