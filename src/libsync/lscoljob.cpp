#include "lscoljob.h"

#include "faldraconstants.h"

#include <QBuffer>
#include <QNetworkReply>
#include <QUrl>
#include <QXmlStreamNamespaceDeclaration>
#include <QXmlStreamReader>

namespace Brelo {

Q_LOGGING_CATEGORY(lcLsColJob, "pellarin.sync.networkjob.lscol", QtInfoMsg)

bool isXmlListingContentType(const QString &contentType)
{
    const QStringList parts = contentType.split(QLatin1Char(';'));
    const QString mediaType = parts.value(0).trimmed();
    if (mediaType.compare(QLatin1String("application/xml"), Qt::CaseInsensitive) != 0
        && mediaType.compare(QLatin1String("text/xml"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    for (int i = 1; i < parts.size(); ++i) {
        const QString param = parts.at(i).trimmed();
        const int eq = param.indexOf(QLatin1Char('='));
        if (eq < 0 || param.leftRef(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) != 0)
            continue;
        QString charset = param.mid(eq + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith(QLatin1Char('"')) && charset.endsWith(QLatin1Char('"')))
            charset = charset.mid(1, charset.size() - 2);
        if (charset.compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

namespace {

    enum class HrefCheck {
        Inside, // the listed folder itself or one entry directly in it
        Outside, // does not start with the listed folder
        Refused, // inside, but names no entry (nesting, traversal below the folder, empty name)
        Unusable, // one entry whose name no local file can have
    };

    QString decodeSegment(const QByteArray &segment)
    {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(segment));
    }

    // Compares segment by segment before decoding, so an encoded "/" can neither end the folder's
    // prefix early nor slip a second level into an entry name.
    HrefCheck checkHref(const QString &href, const QString &expectedPath, QByteArray *entryName)
    {
        const QList<QByteArray> segments = href.toUtf8().split('/');
        QStringList expected = (expectedPath.isEmpty() ? QStringLiteral("/") : expectedPath).split(QLatin1Char('/'));
        while (expected.size() > 1 && expected.last().isEmpty())
            expected.removeLast();

        if (segments.size() < expected.size())
            return HrefCheck::Outside;
        for (int i = 0; i < expected.size(); ++i) {
            if (decodeSegment(segments.at(i)) != expected.at(i))
                return HrefCheck::Outside;
        }

        const QList<QByteArray> rest = segments.mid(expected.size());
        if (rest.isEmpty() || (rest.size() == 1 && rest.first().isEmpty()))
            return HrefCheck::Inside; // the folder itself
        if (rest.size() > 2 || (rest.size() == 2 && !rest.last().isEmpty()))
            return HrefCheck::Refused;
        const QByteArray name = QByteArray::fromPercentEncoding(rest.first());
        // "." and ".." name other folders, and so does a decoded "/" next to them: a reply that
        // points there is not to be trusted.
        if (name.isEmpty() || name.split('/').contains("..") || name == ".")
            return HrefCheck::Refused;
        // A backslash is an ordinary character here; a decoded "/" or NUL makes a name that no
        // local file can have.
        if (name.contains('/') || name.contains('\0')) {
            *entryName = name;
            return HrefCheck::Unusable;
        }
        return HrefCheck::Inside;
    }

    // The text of a property element, with nested elements written as "<name>" and "</name>".
    QString readPropertyContent(QXmlStreamReader &reader)
    {
        QString text;
        int depth = 0;
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType type = reader.readNext();
            if (type == QXmlStreamReader::Characters) {
                text += reader.text();
            } else if (type == QXmlStreamReader::StartElement) {
                ++depth;
                text += QLatin1Char('<');
                text += reader.name();
                text += QLatin1Char('>');
            } else if (type == QXmlStreamReader::EndElement) {
                if (depth == 0)
                    break;
                --depth;
                text += QLatin1String("</");
                text += reader.name();
                text += QLatin1Char('>');
            }
        }
        return text;
    }

}

void registerListingMetaTypes()
{
    // The listing signals may cross a queued connection or meet a signal spy.
    static const bool registered = [] {
        qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
        qRegisterMetaType<QMap<QString, RemotePermissions>>("QMap<QString,RemotePermissions>");
        return true;
    }();
    Q_UNUSED(registered);
}

LsColXMLParser::LsColXMLParser(QObject *parent)
    : QObject(parent)
{
    registerListingMetaTypes();
}

bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath)
{
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    return parse(&buffer, sizes, expectedPath);
}

bool LsColXMLParser::parse(QIODevice *xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath)
{
    _refusedEntry = false;
    _outsideHref = false;
    _errorString.clear();
    _leftOutNames.clear();
    bool leaveOutResponse = false;
    QStringList folders;
    QString currentHref;
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    RemotePermissions currentPermissions;
    QString currentOwner;
    QMap<QString, RemotePermissions> permissionMap;
    QMap<QString, QString> ownerMap;
    int folderOfThisResponse = -1;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;
    bool currentPropsHaveHttp200 = false;

    // Read from the device piece by piece: a large listing is never held whole a second time,
    // neither as bytes nor decoded.
    QXmlStreamReader reader(xml);
    bool anyToken = false;
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    const QLatin1String davNs("DAV:");

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        anyToken |= type != QXmlStreamReader::Invalid;
        if (type == QXmlStreamReader::StartElement) {
            const QString name = reader.name().toString();
            if (reader.namespaceUri() == davNs) {
                if (name == QLatin1String("href")) {
                    const QString rawHref = reader.readElementText();
                    QByteArray unusableName;
                    const HrefCheck check = checkHref(rawHref, expectedPath, &unusableName);
                    if (check == HrefCheck::Outside) {
                        qCWarning(lcLsColJob) << "Invalid href" << rawHref << "expected starting with" << expectedPath;
                        _outsideHref = true;
                        _errorString
                            = tr("The reply names \"%1\", which is not inside the listed folder.").arg(rawHref);
                        return false;
                    }
                    if (check == HrefCheck::Refused) {
                        qCWarning(lcLsColJob) << "Refused href" << rawHref << "naming no entry of" << expectedPath;
                        _refusedEntry = true;
                        _errorString
                            = tr("The reply names \"%1\", which is no entry of the listed folder.").arg(rawHref);
                        return false;
                    }
                    if (check == HrefCheck::Unusable) {
                        qCWarning(lcLsColJob) << "Left out" << rawHref << "whose name no local file can have";
                        _leftOutNames << unusableName;
                        emit directoryListingEntryLeftOut(unusableName);
                        leaveOutResponse = true;
                        continue;
                    }
                    currentHref = QString::fromUtf8(QByteArray::fromPercentEncoding(rawHref.toUtf8()));
                    continue;
                } else if (name == QLatin1String("propstat")) {
                    insidePropstat = true;
                    continue;
                } else if (name == QLatin1String("status") && insidePropstat) {
                    currentPropsHaveHttp200 = reader.readElementText().startsWith(QLatin1String("HTTP/1.1 200"));
                    continue;
                } else if (name == QLatin1String("prop")) {
                    insideProp = true;
                    continue;
                } else if (name == QLatin1String("multistatus")) {
                    insideMultiStatus = true;
                    continue;
                }
            }

            if (insidePropstat && insideProp && leaveOutResponse) {
                readPropertyContent(reader);
            } else if (insidePropstat && insideProp) {
                const QString content = readPropertyContent(reader);
                if (name == QLatin1String("resourcetype")) {
                    if (content.contains(QLatin1String("collection"))) {
                        folderOfThisResponse = folders.size();
                        folders.append(currentHref);
                    }
                } else if (name == QLatin1String("size") || name == QLatin1String("quota-used-bytes")) {
                    bool ok = false;
                    const qint64 s = content.toLongLong(&ok);
                    if (ok && sizes)
                        (*sizes)[currentHref].size = s;
                } else if (name == QLatin1String("fileid")) {
                    if (sizes)
                        (*sizes)[currentHref].fileId = content.toUtf8();
                } else if (name == QLatin1String("permissions")) {
                    currentPermissions = RemotePermissions(content);
                } else if (name == QLatin1String("getowner")) {
                    currentOwner = content;
                }
                currentTmpProperties.insert(name, content);
            }
        } else if (type == QXmlStreamReader::EndElement && reader.namespaceUri() == davNs) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("propstat")) {
                if (currentPropsHaveHttp200)
                    currentHttp200Properties = currentTmpProperties;
                currentTmpProperties.clear();
                insidePropstat = false;
                currentPropsHaveHttp200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            } else if (name == QLatin1String("response") && leaveOutResponse) {
                leaveOutResponse = false;
                currentHttp200Properties.clear();
                currentPermissions = RemotePermissions();
                currentOwner.clear();
            } else if (name == QLatin1String("response")) {
                if (currentHref.endsWith(QLatin1Char('/')))
                    currentHref.chop(1);
                emit directoryListingIterated(currentHref, currentHttp200Properties);
                currentHref.clear();
                currentHttp200Properties.clear();
                if (folderOfThisResponse >= 0) {
                    const QString &folder = folders.at(folderOfThisResponse);
                    permissionMap.insert(folder, currentPermissions);
                    ownerMap.insert(folder, currentOwner);
                }
                folderOfThisResponse = -1;
                currentPermissions = RemotePermissions();
                currentOwner.clear();
            }
        }
    }

    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << "at line" << reader.lineNumber();
        _errorString = !anyToken && reader.error() == QXmlStreamReader::PrematureEndOfDocumentError
            ? tr("The reply is empty.")
            : tr("The reply is not well-formed XML (%1, line %2).").arg(reader.errorString()).arg(reader.lineNumber());
        return false;
    }
    if (!insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?";
        _errorString = tr("The reply is not a WebDAV multistatus document.");
        return false;
    }
    emit directoryListingSubfolders(folders, permissionMap, ownerMap);
    emit finishedWithoutError();
    return true;
}

