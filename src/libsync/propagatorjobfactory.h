#pragma once

#include "obrisksynclib.h"
#include "syncfileitem.h"

#include <QString>

namespace Brelo {

class VerdanePropagator;
class PropagateItemJob;

/**
 * Makes the item jobs of a run. The propagator decides the kind of job an item needs; this
 * class builds it. Each job family adds its class to createJob() in the source file; for a kind
 * without a job the propagator fails the item with a clear error.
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

    // The job's QObject parent is the propagator; null when this factory has no job of the kind.
    // deleteExisting: the item replaces an entry of the other type (a type change), which the job
    // removes first.
    virtual PropagateItemJob *createJob(
        JobKind kind, VerdanePropagator *propagator, const SyncFileItemPtr &item, bool deleteExisting);

    // A short English name of the kind for logs and error texts.
    static QString kindName(JobKind kind);
};

}
