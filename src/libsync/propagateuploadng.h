#pragma once

#include "obrisksynclib.h"
#include "propagateupload.h"

#include <QMap>
#include <QNetworkReply>
#include <QUrl>

namespace Brelo {

/**
 * Upload in chunks that the server keeps in an uploads folder of its own and joins on a final
 * MOVE. An interrupted upload resumes from the chunks the folder lists; the chunk size follows
 * the measured throughput. The final MOVE goes out only for a local file that is still as it was
 * when its chunks were read.
 */
class OBRISKSYNC_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon {
    Q_OBJECT
public:
    struct ServerChunkInfo {
        quint64 size = 0;
        QString name;
    };

    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    void doStartUpload() override;

    // The uploads folder (chunk -1) or one chunk's URL.
    QUrl chunkUrl(int chunk = -1);

    // The next chunk size after a chunk of chunkSize bytes took msec milliseconds (plus one).
    static quint64 adaptedChunkSize(
        quint64 chunkSize, quint64 msec, quint64 targetMsec, quint64 minSize, quint64 maxSize);

    // The "If" value that makes the MOVE conditional on the target's ETag.
    static QByteArray ifHeader(const QString &targetPath, const QByteArray &ifMatch);

public slots:
    void abort(PropagatorJob::AbortType abortType) override;

private slots:
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotDeleteJobFinished();
    void slotMkColFinished(QNetworkReply::NetworkError);
    void slotPutFinished();
    void slotMoveJobFinished();
    void slotUploadProgress(qint64 sent, qint64 total);
    void slotChecksumsReady();

protected:
    bool checksumsBesideTransfer() const override { return true; }

private:
    void startNewUpload();
    void startNextChunk();
    QString targetPath() const;

    quint64 _sent = 0;
    uint _transferId = 0;
    int _currentChunk = 0;
    quint64 _currentChunkSize = 0;
    bool _removeJobError = false;
    // The content checksum recorded with the chunks being resumed (empty: not known then), and
    // whether it turned out to differ from the file's.
    QByteArray _resumedChecksum;
    bool _chunksOfOtherContent = false;
    // Every chunk is on the server; the MOVE waits for the file's checksums.
    bool _waitingForChecksums = false;
    QMap<int, ServerChunkInfo> _serverChunks;
};

}
