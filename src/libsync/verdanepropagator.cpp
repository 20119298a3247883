#include "verdanepropagator.h"

#include "account.h"
#include "asserts.h"
#include "curlmulti.h"
#include "filesystem.h"
#include "propagateupload.h"
#include "utility.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QPair>
#include <QStack>
#include <QTimer>
#include <QtMath>

#include <utility>

#include <climits>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPropagator, "pellarin.sync.propagator", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDirectory, "pellarin.sync.propagator.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCleanupPolls, "pellarin.sync.propagator.cleanuppolls", QtInfoMsg)

namespace {

    QString withTrailingSlash(const QString &path)
    {
        return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    }

}

qint64 freeSpaceLimit()
{
    static const qint64 value = [] {
        bool ok = false;
        const qint64 env = qEnvironmentVariable("VERDANE_FREE_SPACE_BYTES").toLongLong(&ok);
        return ok ? env : qint64(250 * 1000 * 1000);
    }();
    return value;
}

qint64 criticalFreeSpaceLimit()
{
    static const qint64 value = [] {
        bool ok = false;
        qint64 env = qEnvironmentVariable("VERDANE_CRITICAL_FREE_SPACE_BYTES").toLongLong(&ok);
        if (!ok)
            env = 50 * 1000 * 1000;
        return qMax<qint64>(0, qMin(env, freeSpaceLimit()));
    }();
    return value;
}

VerdanePropagator::VerdanePropagator(
    AccountPtr account, const QString &localDir, const QString &remoteFolder, SyncJournalDb *journal)
    : _localDir(withTrailingSlash(localDir))
    , _remoteFolder(withTrailingSlash(remoteFolder))
    , _journal(journal)
    , _bandwidthManager(this)
    , _account(account)
    , _jobFactory(new PropagatorJobFactory)
    , _groupCommitTimer(new QTimer(this))
    , _progressTimer(new QTimer(this))
{
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
    _groupCommitTimer->setSingleShot(true);
    connect(_groupCommitTimer, &QTimer::timeout, this, &VerdanePropagator::slotGroupCommitTimeout);
    _progressTimer->setSingleShot(true);
    connect(_progressTimer, &QTimer::timeout, this, &VerdanePropagator::slotProgressTimeout);
}

VerdanePropagator::~VerdanePropagator()
{
    // Tasks still queued or running finish first; results not handed over yet are dropped.
    _downloadFileWork.reset();
    // Jobs reach back into the propagator when they go; let them while it is still whole.
    _rootJob.reset();
    while (!children().isEmpty())
        delete children().first();
}

DownloadFileWork *VerdanePropagator::downloadFileWork()
{
    if (!_downloadFileWork)
        _downloadFileWork = std::make_unique<DownloadFileWork>();
    return _downloadFileWork.get();
}

void VerdanePropagator::setSyncOptions(const SyncOptions &syncOptions)
{
    _syncOptions = syncOptions;
    _chunkSize = qint64(syncOptions._initialChunkSize);
}

void VerdanePropagator::setJobFactory(PropagatorJobFactory *factory)
{
    _jobFactory.reset(factory ? factory : new PropagatorJobFactory);
}

AccountPtr VerdanePropagator::account() const
{
    return _account;
}

QString VerdanePropagator::getFilePath(const QString &tmp_file_name) const
{
    return _localDir + tmp_file_name;
}

PropagatorJobFactory::JobKind VerdanePropagator::jobKind(const SyncFileItem &item) const
{
    switch (item._instruction) {
    case INST_REMOVE:
        return item._direction == SyncFileItem::Down ? PropagatorJobFactory::LocalRemove
                                                     : PropagatorJobFactory::RemoteDelete;
    case INST_RENAME:
        return item._direction == SyncFileItem::Up ? PropagatorJobFactory::RemoteMove
                                                   : PropagatorJobFactory::LocalRename;
    case INST_NEW:
    case INST_CONFLICT:
    case INST_TYPE_CHANGE:
    case INST_SYNC:
        if (item.isDirectory()) {
            // A directory has no content to transfer.
            if (item._instruction == INST_SYNC)
                return PropagatorJobFactory::NoJob;
            return item._direction == SyncFileItem::Up ? PropagatorJobFactory::RemoteMkdir
                                                       : PropagatorJobFactory::LocalMkdir;
        }
        if (item._direction != SyncFileItem::Up)
            return PropagatorJobFactory::Download;
        if (item._size > _syncOptions._initialChunkSize && _account && _account->capabilities().chunkingNg())
            return PropagatorJobFactory::UploadNG;
        return PropagatorJobFactory::UploadV1;
    case INST_IGNORE:
    case INST_ERROR:
        return PropagatorJobFactory::Ignore;
    default:
        return PropagatorJobFactory::NoJob;
    }
}

