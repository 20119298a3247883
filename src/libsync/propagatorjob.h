#pragma once

#include "obrisksynclib.h"
#include "syncfileitem.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QVector>

#include <deque>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDirectory)

    class VerdanePropagator;
class PropagatorCompositeJob;
class PropagateItemJob;

/**
 * A node of a run's job tree. Every job ends exactly once with finished(status); the propagator
 * asks the root for the next job to start, one job per scheduling pass.
 */
class OBRISKSYNC_EXPORT PropagatorJob : public QObject {
    Q_OBJECT
public:
    enum RunState {
        Pending = 0,
        Running = 1,
        Completed = 2,
    };

    // Registered under "PropagatorJob::AbortType" for the queued abort of the root.
    enum AbortType {
        Immediate = 0, // stop now, signal nothing afterwards
        Deferred = 1, // stop, then emit abortFinished once everything below has stopped
    };

    enum ParallelismMode {
        Concurrent = 0,
        // Nothing later in the same container (and the containers above) starts before this
        // job has finished.
        WaitBeforeNext = 1,
    };

    // The job becomes a QObject child of the propagator (none for a job held by value).
    explicit PropagatorJob(VerdanePropagator *propagator, bool childOfPropagator = true);

    VerdanePropagator *propagator() const { return _propagator; }

    RunState _state = Pending;
    // The container this job was appended to; null for the root.
    PropagatorCompositeJob *_associatedComposite = nullptr;

    virtual ParallelismMode parallelism() { return Concurrent; }
    virtual bool isLikelyFinishedQuickly() { return false; }
    // Its request goes through one of the transfer thread's shared slots, and waits there for
    // one while all are taken (see CurlMulti::sharedSlots()).
    virtual bool waitsForSharedSlot() const { return false; }
    // Bytes this job will still write to the local disk.
    virtual qint64 committedDiskSpace() const { return 0; }

public slots:
    virtual void abort(PropagatorJob::AbortType abortType)
    {
        if (abortType == Deferred)
            emit abortFinished(SyncFileItem::ItemFailure);
    }
    // True when this call started a job (this one or one below it).
    virtual bool scheduleSelfOrChild() = 0;

signals:
    void finished(Brelo::SyncFileItem::Status status);
    void abortFinished(Brelo::SyncFileItem::Status status = SyncFileItem::ItemFailure);

private:
    VerdanePropagator *_propagator;
};

/**
 * An ordered container: first the running sub-jobs get a chance, then the jobs to do, and only
 * then are the tasks (items) turned into jobs, one at a time.
 */
class OBRISKSYNC_EXPORT PropagatorCompositeJob : public PropagatorJob {
    Q_OBJECT
public:
    explicit PropagatorCompositeJob(VerdanePropagator *propagator, bool childOfPropagator = true);

    // Both are taken from the front, and a folder may hold many thousand items. The tasks are a
    // deque: a list would allocate every item pointer on its own, and the deque gives its blocks
    // back as the items are taken.
    QList<PropagatorJob *> _jobsToDo;
    std::deque<SyncFileItemPtr> _tasksToDo;
    QVector<PropagatorJob *> _runningJobs;
    // The running jobs a scheduling pass must ask, in the same order: those that may start
    // something below them or hold back what follows. A running item job does neither unless
    // its parallelism (fixed for it) says so; the jobs waiting for their group commit made
    // every pass ask dozens of them.
    QVector<PropagatorJob *> _runningBranches;
    SyncFileItem::Status _hasError = SyncFileItem::Unset;
    qint64 _abortsCount = 0;

    void appendJob(PropagatorJob *job);
    void appendTask(const SyncFileItemPtr &item) { _tasksToDo.push_back(item); }

    ParallelismMode parallelism() override;
    qint64 committedDiskSpace() const override;

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    bool scheduleSelfOrChild() override;

private slots:
    void slotSubJobAbortFinished();
    bool possiblyRunNextJob(PropagatorJob *next);
    void slotSubJobFinished(SyncFileItem::Status status);
    void finalize();

private:
    // An empty container asks for its end once: every scheduling pass reaches it until then.
    bool _finalizeQueued = false;
};

/**
 * One directory of the run (or the root): its own operation first, then its contents. Its
 * journal record is written only once all of its contents succeeded.
 */
class OBRISKSYNC_EXPORT PropagateDirectory : public PropagatorJob {
    Q_OBJECT
public:
    PropagateDirectory(VerdanePropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    SyncFileItemPtr _item;
    // The directory's own operation; null when it needs none (the root).
    QScopedPointer<PropagateItemJob> _firstJob;
    PropagatorCompositeJob _subJobs;

    void appendJob(PropagatorJob *job) { _subJobs.appendJob(job); }
    void appendTask(const SyncFileItemPtr &item) { _subJobs.appendTask(item); }

    ParallelismMode parallelism() override;
    qint64 committedDiskSpace() const override { return _subJobs.committedDiskSpace(); }

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    bool scheduleSelfOrChild() override;

private slots:
    void slotFirstJobFinished(SyncFileItem::Status status);
    void slotSubJobsFinished(SyncFileItem::Status status);
};

}

Q_DECLARE_METATYPE(Brelo::PropagatorJob::AbortType)
