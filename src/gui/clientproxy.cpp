#include "clientproxy.h"

#include "configfile.h"

#include <QNetworkProxyFactory>
#include <QThreadPool>

namespace Brelo {

Q_LOGGING_CATEGORY(lcClientProxy, "pellarin.sync.clientproxy", QtInfoMsg)

QString printQNetworkProxy(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1://%2:%3").arg(proxy.type()).arg(proxy.hostName()).arg(proxy.port());
}

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{
}

static QNetworkProxy proxyFromConfig(const ConfigFile &cfg)
{
    QNetworkProxy proxy;
    if (cfg.proxyHostName().isEmpty())
        return proxy;
    proxy.setHostName(cfg.proxyHostName());
    proxy.setPort(static_cast<quint16>(cfg.proxyPort()));
    if (cfg.proxyNeedsAuth()) {
        proxy.setUser(cfg.proxyUser());
        proxy.setPassword(cfg.proxyPassword());
    }
    return proxy;
}

bool ClientProxy::isUsingSystemDefault()
{
    ConfigFile cfg;
    // A missing file is set up like the system proxy, but callers then follow the application
    // proxy instead of asking per URL.
    if (cfg.exists())
        return cfg.proxyType() == QNetworkProxy::DefaultProxy;
    return false;
}

const char *ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::NoProxy:
        return "NoProxy";
    case QNetworkProxy::DefaultProxy:
        return "DefaultProxy";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5Proxy";
    case QNetworkProxy::HttpProxy:
        return "HttpProxy";
    case QNetworkProxy::HttpCachingProxy:
        return "HttpCachingProxy";
    case QNetworkProxy::FtpCachingProxy:
        return "FtpCachingProxy";
    }
    return "NoProxy";
}

void ClientProxy::setupQtProxyFromConfig()
{
    ConfigFile cfg;
    int proxyType = QNetworkProxy::DefaultProxy;
    QNetworkProxy proxy;
    if (cfg.exists()) {
        proxyType = cfg.proxyType();
        proxy = proxyFromConfig(cfg);
    }

    switch (proxyType) {
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use NO proxy";
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case QNetworkProxy::DefaultProxy: {
        qCInfo(lcClientProxy) << "Set proxy configuration to use the prefered system proxy for http tcp connections";
        QNetworkProxyQuery query;
        query.setProtocolTag(QStringLiteral("http"));
        query.setQueryType(QNetworkProxyQuery::TcpSocket);
        // Asked of the system itself: the application's factory would only hand back the proxy
        // an earlier set-up put in force.
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
        const QNetworkProxy systemProxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(systemProxy);
        break;
    }
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        proxy.setType(QNetworkProxy::ProxyType(proxyType));
        qCInfo(lcClientProxy) << (proxyType == QNetworkProxy::Socks5Proxy ? "Set proxy configuration to SOCKS5"
                                                                          : "Set proxy configuration to HTTP")
                              << printQNetworkProxy(proxy);
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(proxy);
        break;
    default:
        break;
    }
}

void ClientProxy::lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot)
{
    auto runnable = new SystemProxyRunnable(url);
    QObject::connect(runnable, SIGNAL(systemProxyLookedUp(QNetworkProxy)), dst, slot);
    QThreadPool::globalInstance()->start(runnable, 0);
}

SystemProxyRunnable::SystemProxyRunnable(const QUrl &url)
    : _url(url)
{
}

void SystemProxyRunnable::run()
{
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(_url));
    emit systemProxyLookedUp(proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first());
}

}
