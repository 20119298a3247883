#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "polljob.h"
#include "propagateitemjob.h"
#include "putfilejob.h"
#include "syncfileitem.h"
#include "uploaddevice.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace Brelo {

class PropagateUploadEncrypted;
class UploadChecksums;

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateUpload)

    class BandwidthManager;
class SyncJournalDb;

/**
 * What every upload shares around the transfer: pre-checks, checksums, the last checks before
 * sending, request headers, asynchronous completion, error classification with resume
 * bookkeeping and the quota memo, and the final journal update. The variants do the transfer.
 */
class OBRISKSYNC_EXPORT PropagateUploadFileCommon : public PropagateItemJob {
    Q_OBJECT
public:
    struct UploadFileInfo {
        QString _file; // target below the remote folder
        QString _path; // absolute local path of the bytes sent
        quint64 _size = 0;
    };

    PropagateUploadFileCommon(VerdanePropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateUploadFileCommon() override;

    bool isLikelyFinishedQuickly() override;

    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

    void setupUnencryptedFile();
    void setupEncryptedFile(const QString &path, const QString &filename, quint64 size);
    void startUploadFile();

    virtual void doStartUpload() = 0;

    QMap<QByteArray, QByteArray> headers();
    static void adjustLastJobTimeout(AbstractNetworkJob *job, quint64 fileSize);
    static qint64 lastJobTimeoutMs(quint64 fileSize);

    void startPollJob(const QString &path);
    void finalize();
    // The server accepted a body while the local file kept changing.
    void finalizeChangedDuringUpload();
    // Writes the item's record and drops its resume record, uncommitted; false (the item has
    // failed) when the journal did not take them.
    bool writeUploadRecord();
    // The same, committed at once.
    bool recordUpload(const QString &context);
    void commonErrorHandling(AbstractNetworkJob *job);
    void checkResettingErrors();
    void abortWithError(SyncFileItem::Status status, const QString &error);
    void abortNetworkJobs(
        PropagatorJob::AbortType abortType, const std::function<bool(AbstractNetworkJob *job)> &mayAbortJob);

    // The local file no longer has the size and modification time the upload was made for.
    bool localFileChangedSinceDiscovery() const;

public slots:
    void start() override;
    void done(SyncFileItem::Status status, const QString &errorString = QString()) override;

    void slotComputeContentChecksum();
    void slotStartUpload();
    void slotJobDestroyed(QObject *job);
    void slotPollFinished();

protected:
    // Whether the file is hashed while it is sent instead of before: the variant then takes the
    // values with takeChecksums() once _checksums is ready, before it asks the server to keep
    // the file.
    virtual bool checksumsBesideTransfer() const { return false; }
    // Content and transmission checksum from _checksums (ready) into the item and the header.
    void takeChecksums();

    QString quotaText() const;
    void removeFromActiveJobList();

    QVector<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    UploadFileInfo _fileToUpload;
    QByteArray _transmissionChecksumHeader;
    bool _uploadingEncrypted = false;
    QPointer<PropagateUploadEncrypted> _uploadEncryptedHelper;
    QPointer<UploadChecksums> _checksums;

private:
    // For an encrypted changed file: stores its folder's metadata now that the body is on the
    // server, then runs next; a failed store ends the item without a journal record.
    void afterEncryptedMetadata(std::function<void()> next);
};

/**
 * A single PUT of the whole file, or old-style chunks: numbered resources the server joins once
 * it holds them all. An interrupted chunked upload resumes at the stored chunk.
 */
class OBRISKSYNC_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon {
    Q_OBJECT
public:
    PropagateUploadFileV1(VerdanePropagator *propagator, const SyncFileItemPtr &item);

    void doStartUpload() override;

    int chunkCount() const { return _chunkCount; }
    int startChunk() const { return _startChunk; }
    uint transferId() const { return _transferId; }

public slots:
    void abort(PropagatorJob::AbortType abortType) override;

private slots:
    void startNextChunk();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    qint64 chunkSize() const;
    bool parallelChunksAllowed() const;

    int _startChunk = 0;
    int _currentChunk = 0;
    int _chunkCount = 0;
    uint _transferId = 0;
};

}
