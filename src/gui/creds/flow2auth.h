#pragma once

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkReply;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcFlow2auth)

class Account;

/**
 * Login flow version 2: asks the server for a login attempt, opens its login page in the browser
 * and polls the server until the browser login has produced an app password.
 *
 * Polling runs on one timer, one request at a time, and gives up after maxPollDurationMs(). The
 * poll endpoint must use https unless the account itself is on plain http. For an account that
 * already exists (a re-login), a login on any other server is refused and the account URL is
 * never changed.
 */
class Flow2Auth : public QObject {
    Q_OBJECT
public:
    enum Result {
        NotSupported, // the browser could not be opened; polling goes on
        LoggedIn,
        Error,
    };
    Q_ENUM(Result)

    Flow2Auth(Account *account, QObject *parent);
    ~Flow2Auth() override;

    // A re-login of an existing account: the login must come from the account's own server.
    void setExistingAccount(bool existing) { _existingAccount = existing; }

    void start();
    // Starts a new login attempt (forgetting the old one) and opens the browser for it.
    void openBrowser();
    // Ends polling; replies still on their way are ignored.
    void stop();
    QUrl authorisationLink() const { return _loginUrl; }
    bool isPolling() const { return _pollTimer.isActive(); }

    // Time between polls and the overall limit of one attempt; tests shorten them.
    static int pollIntervalMs();
    static int maxPollDurationMs();
    static void setPollTimingForTesting(int intervalMs, int maxDurationMs);

signals:
    void result(
        Brelo::Flow2Auth::Result result, const QString &user = QString(), const QString &appPassword = QString());

public slots:
    void slotPollTimerTimeout();

private:
    void handleStartReply(QNetworkReply *reply, int attempt);
    void handlePollReply(QNetworkReply *reply, int attempt);
    bool sameServer(const QUrl &server) const;

    Account *_account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    QElapsedTimer _pollingSince;
    // Replies of an attempt that openBrowser() has since replaced are ignored.
    int _attempt = 0;
    bool _existingAccount = false;
};

}
