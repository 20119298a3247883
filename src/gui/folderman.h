#pragma once

#include "accountstate.h"
#include "folder.h"
#include "folderdefinition.h"
#include "navigationpanehelper.h"
#include "syncengine.h"
#include "syncjournalfilerecord.h"
#include "syncresult.h"

#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

class LockWatcher;
class RequestEtagJob;
class SocketApi;
class SyncResult;

/**
 * Owner of every sync folder of the process: loads the definitions of every account, adds and
 * removes folders, answers lookups by alias and local path, and decides when each folder syncs.
 * Exactly one sync run is active at a time; the pause before the next one grows with the
 * duration of the last. Remote ETag checks of all folders also run one at a time.
 */
class FolderMan : public QObject {
    Q_OBJECT
public:
    // Why the 5 s tick wants a folder synced.
    enum class TimeReason {
        None,
        Forced, // the force-sync interval has passed
        Retry, // recent failures or a later follow-up the engine asked for
    };

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    static FolderMan *instance();

    Folder::Map map() const { return _folderMap; }
    Folder *folder(const QString &alias) const;
    Folder *folderForPath(const QString &path) const;
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &acc) const;

    // Every definition of every given account (in that order); the parameterless form loads
    // those of every registered account.
    int setupFolders();
    int setupFolders(const QList<AccountStatePtr> &accounts);
    // The per-folder files of very old versions, all belonging to firstAccount (may be null).
    int setupFoldersMigration(AccountState *firstAccount);

    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    void removeFolder(Folder *folder);
    static bool ensureJournalGone(const QString &journalDbFile);
    int unloadAndDeleteAllFolders();

    QList<QVariant> syncFolderList() const;
    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);
    NavigationPaneHelper &navigationPaneHelper() { return _navigationPaneHelper; }
    LockWatcher &lockWatcher() { return *_lockWatcher; }
    SocketApi *socketApi() const { return _socketApi.get(); }

    // Scheduling.
    void scheduleFolder(Folder *folder);
    void scheduleFolderNext(Folder *folder);
    void scheduleAllFolders();
    QQueue<Folder *> scheduleQueue() const { return _scheduledFolders; }
    Folder *currentSyncFolder() const { return _currentSyncFolder; }
    void startScheduledSyncSoon();
    // Every disable must be matched by an enable before queued runs start again, so one caller's
    // enable cannot undo another's disable.
    void setSyncEnabled(bool enabled);
    bool syncEnabled() const { return _syncDisabledCount == 0; }
    void terminateSyncProcess();
    void setDirtyProxy();
    void setDirtyNetworkLimits();
    void restartApplication();
    bool isStartSyncTimerActive() const { return _startScheduledSyncTimer.isActive(); }
    int startSyncTimerInterval() const { return _startScheduledSyncTimer.interval(); }

    // The pause before the next queued run after a run of lastSyncDurationMs that ended
    // msSinceLastSyncDone ago; at least 1 ms.
    static qint64 pauseBeforeNextSync(qint64 lastSyncDurationMs, qint64 msSinceLastSyncDone);
    static TimeReason timeScheduleReason(
        qint64 msSinceLastSyncDone, int failedSyncsInARow, AnotherSyncNeeded followUp, qint64 forceSyncIntervalMs);

    // Local folder paths for a new sync folder. Empty when the path may become one, else why not.
    QString checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl = QUrl()) const;
    QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl) const;
    QString getBackupName(QString fullPathName) const;
    // Moves a non-empty localFolder aside as a backup and puts an empty one in its place. A run of
    // the folder there is stopped and awaited first.
    bool startFromScratch(const QString &localFolder);
    // How long startFromScratch waits for a stopped run to end; tests shorten it.
    static void setRunEndTimeoutMs(int ms) { s_runEndTimeoutMs = ms; }

    // Tray summaries.
    static void trayOverallStatus(
        const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    static QString trayTooltipStatusString(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused);

    static QString escapeAlias(const QString &alias) { return FolderDefinition::escapeAlias(alias); }
    static QString unescapeAlias(const QString &alias) { return FolderDefinition::unescapeAlias(alias); }

signals:
    void folderSyncStateChange(Brelo::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const Brelo::Folder::Map &map);
    void wipeDone(Brelo::AccountState *account, bool success);

public slots:
    void slotAccountStateChanged();
    void slotScheduleAppRestart();
    void slotSyncOnceFileUnlocks(const QString &path);
    void slotScheduleETagJob(const QString &alias, Brelo::RequestEtagJob *job);
    void slotWipeFolderForAccount(Brelo::AccountState *accountState);
    void slotWipeDatabaseForAccount(Brelo::AccountState *accountState);
    void slotRemoveFoldersForAccount(Brelo::AccountState *accountState);
    void slotScheduleFolderByTime();
    void slotEtagPollTimerTimeout();

private slots:
    void slotFolderSyncPaused(Brelo::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const Brelo::SyncResult &result);
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *object);
    void slotStartScheduledFolderSync();
    void slotForwardFolderSyncStateChange();
    void slotWatchedFileUnlocked(const QString &path);
    void slotScheduleFolderRequested(Brelo::Folder *folder);

private:
    void setupFoldersHelper(QSettings &settings, AccountStatePtr account, bool backwardsCompatible);
    Folder *setupFolderFromOldConfigFile(const QString &file, AccountState *accountState);
    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState);
    void unloadFolder(Folder *folder);
    void registerFolderWithSocketApi(Folder *folder);
    QList<Folder *> foldersOfAccount(const AccountState *accountState) const;
    // Takes the folder out of the registry and the configuration and deletes it; a running one
    // only after its run has finished. With removeLocalData its local directory goes as well.
    // otherPaths are the clean local paths of the other registered folders: a local directory
    // that one of them shares or contains is kept, and their trees are never entered.
    bool disposeFolder(Folder *folder, bool removeLocalData, const QStringList &otherPaths = {});
    // Deletes what the journal knew below root, never through a symbolic link nor into another
    // registered folder; false when a known entry stays.
    static bool removeKnownLocalData(
        const QString &root, const QVector<SyncJournalFileRecord> &records, const QStringList &otherPaths);
    bool sharesLocalPath(const Folder *folder) const;
    void onceFinished(Folder *folder, std::function<void()> action);
    // True when the account's run was stopped and slot will be called again after it.
    bool deferWhileAccountRuns(AccountState *accountState, void (FolderMan::*slot)(AccountState *));

    static FolderMan *_instance;
    static int s_runEndTimeoutMs;

    QSet<Folder *> _disabledFolders;
    Folder::Map _folderMap;
    QString _folderConfigPath;
    Folder *_currentSyncFolder = nullptr;
    QPointer<Folder> _lastSyncFolder;
    int _syncDisabledCount = 0;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    std::unique_ptr<LockWatcher> _lockWatcher;
    std::unique_ptr<SocketApi> _socketApi;
    QTimer _timeScheduler;
    QQueue<Folder *> _scheduledFolders;
    QTimer _startScheduledSyncTimer;
    NavigationPaneHelper _navigationPaneHelper;
    bool _appRestartRequired = false;
    // The last state each account reported: a repeated Connected report is not a reconnection.
    QMap<const AccountState *, int> _reportedAccountStates;
};

}
