#include "propagateupload.h"

#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "capabilities.h"
#include "checksums.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "propagateremotedelete.h"
#include "propagateuploadencrypted.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPutJob, "pellarin.sync.networkjob.put", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPollJob, "pellarin.sync.networkjob.poll", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateUpload, "pellarin.sync.propagator.upload", QtInfoMsg)

// ---------------------------------------------------------------------------------------------
// UploadDevice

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

// ---------------------------------------------------------------------------------------------
// PUTFileJob

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device.release())
    , _headers(headers)
    , _chunk(chunk)
{
    _device->setParent(this);
}

PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _device(device.release())
    , _headers(headers)
    , _url(url)
    , _chunk(chunk)
{
    _device->setParent(this);
}

PUTFileJob::~PUTFileJob() = default;

void PUTFileJob::start()
{
    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);

    if (_url.isValid())
        sendRequest("PUT", _url, req, _device);
    else
        sendRequest("PUT", makeDavUrl(path()), req, _device);

    if (reply() && reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutJob) << " Network error: " << reply()->errorString();

    if (reply())
        connect(reply(), &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    QNetworkReply *r = reply();
    if (r) {
        qCInfo(lcPutJob) << "PUT of" << r->request().url().toString() << "FINISHED WITH STATUS"
                         << replyStatusString() << r->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                         << r->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    }
    emit finishedSignal();
    return true;
}

// ---------------------------------------------------------------------------------------------
// PollJob

int PollJob::s_initialPollIntervalMs = 1000;
int PollJob::s_maxPollIntervalMs = 30 * 1000;
// With the intervals above about half an hour of waiting before the job gives up.
int PollJob::s_maxPollCount = 64;

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _item(item)
    , _journal(journal)
    , _localPath(localPath)
    , _nextIntervalMs(s_initialPollIntervalMs)
{
}

PollJob::~PollJob() = default;

