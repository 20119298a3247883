/*
 * Reads the server's folder tree for the sync core, folder by folder with PROPFIND, across two
 * threads. The core runs in a discovery thread inside DiscoveryJob::start(); its hooks post
 * requests as queued signals and block on a shared handshake until DiscoveryMainThread, which owns
 * the network jobs, has written the answer. DiscoverySingleDirectoryJob turns one listing into
 * records and maps encrypted names to plain ones. Folders the core has announced are sized and
 * listed ahead, so an answer may be ready when asked for. Once the handshake is marked aborted,
 * the GUI thread no longer writes to a pending result.
 */
#include "discoveryphase.h"

#include "account.h"
#include "checksums.h"
#include "clientsideencryptionjobs.h"
#include "faldraconstants.h"
#include "foldermetadata.h"
#include "lscoljob.h"
#include "networkjobs.h"
#include "utility.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace Brelo {

Q_LOGGING_CATEGORY(lcDiscovery, "pellarin.sync.discovery", QtInfoMsg)

namespace {

    // How often a discovery thread that waits for the GUI thread looks at the core's abort flag.
    const int kAbortCheckIntervalMs = 100;

    // Gives the "namespace:name" form in which the jobs are asked for private properties;
    // "getetag" and its like are passed bare. In the maps that come back, the same properties are
    // looked up without the namespace, as "id" or "permissions".
    QByteArray privateProperty(const char *name)
    {
        return QByteArray(kPrivateDavNamespace) + ':' + name;
    }

    QString abortedText()
    {
        return QCoreApplication::translate("Brelo::DiscoveryMainThread", "Aborted by the user");
    }

}

// Tells whether path or one of its ancestor folders is in list. Entries must end with "/" and be
// sorted, the order binary_search relies on. For "a/b" the loop looks up "a/" and then "a/b/", so
// an entry "a/" covers what lies below it.
bool findPathInList(const QStringList &list, const QString &path)
{
    Q_ASSERT(std::is_sorted(list.begin(), list.end()));

    // A list that is just "/" covers every path. It needs its own test because the lookups for a
    // relative path such as "a/b" start at "a/" and never ask for "/".
    if (list.size() == 1 && list.first() == QLatin1String("/"))
        return true;

    const QString pathSlash = path + QLatin1Char('/');
    // Every ancestor folder is looked up by itself: the entry just before the path in sort order
    // need not be its ancestor when names hold characters that sort before "/".
    for (int i = pathSlash.indexOf(QLatin1Char('/')); i >= 0; i = pathSlash.indexOf(QLatin1Char('/'), i + 1)) {
        // With the entries "a/" and "a/b-c/", the one sorted just before "a/b/x/" is "a/b-c/",
        // since "-" sorts before "/"; the real match "a/" is found by its own lookup.
        if (std::binary_search(list.begin(), list.end(), pathSlash.left(i + 1)))
            return true;
    }
    return false;
}

// Maps an HTTP status to the errno-style code the core works with. A status not named here, 500 as
// much as 200, ends as EIO, so a caller that passes a success status still gets an error.
int get_errno_from_http_errcode(int err, const QString &reason)
{
    switch (err) {
    case 401:
    case 402:
    case 405:
    case 407:
        return EPERM;
    case 301:
    case 303:
    case 404:
    case 410:
        return ENOENT;
    case 400:
    case 409:
    case 411:
    case 412:
    case 414:
    case 415:
    case 424:
    case 501:
        return EINVAL;
    case 408:
    case 504:
        return EAGAIN;
    case 403:
        return TREVL_ERRNO_FORBIDDEN;
    case 413:
        return EFBIG;
    case 423:
        return EACCES;
    case 507:
        return ENOSPC;
    case 503:
        // A 503 is split by its reason phrase, compared exactly and with case: the two storage
        // texts give the storage code, anything else means the service as a whole.
        if (reason == QLatin1String("Storage not available")
            || reason == QLatin1String("Storage is temporarily not available")) {
            return TREVL_ERRNO_STORAGE_UNAVAILABLE;
        }
        return TREVL_ERRNO_SERVICE_UNAVAILABLE;
    default:
        return EIO;
    }
}

// Copies known properties into file_stat and leaves the fields of absent ones untouched. The
// listing slot builds on that: a value it set before the call, such as size -1, still stands
// afterwards if the server did not send the property.
void propertyMapToFileStat(const QMap<QString, QString> &map, trevl_file_stat_t *file_stat)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            file_stat->type = value.contains(QLatin1String("collection")) ? TREVL_FTW_TYPE_DIR : TREVL_FTW_TYPE_FILE;
        } else if (property == QLatin1String("getlastmodified")) {
            file_stat->modtime = velk_httpdate_parse(value.toUtf8().constData());
        } else if (property == QLatin1String("getcontentlength")) {
            // An empty, unreadable or negative length becomes 0, so "-5" and "abc" both give 0.
            // That keeps -1 free as the caller's sign that the property was not there at all.
            bool ok = false;
            const qint64 size = value.toLongLong(&ok);
            file_stat->size = (ok && size >= 0) ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            file_stat->etag = TrevlString(Utility::normalizeEtag(value.toUtf8()));
        } else if (property == QLatin1String("id")) {
            file_stat->file_id = TrevlString::fromUtf16(value);
        } else if (property == QLatin1String("downloadURL")) {
            file_stat->set_direct_download_url(value.toUtf8());
        } else if (property == QLatin1String("dDC")) {
            file_stat->set_direct_download_cookies(value.toUtf8());
        } else if (property == QLatin1String("permissions")) {
            file_stat->remote_perm = RemotePermissions(value);
        } else if (property == QLatin1String("checksums")) {
            file_stat->checksum_header = TrevlString(findBestChecksum(value.toUtf8()));
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            // Relies on QMap iterating in key order: "permissions" sorts before "share-types", so
            // remote_perm has been read by now. With an unordered map the shared flag could be
            // skipped here or overwritten later.
            if (!file_stat->remote_perm.isNull())
                file_stat->remote_perm.setPermission(RemotePermissions::IsShared);
            else
                qCWarning(lcDiscovery) << "Server returned a share type, but no permissions?";
        } else if (property == QLatin1String("getowner")) {
            file_stat->set_owner(value.toUtf8());
        }
    }
}