PropagateItemJob *VerdanePropagator::createJob(const SyncFileItemPtr &item)
{
    const PropagatorJobFactory::JobKind kind = jobKind(*item);
    if (kind == PropagatorJobFactory::NoJob)
        return nullptr;
    if (PropagateItemJob *job = _jobFactory->createJob(kind, this, item, item->_instruction == INST_TYPE_CHANGE))
        return job;
    // The item needs work no job here can do: it fails visibly instead of passing as done.
    qCWarning(lcPropagator) << "No job for" << item->destination() << "of kind" << PropagatorJobFactory::kindName(kind);
    item->_status = SyncFileItem::ItemFailure;
    item->setErrorString(
        tr("This version of the client cannot carry out this operation (%1); the item was not synchronized")
            .arg(PropagatorJobFactory::kindName(kind)));
    return new PropagateIgnoreJob(this, item);
}

void VerdanePropagator::start(const SyncFileItemVector &items, const bool &, const int &, const bool &, const int &)
{
    _journalHadDownloadInfos = _journal && _journal->downloadInfoCount() != 0;
    SyncFileItemPtr rootItem(new SyncFileItem);
    rootItem->_type = SyncFileItem::EntryUnknown;
    rootItem->_instruction = INST_NONE;
    _rootJob.reset(new PropagateDirectory(this, rootItem));

    // Open directories, innermost on top, with their destination followed by "/".
    QStack<QPair<QString, PropagateDirectory *>> directories;
    directories.push(qMakePair(QString(), _rootJob.data()));
    // Removals run after everything else at the root, the one found last first.
    QVector<PropagatorJob *> directoriesToRemove;
    QString removedDirectory;
    QString maybeConflictDirectory;

    for (const SyncFileItemPtr &item : items) {
        if (!removedDirectory.isEmpty() && item->_file.startsWith(removedDirectory)) {
            auto *delDirJob = directoriesToRemove.isEmpty()
                ? nullptr
                : qobject_cast<PropagateDirectory *>(directoriesToRemove.first());

            if (item->_instruction == INST_REMOVE) {
                // Covered by the removal of the directory.
                if (delDirJob)
                    delDirJob->_item->setAffectedItems(delDirJob->_item->affectedItems() + 1);
                continue;
            } else if (item->isDirectory()
                && (item->_instruction == INST_NEW || item->_instruction == INST_TYPE_CHANGE)) {
                if (delDirJob)
                    delDirJob->_item->setAffectedItems(delDirJob->_item->affectedItems() + 1);
                continue;
            } else if (item->_instruction == INST_IGNORE) {
                continue;
            } else if (item->_instruction == INST_RENAME) {
                // Moves out of the removed directory run before the removal.
            } else {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->_file << item->_instruction;
            }
        }

        // A conflicting local directory's contents are not synced in this run.
        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->_file << item->_instruction;
                item->_instruction = INST_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        while (!item->destination().startsWith(directories.top().first))
            directories.pop();

        if (item->isDirectory()) {
            auto *dir = new PropagateDirectory(this, item);

            if (item->_instruction == INST_TYPE_CHANGE && item->_direction == SyncFileItem::Up) {
                // Uploads into the new remote directory wait for the next run.
                const QString prefix = item->destination() + QLatin1Char('/');
                bool any = false;
                for (const SyncFileItemPtr &other : items) {
                    if (other->destination().startsWith(prefix)) {
                        other->_instruction = INST_NONE;
                        any = true;
                    }
                }
                if (any)
                    _anotherSyncNeeded = true;
            }

            if (item->_instruction == INST_REMOVE) {
                directoriesToRemove.prepend(dir);
                removedDirectory = item->_file + QLatin1Char('/');
                // The records of the parents are not refreshed in a run that removes below them.
                for (const auto &entry : qAsConst(directories)) {
                    if (entry.second->_item->_instruction == INST_METADATA)
                        entry.second->_item->_instruction = INST_NONE;
                }
            } else {
                directories.top().second->appendJob(dir);
            }
            directories.push(qMakePair(item->destination() + QLatin1Char('/'), dir));
        } else {
            if (item->_instruction == INST_TYPE_CHANGE) {
                // The entry of the other type is removed before the new one is made.
                if (PropagateItemJob *job = createJob(item))
                    directoriesToRemove.prepend(job);
                removedDirectory = item->_file + QLatin1Char('/');
            } else {
                directories.top().second->appendTask(item);
            }

            if (item->_instruction == INST_CONFLICT)
                maybeConflictDirectory = item->_file + QLatin1Char('/');
        }
    }

    for (PropagatorJob *job : qAsConst(directoriesToRemove))
        _rootJob->appendJob(job);

    connect(_rootJob.data(), &PropagatorJob::finished, this, &VerdanePropagator::emitFinished);
    QTimer::singleShot(0, this, &VerdanePropagator::scheduleNextJobImpl);
}

