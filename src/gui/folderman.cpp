/*
 * Keeps the configured sync folders in a map keyed by alias and starts their runs one at a time.
 * Definitions come from the account settings, or from older config files when no account group
 * exists, and addFolderInternal turns each into a connected Folder. Requests to sync enter
 * _scheduledFolders; a single-shot timer takes the next one, makes it _currentSyncFolder, and its
 * finish signal clears that and arms the timer again. Removal and wiping work around a run in
 * progress, because journal and files are in use until it ends. The last part checks and prepares
 * local directories for new folders.
 */
#include "folderman.h"

#include "abstractcredentials.h"
#include "accountmanager.h"
#include "configfile.h"
#include "filesystembase.h"
#include "folderprompts.h"
#include "lockwatcher.h"
#include "networkjobs.h"
#include "sharemanager.h"
#include "socketapi.h"
#include "syncfilestatustracker.h"
#include "syncresult.h"
#include "traystatus.h"
#include "utility.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Brelo {

// QtInfoMsg is the lowest level enabled by default, so the qCDebug lines in this category stay
// silent until logging rules turn them on.
Q_LOGGING_CATEGORY(lcFolderMan, "pellarin.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

namespace {
    // Settings groups below each account id. Folders from the first are loaded with
    // backwardsCompatible true, those from the second with false, and a folder must be saved back
    // into the group it came from.
    const char foldersC[] = "Folders";
    const char multifoldersC[] = "Multifolders";
    // How often the time conditions are checked, not how often folders sync. A threshold in
    // timeScheduleReason can therefore be noticed up to five seconds after it has passed.
    const int timeSchedulerIntervalMs = 5000;

    // Path comparisons for local folders take their case rule from here: where the file system
    // only preserves case, "/Data/Sync" and "/data/sync" name the same directory and have to
    // match.
    Qt::CaseSensitivity fsCaseSensitivity()
    {
        return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    }

    // Only logs; execution continues. A caller that cannot go on after a failed condition has to
    // return by itself, as slotFolderCanSyncChanged does.
    void assertLine(const char *condition, int line)
    {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", condition, __FILE__, line);
    }
}

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
    , _lockWatcher(new LockWatcher)
    , _navigationPaneHelper(this)
{
    if (_instance)
        assertLine("!_instance", __LINE__);
    _instance = this;
    setUpdateFolderSource([this] { return map(); });
    // Registering the type under this name lets a folder map travel as an argument through queued
    // signal connections.
    qRegisterMetaType<Folder::Map>("Brelo::Folder::Map");

    _socketApi.reset(new SocketApi);

    const auto pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << pollInterval.count() << "msec";
    _etagPollTimer.setInterval(int(pollInterval.count()));
    connect(&_etagPollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    // Single shot, so isActive() means that a start is pending. startScheduledSyncSoon relies on
    // this to avoid pushing an armed start further back.
    _startScheduledSyncTimer.setSingleShot(true);
    connect(&_startScheduledSyncTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);

    _timeScheduler.setInterval(timeSchedulerIntervalMs);
    _timeScheduler.setSingleShot(false);
    connect(&_timeScheduler, &QTimer::timeout, this, &FolderMan::slotScheduleFolderByTime);
    _timeScheduler.start();

    connect(AccountManager::instance(), &AccountManager::removeAccountFolders, this,
        &FolderMan::slotRemoveFoldersForAccount);
    connect(_lockWatcher.get(), &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);
}

FolderMan::~FolderMan()
{
    // A copy is walked because unloadFolder removes entries from _folderMap. The folders go here
    // in the destructor body, while _socketApi, which unloadFolder uses, still exists; members are
    // destroyed only afterwards.
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        unloadFolder(f);
        delete f;
    }
    // The callback set in the constructor captures this object, so it has to be cleared before the
    // object is gone.
    setUpdateFolderSource(nullptr);
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

Folder *FolderMan::folder(const QString &alias) const
{
    if (alias.isEmpty())
        return nullptr;
    return _folderMap.value(alias, nullptr);
}

// Loading

int FolderMan::setupFolders()
{
    return setupFolders(AccountManager::instance()->accounts());
}

// Each call is a full reload: the loaded folders are deleted first, so pointers to them held
// elsewhere become invalid. Accounts without a settings group are skipped. The result is the
// number of folders now in the map.
int FolderMan::setupFolders(const QList<AccountStatePtr> &accounts)
{
    unloadAndDeleteAllFolders();

    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    const QStringList accountIds = settings->childGroups();
    if (accountIds.isEmpty()) {
        // Older config files name no account, so all migrated folders go to the first one. With an
        // empty account list a null pointer is passed on and setupFolderFromOldConfigFile creates
        // nothing.
        const int result = setupFoldersMigration(accounts.isEmpty() ? nullptr : accounts.first().data());
        // The migrated folders now live in the account groups: write them there at once.
        if (result > 0)
            AccountManager::instance()->save(false);
        return result;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";
    for (const AccountStatePtr &account : accounts) {
        const QString id = account->account()->id();
        if (!accountIds.contains(id, Qt::CaseSensitive))
            continue;
        // Groups nest, so each beginGroup needs its endGroup; one left open would make the next
        // account id be looked up inside this account's group.
        settings->beginGroup(id);
        settings->beginGroup(QLatin1String(foldersC));
        setupFoldersHelper(*settings, account, true);
        settings->endGroup();
        settings->beginGroup(QLatin1String(multifoldersC));
        setupFoldersHelper(*settings, account, false);
        settings->endGroup();
        settings->endGroup();
    }

    emit folderListChanged(_folderMap);
    return _folderMap.size();
}

// Expects settings to stand inside the group to read. The group names are collected before the
// loop, so saving a folder on the way does not change what is iterated. A definition that fails to
// load is passed over and the others still load.
void FolderMan::setupFoldersHelper(QSettings &settings, AccountStatePtr account, bool backwardsCompatible)
{
    const QStringList groups = settings.childGroups();
    for (const QString &escapedAlias : groups) {
        FolderDefinition folderDefinition;
        if (!FolderDefinition::load(settings, escapedAlias, &folderDefinition))
            continue;

        const QString defaultJournalPath = folderDefinition.defaultJournalPath(account->account());
        if (folderDefinition.journalPath.isEmpty())
            folderDefinition.journalPath = defaultJournalPath;

        // A journal path with a leading dot is a name relative to the sync folder and is kept;
        // other forms are handled further down as an old layout.
        if (folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            // Both prefixes must match: a stored "._sync_x.db" gives way to the default only if
            // the default begins with ".sync_". If the default itself still begins with "._sync_",
            // the stored name stays.
            if (folderDefinition.journalPath.startsWith(QLatin1String("._sync_"))
                && defaultJournalPath.startsWith(QLatin1String(".sync_"))) {
                folderDefinition.journalPath = defaultJournalPath;
            }
            // Runs before the Folder is created, so no Folder of this definition is using the
            // journal while it may still be moved.
            if (backwardsCompatible)
                SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.absoluteJournalPath());

            Folder *f = addFolderInternal(folderDefinition, account.data());
            if (f) {
                if (backwardsCompatible)
                    f->setSaveBackwardsCompatible(true);
                scheduleFolder(f);
                emit folderSyncStateChange(f);
            }
            continue;
        }

        // An older layout kept the journal elsewhere: move to the default one and forget the old
        // journal, but only when it lies inside the sync folder.
        const QString localRoot = QDir::cleanPath(folderDefinition.localPath);
        // filePath leaves an absolute journal path alone and resolves a relative one against the
        // root. Cleaning is needed for the prefix test below: with root "/home/u/Sync", the path
        // "../old/j.db" becomes "/home/u/old/j.db" and is recognised as outside, whereas uncleaned
        // it would still begin with the root.
        const QString oldJournal = QDir::cleanPath(QDir(localRoot).filePath(folderDefinition.journalPath));
        qCInfo(lcFolderMan) << "Folder" << folderDefinition.alias << "uses the old journal" << oldJournal
                            << "; switching to" << defaultJournalPath;
        folderDefinition.journalPath = defaultJournalPath;
        _socketApi->slotUnregisterPath(folderDefinition.alias);
        Folder *f = addFolderInternal(folderDefinition, account.data());
        if (f) {
            // Saved into the group it came from: a move to the group still to be read would
            // load it a second time.
            f->setSaveBackwardsCompatible(backwardsCompatible);
            f->saveToSettings();
        }
        if (oldJournal.startsWith(localRoot + QLatin1Char('/'))) {
            // SQLite in write-ahead mode keeps -shm and -wal files beside the database, so they
            // have to go together with it. A file that is not there is no problem, as the result
            // of remove is not used.
            for (const char *suffix : { "", "-shm", "-wal" })
                QFile::remove(oldJournal + QLatin1String(suffix));
        } else {
            qCInfo(lcFolderMan) << "Leaving the old journal outside the sync folder alone:" << oldJournal;
        }
        // The remaining definitions of this group are still loaded.
    }
}

int FolderMan::setupFoldersMigration(AccountState *firstAccount)
{
    _folderConfigPath = ConfigFile().configPath() + QStringLiteral("folders");
    qCInfo(lcFolderMan) << "Setup folders from " << _folderConfigPath << "(migration)";

    const QDir dir(_folderConfigPath);
    const QStringList list = dir.entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : list) {
        Folder *f = setupFolderFromOldConfigFile(name, firstAccount);
        if (f) {
            scheduleFolder(f);
            emit folderSyncStateChange(f);
        }
    }

    emit folderListChanged(_folderMap);
    return _folderMap.size();
}

// Returns null for an unreadable file, another backend or a missing account, and the migration
// then goes on with the next file. On success the folder is in the map and saved to the settings.
Folder *FolderMan::setupFolderFromOldConfigFile(const QString &file, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << file;
    QString escapedAlias = file;
    const QDir dir(_folderConfigPath);
    if (!QFileInfo(dir.filePath(file)).exists())
        escapedAlias = escapeAlias(file);
    const QString path = dir.filePath(escapedAlias);

    const QFileInfo cfgFile(path);
    if (!cfgFile.isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << cfgFile.filePath();
        return nullptr;
    }

    QSettings settings(_folderConfigPath + QLatin1Char('/') + escapedAlias, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();

    const QStringList groups = settings.childGroups();
    // The group is expected to bear the file's name; otherwise the first group is used and also
    // supplies the alias. A file with no groups yields empty values and is turned down by the
    // backend check below.
    if (!groups.contains(escapedAlias) && !groups.isEmpty())
        escapedAlias = groups.first();
    settings.beginGroup(escapedAlias);

    const QString path_ = settings.value(QStringLiteral("localPath")).toString();
    const QString backend = settings.value(QStringLiteral("backend")).toString();
    QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
    const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
    const QString alias = unescapeAlias(escapedAlias);

    if (backend.isEmpty() || backend != QLatin1String("verdane")) {
        qCWarning(lcFolderMan) << "obsolete configuration of type" << backend;
        return nullptr;
    }
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath.remove(0, 1);
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return nullptr;
    }

    FolderDefinition folderDefinition;
    folderDefinition.alias = alias;
    folderDefinition.localPath = path_;
    // The same form a definition loaded from the settings has.
    folderDefinition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
    folderDefinition.paused = paused;
    folderDefinition.ignoreHiddenFiles = ignoreHiddenFiles();
    // Without a journal path the journal would be the folder itself: use the one a loaded
    // definition without a path gets.
    folderDefinition.journalPath = folderDefinition.defaultJournalPath(accountState->account());

    Folder *f = addFolderInternal(folderDefinition, accountState);
    if (f) {
        const QStringList blackList = settings.value(QStringLiteral("blackList")).toStringList();
        if (!blackList.empty()) {
            // The list moves from the old file into the folder's journal, and its key is removed
            // only after it was handed over. The sync() further down writes the removal to disk.
            f->journalDatabase().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            settings.remove(QStringLiteral("blackList"));
        }
        f->saveToSettings();
        qCInfo(lcFolderMan) << "Migrated!" << f;
        settings.sync();
    }
    return f;
}

// The account state must not be null. Any journal path in the given definition is replaced by the
// default, and a journal left there from earlier is removed first, so that the new folder does not
// start from old sync state. Returns null when the user gives up on removing it.
Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    FolderDefinition definition = folderDefinition;
    definition.journalPath = definition.defaultJournalPath(accountState->account());

    if (!ensureJournalGone(definition.absoluteJournalPath()))
        return nullptr;

    Folder *f = addFolderInternal(definition, accountState);
    if (!f)
        return nullptr;
    // Must be set before saving, since it decides which settings group the folder is written to.
    // If "/data/sync" is already used by one folder, a second one added on it gets false here,
    // while a folder with a path of its own gets true.
    f->setSaveBackwardsCompatible(!sharesLocalPath(f));
    f->saveToSettings();
    emit folderSyncStateChange(f);
    emit folderListChanged(_folderMap);
    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    return f;
}