// ---------------------------------------------------------------------------------------------

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(
    const AccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , _subPath(path)
    , _account(account)
{
}

DiscoverySingleDirectoryJob::~DiscoverySingleDirectoryJob() = default;

// Asks for the listing with the properties this account and folder call for. setIsRootPath() has
// to come before, since both the ETag join and the fingerprint property depend on it here.
void DiscoverySingleDirectoryJob::start()
{
    _joinEtags = _isRootPath && !_account->rootEtagChangesNotOnlySubFolderEtags();
    auto *lsColJob = new LsColJob(_account, _subPath, this);

    QList<QByteArray> props { "resourcetype", "getlastmodified", "getcontentlength", "getetag", privateProperty("id"),
        privateProperty("downloadURL"), privateProperty("dDC"), privateProperty("permissions"),
        privateProperty("checksums") };
    if (_isRootPath)
        props << privateProperty("data-fingerprint");
    if (_account->serverVersionInt() >= Account::makeServerVersion(10, 0, 0))
        props << privateProperty("share-types");
    if (_account->capabilities().clientSideEncryptionAvaliable())
        props << privateProperty("is-encrypted");
    lsColJob->setProperties(props);

    connect(lsColJob, &LsColJob::directoryListingIterated, this,
        &DiscoverySingleDirectoryJob::directoryListingIteratedSlot);
    connect(lsColJob, &LsColJob::directoryListingEntryLeftOut, this,
        &DiscoverySingleDirectoryJob::directoryListingEntryLeftOutSlot);
    connect(lsColJob, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    connect(
        lsColJob, &LsColJob::finishedWithoutError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot);
    lsColJob->start();
    _lsColJob = lsColJob;
}

// Cancels the network request; without a reply it does nothing. dropListing() disconnects from
// this job before calling it, so the failure that follows is not taken for an answer.
void DiscoverySingleDirectoryJob::abort()
{
    if (_lsColJob && _lsColJob->reply())
        _lsColJob->reply()->abort();
}

// Notes a fault without stopping the parse. The remaining entries are still read, and
// lsJobFinishedWithoutErrorSlot() then fails the listing as a whole, so the core does not get a
// half-valid folder.
void DiscoverySingleDirectoryJob::setError(const QString &error)
{
    // The first fault of a listing is the one to show.
    if (_error.isEmpty())
        _error = error;
}

// Takes one entry of the reply, in the order sent. The first is treated as the listed folder
// itself and gives permissions, encryption state and fingerprint; the ones after it become records
// for the core.
void DiscoverySingleDirectoryJob::directoryListingIteratedSlot(
    const QString &name, const QMap<QString, QString> &properties)
{
    // Names come as full URL paths, so the decoded path of the request is the prefix to cut. If
    // "/dav/u/Docs" was listed, "/dav/u/Docs/sub/" becomes "/sub/" and then "sub", and the folder
    // itself becomes an empty name.
    if (_listedPath.isNull() && _lsColJob && _lsColJob->reply())
        _listedPath = _lsColJob->reply()->request().url().path(QUrl::FullyDecoded);

    QString entryName = name.mid(_listedPath.size());
    while (entryName.endsWith(QLatin1Char('/')))
        entryName.chop(1);
    while (entryName.startsWith(QLatin1Char('/')))
        entryName.remove(0, 1);

    if (!_ignoredFirst) {
        // The listed folder itself. A reply that starts with anything else would lose that entry
        // for the core, which could then take it for removed on the server.
        _ignoredFirst = true;
        if (!entryName.isEmpty()) {
            qCWarning(lcDiscovery) << "Listing of" << _subPath << "does not start with the folder itself:" << name;
            setError(tr("The server file discovery reply does not start with the listed folder."));
        }
        if (properties.contains(QStringLiteral("permissions"))) {
            const RemotePermissions perm(properties.value(QStringLiteral("permissions")));
            emit firstDirectoryPermissions(perm);
            _isExternalStorage = perm.hasPermission(RemotePermissions::IsMounted);
        }
        if (properties.value(QStringLiteral("is-encrypted")).toInt() != 0) {
            _isE2eEncrypted = true;
            // The encryption API names folders by the numeric part of their id.
            QByteArray digits = properties.value(QStringLiteral("id")).toUtf8();
            // Keeps the leading digits and drops leading zeros, but leaves at least one digit:
            // "00000123ocab" gives "123" and "0000x" gives "0". An id that starts with another
            // character gives an empty value.
            int n = 0;
            while (n < digits.size() && digits.at(n) >= '0' && digits.at(n) <= '9')
                ++n;
            digits.truncate(n);
            while (digits.size() > 1 && digits.startsWith('0'))
                digits.remove(0, 1);
            _folderNumericId = digits;
        }
        if (properties.contains(QStringLiteral("data-fingerprint"))) {
            // Tells a fingerprint sent empty from one not sent: the first becomes a visible
            // marker, the second leaves the member as it was.
            _dataFingerprint = properties.value(QStringLiteral("data-fingerprint")).toUtf8();
            if (_dataFingerprint.isEmpty())
                _dataFingerprint = "[empty]";
        }
    } else if (entryName.isEmpty() || entryName.contains(QLatin1Char('/'))) {
        // The parser keeps such names out already; this holds for any path the server reports.
        qCWarning(lcDiscovery) << "Refused entry" << name << "in the listing of" << _subPath;
        setError(tr("The server file discovery reply contains an invalid file name."));
    } else {
        // Made in place: the listing holds its records by value until the core takes them over.
        _results.records.emplace_back();
        trevl_file_stat_t *record = &_results.records.back();
        // The record may just borrow the name's bytes from the listing's store, so the store has
        // to travel with the records. remote_vio_readdir_hook() makes a copy before the core gets
        // one.
        record->path = _results.names->store(entryName.toUtf8());
        // Size -1 and type SKIP mean "not sent". propertyMapToFileStat() replaces them when the
        // server gave a length and a resource type; for a file, a marker left over fails the check
        // below.
        record->size = -1;
        record->type = TREVL_FTW_TYPE_SKIP;
        propertyMapToFileStat(properties, record);
        if (record->type == TREVL_FTW_TYPE_DIR)
            record->size = 0;

        // Type, file length, permissions, ETag and id are required, and one entry without them
        // fails the whole listing. The modification time is logged but not required.
        if (record->type == TREVL_FTW_TYPE_SKIP || (record->type == TREVL_FTW_TYPE_FILE && record->size == -1)
            || record->remote_perm.isNull() || record->etag.isEmpty() || record->file_id.isEmpty()) {
            setError(tr("The server file discovery reply is missing data."));
            qCWarning(lcDiscovery) << "Missing properties:" << entryName << record->type << record->size
                                   << record->modtime << record->remote_perm.toString() << record->etag
                                   << record->file_id;
        }

        // A mounted entry in an ordinary folder keeps IsMounted and is announced as a new external
        // folder. The same flag on a folder inside the mount is changed, so
        // checkSelectiveSyncNewFolder() does not announce that one again.
        if (_isExternalStorage && record->remote_perm.hasPermission(RemotePermissions::IsMounted)) {
            // Only the mount point itself counts as mounted; what is inside is on that storage.
            record->remote_perm.unsetPermission(RemotePermissions::IsMounted);
            record->remote_perm.setPermission(RemotePermissions::IsMountedSub);
        }
    }

    // Runs for the folder's own entry too, which comes first, so _firstEtag is normally the listed
    // folder's own. Both values are kept as the server sent them, while the records hold the
    // normalized form.
    const auto etagIt = properties.constFind(QStringLiteral("getetag"));
    if (etagIt != properties.constEnd()) {
        // Only the root listing's join is ever compared, and only where the root's own ETag is not
        // enough; for a large folder the join is as big as its names.
        if (_joinEtags)
            _etagConcatenation += etagIt.value();
        if (_firstEtag.isEmpty())
            _firstEtag = etagIt.value();
    }
}

void DiscoverySingleDirectoryJob::directoryListingEntryLeftOutSlot(const QByteArray &name)
{
    // The core refuses the name and so keeps this folder from being removed as a whole: what the
    // server holds here, unseen, is never taken for deleted on either side.
    Q_ASSERT(!trevl_is_valid_remote_name(name));
    // This record skips the property check of the normal entries, so its missing ETag, id and
    // permissions raise no error and the rest of the listing is still delivered.
    _results.records.emplace_back();
    _results.records.back().path = name;
    _results.records.back().type = TREVL_FTW_TYPE_FILE;
    emit entryLeftOut(name);
}

// Decides the outcome once the reply is parsed. The cases are tried in this order: no entry at
// all, a fault noted by setError(), an encrypted folder whose names must be fetched first, and
// last a plain listing that is passed on at once.
void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (!_ignoredFirst) {
        emit finishedWithError(TREVL_ERRNO_BAD_REPLY, tr("Server error: PROPFIND reply is not XML formatted!"));
    } else if (!_error.isEmpty()) {
        emit finishedWithError(TREVL_ERRNO_BAD_REPLY, _error);
    } else if (_isE2eEncrypted) {
        // The listing stays unfinished until this second request answers. The branch returns
        // before the deleteLater() at the end, because the lambdas still need the records this job
        // holds.
        auto *job = new GetMetadataApiJob(_account, _folderNumericId);
        // Files whose plain names cannot be learnt would look removed from the server, and
        // their local copies would go: such a listing fails instead.
        const auto unreadable = [this]() {
            emit finishedWithError(
                EIO, tr("The metadata of the end-to-end encrypted folder \"%1\" could not be read.").arg(_subPath));
            deleteLater();
        };
        // With this as the context object, Qt drops the connection when the listing job is
        // destroyed, so a late answer cannot run on a deleted job.
        connect(job, &GetMetadataApiJob::jsonReceived, this, [this, unreadable](const QJsonDocument &json, int) {
            if (!applyEncryptedNames(json)) {
                unreadable();
                return;
            }
            finishWithResult();
        });
        connect(job, &GetMetadataApiJob::error, this, [this, unreadable](const QByteArray &, int status) {
            const bool hasFiles = std::any_of(_results.records.begin(), _results.records.end(),
                [](const trevl_file_stat_t &r) { return r.type == TREVL_FTW_TYPE_FILE; });
            // With files present even a 404 is an error, since their plain names would stay
            // unknown. Folders do not matter here because their names are not mapped.
            if (status == 404 && !hasFiles) {
                // No metadata yet, and nothing that would need it.
                finishWithResult();
                return;
            }
            unreadable();
        });
        job->start();
        return;
    } else {
        finishWithResult();
        return;
    }
    deleteLater();
}

// The ETags go out before finishedWithResult() because the main thread may answer the core from
// inside that signal and drop its entry for this listing; ETags sent afterwards would find no
// entry and be lost.
void DiscoverySingleDirectoryJob::finishWithResult()
{
    emit etag(_firstEtag);
    emit etagConcatenation(_etagConcatenation);
    emit finishedWithResult();
    deleteLater();
}

// Replaces the server's names of encrypted files with the plain names from the metadata and keeps
// the server name in e2e_name. Returns false when the metadata is incomplete, and the caller then
// fails the listing. Files the metadata does not list keep their server name.
bool DiscoverySingleDirectoryJob::applyEncryptedNames(const QJsonDocument &json)
{
    const FolderMetadata metadata(_account, json.toJson(QJsonDocument::Compact), -1);
    if (!metadata.isComplete()) {
        qCWarning(lcDiscovery) << "The metadata of" << _subPath << "cannot be read completely";
        return false;
    }
    // Collected before a record is renamed, so the outcome does not depend on their order. If "c1"
    // stands for "a.txt" and the listing already holds an entry "a.txt", "c1" keeps its name.
    QSet<QString> taken;
    for (const auto &record : _results.records)
        taken.insert(QString::fromUtf8(record.path));
    QHash<QString, EncryptedFile> byServerName;
    QSet<QString> plainNames;
    QSet<QString> repeated;
    for (const EncryptedFile &f : metadata.files()) {
        if (f.encryptionKey.isEmpty() || !FolderMetadata::isSafePlainName(f.originalFilename))
            continue;
        // If "c1" and "c2" both claim "a.txt", neither is mapped: the name is marked here and
        // checked in the second loop, when the whole metadata has been read.
        if (plainNames.contains(f.originalFilename))
            repeated.insert(f.originalFilename);
        plainNames.insert(f.originalFilename);
        byServerName.insert(f.encryptedFilename, f);
    }
    for (auto &record : _results.records) {
        if (record.type != TREVL_FTW_TYPE_FILE)
            continue;
        const auto it = byServerName.constFind(QString::fromUtf8(record.path));
        if (it == byServerName.constEnd())
            continue;
        const QString plain = it->originalFilename;
        // A plain name that another entry also claims, or that an entry of the listing already
        // has, stays unmapped: the download then refuses it instead of overwriting a file.
        if (repeated.contains(plain) || taken.contains(plain))
            continue;
        // The server name has to be saved first, because the next step overwrites path.
        record.set_e2e_name(record.path);
        record.path = plain.toUtf8();
        // The server's sum is the cipher text's.
        record.checksum_header.clear();
    }
    return true;
}

// Picks one code and text for a failed listing, asking in this order: an HTTP status other than
// 207, a network error, a reply that is not XML, and last what the parser found. A login page sent
// with status 200 is therefore reported by its status, not as a parse fault.
void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *reply)
{
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString httpReason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    QString msg = reply->errorString();
    qCWarning(lcDiscovery) << "LSCOL job error" << msg << httpCode << reply->error();

    int errnoCode = EIO;
    // Status 0 means the reply carried none, for example when the connection failed. Such a case
    // goes on to the network error test, which keeps the reply's own text.
    if (httpCode != 0 && httpCode != 207) {
        errnoCode = get_errno_from_http_errcode(httpCode, httpReason);
        if (errnoCode == 0)
            errnoCode = EIO;
        // A reply without a network error (a 200, say) has no text of its own.
        if (reply->error() == QNetworkReply::NoError)
            msg = tr("The server answered the listing of \"%1\" with HTTP status %2 instead of a WebDAV listing.")
                      .arg(_subPath)
                      .arg(httpCode);
    } else if (reply->error() != QNetworkReply::NoError) {
        errnoCode = EIO;
    } else if (!isXmlListingContentType(contentType)) {
        errnoCode = TREVL_ERRNO_BAD_REPLY;
        msg = tr("Server error: PROPFIND reply is not XML formatted!");
    } else if (_lsColJob && _lsColJob->refusedEntry()) {
        errnoCode = TREVL_ERRNO_BAD_REPLY;
        msg = tr("The server file discovery reply contains an invalid file name.");
    } else if (_lsColJob && _lsColJob->outsideHref()) {
        errnoCode = TREVL_ERRNO_BAD_REPLY;
        msg = tr("The server file discovery reply for \"%1\" is invalid: %2")
                  .arg(_subPath, _lsColJob->parseErrorString());
    } else if (_lsColJob) {
        msg = tr("The server's listing of \"%1\" could not be read: %2").arg(_subPath, _lsColJob->parseErrorString());
    }
    emit finishedWithError(errnoCode, msg);
    deleteLater();
}