void VerdanePropagator::scheduleNextJob()
{
    // One pass that is still to come serves every request made before it.
    if (_scheduleQueued)
        return;
    _scheduleQueued = true;
    QTimer::singleShot(0, this, &VerdanePropagator::scheduleNextJobImpl);
}

void VerdanePropagator::scheduleNextJobImpl()
{
    _scheduleQueued = false;
    // Once aborted, nothing new starts; the running jobs wind down.
    if (!_rootJob || _abortRequested.loadRelaxed())
        return;

    // Downloads the file work thread has yet to put in place may hold their bodies: past a
    // bound, new transfers wait for them (each one handed back asks for the next pass).
    if (_downloadFileWork && _downloadFileWork->unfinished() >= kMaxUnplacedDownloads)
        return;

    const int activeJobs = _activeJobList.count();
    const int maxTransfers = maximumActiveTransferJob();

    if (activeJobs < maxTransfers) {
        if (_rootJob->scheduleSelfOrChild()) {
            scheduleNextJob();
        } else if (activeJobs == 0) {
            // Nothing to start and nothing in flight: what remains waits for the commit.
            flushGroupCommit();
        }
        return;
    }

    if (activeJobs < hardMaximumActiveJob()) {
        // Small transfers and quick requests do not hold back the next one.
        int likelyFinishedQuicklyCount = 0;
        for (int i = 0; i < qMin(maxTransfers, activeJobs); ++i) {
            if (_activeJobList.at(i)->isLikelyFinishedQuickly())
                likelyFinishedQuicklyCount++;
        }
        if (activeJobs < maxTransfers + likelyFinishedQuicklyCount) {
            qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << activeJobs;
            if (_rootJob->scheduleSelfOrChild())
                scheduleNextJob();
        }
        return;
    }

    if (mayQueueForSharedSlots(activeJobs) && _rootJob->scheduleSelfOrChild())
        scheduleNextJob();
}

bool VerdanePropagator::mayQueueForSharedSlots(int activeJobs)
{
    // Small downloads wait at the transfer thread, which carries as many at once as run here:
    // when one ends there, the next goes out on its connection at once instead of after a round
    // trip through this thread. Only while every job in flight is such a download, and only
    // where the transfer thread's limit is this run's, so no more go on the wire than before.
    // The queue is deep because this thread's work comes in bursts (a group commit, a pass over
    // the finished files): one further download per connection drained during them and left
    // the connections idle.
    const int hardMaximum = hardMaximumActiveJob();
    if (CurlMulti::sharedSlots() != hardMaximum || activeJobs >= qint64(kJobsPerSharedSlot) * hardMaximum)
        return false;
    for (PropagateItemJob *job : qAsConst(_activeJobList)) {
        if (!job->waitsForSharedSlot())
            return false;
    }
    return true;
}

