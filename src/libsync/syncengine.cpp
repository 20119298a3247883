#include "syncengine.h"

#include "asserts.h"
#include "configfile.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "propagateremotedelete.h"
#include "syncfilestatus.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "theme.h"
#include "verdanepropagator.h"
#include "version.h"

#include <QDir>
#include <QNetworkReply>
#include <QRegExp>
#include <QRegularExpression>
#include <QSet>
#include <QTextCodec>
#include <QUrlQuery>

#include <algorithm>
#include <limits>

namespace Brelo {

Q_LOGGING_CATEGORY(lcEngine, "pellarin.sync.engine", QtInfoMsg)

bool SyncEngine::s_anySyncRunning = false;
qint64 SyncEngine::minimumFileAgeForUpload = 2000;

namespace {

    // A transfer the blacklist holds back for now: its resume record and temporary wait for the
    // retry.
    bool isHeldBack(const SyncFileItem &item)
    {
        return item._instruction == INST_IGNORE && item._status == SyncFileItem::Blacklisted;
    }

    // Every conflict file's name holds it.
    const char kConflictMarker[] = " (conflicted copy ";

    // The walks store at most one item per destination, so the order does not depend on the
    // order they were stored in; the original path settles what could still be equal.
    bool itemLess(const SyncFileItemPtr &a, const SyncFileItemPtr &b)
    {
        if (*a < *b)
            return true;
        if (*b < *a)
            return false;
        return a->_file < b->_file;
    }

    // What a walk's error status makes of an item: its text (translated, unless it is one of the
    // untranslated texts that name the server's or the file system's refusal), and whether the
    // item fails softly and its path counts as temporarily unavailable.
    struct ErrorStatusText {
        int status;
        const char *text;
        bool translated;
        bool softFailure;
        bool temporarilyUnavailable;
    };

    const ErrorStatusText kErrorStatusTexts[] = {
        { TREVL_ERR_PERMISSION, "Directory not accessible on client, permission denied.", false, true, false },
        { TREVL_ERR_SERVICE_UNAVAILABLE, "Server temporarily unavailable.", false, false, false },
        { TREVL_ERR_STORAGE_UNAVAILABLE, "Directory temporarily not available on server.", false, true, true },
        { TREVL_SKIP_SYMLINK, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "Symbolic links are not supported in syncing."),
            true, false, false },
        { TREVL_SKIP_IGNORE_LIST, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "File is listed on the ignore list."), true,
            false, false },
        { TREVL_SKIP_TRAILING_SPACE, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "Filename contains trailing spaces."), true,
            false, false },
        { TREVL_SKIP_NAME_TOO_LONG, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "Filename is too long."), true, false,
            false },
        { TREVL_SKIP_HIDDEN, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "File/Folder is ignored because it's hidden."),
            true, false, false },
        { TREVL_SKIP_STAT_FAILED, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "Stat failed."), true, false, false },
        { TREVL_ERR_FORBIDDEN, "Access forbidden.", false, true, true },
        { TREVL_SKIP_TOO_DEEP, QT_TRANSLATE_NOOP("Brelo::SyncEngine", "Folder hierarchy is too deep"), true, false,
            false },
        { TREVL_SKIP_CANNOT_ENCODE,
            QT_TRANSLATE_NOOP("Brelo::SyncEngine", "The filename cannot be encoded on your file system."), true, false,
            false },
    };

    // The table entry of an error status; null for no error and for the statuses whose text
    // depends on the item.
    const ErrorStatusText *errorStatusText(int status)
    {
        for (const ErrorStatusText &entry : kErrorStatusTexts) {
            if (entry.status == status)
                return &entry;
        }
        return nullptr;
    }

    // Decodes strictly: any invalid or incomplete sequence is a failure. A leading U+FEFF is part
    // of the name, not a byte order mark to drop.
    bool decodeUtf8(const QByteArray &bytes, QString *result)
    {
        static QTextCodec *const codec = QTextCodec::codecForName("UTF-8");
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        *result = codec->toUnicode(bytes.constData(), bytes.size(), &state);
        return state.invalidChars == 0 && state.remainingChars == 0;
    }

}

// Everything one run collects and decides; a new run starts from a fresh one, so nothing of an
// earlier run can leak into the next.
struct SyncEngine::RunState {
    // The items of the tree walks in the order stored: at most one per key (the path a record
    // ends up at). A first pass stores one per entry, so no map of them all is kept.
    SyncFileItemVector items;
    // Where a walk finds the item stored before under its key: the local walk's items and those
    // stored under a rename target. The remote walk comes last and meets each path of its tree
    // once, so its other items need no entry; the first lookup that could still want one of them
    // (a rename target, or a walk out of the usual order) enters them all.
    QHash<QString, int> itemIndex;
    int unindexedItems = 0;
    bool indexEveryItem = false;
    // The item with the least key, which the question before removing everything is asked with.
    int firstItem = -1;
    QString firstKey;
    bool hasItems = false;
    QString remoteRootEtag;
    QPointer<DiscoveryMainThread> discoveryMainThread;
    QSharedPointer<VerdanePropagator> propagator;
    // Paths whose journal records the end-of-run clean-up keeps: one per entry of the tree, so
    // held compactly, and exactly, since every record not in it is deleted.
    PathSet seenFiles;
    // A journal without file records at the start has none to go stale: the run itself writes
    // only records of paths it saw. Then only the conflict files' paths are kept, for the
    // conflict records, and the clean-up is not run.
    bool keepEverySeenPath = true;
    QSet<QString> temporarilyUnavailablePaths;
    QHash<QString, QString> renamedFolders;
    // What the walks saw, for the questions before propagation.
    bool hasNoneFiles = false;
    bool hasRemoveFile = false;
    bool hasForwardInTimeFiles = false;
    int backInTimeFiles = 0;
    QSet<QString> uniqueErrors;
    // An abort that arrived while no propagator could take it (polls, the questions).
    bool abortRequested = false;
    Utility::StopWatch stopWatch;

    void see(const QByteArray &path)
    {
        if (keepEverySeenPath || path.contains(kConflictMarker))
            seenFiles.insert(path);
    }
    void see(const QString &path)
    {
        if (keepEverySeenPath || path.contains(QLatin1String(kConflictMarker)))
            seenFiles.insert(path);
    }

