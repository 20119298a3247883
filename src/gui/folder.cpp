#include "folder.h"

#include "configfile.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "folderman.h"
#include "folderprompts.h"
#include "logger.h"
#include "networkjobs.h"
#include "socketapi.h"
#include "theme.h"
#include "utility.h"
#include "version.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

namespace Brelo {

Q_LOGGING_CATEGORY(lcFolder, "pellarin.gui.folder", QtInfoMsg)

namespace {

    // Unset: as long as a file must rest before it is uploaded.
    std::optional<std::chrono::milliseconds> s_scheduleSelfDelay;
    std::optional<qint64> s_fullLocalDiscoveryInterval;

    // An environment override of a configured size or duration; 0 when it does not parse.
    template <typename T> T envOr(const char *name, T configured)
    {
        const QByteArray value = qgetenv(name);
        if (value.isEmpty())
            return configured;
        return T(value.toUInt());
    }

    qint64 fullLocalDiscoveryInterval()
    {
        if (!s_fullLocalDiscoveryInterval) {
            qint64 interval = ConfigFile().fullLocalDiscoveryInterval().count();
            const QByteArray env = qgetenv("VERDANE_FULL_LOCAL_DISCOVERY_INTERVAL");
            if (!env.isEmpty())
                interval = env.toLongLong();
            s_fullLocalDiscoveryInterval = interval;
        }
        return *s_fullLocalDiscoveryInterval;
    }

    const char foldersC[] = "Folders";
    const char multifoldersC[] = "Multifolders";
}

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _definition(definition)
    , _journal(definition.absoluteJournalPath())
    , _fileLog(new SyncRunFileLog)
{
    _scheduleSelfTimer.setSingleShot(true);
    _scheduleSelfTimer.setInterval(
        s_scheduleSelfDelay.value_or(std::chrono::milliseconds(SyncEngine::minimumFileAgeForUpload)));

    _timeSinceLastSyncDone.start();
    _timeSinceLastSyncStart.start();

    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);

    checkLocalPath();

    _syncResult.setFolder(_definition.alias);