bool FolderMan::sharesLocalPath(const Folder *folder) const
{
    for (const Folder *other : _folderMap) {
        if (other != folder && other->cleanPath() == folder->cleanPath())
            return true;
    }
    return false;
}

// Returns true at once when there is no file, and otherwise after a successful removal. Each
// failure asks the user, and only a declined retry gives false, so the loop can go on as long as
// the user wants.
bool FolderMan::ensureJournalGone(const QString &journalDbFile)
{
    while (QFile::exists(journalDbFile) && !QFile::remove(journalDbFile)) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        const bool retry = FolderPrompts::instance()->askRetry(tr("Could not reset folder state"),
            tr("An old sync journal '%1' was found, but could not be removed. Please make sure that no application "
               "is currently using it.")
                .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile))));
        if (!retry)
            return false;
    }
    return true;
}

Folder *FolderMan::addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState)
{
    // The number is appended to the requested alias and not to the previous attempt: with "Sync"
    // and "Sync1" taken, the result is "Sync2", not "Sync12". An empty request starts at "1". The
    // alias has to be final before the Folder is built, because it is the map key.
    const QString requestedAlias = folderDefinition.alias;
    int count = 0;
    while (folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias))
        folderDefinition.alias = requestedAlias + QString::number(++count);

    auto f = new Folder(folderDefinition, accountState, this);
    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << f << f->alias();
    _folderMap[f->alias()] = f;
    // syncPausedChanged is connected only below, so the state the folder was loaded with has to be
    // recorded here; later changes arrive through slotFolderSyncPaused.
    if (f->syncPaused())
        _disabledFolders.insert(f);

    // Connections made from here on need a counterpart in unloadFolder, which cuts them by sender
    // and receiver. The engine and the status tracker are senders of their own, so disconnecting
    // the folder alone does not cover them.
    connect(f, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    connect(f, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    connect(f, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(f, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    connect(f, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);
    connect(f, &Folder::scheduleThisFolderRequested, this, &FolderMan::slotScheduleFolderRequested);
    connect(&f->engine(), &SyncEngine::seenLockedFile, this, &FolderMan::slotSyncOnceFileUnlocks);
    connect(f, &Folder::watchedFileChangedExternally, &f->engine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);

    connect(&f->engine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _socketApi.get(),
        &SocketApi::broadcastStatusPushMessage);

    // Started after the connections are in place, so that changes the watcher reports can reach
    // the status tracker.
    f->registerFolderWatcher();
    registerFolderWithSocketApi(f);
    return f;
}

void FolderMan::registerFolderWithSocketApi(Folder *folder)
{
    if (!folder)
        return;
    // A folder whose directory is missing or that cannot sync is left out. The scheduler calls
    // this again before each run it starts, so a directory that appeared in the meantime gets
    // registered then.
    if (QDir(folder->path()).exists() && folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
}

void FolderMan::slotFolderCanSyncChanged()
{
    // sender() is set only while a signal is being delivered, so a direct call of this slot ends
    // in the branch for null.
    auto f = qobject_cast<Folder *>(sender());
    if (!f) {
        assertLine("f", __LINE__);
        return;
    }
    if (f->canSync())
        _socketApi->slotRegisterPath(f->alias());
    else
        _socketApi->slotUnregisterPath(f->alias());
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto f = qobject_cast<Folder *>(sender()))
        emit folderSyncStateChange(f);
}

// Detaches the folder but neither deletes it nor touches _scheduledFolders, _currentSyncFolder or
// _lastSyncFolder; those are the caller's business. Because all connections from the folder to
// this object are cut, one that is still needed has to be made after this call.
void FolderMan::unloadFolder(Folder *f)
{
    if (!f)
        return;
    _socketApi->slotUnregisterPath(f->alias());
    _folderMap.remove(f->alias());
    _disabledFolders.remove(f);
    disconnect(f, nullptr, this, nullptr);
    disconnect(&f->engine(), nullptr, this, nullptr);
    disconnect(f, &Folder::watchedFileChangedExternally, &f->engine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);
    disconnect(&f->engine().syncFileStatusTracker(), nullptr, _socketApi.get(), nullptr);
}

int FolderMan::unloadAndDeleteAllFolders()
{
    int count = 0;
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        unloadFolder(f);
        delete f;
        ++count;
    }
    if (!_folderMap.isEmpty())
        assertLine("_folderMap.isEmpty()", __LINE__);
    // These still refer to folders deleted above and have to be reset before the signals let
    // others ask for the state.
    _lastSyncFolder = nullptr;
    _currentSyncFolder = nullptr;
    _scheduledFolders.clear();
    emit folderListChanged(_folderMap);
    emit scheduleQueueChanged();
    return count;
}

// Lookups

Folder *FolderMan::folderForPath(const QString &path) const
{
    // The added slash keeps "/home/u/Sync2/a" out of the folder "/home/u/Sync", while the folder's
    // own path still matches. The first match in map order wins, and a path in no sync folder
    // gives null.
    const QString target = QDir::cleanPath(path) + QLatin1Char('/');
    for (Folder *f : _folderMap) {
        const QString folderPath = f->cleanPath() + QLatin1Char('/');
        if (target.startsWith(folderPath, fsCaseSensitivity()))
            return f;
    }
    return nullptr;
}

// Maps a server path to the existing local files; a null account searches the folders of all
// accounts. For "Photos/a.jpg" and a folder with remote path "/Photos", the seven characters of
// the remote path are cut off, and "/a.jpg" is looked up below the local directory. A remote path
// of "/" shrinks to nothing and so takes in every server path.
QStringList FolderMan::findFileInLocalFolders(const QString &relPath, const AccountPtr &acc) const
{
    QStringList result;
    QString serverPath = relPath;
    if (!serverPath.startsWith(QLatin1Char('/')))
        serverPath.prepend(QLatin1Char('/'));
    for (Folder *f : _folderMap) {
        if (acc && f->accountState()->account() != acc)
            continue;
        QString remote = f->remotePath();
        if (!remote.startsWith(QLatin1Char('/')))
            remote.prepend(QLatin1Char('/'));
        if (remote.endsWith(QLatin1Char('/')))
            remote.chop(1);
        // Only below "remotePath/": "/Photos2/a" is not inside "/Photos".
        if (!remote.isEmpty() && serverPath != remote && !serverPath.startsWith(remote + QLatin1Char('/')))
            continue;
        const QString candidate = QDir::cleanPath(f->cleanPath() + QLatin1Char('/') + serverPath.mid(remote.size()));
        if (QFileInfo::exists(candidate))
            result.append(candidate);
    }
    return result;
}

// Reads the stored definitions, not the loaded folders, so it also works before setupFolders has
// run. It covers the "Folders" group of the account with id 0.
QList<QVariant> FolderMan::syncFolderList() const
{
    QList<QVariant> list;
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    if (!settings->childGroups().contains(QStringLiteral("0")))
        return list;
    settings->beginGroup(QStringLiteral("0"));
    settings->beginGroup(QLatin1String(foldersC));
    const QStringList groups = settings->childGroups();
    for (const QString &group : groups) {
        FolderDefinition definition;
        if (!FolderDefinition::load(*settings, group, &definition))
            continue;
        QVariantMap entry;
        entry.insert(QStringLiteral("alias"), definition.alias);
        entry.insert(QStringLiteral("localPath"), definition.localPath);
        entry.insert(QStringLiteral("targetPath"), definition.targetPath);
        entry.insert(QStringLiteral("paused"), definition.paused);
        entry.insert(QStringLiteral("ignoreHiddenFiles"), definition.ignoreHiddenFiles);
        list.append(entry);
    }
    return list;
}

// The setting is kept per folder but treated as one value: setIgnoreHiddenFiles writes the same to
// each, so the first folder can answer for all. With no folder loaded the answer is false.
bool FolderMan::ignoreHiddenFiles() const
{
    if (_folderMap.isEmpty())
        return false;
    return _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    for (Folder *f : _folderMap) {
        f->setIgnoreHiddenFiles(ignore);
        f->saveToSettings();
    }
}

// Returns a separate list, which lets callers remove or delete the folders while they walk through
// it.
QList<Folder *> FolderMan::foldersOfAccount(const AccountState *accountState) const
{
    QList<Folder *> folders;
    for (Folder *f : _folderMap) {
        if (f->accountState() == accountState)
            folders.append(f);
    }
    return folders;
}

// Scheduling

qint64 FolderMan::pauseBeforeNextSync(qint64 lastSyncDurationMs, qint64 msSinceLastSyncDone)
{
    // The pause grows with the square root of the last run's duration, so long runs lead to longer
    // pauses but less than in proportion: a 10 s run gives sqrt(10000) / 20 * 1000 = 5000 ms, a 40
    // s run 10000 ms. A negative duration counts as zero.
    qint64 pause = qint64(std::sqrt(double(qMax<qint64>(0, lastSyncDurationMs))) / 20.0 * 1000.0);
    // The lower bound holds for runs of up to 4 ms, the upper one of a minute from a run of 24
    // minutes on.
    pause = qBound<qint64>(100, pause, 60000);
    // Time already spent idle counts towards the pause: 5000 ms with 3500 ms passed leaves 1500
    // ms. The result is at least 1, never zero or negative, so it can be given to a timer.
    return qMax<qint64>(1, pause - msSinceLastSyncDone);
}

// The forced interval is tested first and applies whatever the failures were. Otherwise a retry is
// due after one or two failures or a wanted follow-up, with a wait of 10 s for fewer than two
// failures and 60 s from two on: 11 s after one failure gives Retry, 11 s after two gives None.
// After three failures without a follow-up, only the forced interval brings the folder back.
FolderMan::TimeReason FolderMan::timeScheduleReason(
    qint64 msSinceLastSyncDone, int failedSyncsInARow, AnotherSyncNeeded followUp, qint64 forceSyncIntervalMs)
{
    if (msSinceLastSyncDone > forceSyncIntervalMs)
        return TimeReason::Forced;
    const bool retryWanted = failedSyncsInARow == 1 || failedSyncsInARow == 2 || followUp == FollowUpLater;
    const qint64 threshold = failedSyncsInARow < 2 ? 10000 : 60000;
    return retryWanted && msSinceLastSyncDone > threshold ? TimeReason::Retry : TimeReason::None;
}

void FolderMan::scheduleFolder(Folder *f)
{
    if (!f) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Schedule folder " << f->alias() << " to sync!";
    // A folder stands in the queue at most once and keeps its place when asked for again; the call
    // then only makes sure that a start is pending.
    if (_scheduledFolders.contains(f)) {
        qCInfo(lcFolderMan) << "Sync for folder " << f->alias() << " already scheduled, do not enqueue!";
        startScheduledSyncSoon();
        return;
    }
    if (!f->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        _socketApi->slotUpdateFolderView(f);
        return;
    }
    // Comes before the signal, so that listeners see the folder already in its waiting state.
    f->prepareToSync();
    emit folderSyncStateChange(f);
    _scheduledFolders.enqueue(f);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

// Moves the folder to the front, taking out an entry it may already have. It does not interrupt a
// current run, nor does it shorten a start that is already armed.
void FolderMan::scheduleFolderNext(Folder *f)
{
    if (!f)
        return;
    qCInfo(lcFolderMan) << "Schedule folder " << f->alias() << " to sync! Front-of-queue.";
    if (!f->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    _scheduledFolders.removeAll(f);
    f->prepareToSync();
    emit folderSyncStateChange(f);
    _scheduledFolders.prepend(f);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleAllFolders()
{
    for (Folder *f : _folderMap) {
        if (f->canSync())
            scheduleFolder(f);
    }
}

void FolderMan::slotScheduleFolderRequested(Folder *folder)
{
    scheduleFolder(folder);
}

// Does nothing while a start is armed, the queue is empty or a run is going on. In the last case
// slotFolderSyncFinished calls again once the run is over, so no request is lost.
void FolderMan::startScheduledSyncSoon()
{
    if (_startScheduledSyncTimer.isActive() || _scheduledFolders.isEmpty() || _currentSyncFolder)
        return;

    qint64 delay = 100;
    if (_lastSyncFolder)
        delay = pauseBeforeNextSync(_lastSyncFolder->lastSyncDurationMs(), _lastSyncFolder->msSinceLastSyncDone());
    // The delay is logged in whole seconds, so the 100 ms used before the first run appears as 0.
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << delay / 1000 << "seconds";
    _startScheduledSyncTimer.start(int(delay));
}

void FolderMan::slotStartScheduledFolderSync()
{
    if (_currentSyncFolder) {
        qCInfo(lcFolderMan) << "Currently folder " << _currentSyncFolder->remoteUrl().toString()
                            << " is running, wait for finish!";
        return;
    }
    // The queue is left as it is, and no new timer is armed; setSyncEnabled does that when syncing
    // is switched on again.
    if (!syncEnabled()) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }
    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduledFolders.count();
    if (_scheduledFolders.isEmpty())
        return;

    // Folders that lost the ability to sync while waiting are dropped, not put back. The queue may
    // thus have shrunk even if none is left to run, which is why the signal below is sent in both
    // cases.
    Folder *next = nullptr;
    while (!_scheduledFolders.isEmpty()) {
        Folder *f = _scheduledFolders.dequeue();
        if (f->canSync()) {
            next = f;
            break;
        }
    }
    emit scheduleQueueChanged();
    if (!next)
        return;

    next->registerFolderWatcher();
    registerFolderWithSocketApi(next);
    // Set before startSync, because the slots for started and finished read it and may be called
    // from within that call.
    _currentSyncFolder = next;
    next->startSync(QStringList());
}

void FolderMan::slotFolderSyncStarted()
{
    if (!_currentSyncFolder)
        return;
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(_currentSyncFolder->shortGuiLocalPath()),
        qPrintable(_currentSyncFolder->accountState()->account()->displayName()),
        qPrintable(_currentSyncFolder->remoteUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    auto f = qobject_cast<Folder *>(sender());
    if (f && f != _currentSyncFolder) {
        // Only the run this manager started moves the scheduler on.
        qCInfo(lcFolderMan) << "Finished run of" << f->alias() << "was not started by the scheduler";
        return;
    }
    if (_currentSyncFolder) {
        qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
            qPrintable(_currentSyncFolder->shortGuiLocalPath()),
            qPrintable(_currentSyncFolder->accountState()->account()->displayName()),
            qPrintable(_currentSyncFolder->remoteUrl().toString()));
    }
    // The order matters: startScheduledSyncSoon returns while _currentSyncFolder is set, and it
    // works out the pause from _lastSyncFolder.
    _lastSyncFolder = _currentSyncFolder;
    _currentSyncFolder = nullptr;
    startScheduledSyncSoon();
}

// Disabling is counted, so several callers can hold syncing off independently: after two calls
// with false it takes two with true to release it. A surplus true does not push the count below
// zero. Only the change from disabled to enabled starts the queue.
void FolderMan::setSyncEnabled(bool enabled)
{
    const bool wasEnabled = syncEnabled();
    if (enabled) {
        if (_syncDisabledCount > 0)
            --_syncDisabledCount;
    } else {
        ++_syncDisabledCount;
    }
    if (!wasEnabled && syncEnabled() && !_scheduledFolders.isEmpty())
        startScheduledSyncSoon();
    emit folderSyncStateChange(nullptr);
}

void FolderMan::terminateSyncProcess()
{
    if (_currentSyncFolder)
        _currentSyncFolder->slotTerminateSync();
}

// Keeps _disabledFolders in step with the paused state; the remote poll skips folders in it.
// Resuming asks for a sync at once, while pausing does not stop a run from here.
void FolderMan::slotFolderSyncPaused(Folder *f, bool paused)
{
    if (!f) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }
    if (paused) {
        _disabledFolders.insert(f);
    } else {
        _disabledFolders.remove(f);
        scheduleFolder(f);
    }
}

void FolderMan::slotScheduleFolderByTime()
{
    // Read at each tick, so a changed setting takes effect without a restart. Folders with an etag
    // job are left out until that check is done.
    const qint64 forceInterval = ConfigFile().forceSyncInterval().count();
    for (Folder *f : _folderMap) {
        if (!f->canSync() || f->etagJob())
            continue;
        const qint64 msSinceSync = f->msSinceLastSyncDone();
        const int failed = f->failedSyncsInARow();
        const AnotherSyncNeeded followUp = f->engine().anotherSyncNeeded();
        switch (timeScheduleReason(msSinceSync, failed, followUp, forceInterval)) {
        case TimeReason::Forced:
            qCInfo(lcFolderMan) << "Scheduling folder" << f->alias() << "because it has been" << msSinceSync << "ms "
                                << "since the last sync";
            scheduleFolder(f);
            break;
        case TimeReason::Retry:
            qCInfo(lcFolderMan) << "Scheduling folder" << f->alias() << ", the last" << failed << "syncs failed"
                                << ", anotherSyncNeeded" << int(followUp)
                                << ", last status:" << f->syncResult().statusString()
                                << ", time since last sync:" << msSinceSync;
            scheduleFolder(f);
            break;
        case TimeReason::None:
            break;
        }
    }
}

void FolderMan::slotEtagPollTimerTimeout()
{
    const qint64 pollInterval = ConfigFile().remotePollInterval().count();
    for (Folder *f : _folderMap) {
        if (!f || f == _currentSyncFolder || _scheduledFolders.contains(f) || _disabledFolders.contains(f)
            || f->etagJob() || f->isBusy() || !f->canSync() || f->msSinceLastSyncDone() < pollInterval) {
            continue;
        }
        // Queued, so the jobs start from the event loop after this walk over _folderMap has ended.
        // The slot is found by its name at run time; renaming it in Folder would not show up when
        // compiling.
        QMetaObject::invokeMethod(f, "slotRunEtagJob", Qt::QueuedConnection);
    }
}

void FolderMan::slotScheduleETagJob(const QString &, RequestEtagJob *job)
{
    // Etag jobs run one after another: both a new job and the end of one post slotRunOneEtagJob.
    // It starts nothing while _currentEtagJob is set, so that pointer must clear itself when its
    // job is destroyed, as a QPointer does.
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, "slotRunOneEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject *)
{
    QMetaObject::invokeMethod(this, "slotRunOneEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    if (_currentEtagJob)
        return;
    for (Folder *f : _folderMap) {
        if (RequestEtagJob *job = f->etagJob()) {
            _currentEtagJob = job;
            qCDebug(lcFolderMan) << "Scheduling" << f->remoteUrl().toString() << "to check remote ETag";
            job->start();
            return;
        }
    }
    // Reached only when no folder has an etag job. A requested restart thus waits until neither a
    // job nor a scheduled run is active.
    if (!_currentSyncFolder && _appRestartRequired)
        restartApplication();
}

void FolderMan::slotScheduleAppRestart()
{
    _appRestartRequired = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void FolderMan::restartApplication()
{
    qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    // The folder is looked up again by path, since it may have been removed while the file was
    // locked; then nothing happens.
    if (Folder *f = folderForPath(path))
        f->scheduleThisFolderSoon();
}

void FolderMan::setDirtyProxy()
{
    for (Folder *f : _folderMap) {
        if (!f->accountState() || !f->accountState()->account())
            continue;
        // With DefaultProxy the manager follows the application-wide proxy. Folders of the same
        // account set the same manager repeatedly, with the same result.
        if (QNetworkAccessManager *nam = f->accountState()->account()->networkAccessManager())
            nam->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    }
}

void FolderMan::setDirtyNetworkLimits()
{
    for (Folder *f : _folderMap) {
        if (f->isBusy())
            f->setDirtyNetworkLimits();
    }
}

// Account events, removal and wipe

void FolderMan::slotAccountStateChanged()
{
    auto accountState = qobject_cast<AccountState *>(sender());
    if (!accountState)
        return;
    const QString name = accountState->account()->displayName();
    // The earlier state is read before it is overwritten. An account not reported before yields
    // -1, so its first Connected report is not taken for a repeat and schedules every folder of it
    // that can sync.
    const int previous = _reportedAccountStates.value(accountState, -1);
    _reportedAccountStates.insert(accountState, accountState->state());

    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << name << "connected, scheduling its folders";
        // A repeated Connected report is no reconnection: folders that synced recently stay put.
        const bool repeated = previous == AccountState::Connected;
        const qint64 pollInterval = ConfigFile().remotePollInterval().count();
        for (Folder *f : _folderMap) {
            if (f->accountState() != accountState || !f->canSync())
                continue;
            // With a poll interval of 30000 ms, a repeated report leaves a folder alone that
            // synced 10 s ago, but schedules one that synced 40 s ago.
            if (repeated && (f == _currentSyncFolder || f->isBusy() || f->msSinceLastSyncDone() < pollInterval))
                continue;
            scheduleFolder(f);
        }
        return;
    }

    qCInfo(lcFolderMan) << "Account" << name << "disconnected or paused, terminating or descheduling sync folders";
    if (_currentSyncFolder && _currentSyncFolder->accountState() == accountState)
        _currentSyncFolder->slotTerminateSync();
    // Waiting folders of this account are taken out, those of other accounts keep their order. The
    // iterator allows removing the item just returned without disturbing the walk.
    QMutableListIterator<Folder *> it(_scheduledFolders);
    while (it.hasNext()) {
        if (it.next()->accountState() == accountState)
            it.remove();
    }
    emit scheduleQueueChanged();
}

void FolderMan::removeFolder(Folder *f)
{
    if (!f) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Removing " << f->alias();
    const bool running = f == _currentSyncFolder;
    if (running)
        f->slotTerminateSync();
    if (_scheduledFolders.removeAll(f) > 0)
        emit scheduleQueueChanged();

    // If pausing reports back through slotFolderSyncPaused, the folder lands in _disabledFolders;
    // unloadFolder comes later and takes it out again, so no pointer to a deleted folder remains
    // there.
    f->setSyncPaused(true);
    f->removeFromSettings();
    unloadFolder(f);

    // Has to follow unloadFolder, which would cut the connection made by onceFinished. It also
    // means that slotFolderSyncFinished no longer hears of this run, so the action itself clears
    // _currentSyncFolder and gets the queue moving again.
    if (running) {
        // The journal is in use until the engine has stopped: wipe and delete only then.
        onceFinished(f, [this, f] {
            if (_currentSyncFolder == f) {
                _currentSyncFolder = nullptr;
                startScheduledSyncSoon();
            }
            f->wipe();
            // The action runs inside the folder's own syncFinished signal, so the object must
            // outlive the call. In the other branch no signal is being sent and it can be deleted
            // directly.
            f->deleteLater();
        });
    } else {
        f->wipe();
        delete f;
    }
    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    emit folderListChanged(_folderMap);
}

// Remote wipe: only what a sync put there goes.
namespace {
    // Gives the reason why nothing below root may be deleted, or an empty string if there is none.
    // With the home folder "/home/u", the roots "/home" and "/home/u" are refused, "/home/u/Sync"
    // is not. A sync folder inside root is no reason to refuse; removeKnownLocalData spares its
    // files.
    QString wipeRefusal(const QString &root, const QStringList &otherPaths)
    {
        const auto cs = fsCaseSensitivity();
        if (root.isEmpty() || root == QLatin1String("/"))
            return QStringLiteral("it is the file system root");
        const QString home = QDir::cleanPath(QFileInfo(QDir::homePath()).canonicalFilePath());
        if (!home.isEmpty() && (home + QLatin1Char('/')).startsWith(root + QLatin1Char('/'), cs))
            return QStringLiteral("it is or contains the home folder");
        for (const QString &other : otherPaths) {
            if ((root + QLatin1Char('/')).startsWith(other + QLatin1Char('/'), cs))
                return QStringLiteral("another sync folder shares or contains it");
        }
        return QString();
    }

    // Tells whether a journal path must not be followed. Absolute paths and paths with empty, "."
    // or ".." parts are turned down. For "a/b/c.txt" the directories "a" and "a/b" are tested for
    // links, but not the last part: if that is a link, the link itself is what gets deleted.
    bool throughSymlinkOrOutside(const QString &root, const QString &rel)
    {
        const QStringList parts = rel.split(QLatin1Char('/'));
        if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || parts.contains(QStringLiteral(".."))
            || parts.contains(QStringLiteral(".")) || parts.contains(QString()))
            return true;
        QString current = root;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            current += QLatin1Char('/') + parts.at(i);
            if (QFileInfo(current).isSymLink())
                return true;
        }
        return false;
    }

    bool isEmptyDir(const QString &path)
    {
        // Hidden and System have to be included: otherwise a directory holding only dot files or
        // broken links would pass as empty.
        return QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
}

// Deletes only what the records name, and expects root without a trailing slash. Paths skipped on
// purpose do not count as failures; false means that a known item could not be deleted. The walk
// goes on after a failure, so as much as possible is removed.
bool FolderMan::removeKnownLocalData(
    const QString &root, const QVector<SyncJournalFileRecord> &records, const QStringList &otherPaths)
{
    const auto cs = fsCaseSensitivity();
    // Other sync folders below root keep their content. With "/d/Sync/inner" as such a folder,
    // "/d/Sync/inner" and everything under it are skipped, while "/d/Sync/inner2" is not, thanks
    // to the slash.
    QStringList nested;
    for (const QString &other : otherPaths) {
        if (other.startsWith(root + QLatin1Char('/'), cs))
            nested.append(other + QLatin1Char('/'));
    }
    // Length is enough as a sort key, because a child's path is its parent's plus a slash and a
    // name: "a/b" comes before "a". The order of unrelated paths does not matter.
    QStringList paths;
    for (const SyncJournalFileRecord &rec : records)
        paths.append(QString::fromUtf8(rec._path));
    // Children before their parents, so a known directory is empty when its turn comes.
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });

    bool ok = true;
    for (const QString &rel : qAsConst(paths)) {
        if (throughSymlinkOrOutside(root, rel)) {
            qCInfo(lcFolderMan) << "wipe: not following" << rel << "out of" << root;
            continue;
        }
        const QString abs = root + QLatin1Char('/') + rel;
        if (std::any_of(nested.cbegin(), nested.cend(),
                [&](const QString &n) { return (abs + QLatin1Char('/')).startsWith(n, cs); }))
            continue;
        // exists() follows links and is false for a broken one, so isSymLink is asked too;
        // otherwise broken links would be left behind. An item that is already gone counts as
        // done.
        const QFileInfo fi(abs);
        if (!fi.exists() && !fi.isSymLink())
            continue;
        // A link to a directory goes on to QFile::remove, which deletes the link and leaves its
        // target alone.
        if (fi.isDir() && !fi.isSymLink()) {
            // A directory that still holds files no sync created stays.
            if (!QDir().rmdir(abs) && isEmptyDir(abs)) {
                // Reached only if an empty directory resisted, for example for lack of permission;
                // that is a real failure, unlike a directory kept for its content.
                qCWarning(lcFolderMan) << "wipe: could not remove directory" << abs;
                ok = false;
            }
            continue;
        }
        if (!QFile::remove(abs)) {
            qCWarning(lcFolderMan) << "wipe: could not remove" << abs;
            ok = false;
        }
    }
    return ok;
}

// The folder must not be running, which the callers ensure through deferWhileAccountRuns, and the
// pointer is invalid afterwards. The folder leaves the configuration whatever happens to its
// files. False means that deletion was refused or failed; a directory that does not exist counts
// as success.
bool FolderMan::disposeFolder(Folder *f, bool removeLocalData, const QStringList &otherPaths)
{
    qCInfo(lcFolderMan) << "Removing " << f->alias();
    if (_scheduledFolders.removeAll(f) > 0)
        emit scheduleQueueChanged();

    // What may go is read from the journal before the journal itself goes.
    bool removed = true;
    QString refusal;
    QVector<SyncJournalFileRecord> known;
    if (removeLocalData) {
        refusal = wipeRefusal(f->cleanPath(), otherPaths);
        bool ok = true;
        if (refusal.isEmpty() && QDir(f->path()).exists())
            known = f->journalDatabase().allFileRecords(&ok);
        // A list from a failed read may be incomplete, so it is dropped and the local files stay
        // untouched.
        if (!ok) {
            refusal = QStringLiteral("its journal could not be read");
            known.clear();
        }
    }
    f->wipe();

    if (removeLocalData) {
        const QString path = f->path();
        if (!refusal.isEmpty()) {
            qCWarning(lcFolderMan) << "Failed to remove existing folder " << path << ":" << refusal;
            removed = false;
        } else if (!QDir(path).exists()) {
            qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        } else {
            removed = removeKnownLocalData(f->cleanPath(), known, otherPaths);
            if (removed) {
                // Files the journal never knew keep the directory; they are not synced data.
                if (!QDir().rmdir(path))
                    qCInfo(lcFolderMan) << "wipe: kept" << path << "for files no sync created";
                qCInfo(lcFolderMan) << "wipe: Removed  file " << path;
            } else {
                qCWarning(lcFolderMan) << "Failed to remove existing folder " << path;
            }
        }
    }

    f->setSyncPaused(true);
    f->removeFromSettings();
    unloadFolder(f);
    delete f;
    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    return removed;
}

void FolderMan::onceFinished(Folder *folder, std::function<void()> action)
{
    // The lambda must cut its own connection, whose handle exists only once connect has returned;
    // the shared pointer lets it see the value filled in later. Disconnecting comes first, so the
    // action runs once even if it sets off another signal.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(folder, &Folder::syncFinished, this, [connection, action] {
        disconnect(*connection);
        action();
    });
}

