#pragma once

// Remote discovery of a sync run. The sync core's update phase runs on the engine's discovery
// thread and asks for every remote directory listing and folder size through hooks; the network
// jobs that answer live on the GUI thread. DiscoveryJob (discovery thread) posts each request to
// DiscoveryMainThread (GUI thread) and waits for the answer on a shared handshake.

#include "obrisksynclib.h"
#include "remotepermissions.h"
#include "syncoptions.h"
#include "trevl.h"
#include "trevlstringarena.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class QNetworkReply;

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

    class Account;
using AccountPtr = QSharedPointer<Account>;
class LsColJob;
class DiscoveryJob;
class PropfindJob;

// The entries of one listed folder. Their names borrow from the listing's own store, so the store
// goes wherever the records go; the core gets names of its own when it takes a record over.
// Names in one store cost no heap block each, and the store goes in large blocks at the end, where
// names of their own would leave small holes among the strings the items keep. The ETags, file
// ids and checksums own their bytes from the start: the walk frees them as it copies them into
// the items, and the items take the room they leave (a store for them, or copies made once the
// reply is parsed, would leave a second copy or holes the items do not fit).
struct ListedRecords {
    std::deque<trevl_file_stat_t> records;
    std::unique_ptr<TrevlCore::StringArena> names = std::make_unique<TrevlCore::StringArena>();
};

// The answer to one directory request; the core uses it as its directory handle.
struct OBRISKSYNC_EXPORT DiscoveryDirectoryResult {
    QString path;
    QString msg;
    int code = EIO;
    ListedRecords list;
};

/**
 * What both threads share for one run. The GUI thread writes an answer and sets `answered` only
 * while holding the mutex and only while `aborted` is false; once `aborted` is set no request is
 * served any more and the discovery thread no longer waits. Both sides hold it by shared pointer,
 * so neither depends on the other object's lifetime.
 */
struct OBRISKSYNC_EXPORT DiscoveryHandshake {
    QMutex mutex;
    QWaitCondition condition;
    bool answered = false;
    bool aborted = false;
    // The GUI thread is using the waiting DiscoveryJob outside the mutex (it emits progress): the
    // discovery thread stays in its wait, so the job outlives that use, whatever happens meanwhile.
    bool serving = false;
};

// Whether path (no trailing "/") is in a sorted list of folder paths ending in "/", or below one
// of them. The single entry "/" stands for every path.
OBRISKSYNC_EXPORT bool findPathInList(const QStringList &list, const QString &path);

// The core's error number for a failed listing's HTTP status (and reason phrase for 503).
OBRISKSYNC_EXPORT int get_errno_from_http_errcode(int err, const QString &reason);

// Fills a record from the properties of one listed entry.
OBRISKSYNC_EXPORT void propertyMapToFileStat(const QMap<QString, QString> &map, trevl_file_stat_t *file_stat);

/**
 * Lists one remote directory into core records (GUI thread). Finishes with finishedWithResult() or
 * finishedWithError(errno, message) and then deletes itself.
 */
class OBRISKSYNC_EXPORT DiscoverySingleDirectoryJob : public QObject {
    Q_OBJECT
public:
    explicit DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    ~DiscoverySingleDirectoryJob() override;

    // The first listing of a run also asks for the data fingerprint.
    void setIsRootPath() { _isRootPath = true; }
    void start();
    void abort();

    ListedRecords takeResults() { return std::move(_results); }
    QByteArray dataFingerprint() const { return _dataFingerprint; }

signals:
    void firstDirectoryPermissions(Brelo::RemotePermissions);
    void etagConcatenation(const QString &);
    void etag(const QString &);
    void finishedWithResult();
    void finishedWithError(int trevlErrnoCode, const QString &msg);
    // An entry of this folder whose name no local file can have: it is left out of the listing.
    void entryLeftOut(const QByteArray &name);

private slots:
    void directoryListingIteratedSlot(const QString &name, const QMap<QString, QString> &properties);
    void directoryListingEntryLeftOutSlot(const QByteArray &name);
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *reply);

