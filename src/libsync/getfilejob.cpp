#include "getfilejob.h"

#include "accessmanager.h"
#include "downloadhelpers.h"
#include "utility.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <utility>

namespace Brelo {

Q_LOGGING_CATEGORY(lcGetJob, "pellarin.sync.networkjob.get", QtInfoMsg)

namespace {
    // Qt's HTTP thread stops reading from the socket when this much waits for us: a small buffer
    // makes a hand-over between the threads every few kilobytes. Bounded, so a slow disk cannot
    // pile up the download in memory.
    const int kReadBufferSize = 1024 * 1024;
    const qint64 kReadPieceSize = 256 * 1024;
    const qint64 kStackReadSize = 16 * 1024;

    // The offset a reply's "Content-Range" starts at, 0 without one.
    quint64 contentRangeStart(QNetworkReply *reply)
    {
        // Most replies carry none: no expression needs to look at an empty text.
        const QByteArray range = reply->rawHeader("Content-Range");
        if (range.isEmpty())
            return 0;
        static const QRegularExpression rx(QStringLiteral("bytes (\\d+)-"));
        const auto match = rx.match(QString::fromLatin1(range));
        return match.hasMatch() ? match.captured(1).toULongLong() : 0;
    }
}

GETFileJob::GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, quint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{
}

GETFileJob::GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, quint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, QString::fromLatin1(url.toEncoded()), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{
}

GETFileJob::~GETFileJob()
{
    leaveBandwidthManager();
}

void GETFileJob::setBandwidthManager(BandwidthManager *bwm)
{
    _bandwidthManager = bwm;
}

void GETFileJob::leaveBandwidthManager()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
}

void GETFileJob::start()
{
    if (_resumeStart > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeStart) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);
    req.setAttribute(AccessManager::FileTransferAttribute, true);

    if (_directDownloadUrl.isEmpty())
        sendRequest("GET", makeDavUrl(path()), req);
    else
        sendRequest("GET", _directDownloadUrl, req);

    if (_bandwidthManager)
        _bandwidthManager->registerDownloadJob(this);

    if (reply() && reply()->error() != QNetworkReply::NoError)
        qCWarning(lcGetJob) << " Network error: " << errorString();

    if (_account)
        connect(this, &AbstractNetworkJob::networkActivity, _account.data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::start();
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    if (!reply)
        return;
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failAndAbort(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::ItemFailure;
    if (reply())
        reply()->abort();
}

void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *r = reply();
    if (!r)
        return;
    r->setReadBufferSize(kReadBufferSize);

    // Whatever this reply brings, a hash begun for an earlier one no longer covers the file.
    _hashFromFileStart = false;

    const int status = httpStatus(r);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
        return; // the body of a redirect is never part of the file

    if (status / 100 != 2) {
        // An error page is not file content: it is read and dropped.
        _device->close();
        return;
    }
    if (r->error() != QNetworkReply::NoError)
        return;

    _etag = getEtagFromReply(r);

    if (!_directDownloadUrl.isEmpty()) {
        if (!_etag.isEmpty()) {
            qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
            _etag = QByteArray();
        }
    } else if (_etag.isEmpty()) {
        qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
        failAndAbort(tr("No E-Tag received from server, check Proxy/Gateway"));
        return;
    } else if (!_expectedEtagForResume.isEmpty() && _expectedEtagForResume != _etag) {
        qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtagForResume << "vs" << _etag;
        failAndAbort(tr("We received a different E-Tag for resuming. Retrying next time."));
        return;
    }

    const quint64 start = contentRangeStart(r);
    if (start != _resumeStart) {
        qCWarning(lcGetJob) << "Wrong content-range: " << r->rawHeader("Content-Range") << " while expecting start was"
                            << _resumeStart;
        if (r->hasRawHeader("Content-Range")) {
            failAndAbort(tr("Server returned wrong content-range"));
            return;
        }
        // The server ignored the range and sends the whole file: start the file over.
        _device->close();
        if (!_device->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            failAndAbort(_device->errorString());
            return;
        }
        _resumeStart = 0;
    }

    const QVariant lastModified = r->header(QNetworkRequest::LastModifiedHeader);
    if (!lastModified.isNull())
        _lastModified = Utility::qDateTimeToTime_t(lastModified.toDateTime());

    _saveBodyToFile = true;
    startHashing(r);
}

void GETFileJob::startHashing(QNetworkReply *reply)
{
    _hashes.reset();
    // A file with bytes before this body (a resume, a retried reply) is hashed by reading it.
    _hashFromFileStart = !_hashContentType.isEmpty() && _device->isOpen() && _device->size() == 0;
    if (!_hashFromFileStart)
        return;
    QByteArrayList types { _hashContentType };
    const QByteArray transmissionType = parseChecksumHeaderType(transmissionChecksumHeader(reply));
    // Types are case-insensitive ("sha1" and "SHA1" are one hash).
    if (!transmissionType.isEmpty() && qstricmp(transmissionType.constData(), _hashContentType.constData()) != 0)
        types.append(transmissionType);
    _hashes = std::make_unique<StreamingChecksums>(types);
}