    // The index of the item stored under key, or -1. renameTarget: the key is a record's rename
    // target rather than its path.
    int findItem(const QString &key, bool remote, bool renameTarget)
    {
        int found = itemIndex.value(key, -1);
        if (found < 0 && unindexedItems > 0 && (!remote || renameTarget)) {
            indexAllItems();
            found = itemIndex.value(key, -1);
        }
        return found;
    }
    void indexAllItems()
    {
        std::vector<bool> indexed(static_cast<size_t>(items.size()));
        for (int position : qAsConst(itemIndex))
            indexed[static_cast<size_t>(position)] = true;
        // An item without an entry was stored under its own path and has not been met since.
        for (int i = 0; i < items.size(); ++i) {
            if (!indexed[static_cast<size_t>(i)])
                itemIndex.insert(items.at(i)->_file, i);
        }
        unindexedItems = 0;
        indexEveryItem = true;
    }
    // Stores a new item under key; found is what findItem gave.
    void storeItem(const QString &key, const SyncFileItemPtr &item, int found, bool remote)
    {
        if (found >= 0) {
            items[found] = item;
            return;
        }
        const int position = items.size();
        items.append(item);
        if (!remote || indexEveryItem || key != item->_file)
            itemIndex.insert(key, position);
        else
            ++unindexedItems;
        if (firstItem < 0 || key < firstKey) {
            firstItem = position;
            firstKey = key;
        }
    }
};

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal)
    : _account(account)
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _progressInfo(new ProgressInfo)
    , _checksum_hook(new TrevlChecksumHook)
    , _localTreeWalk(&trevl_walk_local_tree)
    , _remoteTreeWalk(&trevl_walk_remote_tree)
{
    qRegisterMetaType<SyncFileItem>("SyncFileItem");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
    qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");

    ASSERT(localPath.endsWith(QLatin1Char('/')));

    _trevl_ctx.reset(new trevl_s(localPath.toUtf8().constData(), journal));

    _excludedFiles.reset(new ExcludedFiles(localPath));
    _trevl_ctx->exclude_traversal_fn = _excludedFiles->trevlTraversalMatchFun();

    _syncFileStatusTracker.reset(new SyncFileStatusTracker(this));

    _clearTouchedFilesTimer.setSingleShot(true);
    _clearTouchedFilesTimer.setInterval(30 * 1000);
    connect(&_clearTouchedFilesTimer, &QTimer::timeout, this, &SyncEngine::slotClearTouchedFiles);

    _thread.setObjectName(QStringLiteral("SyncEngine_Thread"));
}

SyncEngine::~SyncEngine()
{
    abort();
    _thread.quit();
    _thread.wait();
    // An engine deleted in mid-run must not keep every other folder from syncing.
    if (_syncRunning)
        s_anySyncRunning = false;
    _excludedFiles.reset();
}

QString SyncEngine::trevlErrorToString(trevl_status_codes_e code)
{
    switch (code) {
    case TREVL_OK:
        return tr("Success.");
    case TREVL_ERR_UNSPECIFIED:
        return tr("Trevl unspecified error.");
    case TREVL_ERR_JOURNAL:
        return tr("Failed to load or create the journal file. Make sure you have read and write permissions in the "
                  "local sync folder.");
    case TREVL_ERR_DISCOVERY:
        return tr("Discovery step failed.");
    case TREVL_ERR_TIMEOUT:
        return tr("A network connection timeout happened.");
    case TREVL_ERR_HTTP:
        return tr("A HTTP transmission error happened.");
    case TREVL_ERR_PERMISSION:
        return tr("Permission denied.");
    case TREVL_ERR_NOT_FOUND:
        return tr("File or directory not found:") + QLatin1Char(' ');
    case TREVL_ERR_EXISTS:
        return tr("Tried to create a folder that already exists.");
    case TREVL_ERR_NO_SPACE:
        return tr("No space on %1 server available.").arg(Theme::instance()->appNameGUI());
    case TREVL_ERR_SERVICE_UNAVAILABLE:
        return tr("The service is temporarily unavailable");
    case TREVL_ERR_STORAGE_UNAVAILABLE:
        return tr("The mounted folder is temporarily not available on the server");
    case TREVL_ERR_OPENDIR:
        return tr("An error occurred while opening a folder");
    case TREVL_ERR_READDIR:
        return tr("Error while reading folder.");
    case TREVL_ERR_ABORTED:
        return tr("Aborted by the user");
    case TREVL_ERR_FORBIDDEN:
        return tr("Access is forbidden");
    default:
        return tr("An internal error number %1 occurred.").arg(static_cast<int>(code));
    }
}

AccountPtr SyncEngine::account() const
{
    return _account;
}

void SyncEngine::setIgnoreHiddenFiles(bool ignore)
{
    _trevl_ctx->ignore_hidden_files = ignore;
}

bool SyncEngine::ignoreHiddenFiles() const
{
    return _trevl_ctx->ignore_hidden_files;
}

void SyncEngine::setTreeWalkersForTesting(std::function<int(trevl_s *, const trevl_treewalk_fn &)> localWalk,
    std::function<int(trevl_s *, const trevl_treewalk_fn &)> remoteWalk)
{
    _localTreeWalk = std::move(localWalk);
    _remoteTreeWalk = std::move(remoteWalk);
}

void SyncEngine::beginRun()
{
    _run.reset(new RunState);
}

const SyncFileItemVector &SyncEngine::walkedItems() const
{
    static const SyncFileItemVector none;
    return _run ? _run->items : none;
}

void SyncEngine::trevlError(const QString &message)
{
    emit syncError(message, General);
}

void SyncEngine::failWith(const QString &message)
{
    emit syncError(message, General);
    finalize(false);
}

// ---------------------------------------------------------------------------------------------
// Run control

void SyncEngine::startSync()
{
    // The guard comes before any journal work, so that a refused start touches nothing.
    if (s_anySyncRunning || _syncRunning) {
        ASSERT(false);
        if (!_syncRunning) {
            // The caller waits for finished; this engine's own running run sends its own.
            emit syncError(
                tr("Another synchronization is in progress; this folder will be synchronized later."), General);
            emit finished(false);
        }
        return;
    }

    s_anySyncRunning = true;
    _syncRunning = true;
    _anotherSyncNeeded = NoFollowUp;
    beginRun();
    _clearTouchedFilesTimer.stop();
    _progressInfo->reset();

    if (_journal->exists()) {
        const QVector<SyncJournalDb::PollInfo> pollInfos = _journal->getPollInfos();
        if (!pollInfos.isEmpty()) {
            qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
            auto job = new CleanupPollsJob(pollInfos, _account, _journal, _localPath, this);
            connect(job, &CleanupPollsJob::finished, this, &SyncEngine::continueAfterPolls);
            connect(job, &CleanupPollsJob::aborted, this, &SyncEngine::slotCleanPollsJobAborted);
            job->start();
            return;
        }
    }
    continueAfterPolls();
}