    _engine.reset(new SyncEngine(_accountState->account(), path(), remotePath(), &_journal));
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles());
    // The ransomware guard's decoys stay local: synced, they would come back as a false alarm.
    const QString decoyList = ConfigFile().excludeFile(ConfigFile::HoneyFileScope);
    if (QFileInfo::exists(decoyList))
        _engine->excludedFiles().addExcludeFilePath(decoyList);
    if (!reloadExcludes())
        qCWarning(lcFolder) << "Could not read system exclude file";

    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    connect(_engine.get(), &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::trevlUnavailable, this, &Folder::slotTrevlUnavailable, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(_engine.get(), &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(_engine.get(), &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(_engine.get(), &SyncEngine::syncError, this, &Folder::slotSyncError);
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);
    connect(_engine.get(), &SyncEngine::rootEtag, this, &Folder::etagRetreivedFromSyncEngine);
    connect(_engine.get(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_engine.get(), &SyncEngine::aboutToRestoreBackup, this, &Folder::slotAboutToRestoreBackup);
    connect(_engine.get(), &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(_engine.get(), &SyncEngine::newSystemShareFolder, this, &Folder::slotNewSystemShareFolderDiscovered);
    connect(_engine.get(), &SyncEngine::newExternalFolder, this, &Folder::slotNewExternalFolderDiscovered);
}

Folder::~Folder()
{
    // The engine aborts a running run and stops its thread; it uses the journal until then.
    _engine.reset();
}

void Folder::checkLocalPath()
{
    const QFileInfo fi(_definition.localPath);
    _canonicalLocalPath = fi.canonicalFilePath().normalized(QString::NormalizationForm_C);
    if (_canonicalLocalPath.isEmpty()) {
        qCWarning(lcFolder) << "Broken symlink:" << _definition.localPath;
        _canonicalLocalPath = _definition.localPath;
    } else if (!_canonicalLocalPath.endsWith(QLatin1Char('/'))) {
        _canonicalLocalPath.append(QLatin1Char('/'));
    }

    if (fi.isDir() && fi.isReadable()) {
        qCDebug(lcFolder) << "Checked local path ok";
        return;
    }
    if (!FileSystem::fileExists(_definition.localPath))
        _syncResult.appendErrorString(tr("Local folder %1 does not exist.").arg(_definition.localPath));
    else if (!fi.isDir())
        _syncResult.appendErrorString(tr("%1 should be a folder but is not.").arg(_definition.localPath));
    else
        _syncResult.appendErrorString(tr("%1 is not readable.").arg(_definition.localPath));
    _syncResult.setStatus(SyncResult::SetupError);
}

QString Folder::cleanPath() const
{
    QString cleaned = QDir::cleanPath(_canonicalLocalPath);
    if (cleaned.length() == 3 && cleaned.endsWith(QLatin1String(":/")))
        cleaned.chop(1);
    return cleaned;
}

QUrl Folder::remoteUrl() const
{
    return Utility::concatUrlPath(_accountState->account()->davUrl(), remotePath());
}

QString Folder::shortGuiLocalPath() const
{
    QString p = _definition.localPath;
    const QString home = QDir::homePath() + QLatin1Char('/');
    if (p.startsWith(home))
        p = p.mid(home.length());
    if (p.length() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return QDir::toNativeSeparators(p);
}

QString Folder::shortGuiRemotePathOrAppName() const
{
    const QString r = remotePath();
    if (!r.isEmpty() && r != QLatin1String("/"))
        return r.startsWith(QLatin1Char('/')) ? r.mid(1) : r;
    return Theme::instance()->appNameGUI();
}

bool Folder::canSync() const
{
    return !syncPaused() && _accountState->isConnected();
}

bool Folder::isBusy() const
{
    return _engine->isSyncRunning();
}

void Folder::setSyncState(SyncResult::Status state)
{
    _syncResult.setStatus(state);
}

void Folder::setSyncPaused(bool paused)
{
    if (paused == _definition.paused)
        return;
    _definition.paused = paused;
    saveToSettings();
    _syncResult.setStatus(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

void Folder::saveToSettings() const
{
    // Never in both groups, also when the group choice changed since the last save.
    removeFromSettings();

    std::unique_ptr<QSettings> settings(_accountState->settings());
    QString group = QLatin1String(foldersC);
    if (!_saveBackwardsCompatible) {
        // Another loaded folder on the same local path: this one goes to "Multifolders".
        if (FolderMan *manager = FolderMan::instance()) {
            const Folder::Map folders = manager->map();
            for (const Folder *other : folders) {
                if (other != this && other->cleanPath() == cleanPath()) {
                    group = QLatin1String(multifoldersC);
                    break;
                }
            }
        }
    }
    settings->beginGroup(group);
    FolderDefinition::save(*settings, _definition);
    settings->endGroup();
    settings->sync();
    qCInfo(lcFolder) << "Saved folder" << alias() << "to settings, status" << settings->status();
}

void Folder::removeFromSettings() const
{
    std::unique_ptr<QSettings> settings(_accountState->settings());
    const QString escaped = FolderDefinition::escapeAlias(alias());
    for (const char *group : { foldersC, multifoldersC }) {
        settings->beginGroup(QLatin1String(group));
        settings->remove(escaped);
        settings->endGroup();
    }
}

void Folder::prepareToSync()
{
    if (_runInProgress || isBusy()) {
        // Resetting now would wipe the errors of the pass that is still running.
        qCInfo(lcFolder) << "Folder" << alias() << "was queued while it syncs; it runs again afterwards";
        _runAgainAfterwards = true;
        return;
    }
    _syncResult.reset();
    _syncResult.setFolder(alias());
    _syncResult.setStatus(SyncResult::NotYetStarted);
}

bool Folder::reloadExcludes()
{
    return _engine->excludedFiles().reloadExcludeFiles();
}

bool Folder::isFileExcludedAbsolute(const QString &fullPath) const
{
    return _engine->excludedFiles().isExcluded(fullPath, path(), _definition.ignoreHiddenFiles);
}

bool Folder::isFileExcludedRelative(const QString &relativePath) const
{
    return isFileExcludedAbsolute(path() + relativePath);
}

void Folder::setDirtyNetworkLimits()
{
    ConfigFile cfg;
    auto limit = [](int mode, int kbytes) { return mode > 0 ? kbytes * 1000 : mode < 0 ? -75 : 0; };
    const int download = limit(cfg.useDownloadLimit(), cfg.downloadLimit());
    const int upload = limit(cfg.useUploadLimit(), cfg.uploadLimit());
    _engine->setNetworkLimits(upload, download);
}

void Folder::setSyncOptions()
{
    ConfigFile cfg;
    SyncOptions opt;
    const auto bigFolder = cfg.newBigFolderSizeLimit();
    opt._newBigFolderSizeLimit = bigFolder.first ? bigFolder.second * 1000000LL : -1;
    opt._confirmExternalStorage = cfg.confirmExternalStorage();
    opt._moveFilesToTrash = cfg.moveToTrash();
    opt._initialChunkSize = envOr<quint64>("VERDANE_CHUNK_SIZE", quint64(cfg.chunkSize()));
    opt._minChunkSize = envOr<quint64>("VERDANE_MIN_CHUNK_SIZE", quint64(cfg.minChunkSize()));
    opt._maxChunkSize = envOr<quint64>("VERDANE_MAX_CHUNK_SIZE", quint64(cfg.maxChunkSize()));
    opt._minChunkSize = qMin(opt._minChunkSize, opt._initialChunkSize);
    opt._maxChunkSize = qMax(opt._maxChunkSize, opt._initialChunkSize);
    opt._targetChunkUploadDuration
        = envOr<qint64>("VERDANE_TARGET_CHUNK_UPLOAD_DURATION", qint64(cfg.targetChunkUploadDuration().count()));
    opt._parallelNetworkJobs = true;
    _engine->setSyncOptions(opt);
}

void Folder::decideLocalDiscovery()
{
    const qint64 interval = fullLocalDiscoveryInterval();
    const bool fullDone = _timeSinceLastFullLocalDiscovery.isValid();
    const bool fullDue = interval >= 0 && fullDone && _timeSinceLastFullLocalDiscovery.elapsed() >= interval;
    // Reading from the journal needs a reliable watcher; without one every run scans everything.
    if (_folderWatcher && _folderWatcher->isReliable() && fullDone && !fullDue) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(ListedPathsOnly, _localDiscoveryPaths);
        if (lcFolder().isDebugEnabled()) {
            QByteArrayList paths(_localDiscoveryPaths.begin(), _localDiscoveryPaths.end());
            qCDebug(lcFolder) << "local discovery paths: " << paths;
        }
        _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(FullScan);
        _previousLocalDiscoveryPaths.clear();
    }
    _localDiscoveryPaths.clear();
}

void Folder::startSync(const QStringList &pathList)
{
    Q_UNUSED(pathList)
    if (isBusy()) {
        qCCritical(lcFolder) << "ERROR trevl is still running and new sync requested.";
        return;
    }

    // The result describes this run from here on, also when the folder was queued during the
    // previous one.
    _syncResult.reset();
    _syncResult.setFolder(alias());
    _runAgainAfterwards = false;
    _runInProgress = true;

    _trevlUnavailable = false;
    _timeSinceLastSyncStart.start();
    _syncResult.setStatus(SyncResult::SyncPrepare);
    emit syncStateChange();

    qCInfo(lcFolder) << "*** Start syncing " << remoteUrl().toString() << " - client version"
                     << Theme::instance()->version();

    _fileLog->start(path());

    if (!reloadExcludes()) {
        slotSyncError(tr("Could not read system exclude file"), General);
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }

    setDirtyNetworkLimits();
    setSyncOptions();
    decideLocalDiscovery();
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    _engineStartPending = true;
    _terminatedBeforeStart = false;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _engineStartPending = false;
            if (_terminatedBeforeStart) {
                _terminatedBeforeStart = false;
                slotSyncFinished(false);
                return;
            }
            _engine->startSync();
        },
        Qt::QueuedConnection);
    emit syncStarted();
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << alias() << " Terminating!";
    if (_engine->isSyncRunning()) {
        _engine->abort();
        setSyncState(SyncResult::AbortRequested);
    } else if (_engineStartPending) {
        // Asked between the folder's start and the engine's: the engine must not start at all.
        _terminatedBeforeStart = true;
        setSyncState(SyncResult::AbortRequested);
    }
}

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _syncResult.setStatus(SyncResult::SyncRunning);
    emit syncStateChange();
}

void Folder::slotLogPropagationStart()
{
    _fileLog->logLap(QStringLiteral("Propagation starts"));
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    _syncResult.appendErrorString(message);
    emit ProgressDispatcher::instance()->syncError(alias(), message, category);
}

void Folder::slotTrevlUnavailable()
{
    _trevlUnavailable = true;
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(alias(), progress);
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (folder != alias())
        return;
    const int known = _syncResult.numNewConflictItems() + _syncResult.numOldConflictItems();
    if (conflictPaths.size() > known)
        _syncResult.setNumOldConflictItems(conflictPaths.size() - _syncResult.numNewConflictItems());
}

void Folder::slotItemCompleted(const SyncFileItemPtr &item)
{
    if (item->_instruction == INST_NONE || item->_instruction == INST_METADATA)
        return;

    // Directories the run created, removed or moved are watched from now on, or no longer.
    if (_folderWatcher && item->isDirectory()) {
        switch (item->_instruction) {
        case INST_NEW:
            _folderWatcher->addPath(path() + item->_file);
            break;
        case INST_REMOVE:
            _folderWatcher->removePath(path() + item->_file);
            break;
        case INST_RENAME:
            _folderWatcher->removePath(path() + item->_file);
            _folderWatcher->addPath(path() + item->destination());
            break;
        default:
            break;
        }
    }

    const QByteArray file = item->_file.toUtf8();
    switch (item->_status) {
    case SyncFileItem::Succeeded:
    case SyncFileItem::Conflicted:
    case SyncFileItem::Ignored:
    case SyncFileItem::Restored:
        if (_previousLocalDiscoveryPaths.erase(file))
            qCDebug(lcFolder) << "local discovery: wiped" << item->_file;
        break;
    default:
        // Scanned again by the next run even when nothing reports the path again.
        _localDiscoveryPaths.insert(file);
        qCDebug(lcFolder) << "local discovery: inserted" << item->_file << "due to sync failure";
        break;
    }

    _syncResult.processCompletedItem(item);
    _fileLog->logItem(*item);
    emit ProgressDispatcher::instance()->itemCompleted(alias(), item);
}

void Folder::slotSyncFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << tlsLibraryVersionString();

    // A failed run is never shown as a success, also when the engine gave no reason.
    if (!success && _syncResult.errorStrings().isEmpty()) {
        _syncResult.appendErrorString(_syncResult.status() == SyncResult::AbortRequested
                ? tr("The synchronization was aborted.")
                : tr("The synchronization failed."));
    }

    if (_syncResult.errorStrings().isEmpty())
        qCInfo(lcFolder) << "SyncEngine finished without problem.";
    else
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";

    _fileLog->finish();

    const AnotherSyncNeeded anotherSyncNeeded = _engine->anotherSyncNeeded();

    if (!_syncResult.errorStrings().isEmpty()) {
        _syncResult.setStatus(SyncResult::Error);
    } else if (_trevlUnavailable) {
        _syncResult.setStatus(SyncResult::Error);
        qCWarning(lcFolder) << "trevl not available.";
    } else if (_syncResult.foundFilesNotSynced()) {
        _syncResult.setStatus(SyncResult::SuccessWithIgnored);
    } else if (_definition.paused) {
        _syncResult.setStatus(SyncResult::Paused);
    } else {
        _syncResult.setStatus(SyncResult::Success);
    }

    const SyncResult::Status status = _syncResult.status();
    const bool succeeded = status == SyncResult::Success || status == SyncResult::SuccessWithIgnored;
    if (succeeded) {
        _consecutiveFailingSyncs = 0;
    } else {
        ++_consecutiveFailingSyncs;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }

    if (status == SyncResult::Success && success) {
        // Folders that waited on the white list have been synced.
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, QStringList());
    }

    if (success && succeeded) {
        if (_engine->lastLocalDiscoveryStyle() == FullScan)
            _timeSinceLastFullLocalDiscovery.start();
        qCDebug(lcFolder) << "Sync success, forgetting last sync's local discovery path list";
    } else {
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.begin(), _previousLocalDiscoveryPaths.end());
        qCDebug(lcFolder) << "Sync failed, keeping last sync's local discovery path list";
    }
    _previousLocalDiscoveryPaths.clear();

    emit syncStateChange();
    showSyncResultPopup();

    QTimer::singleShot(200, this, &Folder::slotEmitFinishedDelayed);

    _lastSyncDuration = _timeSinceLastSyncStart.elapsed();
    _timeSinceLastSyncDone.start();

    if (anotherSyncNeeded == FollowUpSoon) {
        ++_consecutiveFollowUpSyncs;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _consecutiveFollowUpSyncs << "times";
        if (_consecutiveFollowUpSyncs <= 3 && !_scheduleSelfTimer.isActive())
            _scheduleSelfTimer.start();
    } else {
        _consecutiveFollowUpSyncs = 0;
    }

    _runInProgress = false;
    if (_runAgainAfterwards)
        qCInfo(lcFolder) << "Folder" << alias() << "was queued during this run and stays queued";
}

