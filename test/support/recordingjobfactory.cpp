/*
 * Supplies the propagator with jobs that only act out a script. The factory picks the script by
 * the item's path and logs the creation; the job logs its start and then ends at once, from the
 * event loop or when the test says so. These ways of ending meet in finish(), which gives up the
 * job's scheduler slot and reports through done().
 */
#include "recordingjobfactory.h"

#include <QTimer>

using namespace Brelo;

RecordingJob::RecordingJob(VerdanePropagator *propagator, const SyncFileItemPtr &item,
    PropagatorJobFactory::JobKind kind, const Script &script, RecordingJobFactory *factory)
    : PropagateItemJob(propagator, item)
    , _kind(kind)
    , _script(script)
    , _factory(factory)
{
}

// Nothing here sets _state, so the job must already be Running when this is called; otherwise
// finish() returns without reporting anything.
void RecordingJob::start()
{
    if (_factory)
        _factory->_started.append(RecordingJobFactory::kindTag(_kind) + QLatin1Char(':') + _item->_file);
    if (_script.inFlight)
        propagator()->_activeJobList.append(this);
    switch (_script.mode) {
    case Immediate:
        finish();
        break;
    case Queued:
        // With this as the context object, the call is dropped if the job is deleted before the
        // timer fires.
        QTimer::singleShot(0, this, [this] { finish(); });
        break;
    case Manual:
        break;
    }
}

void RecordingJob::finish()
{
    finish(_script.status, _script.error);
}

void RecordingJob::finish(SyncFileItem::Status status, const QString &error)
{
    if (_state != Running)
        return;
    // The slot is given up before done(), so whatever reacts to the end of the job no longer
    // counts it as active.
    propagator()->_activeJobList.removeAll(this);
    if (_script.httpErrorCode)
        _item->_httpErrorCode = _script.httpErrorCode;
    done(status, error);
}

void RecordingJob::abort(PropagatorJob::AbortType abortType)
{
    // An abort is only counted and, if scripted, answered later from the event loop; it does not
    // end the job.
    ++_abortCalls;
    if (abortType == Deferred && _script.answersDeferredAbort)
        QTimer::singleShot(0, this, [this] { emit abortFinished(); });
}

PropagateItemJob *RecordingJobFactory::createJob(
    JobKind kind, VerdanePropagator *propagator, const SyncFileItemPtr &item, bool deleteExisting)
{
    const QString tag = kindTag(kind) + QLatin1Char(':') + item->_file;
    _created.append(tag);
    _deleteExisting.insert(tag, deleteExisting);
    // The job keeps its own copy of the script, so later changes to _scripts affect only jobs made
    // afterwards.
    auto *job = new RecordingJob(propagator, item, kind, _scripts.value(item->_file, _defaultScript), this);
    _jobs.append(job);
    return job;
}

RecordingJob *RecordingJobFactory::job(const QString &path) const
{
    // A path can have several jobs over time. The first one still running wins, and deleted jobs
    // have become null.
    for (const auto &j : _jobs) {
        if (j && j->_item->_file == path && j->_state == PropagatorJob::Running)
            return j;
    }
    return nullptr;
}

QString RecordingJobFactory::kindTag(JobKind kind)
{
    switch (kind) {
    case NoJob:
        return QStringLiteral("None");
    case LocalRemove:
        return QStringLiteral("LocalRemove");
    case RemoteDelete:
        return QStringLiteral("RemoteDelete");
    case RemoteMove:
        return QStringLiteral("RemoteMove");
    case LocalRename:
        return QStringLiteral("LocalRename");
    case RemoteMkdir:
        return QStringLiteral("RemoteMkdir");
    case LocalMkdir:
        return QStringLiteral("LocalMkdir");
    case UploadNG:
        return QStringLiteral("UploadNG");
    case UploadV1:
        return QStringLiteral("UploadV1");
    case Download:
        return QStringLiteral("Download");
    case Ignore:
        return QStringLiteral("Ignore");
    }
    return QString();
}