// Returns true if the caller must stop, because slot will be called again with the same account
// after the run. That second call makes the same check anew. Runs of other accounts do not hold it
// up.
bool FolderMan::deferWhileAccountRuns(AccountState *accountState, void (FolderMan::*slot)(AccountState *))
{
    if (!_currentSyncFolder || _currentSyncFolder->accountState() != accountState)
        return false;
    // Neither the journal nor the files go while the account's run still uses them: stop it and
    // come back once it has finished.
    _currentSyncFolder->slotTerminateSync();
    // Without this, another waiting folder of the same account could start once the current run
    // has ended.
    _scheduledFolders.erase(std::remove_if(_scheduledFolders.begin(), _scheduledFolders.end(),
                                [&](Folder *f) { return f->accountState() == accountState; }),
        _scheduledFolders.end());
    AccountStatePtr keep(accountState);
    // The call is queued because slot deletes folders, and this code runs inside the syncFinished
    // signal of one of them. By the time it runs, slotFolderSyncFinished has cleared
    // _currentSyncFolder. The captured keep holds on to the account state until then.
    onceFinished(_currentSyncFolder, [this, keep, slot] {
        QMetaObject::invokeMethod(
            this, [this, keep, slot] { (this->*slot)(keep.data()); }, Qt::QueuedConnection);
    });
    return true;
}

