#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "propagateitemjob.h"
#include "syncfileitem.h"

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

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPutJob)
OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPollJob)
OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateUpload)

class BandwidthManager;
class SyncJournalDb;

/**
 * The body of one upload PUT: one chunk of a local file, read from the file piece by piece as
 * the network layer asks, no faster than the bandwidth manager allows. Bandwidth changes never read
 * or emit directly; they queue a readyRead so that the network layer asks again.
 */
class OBRISKSYNC_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    explicit UploadDevice(BandwidthManager *bwm);
    ~UploadDevice() override;

    // Opens the file for size bytes (fewer when the file ends earlier) from start; false with
    // errorString() set when the file cannot be opened.
    bool prepareAndOpen(const QString &fileName, qint64 start, qint64 size);

    bool isSequential() const override { return false; }
    qint64 size() const override { return _size; }
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

    void giveBandwidthQuota(qint64 bwq);
    void setBandwidthLimited(bool limited);
    void setChoked(bool choked);

    qint64 readPosition() const { return _read; }
    qint64 readWithProgress() const { return _readWithProgress; }
    qint64 bandwidthQuota() const { return _bandwidthQuota; }
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    bool isChoked() const { return _choked; }

public slots:
    void slotJobUploadProgress(qint64 sent, qint64 total);

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    void queueReadyRead();
    void unregisterFromManager();

    QFile _file;
    qint64 _start = 0;
    qint64 _size = 0;
    qint64 _read = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    qint64 _bandwidthQuota = 0;
    qint64 _readWithProgress = 0;
    bool _bandwidthLimited = false;
    bool _choked = false;
};

/**
 * One HTTP PUT of a body device with the given raw headers, to a WebDAV path or a full URL.
 * It never judges the reply: its caller does after finishedSignal.
 */
class OBRISKSYNC_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;
    bool finished() override;

    QIODevice *device() const { return _device; }
    int chunk() const { return _chunk; }
    // Milliseconds since the request was sent.
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

private:
    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk;
};

/**
 * Asks the server for the outcome of an upload it completes asynchronously, writes it into the
 * item and removes the journal's poll record once the outcome is definite. While the server is
 * still busy it asks again after a pause that grows with every attempt, and after a bounded
 * number of attempts it leaves the record for a later run instead of asking for ever.
 */
class OBRISKSYNC_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent);
    ~PollJob() override;

    bool finished() override;

    // The URL a poll path stands for: scheme and authority of the account URL, then the path.
    static QUrl pollUrl(const QUrl &accountUrl, const QString &pollPath);

    SyncFileItemPtr _item;

public slots:
    void start() override;

public:
    // Test seams: the first pause between polls (doubled up to the maximum) and the number of
    // polls after which the job gives up.
    static int s_initialPollIntervalMs;
    static int s_maxPollIntervalMs;
    static int s_maxPollCount;

signals:
    void finishedSignal();

private:
    // false: the job polls again later.
    bool pollAgainLater();
    void removePollInfo();

    SyncJournalDb *_journal;
    QString _localPath;
    int _pollCount = 0;
    int _nextIntervalMs = 0;
};

/**
 * What every upload shares around the transfer: pre-checks, checksums, the last checks before
 * sending, request headers, asynchronous completion, error classification with resume
 * bookkeeping and the quota memo, and the final journal update. The variants do the transfer.
 */
class OBRISKSYNC_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT
public:
    struct UploadFileInfo
    {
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
    // Writes the item's record and drops its resume record; false (the item has failed) when the
    // journal did not take them.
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
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotJobDestroyed(QObject *job);
    void slotPollFinished();

protected:
    QString quotaText() const;
    void removeFromActiveJobList();

    QVector<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    UploadFileInfo _fileToUpload;
    QByteArray _transmissionChecksumHeader;
    bool _uploadingEncrypted = false;
    QPointer<PropagateUploadEncrypted> _uploadEncryptedHelper;

private:
    // For an encrypted changed file: stores its folder's metadata now that the body is on the
    // server, then runs next; a failed store ends the item without a journal record.
    void afterEncryptedMetadata(std::function<void()> next);
};

/**
 * A single PUT of the whole file, or old-style chunks: numbered resources the server joins once
 * it holds them all. An interrupted chunked upload resumes at the stored chunk.
 */
class OBRISKSYNC_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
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
