#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

namespace Brelo {

/**
 * The two checksums of an upload: the content checksum recorded in the journal and the
 * transmission checksum the server checks the received bytes against (the same value when the
 * server knows the content type). Each value still missing is computed on the thread pool, the
 * two in parallel; ready() comes once, from the event loop, after start() has returned.
 */
class OBRISKSYNC_EXPORT UploadChecksums : public QObject {
    Q_OBJECT
public:
    explicit UploadChecksums(QObject *parent = nullptr);

    // The content checksum is of filePath, the transmission checksum of sentPath, the bytes the
    // server receives (an encrypted copy: the plain file's checksum is never sent).
    // existingHeader is the content checksum already known (used when of contentType);
    // transmissionType is the type to send when the server does not take contentType (empty:
    // none).
    void start(const QString &filePath, const QString &sentPath, const QByteArray &existingHeader,
        const QByteArray &contentType, const QList<QByteArray> &serverTypes, const QByteArray &transmissionType);

    bool isReady() const { return _pending == 0 && _started; }
    // The content checksum once known (before ready() when it was given), else empty. Once
    // ready, a failed content computation is replaced by the transmission checksum of the same
    // bytes.
    QByteArray contentHeader() const { return _content; }
    QByteArray transmissionHeader() const { return _transmission; }

signals:
    void ready();

private:
    void compute(const QString &filePath, const QByteArray &type, QByteArray *target);
    void finishOne();

    QByteArray _content;
    QByteArray _transmission;
    bool _transmissionIsContent = false;
    bool _sameBytes = true;
    int _pending = 0;
    bool _started = false;
};

}
