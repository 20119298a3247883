#include "lscoljob.h"

#include "accessmanager.h"
#include "curlnetworkreply.h"
#include "faldraconstants.h"

#include <QBuffer>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

#ifdef __GLIBC__
#include <malloc.h>
#endif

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

    // The listed folder's path as the segments an href must start with.
    QStringList expectedSegments(const QString &expectedPath)
    {
        QStringList expected = (expectedPath.isEmpty() ? QStringLiteral("/") : expectedPath).split(QLatin1Char('/'));
        while (expected.size() > 1 && expected.last().isEmpty())
            expected.removeLast();
        return expected;
    }

    // Whether UTF-8 encoding and decoding give the text back: no surrogate (a lone one does not
    // survive) and no byte order mark (dropped where it starts what is decoded).
    bool survivesUtf8(QStringView text)
    {
        for (const QChar c : text) {
            const ushort u = c.unicode();
            if (u == 0xFEFF || (u >= 0xD800 && u <= 0xDFFF))
                return false;
        }
        return true;
    }

    // Compares segment by segment before decoding, so an encoded "/" can neither end the folder's
    // prefix early nor slip a second level into an entry name. `plainPrefix`, when not empty, is
    // the folder's path in UTF-8 as it reads undecoded: an href starting with it byte for byte
    // matches without decoding a segment.
    HrefCheck checkHref(
        const QByteArray &href, const QStringList &expected, const QByteArray &plainPrefix, QByteArray *entryName)
    {
        const int size = href.size();
        int at = 0; // where the rest after the folder's segments starts
        bool more = true; // whether there is a segment after them
        if (!plainPrefix.isEmpty() && href.startsWith(plainPrefix)
            && (size == plainPrefix.size() || href.at(plainPrefix.size()) == '/')) {
            at = plainPrefix.size() + 1;
            more = size > plainPrefix.size();
        } else {
            for (const QString &segment : expected) {
                if (!more)
                    return HrefCheck::Outside;
                int end = href.indexOf('/', at);
                more = end >= 0;
                if (!more)
                    end = size;
                if (decodeSegment(href.mid(at, end - at)) != segment)
                    return HrefCheck::Outside;
                at = end + 1;
            }
        }

        if (!more || at == size)
            return HrefCheck::Inside; // the folder itself
        // One name, optionally followed by the "/" of a folder.
        const int slash = href.indexOf('/', at);
        if (slash >= 0 && slash != size - 1)
            return HrefCheck::Refused;
        QByteArray name = href.mid(at, (slash < 0 ? size : slash) - at);
        if (name.contains('%'))
            name = QByteArray::fromPercentEncoding(name);
        // "." and ".." name other folders, and so does a decoded "/" next to them: a reply that
        // points there is not to be trusted.
        if (name.isEmpty() || name == "." || name == ".." || (name.contains('/') && name.split('/').contains("..")))
            return HrefCheck::Refused;
        // A backslash is an ordinary character here; a decoded "/" or NUL makes a name that no
        // local file can have.
        if (name.contains('/') || name.contains('\0')) {
            *entryName = name;
            return HrefCheck::Unusable;
        }
        return HrefCheck::Inside;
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
    begin(sizes, expectedPath);
    addData(xml);
    return finish();
}

bool LsColXMLParser::parse(QIODevice *xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath)
{
    // Piece by piece: a large listing is never held whole a second time, neither as bytes nor
    // decoded.
    begin(sizes, expectedPath);
    while (!_failed) {
        const QByteArray piece = xml->read(s_sliceSize);
        if (piece.isEmpty())
            break;
        addData(piece);
    }
    return finish();
}