void FolderMan::slotWipeFolderForAccount(AccountState *accountState)
{
    if (deferWhileAccountRuns(accountState, &FolderMan::slotWipeFolderForAccount))
        return;
    const QList<Folder *> folders = foldersOfAccount(accountState);
    // Paths are taken before any folder goes: a shared directory stays shared for the whole wipe.
    QList<QPair<const Folder *, QString>> registered;
    for (const Folder *f : qAsConst(_folderMap))
        registered.append({ f, f->cleanPath() });
    // An account without folders reports failure, as nothing was wiped.
    bool success = !folders.isEmpty();
    for (Folder *f : folders) {
        QStringList otherPaths;
        for (const auto &entry : qAsConst(registered)) {
            if (entry.first != f)
                otherPaths.append(entry.second);
        }
        // disposeFolder stands on the left of the && so that it is called for each folder, even
        // after an earlier one has failed.
        success = disposeFolder(f, true, otherPaths) && success;
    }
    emit folderListChanged(_folderMap);
    emit wipeDone(accountState, success);
}

void FolderMan::slotWipeDatabaseForAccount(AccountState *accountState)
{
    if (deferWhileAccountRuns(accountState, &FolderMan::slotWipeDatabaseForAccount))
        return;
    const QList<Folder *> folders = foldersOfAccount(accountState);
    // Drops the journals and the configuration but leaves the local files in place; accordingly
    // wipeDone carries false.
    for (Folder *f : folders)
        disposeFolder(f, false);
    emit folderListChanged(_folderMap);
    emit wipeDone(accountState, false);
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    // No waiting is needed here, as removeFolder itself puts off the deletion of a running folder.
    // The remembered state is keyed by pointer and has to go, or a later account state at the same
    // address would inherit it.
    const QList<Folder *> folders = foldersOfAccount(accountState);
    for (Folder *f : folders)
        removeFolder(f);
    _reportedAccountStates.remove(accountState);
    emit folderListChanged(_folderMap);
}