void VerdanePropagator::reportProgress(const SyncFileItem &item, quint64 bytes)
{
    emit progress(item, bytes);
}

void VerdanePropagator::reportTransferProgress(const SyncFileItemPtr &item, quint64 bytes)
{
    if (!_sinceProgress.isValid() || _sinceProgress.elapsed() >= progressIntervalMsec()) {
        dropWaitingProgress(*item);
        _sinceProgress.start();
        emit progress(*item, bytes);
        return;
    }
    for (auto &waiting : _waitingProgress) {
        if (waiting.first == item) {
            waiting.second = bytes;
            return;
        }
    }
    _waitingProgress.emplace_back(item, bytes);
    if (!_progressTimer->isActive())
        _progressTimer->start(int(qMax<qint64>(0, progressIntervalMsec() - _sinceProgress.elapsed())));
}

void VerdanePropagator::dropWaitingProgress(const SyncFileItem &item)
{
    for (auto it = _waitingProgress.begin(); it != _waitingProgress.end(); ++it) {
        if (it->first.data() == &item) {
            _waitingProgress.erase(it);
            return;
        }
    }
}

void VerdanePropagator::slotProgressTimeout()
{
    const auto waiting = std::exchange(_waitingProgress, {});
    if (waiting.empty())
        return;
    _sinceProgress.start();
    for (const auto &report : waiting)
        emit progress(*report.first, report.second);
}

void VerdanePropagator::emitFinished(SyncFileItem::Status status)
{
    if (_finishedEmited)
        return;
    _finishedEmited = true;
    // Nothing is in transfer any more: what still waits is no news.
    _progressTimer->stop();
    _waitingProgress.clear();
    // Only an abort's watchdog ends a run with jobs still waiting for their commit.
    const bool committed = flushGroupCommit();
    emit finished(status == SyncFileItem::Succeeded && committed);
}

void VerdanePropagator::setGroupCommitLimits(int records, int msec)
{
    _groupCommitRecords = qMax(1, records);
    _groupCommitMsec = qMax(0, msec);
}

void VerdanePropagator::completeAfterGroupCommit(PropagateItemJob *job, SyncFileItem::Status status)
{
    // One commit per small file wrote a dozen journal pages and synced the log every few dozen
    // files; a group shares its pages.
    if (_groupCommitWaiting.isEmpty()) {
        _sinceGroupCommit.start();
        _groupCommitTimer->start(_groupCommitMsec);
    }
    _groupCommitWaiting.append(qMakePair(QPointer<PropagateItemJob>(job), status));
    if (_groupCommitWaiting.size() >= _groupCommitRecords || _sinceGroupCommit.elapsed() >= _groupCommitMsec
        || _abortRequested.loadRelaxed()) {
        flushGroupCommit();
        return;
    }
    // The job left the transfer slots; another may start.
    scheduleNextJob();
}

bool VerdanePropagator::flushGroupCommit()
{
    _groupCommitTimer->stop();
    if (_groupCommitWaiting.isEmpty())
        return true;
    const auto waiting = std::exchange(_groupCommitWaiting, {});
    const bool ok = _journal->commit(QStringLiteral("group of records"), true);
    if (!ok)
        qCWarning(lcPropagator) << "Committing the records of" << waiting.size() << "items failed";
    for (const auto &entry : waiting) {
        if (!entry.first)
            continue;
        if (ok)
            entry.first->done(entry.second);
        else
            entry.first->done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
    }
    return ok;
}

void VerdanePropagator::slotGroupCommitTimeout()
{
    flushGroupCommit();
}

void VerdanePropagator::abort()
{
    if (_abortRequested.fetchAndStoreOrdered(1))
        return;
    // Jobs waiting for their commit are done; they report before the abort reaches the others.
    flushGroupCommit();

    if (!_rootJob) {
        // Nothing was started: the run is over now.
        emitFinished(SyncFileItem::FatalFailure);
        return;
    }

    connect(_rootJob.data(), &PropagatorJob::abortFinished, this, &VerdanePropagator::emitFinished);
    QMetaObject::invokeMethod(
        _rootJob.data(), "abort", Qt::QueuedConnection, Q_ARG(PropagatorJob::AbortType, PropagatorJob::Deferred));
    // Jobs that never report their abort must not keep the run alive.
    QTimer::singleShot(_abortTimeoutMsec, this, &VerdanePropagator::abortTimeout);
}