// ---------------------------------------------------------------------------------------------

DiscoveryJob::DiscoveryJob(trevl_s *ctx, QObject *parent)
    : QObject(parent)
    , _trevl_ctx(ctx)
    , _handshake(std::make_shared<DiscoveryHandshake>())
{
}

// Runs the core's update and blocks its thread until that is done; the hooks are called from
// inside trevl_update(). The selective sync lists have to be filled in before.
void DiscoveryJob::start()
{
    // findPathInList() needs both lists sorted, and accepted folders are later inserted into the
    // white list at their sorted place, so the order has to hold from the start.
    std::sort(_selectiveSyncBlackList.begin(), _selectiveSyncBlackList.end());
    std::sort(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end());

    _trevl_ctx->callbacks.update_callback = update_job_update_callback;
    _trevl_ctx->callbacks.update_callback_userdata = this;
    _trevl_ctx->callbacks.checkSelectiveSyncBlackListHook = isInSelectiveSyncBlackListCallback;
    _trevl_ctx->callbacks.checkSelectiveSyncNewFolderHook = checkSelectiveSyncNewFolderCallback;
    _trevl_ctx->callbacks.remote_opendir_hook = remote_vio_opendir_hook;
    _trevl_ctx->callbacks.remote_readdir_hook = remote_vio_readdir_hook;
    _trevl_ctx->callbacks.remote_closedir_hook = remote_vio_closedir_hook;
    _trevl_ctx->callbacks.remote_prefetch_hook = remote_prefetch_hook;
    _trevl_ctx->callbacks.hooks_userdata = this;

    // A negative time means no progress has been told yet and lets the first call through the 200
    // ms limit.
    _lastProgressCallMs = -1;
    const int ret = trevl_update(_trevl_ctx);

    _trevl_ctx->callbacks.update_callback = nullptr;
    _trevl_ctx->callbacks.update_callback_userdata = nullptr;
    _trevl_ctx->callbacks.checkSelectiveSyncBlackListHook = nullptr;
    _trevl_ctx->callbacks.checkSelectiveSyncNewFolderHook = nullptr;
    _trevl_ctx->callbacks.remote_prefetch_hook = nullptr;

    {
        // From here on the GUI thread must not serve this job: it is about to go away.
        QMutexLocker lock(&_handshake->mutex);
        giveUpLocked();
    }
    emit finished(ret);
    deleteLater();
}