void SyncEngine::continueAfterPolls()
{
    if (_run->abortRequested) {
        qCInfo(lcEngine) << "Sync aborted before discovery";
        finalize(false);
        return;
    }

    if (!QDir(_localPath).exists()) {
        _anotherSyncNeeded = FollowUpLater;
        failWith(QStringLiteral("Unable to find local sync folder."));
        return;
    }

    {
        const qint64 minFree = criticalFreeSpaceLimit();
        const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
        if (freeBytes < 0) {
            qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
        } else if (freeBytes < minFree) {
            qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                                << "bytes and require at least" << minFree << "bytes";
            _anotherSyncNeeded = FollowUpLater;
            //: Placeholders are postfixed with file sizes using Utility::octetsToString()
            failWith(tr("Only %1 are available, need at least %2 to start")
                         .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minFree)));
            return;
        } else {
            qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
        }
    }

    trevl_resume(_trevl_ctx.get());

    if (_journal->exists())
        qCInfo(lcEngine) << "Sync with existing sync journal";
    else
        qCInfo(lcEngine) << "New sync (no sync journal exists)";
    qCInfo(lcEngine) << QString(QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion())
        + QStringLiteral(" SSL library ") + tlsLibraryVersionString() + QStringLiteral(" on ")
        + Utility::platformName());

    if (!_journal->isConnected()) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        failWith(tr("Unable to open or create the local sync database. Make sure you have write access in the sync "
                    "folder."));
        return;
    }

    // After the polls, which may have written records of their own.
    _run->keepEverySeenPath = _journal->hasFileRecords();

    _journal->clearEtagStorageFilter();
    const bool uploadConflictFiles = _account->capabilities().uploadConflictFiles();
    _trevl_ctx->upload_conflict_files = uploadConflictFiles;
    _excludedFiles->setExcludeConflictFiles(!uploadConflictFiles);
    _trevl_ctx->read_remote_from_db = true;
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;
    _trevl_ctx->should_discover_locally_fn = [this](const QByteArray &path) { return shouldDiscoverLocally(path); };

    bool ok = false;
    const QStringList selectiveSyncBlackList
        = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        failWith(tr("Unable to read the blacklist from the local database"));
        return;
    }
    if (selectiveSyncBlackList.isEmpty())
        qCInfo(lcEngine) << "NOT Using Selective Sync";
    else
        qCInfo(lcEngine) << "Using Selective Sync";

    trevl_set_userdata(_trevl_ctx.get(), this);
    _trevl_ctx->checksum_hook = &TrevlChecksumHook::hook;
    _trevl_ctx->checksum_userdata = _checksum_hook.get();

    _run->stopWatch.start();
    _progressInfo->_status = ProgressInfo::Starting;
    emit transmissionProgress(*_progressInfo);
    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    _progressInfo->_status = ProgressInfo::Discovering;
    emit transmissionProgress(*_progressInfo);

    _thread.start(QThread::LowPriority);

    startDiscovery(selectiveSyncBlackList);
}

// ---------------------------------------------------------------------------------------------
// Discovery

void SyncEngine::startDiscovery(const QStringList &selectiveSyncBlackList)
{
    auto *discoveryMainThread = new DiscoveryMainThread(account());
    discoveryMainThread->setParent(this);
    _run->discoveryMainThread = discoveryMainThread;
    connect(this, &SyncEngine::finished, discoveryMainThread, &QObject::deleteLater);
    if (account()->_http2Supported)
        qCInfo(lcEngine) << "Server" << account()->serverVersion() << "Using HTTP/2";
    else
        qCInfo(lcEngine) << "Server" << account()->serverVersion();
    if (account()->rootEtagChangesNotOnlySubFolderEtags()) {
        connect(discoveryMainThread, &DiscoveryMainThread::etag, this, &SyncEngine::slotRootEtagReceived);
    } else {
        connect(discoveryMainThread, &DiscoveryMainThread::etagConcatenation, this, &SyncEngine::slotRootEtagReceived);
    }

    // One such name must not stop the whole account; the user is told which file it is.
    connect(discoveryMainThread, &DiscoveryMainThread::entryLeftOut, this, [this](const QString &path) {
        emit syncError(
            tr("The server file \"%1\" is left out: its name cannot be used for a local file.").arg(path), General);
    });

    auto discoveryJob = new DiscoveryJob(_trevl_ctx.get());
    discoveryJob->_selectiveSyncBlackList = selectiveSyncBlackList;
    bool ok = false;
    discoveryJob->_selectiveSyncWhiteList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
    if (!ok) {
        delete discoveryJob;
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        failWith(tr("Unable to read from the sync journal."));
        return;
    }

    discoveryJob->_syncOptions = _syncOptions;
    discoveryJob->moveToThread(&_thread);
    connect(discoveryJob, &DiscoveryJob::finished, this, &SyncEngine::slotDiscoveryJobFinished);
    connect(discoveryJob, &DiscoveryJob::folderDiscovered, this, &SyncEngine::slotFolderDiscovered);
    connect(discoveryJob, &DiscoveryJob::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(discoveryJob, &DiscoveryJob::newSystemShareFolder, this, &SyncEngine::newSystemShareFolder);
    connect(discoveryJob, &DiscoveryJob::newExternalFolder, this, &SyncEngine::newExternalFolder);

    discoveryMainThread->setupHooks(discoveryJob, _remotePath);
    QMetaObject::invokeMethod(discoveryJob, "start", Qt::QueuedConnection);
}

void SyncEngine::abortDiscovery()
{
    if (_run && _run->discoveryMainThread)
        _run->discoveryMainThread->abort();
}

QByteArray SyncEngine::serverDataFingerprint() const
{
    return _run && _run->discoveryMainThread ? _run->discoveryMainThread->dataFingerprint() : QByteArray();
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error)
{
    emit syncError(error, General);
    finalize(false);
}

void SyncEngine::abort()
{
    if (_run && _run->propagator)
        qCInfo(lcEngine) << "Aborting sync";
    // Also taken up where no one else could end the run: after the polls, after the questions.
    if (_run)
        _run->abortRequested = true;
    trevl_request_abort(_trevl_ctx.get());
    abortDiscovery();
    if (_run && _run->propagator)
        _run->propagator->abort();
}

void SyncEngine::handleSyncError(trevl_s *ctx, const char *state)
{
    const trevl_status_codes_e code = trevl_get_status(ctx);
    const char *detail = trevl_get_status_string(ctx);
    QString errStr = trevlErrorToString(code);
    if (detail) {
        if (!errStr.endsWith(QLatin1Char(' ')))
            errStr.append(QLatin1Char(' '));
        errStr += QString::fromUtf8(detail);
    }
    if (code == TREVL_ERR_INVALID_CHARACTERS)
        errStr = tr("Invalid characters, please rename \"%1\"").arg(detail ? QString::fromLatin1(detail) : QString());

    errStr.replace(QLatin1String("verdanes://"), QLatin1String("https://"));
    errStr.replace(QLatin1String("verdane://"), QLatin1String("http://"));

    qCWarning(lcEngine) << "ERROR during " << state << ": " << errStr;

    if (code == TREVL_ERR_SERVICE_UNAVAILABLE) {
        emit trevlUnavailable();
    } else if (code == TREVL_ERR_ABORTED) {
        qCInfo(lcEngine) << "Update phase was aborted by user!";
    } else {
        trevlError(errStr);
    }
    finalize(false);
}

void SyncEngine::finalize(bool success)
{
    _thread.quit();
    _thread.wait();

    _trevl_ctx->reinitialize();
    _journal->close();
    // Rates are estimated while items move; a finished run ticking on would wake the idle
    // program every second until its next run.
    _progressInfo->stopEstimateUpdates();

    // Taken out before finished: a run its handlers start gets a state of its own. This one,
    // with the propagator, goes after the handlers have seen the end.
    const std::unique_ptr<RunState> run = std::move(_run);
    if (run) {
        qCInfo(lcEngine) << "Trevl run took " << run->stopWatch.addLapTime(QStringLiteral("Sync Finished")) << "ms";
        run->stopWatch.stop();
    }

    s_anySyncRunning = false;
    _syncRunning = false;
    emit finished(success);

    // After the handlers of finished: a follow-up run starts through the event loop.
    _localDiscoveryPaths.clear();
    _localDiscoveryStyle = FullScan;
    _clearTouchedFilesTimer.start();
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    if (!_run || !_run->propagator)
        return;
    VerdanePropagator &propagator = *_run->propagator;
    propagator._uploadLimit = upload;
    propagator._downloadLimit = download;
    if (propagator._downloadLimit != 0 || propagator._uploadLimit != 0)
        qCInfo(lcEngine) << "Network Limits (down/up) " << download << upload;
}

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QByteArray> paths)
{
    _localDiscoveryStyle = style;
    _localDiscoveryPaths = std::move(paths);
}