// Local folder paths

int FolderMan::s_runEndTimeoutMs = 60000;

namespace {
    // A path that does not exist yet is judged by its nearest existing ancestor: for
    // "/home/u/new/sub" with only "/home/u" present, that directory must be writable. The climb
    // ends where a path is its own parent. An empty result means the path is usable.
    QString checkPathValidityRecursive(const QString &path)
    {
        if (path.isEmpty())
            return FolderMan::tr("No valid folder selected!");
        const QFileInfo fi(path);
        if (!fi.exists()) {
            const QString parent = fi.path();
            if (parent == path)
                return FolderMan::tr("No valid folder selected!");
            return checkPathValidityRecursive(parent);
        }
        if (!fi.isDir())
            return FolderMan::tr("The selected path is not a folder!");
        if (!fi.isWritable())
            return FolderMan::tr("You have no permission to write to the selected folder!");
        return QString();
    }

    // canonicalFilePath gives nothing for a missing path, so links are resolved in the nearest
    // existing ancestor and the rest is appended. If "/link" points to "/data", then "/link/new"
    // becomes "/data/new".
    QString canonicalPath(const QString &path)
    {
        const QFileInfo fi(path);
        if (fi.exists())
            return fi.canonicalFilePath();
        const QString parent = fi.path();
        if (parent == path)
            return path;
        return canonicalPath(parent) + QLatin1Char('/') + fi.fileName();
    }
}

