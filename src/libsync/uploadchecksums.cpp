/*
 * Gathers both headers by counting open work: start() decides what must be computed, each
 * compute() adds one to _pending, and finishOne() takes one off, settling the headers and emitting
 * ready() at zero.
 */
#include "uploadchecksums.h"

#include "checksums.h"

#include <QMetaObject>

namespace Brelo {

UploadChecksums::UploadChecksums(QObject *parent)
    : QObject(parent)
{
}

void UploadChecksums::start(const QString &filePath, const QString &sentPath, const QByteArray &existingHeader,
    const QByteArray &contentType, const QList<QByteArray> &serverTypes, const QByteArray &transmissionType)
{
    _started = true;
    _sameBytes = sentPath == filePath;
    // One count for start() itself, so that ready() never comes from inside it.
    _pending = 1;

    QByteArray existingType;
    QByteArray existingChecksum;
    parseChecksumHeader(existingHeader, &existingType, &existingChecksum);
    if (existingType == contentType)
        _content = makeChecksumHeader(contentType, existingChecksum);
    else
        compute(filePath, contentType, &_content);

    // The copy is left to finishOne(), as _content may still be computing here.
    if (serverTypes.contains(contentType) && _sameBytes)
        _transmissionIsContent = true;
    else if (serverTypes.contains(contentType))
        compute(sentPath, contentType, &_transmission);
    else if (!transmissionType.isEmpty())
        compute(sentPath, transmissionType, &_transmission);

    // Gives back start()'s own count: with two jobs _pending goes 1, 2, 3, then down to 0 in
    // whatever order they end.
    QMetaObject::invokeMethod(this, &UploadChecksums::finishOne, Qt::QueuedConnection);
}

void UploadChecksums::compute(const QString &filePath, const QByteArray &type, QByteArray *target)
{
    ++_pending;
    auto *job = new ComputeChecksum(this);
    job->setChecksumType(type);
    // target is a member of this object, whose destruction also ends the connection, so it cannot
    // dangle.
    connect(job, &ComputeChecksum::done, this, [this, job, target](const QByteArray &t, const QByteArray &value) {
        *target = makeChecksumHeader(t, value);
        job->deleteLater();
        finishOne();
    });
    job->start(filePath);
}

void UploadChecksums::finishOne()
{
    if (--_pending > 0)
        return;
    if (_transmissionIsContent)
        _transmission = _content;
    // A checksum of other bytes, such as an encrypted copy, would not describe the local file.
    if (_content.isEmpty() && _sameBytes)
        _content = _transmission;
    emit ready();
}

}