QByteArray GETFileJob::streamedChecksum(const QByteArray &type, qint64 fileSize) const
{
    if (!_hashFromFileStart || _writeFailed || !_hashes)
        return QByteArray();
    return _hashes->result(type, fileSize);
}

// The manager sets both on every job it takes on: only a change can let held bytes through,
// and a read queued for nothing costs every small download two trips through the event loop.
void GETFileJob::setChoked(bool c)
{
    if (std::exchange(_bandwidthChoked, c) != c)
        queueReadyRead();
}

void GETFileJob::setBandwidthLimited(bool b)
{
    if (std::exchange(_bandwidthLimited, b) != b)
        queueReadyRead();
}

void GETFileJob::giveBandwidthQuota(qint64 q)
{
    _bandwidthQuota = q;
    qCDebug(lcGetJob) << "Got" << q << "bytes";
    queueReadyRead();
}

void GETFileJob::queueReadyRead()
{
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

qint64 GETFileJob::currentDownloadPosition()
{
    if (_device && _device->pos() > 0 && _device->pos() > qint64(_resumeStart))
        return _device->pos();
    return qint64(_resumeStart);
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (!r)
        return;
    if (_writeFailed) {
        // What the aborted reply still holds has nowhere to go; the job ends with the reply.
        if (r->isFinished()) {
            leaveBandwidthManager();
            emitFinishedOnce();
            deleteLater();
        }
        return;
    }
    const qint64 bufferSize = qMin(kReadPieceSize, r->bytesAvailable());
    // What a small file brings at once passes through the stack; a larger body gets one buffer
    // for all its passes: a fresh one for every pass costs fresh pages every time.
    char stackBuffer[kStackReadSize];
    char *buffer = stackBuffer;
    if (bufferSize > kStackReadSize) {
        if (_readBuffer.size() < bufferSize)
            _readBuffer.resize(int(bufferSize));
        buffer = _readBuffer.data();
    }

    while (r->bytesAvailable() > 0) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            break;
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCWarning(lcGetJob) << "Out of quota";
                break;
            }
            _bandwidthQuota -= toRead;
        }

        const qint64 read = r->read(buffer, toRead);
        if (read < 0) {
            _errorString = networkReplyErrorString(*r);
            _errorStatus = SyncFileItem::ItemFailure;
            qCWarning(lcGetJob) << "Error while reading from device: " << _errorString;
            r->abort();
            return;
        }

        if (_device->isOpen() && _saveBodyToFile) {
            qint64 written = _device->write(buffer, read);
            if (written >= 0 && written < read) {
                // A short write (a disk filling up) carries no error; writing the rest tells why.
                const qint64 more = _device->write(buffer + written, read - written);
                if (more > 0)
                    written += more;
            }
            if (written != read) {
                const auto *file = qobject_cast<QFileDevice *>(_device);
                const QString reason = (file && file->error() == QFileDevice::NoError) ? tr("the disk may be full")
                                                                                       : _device->errorString();
                const QString target = file ? QFileInfo(file->fileName()).absolutePath() : path();
                _errorString = tr("Could not write the download to the local disk in \"%1\": %2").arg(target, reason);
                _errorStatus = SyncFileItem::ItemFailure;
                _writeFailed = true;
                qCWarning(lcGetJob) << "Error while writing to file" << written << read << _errorString;
                r->abort();
                return;
            }
            if (_hashes)
                _hashes->addData(buffer, read);
        }
    }

    if (r->isFinished() && r->bytesAvailable() == 0) {
        qCDebug(lcGetJob) << "Actually finished!";
        leaveBandwidthManager();
        if (!_hasEmittedFinishedSignal) {
            // A failure is logged by the job's base already; success is the common case of many.
            qCDebug(lcGetJob) << "GET of" << loggableUrl(r->request().url()) << "FINISHED WITH STATUS"
                              << replyStatusString() << r->rawHeader("Content-Range") << r->rawHeader("Content-Length");
            emitFinishedOnce();
        }
        deleteLater();
    }
}

void GETFileJob::emitFinishedOnce()
{
    if (_hasEmittedFinishedSignal)
        return;
    _hasEmittedFinishedSignal = true;
    emit finishedSignal();
}

bool GETFileJob::finished()
{
    // Bytes held back by a rate limit are read later; slotReadyRead completes the job then.
    if (reply() && reply()->bytesAvailable() > 0 && !_writeFailed)
        return false;
    leaveBandwidthManager();
    emitFinishedOnce();
    return true;
}

void GETFileJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << (reply() ? loggableUrl(reply()->request().url()) : loggableUrl(QUrl(path())));
    if (!reply())
        return;
    _errorString = tr("Connection Timeout");
    _errorStatus = SyncFileItem::FatalFailure;
    reply()->abort();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty())
        return _errorString;
    return AbstractNetworkJob::errorString();
}

}