bool SyncEngine::shouldDiscoverLocally(const QByteArray &path) const
{
    if (_localDiscoveryStyle == FullScan)
        return true;

    auto it = _localDiscoveryPaths.lower_bound(path);
    if (it == _localDiscoveryPaths.end() || !it->startsWith(path))
        return false;

    // A listed path, or the root above everything listed.
    if (*it == path || path.isEmpty())
        return true;

    // An ancestor folder of a listed path, but not a mere name prefix of one.
    for (; it != _localDiscoveryPaths.end() && it->startsWith(path); ++it) {
        if (it->size() > path.size() && it->at(path.size()) == '/')
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Relays

void SyncEngine::slotRootEtagReceived(const QString &etag)
{
    // Once per run: the first root ETag is the one the run started from.
    if (_run) {
        if (!_run->remoteRootEtag.isEmpty())
            return;
        _run->remoteRootEtag = etag;
    }
    qCDebug(lcEngine) << "Root etag:" << etag;
    emit rootEtag(etag);
}

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    if (local) {
        _progressInfo->_currentDiscoveredLocalFolder = folder;
        _progressInfo->_currentDiscoveredRemoteFolder.clear();
    } else {
        _progressInfo->_currentDiscoveredRemoteFolder = folder;
        _progressInfo->_currentDiscoveredLocalFolder.clear();
    }
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    _progressInfo->adjustTotalsForFile(*item);
}

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item)
{
    _progressInfo->setProgressComplete(*item);
    if (item->_status == SyncFileItem::FatalFailure)
        trevlError(item->errorString());
    emit transmissionProgress(*_progressInfo);
    emit itemCompleted(item);
}

