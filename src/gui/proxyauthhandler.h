#pragma once

#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QAuthenticator;
class QSettings;

namespace QKeychain {
class ReadPasswordJob;
}

Q_DECLARE_LOGGING_CATEGORY(lcProxy)

namespace Brelo {

class ConfigFile;
class ProxyAuthDialog;

/**
 * Answers proxies of the system proxy settings that demand authentication: with the credentials
 * already known, then those stored (user name in the configuration, password in the keychain),
 * then by asking the user. The answer must be given inside the access manager's signal, so the
 * handler waits for the keychain and the dialog in nested event loops and is re-entrant.
 */
class ProxyAuthHandler : public QObject {
    Q_OBJECT
public:
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

public slots:
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private slots:
    void slotKeychainJobDone();
    void slotSenderDestroyed(QObject *obj);

private:
    ProxyAuthHandler();

    bool getCredsFromKeychain();
    bool getCredsFromDialog();
    void storeCredsInKeychain();
    QString keychainUsernameKey() const;
    QString keychainPasswordKey() const;
    // Runs the event loop until the running keychain job has finished.
    void waitForKeychainJob();

    QString _proxy;
    QString _username;
    QString _password;
    bool _blocked = false;
    int _waitingForDialog = 0;
    int _waitingForKeychain = 0;
    bool _keychainJobRunning = false;
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QObject *> _gaveCredentialsTo;
};

}