// Ends the exchange from the discovery side; the caller must hold the handshake mutex. No wake-up
// is needed, as the thread that could be waiting is the caller itself. The flag is not taken back,
// so later requests of this job fail at once.
void DiscoveryJob::giveUpLocked()
{
    _handshake->aborted = true;
}

// Blocks until the GUI thread has answered. Must be called with the mutex held; the wait releases
// it meanwhile. Returns false if the exchange was aborted without an answer, while an answer that
// arrived before the abort still counts.
bool DiscoveryJob::waitForAnswer()
{
    DiscoveryHandshake &hs = *_handshake;
    // serving keeps the thread here even after an abort: the GUI thread is then using this job
    // without holding the mutex, and job and result must stay alive until it clears the flag.
    while ((!hs.answered && !hs.aborted) || hs.serving) {
        hs.condition.wait(&hs.mutex, kAbortCheckIntervalMs);
        // A GUI thread that asked the core to stop may be waiting for this thread right now, and
        // then it serves nothing: stop waiting for it.
        if (!hs.answered && _trevl_ctx->abort_requested.load())
            giveUpLocked();
    }
    return hs.answered;
}

bool DiscoveryJob::isInSelectiveSyncBlackListCallback(void *data, const QByteArray &path)
{
    return static_cast<DiscoveryJob *>(data)->isInSelectiveSyncBlackList(path);
}

// With "old/" on the black list and "old" renamed to "new" on the server, "new/x" is not found at
// first, is turned back into "old/x" and then matches.
bool DiscoveryJob::isInSelectiveSyncBlackList(const QByteArray &path) const
{
    if (_selectiveSyncBlackList.isEmpty())
        return false;
    if (findPathInList(_selectiveSyncBlackList, QString::fromUtf8(path)))
        return true;
    if (trevl_rename_count(_trevl_ctx) == 0)
        return false;
    // Below a folder renamed on the server, the user's choice was made for the old name.
    const QByteArray adjusted = trevl_rename_adjust_parent_path_source(_trevl_ctx, path);
    if (adjusted != path)
        return findPathInList(_selectiveSyncBlackList, QString::fromUtf8(adjusted));
    return false;
}

bool DiscoveryJob::checkSelectiveSyncNewFolderCallback(
    void *data, const QByteArray &path, RemotePermissions remotePerm, const QByteArray &owner)
{
    return static_cast<DiscoveryJob *>(data)->checkSelectiveSyncNewFolder(path, remotePerm, owner);
}