QString FolderMan::checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl) const
{
    const QString recursive = checkPathValidityRecursive(path);
    if (!recursive.isEmpty())
        return recursive;

    // Both sides are compared in canonical form, so a link cannot hide that two folders lie inside
    // each other. The added slash keeps "/d/Sync" and "/d/Sync2" apart.
    const auto cs = fsCaseSensitivity();
    const QString userDir = QDir::cleanPath(canonicalPath(path)) + QLatin1Char('/');
    for (const Folder *f : _folderMap) {
        const QString folderDir = QDir::cleanPath(canonicalPath(f->path())) + QLatin1Char('/');
        const bool different = QString::compare(folderDir, userDir, cs) != 0;
        if (different && folderDir.startsWith(userDir, cs)) {
            return tr("The local folder %1 already contains a folder used in a folder sync connection. "
                      "Please pick another one!")
                .arg(QDir::toNativeSeparators(path));
        }
        if (different && userDir.startsWith(folderDir, cs)) {
            return tr("The local folder %1 is already contained in a folder used in a folder sync connection. "
                      "Please pick another one!")
                .arg(QDir::toNativeSeparators(path));
        }
        // The same directory is refused only if the server address including the user name is the
        // same as well; folders of different accounts may share it. With an invalid serverUrl this
        // test is left out.
        if (!different && serverUrl.isValid()) {
            const AccountPtr account = f->accountState()->account();
            QUrl folderUrl = account->url();
            if (account->credentials())
                folderUrl.setUserName(account->credentials()->user());
            if (folderUrl == serverUrl)
                return tr("There is already a sync from the server to this local folder. "
                          "Please pick another local folder!");
        }
    }
    return QString();
}

