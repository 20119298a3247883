#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "propagateitemjob.h"

#include <QLoggingCategory>
#include <QMap>
#include <QPointer>
#include <QUrl>

namespace Brelo {

class SyncJournalDb;

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcMoveJob) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcPropagateRemoteMove)

    /**
     * WebDAV MOVE of one resource to an absolute server path. It judges no status: receivers read
     * the outcome from reply(). As with DeleteJob, a source or destination that could not be built
     * sends nothing; finishedSignal then comes with no reply and refusalReason() set.
     */
    class OBRISKSYNC_EXPORT MoveJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent = nullptr);
    MoveJob(AccountPtr account, const QUrl &url, const QString &destination, QMap<QByteArray, QByteArray> extraHeaders,
        QObject *parent = nullptr);

    // Headers sent after "Destination", in key order (e.g. "Overwrite").
    void setExtraHeaders(const QMap<QByteArray, QByteArray> &headers) { _extraHeaders = headers; }

    void start() override;
    bool finished() override;

    QString refusalReason() const { return _refusal; }

    // The destination as it goes into the header: UTF-8, percent-encoded, "/" kept.
    static QByteArray encodedDestination(const QString &destination);

signals:
    void finishedSignal();

private:
    QString _destination;
    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
    QString _refusal;
};

/**
 * Renames an item on the server and moves its journal record to the new path. The MOVE states
 * "Overwrite: F": whatever already stands at the target stays, and the refusal leaves the
 * rename for the next run, which sees both entries.
 */
class OBRISKSYNC_EXPORT PropagateRemoteMove : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    ParallelismMode parallelism() override { return _item->isDirectory() ? WaitBeforeNext : Concurrent; }

    // Rewrites the selective-sync black list entries below from to below to; false only when
    // the list could not be read.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);

    // The absolute server path of a path below the sync folder, as MOVE wants it.
    static QString serverPath(const AccountPtr &account, const QString &remoteFolder, const QString &path);

public slots:
    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;

private slots:
    void slotMoveJobFinished();
    void finalize();

private:
    void startEncryptionAware();
    void startMove();

    QPointer<MoveJob> _job;
};

}