// ---------------------------------------------------------------------------------------------

LsColJob::LsColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    registerListingMetaTypes();
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
    registerListingMetaTypes();
}

void LsColJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

void LsColJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    const QByteArray privateNs(kPrivateDavNamespace);
    QByteArray propStr;
    for (const QByteArray &prop : qAsConst(_properties)) {
        const int colIdx = prop.lastIndexOf(':');
        if (colIdx < 0) {
            propStr += "    <d:" + prop + " />\n";
            continue;
        }
        const QByteArray ns = prop.left(colIdx);
        const QByteArray name = prop.mid(colIdx + 1);
        if (ns == privateNs)
            propStr += "    <velk:" + name + " />\n";
        else
            propStr += "    <" + name + " xmlns=\"" + ns + "\" />\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\" xmlns:velk=\""
        + privateNs + "\">\n  <d:prop>\n" + propStr + "  </d:prop>\n</d:propfind>\n";

    auto *buf = new QBuffer(this);
    buf->setData(xml);
    buf->open(QIODevice::ReadOnly);
    QNetworkRequest req;
    req.setRawHeader("Depth", "1");
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

bool LsColJob::finished()
{
    QNetworkReply *r = reply();
    qCInfo(lcLsColJob) << "LSCOL of" << r->request().url().toDisplayString() << "FINISHED WITH STATUS"
                       << replyStatusString();

    const QString contentType = r->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpCode == 207 && isXmlListingContentType(contentType)) {
        LsColXMLParser parser;
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(&parser, &LsColXMLParser::finishedWithError, this, &LsColJob::finishedWithError);
        connect(&parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);

        const QString expectedPath = r->request().url().path(QUrl::FullyDecoded);
        connect(&parser, &LsColXMLParser::directoryListingEntryLeftOut, this, &LsColJob::directoryListingEntryLeftOut);
        if (!parser.parse(r, &_folderInfos, expectedPath)) {
            _refusedEntry = parser.refusedEntry();
            _outsideHref = parser.outsideHref();
            _parseErrorString = parser.errorString();
            emit finishedWithError(r);
        }
    } else {
        emit finishedWithError(r);
    }
    return true;
}

}
