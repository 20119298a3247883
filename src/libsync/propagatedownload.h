#pragma once

#include "obrisksynclib.h"

#include "downloadfilework.h"
#include "getfilejob.h"
#include "memoryget.h"
#include "propagateitemjob.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QBuffer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <ctime>
#include <memory>

class QNetworkReply;

namespace Brelo {

class PropagateDownloadEncrypted;

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateDownload)

    class SyncJournalDb;

// The hidden name a download of path is written to before it takes its place, in the same folder:
// "dir/.name.~<random hex>". The name is shortened so that the whole stays within 255 bytes.
OBRISKSYNC_EXPORT QString createDownloadTmpFileName(const QString &path);

// Removes the download temporaries of path (folder-relative) that earlier, killed runs left in
// its folder below localDir, except keep (absolute). Only regular files named exactly as
// createDownloadTmpFileName names them are touched; a name shortened for the length limit could
// be another file's temporary, so none is removed then. Returns how many were removed. With an
// index the folder is read through it (once a run) instead of listed anew.
class DownloadTmpFileIndex;
OBRISKSYNC_EXPORT int removeStaleDownloadTmpFiles(
    const QString &localDir, const QString &path, const QString &keep, DownloadTmpFileIndex *index = nullptr);

/**
 * Downloads one server file into a hidden temporary next to its target, resuming an earlier
 * transfer when it can, checks it, keeps a conflicting local file, and only then moves the
 * temporary over the target and records it in the journal.
 */
class OBRISKSYNC_EXPORT PropagateDownloadFile : public PropagateItemJob {
    Q_OBJECT
public:
    PropagateDownloadFile(VerdanePropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDownloadFile() override;

    bool isLikelyFinishedQuickly() override;
    bool waitsForSharedSlot() const override { return _memoryGet != nullptr; }
    qint64 committedDiskSpace() const override;

    void setDeleteExistingFolder(bool enabled) { _deleteExistingFolder = enabled; }

    // Acts on a downloaded recall list: every line names a file, relative to the list's folder,
    // that is copied beside itself under a dated name. Lines that would leave that folder or the
    // sync folder, go through a symbolic link, or name a file the journal does not know are skipped.
    static void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal);
    // "dir/name_.sys.admin#recall#-<yyyyMMdd-hhmmss>.ext" for "dir/name.ext".
    static QString makeRecallFileName(const QString &fn);
    // The path is a recall list (".sys.admin#recall#", also inside a folder).
    static bool isRecallFile(const QString &path);

    // Whether a new small file may be fetched without a request job (on unless a test turns it off).
    static void setMemoryGetEnabled(bool enabled) { s_memoryGetEnabled = enabled; }

public slots:
    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;

private slots:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    void slotGetFinished();
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void downloadFinished();
    void updateMetadata(bool isConflict);
    void slotDownloadProgress(qint64, qint64);
    void slotChecksumFail(const QString &errMsg);

private:
    // What the checks after a transfer read from its answer, from either kind of transfer.
    struct GetOutcome {
        int status = 0;
        QByteArray etag;
        time_t lastModified = 0;
        QByteArray responseTimestamp;
        bool hasContentLength = false;
        QByteArray contentLength;
        QByteArray contentRange;
        QByteArray conflict;
        QByteArray conflictBaseFileId;
        QByteArray conflictBaseEtag;
        QByteArray conflictBaseMtime;
        QByteArray checksumHeader;
        quint64 resumeStart = 0;
    };

    void startAfterIsEncryptedIsChecked();
    // The temporary is open and _resumeStart set.
    void startWithTmpFile(const QString &tmpFileName, const QByteArray &expectedEtagForResume);
    void startGetJob(const QByteArray &expectedEtagForResume);
    // A new small file held in memory, no resume, no direct link, no rate limit: fetched without
    // a job, when the request layer can carry it so.
    bool memoryGetApplies(const QByteArray &expectedEtagForResume) const;
    bool startMemoryGet();
    void memoryGetFinished(MemoryGet::Result &&result);
    // The transfer's slot is free.
    void transferEnded();
    void transferFailed(QNetworkReply::NetworkError err, int status, quint64 resumeStart,
        SyncFileItem::Status jobStatus, const QString &jobError);
    // The checks of an answer without a transfer error; job is the one that fetched it, if any.
    void checkAnswer(const GetOutcome &outcome, GETFileJob *job);
    // Records the temporary for a later resume.
    void storeDownloadInfo();
    // Removes this file's resume record, when it has one.
    void clearDownloadInfo();
    void newFileInPlace(const DownloadFileWork::NewFileResult &result);
    void renameFailed(const QString &error, bool isConflict);
    void fileWorkReturned();
    // The download took the file's place: its record goes to the journal.
    void inPlace(quint64 size, quint64 inode, bool isConflict);
    // The file is a recall list to act on.
    bool isRecall() const;
    void deleteExistingFolder();
    bool directDownloadUrlUsable(QUrl *url) const;
    void validateAgainst(const QByteArray &checksumHeader);
    void removeTmpFile();
    // A new small file's body is held in memory and written out by the file work thread, so
    // the thread that runs the transfers makes no file system calls for it.
    bool bodyFitsInMemory() const;
    qint64 tmpSize();
    // The checksum of type over the body in memory, unless the transfer already has it.
    QByteArray bodyChecksum(const QByteArray &type);
    // A new file whose record the file work thread writes right after placing it.
    bool recordedByFileWork() const;

    qint64 _resumeStart = 0;
    qint64 _downloadProgress = 0;
    QPointer<GETFileJob> _job;
    std::unique_ptr<MemoryGet> _memoryGet;
    static bool s_memoryGetEnabled;
    QFile _tmpFile;
    bool _bodyInMemory = false;
    QByteArray _memoryBody;
    QBuffer _memoryDevice;
    bool _deleteExistingFolder = false;
    bool _isEncrypted = false;
    PropagateDownloadEncrypted *_downloadEncryptedHelper = nullptr; // a child of this job
    ConflictRecord _conflictRecord;
    QElapsedTimer _stopwatch;
    // Checksums of the finished temporary by type, taken while it was written.
    QMap<QByteArray, QByteArray> _streamedChecksums;
    // The inode of the file the download became, when known without looking again (0 if not).
    quint64 _renamedInode = 0;
    // A task of the file work thread is under way; a deferred abort is reported once it is back.
    bool _fileWorkPending = false;
    bool _abortReportPending = false;
    // The temporary, relative to the folder.
    QString _tmpFileName;
    // The journal holds a resume record for this file.
    bool _downloadInfoStored = false;
    // The file work thread wrote the file's record after it put the file in place.
    bool _recordedByFileWork = false;
    // Set by the file work thread once a body from memory is at its place.
    std::shared_ptr<std::atomic<bool>> _memoryBodyPlaced;
    // The content checksum's type when the sum is only for the record and the file work thread
    // takes it from the body in memory beside writing it (nothing on this thread needs it first).
    QByteArray _contentChecksumForFileWork;
};

}
