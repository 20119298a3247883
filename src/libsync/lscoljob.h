#pragma once

#include "abstractnetworkjob.h"
#include "listingxmlreader.h"
#include "obrisksynclib.h"
#include "remotepermissions.h"

#include <QByteArray>
#include <QHash>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>

class QNetworkReply;

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcLsColJob)

    // Per-entry extras of a listing, keyed by the decoded href.
    struct OBRISKSYNC_EXPORT ExtraFolderInfo {
    QByteArray fileId;
    qint64 size = -1;
};

// True for an XML media type ("application/xml" or "text/xml") whose charset, if given, is UTF-8
// in any letter case. Listings with any other content type are not read.
OBRISKSYNC_EXPORT bool isXmlListingContentType(const QString &contentType);

// Registers the map types the listing signals carry; called by the parser and the job.
OBRISKSYNC_EXPORT void registerListingMetaTypes();

/**
 * Reads a WebDAV multistatus answer of a Depth-1 listing and reports its entries.
 *
 * Every href must lie inside the listed folder: it is split at "/" before percent-decoding and its
 * leading segments must equal those of the folder; what follows must be one name. An href that
 * names more than one level, an empty name, "." or "..", or a name whose decoded "/" leads to ".."
 * ends the parse, and refusedEntry() then says the reply is unusable. Any other name that no local
 * file can have (a decoded "/" or NUL) is not reported as an entry: leftOutNames() lists it, so
 * that this one entry is reported without failing the whole listing.
 *
 * A listing can be read as it arrives: begin(), addData() for every piece in order (cut anywhere),
 * then finish(). Entries are reported as soon as their response element is complete, so neither
 * the body nor the decoded document is ever held whole; the folder counts as complete only when
 * finish() reports success.
 */
class OBRISKSYNC_EXPORT LsColXMLParser : public QObject {
    Q_OBJECT
public:
    explicit LsColXMLParser(QObject *parent = nullptr);

    // The most bytes handed to the XML reader at once.
    static const int s_sliceSize = 64 * 1024;

    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath);
    // The same, reading the document from an open device (a finished reply) as it goes.
    bool parse(QIODevice *xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath);

    void begin(QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath);
    // False once the listing is known to be unusable; pieces after that are not read.
    bool addData(const QByteArray &piece);
    // The end of the answer: true when it was a complete listing, which the folder signals and
    // finishedWithoutError() then report.
    bool finish();
    // Whether the parse failed already, before its end.
    bool failed() const { return _failed; }
    // Reads no further token: what is left of the listing is refused.
    void stop();

    // The last parse stopped at an href that named no usable entry of the listed folder.
    bool refusedEntry() const { return _refusedEntry; }
    // The last parse stopped at an href outside the listed folder (another origin or folder).
    bool outsideHref() const { return _outsideHref; }
    // Why the last parse failed, for the user; empty after a successful parse.
    QString errorString() const { return _errorString; }
    // Decoded names of the entries the last parse left out.
    QByteArrayList leftOutNames() const { return _leftOutNames; }

