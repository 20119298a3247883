#pragma once

#include "abstractnetworkjob.h"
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
 */
class OBRISKSYNC_EXPORT LsColXMLParser : public QObject {
    Q_OBJECT
public:
    explicit LsColXMLParser(QObject *parent = nullptr);

    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath);
    // The same, reading the document from an open device (a finished reply) as it goes.
    bool parse(QIODevice *xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath);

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

private:
    QList<QByteArray> _properties;
    QUrl _url;
    bool _refusedEntry = false;
    bool _outsideHref = false;
    QString _parseErrorString;
};

}
