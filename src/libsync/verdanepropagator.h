#pragma once

#include "bandwidthmanager.h"
#include "downloadfilework.h"
#include "downloadtmpfileindex.h"
#include "obrisksynclib.h"
#include "polljob.h"
#include "propagateitemjob.h"
#include "propagatorjob.h"
#include "propagatorjobfactory.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QScopedPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagator) OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCleanupPolls)

    class Account;
using AccountPtr = QSharedPointer<Account>;

// Bytes of local free space a download must leave ("VERDANE_FREE_SPACE_BYTES", 250000000).
OBRISKSYNC_EXPORT qint64 freeSpaceLimit();
// Below this much free space the run stops ("VERDANE_CRITICAL_FREE_SPACE_BYTES", 50000000),
// never above freeSpaceLimit() and never below 0.
OBRISKSYNC_EXPORT qint64 criticalFreeSpaceLimit();

/**
 * Carries out the items of one sync run as a tree of jobs with bounded parallelism, and is the
 * shared context of those jobs. Lives on the GUI thread; every scheduling step runs from the
 * event loop. finished is emitted exactly once.
 */
class OBRISKSYNC_EXPORT VerdanePropagator : public QObject {
    Q_OBJECT
public:
    enum DiskSpaceStatus {
        SpaceOk = 0,
        SpaceBelowLimit = 1,
        SpaceCritical = 2,
    };

    const QString _localDir; // ends with "/"
    const QString _remoteFolder; // ends with "/"
    SyncJournalDb *const _journal;
    bool _finishedEmited = false;
    int _downloadLimit = 0; // 0 none, > 0 bytes per second, < 0 negated percentage
    int _uploadLimit = 0;
    QAtomicInt _abortRequested = 0;
    // Item jobs with a server request in flight; they add and remove themselves.
    QList<PropagateItemJob *> _activeJobList;
    bool _anotherSyncNeeded = false;
    // Last known free bytes per remote directory.
    QHash<QString, quint64> _folderQuota;
    // Current chunk size of server-assembled chunked uploads.
    qint64 _chunkSize = 10 * 1000 * 1000;
    // Throttles the run's uploads and downloads by _uploadLimit and _downloadLimit.
    BandwidthManager _bandwidthManager;
    // Stale download temporaries of the folders this run writes to.
    DownloadTmpFileIndex _downloadTmpFiles;

    VerdanePropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder, SyncJournalDb *journal);
    ~VerdanePropagator() override;

    void setSyncOptions(const SyncOptions &syncOptions);
    const SyncOptions &syncOptions() const { return _syncOptions; }

    // The four trailing values are the engine's and are not read here.
    void start(const SyncFileItemVector &items, const bool &hasTypeChange = false, const int &typeChangeEnd = 0,
        const bool &hasRemoval = false, const int &removalEnd = 0);
    // Safe at any time and any number of times.
    void abort();

    // The local root followed by tmp_file_name, without normalisation.
    QString getFilePath(const QString &tmp_file_name) const;
    AccountPtr account() const;

    // The job the item needs, or null when it needs none.
    PropagateItemJob *createJob(const SyncFileItemPtr &item);
    PropagatorJobFactory::JobKind jobKind(const SyncFileItem &item) const;
    void scheduleNextJob();
    void reportProgress(const SyncFileItem &item, quint64 bytes);
    // A download's progress. Thousands of small files a second each reported their start and
    // their bytes, yet nobody reads progress that often: a report goes out at once when the
    // last one went out progressIntervalMsec() ago, else its newest value waits for the
    // interval's end. A report still waiting when its item completes is dropped: the completion
    // accounts for all of the item's bytes.
    void reportTransferProgress(const SyncFileItemPtr &item, quint64 bytes);
    // Drops the waiting report of item (it has completed).
    void dropWaitingProgress(const SyncFileItem &item);
    static constexpr int progressIntervalMsec() { return 200; }
    // True when a file that differs only in case or Unicode form occupies relFile.
    bool localFileNameClash(const QString &relFile);
    DiskSpaceStatus diskSpaceCheck() const;
    // The check for a download of bytes about to start. A look at the file system costs more
    // than a small file's transfer, so one look serves the downloads after it while all their
    // bytes, counted as written, stay within a reserve and leave the limit plus that reserve
    // free, for a short while; else it looks again as diskSpaceCheck() does.
    DiskSpaceStatus admitDownload(qint64 bytes);
    // Moves the local file of item aside as a conflict copy and records it in the journal.
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error);

    // Downloads handed to the file work thread and not back yet, beyond which no new job starts.
    static constexpr int kMaxUnplacedDownloads = 64;
    // Small downloads in flight per shared transfer slot, most of them waiting at the transfer
    // thread (see mayQueueForSharedSlots).
    static constexpr int kJobsPerSharedSlot = 8;

    int hardMaximumActiveJob();
    int maximumActiveTransferJob();
    qint64 smallFileSize() const { return 100 * 1024; }

    // Test seams: the job factory (the built-in one by default) and the abort watchdog.
    void setJobFactory(PropagatorJobFactory *factory);
    void setAbortTimeout(int msec) { _abortTimeoutMsec = msec; }
    // Test seams: the free bytes of the local folder (-1 unknown) in place of the file system's
    // answer, and the reserve and time one look at it serves admitDownload() for.
    void setFreeSpaceProbe(std::function<qint64()> probe) { _freeSpaceProbe = std::move(probe); }
    void setDiskSpaceRecheck(qint64 reserveBytes, int msec);

    // Reports job done with status once the journal's open transaction, which holds the job's
    // record, is committed; a failed commit fails the job instead. The commit is shared by a
    // group: it comes after groupCommitRecords() records, when nothing else is in flight, after
    // a time (groupCommitMsec()), on abort and at the end of the run, so that no file is
    // reported done before its record is on disk.
    void completeAfterGroupCommit(PropagateItemJob *job, SyncFileItem::Status status);
    // Commits and reports the waiting jobs; false when the commit failed.
    bool flushGroupCommit();
    int groupCommitWaiting() const { return _groupCommitWaiting.size(); }
    // Test seam: how many records and how long (ms) a commit may be held back.
    void setGroupCommitLimits(int records, int msec);
    PropagateDirectory *rootJob() const { return _rootJob.data(); }
    // The journal held resume records of downloads when the run started.
    bool journalHadDownloadInfos() const { return _journalHadDownloadInfos; }
    // The thread the file system calls of new downloads are made on, made on first use.
    DownloadFileWork *downloadFileWork();

