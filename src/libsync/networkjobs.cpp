/*
 * Implements WebDAV and OCS requests as jobs on top of AbstractNetworkJob. In each job start()
 * builds and sends the request and then calls the base start(); finished() later reads the reply
 * and reports through a signal. Properties, query items and headers must be set before start(),
 * since the request is put together there. The jobs that exchange XML take status 207 alone as
 * success, while others pass the status, the error or the reply on for the receiver to judge.
 * fetchPrivateLinkUrl() builds on PropfindJob and falls back to links made from a file id.
 */
#include "networkjobs.h"

#include "account.h"
#include "faldraconstants.h"
#include "utility.h"

#include <QBuffer>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPainter>
#include <QPainterPath>
#include <QRegExp>
#include <QStack>
#include <QXmlStreamReader>

namespace Brelo {

// Info is the lowest level shown by default, so the debug line of AvatarJob appears only when
// logging rules turn it on. DeleteApiJob logs under the jsonapi category too.
Q_LOGGING_CATEGORY(lcEtagJob, "pellarin.sync.networkjob.etag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropfindJob, "pellarin.sync.networkjob.propfind", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProppatchJob, "pellarin.sync.networkjob.proppatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMkColJob, "pellarin.sync.networkjob.mkcol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcJsonApiJob, "pellarin.sync.networkjob.jsonapi", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAvatarJob, "pellarin.sync.networkjob.avatar", QtInfoMsg)

namespace {

    // The buffer must live until the upload is over, because the body is read from it while
    // sending. As a child of the job passed as parent it is freed together with that job.
    QBuffer *bodyBuffer(const QByteArray &data, QObject *parent)
    {
        auto buf = new QBuffer(parent);
        buf->setData(data);
        buf->open(QIODevice::ReadOnly);
        return buf;
    }

    // Gives 0 when no HTTP answer came, for instance after a refused connection, since the
    // attribute is then not set. Such a reply fails each comparison with 200 or 207.
    int httpStatusOf(QNetworkReply *reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    QString locationForLog(QNetworkReply *reply, int status)
    {
        return status == 302 ? QString::fromUtf8(reply->rawHeader("Location")) : QString();
    }

    // Splits "namespace:local" at its last colon; no colon gives an empty namespace.
    void splitPropertyName(const QByteArray &name, QByteArray *ns, QByteArray *local)
    {
        // The last colon is used because a namespace URI holds colons itself: "urn:x:id" gives
        // "urn:x" and "id", and "DAV::displayname" gives "DAV:" and "displayname".
        const int colon = name.lastIndexOf(':');
        if (colon < 0) {
            ns->clear();
            *local = name;
        } else {
            *ns = name.left(colon);
            *local = name.mid(colon + 1);
        }
    }

    // The scheme alone is not enough: "http:page" parses as a URL but names no host, so it is
    // refused.
    bool isWebLink(const QString &link)
    {
        const QUrl url(link);
        const QString scheme = url.scheme().toLower();
        return url.isValid() && !url.host().isEmpty()
            && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    }

}

RequestEtagJob::RequestEtagJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void RequestEtagJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Depth", account()->rootEtagChangesNotOnlySubFolderEtags() ? "0" : "1");

    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\">\n"
                           "  <d:prop>\n"
                           "    <d:getetag/>\n"
                           "  </d:prop>\n"
                           "</d:propfind>\n";
    QNetworkReply *r = sendRequest("PROPFIND", makeDavUrl(path()), req, bodyBuffer(xml, this));
    // An error known this early is only logged; the job still goes on to the base start().
    if (r && r->error() != QNetworkReply::NoError)
        qCWarning(lcEtagJob) << "request network error: " << r->errorString();
    AbstractNetworkJob::start();
}

// etagRetreived is emitted for status 207 only. Any other status ends the job without it, so the
// signal cannot serve to wait for the end of the job.
bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << reply()->request().url().toDisplayString() << "FINISHED WITH STATUS"
                      << replyStatusString();

    if (httpStatusOf(reply()) == 207) {
        QXmlStreamReader reader(reply()->readAll());
        // Lets an answer that uses the prefix d without declaring it still resolve to the DAV:
        // namespace tested below.
        reader.addExtraNamespaceDeclaration(
            QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
        QString etag;
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType type = reader.readNext();
            if (type == QXmlStreamReader::StartElement && reader.namespaceUri() == QLatin1String("DAV:")
                && reader.name() == QLatin1String("getetag")) {
                // A Depth 1 answer holds one ETag for the path and one for each direct child. They
                // are joined in document order, so "a" and "b" give "ab", and a change in one of
                // them changes the whole text.
                etag += reader.readElementText();
            }
        }
        emit etagRetreived(etag);
    }
    return true;
}

PropfindJob::PropfindJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void PropfindJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> PropfindJob::properties() const
{
    return _properties;
}

void PropfindJob::start()
{
    // An empty list is only warned about; the request still goes out, with an empty prop element.
    if (_properties.isEmpty())
        qCWarning(lcPropfindJob) << "Propfind with no properties!";

    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    req.setRawHeader("Depth", "0");

    QByteArray propStr;
    for (const QByteArray &prop : qAsConst(_properties)) {
        // A bare name such as "size" is written as d:size and so belongs to DAV:, while "urn:x:id"
        // becomes an element id with its own xmlns "urn:x". Names are written unescaped, so they
        // must be valid in XML as they stand.
        if (prop.contains(':')) {
            QByteArray ns;
            QByteArray local;
            splitPropertyName(prop, &ns, &local);
            propStr += "    <" + local + " xmlns=\"" + ns + "\" />\n";
        } else {
            propStr += "    <d:" + prop + " />\n";
        }
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\">\n"
                           "  <d:prop>\n"
        + propStr
        + "  </d:prop>\n"
          "</d:propfind>\n";

    sendRequest("PROPFIND", makeDavUrl(path()), req, bodyBuffer(xml, this));
    AbstractNetworkJob::start();
}

bool PropfindJob::finished()
{
    qCInfo(lcPropfindJob) << "PROPFIND of" << reply()->request().url().toDisplayString() << "FINISHED WITH STATUS"
                          << replyStatusString();

    const int status = httpStatusOf(reply());
    if (status == 207) {
        QXmlStreamReader reader(reply()->readAll());
        reader.addExtraNamespaceDeclaration(
            QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
        QVariantMap items;
        // Holds the names of the open elements down to prop, for example multistatus, response,
        // propstat, prop. While prop is on top, each element that starts is a property and is read
        // whole instead of being pushed.
        QStack<QString> curElement;
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType type = reader.readNext();
            if (type == QXmlStreamReader::StartElement) {
                if (!curElement.isEmpty() && curElement.top() == QLatin1String("prop")) {
                    const QString name = reader.name().toString();
                    // This also consumes the property's end tag, so the loop does not see it and
                    // the stack stays balanced. Nested elements are skipped: a resourcetype that
                    // holds only a collection element gives an empty text. A name that comes twice
                    // keeps the later value.
                    items.insert(name, reader.readElementText(QXmlStreamReader::SkipChildElements));
                } else {
                    curElement.push(reader.name().toString());
                }
            } else if (type == QXmlStreamReader::EndElement) {
                if (!curElement.isEmpty() && curElement.top() == reader.name())
                    curElement.pop();
            }
        }
        // An empty or cut-off body counts as a parser error as well. The values gathered so far
        // are then dropped, so receivers of result() do not get half an answer.
        if (reader.hasError()) {
            qCWarning(lcPropfindJob) << "XML parser error: " << reader.errorString();
            emit finishedWithError(reply());
        } else {
            emit result(items);
        }
    } else {
        qCWarning(lcPropfindJob) << "*not* successful, http result code is" << status
                                 << locationForLog(reply(), status);
        emit finishedWithError(reply());
    }
    return true;
}

ProppatchJob::ProppatchJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void ProppatchJob::setProperties(QMap<QByteArray, QByteArray> properties)
{
    _properties = properties;
}

QMap<QByteArray, QByteArray> ProppatchJob::properties() const
{
    return _properties;
}

void ProppatchJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";

    QByteArray propStr;
    for (auto it = _properties.cbegin(); it != _properties.cend(); ++it) {
        QByteArray ns;
        QByteArray local;
        splitPropertyName(it.key(), &ns, &local);
        propStr += "    <" + local;
        // A name without a colon gets no xmlns and so belongs to no namespace, unlike in
        // PropfindJob, where it is taken as a DAV: name. A DAV: property has to be given here as
        // "DAV::displayname".
        if (!ns.isEmpty())
            propStr += " xmlns=\"" + ns + "\" ";
        propStr += ">" + it.value() + "</" + local + ">\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                           "  <d:set><d:prop>\n"
        + propStr
        + "  </d:prop></d:set>\n"
          "</d:propertyupdate>\n";

    sendRequest("PROPPATCH", makeDavUrl(path()), QNetworkRequest(), bodyBuffer(xml, this));
    AbstractNetworkJob::start();
}

bool ProppatchJob::finished()
{
    qCInfo(lcProppatchJob) << "PROPPATCH of" << reply()->request().url().toDisplayString() << "FINISHED WITH STATUS"
                           << replyStatusString();

    const int status = httpStatusOf(reply());
    if (status == 207) {
        emit success();
    } else {
        qCWarning(lcProppatchJob) << "*not* successful, http result code is" << status
                                  << locationForLog(reply(), status);
        emit finishedWithError();
    }
    return true;
}

MkColJob::MkColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

MkColJob::MkColJob(
    AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MkColJob::start()
{
    QNetworkRequest req;
    // MKCOL is sent without a body. The extra headers are set afterwards, so one with this same
    // name replaces the value.
    req.setRawHeader("Content-Length", "0");
    for (auto it = _extraHeaders.cbegin(); it != _extraHeaders.cend(); ++it)
        req.setRawHeader(it.key(), it.value());

    // The constructor that takes a path leaves _url default-constructed, which is invalid; that is
    // what selects the WebDAV path here.
    sendRequest("MKCOL", _url.isValid() ? _url : makeDavUrl(path()), req);
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << reply()->request().url().toDisplayString() << "FINISHED WITH STATUS"
                       << replyStatusString();
    // This is the signal that carries an error code, an overload of the slot being run; the
    // argument tells them apart. It is emitted on success too, with NoError.
    emit finished(reply()->error());
    return true;
}

EntityExistsJob::EntityExistsJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void EntityExistsJob::start()
{
    sendRequest("HEAD", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool EntityExistsJob::finished()
{
    // Emitted after a 404 or a network error just as after a 200, so the signal by itself does not
    // mean that the entity exists.
    emit exists(reply());
    return true;
}

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void JsonApiJob::addQueryParams(const QUrlQuery &params)
{
    _additionalParams = params;
}

void JsonApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

void JsonApiJob::start()
{
    // Set after the caller's headers, so a value given under this name through addRawHeader() is
    // overwritten.
    _request.setRawHeader("OCS-APIREQUEST", "true");
    // Works on a copy, which keeps the added format item out of the stored parameters.
    QUrlQuery query = _additionalParams;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    sendRequest("GET", url, _request);
    AbstractNetworkJob::start();
}

// Reports one status code taken from several sources: the HTTP status for a failed reply or an
// empty 304, otherwise the code inside the XML or JSON answer, and 0 if none is found there.
bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url().toDisplayString() << "FINISHED WITH STATUS"
                         << replyStatusString();

    const int httpStatus = httpStatusOf(reply());
    // A failed reply ends here: its body is not read and its ETag is not reported. A 404 gives a
    // null document with 404, a lost connection one with 0.
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString()
                                << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        emit jsonReceived(QJsonDocument(), httpStatus);
        return true;
    }

    const QByteArray body = reply()->readAll();
    const QString text = QString::fromUtf8(body.constData());

    QJsonParseError error {};
    const QJsonDocument json = QJsonDocument::fromJson(text.toUtf8(), &error);

    int statusCode = 0;
    // Some answers are XML although JSON was asked for. Such a body does not parse as JSON, so the
    // document is null, but the code is still passed on: a statuscode element holding 997 gives
    // 997.
    if (text.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        QRegExp rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        if (text.contains(rex))
            statusCode = rex.cap(1).toInt();
    } else if (text.isEmpty() && httpStatus == 304) {
        // Without this case an unchanged answer would be reported with 0, just like a body that
        // holds no code.
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatus;
        statusCode = httpStatus;
    } else {
        // The code is the parsed envelope's, however the server lays out its JSON.
        const QJsonValue code = json.object()
                                    .value(QLatin1String("ocs"))
                                    .toObject()
                                    .value(QLatin1String("meta"))
                                    .toObject()
                                    .value(QLatin1String("statuscode"));
        // A missing level reads as an empty object, so a body without this envelope ends in an
        // undefined value and the code stays 0. A code sent as the text "100" is not a number and
        // leaves 0 too.
        if (code.isDouble())
            statusCode = code.toInt();
    }

    // Comes before jsonReceived, so a receiver of both signals has the ETag by the time it handles
    // the document.
    if (reply()->hasRawHeader("ETag"))
        emit etagResponseHeaderReceived(reply()->rawHeader("ETag"), statusCode);

    // The body is not logged: key and token endpoints answer through this job.
    if ((error.error != QJsonParseError::NoError || json.isNull()) && httpStatus != 304)
        qCWarning(lcJsonApiJob) << "invalid JSON!" << body.size() << "bytes" << error.errorString();

    // The document can be null here as well, after invalid JSON or an empty 304, so receivers have
    // to check it and not the code alone.
    emit jsonReceived(json, statusCode);
    return true;
}

DeleteApiJob::DeleteApiJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void DeleteApiJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("OCS-APIREQUEST", "true");
    sendRequest("DELETE", Utility::concatUrlPath(account()->url(), path()), req);
    AbstractNetworkJob::start();
}

bool DeleteApiJob::finished()
{
    const bool failed = reply()->error() != QNetworkReply::NoError;
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url().toDisplayString() << "FINISHED WITH STATUS"
                         << reply()->error() << (failed ? errorString() : QString());

    const int httpStatus = httpStatusOf(reply());
    if (failed) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString() << httpStatus;
    } else {
        // Only the size: bodies of the encryption API are not for the log.
        qCInfo(lcJsonApiJob) << "Reply body of" << reply()->readAll().size() << "bytes";
    }
    // Sent after failures too: a 404 gives 404, and a request that got no HTTP answer gives 0.
    emit result(httpStatus);
    return true;
}

AvatarJob::AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
    const bool oldStyle = account->serverVersionInt() < Account::makeServerVersion(10, 0, 0);
    // The user id is one path segment whatever it holds ("/", "?", "#"), so it cannot point
    // the request, and the credentials it carries, anywhere else on the server.
    const QString prefix = oldStyle ? QStringLiteral("index.php/avatar") : QStringLiteral("remote.php/dav/avatars");
    // For user "u1" and size 128 the path ends in index.php/avatar/u1/128 on servers before 10.0.0
    // and in remote.php/dav/avatars/u1/128.png on later ones.
    const QString sizePart = QString::number(size) + (oldStyle ? QString() : QStringLiteral(".png"));
    QUrl url = Utility::concatUrlPath(account->url(), prefix);
    // The id "a/b" is encoded to "a%2Fb". StrictMode takes the path as already encoded and keeps
    // the %2F; decoded mode would encode the percent sign again. The existing path is read fully
    // encoded for the same reason, so that both parts are in one form.
    url.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(userId))
            + QLatin1Char('/') + sizePart,
        QUrl::StrictMode);
    _avatarUrl = url;
}