private:
    void setError(const QString &error);
    void finishWithResult();
    // Gives the files of an end-to-end encrypted folder their plain names from its metadata;
    // false when the metadata cannot be read completely.
    bool applyEncryptedNames(const QJsonDocument &json);

    ListedRecords _results;
    QString _subPath;
    QString _etagConcatenation;
    QString _firstEtag;
    AccountPtr _account;
    bool _ignoredFirst = false;
    bool _isRootPath = false;
    bool _joinEtags = false;
    bool _isExternalStorage = false;
    QString _error;
    QPointer<LsColJob> _lsColJob;
    QByteArray _dataFingerprint;
    // Decoded path of the listing request, the prefix every entry name is cut from.
    QString _listedPath;
    bool _isE2eEncrypted = false;
    QByteArray _folderNumericId;
};

/**
 * The discovery thread's side of a run: installs the core hooks, runs the update phase and decides
 * the selective-sync questions. Made on the GUI thread, moved to the discovery thread, started
 * through the event loop; emits finished() once and then deletes itself.
 */
class OBRISKSYNC_EXPORT DiscoveryJob : public QObject {
    Q_OBJECT
    friend class DiscoveryMainThread;

public:
    explicit DiscoveryJob(trevl_s *ctx, QObject *parent = nullptr);

    // Selective sync: sorted folder paths ending in "/"; the white list grows during the run.
    QStringList _selectiveSyncBlackList;
    QStringList _selectiveSyncWhiteList;
    SyncOptions _syncOptions;

    Q_INVOKABLE void start();

    // Core hooks; the user data is the DiscoveryJob.
    static bool isInSelectiveSyncBlackListCallback(void *data, const QByteArray &path);
    static bool checkSelectiveSyncNewFolderCallback(
        void *data, const QByteArray &path, Brelo::RemotePermissions remotePerm, const QByteArray &owner);
    static void update_job_update_callback(bool local, const char *dirUrl, void *userdata);
    static trevl_vio_handle_t *remote_vio_opendir_hook(const char *url, void *userdata);
    static bool remote_vio_readdir_hook(trevl_vio_handle_t *dhandle, trevl_file_stat_t *into, void *userdata);
    static void remote_vio_closedir_hook(trevl_vio_handle_t *dhandle, void *userdata);
    static void remote_prefetch_hook(const std::vector<trevl_prefetch_candidate> &folders, void *userdata);

    std::shared_ptr<DiscoveryHandshake> handshake() const { return _handshake; }

    // The clock of the folder-progress throttle, in milliseconds (default: a monotonic clock), so
    // that tests step it instead of racing the real one. Set before the run starts.
    void setProgressClockForTesting(const std::function<qint64()> &clock) { _progressClock = clock; }

signals:
    void finished(int result);
    void folderDiscovered(bool local, QString folderUrl);
    void doOpendirSignal(QString url, Brelo::DiscoveryDirectoryResult *);
    void doGetSizeSignal(const QString &path, qint64 *result);
    // Folders (relative paths) the core is about to list, in its order; a hint, never waited for.
    // Those also in bySize are new folders the core lists only when their size is below limit.
    void doPrefetchSignal(const QStringList &paths, const QStringList &bySize, qint64 limit);
    void newBigFolder(const QString &folder, bool isExternal);
    void newSystemShareFolder(const QString &folder);
    void newExternalFolder(const QString &folder);

private:
    bool isInSelectiveSyncBlackList(const QByteArray &path) const;
    bool checkSelectiveSyncNewFolder(const QByteArray &path, RemotePermissions remotePerm, const QByteArray &owner);
    // How the new-folder question will be answered, as far as it is known before it is asked:
    // the folder is let in without asking anyone, or by its size alone, or otherwise (a signal
    // decides). Only folders of the first two kinds are fetched ahead.
    enum class NewFolderAnswer { Listed, BySize, Other };
    NewFolderAnswer newFolderAnswer(
        const QByteArray &path, RemotePermissions remotePerm, const QByteArray &owner) const;
    // Waits, with the handshake mutex held, until the open request is answered or no request is
    // served any more. True when answered.
    bool waitForAnswer();
    // Marks the run aborted for the handshake; the mutex must be held.
    void giveUpLocked();

    trevl_s *_trevl_ctx;
    std::function<qint64()> _progressClock;
    qint64 _lastProgressCallMs = -1; // -1: no folder reported yet
    std::shared_ptr<DiscoveryHandshake> _handshake;
};

/**
 * The GUI thread's side of a run: answers the discovery thread's directory and size requests
 * with network jobs and wakes it. abort(), and the destruction of this object, release a waiting
 * discovery thread and make it answer every later request at once with an error.
 *
 * Listings the core announced are fetched ahead, a few at a time, and kept until the core asks
 * for them: it still gets every listing in its own order, an error only when it asks for that
 * folder, and only a bounded number of listings is held unasked.
 */