// Decides whether a folder new on the server is held back: true leaves it out and reports it
// through newBigFolder(), false lets it in. The size is asked for when none of the cheaper tests
// settles the matter, and the discovery thread then blocks here for the answer.
bool DiscoveryJob::checkSelectiveSyncNewFolder(
    const QByteArray &path, RemotePermissions remotePerm, const QByteArray &owner)
{
    const QString folder = QString::fromUtf8(path);
    if (remotePerm.hasPermission(RemotePermissions::IsMounted)) {
        emit newExternalFolder(folder);
        return false;
    }

    if (findPathInList(_selectiveSyncWhiteList, folder))
        return false;

    if (remotePerm.hasPermission(RemotePermissions::IsShared) && owner == "admin"
        && folder.split(QLatin1Char('/')).size() == 1) {
        emit newSystemShareFolder(folder);
        return false;
    }

    // A negative limit means no limit. With 0, a folder is held back whatever its size, as long as
    // the size could be found out.
    const qint64 limit = _syncOptions._newBigFolderSizeLimit;
    if (limit < 0)
        return false;

    // Written by the GUI thread only while this thread waits for it below.
    qint64 result = -1;
    {
        QMutexLocker lock(&_handshake->mutex);
        if (!_handshake->aborted) {
            // Cleared before the request, or the answer to the previous one would end the wait at
            // once. The mutex is held from here into the wait, so the GUI thread cannot answer too
            // early and have its wake-up missed.
            _handshake->answered = false;
            emit doGetSizeSignal(folder, &result);
            waitForAnswer();
        }
    }

    // The limit itself already counts as too big: with 500, a size of 500 is held back and 499 is
    // let in. The -1 of a failed or aborted query is below any limit that gets this far, so that
    // folder is let in.
    if (result >= limit) {
        emit newBigFolder(folder, false);
        return true;
    }

    // Accepted: its sub-folders need no size query of their own.
    QString entry = folder;
    if (!entry.endsWith(QLatin1Char('/')))
        entry += QLatin1Char('/');
    // Inserted at its sorted place because findPathInList() searches this list again. An entry
    // "a/b/" then covers "a/b/c".
    const auto it = std::lower_bound(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end(), entry);
    _selectiveSyncWhiteList.insert(it, entry);
    return false;
}

// Foretells how checkSelectiveSyncNewFolder() will decide, so that work can start early: Listed
// gets in without a question, BySize depends on the size, Other is not fetched ahead. The two
// methods have to be changed together.
DiscoveryJob::NewFolderAnswer DiscoveryJob::newFolderAnswer(
    const QByteArray &path, RemotePermissions remotePerm, const QByteArray &owner) const
{
    // Mirrors checkSelectiveSyncNewFolder without its questions and signals.
    if (remotePerm.hasPermission(RemotePermissions::IsMounted))
        return NewFolderAnswer::Other;
    const QString folder = QString::fromUtf8(path);
    if (findPathInList(_selectiveSyncWhiteList, folder))
        return NewFolderAnswer::Listed;
    if (remotePerm.hasPermission(RemotePermissions::IsShared) && owner == "admin" && !path.contains('/'))
        return NewFolderAnswer::Other;
    return _syncOptions._newBigFolderSizeLimit < 0 ? NewFolderAnswer::Listed : NewFolderAnswer::BySize;
}

// Passes on folders the core is about to walk, without waiting for an answer. A folder already in
// the journal is not new, so no size is asked for it. The order is kept, as DiscoveryMainThread
// matches later requests against it.
void DiscoveryJob::remote_prefetch_hook(const std::vector<trevl_prefetch_candidate> &folders, void *userdata)
{
    auto *job = static_cast<DiscoveryJob *>(userdata);
    if (!job)
        return;
    QStringList paths;
    QStringList bySize;
    for (const trevl_prefetch_candidate &c : folders) {
        const NewFolderAnswer answer
            = c.inJournal ? NewFolderAnswer::Listed : job->newFolderAnswer(c.path, c.remotePerm, c.owner);
        if (answer == NewFolderAnswer::Other)
            continue;
        paths.append(QString::fromUtf8(c.path));
        if (answer == NewFolderAnswer::BySize)
            bySize.append(paths.last());
    }
    if (paths.isEmpty())
        return;
    QMutexLocker lock(&job->_handshake->mutex);
    if (!job->_handshake->aborted)
        emit job->doPrefetchSignal(paths, bySize, job->_syncOptions._newBigFolderSizeLimit);
}

// Reports the folder being read, at most once per 200 ms: after a report at 1000, a call at 1199
// is dropped and one at 1200 goes on. doOpendirSlot() also calls it from the GUI thread, but while
// the discovery thread is held waiting, so the two do not touch the time stamp together.
void DiscoveryJob::update_job_update_callback(bool local, const char *dirUrl, void *userdata)
{
    auto *job = static_cast<DiscoveryJob *>(userdata);
    if (!job)
        return;
    const qint64 now = job->_progressClock
        ? job->_progressClock()
        : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    if (job->_lastProgressCallMs >= 0 && now - job->_lastProgressCallMs < 200)
        return;
    job->_lastProgressCallMs = now;

    const QByteArray path(dirUrl);
    const int slash = path.lastIndexOf('/');
    if (slash >= 0)
        emit job->folderDiscovered(local, QUrl::fromPercentEncoding(path.mid(slash + 1)));
}

// Opens a remote folder by having the GUI thread list it, and blocks meanwhile. On success the
// returned handle is the result object, which remote_vio_closedir_hook() frees. On failure the
// object is deleted here, errno and the context's error text are set, and null is returned.
trevl_vio_handle_t *DiscoveryJob::remote_vio_opendir_hook(const char *url, void *userdata)
{
    auto *job = static_cast<DiscoveryJob *>(userdata);
    if (!job)
        return nullptr;
    qCDebug(lcDiscovery) << job << url << "Calling into main thread...";

    auto *result = new DiscoveryDirectoryResult;
    result->code = EIO;
    {
        QMutexLocker lock(&job->_handshake->mutex);
        bool answered = false;
        if (!job->_handshake->aborted) {
            job->_handshake->answered = false;
            emit job->doOpendirSignal(QString::fromUtf8(url), result);
            answered = job->waitForAnswer();
        }
        // An unanswered wait ends with the aborted flag set, so the GUI thread will not write to
        // result any more and it can be deleted below.
        if (!answered) {
            result->code = EIO;
            result->msg = abortedText();
        }
    }
    qCDebug(lcDiscovery) << "...Returned from main thread";

    if (result->code != 0) {
        qCDebug(lcDiscovery) << result->code << "when opening" << url << "msg=" << result->msg;
        errno = result->code;
        trevl_set_error_string(job->_trevl_ctx, result->msg.toUtf8().constData());
        delete result;
        return nullptr;
    }
    return result;
}

// Hands over the next record and returns false when none is left. Records are moved out, so a
// listing can be read once.
bool DiscoveryJob::remote_vio_readdir_hook(trevl_vio_handle_t *dhandle, trevl_file_stat_t *into, void *userdata)
{
    auto *result = static_cast<DiscoveryDirectoryResult *>(dhandle);
    if (!userdata || !result || !into || result->list.records.empty())
        return false;
    // The listing's room is given back as the core takes the records over.
    *into = std::move(result->list.records.front());
    result->list.records.pop_front();
    // The listing's store goes with the handle.
    if (into->path.isBorrowed())
        into->path = TrevlString(into->path.constData(), into->path.size());
    return true;
}