QUrl PollJob::pollUrl(const QUrl &accountUrl, const QString &pollPath)
{
    const QString text = accountUrl.scheme() + QLatin1String("://") + accountUrl.authority()
        + (pollPath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + pollPath;
    return QUrl::fromUserInput(text);
}

void PollJob::start()
{
    setTimeout(120 * 1000);
    ++_pollCount;
    sendRequest("GET", pollUrl(account()->url(), path()));
    if (reply())
        connect(reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout);
    AbstractNetworkJob::start();
}

void PollJob::removePollInfo()
{
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL removes the record.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::pollAgainLater()
{
    if (_pollCount >= s_maxPollCount) {
        // The record stays: the next run asks again before it starts.
        qCWarning(lcPollJob) << "Giving up polling" << path() << "for" << _item->_file << "after" << _pollCount
                             << "attempts";
        _item->_status = SyncFileItem::SoftFailure;
        _item->_errorString = tr("The server did not finish processing the upload in time; it will be checked "
                                 "again in the next synchronization");
        emit finishedSignal();
        return true;
    }
    const int interval = _nextIntervalMs;
    _nextIntervalMs = std::min(s_maxPollIntervalMs, std::max(1, _nextIntervalMs) * 2);
    QTimer::singleShot(interval, this, &PollJob::start);
    return false;
}

bool PollJob::finished()
{
    QNetworkReply *r = reply();
    if (!r) {
        _item->_status = SyncFileItem::FatalFailure;
        _item->_errorString = errorString();
        emit finishedSignal();
        return true;
    }

    const QNetworkReply::NetworkError err = r->error();
    if (err != QNetworkReply::NoError) {
        const int httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_httpErrorCode = quint16(httpStatus);
        _item->_status = classifyReplyError(err, httpStatus);
        _item->_errorString = errorString();

        if (_item->_status == SyncFileItem::FatalFailure) {
            emit finishedSignal();
            return true;
        }
        if (httpStatus < 400)
            return pollAgainLater();
        if (httpStatus == 503) {
            emit finishedSignal();
            return true;
        }
        removePollInfo();
        emit finishedSignal();
        return true;
    }

    const QByteArray jsonData = r->readAll().trimmed();
    qCInfo(lcPollJob) << ">" << jsonData << "<" << r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    if (jsonParseError.error != QJsonParseError::NoError) {
        _item->_errorString = tr("Invalid JSON reply from the poll URL");
        _item->_status = SyncFileItem::ItemFailure;
        emit finishedSignal();
        return true;
    }

    if (json.value(QLatin1String("unfinished")).toBool())
        return pollAgainLater();

    _item->_errorString = json.value(QLatin1String("error")).toString();
    _item->_status = _item->_errorString.isEmpty() ? SyncFileItem::Succeeded : SyncFileItem::ItemFailure;
    _item->_fileId = json.value(QLatin1String("fileid")).toString().toUtf8();
    _item->_etag = json.value(QLatin1String("etag")).toString().toUtf8();
    _item->_responseTimeStamp = responseTimestamp();

    removePollInfo();
    emit finishedSignal();
    return true;
}

// ---------------------------------------------------------------------------------------------
// PropagateUploadFileCommon

PropagateUploadFileCommon::PropagateUploadFileCommon(VerdanePropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}


bool PropagateUploadFileCommon::isLikelyFinishedQuickly()
{
    return _item->_size < quint64(propagator()->smallFileSize());
}

void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString)
{
    _finished = true;
    if (_uploadEncryptedHelper) {
        // Whatever the outcome, the folder lock and the encrypted copy go with the item.
        _uploadEncryptedHelper->finish();
        _uploadEncryptedHelper = nullptr;
    }
    PropagateItemJob::done(status, errorString);
}

void PropagateUploadFileCommon::start()
{
    const AccountPtr account = propagator()->account();
    if (!account->capabilities().clientSideEncryptionAvaliable()) {
        if (!_item->_encryptedFileName.isEmpty()) {
            // Sending the plain bytes into an encrypted folder would disclose them.
            done(SyncFileItem::ItemFailure,
                tr("The server no longer offers end-to-end encryption; %1 is not uploaded into its encrypted folder.")
                    .arg(QDir::toNativeSeparators(_item->_file)));
            return;
        }
        setupUnencryptedFile();
        return;
    }
    auto *helper = new PropagateUploadEncrypted(propagator(), _item);
    _uploadEncryptedHelper = helper;
    connect(helper, &PropagateUploadEncrypted::folerNotEncrypted, this, &PropagateUploadFileCommon::setupUnencryptedFile);
    connect(helper, &PropagateUploadEncrypted::finalized, this, &PropagateUploadFileCommon::setupEncryptedFile);
    connect(helper, &PropagateUploadEncrypted::error, this, [this]() {
        qCDebug(lcPropagateUpload) << "Error setting up encryption.";
        done(SyncFileItem::ItemFailure,
            tr("The file %1 could not be prepared for its end-to-end encrypted folder.")
                .arg(QDir::toNativeSeparators(_item->_file)));
    });
    helper->start();
}

void PropagateUploadFileCommon::afterEncryptedMetadata(std::function<void()> next)
{
    if (!_uploadingEncrypted || !_uploadEncryptedHelper || !_uploadEncryptedHelper->metadataPending()) {
        next();
        return;
    }
    connect(_uploadEncryptedHelper.data(), &PropagateUploadEncrypted::metadataStored, this, [this, next](bool ok) {
        if (!ok) {
            // The server holds the new body under metadata that does not describe it. The record
            // of what was sent (the cipher text's size, no checksum) makes the next run upload
            // the file again, body and metadata, instead of taking the server's side for newer.
            propagator()->_anotherSyncNeeded = true;
            _item->_size = _fileToUpload._size;
            _item->_checksumHeader.clear();
            if (!recordUpload(QStringLiteral("upload without its encrypted metadata")))
                return;
            done(SyncFileItem::ItemFailure,
                tr("The metadata of the end-to-end encrypted folder of %1 could not be updated.")
                    .arg(QDir::toNativeSeparators(_item->_file)));
            return;
        }
        next();
    });
    _uploadEncryptedHelper->storeMetadata();
}

PropagateUploadFileCommon::~PropagateUploadFileCommon()
{
    if (_uploadEncryptedHelper)
        _uploadEncryptedHelper->finish();
}

void PropagateUploadFileCommon::setupUnencryptedFile()
{
    _uploadingEncrypted = false;
    _fileToUpload._file = _item->_file;
    _fileToUpload._size = _item->_size;
    _fileToUpload._path = propagator()->getFilePath(_item->_file);
    startUploadFile();
}

void PropagateUploadFileCommon::setupEncryptedFile(const QString &path, const QString &filename, quint64 size)
{
    qCDebug(lcPropagateUpload) << "Starting to upload encrypted file" << path << filename << size;
    _uploadingEncrypted = true;
    _fileToUpload._path = path;
    _fileToUpload._file = filename;
    _fileToUpload._size = size;
    startUploadFile();
}

QString PropagateUploadFileCommon::quotaText() const
{
    return tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(qint64(_fileToUpload._size)));
}

