#pragma once

#include "obrisksynclib.h"
#include "syncfileitem.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace Brelo {

// What kind of error a sync error report is; carried with every syncError signal.
enum ErrorCategory {
    General = 0,
    RemoteStorageFull = 1, // not enough space on the server
};

/**
 * Progress of one sync run: its phase, the items in flight, file and byte totals, smoothed rates
 * and remaining-time estimates. The engine owns one, resets it at each run start and hands it out
 * by reference with every progress signal. GUI thread only.
 */
class OBRISKSYNC_EXPORT ProgressInfo : public QObject {
    Q_OBJECT
public:
    enum Status { Starting = 0, Discovering, Reconciling, Propagating, Done };

    struct EtaEstimate {
        quint64 estimatedBandwidth = 0; // per second
        quint64 estimatedEta = 0; // milliseconds
    };

    // One smoothed counter, of files or of bytes.
    class OBRISKSYNC_EXPORT Progress {
    public:
        EtaEstimate estimates() const;
        quint64 completed() const { return _completed; }
        quint64 remaining() const { return _total - _completed; }

    private:
        friend class ProgressInfo;

        // Once per estimate tick.
        void update();
        // Never beyond the total, so the next rate cannot turn negative.
        void setCompleted(quint64 completed);

        double _rate = 0;
        quint64 _prevCompleted = 0;
        // Makes the first updates follow the real rate quickly.
        double _initialSmoothing = 1.0;
        quint64 _completed = 0;
        quint64 _total = 0;
    };

    struct ProgressItem {
        SyncFileItem _item;
        Progress _progress; // bytes
    };

    ProgressInfo();

    void reset();
    Status status() const { return _status; }

    void startEstimateUpdates();
    void stopEstimateUpdates();
    bool isUpdatingEstimates() const;

    void adjustTotalsForFile(const SyncFileItem &item);

    quint64 totalFiles() const;
    quint64 completedFiles() const;
    quint64 totalSize() const;
    quint64 completedSize() const;
    // Number of the file being worked on: the completed ones plus those in flight.
    quint64 currentFile() const;

    void setProgressItem(const SyncFileItem &item, quint64 completed);
    void setProgressComplete(const SyncFileItem &item);

    EtaEstimate totalProgress() const;
    // The remaining time if files and bytes went at the best rates seen in this run.
    quint64 optimisticEta() const;
    bool trustEta() const;
    EtaEstimate fileProgress(const SyncFileItem &item) const;

    // Set by the engine as the run advances.
    Status _status = Starting;
    QHash<QString, ProgressItem> _currentItems;
    SyncFileItem _lastCompletedItem;
    QString _currentDiscoveredRemoteFolder;
    QString _currentDiscoveredLocalFolder;

private slots:
    void updateEstimates();

private:
    // What an item in transfer adds to the completed size.
    static quint64 contribution(const ProgressItem &current);

    QTimer _updateEstimatesTimer;
    Progress _sizeProgress;
    Progress _fileProgress;
    quint64 _totalSizeOfCompletedJobs = 0;
    // The completed bytes of the size-dependent items in _currentItems, kept as they change:
    // summed again at every report it cost a walk over every bucket the table ever grew to.
    quint64 _currentItemsCompleted = 0;
    double _maxFilesPerSecond = 10.0;
    double _maxBytesPerSecond = 2000000.0;
};

namespace Progress {
    OBRISKSYNC_EXPORT QString asActionString(const SyncFileItem &item);
    OBRISKSYNC_EXPORT QString asResultString(const SyncFileItem &item);
    // Every outcome the user should hear about: failures, conflicts, ignored, locked, restored.
    OBRISKSYNC_EXPORT bool isWarningKind(SyncFileItem::Status status);
    OBRISKSYNC_EXPORT bool isIgnoredKind(SyncFileItem::Status status);
}

/**
 * The process-wide relay through which the program's sync folders publish progress, completed
 * items, errors and conflicts per folder. The library itself never emits these.
 */
class OBRISKSYNC_EXPORT ProgressDispatcher : public QObject {
    Q_OBJECT
public:
    static ProgressDispatcher *instance();
    ~ProgressDispatcher() override;

    // Re-emitted as progressInfo, except for an empty alias.
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

signals:
    void progressInfo(const QString &folder, const Brelo::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const Brelo::SyncFileItemPtr &item);
    void syncError(const QString &folder, const QString &message, Brelo::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

private:
    ProgressDispatcher();
    Q_DISABLE_COPY(ProgressDispatcher)
};

} // namespace Brelo

Q_DECLARE_METATYPE(Brelo::ErrorCategory)