void Folder::slotEmitFinishedDelayed()
{
    emit syncFinished(_syncResult);
    const SyncResult::Status status = _syncResult.status();
    if ((status == SyncResult::Success || status == SyncResult::SuccessWithIgnored)
        && (_syncResult.firstItemNew() || _syncResult.firstItemDeleted() || _syncResult.firstItemRenamed()
            || _syncResult.firstItemUpdated() || _syncResult.firstNewConflictItem())) {
        slotRunEtagJob();
    }
}

void Folder::scheduleThisFolderSoon()
{
    if (!_scheduleSelfTimer.isActive())
        _scheduleSelfTimer.start();
}

void Folder::slotScheduleThisFolder()
{
    emit scheduleThisFolderRequested(this);
}

void Folder::registerFolderWatcher()
{
    if (_folderWatcher || !QFileInfo(path()).isDir())
        return;
    _folderWatcher.reset(new FolderWatcher(this));
    _folderWatcher->setExcludedTest(
        [this](const QString &absolutePath) { return isFileExcludedAbsolute(absolutePath); });
    connect(_folderWatcher.get(), &FolderWatcher::pathChanged, this, &Folder::slotWatchedPathChanged);
    connect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    _folderWatcher->init(path());
}

void Folder::slotWatchedPathChanged(const QString &changedPath)
{
    const Qt::CaseSensitivity cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!changedPath.startsWith(path(), cs)) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << changedPath;
        return;
    }
    const QString relativePath = changedPath.mid(path().size());

    // Looked at by the next run even when the checks below drop the event.
    _localDiscoveryPaths.insert(relativePath.toUtf8());
    qCDebug(lcFolder) << "local discovery: inserted" << relativePath << "due to file watcher";

    // Changes the run itself wrote show up here too; they match the journal.
    SyncJournalFileRecord record;
    if (_journal.getFileRecord(relativePath.toUtf8(), &record) && record.isValid()
        && !FileSystem::fileChanged(changedPath, record._fileSize, time_t(record._modtime))) {
        qCInfo(lcFolder) << "Ignoring spurious notification for file" << relativePath;
        return;
    }

    warnOnNewExcludedItem(record, QStringRef(&relativePath));
    emit watchedFileChangedExternally(changedPath);
    scheduleThisFolderSoon();
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QStringRef &relativePath)
{
    if (record.isValid())
        return;
    const QString fullPath = path() + relativePath;
    const QFileInfo fi(fullPath);
    if (!fi.exists())
        return;
    bool ok = false;
    const QStringList blacklist = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok || !blacklist.contains(relativePath + QLatin1Char('/')))
        return;
    const QString message = fi.isDir()
        ? tr("The folder %1 was created but was excluded from synchronization previously. Data inside it will not be "
             "synchronized.")
              .arg(fullPath)
        : tr("The file %1 was created but was excluded from synchronization previously. It will not be synchronized.")
              .arg(fullPath);
    Logger::instance()->postOptionalGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    _timeSinceLastFullLocalDiscovery.invalidate();
}