void SyncEngine::slotProgress(const SyncFileItem &item, quint64 curent)
{
    _progressInfo->setProgressItem(item, curent);
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::reportOnce(const QString &message, ErrorCategory category)
{
    if (_run) {
        if (_run->uniqueErrors.contains(message))
            return;
        _run->uniqueErrors.insert(message);
    }
    emit syncError(message, category);
}

void SyncEngine::slotSummaryError(const QString &message)
{
    reportOnce(message, General);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    reportOnce(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                   .arg(Utility::octetsToString(freeSpaceLimit())),
        General);
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    reportOnce(tr("There is insufficient space available on the server for some uploads."), RemoteStorageFull);
}

void SyncEngine::slotAddTouchedFile(const QString &fn)
{
    QElapsedTimer now;
    now.start();
    const QString file = QDir::cleanPath(fn);

    // Keep the map small: drop what is too old to count anyway.
    while (!_touchedFiles.isEmpty()) {
        auto first = _touchedFiles.begin();
        if (first.key().msecsTo(now) <= 15 * 1000)
            break;
        _touchedFiles.erase(first);
    }
    _touchedFiles.insert(now, file);
}

void SyncEngine::slotClearTouchedFiles()
{
    _touchedFiles.clear();
}

bool SyncEngine::wasFileTouched(const QString &fn) const
{
    // Newest first: only the latest touch of a path counts.
    auto begin = _touchedFiles.constBegin();
    auto it = _touchedFiles.constEnd();
    while (it != begin) {
        --it;
        if (it.value() == fn)
            return it.key().elapsed() <= 15 * 1000;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Tree walk into sync items

qint64 SyncEngine::nowForBlacklist() const
{
    if (_now)
        return _now();
    return Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
}

SyncEngine::WalkedRecord SyncEngine::treewalkFile(trevl_file_stat_t &file, const trevl_file_stat_t *other, bool remote,
    const ItemLookup &itemSoFar, bool uploadConflictFiles)
{
    WalkedRecord result;
    auto instruction = static_cast<trevl_instructions_e>(file.instruction);
    bool encodingError = false;

    QString fileUtf8;
    if (!decodeUtf8(file.path, &fileUtf8)) {
        qCWarning(lcEngine) << "File ignored because of invalid utf-8 sequence: " << file.path;
        instruction = INST_IGNORE;
        encodingError = true;
    }
    QString renameTarget;
    if (!decodeUtf8(file.rename_path(), &renameTarget)) {
        qCWarning(lcEngine) << "File ignored because of invalid utf-8 sequence in the rename_path: " << file.path
                            << file.rename_path();
        instruction = INST_IGNORE;
        encodingError = true;
    }

    result.key = instruction == INST_RENAME ? renameTarget : fileUtf8;
    // The other walk's item is built on, not changed: the caller stores the result.
    const SyncFileItemPtr soFar = itemSoFar(result.key);
    const bool otherUnchanged = !other || other->instruction == INST_NONE || other->instruction == INST_METADATA;

    if (!soFar && instruction == INST_NONE && file.error_status == TREVL_OK) {
        // Most entries of a tree: unchanged, and no walk stored an item for the path. Nothing
        // would read an item for it, so none is built; the run only sees the path.
        result.unchangedFile = file.type != TREVL_FTW_TYPE_DIR && otherUnchanged;
        result.renameTarget = renameTarget;
        result.seenPath = file.path.toByteArray();
        return result;
    }

    const SyncFileItemPtr item = soFar ? SyncFileItemPtr::create(*soFar) : SyncFileItemPtr::create();
    result.item = item;

    if (item->_file.isEmpty() || instruction == INST_RENAME)
        item->_file = fileUtf8;
    item->_originalFile = item->_file;

    // Whether the record's own strings are released once the item has its copy. Only for a
    // record that decides the item's instruction: the records read again after the walks (the
    // server's record of an upload refused as read-only, see checkForPermission) keep theirs,
    // and the other walk reads no strings of its counterpart. Borrowed bytes stay: they belong
    // to the run's string store.
    bool takesStrings = false;
    bool setsChecksum = false;

    if (item->_instruction == INST_NONE || (item->_instruction == INST_IGNORE && instruction != INST_NONE)) {
        // The first walk with a real instruction decides these; an ignore yields to one.
        takesStrings = file.instruction != INST_NONE;
        item->_instruction = instruction;
        item->_modtime = file.modtime;
        item->_size = file.size < 0 ? 0 : static_cast<quint64>(file.size);
        setsChecksum = true;
        item->_type = static_cast<SyncFileItem::EntryType>(file.type);
    } else if (instruction != INST_NONE) {
        qCWarning(lcEngine) << "ERROR: Instruction" << trevl_instruction_str(item->_instruction) << "vs"
                            << trevl_instruction_str(instruction) << "for" << fileUtf8;
        ASSERT(false);
        // Both walks want to act on the same path: do nothing rather than guess.
        item->_instruction = INST_NONE;
        result.outcome = WalkedRecord::Disagreement;
        return result;
    }

    if (!file.direct_download_url().isEmpty())
        item->setDirectDownloadUrl(QString::fromUtf8(file.direct_download_url()));
    if (!file.direct_download_cookies().isEmpty())
        item->setDirectDownloadCookies(QString::fromUtf8(file.direct_download_cookies()));
    if (!file.remote_perm.isNull())
        item->_remotePerm = file.remote_perm;
    if (remote)
        item->_serverHasIgnoredFiles = file.has_ignored_files;
    // The remote walk comes second, so its value is the one that stays.
    item->setEncryptedFileName(QString::fromUtf8(file.e2e_name()));
    result.renameTarget = renameTarget;

    if (const ErrorStatusText *entry = errorStatusText(file.error_status)) {
        item->setErrorString(entry->translated ? tr(entry->text) : QString::fromLatin1(entry->text));
        if (entry->softFailure)
            item->_status = SyncFileItem::SoftFailure;
        result.temporarilyUnavailable = entry->temporarilyUnavailable;
    } else
        switch (file.error_status) {
        case TREVL_OK:
            break;
        case TREVL_SKIP_INVALID_NAME:
            if (item->_file.endsWith(QLatin1Char('.'))) {
                item->setErrorString(tr("File names ending with a period are not supported on this file system."));
            } else {
                char invalid = '\0';
                for (char x : { '\\', ':', '?', '*', '"', '<', '>', '|' }) {
                    if (item->_file.contains(QLatin1Char(x))) {
                        invalid = x;
                        break;
                    }
                }
                if (invalid) {
                    item->setErrorString(tr("File names containing the character '%1' are not supported on this file "
                                            "system.")
                                             .arg(QLatin1Char(invalid)));
                } else {
                    item->setErrorString(tr("The file name is a reserved name on this file system."));
                }
            }
            break;
        case TREVL_SKIP_CONFLICT_FILE:
            item->_status = SyncFileItem::Conflicted;
            if (uploadConflictFiles) {
                if (remote && item->_instruction == INST_NONE) {
                    // Listed although nothing happens to it.
                    item->setErrorString(tr("Unresolved conflict."));
                    item->_instruction = INST_IGNORE;
                }
            } else {
                item->setErrorString(tr("Conflict: Server version downloaded, local copy renamed and not uploaded."));
            }
            break;
        default:
            ASSERT(false, "Non handled error-status");
            break;
        }

    if (item->_instruction == INST_IGNORE && encodingError) {
        item->_status = SyncFileItem::ItemFailure;
        item->setErrorString(tr("Filename encoding is not valid"));
    }

    {
        // The three in one block, made once.
        const ItemStringView etag = file.etag.isEmpty() ? item->etag() : ItemStringView(file.etag);
        const ItemStringView fileId = file.file_id.isEmpty() ? item->fileId() : ItemStringView(file.file_id);
        const ItemStringView checksum = setsChecksum ? ItemStringView(file.checksum_header) : item->checksumHeader();
        if (etag != item->etag() || fileId != item->fileId() || checksum != item->checksumHeader())
            item->setStrings(etag, fileId, checksum);
        if (takesStrings) {
            for (TrevlString *source : { &file.etag, &file.file_id, &file.checksum_header }) {
                if (!source->isBorrowed())
                    *source = TrevlString();
            }
        }
    }
    if (!item->_inode)
        item->_inode = file.inode;

    const SyncFileItem::Direction walkSide = remote ? SyncFileItem::Down : SyncFileItem::Up;
    const SyncFileItem::Direction oppositeSide = remote ? SyncFileItem::Up : SyncFileItem::Down;
    SyncFileItem::Direction dir = SyncFileItem::None;

    switch (file.instruction) {
    case INST_NONE:
        if (file.type != TREVL_FTW_TYPE_DIR && otherUnchanged)
            result.unchangedFile = true;
        if (uploadConflictFiles && file.error_status == TREVL_SKIP_CONFLICT_FILE && item->_instruction == INST_IGNORE) {
            dir = SyncFileItem::None;
            break;
        }
        return result;
    case INST_METADATA:
        if (file.type == TREVL_FTW_TYPE_DIR) {
            dir = SyncFileItem::None;
            break;
        }
        // A file whose content is the same on both sides: only its record changes; the journal
        // keeps what the local file system says.
        if (remote && other) {
            item->_modtime = other->modtime;
            item->_size = other->size < 0 ? 0 : static_cast<quint64>(other->size);
        }
        result.unchangedFile = otherUnchanged;
        result.outcome = WalkedRecord::MetadataOnly;
        return result;
    case INST_RENAME:
        dir = oppositeSide;
        item->setRenameTarget(renameTarget);
        result.renamedFolder = file.type == TREVL_FTW_TYPE_DIR;
        break;
    case INST_REMOVE:
        result.removal = true;
        dir = oppositeSide;
        break;
    case INST_CONFLICT:
    case INST_ERROR:
        dir = SyncFileItem::None;
        break;
    case INST_SYNC:
    case INST_TYPE_CHANGE:
        if (!remote) {
            // Uploading over an existing server file: the server copy did not change.
            result.unchangedFile = true;
        } else if (file.type != TREVL_FTW_TYPE_DIR) {
            const double diff = static_cast<double>(file.modtime) - static_cast<double>(other ? other->modtime : 0);
            if (diff < -7200) {
                result.backInTime = true;
                qCWarning(lcEngine) << file.path << "has a timestamp earlier than the local file";
            } else if (diff > 0) {
                result.forwardInTime = true;
            }
        }
        dir = walkSide;
        break;
    default:
        dir = walkSide;
        break;
    }

    item->_direction = dir;
    result.checkBlacklist = instruction != INST_NONE;
    if (other) {
        item->setPreviousSize(other->size < 0 ? 0 : static_cast<quint64>(other->size));
        item->setPreviousModtime(other->modtime);
    }
    result.outcome = WalkedRecord::Propagate;
    return result;
}

int SyncEngine::walkRecord(trevl_file_stat_t *file, trevl_file_stat_t *other, bool remote)
{
    if (!file || !_run)
        return -1;
    RunState &run = *_run;
    int found = -1;
    const bool renaming = file->instruction == INST_RENAME;
    const ItemLookup lookup = [&](const QString &key) {
        found = run.findItem(key, remote, renaming);
        return found < 0 ? SyncFileItemPtr() : run.items.at(found);
    };
    const WalkedRecord walked
        = treewalkFile(*file, other, remote, lookup, _account->capabilities().uploadConflictFiles());
    if (!walked.item) {
        // Unchanged, and no item for the path.
        run.see(walked.seenPath);
        if (!walked.renameTarget.isEmpty())
            run.see(walked.renameTarget);
        if (walked.unchangedFile)
            run.hasNoneFiles = true;
        return 0;
    }
    const SyncFileItemPtr &item = walked.item;

    // An item the other walk stored keeps what this walk adds to it.
    if (found >= 0)
        run.items[found] = item;

    if (walked.outcome == WalkedRecord::Disagreement) {
        file->instruction = INST_NONE;
        return -1;
    }

    run.see(item->_file);
    if (!walked.renameTarget.isEmpty())
        run.see(walked.renameTarget);
    if (walked.temporarilyUnavailable)
        run.temporarilyUnavailablePaths.insert(item->_file);
    if (walked.unchangedFile)
        run.hasNoneFiles = true;
    if (walked.removal)
        run.hasRemoveFile = true;
    if (walked.backInTime)
        ++run.backInTimeFiles;
    if (walked.forwardInTime)
        run.hasForwardInTimeFiles = true;

    switch (walked.outcome) {
    case WalkedRecord::Unchanged:
        return 0;
    case WalkedRecord::MetadataOnly:
        if (writeMetadata(remote, item))
            return 0;
        // Not recorded: report the item as failed instead of as done.
        qCWarning(lcEngine) << "Could not write the metadata of" << item->_file << "to the journal";
        item->setOutcome(INST_ERROR, SyncFileItem::ItemFailure, tr("Error writing metadata to the database"));
        item->_direction = SyncFileItem::None;
        break;
    case WalkedRecord::Propagate:
        if (walked.renamedFolder)
            run.renamedFolders.insert(item->_file, item->renameTarget());
        if (walked.checkBlacklist)
            checkErrorBlacklisting(*item);
        break;
    case WalkedRecord::Disagreement:
        break;
    }

    run.hasItems = true;
    _progressInfo->adjustTotalsForFile(*item);
    run.storeItem(walked.key, item, found, remote);
    return 0;
}

bool SyncEngine::writeMetadata(bool remote, const SyncFileItemPtr &item)
{
    if (!remote)
        return _journal->updateLocalMetadata(item->_file, item->_modtime, item->_size, item->_inode);

    const QString filePath = _localPath + item->_file;
    SyncJournalFileRecord prev;
    if (_journal->getFileRecord(item->_file, &prev) && prev.isValid()
        && prev._remotePerm.hasPermission(RemotePermissions::CanWrite)
            != item->_remotePerm.hasPermission(RemotePermissions::CanWrite)) {
        const bool isReadOnly
            = !item->_remotePerm.isNull() && !item->_remotePerm.hasPermission(RemotePermissions::CanWrite);
        FileSystem::setFileReadOnlyWeak(filePath, isReadOnly);
    }
    if (!_journal->setFileRecordMetadata(item->toSyncJournalFileRecordWithInode(filePath)))
        return false;
    emit itemCompleted(item);
    return true;
}

bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }

    item._hasBlacklistEntry = false;
    if (_blacklistEmptyForWalk)
        return false;
    const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(item._file);
    if (!entry.isValid())
        return false;
    item._hasBlacklistEntry = true;

    const qint64 now = nowForBlacklist();
    if (now >= entry._lastTryTime + entry._ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item._file << " has expired!";
        return false;
    }

    // The entry no longer applies once the item changed since the failed try.
    if (item._direction == SyncFileItem::Up) {
        if (item._modtime == 0 || entry._lastTryModtime == 0)
            return false;
        if (item._modtime != entry._lastTryModtime) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed mtime!";
            return false;
        }
        if (item.renameTarget() != entry._renameTarget) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but rename target changed from" << entry._renameTarget;
            return false;
        }
    } else if (item._direction == SyncFileItem::Down) {
        if (item.etag().isEmpty() || entry._lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item._file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item.etag() != entry._lastTryEtag) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed etag!";
            return false;
        }
    }

    const qint64 waitSeconds = entry._lastTryTime + entry._ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << entry._file << "retries:" << entry._retryCount << "for another"
                     << waitSeconds << "s";

    item._instruction = INST_IGNORE;
    item._status = SyncFileItem::Blacklisted;
    item.setErrorString(tr("%1 (skipped due to earlier error, trying again in %2)")
                            .arg(entry._errorString, Utility::durationToDescriptiveString1(waitSeconds * 1000)));

    if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage)
        slotInsufficientRemoteStorage();

    return true;
}

