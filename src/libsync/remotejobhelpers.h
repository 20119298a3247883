#pragma once

// What the jobs that change the server's tree (delete, move, folder creation) share: the target
// of a destructive request, and the handling of their finished or aborted requests.

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "propagateitemjob.h"

#include <QNetworkReply>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace Brelo {

/**
 * The URL a DELETE or MOVE job addresses: url when given, else the WebDAV URL joined with path.
 * Empty, with the reason in *why, when no safe target can be built: an invalid URL, an empty
 * path, a path with "." or ".." segments, or anything that names the WebDAV root itself. A
 * destructive request must never fall back to the root of the user's files.
 */
OBRISKSYNC_EXPORT QUrl destructiveRequestUrl(
    const AccountPtr &account, const QString &path, const QUrl &url, QString *why);

// Takes itemJob off the active job list and reads the reply of its finished request: error and
// HTTP status (0 when absent; also stored in the item). Null when the request was never sent.
OBRISKSYNC_EXPORT QNetworkReply *takeFinishedReply(
    PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError *error, int *httpStatus);

// Ends itemJob after a failed reply, with the status of classifyReplyError and the job's text.
OBRISKSYNC_EXPORT void doneWithReplyError(
    PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError error, int httpStatus);

// Aborts the running reply of networkJob, when there is one; a deferred abort of job is answered
// at once.
OBRISKSYNC_EXPORT void abortRequestOf(
    PropagatorJob *job, AbstractNetworkJob *networkJob, PropagatorJob::AbortType type);

// A request job that refused to send still ends as a sent one does: its finishedSignal comes
// from the event loop, then the job goes.
template <typename RequestJob> void finishUnsentLater(RequestJob *job)
{
    QTimer::singleShot(0, job, [job] {
        emit job->finishedSignal();
        job->deleteLater();
    });
}

}