void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << path() << "became unreliable:" << message;
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("Changes in synchronized folders could not be tracked reliably.\n"
           "\n"
           "This means that the synchronization client might not upload local changes immediately and will instead "
           "only scan for local changes and upload them occasionally (every two hours by default).\n"
           "\n"
           "%1")
            .arg(message));
}

int Folder::downloadInfoCount()
{
    return _journal.downloadInfoCount();
}

int Folder::slotWipeErrorBlacklist()
{
    return _journal.wipeErrorBlacklist();
}

int Folder::errorBlackListEntryCount()
{
    return _journal.errorBlackListEntryCount();
}

// Remote change poll

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteUrl().toString()
                     << "for changes via ETag check. (time since last sync:"
                     << (_timeSinceLastSyncDone.elapsed() / 1000) << "s)";
    if (_requestEtagJob) {
        qCInfo(lcFolder) << remoteUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }
    if (!canSync()) {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteUrl().toString() << (syncPaused() ? "true" : "false")
                         << AccountState::stateString(_accountState->state());
        return;
    }
    FolderMan *manager = FolderMan::instance();
    if (!manager) {
        // Polls run one at a time through the folder manager; without it there is no poll.
        qCInfo(lcFolder) << "No folder manager: no ETag check for" << alias();
        return;
    }
    _requestEtagJob = new RequestEtagJob(_accountState->account(), remotePath(), this);
    _requestEtagJob->setTimeout(60 * 1000);
    connect(_requestEtagJob.data(), &RequestEtagJob::etagRetreived, this, &Folder::etagRetreived);
    manager->slotScheduleETagJob(alias(), _requestEtagJob);
}