void LsColXMLParser::begin(QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath)
{
    _reader.clear();
    _reader.addExtraNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:"));
    _sizes = sizes;
    _expectedPath = expectedPath;
    _expectedSegments = expectedSegments(expectedPath);
    // Only a path that reads the same undecoded can be matched undecoded.
    const QString prefix = _expectedSegments.join(QLatin1Char('/'));
    _plainPrefix = !prefix.contains(QLatin1Char('%')) && survivesUtf8(prefix) ? prefix.toUtf8() : QByteArray();
    _propertyNames.clear();
    _nextPropertyName = 0;
    _mode = Mode::Normal;
    _text.clear();
    _propertyName.clear();
    _propertyDepth = 0;
    _failed = false;
    _anyToken = false;

    _leaveOutResponse = false;
    _folders.clear();
    _currentHref.clear();
    _currentTmpProperties.clear();
    _currentHttp200Properties.clear();
    _currentPermissions = RemotePermissions();
    _currentOwner.clear();
    _permissionMap.clear();
    _ownerMap.clear();
    _folderOfThisResponse = -1;
    _insidePropstat = false;
    _insideProp = false;
    _insideMultiStatus = false;
    _currentPropsHaveHttp200 = false;

    _refusedEntry = false;
    _outsideHref = false;
    _errorString.clear();
    _leftOutNames.clear();
}

bool LsColXMLParser::addData(const QByteArray &piece)
{
    // The reader decodes all it was given at once: small slices keep that copy small too.
    for (int at = 0; at < piece.size() && !_failed; at += s_sliceSize) {
        _reader.addData(at == 0 && piece.size() <= s_sliceSize ? piece : piece.mid(at, s_sliceSize));
        readTokens();
    }
    return !_failed;
}

void LsColXMLParser::stop()
{
    if (!_failed)
        fail(tr("The listing was stopped."));
}

void LsColXMLParser::fail(const QString &error)
{
    _failed = true;
    _errorString = error;
}

