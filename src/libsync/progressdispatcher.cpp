/*
 * Counts the files and bytes of a sync run and derives rates and remaining times from them, beside
 * the display texts for items and the relay that publishes progress. Items must pass through
 * adjustTotalsForFile() first, because completed counts are capped at the totals.
 * setProgressItem() then tracks an item in flight and setProgressComplete() moves it into the
 * finished sums. Independently of these reports, a timer drives updateEstimates(), whose smoothed
 * rates feed totalProgress(), fileProgress() and trustEta().
 */
#include "progressdispatcher.h"

#include <QCoreApplication>

#include <algorithm>

namespace Brelo {

namespace {

    // Only transfers of file content contribute bytes.
    bool isSizeDependent(const SyncFileItem &item)
    {
        return !item.isDirectory() && SyncFileItem::instructionMovesContent(item._instruction);
    }

} // namespace

ProgressInfo::EtaEstimate ProgressInfo::Progress::estimates() const
{
    EtaEstimate est;
    // Truncated to whole units: a rate below 1 per second becomes 0, and the ETA then stays 0
    // instead of dividing by zero. An ETA of 0 therefore does not prove that nothing is left.
    // Otherwise 500 remaining at 100 per second gives 5000 ms.
    est.estimatedBandwidth = quint64(_rate);
    if (est.estimatedBandwidth != 0)
        est.estimatedEta = quint64(double(remaining()) / double(est.estimatedBandwidth) * 1000.0);
    return est;
}

void ProgressInfo::Progress::update()
{
    // The weight of the old rate starts at 0 and climbs towards 0.9 (0, 0.27, 0.459 and so on). If
    // the first tick moved 100 and the second 200, the rate goes from 100 to 0.27 * 100 + 0.73 *
    // 200 = 173.
    const double smoothing = 0.9 * (1.0 - _initialSmoothing);
    _initialSmoothing *= 0.7;
    _rate = smoothing * _rate + (1.0 - smoothing) * double(_completed - _prevCompleted);
    _prevCompleted = _completed;
}

void ProgressInfo::Progress::setCompleted(quint64 completed)
{
    _completed = std::min(completed, _total);
    // A restarted transfer may report less than before. Pulling the previous value down too keeps
    // the unsigned difference in update() from wrapping to a huge number.
    _prevCompleted = std::min(_prevCompleted, _completed);
}

ProgressInfo::ProgressInfo()
    : QObject(nullptr)
{
    connect(&_updateEstimatesTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

void ProgressInfo::reset()
{
    _status = Starting;
    _currentItems.clear();
    _currentItemsCompleted = 0;
    _currentDiscoveredRemoteFolder.clear();
    _currentDiscoveredLocalFolder.clear();
    _sizeProgress = Progress();
    _fileProgress = Progress();
    _totalSizeOfCompletedJobs = 0;
    // These floors are above zero and only ever raised during a run, so optimisticEta() can divide
    // by them.
    _maxFilesPerSecond = 10.0;
    _maxBytesPerSecond = 2000000.0;
    _updateEstimatesTimer.stop();
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::startEstimateUpdates()
{
    // update() takes the change per tick as the rate, so the rates are per second only as long as
    // this interval is one second.
    _updateEstimatesTimer.start(1000);
}

void ProgressInfo::stopEstimateUpdates()
{
    _updateEstimatesTimer.stop();
}

bool ProgressInfo::isUpdatingEstimates() const
{
    return _updateEstimatesTimer.isActive();
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!item.needsPropagation())
        return;
    // Must use the same measures as setProgressComplete(), or the completed counts would drift
    // away from the totals.
    _fileProgress._total += item.affectedItems();
    if (isSizeDependent(item))
        _sizeProgress._total += item._size;
}

quint64 ProgressInfo::totalFiles() const
{
    return _fileProgress._total;
}

quint64 ProgressInfo::completedFiles() const
{
    return _fileProgress._completed;
}

quint64 ProgressInfo::totalSize() const
{
    return _sizeProgress._total;
}

quint64 ProgressInfo::completedSize() const
{
    return _sizeProgress._completed;
}

quint64 ProgressInfo::currentFile() const
{
    return completedFiles() + quint64(_currentItems.size());
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, quint64 completed)
{
    if (!item.needsPropagation())
        return;
    // The first report creates an empty entry, which contributes 0. For later ones the old share
    // is taken out before the entry is overwritten: going from 300 to 500 bytes subtracts 300 and
    // adds 500.
    ProgressItem &current = _currentItems[item._file];
    _currentItemsCompleted -= contribution(current);
    current._item = item;
    // Set before setCompleted(), which caps at this total; in a new entry it is still 0 and would
    // swallow the report.
    current._progress._total = item._size;
    current._progress.setCompleted(completed);
    _currentItemsCompleted += contribution(current);
    _sizeProgress.setCompleted(_totalSizeOfCompletedJobs + _currentItemsCompleted);
    // A progress report means nothing has just completed.
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!item.needsPropagation())
        return;
    // An item may complete without ever having reported progress; then there is no share to take
    // back.
    const auto it = _currentItems.find(item._file);
    if (it != _currentItems.end()) {
        // The partial share leaves before the full size enters below, so no byte counts twice. An
        // item of 1000 bytes with 600 reported raises the completed size by 400.
        _currentItemsCompleted -= contribution(*it);
        _currentItems.erase(it);
    }
    _fileProgress.setCompleted(_fileProgress._completed + item.affectedItems());
    if (isSizeDependent(item))
        _totalSizeOfCompletedJobs += item._size;
    _sizeProgress.setCompleted(_totalSizeOfCompletedJobs + _currentItemsCompleted);
    _lastCompletedItem = item;
}

quint64 ProgressInfo::contribution(const ProgressItem &current)
{
    return isSizeDependent(current._item) ? current._progress._completed : 0;
}

void ProgressInfo::updateEstimates()
{
    _sizeProgress.update();
    _fileProgress.update();
    for (ProgressItem &current : _currentItems)
        current._progress.update();
    // Raised after the rates are refreshed, so the best rates include the current tick.
    _maxFilesPerSecond = std::max(_maxFilesPerSecond, _fileProgress._rate);
    _maxBytesPerSecond = std::max(_maxBytesPerSecond, _sizeProgress._rate);
}

quint64 ProgressInfo::optimisticEta() const
{
    // File and byte time are added up: 100 files at 10 per second plus 20,000,000 bytes at
    // 2,000,000 per second gives 20 seconds, or 20000 ms.
    return quint64((double(_fileProgress.remaining()) / _maxFilesPerSecond
                       + double(_sizeProgress.remaining()) / _maxBytesPerSecond)
        * 1000.0);
}

ProgressInfo::EtaEstimate ProgressInfo::totalProgress() const
{
    const EtaEstimate file = _fileProgress.estimates();
    // A run that only deletes or moves has no bytes to measure, so the file count alone gives the
    // estimate.
    if (_sizeProgress._total == 0)
        return file;

    EtaEstimate size = _sizeProgress.estimates();

    // Many small files going at nearly the best file rate while bytes trickle: the byte-based
    // estimate is far too pessimistic, so lean towards the optimistic one.
    const double fps = _fileProgress._rate;
    const double bps = _sizeProgress._rate;
    // Rises from 0 at half the best file rate to 1 at 80 percent of it, while slowTransfer falls
    // from 1 at 1 percent of the best byte rate to 0 at 10 percent. With 6.5 of 10 files and
    // 20,000 of 2,000,000 bytes per second they are 0.5 and 1, so the result lies halfway between
    // both estimates.
    const double nearMaxFps = qBound(0.0, (fps - 0.5 * _maxFilesPerSecond) / ((0.8 - 0.5) * _maxFilesPerSecond), 1.0);
    const double slowTransfer
        = 1.0 - qBound(0.0, (bps - 0.01 * _maxBytesPerSecond) / ((0.1 - 0.01) * _maxBytesPerSecond), 1.0);
    const double beOptimistic = nearMaxFps * slowTransfer;
    size.estimatedEta
        = quint64((1.0 - beOptimistic) * double(size.estimatedEta) + beOptimistic * double(optimisticEta()));
    return size;
}

bool ProgressInfo::trustEta() const
{
    // With nothing left both sides are 0 and the strict comparison gives false.
    return totalProgress().estimatedEta < 100 * optimisticEta();
}

ProgressInfo::EtaEstimate ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    // value() returns a default entry for a file not in flight, so the estimate is all zeros and
    // nothing is inserted.
    return _currentItems.value(item._file)._progress.estimates();
}

namespace Progress {