signals:
    void newItem(const Brelo::SyncFileItemPtr &item);
    void itemCompleted(const Brelo::SyncFileItemPtr &item);
    void progress(const Brelo::SyncFileItem &item, quint64 bytes);
    void finished(bool success);
    void seenLockedFile(const QString &fileName);
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();

private slots:
    void abortTimeout();
    void emitFinished(SyncFileItem::Status status);
    void scheduleNextJobImpl();
    // Past the limit of jobs in flight, whether one more may wait for a shared transfer slot.
    bool mayQueueForSharedSlots(int activeJobs);
    void slotGroupCommitTimeout();
    void slotProgressTimeout();

private:
    AccountPtr _account;
    QScopedPointer<PropagateDirectory> _rootJob;
    SyncOptions _syncOptions;
    QScopedPointer<PropagatorJobFactory> _jobFactory;
    int _abortTimeoutMsec = 5000;
    bool _scheduleQueued = false;
    QVector<QPair<QPointer<PropagateItemJob>, SyncFileItem::Status>> _groupCommitWaiting;
    int _groupCommitRecords = 100;
    int _groupCommitMsec = 500;
    QElapsedTimer _sinceGroupCommit;
    QTimer *_groupCommitTimer = nullptr;
    // Reports of reportTransferProgress() waiting for the interval's end, one per item.
    std::vector<std::pair<SyncFileItemPtr, quint64>> _waitingProgress;
    QElapsedTimer _sinceProgress;
    QTimer *_progressTimer = nullptr;
    std::unique_ptr<DownloadFileWork> _downloadFileWork;
    std::function<qint64()> _freeSpaceProbe;
    bool _journalHadDownloadInfos = true;
    // Looks at the free space; leftAfterCommitted gets what running jobs leave of it (-1: unknown).
    DiskSpaceStatus spaceStatus(qint64 *leftAfterCommitted) const;
    // The last look of admitDownload(): free bytes less those committed then, and the bytes of
    // the downloads admitted on it since.
    QElapsedTimer _spaceSeen;
    qint64 _spaceLeft = 0;
    qint64 _spaceAdmitted = 0;
    qint64 _spaceReserve = 64 * 1024 * 1024;
    int _spaceRecheckMsec = 1000;
};

/**
 * Finishes the uploads that the server completes asynchronously, before a run starts: one poll
 * at a time; for each upload the server reports complete the file's journal record is written.
 * Ends with exactly one of finished or aborted, then deletes itself.
 */
class OBRISKSYNC_EXPORT CleanupPollsJob : public QObject {
    Q_OBJECT
public:
    CleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account, SyncJournalDb *journal,
        const QString &localPath, QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    void start();

signals:
    void finished();
    void aborted(const QString &error);

protected:
    // Makes the poll request for info (which sets item's status and error string); null when none
    // can be made.
    virtual PollJob *createPollJob(const SyncJournalDb::PollInfo &info, const SyncFileItemPtr &item);

private slots:
    void slotPollFinished();

private:
    void abortWith(const QString &error);

    QVector<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _localPath;
    QPointer<PollJob> _currentPoll;
    SyncFileItemPtr _currentItem;
};

}
