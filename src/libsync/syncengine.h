#pragma once

#include "account.h"
#include "checksums.h"
#include "excludedfiles.h"
#include "obrisksynclib.h"
#include "progressdispatcher.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "trevl.h"
#include "utility.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMap>
#include <QMultiMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <set>

// Whether the sync core reads the whole local tree or only the listed paths.
enum LocalDiscoveryStyle {
    FullScan = 0,
    ListedPathsOnly = 1, // the listed paths and their ancestors; the rest comes from the journal
};

// What the engine asks of the program once a run has ended.
enum AnotherSyncNeeded {
    NoFollowUp = 0,
    FollowUpSoon = 1, // schedule the folder again soon
    FollowUpLater = 2, // retry periodically: the folder is missing or the disk nearly full
};

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcEngine)

    class SyncJournalDb;
class SyncFileStatusTracker;
class DiscoveryMainThread;
class VerdanePropagator;

/**
 * Runs the sync passes of one sync folder: discovery on its own thread, then, on the GUI thread,
 * reconcile, the tree walk into sync items, checks, ordering and propagation, and the clean-up
 * of the journal at the end. One run at a time in the whole process.
 */
class OBRISKSYNC_EXPORT SyncEngine : public QObject {
    Q_OBJECT
public:
    SyncEngine(AccountPtr account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal);
    ~SyncEngine() override;

    static QString trevlErrorToString(trevl_status_codes_e code);

    Q_INVOKABLE void startSync();
    void abort();

    void setNetworkLimits(int upload, int download);
    void setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QByteArray> paths = {});
    // path is folder-relative UTF-8 without leading or trailing "/"; "" is the root.
    bool shouldDiscoverLocally(const QByteArray &path) const;
    bool wasFileTouched(const QString &fn) const;

    AccountPtr account() const;
    bool isSyncRunning() const { return _syncRunning; }
    AnotherSyncNeeded anotherSyncNeeded() const { return _anotherSyncNeeded; }
    LocalDiscoveryStyle lastLocalDiscoveryStyle() const { return _lastLocalDiscoveryStyle; }
    ExcludedFiles &excludedFiles() { return *_excludedFiles; }
    SyncFileStatusTracker &syncFileStatusTracker() { return *_syncFileStatusTracker; }
    SyncOptions syncOptions() const { return _syncOptions; }
    void setSyncOptions(const SyncOptions &options) { _syncOptions = options; }
    void setIgnoreHiddenFiles(bool ignore);
    bool ignoreHiddenFiles() const;
    QString localPath() const { return _localPath; }
    SyncJournalDb *journal() const { return _journal; }

    // A run of any engine of this process is in progress.
    static bool s_anySyncRunning;
    // Files younger than this (ms) are not uploaded yet; handed to the propagator of each run
    // with its options, and read by the program.
    static qint64 minimumFileAgeForUpload;

    // What one walk makes of a core record: the item for its path, and what the record tells the
    // run beyond the item.
    struct WalkedRecord {
        enum Outcome {
            Disagreement, // both walks want to act on the path; the item is neutralised
            Unchanged, // nothing to propagate; the item is kept only if the other walk stored it
            MetadataOnly, // the content is the same on both sides; only the journal record changes
            Propagate, // the item goes into the run's list
        };
        Outcome outcome = Unchanged;
        QString key; // the path the run's list holds the item under
        // Null for an unchanged entry no walk stored an item for; seenPath is then its path.
        SyncFileItemPtr item;
        QByteArray seenPath;
        QString renameTarget; // seen as well, when not empty
        bool temporarilyUnavailable = false;
        bool unchangedFile = false; // a file that stays as it is on the server
        bool removal = false;
        bool renamedFolder = false; // a folder renamed: the paths below it follow
        bool backInTime = false; // the server's file is much older than the local one
        bool forwardInTime = false;
        bool checkBlacklist = false;
    };
    // The item the walks stored so far under a path (the key of a record), or null.
    using ItemLookup = std::function<SyncFileItemPtr(const QString &key)>;
    // Records in, item out: the record of one walk, the record of the same path on the other side
    // (or null), and the items the walks stored so far, of which nothing is changed. A record
    // with an instruction of its own gives the item its ETag, file id and checksum header and is
    // left without those of them it owned: nothing reads them there again.
    static WalkedRecord treewalkFile(trevl_file_stat_t &file, const trevl_file_stat_t *other, bool remote,
        const ItemLookup &itemSoFar, bool uploadConflictFiles);

    // Steps of a run, reachable for the core's walks and for tests; they need the state of a run.
    int walkRecord(trevl_file_stat_t *file, trevl_file_stat_t *other, bool remote);
    bool checkErrorBlacklisting(SyncFileItem &item);
    QString adjustRenamedPath(const QString &original) const;
    void checkForPermission(SyncFileItemVector &syncItems);
    // A local copy whose encrypted server file is still there but lost its plain name stays.
    void keepFilesWithUnreadableEncryptedNames(SyncFileItemVector &syncItems);
    RemotePermissions getPermissions(const QString &file) const;
    static void restoreOldFiles(SyncFileItemVector &syncItems);
    // Type changes, then removals, then the rest, each in item order; fills the group values.
    static void orderItems(
        SyncFileItemVector &syncItems, bool *hasTypeChange, int *typeChangeEnd, bool *hasRemoval, int *removalEnd);
    // The items the walks of the current run stored, in the order they were stored; empty between
    // runs and once the run's list went to propagation.
    const SyncFileItemVector &walkedItems() const;
    trevl_s *trevlContext() const { return _trevl_ctx.get(); }

    // Test seams: the clock of the blacklist check (UTC seconds since the epoch), and the tree
    // walks of the core.
    void setClockForTesting(std::function<qint64()> now) { _now = std::move(now); }
    // Called with every new propagator before it starts, e.g. to give it a recording job factory.
    void setPropagatorSetupForTesting(std::function<void(VerdanePropagator *)> setup)
    {
        _propagatorSetup = std::move(setup);
    }
    // A fresh state of a run without starting one, for tests that drive the steps of a run.
    void beginRunForTesting() { beginRun(); }
    void setTreeWalkersForTesting(std::function<int(trevl_s *, const trevl_treewalk_fn &)> localWalk,
        std::function<int(trevl_s *, const trevl_treewalk_fn &)> remoteWalk);