void AvatarJob::start()
{
    sendRequest("GET", _avatarUrl);
    AbstractNetworkJob::start();
}

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    if (baseAvatar.isNull())
        return QImage();

    // The width sets both sides of the result, and nothing is scaled. An image of 64 by 80 gives
    // 64 by 64 and loses its bottom 16 rows; one with less height than width leaves a transparent
    // strip below.
    const int dim = baseAvatar.width();
    QImage avatar(dim, dim, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, and the corners outside the circle are not painted
    // later.
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addEllipse(0, 0, dim, dim);
    painter.setClipPath(path);
    painter.drawImage(0, 0, baseAvatar);
    // Ends the painting before the image is handed out.
    painter.end();
    return avatar;
}

bool AvatarJob::finished()
{
    QImage avImage;
    if (httpStatusOf(reply()) == 200) {
        const QByteArray data = reply()->readAll();
        // The image format is recognised from the data itself, not from the ending of the URL.
        // Data that cannot be decoded leaves the image null, and it is still emitted below.
        if (!data.isEmpty() && avImage.loadFromData(data))
            qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
    }
    emit avatarPixmap(avImage);
    return true;
}

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, std::function<void(const QString &url)> targetFun)
{
    // Made before the request, so that the link is at hand if the request fails; it stays empty
    // without an id.
    QString oldUrl;
    if (!numericFileId.isEmpty())
        oldUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    // The target is the job's parent and also the context of both connections, so deleting it
    // removes the job and keeps targetFun from being called.
    auto job = new PropfindJob(account, remotePath, target);
    const QByteArray ns(kPrivateDavNamespace);
    // Asked for with the namespace, but found in the result under the local names "fileid" and
    // "privatelink", since PropfindJob keys its values that way.
    job->setProperties({ ns + ":fileid", ns + ":privatelink" });
    job->setTimeout(10 * 1000);
    // Everything is captured by value, because this function has returned by the time the reply
    // arrives.
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        // The link is opened in the user's browser: nothing but a web address is handed on.
        const QString privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
        // This id is the one the server reports and hides the parameter of the same name, which
        // lives on only in oldUrl.
        const QByteArray numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
        if (!privateLinkUrl.isEmpty() && isWebLink(privateLinkUrl)) {
            targetFun(privateLinkUrl);
        } else if (!numericFileId.isEmpty()) {
            // Reached when the server sent no link or one that is not a web address: an ftp link
            // together with the id "42" gives the link made from 42.
            targetFun(account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded));
        } else {
            targetFun(oldUrl);
        }
    });
    // PropfindJob emits either result or finishedWithError when it finishes, not both, which is
    // why targetFun is not called twice.
    QObject::connect(job, &PropfindJob::finishedWithError, target, [=](QNetworkReply *) { targetFun(oldUrl); });
    job->start();
}

}