class OBRISKSYNC_EXPORT DiscoveryMainThread : public QObject {
    Q_OBJECT
public:
    explicit DiscoveryMainThread(const AccountPtr &account, QObject *parent = nullptr);
    ~DiscoveryMainThread() override;

    void setupHooks(DiscoveryJob *discoveryJob, const QString &pathPrefix);
    void abort();

    QByteArray dataFingerprint() const { return _dataFingerprint; }

signals:
    void etag(const QString &);
    void etagConcatenation(const QString &);
    // A server entry left out of the run because no local file can have its name; the path is
    // relative to the sync folder, with any NUL shown as "\0".
    void entryLeftOut(const QString &path);

public slots:
    void doOpendirSlot(const QString &url, Brelo::DiscoveryDirectoryResult *);
    void doGetSizeSlot(const QString &path, qint64 *result);
    void doPrefetchSlot(const QStringList &paths, const QStringList &bySize, qint64 limit);
    // The answers of the folder size queries, asked by the core or ahead of it.
    void slotGetSizeFinishedWithError();
    void slotGetSizeResult(const QVariantMap &);

public:
    // Listings and folder sizes fetched ahead: at most this many in flight (the connections Qt
    // opens to a host)...
    static const int s_maxListingsInFlight = 6;
    // ...and this many held, in flight or done but not yet asked for.
    static const int s_maxListingsHeld = 32;
    int listingsStarted() const { return int(_listings.size()); }
    int listingsInFlight() const;
    int sizesInFlight() const;

private:
    // One listing started, finished or not; answered to the core when it asks for its path.
    struct Listing {
        QPointer<DiscoverySingleDirectoryJob> job;
        bool done = false;
        int code = EIO;
        QString msg;
        ListedRecords list;
        RemotePermissions firstPermissions;
        QString etag;
        QString etagConcatenation;
        QByteArray dataFingerprint;
        // Entries no local file can have, told when the core takes this listing.
        QStringList leftOut;
    };

    // One folder size asked for, answered or not; -1 when the query failed.
    struct SizeQuery {
        QPointer<PropfindJob> job;
        bool done = false;
        qint64 size = -1;
    };

    QString fullPathOf(const QString &relative) const;
    void startSizeQuery(const QString &fullPath);
    // The folder a size query was sent for; empty when its answer is no longer wanted.
    QString sizeQueryPath(const QObject *job) const;
    void sizeFinished(const QString &fullPath, qint64 size);
    // Answers the waiting core with the size of _wantedSizePath once it is known.
    void answerWantedSize();
    // Sets the answer flag and wakes the discovery thread; the mutex must be held.
    void wakeLocked();
    Listing &startListing(const QString &fullPath);
    // Forgets a listing the core will not ask for; one in flight is aborted.
    void dropListing(const QString &fullPath);
    void listingFinished(const QString &fullPath, int code, const QString &msg);
    // Answers the waiting core with the listing of _wantedPath once it is done.
    void answerWanted();
    void startListingsAhead();

    QPointer<DiscoveryJob> _discoveryJob;
    std::map<QString, Listing> _listings;
    // Announced folders the core has not asked for yet, in the order it will ask for them.
    std::deque<QString> _ahead;
    // The folder the core waits for, while _waitsForListing. The root of a folder synced from the
    // server's top has an empty path too: emptiness cannot tell that the core waits for none.
    QString _wantedPath;
    bool _waitsForListing = false;
    // Announced new folders that the core lists only when their size is below _sizeLimit, and
    // the sizes asked for and not yet answered to the core.
    std::set<QString> _bySize;
    std::map<QString, SizeQuery> _sizes;
    qint64 _sizeLimit = -1;
    // The folder whose size the core waits for; empty when it waits for none.
    QString _wantedSizePath;
    bool _rootStarted = false;
    QString _pathPrefix;
    AccountPtr _account;
    DiscoveryDirectoryResult *_currentDiscoveryDirectoryResult = nullptr;
    qint64 *_currentGetSizeResult = nullptr;
    bool _firstFolderProcessed = false;
    QByteArray _dataFingerprint;
    std::shared_ptr<DiscoveryHandshake> _handshake;
    trevl_s *_trevl_ctx = nullptr;
};

}

Q_DECLARE_METATYPE(Brelo::DiscoveryDirectoryResult *)