void LsColXMLParser::readTokens()
{
    while (!_failed && !_reader.atEnd()) {
        // Text counts only inside an href, a status or a property; the white space between the
        // other elements is not worth a token.
        _reader.setReportText(_mode != Mode::Normal);
        const QXmlStreamReader::TokenType type = _reader.readNext();
        if (type == QXmlStreamReader::Invalid) {
            // The end of what arrived so far is no fault yet; finish() tells whether more was due.
            if (_reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                _failed = true;
            return;
        }
        _anyToken = true;
        switch (_mode) {
        case Mode::Href:
        case Mode::Status:
            // Plain text only, as an href or a status is.
            if (type == QXmlStreamReader::Characters || type == QXmlStreamReader::EntityReference) {
                _text += _reader.text();
            } else if (type == QXmlStreamReader::StartElement) {
                _reader.raiseError(QStringLiteral("Expected character data."));
                _failed = true;
            } else if (type == QXmlStreamReader::EndElement) {
                const QString text = std::move(_text);
                _text.clear();
                const Mode mode = _mode;
                _mode = Mode::Normal;
                if (mode == Mode::Href)
                    hrefRead(text);
                else
                    _currentPropsHaveHttp200 = text.startsWith(QLatin1String("HTTP/1.1 200"));
            }
            break;
        case Mode::Property:
            // Nested elements are written as "<name>" and "</name>".
            if (type == QXmlStreamReader::Characters) {
                _text += _reader.text();
            } else if (type == QXmlStreamReader::StartElement) {
                ++_propertyDepth;
                _text += QLatin1Char('<');
                _text += _reader.name();
                _text += QLatin1Char('>');
            } else if (type == QXmlStreamReader::EndElement) {
                if (_propertyDepth == 0) {
                    const QString content = std::move(_text);
                    _text.clear();
                    _mode = Mode::Normal;
                    if (!_leaveOutResponse)
                        propertyRead(_propertyName, content);
                } else {
                    --_propertyDepth;
                    _text += QLatin1String("</");
                    _text += _reader.name();
                    _text += QLatin1Char('>');
                }
            }
            break;
        case Mode::Normal:
            if (type == QXmlStreamReader::StartElement)
                startElement();
            else if (type == QXmlStreamReader::EndElement)
                endElement();
            break;
        }
    }
}

void LsColXMLParser::startElement()
{
    const QStringView name = _reader.name();
    if (_reader.namespaceUri() == QLatin1String("DAV:")) {
        if (name == QLatin1String("href")) {
            _mode = Mode::Href;
            return;
        } else if (name == QLatin1String("propstat")) {
            _insidePropstat = true;
            return;
        } else if (name == QLatin1String("status") && _insidePropstat) {
            _mode = Mode::Status;
            return;
        } else if (name == QLatin1String("prop")) {
            _insideProp = true;
            return;
        } else if (name == QLatin1String("multistatus")) {
            _insideMultiStatus = true;
            return;
        }
    }
    if (_insidePropstat && _insideProp) {
        _mode = Mode::Property;
        _propertyName = sharedPropertyName(name);
        _propertyDepth = 0;
    }
}

QString LsColXMLParser::sharedPropertyName(QStringView name)
{
    // Every entry repeats the same few names, mostly in the same order: one string for each spares
    // an allocation per property, here and where the map lets go of it. Few are kept, so a listing
    // of ever new names costs only a short search.
    const int count = _propertyNames.size();
    for (int i = 0; i < count; ++i) {
        const int at = (_nextPropertyName + i) % count;
        const QString &known = _propertyNames.at(at);
        if (QStringView(known) == name) {
            _nextPropertyName = at + 1;
            return known;
        }
    }
    QString copy = name.toString();
    if (count < s_sharedPropertyNames)
        _propertyNames.append(copy);
    return copy;
}

void LsColXMLParser::hrefRead(const QString &rawHref)
{
    const QByteArray href = rawHref.toUtf8();
    QByteArray unusableName;
    const HrefCheck check = checkHref(href, _expectedSegments, _plainPrefix, &unusableName);
    if (check == HrefCheck::Outside) {
        qCWarning(lcLsColJob) << "Invalid href" << rawHref << "expected starting with" << _expectedPath;
        _outsideHref = true;
        fail(tr("The reply names \"%1\", which is not inside the listed folder.").arg(rawHref));
    } else if (check == HrefCheck::Refused) {
        qCWarning(lcLsColJob) << "Refused href" << rawHref << "naming no entry of" << _expectedPath;
        _refusedEntry = true;
        fail(tr("The reply names \"%1\", which is no entry of the listed folder.").arg(rawHref));
    } else if (check == HrefCheck::Unusable) {
        qCWarning(lcLsColJob) << "Left out" << rawHref << "whose name no local file can have";
        _leftOutNames << unusableName;
        emit directoryListingEntryLeftOut(unusableName);
        _leaveOutResponse = true;
    } else {
        // Most hrefs read the same decoded: no copy for them.
        _currentHref = !href.contains('%') && survivesUtf8(rawHref)
            ? rawHref
            : QString::fromUtf8(QByteArray::fromPercentEncoding(href));
    }
}

void LsColXMLParser::propertyRead(const QString &name, const QString &content)
{
    if (name == QLatin1String("resourcetype")) {
        if (content.contains(QLatin1String("collection"))) {
            _folderOfThisResponse = _folders.size();
            _folders.append(_currentHref);
        }
    } else if (name == QLatin1String("size") || name == QLatin1String("quota-used-bytes")) {
        bool ok = false;
        const qint64 s = content.toLongLong(&ok);
        if (ok && _sizes)
            (*_sizes)[_currentHref].size = s;
    } else if (name == QLatin1String("fileid")) {
        if (_sizes)
            (*_sizes)[_currentHref].fileId = content.toUtf8();
    } else if (name == QLatin1String("permissions")) {
        _currentPermissions = RemotePermissions(content);
    } else if (name == QLatin1String("getowner")) {
        _currentOwner = content;
    }
    _currentTmpProperties.insert(name, content);
}

void LsColXMLParser::endElement()
{
    if (_reader.namespaceUri() != QLatin1String("DAV:"))
        return;
    const QStringView name = _reader.name();
    if (name == QLatin1String("propstat")) {
        if (_currentPropsHaveHttp200)
            _currentHttp200Properties = _currentTmpProperties;
        _currentTmpProperties.clear();
        _insidePropstat = false;
        _currentPropsHaveHttp200 = false;
    } else if (name == QLatin1String("prop")) {
        _insideProp = false;
    } else if (name == QLatin1String("response") && _leaveOutResponse) {
        _leaveOutResponse = false;
        _currentHttp200Properties.clear();
        _currentPermissions = RemotePermissions();
        _currentOwner.clear();
    } else if (name == QLatin1String("response")) {
        if (_currentHref.endsWith(QLatin1Char('/')))
            _currentHref.chop(1);
        emit directoryListingIterated(_currentHref, _currentHttp200Properties);
        _currentHref.clear();
        _currentHttp200Properties.clear();
        if (_folderOfThisResponse >= 0) {
            const QString &folder = _folders.at(_folderOfThisResponse);
            _permissionMap.insert(folder, _currentPermissions);
            _ownerMap.insert(folder, _currentOwner);
        }
        _folderOfThisResponse = -1;
        _currentPermissions = RemotePermissions();
        _currentOwner.clear();
    }
}

bool LsColXMLParser::finish()
{
    // An answer without a body never reached the reader.
    _reader.endOfData();
    readTokens();
    if (_failed && _errorString.isEmpty()) {
        qCWarning(lcLsColJob) << "ERROR" << _reader.errorString() << "at line" << _reader.lineNumber();
        _errorString = tr("The reply is not well-formed XML (%1, line %2).")
                           .arg(_reader.errorString())
                           .arg(_reader.lineNumber());
    }
    if (_failed)
        return false;
    if (_reader.hasError()) {
        // What arrived ends before the document does.
        qCWarning(lcLsColJob) << "ERROR" << _reader.errorString() << "at line" << _reader.lineNumber();
        fail(!_anyToken ? tr("The reply is empty.")
                        : tr("The reply is not well-formed XML (%1, line %2).")
                              .arg(_reader.errorString())
                              .arg(_reader.lineNumber()));
        return false;
    }
    if (!_insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?";
        fail(tr("The reply is not a WebDAV multistatus document."));
        return false;
    }
    // The entries are reported; only the folder-wide answers are left to tell.
    _currentTmpProperties.clear();
    _currentHttp200Properties.clear();
    emit directoryListingSubfolders(_folders, _permissionMap, _ownerMap);
    _folders.clear();
    _permissionMap.clear();
    _ownerMap.clear();
    emit finishedWithoutError();
    return true;
}

// ---------------------------------------------------------------------------------------------

LsColJob::LsColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    registerListingMetaTypes();
    connectParser();
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
    registerListingMetaTypes();
    connectParser();
}