signals:
    void trevlUnavailable();
    void rootEtag(const QString &etag);
    // The ordered, checked list just before propagation; handlers may change it.
    void aboutToPropagate(Brelo::SyncFileItemVector &items);
    void itemCompleted(const Brelo::SyncFileItemPtr &item);
    void transmissionProgress(const Brelo::ProgressInfo &progress);
    void syncError(const QString &message, Brelo::ErrorCategory category = Brelo::General);
    // Once for every accepted start and for every refused one.
    void finished(bool success);
    void started();
    // Asked directly on the GUI thread; the handler answers through the flag.
    void aboutToRemoveAllFiles(Brelo::SyncFileItem::Direction direction, bool *cancel);
    void aboutToRestoreBackup(bool *restore);
    void newBigFolder(const QString &folder, bool isExternal);
    void newSystemShareFolder(const QString &folder);
    void newExternalFolder(const QString &folder);
    void seenLockedFile(const QString &fileName);

private slots:
    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QString &etag);
    void slotNewItem(const Brelo::SyncFileItemPtr &item);
    void slotItemCompleted(const Brelo::SyncFileItemPtr &item);
    void slotFinished(bool success);
    void slotProgress(const Brelo::SyncFileItem &item, quint64 curent);
    void slotDiscoveryJobFinished(int updateResult);
    void slotCleanPollsJobAborted(const QString &error);
    void slotAddTouchedFile(const QString &fn);
    void slotClearTouchedFiles();
    void slotSummaryError(const QString &message);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();

private:
    struct RunState;

    void beginRun();
    void continueAfterPolls();
    void startDiscovery(const QStringList &selectiveSyncBlackList);
    void abortDiscovery();
    QByteArray serverDataFingerprint() const;
    void handleSyncError(trevl_s *ctx, const char *state);
    void failWith(const QString &message);
    void finalize(bool success);
    void trevlError(const QString &message);
    void reportOnce(const QString &message, ErrorCategory category);
    bool walkTrees();
    // The journal part of a metadata-only change; false when it could not be written.
    bool writeMetadata(bool remote, const SyncFileItemPtr &item);
    void rejectInvalidFileNames(SyncFileItemVector &syncItems);
    qint64 nowForBlacklist() const;

    void deleteStaleDownloadInfos(const SyncFileItemVector &syncItems);
    void deleteStaleUploadInfos(const SyncFileItemVector &syncItems);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems);
    void conflictRecordMaintenance();

    AccountPtr _account;
    std::unique_ptr<trevl_s> _trevl_ctx;
    bool _syncRunning = false;
    QString _localPath;
    QString _remotePath;
    SyncJournalDb *_journal;
    // What belongs to one run: made at its start, dropped at its end; null between runs.
    std::unique_ptr<RunState> _run;
    QThread _thread;
    std::unique_ptr<ProgressInfo> _progressInfo;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    std::unique_ptr<SyncFileStatusTracker> _syncFileStatusTracker;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _syncOptions;
    std::unique_ptr<TrevlChecksumHook> _checksum_hook;
    AnotherSyncNeeded _anotherSyncNeeded = NoFollowUp;
    QMultiMap<QElapsedTimer, QString> _touchedFiles;
    QTimer _clearTouchedFilesTimer;
    LocalDiscoveryStyle _lastLocalDiscoveryStyle = FullScan;
    LocalDiscoveryStyle _localDiscoveryStyle = FullScan;
    std::set<QByteArray> _localDiscoveryPaths;
    // Nothing writes the blacklist while the walks run: when it was empty at their start, no
    // item of theirs needs a look of its own.
    bool _blacklistEmptyForWalk = false;

    std::function<qint64()> _now;
    std::function<int(trevl_s *, const trevl_treewalk_fn &)> _localTreeWalk;
    std::function<int(trevl_s *, const trevl_treewalk_fn &)> _remoteTreeWalk;
    std::function<void(VerdanePropagator *)> _propagatorSetup;
};

}