// Frees the handle from remote_vio_opendir_hook(), along with records not read and the name store.
// userdata matters just for the log line.
void DiscoveryJob::remote_vio_closedir_hook(trevl_vio_handle_t *dhandle, void *userdata)
{
    auto *result = static_cast<DiscoveryDirectoryResult *>(dhandle);
    if (userdata && result)
        qCDebug(lcDiscovery) << userdata << result->path;
    delete result;
}

// ---------------------------------------------------------------------------------------------

DiscoveryMainThread::DiscoveryMainThread(const AccountPtr &account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

DiscoveryMainThread::~DiscoveryMainThread()
{
    // Nothing can answer the discovery thread once this object is gone.
    abort();
}

// Ties this object to one discovery job and has to run before that job starts, or its first
// request would reach nobody. The handshake is shared, so this side can still use it after the job
// has deleted itself.
void DiscoveryMainThread::setupHooks(DiscoveryJob *discoveryJob, const QString &pathPrefix)
{
    // Queued signals carry their arguments through Qt's meta-type system, so the pointer types
    // must be registered.
    qRegisterMetaType<Brelo::DiscoveryDirectoryResult *>("Brelo::DiscoveryDirectoryResult*");
    qRegisterMetaType<qint64 *>("qint64*");

    _discoveryJob = discoveryJob;
    _pathPrefix = pathPrefix;
    _handshake = discoveryJob->handshake();
    _trevl_ctx = discoveryJob->_trevl_ctx;

    // Queued is required: the job emits while holding the handshake mutex, which the slots for
    // listings and sizes lock too, so a direct call would block itself. It also runs the slots in
    // this object's thread, where the network jobs live.
    connect(
        discoveryJob, &DiscoveryJob::doOpendirSignal, this, &DiscoveryMainThread::doOpendirSlot, Qt::QueuedConnection);
    connect(
        discoveryJob, &DiscoveryJob::doGetSizeSignal, this, &DiscoveryMainThread::doGetSizeSlot, Qt::QueuedConnection);
    connect(discoveryJob, &DiscoveryJob::doPrefetchSignal, this, &DiscoveryMainThread::doPrefetchSlot,
        Qt::QueuedConnection);
}

// Makes the one spelling of a path used as key for listings, sizes and announced folders. "/docs"
// and "a/b/" give "/docs/a/b"; the prefix "/" with nothing added gives an empty string.
QString DiscoveryMainThread::fullPathOf(const QString &relative) const
{
    QString fullPath = _pathPrefix;
    if (!fullPath.endsWith(QLatin1Char('/')))
        fullPath += QLatin1Char('/');
    fullPath += relative;
    while (fullPath.endsWith(QLatin1Char('/')))
        fullPath.chop(1);
    return fullPath;
}

// The caller must hold the mutex and must have written the answer, because the discovery thread
// goes on with it as soon as the mutex is free.
void DiscoveryMainThread::wakeLocked()
{
    _handshake->answered = true;
    _handshake->condition.wakeAll();
}

void DiscoveryMainThread::doOpendirSlot(const QString &subPath, DiscoveryDirectoryResult *r)
{
    if (!_handshake)
        return;
    const QString fullPath = fullPathOf(subPath);
    {
        QMutexLocker lock(&_handshake->mutex);
        if (_handshake->aborted) {
            // The request was answered by the abort; r is gone with it.
            qCDebug(lcDiscovery) << "Not listing" << fullPath << "after abort";
            return;
        }
        // The discovery thread waits now, so its job and r are alive and ours to write.
        _currentDiscoveryDirectoryResult = r;
        r->path = fullPath;
        // Keeps the discovery thread in waitForAnswer() while the mutex is open for the progress
        // signal, so the job and r outlive that call even if the run is aborted in it.
        _handshake->serving = true;
    }
    // Outside the mutex: a receiver of the progress signal may even abort the run.
    DiscoveryJob::update_job_update_callback(false, subPath.toUtf8().constData(), _discoveryJob.data());
    {
        QMutexLocker lock(&_handshake->mutex);
        _handshake->serving = false;
        _handshake->condition.wakeAll();
        if (_handshake->aborted)
            return;
    }

    _wantedPath = fullPath;
    // A flag of its own is needed because an empty _wantedPath can be a valid path, that of the
    // root.
    _waitsForListing = true;
    const auto announced = std::find(_ahead.begin(), _ahead.end(), fullPath);
    if (announced != _ahead.end()) {
        // The core asks in the announced order: what comes before was skipped (a folder found
        // black-listed only once its rename is known) and is never asked for.
        for (auto it = _ahead.begin(); it != announced; ++it)
            dropListing(*it);
        _ahead.erase(_ahead.begin(), announced + 1);
    }
    // The wanted listing starts now, whatever the limits on listings ahead say. If it is already
    // done, the next call answers at once; otherwise listingFinished() comes back to it.
    if (_listings.find(fullPath) == _listings.end())
        startListing(fullPath);
    answerWanted();
}

// Forgets what was fetched ahead for a folder, size and listing alike. The size the core is
// waiting for right now is spared, since its answer is still owed.
void DiscoveryMainThread::dropListing(const QString &fullPath)
{
    _bySize.erase(fullPath);
    const auto size = _sizes.find(fullPath);
    if (size != _sizes.end() && fullPath != _wantedSizePath) {
        // Its answer is never asked for; one still on its way is ignored when it comes.
        if (PropfindJob *job = size->second.job)
            disconnect(job, nullptr, this, nullptr);
        _sizes.erase(size);
    }
    const auto it = _listings.find(fullPath);
    if (it == _listings.end())
        return;
    // Disconnected before the abort, so that a finish signal caused by it does not come back into
    // listingFinished() for an entry about to go.
    if (DiscoverySingleDirectoryJob *job = it->second.job) {
        disconnect(job, nullptr, this, nullptr);
        job->abort();
    }
    qCDebug(lcDiscovery) << "Listing of" << fullPath << "not asked for";
    _listings.erase(it);
}

void DiscoveryMainThread::doPrefetchSlot(const QStringList &paths, const QStringList &bySize, qint64 limit)
{
    if (!_handshake || _handshake->aborted)
        return;
    // The core walks depth first: the sub-folders of the folder it just read come before
    // everything announced earlier.
    std::vector<QString> front;
    front.reserve(size_t(paths.size()));
    for (const QString &p : paths)
        front.push_back(fullPathOf(p));
    // With "b" and "c" still ahead, announcing "a/1" and "a/2" gives a/1, a/2, b, c.
    _ahead.insert(_ahead.begin(), front.begin(), front.end());
    for (const QString &p : bySize)
        _bySize.insert(fullPathOf(p));
    _sizeLimit = limit;
    startListingsAhead();
}

int DiscoveryMainThread::listingsInFlight() const
{
    int n = 0;
    for (const auto &entry : _listings)
        n += entry.second.done ? 0 : 1;
    return n;
}

int DiscoveryMainThread::sizesInFlight() const
{
    int n = 0;
    for (const auto &entry : _sizes)
        n += entry.second.done ? 0 : 1;
    return n;
}

void DiscoveryMainThread::startListingsAhead()
{
    // The sub-folders the core reads next come first in the list, so done listings of folders
    // further on do not hold them back; they only count against the memory bound. A new folder
    // that the core lets in by its size is sized first and listed only when it is small enough.
    // Sizes have a budget of their own: they are small requests, and go out on other
    // connections than the listings.
    int inFlight = listingsInFlight();
    int sizesAsked = sizesInFlight();
    for (auto it = _ahead.begin(); it != _ahead.end() && listingsStarted() < s_maxListingsHeld; ++it) {
        if (!_handshake || _handshake->aborted)
            return;
        // With both budgets used up, nothing further down can start. With just one used up the
        // walk goes on, as a later folder may need the other.
        if (inFlight >= s_maxListingsInFlight && sizesAsked >= s_maxListingsInFlight)
            break;
        if (_listings.find(*it) != _listings.end())
            continue;
        if (_bySize.count(*it)) {
            const auto size = _sizes.find(*it);
            if (size == _sizes.end()) {
                // Sizes held unasked are bounded like listings.
                if (sizesAsked < s_maxListingsInFlight && int(_sizes.size()) < s_maxListingsHeld) {
                    startSizeQuery(*it);
                    ++sizesAsked;
                }
                continue;
            }
            // A folder at or above the limit stays unlisted, since the core will turn it down.
            // With a limit of 500, a size of 499 goes on to be listed, and so does the -1 of a
            // failed query, which the core lets in as well.
            if (!size->second.done || size->second.size >= _sizeLimit)
                continue;
        }
        if (inFlight < s_maxListingsInFlight) {
            startListing(*it);
            ++inFlight;
        }
    }
}

// Starts a listing and files it under its path; callers make sure there is no entry yet. The
// handlers copy the path and look the entry up again instead of holding a reference, as it may
// have been dropped meanwhile.
DiscoveryMainThread::Listing &DiscoveryMainThread::startListing(const QString &fullPath)
{
    Listing &listing = _listings[fullPath];
    auto *job = new DiscoverySingleDirectoryJob(_account, fullPath, this);
    listing.job = job;
    connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, this,
        [this, fullPath]() { listingFinished(fullPath, 0, QString()); });
    connect(job, &DiscoverySingleDirectoryJob::finishedWithError, this,
        [this, fullPath](int code, const QString &msg) { listingFinished(fullPath, code, msg); });
    connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this, [this, fullPath](RemotePermissions p) {
        const auto it = _listings.find(fullPath);
        if (it != _listings.end())
            it->second.firstPermissions = p;
    });
    connect(job, &DiscoverySingleDirectoryJob::etag, this, [this, fullPath](const QString &etag) {
        const auto it = _listings.find(fullPath);
        if (it != _listings.end())
            it->second.etag = etag;
    });
    connect(job, &DiscoverySingleDirectoryJob::etagConcatenation, this, [this, fullPath](const QString &etags) {
        const auto it = _listings.find(fullPath);
        if (it != _listings.end())
            it->second.etagConcatenation = etags;
    });
    connect(job, &DiscoverySingleDirectoryJob::entryLeftOut, this, [this, fullPath](const QByteArray &name) {
        const auto it = _listings.find(fullPath);
        if (it == _listings.end())
            return;
        QString prefix = _pathPrefix;
        if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
        // The path is told relative to the sync folder: with the prefix "/docs", entry "b" of
        // "/docs/a" becomes "a/b". In the sync root there is nothing to put before the name.
        QString path = fullPath.startsWith(prefix) ? fullPath.mid(prefix.size()) : QString();
        if (!path.isEmpty())
            path += QLatin1Char('/');
        it->second.leftOut.append(path + QString::fromUtf8(QByteArray(name).replace('\0', "\\0")));
    });
    if (!_rootStarted) {
        // The first listing of a run is the root's: only it asks for the data fingerprint.
        _rootStarted = true;
        // Has to come before start(), which reads the flag to choose the properties.
        job->setIsRootPath();
    }
    job->start();
    return listing;
}

