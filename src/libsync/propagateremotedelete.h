#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "propagateitemjob.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDeleteJob)
OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateRemoteDelete)

/**
 * The URL a DELETE or MOVE job addresses: url when given, else the WebDAV URL joined with path.
 * Empty, with the reason in *why, when no safe target can be built: an invalid URL, an empty
 * path, a path with "." or ".." segments, or anything that names the WebDAV root itself. A
 * destructive request must never fall back to the root of the user's files.
 */
OBRISKSYNC_EXPORT QUrl destructiveRequestUrl(const AccountPtr &account, const QString &path, const QUrl &url, QString *why);

// Takes itemJob off the active job list and reads the reply of its finished request: error and
// HTTP status (0 when absent; also stored in the item). Null when the request was never sent.
OBRISKSYNC_EXPORT QNetworkReply *takeFinishedReply(
    PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError *error, int *httpStatus);

// Ends itemJob after a failed reply, with the status of classifyReplyError and the job's text.
OBRISKSYNC_EXPORT void doneWithReplyError(
    PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError error, int httpStatus);

// Aborts the running reply of networkJob, when there is one; a deferred abort of job is answered
// at once.
OBRISKSYNC_EXPORT void abortRequestOf(PropagatorJob *job, AbstractNetworkJob *networkJob, PropagatorJob::AbortType type);

/**
 * WebDAV DELETE of one resource. It judges no status: receivers read the outcome from reply().
 * A job whose target could not be built sends nothing; it still emits finishedSignal, with no
 * reply and refusalReason() set.
 */
class OBRISKSYNC_EXPORT DeleteJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    DeleteJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    DeleteJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

    void start() override;
    bool finished() override;

    QString refusalReason() const { return _refusal; }

signals:
    void finishedSignal();

private:
    QUrl _url;
    QString _refusal;
};

// Deletes an item's file or folder on the server and then its journal records.
class OBRISKSYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    bool isLikelyFinishedQuickly() override { return !_item->isDirectory(); }

    void createDeleteJob(const QString &name);

public slots:
    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;

private slots:
    void slotDeleteJobFinished();

private:
    QPointer<DeleteJob> _job;
};

}
