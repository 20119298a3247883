#pragma once

#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QObject>
#include <QRunnable>
#include <QUrl>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcClientProxy)

// One line for log output: "<type number>://<host>:<port>".
QString printQNetworkProxy(const QNetworkProxy &proxy);

/**
 * Turns the proxy settings of the configuration into Qt's application-wide proxy, and looks up
 * the system proxy for one URL off the GUI thread.
 */
class ClientProxy : public QObject {
    Q_OBJECT
public:
    explicit ClientProxy(QObject *parent = nullptr);

    // True only when a configuration file exists and asks for the system proxy.
    static bool isUsingSystemDefault();
    // Delivers the system proxy for url to the receiver's slot (old-style signature taking one
    // QNetworkProxy), queued on the receiver's thread.
    static void lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot);
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public slots:
    void setupQtProxyFromConfig();
};

// Runs on the global thread pool, which deletes it after run().
class SystemProxyRunnable : public QObject, public QRunnable {
    Q_OBJECT
public:
    explicit SystemProxyRunnable(const QUrl &url);
    void run() override;

signals:
    void systemProxyLookedUp(const QNetworkProxy &proxy);

private:
    QUrl _url;
};

}