// Files the outcome of a listing, code 0 meaning success, whether the core waits for it or it was
// fetched ahead. The records are taken out of the job here, before it deletes itself.
void DiscoveryMainThread::listingFinished(const QString &fullPath, int code, const QString &msg)
{
    const auto it = _listings.find(fullPath);
    if (it == _listings.end())
        return;
    Listing &listing = it->second;
    listing.done = true;
    listing.code = code;
    listing.msg = msg;
    if (listing.job) {
        if (code == 0) {
            listing.list = listing.job->takeResults();
            // Encrypted names come bare from the listing; the item keeps them relative to the
            // sync folder, like its path.
            QString prefix = _pathPrefix;
            if (!prefix.endsWith(QLatin1Char('/')))
                prefix += QLatin1Char('/');
            const QString dir = fullPath.startsWith(prefix) ? fullPath.mid(prefix.size()) : QString();
            for (auto &record : listing.list.records) {
                if (!record.e2e_name().isEmpty() && !dir.isEmpty())
                    record.set_e2e_name(dir.toUtf8() + '/' + record.e2e_name());
            }
        }
        listing.dataFingerprint = listing.job->dataFingerprint();
    }
    listing.job = nullptr;
    // answerWanted() removes the entry, so listing must not be used after it. When nobody waits
    // for this folder, the finished request has left room for another one ahead.
    if (_waitsForListing && fullPath == _wantedPath)
        answerWanted();
    else
        startListingsAhead();
}

