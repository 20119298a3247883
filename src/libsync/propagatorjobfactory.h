#pragma once

#include "obrisksynclib.h"
#include "syncfileitem.h"

#include <QString>

namespace Brelo {

class VerdanePropagator;
class PropagateItemJob;

/**
 * Makes the item jobs of a run. The propagator decides the kind of job an item needs; this
 * class builds it. Each job family adds its class to createJob() in the source file; a kind
 * that has no class yet becomes a job that fails the item with a clear error.
 */
class OBRISKSYNC_EXPORT PropagatorJobFactory {
public:
    enum JobKind {
        NoJob = 0,
        LocalRemove,
        RemoteDelete,
        RemoteMove,
        LocalRename,
        RemoteMkdir,
        LocalMkdir,
        UploadNG,
        UploadV1,
        Download,
        Ignore,
    };

    virtual ~PropagatorJobFactory();

    // The job's QObject parent is the propagator. deleteExisting: the item replaces an entry of
    // the other type (a type change), which the job removes first.
    virtual PropagateItemJob *createJob(
        JobKind kind, VerdanePropagator *propagator, const SyncFileItemPtr &item, bool deleteExisting);

    // A short English name of the kind for logs and error texts.
    static QString kindName(JobKind kind);

protected:
    // The job for a kind whose family this build lacks: it fails its item, naming the kind.
    static PropagateItemJob *createUnavailableJob(
        JobKind kind, VerdanePropagator *propagator, const SyncFileItemPtr &item);
};

}