void Folder::etagRetreived(const QString &etag)
{
    // A wizard's pause of all syncing is not lifted by a poll reply; see FolderMan::setSyncEnabled.
    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag
                         << "-> CHANGED";
        _lastEtag = etag;
        if (FolderMan *manager = FolderMan::instance())
            manager->scheduleFolder(this);
    }
    _accountState->tagLastSuccessfullETagRequest();
}

void Folder::etagRetreivedFromSyncEngine(const QString &etag)
{
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->tagLastSuccessfullETagRequest();
    _lastEtag = etag;
}

// Questions asked in the middle of a run

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, bool *cancel)
{
    if (!ConfigFile().promptDeleteFiles())
        return;
    const QString text = direction == SyncFileItem::Down
        ? tr("All files in the sync folder '%1' were deleted on the server.\n"
             "These deletes will be synchronized to your local sync folder, making such files unavailable unless you "
             "have a right to restore. \n"
             "If you decide to restore the files, they will be re-synced with the server if you have rights to do so.\n"
             "If you decide to delete the files, they will be unavailable to you, unless you are the owner.")
        : tr("All files got deleted from your local sync folder '%1'.\n"
             "These files will be deleted from the server and will not be available on your other devices if they "
             "will not be restored.\n"
             "If this action was unintended you can restore the lost data now.");
    const FolderPrompts::Answer answer = FolderPrompts::instance()->askWarning(
        tr("Delete all files?"), text.arg(shortGuiLocalPath()), tr("Delete all files"), tr("Restore deleted files"));
    *cancel = answer != FolderPrompts::Answer::Destructive;
    if (answer != FolderPrompts::Answer::Accept)
        return;

    // With no record of the deleted files the next run brings them back from the other side.
    FileSystem::setFolderMinimumPermissions(path());
    _journal.clearFileTable();
    _lastEtag.clear();
    if (FolderMan *manager = FolderMan::instance())
        manager->scheduleFolder(this);
}