QString SyncEngine::adjustRenamedPath(const QString &original) const
{
    if (!_run)
        return original;
    // The deepest renamed ancestor wins; a renamed folder itself is not rewritten.
    const QHash<QString, QString> &renamedFolders = _run->renamedFolders;
    int slashPos = original.size();
    while ((slashPos = original.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
        auto it = renamedFolders.constFind(original.left(slashPos));
        if (it != renamedFolders.constEnd())
            return *it + original.mid(slashPos);
    }
    return original;
}

// ---------------------------------------------------------------------------------------------
// From discovery to propagation

void SyncEngine::restoreOldFiles(SyncFileItemVector &syncItems)
{
    for (const SyncFileItemPtr &syncItem : qAsConst(syncItems)) {
        if (syncItem->_direction != SyncFileItem::Down)
            continue;
        switch (syncItem->_instruction) {
        case INST_SYNC:
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << syncItem->_file;
            syncItem->_instruction = INST_CONFLICT;
            break;
        case INST_REMOVE:
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << syncItem->_file;
            syncItem->_instruction = INST_NEW;
            syncItem->_direction = SyncFileItem::Up;
            break;
        default:
            break;
        }
    }
}

void SyncEngine::orderItems(
    SyncFileItemVector &syncItems, bool *hasTypeChange, int *typeChangeEnd, bool *hasRemoval, int *removalEnd)
{
    *hasTypeChange = false;
    *typeChangeEnd = 0;
    *hasRemoval = false;
    *removalEnd = 0;
    if (syncItems.isEmpty())
        return;

    const auto begin = syncItems.begin();
    const auto end = syncItems.end();

    const auto typeChangesEnd = std::partition(
        begin, end, [](const SyncFileItemPtr &item) { return item->_instruction == INST_TYPE_CHANGE; });
    if (syncItems.first()->_instruction == INST_TYPE_CHANGE) {
        *hasTypeChange = true;
        *typeChangeEnd = static_cast<int>(typeChangesEnd - begin);
    }
    std::sort(begin, begin + *typeChangeEnd, itemLess);

    if (*typeChangeEnd >= syncItems.size())
        return;
    const auto rest = begin + *typeChangeEnd;
    const auto removalsEnd
        = std::partition(rest, end, [](const SyncFileItemPtr &item) { return item->_instruction == INST_REMOVE; });
    if ((*rest)->_instruction == INST_REMOVE) {
        *hasRemoval = true;
        *removalEnd = static_cast<int>(removalsEnd - begin);
        std::sort(rest, removalsEnd, itemLess);
        std::sort(removalsEnd, end, itemLess);
    } else {
        std::sort(rest, end, itemLess);
    }
}

bool SyncEngine::walkTrees()
{
    if (_run && !_run->keepEverySeenPath) {
        // A first pass makes an item of nearly every record, at most one per record: room for
        // them all at once instead of a list grown by doubling (a quarter spare on average, and
        // a copy of the whole list each time).
        const size_t records = _trevl_ctx->treeSize(false) + _trevl_ctx->treeSize(true);
        _run->items.reserve(int(qMin(records, size_t(std::numeric_limits<int>::max()))));
    }
    const trevl_treewalk_fn localVisitor
        = [this](trevl_file_stat_t *file, trevl_file_stat_t *other) { return walkRecord(file, other, false); };
    const trevl_treewalk_fn remoteVisitor
        = [this](trevl_file_stat_t *file, trevl_file_stat_t *other) { return walkRecord(file, other, true); };

    // A count that fails says nothing: then every item is looked up.
    _blacklistEmptyForWalk = _journal && _journal->errorBlackListEntryCount() == 0;
    const bool ok = [&] {
        if (_localTreeWalk(_trevl_ctx.get(), localVisitor) < 0) {
            qCWarning(lcEngine) << "Error in local treewalk.";
            return false;
        }
        if (_remoteTreeWalk(_trevl_ctx.get(), remoteVisitor) < 0) {
            qCWarning(lcEngine) << "Error in remote treewalk.";
            return false;
        }
        return true;
    }();
    _blacklistEmptyForWalk = false;
    return ok;
}

void SyncEngine::rejectInvalidFileNames(SyncFileItemVector &syncItems)
{
    QString invalidFilenamePattern = _account->capabilities().invalidFilenameRegex();
    // Older servers without the capability refuse these characters.
    if (invalidFilenamePattern.isNull() && _account->serverVersionInt() < Account::makeServerVersion(8, 1, 0))
        invalidFilenamePattern = QStringLiteral("[\\\\:?*\"<>|]");
    if (invalidFilenamePattern.isEmpty())
        return;

    const QRegExp invalidFilenameRx(invalidFilenamePattern, Qt::CaseSensitive);
    for (const SyncFileItemPtr &item : qAsConst(syncItems)) {
        if (item->_direction == SyncFileItem::Up && SyncFileItem::instructionChangesServer(item->_instruction)
            && invalidFilenameRx.indexIn(item->destination()) != -1) {
            item->setErrorString(tr("File name contains at least one invalid character"));
            item->_instruction = INST_IGNORE;
        }
    }
}

void SyncEngine::slotDiscoveryJobFinished(int updateResult)
{
    if (!_run) {
        qCWarning(lcEngine) << "Discovery result outside a run ignored";
        return;
    }
    RunState &run = *_run;
    if (updateResult < 0) {
        handleSyncError(_trevl_ctx.get(), "trevl_update");
        return;
    }
    if (run.abortRequested) {
        // The abort came after the update phase had ended, while its result was on its way.
        qCInfo(lcEngine) << "Update phase was aborted by user!";
        finalize(false);
        return;
    }

    qCInfo(lcEngine) << "#### Discovery end #################################################### "
                     << run.stopWatch.addLapTime(QStringLiteral("Discovery Finished")) << "ms";

    if (!_journal->isConnected()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        failWith(tr("Cannot open the sync journal"));
        return;
    }
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));

    _progressInfo->_currentDiscoveredRemoteFolder.clear();
    _progressInfo->_currentDiscoveredLocalFolder.clear();
    _progressInfo->_status = ProgressInfo::Reconciling;
    emit transmissionProgress(*_progressInfo);

    if (trevl_reconcile(_trevl_ctx.get()) < 0) {
        handleSyncError(_trevl_ctx.get(), "trevl_reconcile");
        return;
    }

    qCInfo(lcEngine) << "#### Reconcile end #################################################### "
                     << run.stopWatch.addLapTime(QStringLiteral("Reconcile Finished")) << "ms";

    if (!walkTrees()) {
        // An incomplete picture: propagating it, or cleaning the journal after it, would drop the
        // records of files that still exist.
        failWith(tr("The list of changes could not be completed; the sync was stopped."));
        return;
    }

    qCInfo(lcEngine) << "Permissions of the root folder: " << _trevl_ctx->remote_root_permissions.toString();

    run.itemIndex = QHash<QString, int>();
    SyncFileItemVector syncItems = std::move(run.items);
    const SyncFileItemPtr firstItem = run.firstItem >= 0 ? syncItems.at(run.firstItem) : SyncFileItemPtr();
    run.firstKey.clear();
    if (!run.renamedFolders.isEmpty()) {
        for (const SyncFileItemPtr &item : qAsConst(syncItems)) {
            const QString adjusted = adjustRenamedPath(item->_file);
            if (adjusted != item->_file) {
                // The item's record is written under the path it gets inside the renamed folder;
                // the end-of-run clean-up must keep it there.
                run.see(adjusted);
                item->_file = adjusted;
            }
        }
    }

    rejectInvalidFileNames(syncItems);

    if (!run.hasNoneFiles && run.hasRemoveFile && ConfigFile().promptDeleteFiles()) {
        qCInfo(lcEngine) << "All the files are going to be changed, asking the user";
        bool cancel = false;
        emit aboutToRemoveAllFiles(firstItem ? firstItem->_direction : SyncFileItem::None, &cancel);
        if (cancel || run.abortRequested) {
            qCInfo(lcEngine) << "User aborted sync";
            finalize(false);
            return;
        }
    }

    const QByteArray databaseFingerprint = _journal->dataFingerprint();
    const QByteArray serverFingerprint = serverDataFingerprint();
    if (!databaseFingerprint.isEmpty() && databaseFingerprint != serverFingerprint) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << databaseFingerprint
                         << serverFingerprint;
        restoreOldFiles(syncItems);
    } else if (!run.hasForwardInTimeFiles && run.backInTimeFiles >= 2
        && _account->serverVersionInt() < Account::makeServerVersion(9, 1, 0)) {
        qCInfo(lcEngine) << "All the changes are bringing files in the past, asking the user";
        bool restore = false;
        emit aboutToRestoreBackup(&restore);
        if (run.abortRequested) {
            qCInfo(lcEngine) << "Sync aborted while the user was asked";
            finalize(false);
            return;
        }
        if (restore)
            restoreOldFiles(syncItems);
    }

    bool hasTypeChange = false;
    int typeChangeEnd = 0;
    bool hasRemoval = false;
    int removalEnd = 0;
    orderItems(syncItems, &hasTypeChange, &typeChangeEnd, &hasRemoval, &removalEnd);

    checkForPermission(syncItems);
    keepFilesWithUnreadableEncryptedNames(syncItems);

    _trevl_ctx->reinitialize();
    _localDiscoveryPaths.clear();

    emit aboutToPropagate(syncItems);
    _progressInfo->_status = ProgressInfo::Propagating;
    emit transmissionProgress(*_progressInfo);
    _progressInfo->startEstimateUpdates();

    if (!qEnvironmentVariableIsEmpty("VERDANE_POST_UPDATE_SCRIPT")) {
        qCWarning(lcEngine) << "**** Attention: POST_UPDATE_SCRIPT installed, but not executed because compiled with "
                               "NDEBUG";
    }

    if (!_journal->commit(QStringLiteral("post treewalk"), true)) {
        failWith(tr("Error writing metadata to the database"));
        return;
    }

    run.propagator = QSharedPointer<VerdanePropagator>(
        new VerdanePropagator(_account, _localPath, _remotePath, _journal), &QObject::deleteLater);
    VerdanePropagator *propagator = run.propagator.data();
    // The propagator takes the age limit of this run with its options, so that a change to it
    // in the middle of a run does not split the run's uploads.
    SyncOptions propagatorOptions = _syncOptions;
    propagatorOptions._minimumFileAgeForUpload = minimumFileAgeForUpload;
    propagator->setSyncOptions(propagatorOptions);
    connect(propagator, &VerdanePropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(propagator, &VerdanePropagator::progress, this, &SyncEngine::slotProgress);
    connect(propagator, &VerdanePropagator::finished, this, &SyncEngine::slotFinished, Qt::QueuedConnection);
    connect(propagator, &VerdanePropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(propagator, &VerdanePropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(propagator, &VerdanePropagator::insufficientLocalStorage, this, &SyncEngine::slotInsufficientLocalStorage);
    connect(
        propagator, &VerdanePropagator::insufficientRemoteStorage, this, &SyncEngine::slotInsufficientRemoteStorage);
    connect(propagator, &VerdanePropagator::newItem, this, &SyncEngine::slotNewItem);

    if (_propagatorSetup)
        _propagatorSetup(propagator);
    setNetworkLimits(_uploadLimit, _downloadLimit);

    deleteStaleDownloadInfos(syncItems);
    deleteStaleUploadInfos(syncItems);
    deleteStaleErrorBlacklistEntries(syncItems);
    if (!_journal->commit(QStringLiteral("post stale entry removal"), true)) {
        failWith(tr("Error writing metadata to the database"));
        return;
    }

    if (run.hasItems)
        emit started();

    propagator->start(syncItems, hasTypeChange, typeChangeEnd, hasRemoval, removalEnd);

    qCInfo(lcEngine) << "#### Post-Reconcile end #################################################### "
                     << run.stopWatch.addLapTime(QStringLiteral("Post-Reconcile Finished")) << "ms";
}

// ---------------------------------------------------------------------------------------------
// End of run

void SyncEngine::slotFinished(bool success)
{
    if (!_run || !_run->propagator) {
        qCWarning(lcEngine) << "Propagation result outside a run ignored";
        return;
    }
    const RunState &run = *_run;
    if (run.propagator->_anotherSyncNeeded && _anotherSyncNeeded == NoFollowUp)
        _anotherSyncNeeded = FollowUpSoon;

    if (success)
        _journal->setDataFingerprint(serverDataFingerprint());

    if (!run.keepEverySeenPath)
        qCInfo(lcEngine) << "The journal had no file records at the start: none to clean up";
    else if (!_journal->postSyncCleanupKeeping(run.seenFiles, run.temporarilyUnavailablePaths))
        qCDebug(lcEngine) << "Cleaning of synced ";

    conflictRecordMaintenance();

    if (!_journal->commit(QStringLiteral("All Finished."))) {
        // What the run did is done, but its record is not: the run has not succeeded.
        emit syncError(tr("Error writing metadata to the database"), General);
        success = false;
    }

    _progressInfo->_lastCompletedItem = SyncFileItem();
    _progressInfo->_status = ProgressInfo::Done;
    emit transmissionProgress(*_progressInfo);

    finalize(success);
}

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &syncItems)
{
    // Nothing stored, nothing stale: a first pass over a large folder would otherwise build the
    // set of every download's path (twice, in the journal) only to compare it with no row.
    if (_journal->downloadInfoCount() == 0)
        return;
    QSet<QString> downloadFilePaths;
    for (const SyncFileItemPtr &it : syncItems) {
        if (it->_type == SyncFileItem::EntryFile && it->_direction == SyncFileItem::Down
            && (SyncFileItem::instructionMovesContent(it->_instruction) || isHeldBack(*it))) {
            downloadFilePaths.insert(it->_file);
        }
    }

    const QVector<SyncJournalDb::DownloadInfo> deletedInfos
        = _journal->getAndDeleteStaleDownloadInfos(downloadFilePaths);
    const QString localRoot = QDir::cleanPath(_localPath) + QLatin1Char('/');
    for (const SyncJournalDb::DownloadInfo &deletedInfo : deletedInfos) {
        const QString tmppath = _run->propagator->getFilePath(deletedInfo._tmpfile);
        // A stored name must never make us delete outside the sync folder.
        if (!QDir::cleanPath(tmppath).startsWith(localRoot)) {
            qCWarning(lcEngine) << "Not deleting a temporary file outside the sync folder:" << tmppath;
            continue;
        }
        qCInfo(lcEngine) << "Deleting stale temporary file: " << tmppath;
        FileSystem::remove(tmppath);
    }
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &syncItems)
{
    QSet<QString> uploadFilePaths;
    for (const SyncFileItemPtr &it : syncItems) {
        if (it->_type == SyncFileItem::EntryFile && it->_direction == SyncFileItem::Up
            && (SyncFileItem::instructionMovesContent(it->_instruction) || isHeldBack(*it))) {
            uploadFilePaths.insert(it->_file);
        }
    }

    const QVector<uint> ids = _journal->deleteStaleUploadInfos(uploadFilePaths);
    if (!_account->capabilities().chunkingNg())
        return;
    for (uint transferId : ids) {
        if (!transferId)
            continue;
        // The server's chunk folder of an upload that will not be resumed; the answer does not
        // matter. The job outlives the run (it holds the account and deletes itself), and has
        // the time-out, credential and redirect rules of every other request.
        const QUrl url = Utility::concatUrlPath(_account->url(),
            QLatin1String("remote.php/dav/uploads/") + _account->davUser() + QLatin1Char('/')
                + QString::number(transferId),
            QUrlQuery());
        auto *job = new DeleteJob(_account, url);
        job->start();
    }
}

void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems)
{
    QSet<QString> blacklistFilePaths;
    for (const SyncFileItemPtr &it : syncItems) {
        if (it->_hasBlacklistEntry)
            blacklistFilePaths.insert(it->_file);
    }
    _journal->deleteStaleErrorBlacklistEntries(blacklistFilePaths);
}

void SyncEngine::conflictRecordMaintenance()
{
    // Records of conflict files that are gone.
    const QByteArrayList conflictRecordPaths = _journal->conflictRecordPaths();
    for (const QByteArray &path : conflictRecordPaths) {
        const QString fsPath = _run->propagator->getFilePath(QString::fromUtf8(path));
        if (!FileSystem::fileExists(fsPath))
            _journal->deleteConflictRecord(path);
    }

    // Records for conflict files seen for the first time. Every conflict name holds the marker,
    // so the other paths are passed over without being decoded.
    _run->seenFiles.forEach([&](const char *data, int size) {
        if (!QByteArray::fromRawData(data, size).contains(kConflictMarker))
            return;
        const QByteArray bapath(data, size);
        if (!Utility::isConflictFile(QString::fromUtf8(bapath)) || conflictRecordPaths.contains(bapath))
            return;

        ConflictRecord record;
        record.path = bapath;
        record.baseModtime = -1;
        SyncJournalFileRecord baseRecord;
        if (_journal->getFileRecord(Utility::conflictFileBaseName(bapath), &baseRecord) && baseRecord.isValid())
            record.baseFileId = baseRecord._fileId;
        _journal->setConflictRecord(record);
    });
}

}
