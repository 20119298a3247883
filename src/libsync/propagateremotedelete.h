#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "propagateitemjob.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDeleteJob) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcPropagateRemoteDelete)

    /**
     * WebDAV DELETE of one resource. It judges no status: receivers read the outcome from reply().
     * A job whose target could not be built sends nothing; it still emits finishedSignal, with no
     * reply and refusalReason() set.
     */
    class OBRISKSYNC_EXPORT DeleteJob : public AbstractNetworkJob {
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
class OBRISKSYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob {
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
