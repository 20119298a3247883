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
#include <utility>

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

bool AccessManager::mayTakeCurlPath(const QNetworkRequest &request) const
{
    // What the manager itself would add (a cache, redirects it follows, HSTS) stays with Qt.
    return !cache() && redirectPolicy() == QNetworkRequest::ManualRedirectPolicy && !isStrictTransportSecurityEnabled()
        && request.attribute(FileTransferAttribute).toBool();
}

QNetworkReply *AccessManager::sendRequest(const QByteArray &verb, const QNetworkRequest &request, QIODevice *body)
{
    const bool get = verb == "GET" && !body;
    const bool put = verb == "PUT";
    const bool custom = !get && !put && verb != "HEAD" && verb != "POST" && verb != "DELETE";
    // Qt's calls connect four of its own slots to every reply, two of them by name, which cost a
    // small download more than its request's headers. Only curl's replies, which emit none of
    // what those slots relay but finished, are worth making without them.
    if (_offersAllowed && (get || put || custom) && mayTakeCurlPath(request)) {
        QNetworkRequest offer(request);
        Operation op = get ? GetOperation : PutOperation;
        if (custom) {
            // As sendCustomRequest() passes it on.
            offer.setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
            op = CustomOperation;
        }
        _offered = true;
        _offerReached = false;
        QNetworkReply *reply = createRequest(op, offer, body);
        _offered = false;
        if (reply) {
            if (!_offerReached) {
                qCWarning(lcAccessManager) << metaObject()->className()
                                           << "made a reply of its own outside Qt's calls; the manager relays none "
                                              "of its signals";
            }
            return reply;
        }
    }
    return sendThroughQt(this, verb, request, body);
}

bool AccessManager::prepareCurlGet(const QNetworkRequest &request, QNetworkRequest *prepared)
{
    // A manager that answers requests itself (a test's fake server) prepares none.
    if (!_offersAllowed || !mayTakeCurlPath(request))
        return false;
    QNetworkRequest result;
    _preparing = true;
    _preparedOut = &result;
    QNetworkReply *reply = createRequest(GetOperation, request, nullptr);
    _preparing = false;
    _preparedOut = nullptr;
    if (reply) {
        qCWarning(lcAccessManager) << metaObject()->className() << "made a reply while a request was only prepared";
        reply->abort();
        reply->deleteLater();
        return false;
    }
    if (result.url().isEmpty())
        return false;
    *prepared = std::move(result);
    return true;
}

QNetworkReply *AccessManager::sendThroughQt(
    QNetworkAccessManager *manager, const QByteArray &verb, const QNetworkRequest &request, QIODevice *body)
{
    if (verb == "HEAD" && !body)
        return manager->head(request);
    if (verb == "GET" && !body)
        return manager->get(request);
    if (verb == "POST")
        return manager->post(request, body);
    if (verb == "PUT")
        return manager->put(request, body);
    if (verb == "DELETE" && !body)
        return manager->deleteResource(request);
    return manager->sendCustomRequest(request, verb, body);
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    // Only the call sendRequest() makes itself is an offer, not one a subclass makes meanwhile.
    const bool offered = std::exchange(_offered, false);
    _offerReached = offered;
    const bool preparing = std::exchange(_preparing, false);
    QNetworkRequest *const preparedOut = std::exchange(_preparedOut, nullptr);

    QNetworkRequest newRequest(request);
    newRequest.setRawHeader("User-Agent", Utility::userAgentString());
    newRequest.setRawHeader("Accept", "*/*");

    const QByteArray verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND")
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));

    const QByteArray requestId = newRequestId();
    newRequest.setRawHeader("X-Request-ID", requestId);

    if (newRequest.url().scheme() == QLatin1String("https"))
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    const bool byCurl = mayTakeCurlPath(newRequest) && CurlNetworkReply::canCarry(op, newRequest, outgoingData)
        && !proxyApplies(newRequest.url());
    // Declined before anything is logged or stored: Qt's call brings the request here again.
    if ((offered || preparing) && !byCurl)
        return nullptr;

    const auto rawHeaders = newRequest.rawHeaderList();
    for (const QByteArray &header : rawHeaders) {
        if (header.compare("cookie", Qt::CaseInsensitive) == 0) {
            setRawCookie(newRequest.rawHeader(header), newRequest.url());
            break;
        }
    }

    // One line per request, written as one piece: streamed part by part it cost more than
    // building the request. The URL's display form keeps control characters encoded.
    if (lcAccessManager().isInfoEnabled()) {
        const QString line = QString::number(int(op)) + QLatin1String(" \"") + QLatin1String(verb)
            + QLatin1String("\" \"") + newRequest.url().toDisplayString() + QLatin1String("\" has X-Request-ID \"")
            + QLatin1String(requestId) + QLatin1Char('"');
        qCInfo(lcAccessManager).noquote() << line;
    }

    if (preparing) {
        *preparedOut = std::move(newRequest);
        return nullptr;
    }

    if (byCurl) {
        // Made inside Qt's call, the manager relays the reply's finished signal itself; made for
        // an offer, the reply relays it.
        auto *reply = new CurlNetworkReply(op, newRequest, outgoingData, cookieJar(), this);
        if (offered)
            reply->relayFinishedTo(this);
        return reply;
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
