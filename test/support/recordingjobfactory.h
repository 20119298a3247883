#pragma once

#include "verdanepropagator.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>

class RecordingJobFactory;

// An item job whose behaviour a test scripts: when and how it ends, whether it holds a slot of
// the scheduler while it runs, and how it answers an abort.
class RecordingJob : public Brelo::PropagateItemJob {
    Q_OBJECT
public:
    enum Mode {
        Immediate, // done() inside start()
        Queued, // done() from the event loop
        Manual, // runs until the test calls finish()
    };
    struct Script {
        Brelo::SyncFileItem::Status status = Brelo::SyncFileItem::Succeeded;
        QString error;
        quint16 httpErrorCode = 0;
        Mode mode = Immediate;
        bool inFlight = false; // counts as a request in flight while running
        bool waitBeforeNext = false;
        bool quick = false;
        bool answersDeferredAbort = true;
    };

    RecordingJob(Brelo::VerdanePropagator *propagator, const Brelo::SyncFileItemPtr &item,
        Brelo::PropagatorJobFactory::JobKind kind, const Script &script, RecordingJobFactory *factory);

    ParallelismMode parallelism() override { return _script.waitBeforeNext ? WaitBeforeNext : Concurrent; }
    bool isLikelyFinishedQuickly() override { return _script.quick; }

    // Ends a running job with the scripted status, or with the one given.
    void finish();
    void finish(Brelo::SyncFileItem::Status status, const QString &error = QString());

    Brelo::PropagatorJobFactory::JobKind _kind;
    Script _script;
    int _abortCalls = 0;

public slots:
    void start() override;
    void abort(Brelo::PropagatorJob::AbortType abortType) override;

private:
    QPointer<RecordingJobFactory> _factory;
};

// Makes RecordingJobs and logs what was made and started as "Kind:path".
class RecordingJobFactory : public QObject, public Brelo::PropagatorJobFactory {
    Q_OBJECT
public:
    Brelo::PropagateItemJob *createJob(JobKind kind, Brelo::VerdanePropagator *propagator,
        const Brelo::SyncFileItemPtr &item, bool deleteExisting) override;

    static QString kindTag(JobKind kind);
    // The running job of a path, or null.
    RecordingJob *job(const QString &path) const;

    QHash<QString, RecordingJob::Script> _scripts; // by file path
    RecordingJob::Script _defaultScript;
    QStringList _created;
    QStringList _started;
    QList<QPointer<RecordingJob>> _jobs;
    QHash<QString, bool> _deleteExisting;
};