QString FolderMan::findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl) const
{
    QString base = basePath;
    // Without this, the number would be appended after the slash and name an entry inside the
    // directory.
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // Inside a sync folder no numbered variant can be valid.
    if (folderForPath(canonicalPath(QFileInfo(base).path())))
        return basePath;
    // The first try is the name itself, then come the numbers from 2 to 100: if "/home/u/Sync"
    // exists, "/home/u/Sync2" is tried next. If none fits, basePath is returned unchanged, so the
    // caller still has to check the result.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString candidate = attempt == 1 ? base : base + QString::number(attempt);
        if (!QFileInfo::exists(candidate) && checkPathValidityForNewFolder(candidate, serverUrl).isEmpty())
            return candidate;
    }
    return basePath;
}

QString FolderMan::getBackupName(QString fullPathName) const
{
    if (fullPathName.endsWith(QLatin1Char('/')))
        fullPathName.chop(1);
    if (fullPathName.isEmpty())
        return QString();
    QString candidate = tr("%1 (backup)").arg(fullPathName);
    // Counts up until the name is free: after "Sync (backup)" comes "Sync (backup 2)". Broken
    // links count as taken, though exists() is false for them.
    for (int i = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++i)
        candidate = tr("%1 (backup %2)").arg(fullPathName).arg(i);
    return candidate;
}