void PropagateUploadFileCommon::removeFromActiveJobList()
{
    propagator()->_activeJobList.removeOne(this);
}

void PropagateUploadFileCommon::startUploadFile()
{
    if (propagator()->_abortRequested.loadRelaxed())
        return;

    const QString dir = QFileInfo(_fileToUpload._file).path();
    const auto quota = propagator()->_folderQuota.constFind(dir);
    if (quota != propagator()->_folderQuota.constEnd() && _fileToUpload._size > quota.value()) {
        _item->_httpErrorCode = 507;
        emit propagator()->insufficientRemoteStorage();
        done(SyncFileItem::DetailFailure, quotaText());
        return;
    }

    propagator()->_activeJobList.append(this);

    if (!_deleteExisting) {
        qCDebug(lcPropagateUpload) << "Running the compute checksum";
        slotComputeContentChecksum();
        return;
    }

    qCDebug(lcPropagateUpload) << "Deleting the current";
    auto *job = new DeleteJob(propagator()->account(), propagator()->_remoteFolder + _fileToUpload._file, this);
    _jobs.append(job);
    connect(job, &DeleteJob::finishedSignal, this, [this, job] {
        // Its request is over: it must not count as a transfer still running.
        slotJobDestroyed(job);
        slotComputeContentChecksum();
    });
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    qCDebug(lcPropagateUpload) << "Tryint to compute the checksum of the file";
    qCDebug(lcPropagateUpload) << "Still trying to understand if this is the local file or the uploaded one";
    if (propagator()->_abortRequested.loadRelaxed())
        return;

    const QString filePath = propagator()->getFilePath(_item->_file);

    // A change since discovery is picked up here; one from now on stops the upload.
    _item->_modtime = FileSystem::getModTime(filePath);

    const QByteArray checksumType = contentChecksumType();
    QByteArray existingType;
    QByteArray existingChecksum;
    parseChecksumHeader(_item->_checksumHeader, &existingType, &existingChecksum);
    if (existingType == checksumType) {
        slotComputeTransmissionChecksum(checksumType, existingChecksum);
        return;
    }

    auto *computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(filePath);
}

void PropagateUploadFileCommon::slotComputeTransmissionChecksum(
    const QByteArray &contentChecksumType, const QByteArray &contentChecksum)
{
    _item->_checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);

    const Capabilities &caps = propagator()->account()->capabilities();
    if (caps.supportedChecksumTypes().contains(contentChecksumType)) {
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }

    auto *computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(uploadChecksumEnabled() ? caps.uploadChecksumType() : QByteArray());
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotStartUpload);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(propagator()->getFilePath(_item->_file));
}

