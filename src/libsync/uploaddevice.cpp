#include "uploaddevice.h"

#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace Brelo {

UploadDevice::UploadDevice(BandwidthManager *bwm)
    : _bandwidthManager(bwm)
{
    if (bwm)
        bwm->registerUploadDevice(this);
}

UploadDevice::~UploadDevice()
{
    unregisterFromManager();
}

void UploadDevice::unregisterFromManager()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterUploadDevice(this);
}

bool UploadDevice::prepareAndOpen(const QString &fileName, qint64 start, qint64 size)
{
    _file.close();
    _start = start;
    _size = 0;
    _read = 0;

    _file.setFileName(fileName);
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, start)) {
        setErrorString(openError);
        return false;
    }

    // Read from the file as the network layer asks: a chunk is never held whole in memory.
    _size = qBound(0ll, size, FileSystem::getSize(fileName) - start);
    // Unbuffered: the network layer keeps its own buffer, a second one would only copy.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    ASSERT(false, "write to read only device");
    return 0;
}

qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_size - _read <= 0) {
        // The whole chunk is out: the manager has nothing more to ration here.
        unregisterFromManager();
        return -1;
    }
    maxlen = qMin(maxlen, _size - _read);
    if (maxlen <= 0 || _choked)
        return 0;
    if (_bandwidthLimited) {
        maxlen = qMin(maxlen, _bandwidthQuota);
        if (maxlen <= 0)
            return 0;
    }
    const qint64 got = _file.read(data, maxlen);
    if (got <= 0) {
        // The file shrank or cannot be read any more: the request fails instead of waiting for
        // bytes that will not come.
        setErrorString(_file.errorString().isEmpty() || _file.error() == QFileDevice::NoError
                ? tr("The file could not be read completely")
                : _file.errorString());
        return -1;
    }
    if (_bandwidthLimited)
        _bandwidthQuota -= got;
    _read += got;
    return got;
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 || total == 0)
        return;
    _readWithProgress = sent;
}

bool UploadDevice::atEnd() const
{
    return _read >= _size;
}

qint64 UploadDevice::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + (_size - _read);
}

bool UploadDevice::seek(qint64 pos)
{
    // Checked first, so that a refused seek leaves the position as it was.
    if (pos < 0 || pos > _size || !_file.isOpen())
        return false;
    if (!_file.seek(_start + pos))
        return false;
    if (!QIODevice::seek(pos))
        return false;
    _read = pos;
    return true;
}

void UploadDevice::queueReadyRead()
{
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

void UploadDevice::giveBandwidthQuota(qint64 bwq)
{
    if (!atEnd()) {
        _bandwidthQuota = bwq;
        queueReadyRead();
    }
}

void UploadDevice::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    queueReadyRead();
}

void UploadDevice::setChoked(bool choked)
{
    _choked = choked;
    if (!_choked)
        queueReadyRead();
}

}