void VerdanePropagator::abortTimeout()
{
    if (_rootJob)
        _rootJob->abort(PropagatorJob::Immediate);
    emitFinished(SyncFileItem::FatalFailure);
}

int VerdanePropagator::hardMaximumActiveJob()
{
    if (!_syncOptions._parallelNetworkJobs)
        return 1;
    const int fromEnv = CurlMulti::parallelFromEnvironment();
    if (fromEnv > 0)
        return fromEnv;
    if (_account && _account->_http2Supported)
        return 20;
    return 6;
}

int VerdanePropagator::maximumActiveTransferJob()
{
    if (_downloadLimit != 0 || _uploadLimit != 0 || !_syncOptions._parallelNetworkJobs)
        return 1;
    return qMin(3, qCeil(hardMaximumActiveJob() / 2.));
}

bool VerdanePropagator::localFileNameClash(const QString &relFile)
{
    // Asked twice for every download: a file system that tells case apart needs no path built.
    if (!Utility::fsCasePreserving())
        return false;
    const QString file = _localDir + relFile;
    if (file.isEmpty())
        return false;

    const QFileInfo fileInfo(file);
    if (!fileInfo.exists()) {
        qCWarning(lcPropagator) << "No valid fileinfo" << file;
        return false;
    }
    const QString canonical = fileInfo.canonicalFilePath().normalized(QString::NormalizationForm_C);
    if (file == canonical)
        return false;
    return !canonical.endsWith(relFile, Qt::CaseSensitive);
}

VerdanePropagator::DiskSpaceStatus VerdanePropagator::spaceStatus(qint64 *leftAfterCommitted) const
{
    // What the running jobs will still write is taken before the look at the disk: bytes that
    // land in between are then counted twice, never not at all (the file work thread writes
    // meanwhile).
    const qint64 committed = _rootJob ? _rootJob->committedDiskSpace() : 0;
    const qint64 freeBytes = _freeSpaceProbe ? _freeSpaceProbe() : Utility::freeDiskSpace(_localDir);
    *leftAfterCommitted = -1;
    if (freeBytes < 0)
        return SpaceOk;
    if (freeBytes < criticalFreeSpaceLimit())
        return SpaceCritical;
    *leftAfterCommitted = freeBytes - committed;
    if (freeBytes - committed < freeSpaceLimit())
        return SpaceBelowLimit;
    return SpaceOk;
}

VerdanePropagator::DiskSpaceStatus VerdanePropagator::diskSpaceCheck() const
{
    qint64 left = 0;
    return spaceStatus(&left);
}

VerdanePropagator::DiskSpaceStatus VerdanePropagator::admitDownload(qint64 bytes)
{
    bytes = qMax<qint64>(0, bytes);
    // The reserve also covers what other programs write meanwhile, and the time bounds that.
    if (_spaceSeen.isValid() && _spaceSeen.elapsed() < _spaceRecheckMsec && bytes <= _spaceReserve - _spaceAdmitted
        && _spaceLeft - _spaceAdmitted - bytes >= freeSpaceLimit() + _spaceReserve) {
        _spaceAdmitted += bytes;
        return SpaceOk;
    }
    // The job asking is running: its bytes are among those committed.
    qint64 left = -1;
    const DiskSpaceStatus status = spaceStatus(&left);
    if (status == SpaceOk && left >= 0) {
        _spaceSeen.start();
        _spaceLeft = left;
        _spaceAdmitted = 0;
    } else {
        _spaceSeen.invalidate();
    }
    return status;
}

void VerdanePropagator::setDiskSpaceRecheck(qint64 reserveBytes, int msec)
{
    _spaceReserve = reserveBytes;
    _spaceRecheckMsec = msec;
    _spaceSeen.invalidate();
}