void PropagateUploadFileCommon::slotStartUpload(
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    removeFromActiveJobList();

    _transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    if (_item->_checksumHeader.isEmpty())
        _item->_checksumHeader = _transmissionChecksumHeader;

    const QString fullFilePath = _fileToUpload._path;
    if (!FileSystem::fileExists(fullFilePath)) {
        done(SyncFileItem::SoftFailure, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }

    const QString originalFilePath = propagator()->getFilePath(_item->_file);
    const qint64 prevModtime = _item->_modtime;
    _item->_modtime = FileSystem::getModTime(originalFilePath);
    if (prevModtime != _item->_modtime) {
        propagator()->_anotherSyncNeeded = true;
        qCDebug(lcPropagateUpload) << "prevModtime" << prevModtime << "Curr" << _item->_modtime;
        done(SyncFileItem::SoftFailure, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    _fileToUpload._size = quint64(FileSystem::getSize(fullFilePath));

    const qint64 fileAge =
        Utility::qDateTimeFromTime_t(_item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
    if (fileAge >= -9999 && fileAge < propagator()->syncOptions()._minimumFileAgeForUpload) {
        // Still being written: sending it now would likely send a half-written file.
        propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftFailure, tr("Local file changed during sync."));
        return;
    }

    doStartUpload();
}

QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("Velk-Async")] = QByteArrayLiteral("1");
    headers[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    headers[QByteArrayLiteral("X-Velk-Mtime")] = QByteArray::number(qint64(_item->_modtime));

    if (_item->_file.contains(QLatin1String(".sys.admin#recall#")))
        headers[QByteArrayLiteral("Velk-Tag")] = QByteArrayLiteral(".sys.admin#recall#");

    if (!_item->_etag.isEmpty() && _item->_etag != "empty_etag" && _item->_instruction != INST_NEW
        && _item->_instruction != INST_TYPE_CHANGE && !_deleteExisting) {
        headers[QByteArrayLiteral("If-Match")] = '"' + _item->_etag + '"';
    } else if (_item->_instruction == INST_NEW && !_deleteExisting) {
        // Believed new: a file that appeared on the server since discovery must not be replaced
        // unseen; the refusal turns into a conflict on the next run.
        headers[QByteArrayLiteral("If-None-Match")] = QByteArrayLiteral("*");
    }

    const ConflictRecord conflict = propagator()->_journal->conflictRecord(_item->_file.toUtf8());
    if (conflict.isValid()) {
        headers[QByteArrayLiteral("Velk-Conflict")] = QByteArrayLiteral("1");
        if (!conflict.baseFileId.isEmpty())
            headers[QByteArrayLiteral("Velk-ConflictBaseFileId")] = conflict.baseFileId;
        if (conflict.baseModtime != -1)
            headers[QByteArrayLiteral("Velk-ConflictBaseMtime")] = QByteArray::number(conflict.baseModtime);
        if (!conflict.baseEtag.isEmpty())
            headers[QByteArrayLiteral("Velk-ConflictBaseEtag")] = conflict.baseEtag;
    }
    return headers;
}

qint64 PropagateUploadFileCommon::lastJobTimeoutMs(quint64 fileSize)
{
    const quint64 product = fileSize * 180000ull;
    const auto msec = qint64(double(product) / 1e9);
    return std::min<qint64>(msec, 30 * 60 * 1000);
}

void PropagateUploadFileCommon::adjustLastJobTimeout(AbstractNetworkJob *job, quint64 fileSize)
{
    job->setTimeout(std::max(lastJobTimeoutMs(fileSize), job->timeoutMsec()));
}

void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    auto *job = new PollJob(propagator()->account(), path, _item, propagator()->_journal, propagator()->_localDir, this);
    connect(job, &PollJob::finishedSignal, this, &PropagateUploadFileCommon::slotPollFinished);

    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    info._url = path;
    info._modtime = _item->_modtime;
    propagator()->_journal->setPollInfo(info);
    propagator()->_journal->commit(QStringLiteral("add poll info"));

    propagator()->_activeJobList.append(this);
    job->start();
}

bool PropagateUploadFileCommon::localFileChangedSinceDiscovery() const
{
    const QString path = propagator()->getFilePath(_item->_file);
    return FileSystem::fileExists(path) && !FileSystem::verifyFileUnchanged(path, qint64(_item->_size), _item->_modtime);
}

void PropagateUploadFileCommon::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    ASSERT(job);
    removeFromActiveJobList();

    if (_item->_status != SyncFileItem::Succeeded) {
        done(_item->_status, _item->_errorString);
        return;
    }
    if (localFileChangedSinceDiscovery()) {
        finalizeChangedDuringUpload();
        return;
    }
    finalize();
}

void PropagateUploadFileCommon::finalize()
{
    const QString dir = QFileInfo(_item->_file).path();
    auto quota = propagator()->_folderQuota.find(dir);
    if (quota != propagator()->_folderQuota.end())
        quota.value() -= std::min(quota.value(), _fileToUpload._size);

    afterEncryptedMetadata([this]() {
        if (!recordUpload(QStringLiteral("upload file start")))
            return;
        done(SyncFileItem::Succeeded);
    });
}

bool PropagateUploadFileCommon::recordUpload(const QString &context)
{
    SyncJournalDb *journal = propagator()->_journal;
    if (!journal->setFileRecord(_item->toSyncJournalFileRecordWithInode(propagator()->getFilePath(_item->_file)))) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return false;
    }
    journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    return commitJournalOrFail(context);
}

void PropagateUploadFileCommon::finalizeChangedDuringUpload()
{
    // The server now holds what was sent, which is already behind the local file. Recording
    // exactly that (its ETag, the size and time sent, no checksum) lets the next run upload the
    // newer file as an ordinary change; without a record it would meet two different new files
    // and keep the newest one only as a conflict copy.
    propagator()->_anotherSyncNeeded = true;
    _item->_size = _fileToUpload._size;
    _item->_checksumHeader.clear();
    afterEncryptedMetadata([this]() {
        if (!recordUpload(QStringLiteral("upload of a changing file")))
            return;
        done(SyncFileItem::SoftFailure, tr("Local file changed during sync."));
    });
}

