/*
 * Walks a run's job tree to start work and passes the results back up. A scheduling pass calls
 * scheduleSelfOrChild from the top down and stops at the first job that starts; a directory offers
 * its own operation first and the composite holding its contents after that. When a job in a
 * composite ends, its finished signal makes the composite either end too or ask the propagator for
 * another pass. _state goes from Pending through Running to Completed, and a completed container
 * starts nothing more.
 */
#include "propagatorjob.h"

#include "asserts.h"
#include "propagateitemjob.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QMetaObject>

namespace Brelo {

PropagatorJob::PropagatorJob(VerdanePropagator *propagator, bool childOfPropagator)
    : QObject(childOfPropagator ? propagator : nullptr)
    , _propagator(propagator)
{
}

PropagatorCompositeJob::PropagatorCompositeJob(VerdanePropagator *propagator, bool childOfPropagator)
    : PropagatorJob(propagator, childOfPropagator)
{
}

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    job->_associatedComposite = this;
    _jobsToDo.append(job);
}

// Asking the branches is enough: a running item job left out of _runningBranches is Concurrent.
// Jobs not yet started have no say.
PropagatorJob::ParallelismMode PropagatorCompositeJob::parallelism()
{
    for (PropagatorJob *job : qAsConst(_runningBranches)) {
        if (job->parallelism() != Concurrent)
            return job->parallelism();
    }
    return Concurrent;
}

// Sums over _runningJobs, because _runningBranches leaves out concurrent item jobs, which may
// still have bytes to write.
qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 needed = 0;
    for (PropagatorJob *job : _runningJobs)
        needed += job->committedDiskSpace();
    return needed;
}

void PropagatorCompositeJob::abort(PropagatorJob::AbortType abortType)
{
    if (!_runningJobs.empty()) {
        // Set to the full number before any job is aborted: a job may emit abortFinished inside
        // abort(), and a count built up in the loop could reach 0 after the first of three.
        _abortsCount = _runningJobs.size();
        // A job may finish (and leave _runningJobs) while being aborted.
        const auto running = _runningJobs;
        for (PropagatorJob *j : running) {
            if (abortType == Deferred) {
                connect(j, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished,
                    Qt::UniqueConnection);
            }
            j->abort(abortType);
        }
    } else if (abortType == Deferred) {
        // Nothing is running, so no sub-job would ever report; whoever waits gets the answer here.
        emit abortFinished(SyncFileItem::ItemFailure);
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    // Only the count reaching 0 reports; a late report after that changes nothing.
    if (_abortsCount <= 0)
        return;
    if (--_abortsCount == 0)
        emit abortFinished(SyncFileItem::ItemFailure);
}

bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    // Connected while still Pending and before the call below, because the job may finish inside
    // it. Later passes ask the same job again and must not connect a second time.
    if (next->_state == Pending) {
        connect(next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished);
    }
    return next->scheduleSelfOrChild();
}

bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Completed)
        return false;
    if (_state == Pending)
        _state = Running;

    // Running sub-jobs first: they may have something of their own to start.
    for (int i = 0; i < _runningBranches.size(); ++i) {
        ASSERT(_runningBranches.at(i)->_state == Running);
        if (possiblyRunNextJob(_runningBranches.at(i)))
            return true;
        // A directory rename holds back everything after it in this container.
        if (_runningBranches.at(i)->parallelism() == WaitBeforeNext)
            return false;
        // Starting a sub-job may have finished and removed others.
        if (_state == Completed)
            return false;
    }

    // Items become jobs only when no job is left to start, one at a time.
    while (_jobsToDo.isEmpty() && !_tasksToDo.empty()) {
        const SyncFileItemPtr nextTask = std::move(_tasksToDo.front());
        _tasksToDo.pop_front();
        // Null means the item needs no job: it is dropped and the loop tries the next one, so that
        // such items do not use up the pass.
        PropagatorJob *job = propagator()->createJob(nextTask);
        if (!job) {
            qCWarning(lcDirectory) << "Useless task found for file" << nextTask->destination() << "instruction"
                                   << nextTask->_instruction;
            continue;
        }
        appendJob(job);
        break;
    }

    if (!_jobsToDo.isEmpty()) {
        PropagatorJob *nextJob = _jobsToDo.takeFirst();
        // Listed before it is started: slotSubJobFinished expects to find even a job that finishes
        // at once in _runningJobs.
        _runningJobs.append(nextJob);
        if (!qobject_cast<PropagateItemJob *>(nextJob) || nextJob->parallelism() != Concurrent)
            _runningBranches.append(nextJob);
        return possiblyRunNextJob(nextJob);
    }

    if (_jobsToDo.isEmpty() && _tasksToDo.empty() && _runningJobs.isEmpty() && !_finalizeQueued) {
        // Finish from the event loop, once the walk that found nothing has returned. Once is
        // enough (finalize ends the job for good); a call per pass piled up millions of events
        // when thousands of folders had nothing to do.
        _finalizeQueued = true;
        QMetaObject::invokeMethod(this, "finalize", Qt::QueuedConnection);
    }
    return false;
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = static_cast<PropagatorJob *>(sender());
    ASSERT(subJob);
    if (subJob) {
        // Deleted later because the job is still emitting the signal that led here.
        subJob->deleteLater();
        const int i = _runningJobs.indexOf(subJob);
        ASSERT(i >= 0);
        if (i >= 0)
            _runningJobs.remove(i);
        _runningBranches.removeOne(subJob);
    }

    if (status == SyncFileItem::FatalFailure || status == SyncFileItem::ItemFailure
        || status == SyncFileItem::SoftFailure || status == SyncFileItem::DetailFailure
        || status == SyncFileItem::Blacklisted) {
        // The latest failure is kept, and a later success does not clear it: Succeeded,
        // SoftFailure, Succeeded ends as SoftFailure.
        _hasError = status;
    }

    if (_jobsToDo.isEmpty() && _tasksToDo.empty() && _runningJobs.isEmpty()) {
        finalize();
    } else {
        propagator()->scheduleNextJob();
    }
}