// Delivers the wanted listing if it is there and done, and otherwise does nothing. So it can be
// called both when the core asks and when a listing ends.
void DiscoveryMainThread::answerWanted()
{
    const auto it = _listings.find(_wantedPath);
    if (!_handshake || !_waitsForListing || it == _listings.end() || !it->second.done)
        return;
    // Taken out of the map, with the wanted state cleared, before the signals go out: a receiver
    // may abort the run, which empties the map.
    Listing listing = std::move(it->second);
    _listings.erase(it);
    _wantedPath.clear();
    _waitsForListing = false;

    // Told in the order the core reads the listings, as if each were fetched only when asked.
    if (listing.code == 0) {
        emit etag(listing.etag);
        emit etagConcatenation(listing.etagConcatenation);
        for (const QString &path : qAsConst(listing.leftOut))
            emit entryLeftOut(path);
    }
    {
        QMutexLocker lock(&_handshake->mutex);
        // Looked at again under the mutex, because a receiver of the signals above may have
        // aborted and the result may be gone.
        if (!_currentDiscoveryDirectoryResult || _handshake->aborted)
            return;
        DiscoveryDirectoryResult *result = _currentDiscoveryDirectoryResult;
        _currentDiscoveryDirectoryResult = nullptr;
        // The context is ours to write only while the discovery thread waits for this listing.
        if (_trevl_ctx && _trevl_ctx->remote_root_permissions.isNull() && !listing.firstPermissions.isNull()) {
            qCDebug(lcDiscovery) << "Permissions for root dir:" << listing.firstPermissions.toString();
            _trevl_ctx->remote_root_permissions = listing.firstPermissions;
        }
        if (listing.code == 0) {
            result->list = std::move(listing.list);
            result->code = 0;
            qCDebug(lcDiscovery) << "Have" << result->list.records.size() << "results for " << result->path;
            if (!_firstFolderProcessed) {
                _firstFolderProcessed = true;
                _dataFingerprint = listing.dataFingerprint;
            }
        } else {
            qCDebug(lcDiscovery) << listing.code << listing.msg;
            result->code = listing.code;
            result->msg = listing.msg;
        }
        // This has to be the last step: once the mutex is released, the discovery thread owns
        // result and may delete it.
        wakeLocked();
    }
    startListingsAhead();
}

// result points to a variable on the discovery thread's stack, valid while that thread waits. A
// size asked for ahead is used if there is one; otherwise the query starts now, outside the limits
// of startListingsAhead().
void DiscoveryMainThread::doGetSizeSlot(const QString &path, qint64 *result)
{
    if (!_handshake)
        return;
    const QString fullPath = fullPathOf(path);
    {
        QMutexLocker lock(&_handshake->mutex);
        if (_handshake->aborted)
            return;
        _currentGetSizeResult = result;
    }
    _wantedSizePath = fullPath;
    if (_sizes.find(fullPath) == _sizes.end())
        startSizeQuery(fullPath);
    answerWantedSize();
}

void DiscoveryMainThread::startSizeQuery(const QString &fullPath)
{
    // The folder size is asked for and read as the same property, so the limit applies.
    auto *propfindJob = new PropfindJob(_account, fullPath, this);
    _sizes[fullPath].job = propfindJob;
    propfindJob->setProperties({ "resourcetype", privateProperty("size") });
    connect(propfindJob, &PropfindJob::finishedWithError, this, &DiscoveryMainThread::slotGetSizeFinishedWithError);
    connect(propfindJob, &PropfindJob::result, this, &DiscoveryMainThread::slotGetSizeResult);
    propfindJob->start();
}

// Finds the folder of a query by the job that sent the signal. Finished entries have a null job,
// so a null sender must not be compared, or it would match one of them. An empty result makes the
// callers ignore the signal.
QString DiscoveryMainThread::sizeQueryPath(const QObject *job) const
{
    for (const auto &entry : _sizes) {
        if (job && entry.second.job.data() == job)
            return entry.first;
    }
    return QString();
}

void DiscoveryMainThread::slotGetSizeFinishedWithError()
{
    const QString fullPath = sizeQueryPath(sender());
    if (fullPath.isEmpty())
        return;
    qCWarning(lcDiscovery) << "Error getting the size of the directory";
    // Here -1 stands for an unknown size. It is below a limit of 0 or more, so the folder is let
    // in.
    sizeFinished(fullPath, -1);
}

void DiscoveryMainThread::slotGetSizeResult(const QVariantMap &map)
{
    const QString fullPath = sizeQueryPath(sender());
    if (fullPath.isEmpty())
        return;
    sizeFinished(fullPath, map.value(QStringLiteral("size")).toLongLong());
}

// Stores the size, answers the core if it waits for this folder, and looks ahead again: a query
// has ended, and a folder found small enough can now be listed.
void DiscoveryMainThread::sizeFinished(const QString &fullPath, qint64 size)
{
    const auto it = _sizes.find(fullPath);
    if (it == _sizes.end())
        return;
    it->second.done = true;
    it->second.size = size;
    it->second.job = nullptr;
    if (fullPath == _wantedSizePath)
        answerWantedSize();
    startListingsAhead();
}

void DiscoveryMainThread::answerWantedSize()
{
    const auto it = _sizes.find(_wantedSizePath);
    if (!_handshake || it == _sizes.end() || !it->second.done)
        return;
    const qint64 size = it->second.size;
    // Answered once: from here on the core decides, and lists the folder itself when it is small.
    // A folder it leaves out is never asked for.
    if (size >= _sizeLimit) {
        const auto announced = std::find(_ahead.begin(), _ahead.end(), _wantedSizePath);
        if (announced != _ahead.end())
            _ahead.erase(announced);
    }
    // The key is read from the entry, so this must come before the entry itself is erased. A
    // folder still announced can from now on be listed ahead without a size check.
    _bySize.erase(it->first);
    _sizes.erase(it);
    _wantedSizePath.clear();
    QMutexLocker lock(&_handshake->mutex);
    if (!_currentGetSizeResult || _handshake->aborted)
        return;
    *_currentGetSizeResult = size;
    qCDebug(lcDiscovery) << "Size of folder:" << size;
    _currentGetSizeResult = nullptr;
    wakeLocked();
}

// Ends the run from the GUI side. The wanted size path is cleared before anything is dropped,
// because dropListing() spares the size being waited for. The destructor ends up here too.
void DiscoveryMainThread::abort()
{
    _ahead.clear();
    _wantedPath.clear();
    _waitsForListing = false;
    _wantedSizePath.clear();
    while (!_listings.empty())
        dropListing(_listings.begin()->first);
    while (!_sizes.empty())
        dropListing(_sizes.begin()->first);
    _bySize.clear();
    if (!_handshake)
        return;
    // Answers the open request, a request still queued to this thread, and every later one: the
    // discovery thread sees EIO ("Aborted by the user") for a listing and -1 for a size.
    QMutexLocker lock(&_handshake->mutex);
    // Set under the mutex together with dropping the pointers, so a slot that runs later finds the
    // flag and leaves before it touches a result the discovery thread may have deleted.
    _handshake->aborted = true;
    _currentDiscoveryDirectoryResult = nullptr;
    _currentGetSizeResult = nullptr;
    _handshake->condition.wakeAll();
}

}