void PropagateUploadFileCommon::checkResettingErrors()
{
    if (_item->_httpErrorCode == 412
        || propagator()->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(
            _item->_httpErrorCode)) {
        SyncJournalDb *journal = propagator()->_journal;
        auto uploadInfo = journal->getUploadInfo(_item->_file);
        uploadInfo._errorCount += 1;
        if (uploadInfo._errorCount > 3) {
            qCInfo(lcPropagateUpload) << "Reset transfer of" << _item->_file << "due to repeated error"
                                      << _item->_httpErrorCode;
            uploadInfo = SyncJournalDb::UploadInfo();
        } else {
            qCInfo(lcPropagateUpload) << "Error count for maybe-reset error" << _item->_httpErrorCode << "on file"
                                      << _item->_file << "is" << uploadInfo._errorCount;
        }
        journal->setUploadInfo(_item->_file, uploadInfo);
        journal->commit(QStringLiteral("Upload info"));
    }
}

void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    QByteArray replyContent;
    QString errorString = job->errorStringParsingBody(&replyContent);
    qCDebug(lcPropagateUpload) << replyContent;

    if (_item->_httpErrorCode == 412) {
        propagator()->_journal->avoidReadFromDbOnNextSync(_item->_file);
        propagator()->_anotherSyncNeeded = true;
    }

    checkResettingErrors();

    const QNetworkReply::NetworkError err = job->reply() ? job->reply()->error() : QNetworkReply::UnknownNetworkError;
    SyncFileItem::Status status = classifyReplyError(err, _item->_httpErrorCode, &propagator()->_anotherSyncNeeded);

    if ((status == SyncFileItem::ItemFailure || status == SyncFileItem::SoftFailure) && _item->_httpErrorCode != 412
        && _item->_httpErrorCode != 507 && localFileChangedSinceDiscovery()) {
        // The refusal (a checksum mismatch, for instance) came from the file changing under the
        // upload, not from the server: the next run sends the new content, so it is no failure to
        // hold back in the blacklist, which only takes soft errors with an HTTP status.
        qCInfo(lcPropagateUpload) << _item->_file << "changed during the upload; the server's refusal"
                                  << _item->_httpErrorCode << "is left to the next run";
        propagator()->_anotherSyncNeeded = true;
        _item->_httpErrorCode = 0;
        abortWithError(SyncFileItem::SoftFailure, tr("Local file changed during sync."));
        return;
    }

    if (_item->_httpErrorCode == 507) {
        const QString dir = QFileInfo(_item->_file).path();
        const quint64 newQuota = _fileToUpload._size - 1;
        auto it = propagator()->_folderQuota.find(dir);
        if (it == propagator()->_folderQuota.end())
            propagator()->_folderQuota.insert(dir, newQuota);
        else
            it.value() = std::min(it.value(), newQuota);
        errorString = quotaText();
        emit propagator()->insufficientRemoteStorage();
        status = SyncFileItem::DetailFailure;
    }

    abortWithError(status, errorString);
}

void PropagateUploadFileCommon::abortWithError(SyncFileItem::Status status, const QString &error)
{
    abort(PropagatorJob::Immediate);
    done(status, error);
}

void PropagateUploadFileCommon::abortNetworkJobs(
    PropagatorJob::AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &mayAbortJob)
{
    auto runningCount = std::make_shared<int>(0);
    const QVector<AbstractNetworkJob *> jobs = _jobs;
    for (AbstractNetworkJob *job : jobs) {
        QNetworkReply *reply = job->reply();
        if (!reply || !reply->isRunning())
            continue;
        ++*runningCount;
        if (!mayAbortJob(job))
            continue;
        if (abortType == PropagatorJob::Deferred) {
            connect(reply, &QNetworkReply::finished, this, [this, runningCount]() {
                --*runningCount;
                if (*runningCount == 0)
                    emit abortFinished(SyncFileItem::ItemFailure);
            });
        }
        reply->abort();
    }
    if (*runningCount == 0 && abortType == PropagatorJob::Deferred)
        emit abortFinished(SyncFileItem::ItemFailure);
}

void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    _jobs.erase(std::remove(_jobs.begin(), _jobs.end(), job), _jobs.end());
}

}