signals:
    void directoryListingSubfolders(const QStringList &items, const QMap<QString, RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    // An entry whose decoded name no local file can have; the listing goes on without it.
    void directoryListingEntryLeftOut(const QByteArray &name);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    // What the tokens being read belong to.
    enum class Mode {
        Normal,
        Href, // the text of an href
        Status, // the text of a propstat's status
        Property, // the content of one property, nested elements included
    };

    // Reads every complete token of what was added so far.
    void readTokens();
    void startElement();
    void endElement();
    QString sharedPropertyName(QStringView name);
    void hrefRead(const QString &rawHref);
    void propertyRead(const QString &name, const QString &content);
    void fail(const QString &error);

    ListingXmlReader _reader;
    QHash<QString, ExtraFolderInfo> *_sizes = nullptr;
    QString _expectedPath;
    QStringList _expectedSegments;
    QByteArray _plainPrefix; // the listed folder's path in UTF-8 where it reads the same undecoded
    Mode _mode = Mode::Normal;
    QString _text;
    QString _propertyName;
    static const int s_sharedPropertyNames = 32;
    QVector<QString> _propertyNames; // the names met so far, shared by every entry that has them
    int _nextPropertyName = 0; // where the search for the next name starts
    int _propertyDepth = 0;
    bool _failed = false;
    bool _anyToken = false;

    bool _leaveOutResponse = false;
    QStringList _folders;
    QString _currentHref;
    QMap<QString, QString> _currentTmpProperties;
    QMap<QString, QString> _currentHttp200Properties;
    RemotePermissions _currentPermissions;
    QString _currentOwner;
    QMap<QString, RemotePermissions> _permissionMap;
    QMap<QString, QString> _ownerMap;
    int _folderOfThisResponse = -1;
    bool _insidePropstat = false;
    bool _insideProp = false;
    bool _insideMultiStatus = false;
    bool _currentPropsHaveHttp200 = false;

    bool _refusedEntry = false;
    bool _outsideHref = false;
    QString _errorString;
    QByteArrayList _leftOutNames;
};

/**
 * Lists one remote folder with a Depth-1 PROPFIND for the chosen properties and reports every
 * entry, the sub-folders with their permissions and owners, and the extras table. Ends with
 * exactly one of finishedWithError and finishedWithoutError, then deletes itself.
 */
class OBRISKSYNC_EXPORT LsColJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    // A path below the account's WebDAV URL.
    explicit LsColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    // An explicit URL; the path stays empty.
    explicit LsColJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

    void start() override;

    // Decoded href -> extras; filled while parsing, so receivers read it while handling the signals.
    QHash<QString, ExtraFolderInfo> _folderInfos;

    // Bare names are DAV: properties; "namespace:name" names one of another namespace.
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const { return _properties; }

    // The 207 answer named an entry that cannot be a file name (see LsColXMLParser).
    bool refusedEntry() const { return _refusedEntry; }
    // What the parser said of the 207 answer (see LsColXMLParser).
    bool outsideHref() const { return _outsideHref; }
    QString parseErrorString() const { return _parseErrorString; }

signals:
    void directoryListingSubfolders(const QStringList &items, const QMap<QString, RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    // An entry whose name no local file can have; the listing goes on without it.
    void directoryListingEntryLeftOut(const QByteArray &name);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

protected:
    bool finished() override;
    void newReplyHook(QNetworkReply *reply) override;

private:
    // Parses what arrived of a listing answer; the body is read as it comes, not held whole.
    void slotReadyRead();
    void connectParser();
    void releaseParsedBody(qint64 parsed);
    // Feeds what the reply holds to the parser while goOn() says so.
    void parseAvailable(QNetworkReply *reply, const std::function<bool()> &goOn);
    bool isListingAnswer(QNetworkReply *reply) const;
    void sendListing(bool mayUseCurl);

    QList<QByteArray> _properties;
    QByteArray _requestXml;
    // Sent again over Qt after curl refused the server's certificate.
    bool _resentOverQt = false;
    LsColXMLParser _parser;
    // The reply whose body the parser reads; null until a listing answer arrives.
    QNetworkReply *_parsedReply = nullptr;
    // A second reply after entries of the first were reported: the listing would repeat them.
    bool _restartedAfterEntries = false;
    bool _entriesReported = false;
    // Set while a piece of the body is parsed, when receivers may end the reply.
    bool _readingBody = false;
    static const qint64 s_releaseEvery = 32 * 1024 * 1024;
    static const qint64 s_readBufferSize = 1024 * 1024;
    // A reply of Qt's stack, which may hold the whole body whatever the read buffer says.
    bool _unboundedReply = true;
    qint64 _parsedSinceRelease = 0;
    QUrl _url;
    bool _refusedEntry = false;
    bool _outsideHref = false;
    QString _parseErrorString;
};

}
