#pragma once

#include "obrisksynclib.h"

#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

#include <list>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcBandwidthManager)

    class VerdanePropagator;
class UploadDevice;
class GETFileJob;

/**
 * Throttles the transfers of one propagation run. Uploads and downloads each follow the
 * propagator's limit for their direction: 0 none, positive bytes per second shared by all
 * transfers, negative a percentage (10 to 90) of the speed measured on one transfer at a time.
 * It only sets the transfers' limited and choked flags and hands out quotas; the transfers
 * read no more than that.
 */
class OBRISKSYNC_EXPORT BandwidthManager : public QObject {
    Q_OBJECT
public:
    explicit BandwidthManager(VerdanePropagator *propagator);
    ~BandwidthManager() override;

    // The limits in force for the transfers (picked up from the propagator by the switching tick).
    qint64 currentUploadLimit() const { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }
    int uploadDeviceCount() const { return int(_absoluteUploadDeviceList.size()); }
    int downloadJobCount() const { return int(_downloadJobList.size()); }
    // How often the absolute limits have handed out quotas to waiting transfers.
    int quotaRounds() const { return _quotaRounds; }

    // The clock of the absolute limits: every tick hands out one second's worth of the limit.
    // Tests shorten it to count ticks instead of waiting out seconds.
    static int s_absoluteLimitIntervalMs;

public slots:
    void registerUploadDevice(Brelo::UploadDevice *device);
    void unregisterUploadDevice(QObject *device);
    void registerDownloadJob(Brelo::GETFileJob *job);
    void unregisterDownloadJob(QObject *job);

    void absoluteLimitTimerExpired();
    void switchingTimerExpired();
    void relativeUploadMeasuringTimerExpired();
    void relativeUploadDelayTimerExpired();
    void relativeDownloadMeasuringTimerExpired();
    void relativeDownloadDelayTimerExpired();

private:
    static qint64 uploadProgress(const UploadDevice *device);
    static qint64 clampedPercent(qint64 limit);

    QTimer _switchingTimer;
    VerdanePropagator *_propagator;
    QTimer _absoluteLimitTimer;

    std::list<UploadDevice *> _absoluteUploadDeviceList;
    std::list<UploadDevice *> _relativeUploadDeviceList;
    QTimer _relativeUploadMeasuringTimer;
    QTimer _relativeUploadDelayTimer;
    UploadDevice *_relativeLimitCurrentMeasuredDevice = nullptr;
    qint64 _relativeUploadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentUploadLimit = 0;

    std::list<GETFileJob *> _downloadJobList;
    QTimer _relativeDownloadMeasuringTimer;
    QTimer _relativeDownloadDelayTimer;
    GETFileJob *_relativeLimitCurrentMeasuredJob = nullptr;
    qint64 _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentDownloadLimit = 0;
    int _quotaRounds = 0;
};

}
