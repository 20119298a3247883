#include "folder.h"

#include "configfile.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "logger.h"
#include "theme.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QSslSocket>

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
    // The remote poll, the user's questions, new remote folders and locked files are handled by
    // the folder's remote side and the folder manager; until they exist the engine's defaults
    // apply (no question cancels anything).
    qCInfo(lcFolder) << "Remote ETag handling, questions, discovered-folder handling and locked-file retries are not"
                     << "built yet for" << _definition.alias;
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
    const QString group = QLatin1String(foldersC);
    if (!_saveBackwardsCompatible) {
        // Folders sharing this local path go to "Multifolders"; only the folder manager knows
        // the other loaded folders.
        qCInfo(lcFolder) << "The folder manager is not built yet: no other folder shares the path of" << alias();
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

    QMetaObject::invokeMethod(_engine.get(), "startSync", Qt::QueuedConnection);
    emit syncStarted();
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << alias() << " Terminating!";
    if (_engine->isSyncRunning()) {
        _engine->abort();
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
                     << QSslSocket::sslLibraryVersionString();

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
    qCInfo(lcFolder) << "Tray messages after a run are not built yet; folder" << alias();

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
        qCInfo(lcFolder) << "The remote change poll is not built yet; no ETag check after the run of" << alias();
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
    if (!changedPath.startsWith(path())) {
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

void Folder::setScheduleSelfDelayForTesting(std::optional<std::chrono::milliseconds> delay)
{
    s_scheduleSelfDelay = delay;
}

void Folder::resetFullLocalDiscoveryIntervalForTesting()
{
    s_fullLocalDiscoveryInterval.reset();
}

}
