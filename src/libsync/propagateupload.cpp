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
#include "uploadchecksums.h"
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

Q_LOGGING_CATEGORY(lcPropagateUpload, "pellarin.sync.propagator.upload", QtInfoMsg)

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
        if (!_item->encryptedFileName().isEmpty()) {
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
    connect(
        helper, &PropagateUploadEncrypted::folerNotEncrypted, this, &PropagateUploadFileCommon::setupUnencryptedFile);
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
            _item->setChecksumHeader(QByteArray());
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
    return tr("Upload of %1 exceeds the quota for the folder")
        .arg(Utility::octetsToString(qint64(_fileToUpload._size)));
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
    if (propagator()->_abortRequested.loadRelaxed())
        return;

    const QString filePath = propagator()->getFilePath(_item->_file);

    // A change since discovery is picked up here; one from now on stops the upload.
    _item->_modtime = FileSystem::getModTime(filePath);

    const Capabilities &caps = propagator()->account()->capabilities();
    delete _checksums;
    _checksums = new UploadChecksums(this);
    const bool beside = checksumsBesideTransfer();
    if (!beside)
        connect(_checksums.data(), &UploadChecksums::ready, this, &PropagateUploadFileCommon::slotStartUpload);
    _checksums->start(filePath, _fileToUpload._path, _item->checksumHeader(), contentChecksumType(),
        caps.supportedChecksumTypes(), uploadChecksumEnabled() ? caps.uploadChecksumType() : QByteArray());
    if (beside) {
        // The file is hashed while its chunks go out; the values are needed only at the end.
        slotStartUpload();
    }
}

void PropagateUploadFileCommon::takeChecksums()
{
    _item->setChecksumHeader(_checksums->contentHeader());
    _transmissionChecksumHeader = _checksums->transmissionHeader();
}

void PropagateUploadFileCommon::slotStartUpload()
{
    if (_checksums && _checksums->isReady())
        takeChecksums();
    removeFromActiveJobList();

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

    const qint64 fileAge = Utility::qDateTimeFromTime_t(_item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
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

    if (!_item->etag().isEmpty() && _item->etag() != "empty_etag" && _item->_instruction != INST_NEW
        && _item->_instruction != INST_TYPE_CHANGE && !_deleteExisting) {
        headers[QByteArrayLiteral("If-Match")] = '"' + _item->etag() + '"';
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
    auto *job
        = new PollJob(propagator()->account(), path, _item, propagator()->_journal, propagator()->_localDir, this);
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
    return FileSystem::fileExists(path)
        && !FileSystem::verifyFileUnchanged(path, qint64(_item->_size), _item->_modtime);
}

void PropagateUploadFileCommon::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    ASSERT(job);
    removeFromActiveJobList();

    if (_item->_status != SyncFileItem::Succeeded) {
        done(_item->_status, _item->errorString());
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
        if (_uploadingEncrypted) {
            // The folder's lock is held until the item is done: no waiting for a group.
            if (!recordUpload(QStringLiteral("upload file start")))
                return;
            done(SyncFileItem::Succeeded);
            return;
        }
        if (!writeUploadRecord())
            return;
        // The record goes to disk with a group of others, as a download's does. A crash before
        // that commit leaves the file on both sides as it was sent; the next run finds them equal
        // and only records it.
        propagator()->completeAfterGroupCommit(this, SyncFileItem::Succeeded);
    });
}

bool PropagateUploadFileCommon::writeUploadRecord()
{
    SyncJournalDb *journal = propagator()->_journal;
    if (!journal->setFileRecord(_item->toSyncJournalFileRecordWithInode(propagator()->getFilePath(_item->_file)))) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return false;
    }
    journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    return true;
}

bool PropagateUploadFileCommon::recordUpload(const QString &context)
{
    return writeUploadRecord() && commitJournalOrFail(context);
}

void PropagateUploadFileCommon::finalizeChangedDuringUpload()
{
    // The server now holds what was sent, which is already behind the local file. Recording
    // exactly that (its ETag, the size and time sent, no checksum) lets the next run upload the
    // newer file as an ordinary change; without a record it would meet two different new files
    // and keep the newest one only as a conflict copy.
    propagator()->_anotherSyncNeeded = true;
    _item->_size = _fileToUpload._size;
    _item->setChecksumHeader(QByteArray());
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