void PropagatorCompositeJob::finalize()
{
    if (_state == Completed)
        return;
    _state = Completed;
    emit finished(_hasError == SyncFileItem::Unset ? SyncFileItem::Succeeded : _hasError);
}

// _subJobs is held by value and so gets no QObject parent, which would delete it a second time.
// The first job is in none of its lists, so its finished signal is connected here and not by
// possiblyRunNextJob.
PropagateDirectory::PropagateDirectory(VerdanePropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _firstJob(propagator->createJob(item))
    , _subJobs(propagator, false)
{
    if (_firstJob) {
        connect(_firstJob.data(), &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->_associatedComposite = &_subJobs;
    }
    connect(&_subJobs, &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory() = default;

PropagatorJob::ParallelismMode PropagateDirectory::parallelism()
{
    if (_firstJob && _firstJob->parallelism() != Concurrent)
        return WaitBeforeNext;
    if (_subJobs.parallelism() != Concurrent)
        return WaitBeforeNext;
    return Concurrent;
}

void PropagateDirectory::abort(PropagatorJob::AbortType abortType)
{
    // Stopped at once even for a deferred abort, since only the abortFinished of _subJobs is
    // passed on. While the first job runs no content has started, so _subJobs answers straight
    // away.
    if (_firstJob)
        _firstJob->abort(Immediate);
    if (abortType == Deferred) {
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    }
    _subJobs.abort(abortType);
}

bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Completed)
        return false;
    if (_state == Pending)
        _state = Running;

    if (_firstJob && _firstJob->_state == Pending)
        return _firstJob->scheduleSelfOrChild();
    // The contents wait for the directory's own operation.
    if (_firstJob && _firstJob->_state == Running)
        return false;

    return _subJobs.scheduleSelfOrChild();
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    // take() gives up ownership without deleting, as the job is still emitting. The empty pointer
    // then lets scheduleSelfOrChild move on to the contents.
    _firstJob.take()->deleteLater();

    // With any other status the contents are not started, and the directory ends with the status
    // of its own operation.
    if (status != SyncFileItem::Succeeded && status != SyncFileItem::Conflicted && status != SyncFileItem::Restored) {
        if (_state != Completed) {
            abort(Immediate);
            _state = Completed;
            emit finished(status);
        }
        return;
    }
    propagator()->scheduleNextJob();
}

void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    // An empty _file, or contents that did not all succeed, skips the journal and passes the
    // status on unchanged.
    if (!_item->_file.isEmpty() && status == SyncFileItem::Succeeded) {
        if (!_item->renameTarget().isEmpty()) {
            if (_item->_instruction == INST_RENAME && _item->_originalFile != _item->renameTarget()) {
                // The records below the old path would otherwise linger.
                propagator()->_journal->deleteFileRecord(_item->_originalFile, true);
            }
            // The new path must be in place before the record is built below, as the location on
            // disk is made from _file.
            _item->_file = _item->renameTarget();
        }

        if (_item->_instruction == INST_RENAME || _item->_instruction == INST_NEW
            || _item->_instruction == INST_METADATA) {
            const SyncJournalFileRecord record
                = _item->toSyncJournalFileRecordWithInode(propagator()->_localDir + _item->_file);
            if (!propagator()->_journal->setFileRecordMetadata(record)) {
                _item->_status = SyncFileItem::FatalFailure;
                _item->setErrorString(tr("Error writing metadata to the database"));
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file;
                status = SyncFileItem::FatalFailure;
            } else {
                status = SyncFileItem::Succeeded;
            }
        } else {
            status = SyncFileItem::Succeeded;
        }
    }
    // Set before the signal, so that a scheduling pass started by a receiver finds this directory
    // completed.
    _state = Completed;
    emit finished(status);
}

}