bool VerdanePropagator::createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error)
{
    const QString fn = getFilePath(item->_file);
    const time_t conflictModTime = FileSystem::getModTime(fn);

    const bool uploadConflictFiles = _account && _account->capabilities().uploadConflictFiles();
    const QString conflictUserName = uploadConflictFiles ? _account->davDisplayName() : QString();
    const QString conflictFileName = Utility::makeConflictFileName(
        item->_file, Utility::qDateTimeFromTime_t(qint64(conflictModTime)), conflictUserName);
    const QString conflictFilePath = getFilePath(conflictFileName);

    emit touchedFile(fn);
    emit touchedFile(conflictFilePath);

    QString renameError;
    if (!FileSystem::rename(fn, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(fn))
            emit seenLockedFile(fn);
        if (error)
            *error = renameError;
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << fn << "->" << conflictFileName;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->previousModtime();
    SyncJournalFileRecord baseRecord;
    const QString basePath = item->_originalFile.isEmpty() ? item->_file : item->_originalFile;
    if (_journal->getFileRecord(basePath, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseFileId = baseRecord._fileId;
        conflictRecord.baseEtag = baseRecord._etag;
    }
    _journal->setConflictRecord(conflictRecord);

    if (uploadConflictFiles) {
        if (composite && !QFileInfo(conflictFilePath).isDir()) {
            SyncFileItemPtr conflictItem(new SyncFileItem);
            conflictItem->_file = conflictFileName;
            conflictItem->_type = SyncFileItem::EntryFile;
            conflictItem->_direction = SyncFileItem::Up;
            conflictItem->_instruction = INST_NEW;
            conflictItem->_modtime = qint64(conflictModTime);
            conflictItem->_size = item->previousSize();
            emit newItem(conflictItem);
            composite->appendTask(conflictItem);
        } else {
            // The next run uploads the copy.
            _anotherSyncNeeded = true;
        }
    }
    return true;
}

CleanupPollsJob::CleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account,
    SyncJournalDb *journal, const QString &localPath, QObject *parent)
    : QObject(parent)
    , _pollInfos(pollInfos)
    , _account(account)
    , _journal(journal)
    , _localPath(localPath)
{
}

CleanupPollsJob::~CleanupPollsJob() = default;

PollJob *CleanupPollsJob::createPollJob(const SyncJournalDb::PollInfo &info, const SyncFileItemPtr &item)
{
    return new PollJob(_account, info._url, item, _journal, _localPath, this);
}

void CleanupPollsJob::start()
{
    while (!_pollInfos.empty()) {
        const SyncJournalDb::PollInfo info = _pollInfos.first();
        _pollInfos.pop_front();

        SyncJournalFileRecord record;
        if (!(_journal->getFileRecord(info._file, &record) && record.isValid())) {
            qCInfo(lcCleanupPolls) << "No journal record for the pending upload of" << info._file << ", skipped";
            continue;
        }

        SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(record);
        PollJob *job = createPollJob(info, item);
        if (!job) {
            abortWith(tr("The upload of %1 is still being processed by the server, but this version of the client "
                         "cannot ask for its result")
                          .arg(info._file));
            return;
        }
        _currentPoll = job;
        _currentItem = item;
        connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
        job->start();
        return;
    }

    emit finished();
    deleteLater();
}

void CleanupPollsJob::abortWith(const QString &error)
{
    emit aborted(error);
    deleteLater();
}

void CleanupPollsJob::slotPollFinished()
{
    QObject *job = sender();
    ASSERT(job);
    if (!job || job != _currentPoll || !_currentItem)
        return;
    const SyncFileItemPtr item = _currentItem;
    _currentPoll.clear();
    _currentItem.clear();

    if (item->_status == SyncFileItem::FatalFailure) {
        abortWith(item->errorString());
        return;
    }
    if (item->_status == SyncFileItem::Succeeded) {
        if (!_journal->setFileRecord(item->toSyncJournalFileRecordWithInode(_localPath + item->_file))) {
            qCWarning(lcCleanupPolls) << "database error";
            item->_status = SyncFileItem::FatalFailure;
            item->setErrorString(tr("Error writing metadata to the database"));
            abortWith(item->errorString());
            return;
        }
    } else {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item->_file << item->errorString();
    }
    start();
}

}
