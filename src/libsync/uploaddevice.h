#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QPointer>
#include <QString>

#include <memory>

namespace Brelo {

class BandwidthManager;

/**
 * The body of one upload PUT: one chunk of a local file, read from the file piece by piece as
 * the network layer asks, no faster than the bandwidth manager allows. Bandwidth changes never read
 * or emit directly; they queue a readyRead so that the network layer asks again.
 */
class OBRISKSYNC_EXPORT UploadDevice : public QIODevice {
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

}
