#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "propagateitemjob.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QVariantMap>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateRemoteMkdir)

    /**
     * Creates a folder on the server (after deleting what stands there, for a type change), learns
     * its file id from the reply or a PROPFIND, and writes the folder's journal record.
     */
    class OBRISKSYNC_EXPORT PropagateRemoteMkdir : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    bool isLikelyFinishedQuickly() override { return true; }
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    void start() override;

private slots:
    void startAfterEncryptionCheck();
    void slotStartMkcolJob();
    void slotMkcolJobFinished();
    void propfindResult(const QVariantMap &result);
    void propfindError();
    void success();

private:
    QPointer<AbstractNetworkJob> _job;
    bool _deleteExisting = false;
};

}
