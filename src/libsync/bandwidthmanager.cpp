#include "bandwidthmanager.h"

#include "propagateupload.h"
#include "verdanepropagator.h"

#include "propagatedownload.h"

#include <QMetaObject>

#include <algorithm>

namespace Brelo {

Q_LOGGING_CATEGORY(lcBandwidthManager, "pellarin.sync.bandwidthmanager", QtInfoMsg)

namespace {
    const int kSwitchingIntervalMs = 10 * 1000;
    const int kMeasuringPhaseMs = 2000;
    const int kIdleDelayMs = 1000;
    const qint64 kDownloadQuotaAdjustment = 20 * 1024;
}

int BandwidthManager::s_absoluteLimitIntervalMs = 1000;

BandwidthManager::BandwidthManager(VerdanePropagator *propagator)
    : QObject()
    , _propagator(propagator)
{
    connect(&_switchingTimer, &QTimer::timeout, this, &BandwidthManager::switchingTimerExpired);
    _switchingTimer.setInterval(kSwitchingIntervalMs);
    _switchingTimer.start();
    QMetaObject::invokeMethod(this, "switchingTimerExpired", Qt::QueuedConnection);

    connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    _absoluteLimitTimer.setInterval(s_absoluteLimitIntervalMs);
    _absoluteLimitTimer.start();

    connect(
        &_relativeUploadMeasuringTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadMeasuringTimerExpired);
    _relativeUploadMeasuringTimer.setInterval(kMeasuringPhaseMs);
    _relativeUploadMeasuringTimer.start();
    _relativeUploadMeasuringTimer.setSingleShot(true);
    connect(&_relativeUploadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadDelayTimerExpired);
    _relativeUploadDelayTimer.setSingleShot(true);

    connect(&_relativeDownloadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeDownloadMeasuringTimerExpired);
    _relativeDownloadMeasuringTimer.setInterval(kMeasuringPhaseMs);
    _relativeDownloadMeasuringTimer.start();
    _relativeDownloadMeasuringTimer.setSingleShot(true);
    connect(&_relativeDownloadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeDownloadDelayTimerExpired);
    _relativeDownloadDelayTimer.setSingleShot(true);
}

BandwidthManager::~BandwidthManager() = default;

qint64 BandwidthManager::uploadProgress(const UploadDevice *device)
{
    return (device->readPosition() + device->readWithProgress()) / 2;
}

qint64 BandwidthManager::clampedPercent(qint64 limit)
{
    return std::max<qint64>(10, std::min<qint64>(90, -limit));
}

void BandwidthManager::registerUploadDevice(UploadDevice *device)
{
    _absoluteUploadDeviceList.push_back(device);
    _relativeUploadDeviceList.push_back(device);
    connect(device, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice);
    device->setBandwidthLimited(_currentUploadLimit != 0);
    device->setChoked(_currentUploadLimit < 0);
}

void BandwidthManager::unregisterUploadDevice(QObject *o)
{
    // Compared by address only: a destroyed device is no longer an UploadDevice.
    auto *p = reinterpret_cast<UploadDevice *>(o);
    _absoluteUploadDeviceList.remove(p);
    _relativeUploadDeviceList.remove(p);
    if (p == _relativeLimitCurrentMeasuredDevice) {
        _relativeLimitCurrentMeasuredDevice = nullptr;
        _relativeUploadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::registerDownloadJob(GETFileJob *job)
{
    _downloadJobList.push_back(job);
    connect(job, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob);
    job->setBandwidthLimited(_currentDownloadLimit != 0);
    job->setChoked(_currentDownloadLimit < 0);
}

void BandwidthManager::unregisterDownloadJob(QObject *o)
{
    auto *j = reinterpret_cast<GETFileJob *>(o);
    _downloadJobList.remove(j);
    if (j == _relativeLimitCurrentMeasuredJob) {
        _relativeLimitCurrentMeasuredJob = nullptr;
        _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::relativeUploadMeasuringTimerExpired()
{
    if (_currentUploadLimit >= 0 || _relativeUploadDeviceList.empty()) {
        _relativeUploadDelayTimer.setInterval(kIdleDelayMs);
        _relativeUploadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredDevice) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        _relativeUploadDelayTimer.setInterval(kIdleDelayMs);
        _relativeUploadDelayTimer.start();
        return;
    }

    const auto count = qint64(_relativeUploadDeviceList.size());
    qCDebug(lcBandwidthManager) << count << "Starting Delay";

    const qint64 relativeLimitProgressMeasured = uploadProgress(_relativeLimitCurrentMeasuredDevice);
    const qint64 relativeLimitProgressDifference
        = relativeLimitProgressMeasured - _relativeUploadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << _relativeUploadLimitProgressAtMeasuringRestart << relativeLimitProgressMeasured
                                << relativeLimitProgressDifference;
    const qint64 speedkBPerSec = (relativeLimitProgressDifference / 1024) / (kMeasuringPhaseMs / 1000);
    qCDebug(lcBandwidthManager) << relativeLimitProgressDifference / 1024 << "kB =>" << speedkBPerSec
                                << "kB/sec on full speed (" << _relativeLimitCurrentMeasuredDevice->readWithProgress()
                                << _relativeLimitCurrentMeasuredDevice->readPosition()
                                << qAbs(_relativeLimitCurrentMeasuredDevice->readWithProgress()
                                       - _relativeLimitCurrentMeasuredDevice->readPosition())
                                << ")";

    const qint64 uploadLimitPercent = clampedPercent(_currentUploadLimit);
    const qint64 wholeTimeMsec = qint64((100.0 / uploadLimitPercent) * kMeasuringPhaseMs);
    const qint64 waitTimeMsec = wholeTimeMsec - kMeasuringPhaseMs;
    const qint64 realWaitTimeMsec = waitTimeMsec + wholeTimeMsec;
    qCDebug(lcBandwidthManager) << waitTimeMsec << " - " << realWaitTimeMsec << " msec for " << uploadLimitPercent
                                << "%";

    _relativeUploadDelayTimer.setInterval(int(realWaitTimeMsec));
    _relativeUploadDelayTimer.start();

    const qint64 quotaPerDevice = qint64(relativeLimitProgressDifference * (uploadLimitPercent / 100.0) / count + 1.0);
    for (UploadDevice *ud : _relativeUploadDeviceList) {
        ud->setBandwidthLimited(true);
        ud->setChoked(false);
        ud->giveBandwidthQuota(quotaPerDevice);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerDevice / 1024.0 << "kB to" << ud;
    }
    _relativeLimitCurrentMeasuredDevice = nullptr;
}

void BandwidthManager::relativeUploadDelayTimerExpired()
{
    _relativeUploadMeasuringTimer.start();
    if (_currentUploadLimit >= 0 || _relativeUploadDeviceList.empty())
        return;

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.size() << "Starting measuring";

    // The devices take turns in being measured.
    _relativeLimitCurrentMeasuredDevice = _relativeUploadDeviceList.front();
    _relativeUploadDeviceList.pop_front();
    _relativeUploadDeviceList.push_back(_relativeLimitCurrentMeasuredDevice);

    _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(_relativeLimitCurrentMeasuredDevice);
    _relativeLimitCurrentMeasuredDevice->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredDevice->setChoked(false);

    for (UploadDevice *ud : _relativeUploadDeviceList) {
        if (ud != _relativeLimitCurrentMeasuredDevice) {
            ud->setBandwidthLimited(true);
            ud->setChoked(true);
        }
    }
}

void BandwidthManager::relativeDownloadMeasuringTimerExpired()
{
    if (_currentDownloadLimit >= 0 || _downloadJobList.empty()) {
        _relativeDownloadDelayTimer.setInterval(kIdleDelayMs);
        _relativeDownloadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        _relativeDownloadDelayTimer.setInterval(kIdleDelayMs);
        _relativeDownloadDelayTimer.start();
        return;
    }

    const auto count = qint64(_downloadJobList.size());
    qCDebug(lcBandwidthManager) << count << "Starting Delay";

    const qint64 measured = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    const qint64 difference = measured - _relativeDownloadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << _relativeDownloadLimitProgressAtMeasuringRestart << measured << difference;

    const qint64 percent = clampedPercent(_currentDownloadLimit);
    const qint64 wholeTimeMsec = qint64((100.0 / percent) * kMeasuringPhaseMs);
    const qint64 waitTimeMsec = wholeTimeMsec - kMeasuringPhaseMs;
    const qint64 realWaitTimeMsec = waitTimeMsec + wholeTimeMsec;
    qCDebug(lcBandwidthManager) << waitTimeMsec << " - " << realWaitTimeMsec << " msec for " << percent << "%";

    _relativeDownloadDelayTimer.setInterval(int(realWaitTimeMsec));
    _relativeDownloadDelayTimer.start();

    qint64 quota = qint64(difference * (percent / 100.0));
    if (quota > kDownloadQuotaAdjustment) {
        qCInfo(lcBandwidthManager) << "ADJUSTING QUOTA FROM" << quota << "TO" << quota - kDownloadQuotaAdjustment;
        quota -= kDownloadQuotaAdjustment;
    }
    const qint64 quotaPerJob = quota / count + 1;
    for (GETFileJob *gfj : _downloadJobList) {
        gfj->setBandwidthLimited(true);
        gfj->setChoked(false);
        gfj->giveBandwidthQuota(quotaPerJob);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerJob / 1024.0 << "kB to" << gfj;
    }
    _relativeLimitCurrentMeasuredJob = nullptr;
}

void BandwidthManager::relativeDownloadDelayTimerExpired()
{
    _relativeDownloadMeasuringTimer.start();
    if (_currentDownloadLimit >= 0)
        return;
    if (_downloadJobList.empty()) {
        qCDebug(lcBandwidthManager) << _downloadJobList.size() << "No jobs?";
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.size() << "Starting measuring";

    _relativeLimitCurrentMeasuredJob = _downloadJobList.front();
    _downloadJobList.pop_front();
    _downloadJobList.push_back(_relativeLimitCurrentMeasuredJob);

    _relativeDownloadLimitProgressAtMeasuringRestart = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    _relativeLimitCurrentMeasuredJob->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredJob->setChoked(false);

    for (GETFileJob *gfj : _downloadJobList) {
        if (gfj != _relativeLimitCurrentMeasuredJob) {
            gfj->setBandwidthLimited(true);
            gfj->setChoked(true);
        }
    }
}

void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _propagator->_uploadLimit;
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        for (UploadDevice *ud : _relativeUploadDeviceList) {
            ud->setBandwidthLimited(newUploadLimit != 0);
            ud->setChoked(newUploadLimit < 0);
        }
    }
    const qint64 newDownloadLimit = _propagator->_downloadLimit;
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        for (GETFileJob *j : _downloadJobList) {
            j->setBandwidthLimited(newDownloadLimit != 0);
            j->setChoked(newDownloadLimit < 0);
        }
    }
}

void BandwidthManager::absoluteLimitTimerExpired()
{
    if (_currentUploadLimit > 0 && !_absoluteUploadDeviceList.empty()) {
        ++_quotaRounds;
        const qint64 quotaPerDevice = _currentUploadLimit / qint64(_absoluteUploadDeviceList.size());
        qCDebug(lcBandwidthManager) << quotaPerDevice << _absoluteUploadDeviceList.size() << _currentUploadLimit;
        for (UploadDevice *device : _absoluteUploadDeviceList) {
            device->giveBandwidthQuota(quotaPerDevice);
            qCDebug(lcBandwidthManager) << "Gave" << quotaPerDevice / 1024.0 << "kB to" << device;
        }
    }
    if (_currentDownloadLimit > 0 && !_downloadJobList.empty()) {
        ++_quotaRounds;
        const qint64 quotaPerJob = _currentDownloadLimit / qint64(_downloadJobList.size());
        qCDebug(lcBandwidthManager) << quotaPerJob << _downloadJobList.size() << _currentDownloadLimit;
        for (GETFileJob *j : _downloadJobList) {
            j->giveBandwidthQuota(quotaPerJob);
            qCDebug(lcBandwidthManager) << "Gave" << quotaPerJob / 1024.0 << "kB to" << j;
        }
    }
}

}