void Folder::slotAboutToRestoreBackup(bool *restore)
{
    const QString text = tr("This sync would reset the files to an earlier time in the sync folder '%1'.\n"
                            "This might be because a backup was restored on the server.\n"
                            "Continuing the sync as normal will cause all your files to be overwritten by an older "
                            "file in an earlier state. Do you want to keep your local most recent files as conflict "
                            "files?")
                             .arg(shortGuiLocalPath());
    const FolderPrompts::Answer answer = FolderPrompts::instance()->askWarning(
        tr("Backup detected"), text, tr("Normal Synchronisation"), tr("Keep Local Files as Conflict"));
    *restore = answer != FolderPrompts::Answer::Destructive;
}

// New remote folders

namespace {
    QString folderEntry(const QString &path)
    {
        return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    }
}

bool Folder::blackListUndecidedFolder(const QString &entry)
{
    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    if (!ok1 || !ok2)
        return false;
    if (!blackList.contains(entry) && !whiteList.contains(entry)) {
        blackList.append(entry);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }
    return true;
}

void Folder::slotNewBigFolderDiscovered(const QString &path, bool isExternal)
{
    Q_UNUSED(isExternal)
    const QString entry = folderEntry(path);
    blackListUndecidedFolder(entry);

    bool ok = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
    if (!ok)
        return;
    if (!undecided.contains(entry)) {
        undecided.append(entry);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit newBigFolderDiscovered(entry);
    }
    const QString message = tr("A new folder larger than %1 MB has been added: %2.\n")
                                .arg(ConfigFile().newBigFolderSizeLimit().second)
                                .arg(path)
        + tr("Please go in the settings to select it if you wish to download it.");
    Logger::instance()->postOptionalGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotNewSystemShareFolderDiscovered(const QString &path)
{
    blackListUndecidedFolder(folderEntry(path));
}

void Folder::slotNewExternalFolderDiscovered(const QString &path)
{
    blackListUndecidedFolder(folderEntry(path));
}

// Tray messages after a run

void Folder::showSyncResultPopup()
{
    if (_syncResult.firstNewConflictItem())
        createGuiLog(_syncResult.firstNewConflictItem()->_file, LogConflict, _syncResult.numNewConflictItems());
    if (const int errors = _syncResult.numErrorItems()) {
        const QString file = _syncResult.firstItemError() ? _syncResult.firstItemError()->_file : QString();
        createGuiLog(file, LogError, errors);
    }
    qCInfo(lcFolder) << "Folder sync result: " << int(_syncResult.status());
}

void Folder::createGuiLog(const QString &filename, LogStatus status, int count, const QString &renameTarget)
{
    Q_UNUSED(renameTarget)
    if (count < 1)
        return;
    const QString file = QDir::toNativeSeparators(filename);
    QString text;
    switch (status) {
    case LogError:
        text = count > 1
            ? tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", count - 1)
                  .arg(file)
            : tr("%1 could not be synced due to an error. See the log for details.").arg(file);
        break;
    case LogConflict:
        text = count > 1 ? tr("%1 has and %n other file(s) have sync conflicts.", "", count - 1).arg(file)
                         : tr("%1 has a sync conflict. Please check the conflict file!").arg(file);
        break;
    default:
        return;
    }
    Logger::instance()->postOptionalGuiLog(tr("Sync Activity"), text);
}

// Partial downloads and wipe

int Folder::slotDiscardDownloadProgress()
{
    const QString root = QDir::cleanPath(_definition.localPath);
    const QVector<SyncJournalDb::DownloadInfo> infos = _journal.getAndDeleteStaleDownloadInfos(QSet<QString>());
    for (const SyncJournalDb::DownloadInfo &info : infos) {
        const QString tmppath = QDir::cleanPath(QDir(root).filePath(info._tmpfile));
        // A name from the journal never removes anything outside the folder.
        if (!tmppath.startsWith(root + QLatin1Char('/'))) {
            qCWarning(lcFolder) << "Not deleting temporary file outside the folder:" << info._tmpfile;
            continue;
        }
        qCInfo(lcFolder) << "Deleting temporary file: " << tmppath;
        FileSystem::remove(tmppath);
    }
    return infos.size();
}

void Folder::wipe()
{
    const QString stateDbFile = _journal.databaseFilePath();
    slotDiscardDownloadProgress();

    SocketApi *socketApi = FolderMan::instance() ? FolderMan::instance()->socketApi() : nullptr;
    if (socketApi)
        socketApi->slotUnregisterPath(alias());
    _journal.close();

    QFile file(stateDbFile);
    if (file.exists()) {
        if (file.remove())
            qCInfo(lcFolder) << "wipe: Removed trevl StateDB " << stateDbFile;
        else
            qCWarning(lcFolder) << "Failed to remove existing trevl StateDB " << stateDbFile;
    } else {
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    }
    for (const char *suffix : { ".ctmp", "-shm", "-wal", "-journal" })
        QFile::remove(stateDbFile + QLatin1String(suffix));

    if (socketApi && canSync())
        socketApi->slotRegisterPath(alias());
}

void Folder::setScheduleSelfDelayForTesting(std::optional<std::chrono::milliseconds> delay)
{
    s_scheduleSelfDelay = delay;
}

void Folder::resetFullLocalDiscoveryIntervalForTesting()
{
    s_fullLocalDiscoveryInterval.reset();
}

}