    QString asResultString(const SyncFileItem &item)
    {
        switch (item._instruction) {
        case INST_REMOVE:
            return QCoreApplication::translate("progress", "Deleted");
        case INST_RENAME:
        case INST_EVAL_RENAME:
            return QCoreApplication::translate("progress", "Moved to %1").arg(item.renameTarget());
        case INST_NEW:
        case INST_SYNC:
        case INST_TYPE_CHANGE:
            if (item._direction == SyncFileItem::Up)
                return QCoreApplication::translate("progress", "Uploaded");
            return QCoreApplication::translate("progress", "Downloaded");
        case INST_CONFLICT:
            return QCoreApplication::translate(
                "progress", "Server version downloaded, copied changed local file into conflict file");
        case INST_IGNORE:
            return QCoreApplication::translate("progress", "Ignored");
        case INST_STAT_ERR:
            return QCoreApplication::translate("progress", "Filesystem access error");
        case INST_ERROR:
            return QCoreApplication::translate("progress", "Error");
        case INST_METADATA:
            return QCoreApplication::translate("progress", "Updated local metadata");
        default:
            return QCoreApplication::translate("progress", "Unknown");
        }
    }

    QString asActionString(const SyncFileItem &item)
    {
        switch (item._instruction) {
        case INST_REMOVE:
            return QCoreApplication::translate("progress", "deleting");
        case INST_RENAME:
        case INST_EVAL_RENAME:
            return QCoreApplication::translate("progress", "moving");
        case INST_NEW:
        case INST_SYNC:
        case INST_TYPE_CHANGE:
        case INST_CONFLICT:
            if (item._direction == SyncFileItem::Up)
                return QCoreApplication::translate("progress", "uploading");
            return QCoreApplication::translate("progress", "downloading");
        case INST_IGNORE:
            return QCoreApplication::translate("progress", "ignoring");
        case INST_STAT_ERR:
        case INST_ERROR:
            return QCoreApplication::translate("progress", "error");
        case INST_METADATA:
            return QCoreApplication::translate("progress", "updating local metadata");
        // Unlike asResultString(), this gives no text for other instructions, so callers must cope
        // with an empty string.
        default:
            return QString();
        }
    }

