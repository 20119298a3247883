#include "accessmanager.h"

#include "cookiejar.h"
#include "curlnetworkreply.h"
#include "lowdelaysockets.h"
#include "utility.h"

#include <QAbstractNetworkCache>
#include <QLoggingCategory>
#include <QNetworkConfiguration>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUuid>

#include <memory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcAccessManager, "pellarin.sync.accessmanager", QtInfoMsg)

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    QNetworkProxy proxy = this->proxy();
    proxy.setHostName(QStringLiteral(" "));
    setProxy(proxy);

    // An empty configuration keeps the bearer layer from declaring the network unreachable
    // when the system's notion of "online" disagrees with what actually works.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    setConfiguration(QNetworkConfiguration());
    QT_WARNING_POP

    setCookieJar(new CookieJar);
}

void AccessManager::setRawCookie(const QByteArray &rawCookie, const QUrl &url)
{
    const int eq = rawCookie.indexOf('=');
    const QByteArray name = eq < 0 ? QByteArray() : rawCookie.left(eq);
    const QByteArray value = eq < 0 ? rawCookie : rawCookie.mid(eq + 1);
    qCDebug(lcAccessManager) << "Setting raw cookie" << name;

    QList<QNetworkCookie> cookies;
    cookies.append(QNetworkCookie(name, value));
    cookieJar()->setCookiesFromUrl(cookies, url);
}

namespace {
    // A random (version 4) UUID for the X-Request-ID header, from a generator of this thread seeded
    // once by the system's: the id tells requests apart in logs, it guards nothing, and asking the
    // kernel for every request's 16 bytes was a noticeable part of sending a small one.
    QByteArray newRequestId()
    {
        thread_local QRandomGenerator64 generator = [] {
            quint32 seed[8];
            QRandomGenerator::system()->fillRange(seed);
            return QRandomGenerator64(seed, 8);
        }();
        quint64 words[2] = { generator.generate64(), generator.generate64() };
        QByteArray bytes(reinterpret_cast<const char *>(words), sizeof words);
        bytes[6] = char((bytes.at(6) & 0x0f) | 0x40);
        bytes[8] = char((bytes.at(8) & 0x3f) | 0x80);
        return QUuid::fromRfc4122(bytes).toByteArray(QUuid::WithoutBraces);
    }
}

bool AccessManager::proxyApplies(const QUrl &url) const
{
    // As Qt chooses: the manager's factory, else its own proxy, else the application's and the
    // system's through the global factory.
    QList<QNetworkProxy> proxies;
    const QNetworkProxyQuery query(url);
    if (QNetworkProxyFactory *factory = proxyFactory())
        proxies = factory->queryProxy(query);
    else if (proxy().type() != QNetworkProxy::DefaultProxy)
        proxies << proxy();
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    return !proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy;
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest newRequest(request);

    const auto rawHeaders = newRequest.rawHeaderList();
    for (const QByteArray &header : rawHeaders) {
        if (header.compare("cookie", Qt::CaseInsensitive) == 0) {
            setRawCookie(newRequest.rawHeader(header), newRequest.url());
            break;
        }
    }

    newRequest.setRawHeader("User-Agent", Utility::userAgentString());
    newRequest.setRawHeader("Accept", "*/*");

    const QByteArray verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND")
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));

    const QByteArray requestId = newRequestId();
    // One line per request, written as one piece: streamed part by part it cost more than
    // building the request. The URL's display form keeps control characters encoded.
    if (lcAccessManager().isInfoEnabled()) {
        const QString line = QString::number(int(op)) + QLatin1String(" \"") + QLatin1String(verb)
            + QLatin1String("\" \"") + newRequest.url().toDisplayString() + QLatin1String("\" has X-Request-ID \"")
            + QLatin1String(requestId) + QLatin1Char('"');
        qCInfo(lcAccessManager).noquote() << line;
    }
    newRequest.setRawHeader("X-Request-ID", requestId);

    if (newRequest.url().scheme() == QLatin1String("https"))
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    // What the manager itself would add (a cache, redirects it follows, HSTS) stays with Qt.
    const bool plainManager
        = !cache() && redirectPolicy() == QNetworkRequest::ManualRedirectPolicy && !isStrictTransportSecurityEnabled();
    if (plainManager && newRequest.attribute(FileTransferAttribute).toBool()
        && CurlNetworkReply::canCarry(op, newRequest, outgoingData) && !proxyApplies(newRequest.url())) {
        // The manager relays the reply's finished signal itself, as for its own replies.
        return new CurlNetworkReply(op, newRequest, outgoingData, cookieJar(), this);
    }

    // Only a request with a body is written in two parts. Kept-alive connections get TCP_NODELAY
    // before it goes out on them; a new connection once the first upload progress shows it
    // connected, which also sends a body the kernel may be holding back at that moment.
    if (!outgoingData)
        return QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    LowDelaySockets::apply();
    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(reply, &QNetworkReply::uploadProgress, reply, [once]() {
        QObject::disconnect(*once);
        LowDelaySockets::apply();
    });
    return reply;
}

}
