#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMap>
#include <QUrl>

#include <memory>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPutJob)

    /**
     * One HTTP PUT of a body device with the given raw headers, to a WebDAV path or a full URL.
     * It never judges the reply: its caller does after finishedSignal.
     */
    class OBRISKSYNC_EXPORT PUTFileJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;
    bool finished() override;

    QIODevice *device() const { return _device; }
    int chunk() const { return _chunk; }
    // Milliseconds since the request was sent.
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

private:
    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk;
};

}