// On true, an empty directory stands at the path: existing content was renamed to a backup name,
// not deleted, and a directory that was already empty is kept.
bool FolderMan::startFromScratch(const QString &localFolder)
{
    if (localFolder.isEmpty())
        return false;
    QString path = localFolder;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QFileInfo fi(path);
    const QString folderName = fi.fileName();
    const QString parent = fi.path();

    if (fi.exists() || fi.isSymLink()) {
        if (fi.isDir() && isEmptyDir(path)) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }
        // A QPointer, because the event loop below can lead to the folder being deleted; it is
        // null then, and each later use checks it.
        QPointer<Folder> f = folderForPath(path);
        if (f && localFolder.startsWith(f->path())) {
            _socketApi->slotUnregisterPath(f->alias());
            f->slotTerminateSync();
            // The engine still writes into the directory until its run has ended.
            if (f->isBusy()) {
                // Waits for the end of the run, the deletion of the folder or the time limit,
                // whichever comes first. User input is held back meanwhile, so that no new action
                // can start from within this wait. The state is checked afterwards, as the loop
                // does not tell which of the three ended it.
                QEventLoop loop;
                QTimer guard;
                guard.setSingleShot(true);
                connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
                connect(f.data(), &Folder::syncFinished, &loop, &QEventLoop::quit);
                connect(f.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
                guard.start(s_runEndTimeoutMs);
                loop.exec(QEventLoop::ExcludeUserInputEvents);
                if (f && f->isBusy()) {
                    qCWarning(lcFolderMan) << "startFromScratch: the run of" << f->alias() << "did not end";
                    return false;
                }
            }
            if (f)
                f->journalDatabase().close();
        }
        const QString backup = getBackupName(parent + QLatin1Char('/') + folderName);
        QString error;
        if (!FileSystem::rename(path, backup, &error)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << path << "to" << backup
                                   << "error:" << error;
            return false;
        }
    }
    // The path is free at this point, either from the start or through the rename. mkdir creates
    // only the last level, so the parent directory must exist.
    if (!QDir(parent).mkdir(folderName)) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << path;
        return false;
    }
    return true;
}

// Tray summaries

void FolderMan::trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts)
{
    // One rule for the tray and the folder manager; the tray's form works on snapshots.
    SyncResult::Status overall = SyncResult::Undefined;
    // Local variables take the results, so that callers may pass null for either one they do not
    // need.
    bool conflicts = false;
    TrayStatus::trayOverallStatus(folders, overall, conflicts);
    if (status)
        *status = overall;
    if (unresolvedConflicts)
        *unresolvedConflicts = conflicts;
}

QString FolderMan::trayTooltipStatusString(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused)
{
    return TrayStatus::trayTooltipStatusString(status, hasUnresolvedConflicts, paused);
}

}
