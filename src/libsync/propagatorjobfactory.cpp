/*
 * Turns a job kind that has already been chosen into the job object that carries it out, and gives
 * a kind its name in words. Both functions are plain switches over JobKind that keep no state, so
 * a new kind needs a case in each.
 */
#include "propagatorjobfactory.h"

#include "propagatedownload.h"
#include "propagateitemjob.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagateupload.h"
#include "propagateuploadng.h"
#include "propagatorjobs.h"
#include "verdanepropagator.h"

namespace Brelo {

PropagatorJobFactory::~PropagatorJobFactory() = default;

// deleteExisting matters only to the uploads, the folder creations and the download: a setter
// passes it on before the job is returned, so it is in place before the job can start. For the
// other kinds it is dropped.
PropagateItemJob *PropagatorJobFactory::createJob(
    JobKind kind, VerdanePropagator *propagator, const SyncFileItemPtr &item, bool deleteExisting)
{
    switch (kind) {
    case NoJob:
        // Null is a regular answer here, meaning that there is nothing to run, so a caller has to
        // test for it.
        return nullptr;
    case Ignore:
        return new PropagateIgnoreJob(propagator, item);
    case UploadV1: {
        auto *job = new PropagateUploadFileV1(propagator, item);
        job->setDeleteExisting(deleteExisting);
        return job;
    }
    // Each job family adds its class here, passing deleteExisting to its setter.
    case LocalRemove:
        return new PropagateLocalRemove(propagator, item);
    case RemoteDelete:
        return new PropagateRemoteDelete(propagator, item);
    case RemoteMove:
        return new PropagateRemoteMove(propagator, item);
    case LocalRename:
        return new PropagateLocalRename(propagator, item);
    case LocalMkdir: {
        auto *job = new PropagateLocalMkdir(propagator, item);
        job->setDeleteExistingFile(deleteExisting);
        return job;
    }
    case RemoteMkdir: {
        auto *job = new PropagateRemoteMkdir(propagator, item);
        job->setDeleteExisting(deleteExisting);
        return job;
    }
    case UploadNG: {
        auto *job = new PropagateUploadFileNG(propagator, item);
        job->setDeleteExisting(deleteExisting);
        return job;
    }
    case Download: {
        auto job = new PropagateDownloadFile(propagator, item);
        job->setDeleteExistingFolder(deleteExisting);
        return job;
    }
    }
    // Reached only with a value that no case covers; the caller then sees the same null as for
    // NoJob.
    return nullptr;
}

QString PropagatorJobFactory::kindName(JobKind kind)
{
    switch (kind) {
    case NoJob:
        return QStringLiteral("none");
    case LocalRemove:
        return QStringLiteral("local remove");
    case RemoteDelete:
        return QStringLiteral("remote delete");
    case RemoteMove:
        return QStringLiteral("remote move");
    case LocalRename:
        return QStringLiteral("local rename");
    case RemoteMkdir:
        return QStringLiteral("remote folder creation");
    case LocalMkdir:
        return QStringLiteral("local folder creation");
    case UploadNG:
        return QStringLiteral("chunked upload");
    case UploadV1:
        return QStringLiteral("upload");
    case Download:
        return QStringLiteral("download");
    case Ignore:
        return QStringLiteral("ignore");
    }
    // A kind without a case gives a null string, which prints as nothing.
    return QString();
}

}
