#pragma once

#include "obrisksynclib.h"

#include "abstractnetworkjob.h"
#include "bandwidthmanager.h"
#include "checksums.h"
#include "streamingchecksums.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <ctime>
#include <memory>
#include <vector>

class QNetworkReply;

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcGetJob)

    /**
     * One HTTP GET of a file's body, appended to a file (or a buffer) the caller has opened. Resumes with a byte
     * range, refuses a reply for another version of the file or one that starts elsewhere than asked,
     * and leaves its verdict in errorStatus() / errorString() for the caller, after finishedSignal().
     */
    class OBRISKSYNC_EXPORT GETFileJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    // A WebDAV path relative to the account's WebDAV URL.
    GETFileJob(AccountPtr account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, quint64 resumeStart, QObject *parent = nullptr);
    // A full URL (a direct-download link); the server's ETag is not checked then.
    GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, quint64 resumeStart, QObject *parent = nullptr);
    ~GETFileJob() override;

    // The run's rate limiter; the job registers with it when it starts. Called before start().
    void setBandwidthManager(BandwidthManager *bwm);

    void start() override;

    // Hashes the body while it is written, in contentType and in the type of the reply's
    // transmission checksum, so that nobody reads the file again for them. Called before start().
    void setHashWhileWriting(const QByteArray &contentType) { _hashContentType = contentType; }
    // The value of type over the whole file of fileSize bytes, or empty when the hash did not see
    // all of it (a resumed or restarted body, another type): then the file must be read.
    QByteArray streamedChecksum(const QByteArray &type, qint64 fileSize) const;

    // Bandwidth hooks: each only stores the state and lets the next read pass act on it.
    void setChoked(bool c);
    void setBandwidthLimited(bool b);
    void giveBandwidthQuota(qint64 q);
    qint64 currentDownloadPosition();

    QString errorString() const;
    void setErrorString(const QString &s) { _errorString = s; }
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    void setErrorStatus(SyncFileItem::Status s) { _errorStatus = s; }

    QByteArray &etag() { return _etag; }
    time_t lastModified() const { return _lastModified; }
    quint64 resumeStart() const { return _resumeStart; }
    bool hasDirectDownloadUrl() const { return !_directDownloadUrl.isEmpty(); }

signals:
    void finishedSignal();
    void downloadProgress(qint64 received, qint64 total);

private slots:
    void slotReadyRead();
    void slotMetaDataChanged();

protected:
    void newReplyHook(QNetworkReply *reply) override;
    bool finished() override;
    void onTimedOut() override;

private:
    void failAndAbort(const QString &text);
    void emitFinishedOnce();
    void queueReadyRead();
    void leaveBandwidthManager();
    void startHashing(QNetworkReply *reply);

    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QByteArray _expectedEtagForResume;
    quint64 _resumeStart;
    SyncFileItem::Status _errorStatus = SyncFileItem::Unset;
    bool _writeFailed = false;
    QUrl _directDownloadUrl;
    QByteArray _etag;
    bool _bandwidthLimited = false;
    bool _bandwidthChoked = false;
    qint64 _bandwidthQuota = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    bool _hasEmittedFinishedSignal = false;
    time_t _lastModified = 0;
    bool _saveBodyToFile = false;
    QByteArray _hashContentType;
    // Valid only while every byte of the file went through them, from its first.
    std::unique_ptr<StreamingChecksums> _hashes;
    bool _hashFromFileStart = false;
    QByteArray _readBuffer;
};

}
