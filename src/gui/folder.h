#pragma once

#include "accountstate.h"
#include "folderdefinition.h"
#include "folderwatcher.h"
#include "networkjobs.h"
#include "progressdispatcher.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncresult.h"
#include "syncrunfilelog.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <set>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

/**
 * One sync connection: a local directory paired with a remote folder of one account. Owns the
 * journal, the engine and the run log of that pair, prepares and starts each run and turns the
 * engine's outcome into the folder's sync result. When to run is the folder manager's decision.
 */
class Folder : public QObject {
    Q_OBJECT
public:
    typedef QMap<QString, Folder *> Map;

    // The kind of a tray message about a finished run.
    enum LogStatus {
        LogRemoved,
        LogRenamed,
        LogMoved,
        LogNew,
        LogError,
        LogConflict,
        LogUpdated,
        LogLocked,
    };

    Folder(const FolderDefinition &definition, AccountState *accountState, QObject *parent = nullptr);
    ~Folder() override;

    QString alias() const { return _definition.alias; }
    // The canonical local directory, ending in "/".
    QString path() const { return _canonicalLocalPath; }
    QString cleanPath() const;
    QString remotePath() const { return _definition.targetPath; }
    QUrl remoteUrl() const;
    QString shortGuiLocalPath() const;
    QString shortGuiRemotePathOrAppName() const;
    const FolderDefinition &definition() const { return _definition; }

    bool syncPaused() const { return _definition.paused; }
    void setSyncPaused(bool paused);
    bool canSync() const;
    virtual bool isBusy() const;
    SyncResult syncResult() const { return _syncResult; }
    void setSyncState(SyncResult::Status state);
    bool ignoreHiddenFiles() const { return _definition.ignoreHiddenFiles; }
    void setIgnoreHiddenFiles(bool ignore) { _definition.ignoreHiddenFiles = ignore; }
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }
    // The pending or running remote change poll; null when none.
    RequestEtagJob *etagJob() const { return _requestEtagJob; }
    QString lastEtag() const { return _lastEtag; }

    AccountState *accountState() const { return _accountState.data(); }
    SyncJournalDb &journalDatabase() { return _journal; }
    SyncEngine &engine() { return *_engine; }
    qint64 msSinceLastSyncDone() const { return _timeSinceLastSyncDone.elapsed(); }
    qint64 lastSyncDurationMs() const { return _lastSyncDuration; }
    int failedSyncsInARow() const { return _consecutiveFailingSyncs; }
    int followUpSyncsInARow() const { return _consecutiveFollowUpSyncs; }

    void saveToSettings() const;
    void removeFromSettings() const;
    void setSaveBackwardsCompatible(bool save) { _saveBackwardsCompatible = save; }

    // Called when the folder manager queues the folder.
    void prepareToSync();
    bool reloadExcludes();
    bool isFileExcludedAbsolute(const QString &fullPath) const;
    bool isFileExcludedRelative(const QString &relativePath) const;
    void setDirtyNetworkLimits();
    void scheduleThisFolderSoon();
    void registerFolderWatcher();

    // Deletes the journal database and its companion files; never a synced user file.
    virtual void wipe();
    void showSyncResultPopup();
    void createGuiLog(const QString &filename, LogStatus status, int count, const QString &renameTarget = QString());

    // The settling delay before a folder asks to be scheduled, for folders made from now on;
    // nullopt restores the default.
    static void setScheduleSelfDelayForTesting(std::optional<std::chrono::milliseconds> delay);
    // Forgets the once-per-process full local discovery interval, so the next run reads it again.
    static void resetFullLocalDiscoveryIntervalForTesting();

signals:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const Brelo::SyncResult &result);
    void progressInfo(const Brelo::ProgressInfo &progress);
    void syncPausedChanged(Brelo::Folder *folder, bool paused);
    void canSyncChanged();
    // A watched local path really changed (not only touched by the folder's own run).
    void watchedFileChangedExternally(const QString &path);
    // The folder wants to be scheduled (settled local changes, a requested follow-up run); the
    // folder manager connects this to its scheduling.
    void scheduleThisFolderRequested(Brelo::Folder *folder);
    // A big remote folder went onto the undecided list (folder-relative, ending in "/").
    void newBigFolderDiscovered(const QString &path);

public slots:
    void slotTerminateSync();
    void startSync(const QStringList &pathList = QStringList());
    int downloadInfoCount();
    int slotWipeErrorBlacklist();
    int errorBlackListEntryCount();

    void slotWatchedPathChanged(const QString &path);
    void slotRunEtagJob();
    void etagRetreived(const QString &etag);
    void etagRetreivedFromSyncEngine(const QString &etag);
    void slotAboutToRemoveAllFiles(Brelo::SyncFileItem::Direction direction, bool *cancel);
    void slotAboutToRestoreBackup(bool *restore);
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal);
    void slotNewSystemShareFolderDiscovered(const QString &path);
    void slotNewExternalFolderDiscovered(const QString &path);
    int slotDiscardDownloadProgress();

private slots:
    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void slotSyncError(const QString &message, Brelo::ErrorCategory category = Brelo::General);
    void slotTrevlUnavailable();
    void slotTransmissionProgress(const Brelo::ProgressInfo &progress);
    void slotItemCompleted(const Brelo::SyncFileItemPtr &item);
    void slotEmitFinishedDelayed();
    void slotLogPropagationStart();
    void slotScheduleThisFolder();
    void slotNextSyncFullLocalDiscovery();
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void slotWatcherUnreliable(const QString &message);

private:
    void checkLocalPath();
    void warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QStringRef &relativePath);
    void setSyncOptions();
    void decideLocalDiscovery();
    // Puts the folder entry on the black list unless the user already decided about it; false
    // when the lists could not be read.
    bool blackListUndecidedFolder(const QString &folderEntry);

    AccountStatePtr _accountState;
    FolderDefinition _definition;
    QString _canonicalLocalPath;
    SyncResult _syncResult;
    std::unique_ptr<SyncEngine> _engine;
    bool _trevlUnavailable = false;
    QElapsedTimer _timeSinceLastSyncDone;
    QElapsedTimer _timeSinceLastSyncStart;
    QElapsedTimer _timeSinceLastFullLocalDiscovery;
    qint64 _lastSyncDuration = 0;
    int _consecutiveFailingSyncs = 0;
    int _consecutiveFollowUpSyncs = 0;
    SyncJournalDb _journal;
    std::unique_ptr<SyncRunFileLog> _fileLog;
    QTimer _scheduleSelfTimer;
    bool _saveBackwardsCompatible = false;
    std::unique_ptr<FolderWatcher> _folderWatcher;
    // The folder manager queued the folder while it ran: the result is reset at the next start
    // instead of under the running pass.
    bool _runAgainAfterwards = false;
    // From startSync to the end of the run, also while the engine's start is still queued.
    bool _runInProgress = false;
    // The engine's start is queued; a terminate meanwhile ends the run there instead.
    bool _engineStartPending = false;
    bool _terminatedBeforeStart = false;
    std::set<QByteArray> _localDiscoveryPaths;
    std::set<QByteArray> _previousLocalDiscoveryPaths;
    QPointer<RequestEtagJob> _requestEtagJob;
    QString _lastEtag;
};

}