void LsColJob::connectParser()
{
    connect(&_parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
    connect(&_parser, &LsColXMLParser::directoryListingIterated, this,
        [this](const QString &name, const QMap<QString, QString> &properties) {
            _entriesReported = true;
            emit directoryListingIterated(name, properties);
        });
    connect(&_parser, &LsColXMLParser::directoryListingEntryLeftOut, this, [this](const QByteArray &name) {
        _entriesReported = true;
        emit directoryListingEntryLeftOut(name);
    });
    connect(&_parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);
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

    _requestXml = xml;
    sendListing(true);
    AbstractNetworkJob::start();
}

void LsColJob::sendListing(bool mayUseCurl)
{
    auto *buf = new QBuffer(this);
    buf->setData(_requestXml);
    buf->open(QIODevice::ReadOnly);
    QNetworkRequest req;
    req.setRawHeader("Depth", "1");
    // A listing grows with the folder: the path that stops reading while the parser is behind.
    if (mayUseCurl)
        req.setAttribute(AccessManager::FileTransferAttribute, true);
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), req, buf);
}

void LsColJob::releaseParsedBody(qint64 parsed)
{
    // Qt's HTTP thread (where a listing still goes through it) hands over a listing faster than
    // it is parsed and ignores a read buffer limit, so a large body piles up in that thread's
    // heap. The allocator keeps what is freed there for that thread alone: give the parsed part
    // back to the system as parsing goes on.
    if (!_unboundedReply)
        return;
    _parsedSinceRelease += parsed;
    if (_parsedSinceRelease < s_releaseEvery)
        return;
    _parsedSinceRelease = 0;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void LsColJob::newReplyHook(QNetworkReply *reply)
{
    // A re-sent request or a redirect hop: entries of an earlier answer must not be reported twice.
    if (_entriesReported)
        _restartedAfterEntries = true;
    _parsedReply = nullptr;
    // The transfer waits while this much is unread, so the body never piles up ahead of the parse.
    reply->setReadBufferSize(s_readBufferSize);
    _unboundedReply = !qobject_cast<CurlNetworkReply *>(reply);
    connect(reply, &QIODevice::readyRead, this, &LsColJob::slotReadyRead);
}

bool LsColJob::isListingAnswer(QNetworkReply *reply) const
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 207
        && isXmlListingContentType(reply->header(QNetworkRequest::ContentTypeHeader).toString());
}

void LsColJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (!r || sender() != r)
        return;
    if (_restartedAfterEntries) {
        // Refused when it ends; a full buffer must not keep it from ending.
        r->setReadBufferSize(0);
        return;
    }
    if (!_parsedReply) {
        // Any other answer keeps its body for the error handling, which reads it at the end.
        if (!isListingAnswer(r)) {
            r->setReadBufferSize(0);
            return;
        }
        _parsedReply = r;
        _parser.begin(&_folderInfos, r->request().url().path(QUrl::FullyDecoded));
    }
    QPointer<QNetworkReply> guard(r);
    _readingBody = true;
    parseAvailable(r, [&guard, r] { return guard && !r->isFinished(); });
    _readingBody = false;
}

void LsColJob::parseAvailable(QNetworkReply *r, const std::function<bool()> &goOn)
{
    // After a fault the rest is only drained: the answer is refused as a whole when it ends.
    while (goOn() && r->bytesAvailable() > 0) {
        const QByteArray piece = r->read(LsColXMLParser::s_sliceSize);
        if (piece.isEmpty())
            break;
        if (!_parser.failed())
            _parser.addData(piece);
        releaseParsedBody(piece.size());
    }
}

bool LsColJob::finished()
{
    QNetworkReply *r = reply();
    qCInfo(lcLsColJob) << "LSCOL of" << r->request().url().toDisplayString() << "FINISHED WITH STATUS"
                       << replyStatusString();

    if (r->error() == QNetworkReply::SslHandshakeFailedError && qobject_cast<CurlNetworkReply *>(r) && !_entriesReported
        && !_resentOverQt) {
        // Only Qt's stack asks the user about a certificate the system does not trust; once
        // approved, the account keeps its requests there.
        qCInfo(lcLsColJob) << "Listing" << r->request().url().toDisplayString()
                           << "again over Qt's stack, which can ask about the certificate";
        _resentOverQt = true;
        resetTimeout();
        sendListing(false);
        return false;
    }
    if (_restartedAfterEntries) {
        _parseErrorString = tr("The listing was sent again after part of it had been read.");
        emit finishedWithError(r);
        return true;
    }
    if (_readingBody) {
        // A receiver of an entry ended the reply (an abort): the parser is still at work.
        _parser.stop();
        emit finishedWithError(r);
        return true;
    }
    if (isListingAnswer(r)) {
        if (_parsedReply != r) {
            _parsedReply = r;
            _parser.begin(&_folderInfos, r->request().url().path(QUrl::FullyDecoded));
        }
        parseAvailable(r, [] { return true; });
        // A reply cut off by the network may end at a place where the document could end too.
        const bool complete = r->error() == QNetworkReply::NoError;
        if (!complete || !_parser.finish()) {
            _refusedEntry = _parser.refusedEntry();
            _outsideHref = _parser.outsideHref();
            _parseErrorString = _parser.errorString();
            emit finishedWithError(r);
        }
    } else {
        emit finishedWithError(r);
    }
    return true;
}

}