    bool isWarningKind(SyncFileItem::Status status)
    {
        switch (status) {
        case SyncFileItem::FatalFailure:
        case SyncFileItem::ItemFailure:
        case SyncFileItem::SoftFailure:
        case SyncFileItem::Conflicted:
        case SyncFileItem::Ignored:
        case SyncFileItem::Locked:
        case SyncFileItem::Restored:
        case SyncFileItem::DetailFailure:
        case SyncFileItem::Blacklisted:
            return true;
        // Succeeded ends up here, as does any status not listed above; a new kind of failure has
        // to be added to the list to be reported.
        default:
            return false;
        }
    }

    bool isIgnoredKind(SyncFileItem::Status status)
    {
        return status == SyncFileItem::Ignored;
    }

} // namespace Progress

ProgressDispatcher *ProgressDispatcher::instance()
{
    // Created on the first call and never deleted, so it outlives the destruction of static
    // objects at exit.
    static ProgressDispatcher *s_instance = new ProgressDispatcher;
    return s_instance;
}

ProgressDispatcher::ProgressDispatcher()
    : QObject(nullptr)
{
}

ProgressDispatcher::~ProgressDispatcher() = default;

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    // ProgressInfo is a QObject and cannot be copied, so receivers get the live object and should
    // read what they need before returning.
    emit progressInfo(folder, progress);
}

} // namespace Brelo
