#include "propagatedownload.h"
#include "propagatedownloadencrypted.h"

#include "accessmanager.h"
#include "account.h"
#include "checksums.h"
#include "downloadhelpers.h"
#include "downloadtmpfileindex.h"
#include "filesystem.h"
#include "syncjournaldb.h"
#include "trevl.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPropagateDownload, "pellarin.sync.propagator.download", QtInfoMsg)

namespace {
    const char kRecallFileName[] = ".sys.admin#recall#";
    // A body held in memory that grows past this is not the small file that was listed.
    const qint64 kMemoryBodyLimit = 1024 * 1024;

    // The full size a "Content-Range" announces ("bytes a-b/total"), -1 when it gives none.
    qint64 contentRangeTotal(const QByteArray &range)
    {
        // Most replies carry none: no expression needs to look at an empty text.
        if (range.isEmpty())
            return -1;
        static const QRegularExpression rx(QStringLiteral("^bytes \\d+-\\d+/(\\d+)$"));
        const auto match = rx.match(QString::fromLatin1(range).trimmed());
        bool ok = false;
        const qint64 total = match.hasMatch() ? match.captured(1).toLongLong(&ok) : -1;
        return ok ? total : -1;
    }

    // A resume record names a temporary beside the item it belongs to; anything else is not ours
    // to reuse or delete.
    bool isTmpFileOf(const QString &tmpFile, const QString &itemPath)
    {
        const QString dir = itemPath.left(qMax(0, itemPath.lastIndexOf(QLatin1Char('/'))));
        const QString tmpDir = tmpFile.left(qMax(0, tmpFile.lastIndexOf(QLatin1Char('/'))));
        const QString tmpName = tmpFile.mid(tmpFile.lastIndexOf(QLatin1Char('/')) + 1);
        return dir == tmpDir && tmpName.startsWith(QLatin1Char('.')) && tmpName.contains(QLatin1String(".~"))
            && !tmpName.contains(QLatin1String(".."));
    }

    // Longest prefix of name within both limits, never splitting a surrogate pair.
    QString cutName(const QString &name, int maxUnits, int maxUtf8Bytes)
    {
        int units = 0;
        int bytes = 0;
        while (units < name.size()) {
            const bool pair
                = name.at(units).isHighSurrogate() && units + 1 < name.size() && name.at(units + 1).isLowSurrogate();
            const int len = pair ? 2 : 1;
            const uint cp
                = pair ? QChar::surrogateToUcs4(name.at(units), name.at(units + 1)) : name.at(units).unicode();
            const int cpBytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if (units + len > maxUnits || bytes + cpBytes > maxUtf8Bytes)
                break;
            units += len;
            bytes += cpBytes;
        }
        return name.left(units);
    }

    bool isInside(const QString &path, const QString &folder)
    {
        const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        return path.startsWith(prefix);
    }

    // The checksum of type over bytes held in memory, empty when it cannot be taken; callable on
    // any thread.
    QByteArray checksumOf(const QByteArray &type, const QByteArray &bytes)
    {
        ChecksumCalculator calculator(type);
        calculator.addData(bytes.constData(), bytes.size());
        return calculator.result();
    }

    QByteArray checksumHeaderOf(const QByteArray &type, const QByteArray &bytes)
    {
        const QByteArray value = checksumOf(type, bytes);
        return value.isEmpty() ? QByteArray() : makeChecksumHeader(type, value);
    }
}

int removeStaleDownloadTmpFiles(
    const QString &localDir, const QString &path, const QString &keep, DownloadTmpFileIndex *index)
{
    const int slashPos = path.lastIndexOf(QLatin1Char('/'));
    const QStringView parentView = slashPos < 0 ? QStringView() : QStringView(path).left(slashPos);
    // Mostly the folder was read already and nothing is left in it.
    if (index && index->knownEmpty(localDir, parentView))
        return 0;
    const QString name = path.mid(slashPos + 1);
    const QString parent = parentView.toString();
    if (name.isEmpty() || cutName(name, 242, 242) != name)
        return 0;
    const QString root = QDir::cleanPath(localDir);
    const QString dirPath = QDir::cleanPath(root + QLatin1Char('/') + parent);
    if (dirPath != root && !isInside(dirPath, root))
        return 0;

    static const QRegularExpression hexSuffix(QStringLiteral("^[0-9a-f]{1,8}$"));
    const QString prefix = QLatin1Char('.') + name + QLatin1String(".~");
    int removed = 0;
    bool leftEmpty = false;
    const QStringList candidates = index
        ? index->take(dirPath, prefix, &leftEmpty)
        : QDir(dirPath).entryList({ prefix + QLatin1Char('*') },
            QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    if (leftEmpty)
        index->setKnownEmpty(localDir, parentView);
    if (candidates.isEmpty())
        return 0; // the common case: no folder object for a file that left nothing behind
    const QDir dir(dirPath);
    for (const QString &candidate : candidates) {
        // The name filter is a wildcard: the prefix must match exactly.
        if (!candidate.startsWith(prefix) || !hexSuffix.match(candidate.mid(prefix.size())).hasMatch())
            continue;
        const QString abs = dir.filePath(candidate);
        const QFileInfo info(abs);
        if (abs == keep || info.isSymLink() || !info.isFile())
            continue;
        QString error;
        if (FileSystem::remove(abs, &error)) {
            qCInfo(lcPropagateDownload) << "Removed the stale download temporary" << abs;
            ++removed;
        } else {
            qCWarning(lcPropagateDownload) << "Could not remove the stale download temporary" << abs << error;
        }
    }
    return removed;
}

QString createDownloadTmpFileName(const QString &previous)
{
    QString tmpFileName;
    QString tmpPath;
    const int slashPos = previous.lastIndexOf(QLatin1Char('/'));
    if (slashPos == -1) {
        tmpFileName = previous;
    } else {
        tmpFileName = previous.mid(slashPos + 1);
        tmpPath = previous.left(slashPos);
    }

    // "." + name + ".~" + at most 8 hex digits must fit the 255-byte name limit.
    const int maxNameLength = 242;
    tmpFileName = cutName(tmpFileName, maxNameLength, maxNameLength);

    quint32 random = QRandomGenerator::global()->generate();
    if (random == 0xFFFFFFFFu)
        random = 0;
    const QString suffix = QLatin1String(".~") + QString::number(random, 16);

    if (tmpPath.isEmpty())
        return QLatin1Char('.') + tmpFileName + suffix;
    return tmpPath + QLatin1String("/.") + tmpFileName + suffix;
}

bool PropagateDownloadFile::s_memoryGetEnabled = true;

PropagateDownloadFile::PropagateDownloadFile(VerdanePropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

PropagateDownloadFile::~PropagateDownloadFile() = default;

bool PropagateDownloadFile::isLikelyFinishedQuickly()
{
    return qint64(_item->_size) < propagator()->smallFileSize();
}

qint64 PropagateDownloadFile::committedDiskSpace() const
{
    if (_state != Running)
        return 0;
    // A body from memory that the file work thread put in place is counted on disk already (a
    // temporary not yet renamed is counted twice, never not at all).
    if (_bodyInMemory && _memoryBodyPlaced && _memoryBodyPlaced->load())
        return 0;
    const quint64 left = _item->_size - quint64(_resumeStart) - quint64(_downloadProgress);
    return qint64(qMin(left, _item->_size));
}

void PropagateDownloadFile::start()
{
    if (propagator()->_abortRequested.loadRelaxed())
        return;
    _isEncrypted = false;

    qCDebug(lcPropagateDownload) << _item->_file << propagator()->_activeJobList.count();

    const auto missingInformation = [this]() {
        done(SyncFileItem::ItemFailure,
            tr("File %1 can not be downloaded because encryption information is missing.")
                .arg(QDir::toNativeSeparators(_item->_file)));
    };
    if (!propagator()->account()->capabilities().clientSideEncryptionAvaliable()) {
        // Cipher text written in place of the file would be wrong.
        if (!_item->encryptedFileName().isEmpty()) {
            missingInformation();
            return;
        }
        startAfterIsEncryptedIsChecked();
        return;
    }
    delete _downloadEncryptedHelper;
    _downloadEncryptedHelper = new PropagateDownloadEncrypted(propagator(), _item);
    _downloadEncryptedHelper->setParent(this);
    connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::folderStatusNotEncrypted, this,
        &PropagateDownloadFile::startAfterIsEncryptedIsChecked);
    connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::folderStatusEncrypted, this, [this]() {
        _isEncrypted = true;
        startAfterIsEncryptedIsChecked();
    });
    connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::failed, this, missingInformation);
    _downloadEncryptedHelper->start();
}

void PropagateDownloadFile::startAfterIsEncryptedIsChecked()
{
    _stopwatch.start();

    if (_deleteExistingFolder) {
        deleteExistingFolder();
        if (_state == Completed)
            return;
    }

    // The local file may already hold the server's content: then only the metadata is written.
    if (_item->_instruction == INST_CONFLICT && _item->_size == _item->previousSize()
        && !_item->checksumHeader().isEmpty()
        && (trevl_is_collision_safe_hash(_item->checksumHeader()) || _item->_modtime == _item->previousModtime())) {
        qCDebug(lcPropagateDownload) << _item->_file << "may not need download, computing checksum";
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->checksumHeader()));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        computeChecksum->start(propagator()->getFilePath(_item->_file));
        return;
    }

    startDownload();
}

void PropagateDownloadFile::deleteExistingFolder()
{
    const QString existingDir = propagator()->getFilePath(_item->_file);
    if (!QFileInfo(existingDir).isDir())
        return;

    // An empty folder goes; one with content (hidden entries included) is kept as a conflict copy.
    QDir dir(existingDir);
    if (dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty() && QDir().rmdir(existingDir))
        return;

    QString error;
    if (!propagator()->createConflict(_item, _associatedComposite, &error))
        done(SyncFileItem::ItemFailure, error);
}

void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (makeChecksumHeader(checksumType, checksum) != _item->checksumHeader()) {
        startDownload();
        return;
    }

    qCDebug(lcPropagateDownload) << _item->_file << "remote and local checksum match";
    const QString fn = propagator()->getFilePath(_item->_file);
    if (_item->_modtime != _item->previousModtime()) {
        emit propagator()->touchedFile(fn);
        FileSystem::setModTime(fn, _item->_modtime);
    }
    _item->_modtime = FileSystem::getModTime(fn);
    updateMetadata(false);
}

bool PropagateDownloadFile::directDownloadUrlUsable(QUrl *url) const
{
    *url = QUrl::fromUserInput(_item->directDownloadUrl());
    const QString scheme = url->scheme().toLower();
    return url->isValid() && !url->host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void PropagateDownloadFile::startDownload()
{
    if (propagator()->_abortRequested.loadRelaxed())
        return;

    if (propagator()->localFileNameClash(_item->_file)) {
        done(SyncFileItem::ItemFailure,
            tr("File %1 can not be downloaded because of a local file name clash!")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    propagator()->reportTransferProgress(_item, 0);
    _streamedChecksums.clear();

    SyncJournalDb *journal = propagator()->_journal;
    QString tmpFileName;
    QByteArray expectedEtagForResume;
    // Only this job writes a record for its file during the run: a journal without records at
    // the run's start needs no look for one.
    const SyncJournalDb::DownloadInfo progressInfo = propagator()->journalHadDownloadInfos() || _downloadInfoStored
        ? journal->getDownloadInfo(_item->_file)
        : SyncJournalDb::DownloadInfo();
    _downloadInfoStored = progressInfo._valid;
    if (progressInfo._valid) {
        if (!isTmpFileOf(progressInfo._tmpfile, _item->_file)) {
            qCWarning(lcPropagateDownload) << "Ignoring a resume record with a foreign temporary"
                                           << progressInfo._tmpfile << "for" << _item->_file;
            clearDownloadInfo();
        } else if (progressInfo._etag != _item->etag()) {
            // The partial file belongs to an older server version.
            FileSystem::remove(propagator()->getFilePath(progressInfo._tmpfile));
            clearDownloadInfo();
        } else {
            tmpFileName = progressInfo._tmpfile;
            expectedEtagForResume = progressInfo._etag;
        }
    }
    _tmpFile.close();
    _memoryDevice.close();
    _memoryBody.clear();
    _memoryBodyPlaced.reset();
    _bodyInMemory = tmpFileName.isEmpty() && bodyFitsInMemory();
    if (_bodyInMemory) {
        _memoryDevice.setBuffer(&_memoryBody);
        _memoryDevice.open(QIODevice::WriteOnly);
        _resumeStart = 0;
    } else if (!tmpFileName.isEmpty()) {
        _tmpFile.setFileName(propagator()->getFilePath(tmpFileName));
        if (!_tmpFile.open(QIODevice::Append | QIODevice::Unbuffered)) {
            done(SyncFileItem::ItemFailure, _tmpFile.errorString());
            return;
        }
        _resumeStart = _tmpFile.size();
    } else {
        // A fresh temporary, never made on top of a file that took its name: one open, which
        // fails when the name is taken, and another name then.
        for (int attempt = 0;; ++attempt) {
            tmpFileName = createDownloadTmpFileName(_item->_file);
            _tmpFile.setFileName(propagator()->getFilePath(tmpFileName));
            if (_tmpFile.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                break;
            if (attempt == 4 || !QFileInfo::exists(_tmpFile.fileName())) {
                done(SyncFileItem::ItemFailure, _tmpFile.errorString());
                return;
            }
        }
        _resumeStart = 0;
    }
    if (!_bodyInMemory)
        FileSystem::setFileHidden(_tmpFile.fileName(), true);
    startWithTmpFile(tmpFileName, expectedEtagForResume);
}

bool PropagateDownloadFile::bodyFitsInMemory() const
{
    // Only a new file goes straight to its place; replacing or keeping a local file needs the
    // temporary on this thread.
    return _item->_instruction == INST_NEW && !_deleteExistingFolder && !_isEncrypted
        && qint64(_item->_size) < propagator()->smallFileSize();
}

qint64 PropagateDownloadFile::tmpSize()
{
    return _bodyInMemory ? qint64(_memoryBody.size()) : _tmpFile.size();
}

QByteArray PropagateDownloadFile::bodyChecksum(const QByteArray &type)
{
    QByteArray value = _streamedChecksums.value(type);
    if (value.isEmpty() && _bodyInMemory && !type.isEmpty()) {
        value = checksumOf(type, _memoryBody);
        if (!value.isEmpty())
            _streamedChecksums.insert(type, value);
    }
    return value;
}

void PropagateDownloadFile::storeDownloadInfo()
{
    SyncJournalDb::DownloadInfo pi;
    pi._etag = _item->etag();
    pi._tmpfile = _tmpFileName;
    pi._valid = true;
    propagator()->_journal->setDownloadInfo(_item->_file, pi);
    _downloadInfoStored = true;
}

void PropagateDownloadFile::clearDownloadInfo()
{
    if (!std::exchange(_downloadInfoStored, false))
        return;
    propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
}

void PropagateDownloadFile::fileWorkReturned()
{
    _fileWorkPending = false;
    if (std::exchange(_abortReportPending, false))
        emit abortFinished(SyncFileItem::ItemFailure);
}

void PropagateDownloadFile::startWithTmpFile(const QString &tmpFileName, const QByteArray &expectedEtagForResume)
{
    SyncJournalDb *journal = propagator()->_journal;
    if (_resumeStart > 0 && _resumeStart == qint64(_item->_size)) {
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        _tmpFile.close();
        // Size alone does not prove the bytes right: the checksum from discovery (when there is
        // one) is checked like a transfer's before the file may take its place.
        validateAgainst(_item->checksumHeader());
        return;
    }

    const auto diskSpaceResult = propagator()->admitDownload(qint64(_item->_size) - _resumeStart);
    if (diskSpaceResult != VerdanePropagator::SpaceOk) {
        if (_resumeStart == 0)
            removeTmpFile();
        if (diskSpaceResult == VerdanePropagator::SpaceCritical) {
            done(SyncFileItem::FatalFailure,
                tr("Free space on disk is less than %1").arg(Utility::octetsToString(criticalFreeSpaceLimit())));
        } else {
            emit propagator()->insufficientLocalStorage();
            done(SyncFileItem::DetailFailure, tr("The download would reduce free local disk space below the limit"));
        }
        return;
    }

    // Only a transfer that takes a while is worth resuming after a crash, and so worth a record
    // with a commit of its own. Nothing reads the record of a small file between its start and
    // its end: it gets one only when its transfer breaks off. A temporary a crash leaves of it
    // goes after the next download of the file.
    _tmpFileName = tmpFileName;
    if (!isLikelyFinishedQuickly()) {
        storeDownloadInfo();
        journal->commit(QStringLiteral("download file start"), true);
    }

    QUrl directUrl;
    if (!_item->directDownloadUrl().isEmpty() && !directDownloadUrlUsable(&directUrl)) {
        // Only plain web links are fetched directly; anything else goes through WebDAV.
        qCWarning(lcPropagateDownload) << "Ignoring direct download URL that is not http or https for" << _item->_file;
        _item->setDirectDownloadUrl(QString());
    }

    propagator()->_activeJobList.append(this);
    if (memoryGetApplies(expectedEtagForResume) && startMemoryGet())
        return;
    startGetJob(expectedEtagForResume);
}

void PropagateDownloadFile::startGetJob(const QByteArray &expectedEtagForResume)
{
    QMap<QByteArray, QByteArray> headers;
    QUrl directUrl;
    if (!_item->directDownloadUrl().isEmpty())
        directDownloadUrlUsable(&directUrl);
    QIODevice *const body = _bodyInMemory ? static_cast<QIODevice *>(&_memoryDevice) : &_tmpFile;
    if (_item->directDownloadUrl().isEmpty()) {
        // An encrypted file lives on the server under its encrypted name.
        const QString serverName = _isEncrypted ? _item->encryptedFileName() : _item->_file;
        _job = new GETFileJob(propagator()->account(), propagator()->_remoteFolder + serverName, body, headers,
            expectedEtagForResume, quint64(_resumeStart), this);
    } else {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->_file << loggableUrl(directUrl);
        if (!_item->directDownloadCookies().isEmpty())
            headers["Cookie"] = _item->directDownloadCookies().toUtf8();
        // The account's credentials reach only its own origin (the request layer leaves them off
        // any other host).
        _job = new GETFileJob(
            propagator()->account(), directUrl, body, headers, expectedEtagForResume, quint64(_resumeStart), this);
    }
    _job->setBandwidthManager(&propagator()->_bandwidthManager);
    // A body held in memory is hashed in one go when its sum is asked for: cheaper than a
    // hasher set up for every small transfer and fed piece by piece.
    _job->setHashWhileWriting(_bodyInMemory ? QByteArray() : contentChecksumType());
    connect(_job.data(), &GETFileJob::finishedSignal, this, &PropagateDownloadFile::slotGetFinished);
    connect(_job.data(), &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    _job->start();
}

bool PropagateDownloadFile::memoryGetApplies(const QByteArray &expectedEtagForResume) const
{
    // A rate limit rations what the job reads; none may be in force or about to be.
    return s_memoryGetEnabled && _bodyInMemory && _resumeStart == 0 && expectedEtagForResume.isEmpty() && !_isEncrypted
        && _item->directDownloadUrl().isEmpty() && propagator()->_downloadLimit == 0
        && propagator()->_bandwidthManager.currentDownloadLimit() == 0;
}

bool PropagateDownloadFile::startMemoryGet()
{
    const AccountPtr account = propagator()->account();
    if (!account || !MemoryGet::available())
        return false;
    // As the job asks for it.
    const QUrl url = Utility::concatUrlPath(account->davUrl(), propagator()->_remoteFolder + _item->_file);
    if (!isSameOrigin(url, account->url()))
        return false;
    QNetworkRequest request;
    request.setPriority(QNetworkRequest::LowPriority);
    request.setAttribute(AccessManager::FileTransferAttribute, true);
    QNetworkRequest prepared;
    QNetworkCookieJar *jar = nullptr;
    if (!account->prepareCurlGet(url, request, &prepared, &jar))
        return false;
    _memoryGet = std::make_unique<MemoryGet>(prepared, jar, kMemoryBodyLimit,
        long(AbstractNetworkJob::inactivityTimeoutSecs()),
        [this](MemoryGet::Result &&result) { memoryGetFinished(std::move(result)); });
    return true;
}

void PropagateDownloadFile::memoryGetFinished(MemoryGet::Result &&result)
{
    // Called from the object itself, which touches nothing of itself afterwards.
    _memoryGet.reset();
    // As a job's signs of life keep the account's other jobs from timing out.
    emit propagator()->account()->propagatorNetworkActivity();

    // Anything but a clean answer is fetched again by the job, whose handling of errors,
    // credentials, redirects and retries is the one place for them.
    if (result.curlResult != CURLE_OK || result.status != 200 || result.etag.isEmpty() || result.tooLarge
        || !result.contentRange.isEmpty()) {
        qCInfo(lcPropagateDownload) << "Fetching" << _item->_file << "through the request job: HTTP status"
                                    << result.status << "curl code" << int(result.curlResult)
                                    << (result.tooLarge ? "too large" : "");
        _memoryDevice.close();
        _memoryBody.clear();
        _memoryDevice.setBuffer(&_memoryBody);
        _memoryDevice.open(QIODevice::WriteOnly);
        startGetJob(QByteArray());
        return;
    }

    _memoryDevice.close();
    _memoryBody = std::move(result.body);
    propagator()->reportTransferProgress(_item, quint64(_memoryBody.size()));
    transferEnded();

    GetOutcome outcome;
    outcome.status = result.status;
    outcome.etag = std::move(result.etag);
    outcome.lastModified = result.lastModified;
    outcome.responseTimestamp = std::move(result.date);
    outcome.hasContentLength = result.hasContentLength;
    outcome.contentLength = std::move(result.contentLength);
    outcome.contentRange = std::move(result.contentRange);
    outcome.conflict = std::move(result.conflict);
    outcome.conflictBaseFileId = std::move(result.conflictBaseFileId);
    outcome.conflictBaseEtag = std::move(result.conflictBaseEtag);
    outcome.conflictBaseMtime = std::move(result.conflictBaseMtime);
    outcome.checksumHeader = std::move(result.checksumHeader);
    checkAnswer(outcome, nullptr);
}

void PropagateDownloadFile::removeTmpFile()
{
    if (_bodyInMemory) {
        _memoryDevice.close();
        _memoryBody.clear();
        return;
    }
    _tmpFile.close();
    FileSystem::remove(_tmpFile.fileName());
}

void PropagateDownloadFile::transferEnded()
{
    propagator()->_activeJobList.removeOne(this);
    // The transfer's slot is free now: the next transfer does not wait for this file's checks,
    // its placing by the file work thread and its record.
    propagator()->scheduleNextJob();
}

void PropagateDownloadFile::slotGetFinished()
{
    transferEnded();

    GETFileJob *job = _job.data();
    if (!job || !job->reply()) {
        qCCritical(lcPropagateDownload) << "ASSERT: the finished GET job or its reply is gone for" << _item->_file;
        _tmpFile.close();
        done(SyncFileItem::SoftFailure, tr("The file could not be downloaded completely."));
        return;
    }
    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError err = reply->error();
    const int status = httpStatus(reply);

    if (err != QNetworkReply::NoError) {
        transferFailed(err, status, job->resumeStart(), job->errorStatus(), job->errorString());
        return;
    }

    _tmpFile.close();

    GetOutcome outcome;
    outcome.status = status;
    outcome.etag = job->etag();
    outcome.lastModified = job->lastModified();
    outcome.responseTimestamp = job->responseTimestamp();
    outcome.hasContentLength = reply->hasRawHeader("Content-Length");
    outcome.contentLength = reply->rawHeader("Content-Length");
    outcome.contentRange = reply->rawHeader("Content-Range");
    outcome.conflict = reply->rawHeader("Velk-Conflict");
    outcome.conflictBaseFileId = reply->rawHeader("Velk-ConflictBaseFileId");
    outcome.conflictBaseEtag = reply->rawHeader("Velk-ConflictBaseEtag");
    outcome.conflictBaseMtime = reply->rawHeader("Velk-ConflictBaseMtime");
    outcome.checksumHeader = transmissionChecksumHeader(reply);
    outcome.resumeStart = job->resumeStart();
    checkAnswer(outcome, job);
}

void PropagateDownloadFile::transferFailed(QNetworkReply::NetworkError err, int status, quint64 resumeStart,
    SyncFileItem::Status jobStatus, const QString &jobError)
{
    SyncJournalDb *journal = propagator()->_journal;
    // A transfer that broke after a 2xx header is a network error, not an HTTP one: it is
    // not blacklisted, and the next run resumes from the temporary.
    _item->_httpErrorCode = quint16(status / 100 == 2 ? 0 : status);

    const bool badRangeHeader = resumeStart > 0 && status == 416;
    if (badRangeHeader) {
        qCWarning(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
        propagator()->_anotherSyncNeeded = true;
    }
    const bool fileNotFound = status == 404;
    if (fileNotFound)
        qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
    else if (status == 423)
        qCWarning(lcPropagateDownload) << "server replied 423, file is Locked";

    // A body in memory is not worth a record: the next run fetches it whole.
    if (fileNotFound || _bodyInMemory || _tmpFile.size() == 0 || badRangeHeader) {
        removeTmpFile();
        clearDownloadInfo();
    } else if (!_downloadInfoStored) {
        storeDownloadInfo(); // the next run resumes from the partial temporary
    }

    if (!_item->directDownloadUrl().isEmpty() && err != QNetworkReply::OperationCanceledError) {
        qCWarning(lcPropagateDownload) << "Direct download of" << _item->_file << "failed. Retrying through verdane.";
        _item->setDirectDownloadUrl(QString());
        _tmpFile.close();
        start();
        return;
    }

    SyncFileItem::Status itemStatus = jobStatus;
    QString errorText = jobError;
    if (badRangeHeader)
        itemStatus = SyncFileItem::SoftFailure;
    if (fileNotFound) {
        errorText = tr("File was deleted from server");
        itemStatus = SyncFileItem::SoftFailure;
        journal->avoidReadFromDbOnNextSync(_item->_file);
    }
    // A locked file does not fail its folder, which then records the server's new ETag:
    // without this the next run would take the folder from the journal and never fetch
    // the file.
    if (status == 423)
        journal->avoidReadFromDbOnNextSync(_item->_file);

    _tmpFile.close();
    if (itemStatus == SyncFileItem::Unset)
        itemStatus = classifyReplyError(err, _item->_httpErrorCode, &propagator()->_anotherSyncNeeded);
    done(itemStatus, errorText);
}

void PropagateDownloadFile::checkAnswer(const GetOutcome &outcome, GETFileJob *job)
{
    const int status = outcome.status;
    if (status / 100 != 2) {
        // A redirect that was not followed (or any other answer without the file): nothing in
        // the temporary came from this reply, so it must not take the file's place.
        _item->_httpErrorCode = quint16(status);
        done(SyncFileItem::ItemFailure, tr("The server did not send the file (HTTP status %1).").arg(status));
        return;
    }

    if (!outcome.etag.isEmpty())
        _item->setEtag(parseEtag(outcome.etag.constData()));
    if (outcome.lastModified)
        _item->_modtime = outcome.lastModified;
    _item->setResponseTimeStamp(outcome.responseTimestamp);

    const bool hasContentLength = outcome.hasContentLength;
    const qint64 bodySize = qint64(outcome.contentLength.toULongLong());
    _memoryDevice.close();
    const qint64 tmpSize = this->tmpSize();
    const qint64 resumeStart = qint64(outcome.resumeStart);

    if (hasContentLength && tmpSize > 0 && bodySize == 0) {
        qCDebug(lcPropagateDownload) << "Empty content length on resume" << bodySize << tmpSize;
        removeTmpFile();
        done(SyncFileItem::SoftFailure,
            QStringLiteral("Broken webserver returning empty content length for non-empty file on resume"));
        return;
    }

    const qint64 rangeTotal = contentRangeTotal(outcome.contentRange);
    if ((bodySize != 0 && bodySize != tmpSize - resumeStart) || (rangeTotal >= 0 && rangeTotal != tmpSize)) {
        qCDebug(lcPropagateDownload) << "Incomplete download:" << bodySize << tmpSize << resumeStart << rangeTotal;
        if (_bodyInMemory)
            removeTmpFile();
        else if (!_downloadInfoStored)
            storeDownloadInfo(); // the next run asks for the rest
        propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftFailure, tr("The file could not be downloaded completely."));
        return;
    }

    if (tmpSize == 0 && _item->_size > 0) {
        removeTmpFile();
        done(SyncFileItem::ItemFailure,
            tr("The downloaded file is empty despite that the server announced it should have been %1.")
                .arg(Utility::octetsToString(qint64(_item->_size))));
        return;
    }

    if (outcome.conflict == "1") {
        _conflictRecord.path = _item->_file.toUtf8();
        _conflictRecord.baseFileId = outcome.conflictBaseFileId;
        _conflictRecord.baseEtag = outcome.conflictBaseEtag;
        if (!outcome.conflictBaseMtime.isEmpty())
            _conflictRecord.baseModtime = outcome.conflictBaseMtime.toLongLong();
    }

    const QByteArray &checksumHeader = outcome.checksumHeader;
    // The job hashed what it wrote; where it could not vouch for the whole file, the file is read.
    if (job) {
        const QByteArray transmissionType = parseChecksumHeaderType(checksumHeader);
        for (const QByteArray &type : { transmissionType, contentChecksumType() }) {
            const QByteArray value = type.isEmpty() ? QByteArray() : job->streamedChecksum(type, tmpSize);
            if (!value.isEmpty())
                _streamedChecksums.insert(type, value);
        }
    }
    validateAgainst(checksumHeader);
}

void PropagateDownloadFile::validateAgainst(const QByteArray &checksumHeader)
{
    const QByteArray type = parseChecksumHeaderType(checksumHeader);
    // Mostly the sum was taken while the bytes came in, or the server gives none: then the check
    // needs neither an object nor a trip through the event loop.
    const QByteArray computed = bodyChecksum(type);
    ValidateChecksumHeader::Outcome outcome;
    switch (ValidateChecksumHeader::checkNow(checksumHeader, type, computed, &outcome)) {
    case ValidateChecksumHeader::Matches:
        transmissionChecksumValidated(outcome.type, outcome.checksum);
        return;
    case ValidateChecksumHeader::Differs:
        slotChecksumFail(outcome.error);
        return;
    case ValidateChecksumHeader::NeedsFile:
        break;
    }
    auto validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::transmissionChecksumValidated);
    connect(validator, &ValidateChecksumHeader::validationFailed, this, &PropagateDownloadFile::slotChecksumFail);
    validator->start(_tmpFile.fileName(), checksumHeader, type, computed);
}

void PropagateDownloadFile::slotChecksumFail(const QString &errMsg)
{
    removeTmpFile();
    propagator()->_anotherSyncNeeded = true;
    done(SyncFileItem::SoftFailure, errMsg);
}

void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    if (!_job)
        return;
    if (_bodyInMemory && received > kMemoryBodyLimit && _job->reply()) {
        // The file grew on the server since it was listed: the next run fetches it to disk.
        _job->setErrorString(tr("The file changed on the server during the download"));
        _job->setErrorStatus(SyncFileItem::SoftFailure);
        propagator()->_anotherSyncNeeded = true;
        _job->reply()->abort();
        return;
    }
    // A body in memory takes its room on disk only when it is written out.
    if (!_bodyInMemory)
        _downloadProgress = received;
    propagator()->reportTransferProgress(_item, quint64(_resumeStart + received));
}

void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (_memoryGet && _memoryGet->isPending()) {
        // Ends as an aborted job's transfer does, without waiting for the transfer thread.
        _memoryGet.reset();
        transferEnded();
        transferFailed(QNetworkReply::OperationCanceledError, 0, 0, SyncFileItem::Unset,
            QCoreApplication::translate("Brelo::CurlNetworkReply", "Operation canceled"));
    }
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType != Deferred)
        return;
    // The file work thread's task for this file (a temporary made, the file put at its place)
    // is seen through before the run may end.
    if (_fileWorkPending) {
        _abortReportPending = true;
        return;
    }
    emit abortFinished(SyncFileItem::ItemFailure);
}

void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray theContentChecksumType = contentChecksumType();
    if (theContentChecksumType.isEmpty() || theContentChecksumType == checksumType) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }
    _contentChecksumForFileWork.clear();
    if (_bodyInMemory && !_streamedChecksums.contains(theContentChecksumType) && recordedByFileWork()) {
        // No check waits for this sum: it goes into the record, which the file work thread
        // writes; it hashes the body there, and the item gets the sum when the file is placed.
        _contentChecksumForFileWork = theContentChecksumType;
        downloadFinished();
        return;
    }
    const QByteArray streamed = bodyChecksum(theContentChecksumType);
    if (!streamed.isEmpty()) {
        contentChecksumComputed(theContentChecksumType, streamed);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(theContentChecksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    computeChecksum->start(_tmpFile.fileName());
}

void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    _item->setChecksumHeader(makeChecksumHeader(checksumType, checksum));
    if (_isEncrypted && _downloadEncryptedHelper) {
        if (!_downloadEncryptedHelper->decryptFile(_tmpFile)) {
            done(SyncFileItem::ItemFailure, _downloadEncryptedHelper->errorString());
            return;
        }
        // The sum was taken over the cipher text; it says nothing about the file.
        _item->setChecksumHeader(QByteArray());
    }
    downloadFinished();
}

void PropagateDownloadFile::downloadFinished()
{
    const QString fn = propagator()->getFilePath(_item->_file);
    const QString tmpName = _tmpFile.fileName();

    if (propagator()->localFileNameClash(_item->_file)) {
        done(SyncFileItem::ItemFailure,
            tr("File %1 cannot be saved because of a local file name clash!")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    // Byte-equal files are no conflict; anything else keeps the local file under a conflict name.
    const bool isConflict
        = _item->_instruction == INST_CONFLICT && (QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, tmpName));
    if (isConflict) {
        QString error;
        if (!propagator()->createConflict(_item, _associatedComposite, &error)) {
            done(SyncFileItem::SoftFailure, error);
            return;
        }
    }

    const bool readOnly
        = !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::CanWrite);

    // Discovery found nothing at a new file's place. The rename then refuses to replace anything,
    // so a file made there since is never overwritten, and needs no look of its own. Its file
    // system calls go to the file work thread.
    const bool newFile = _item->_instruction == INST_NEW && !_deleteExistingFolder;
    if (newFile) {
        emit propagator()->touchedFile(fn);
        _fileWorkPending = true;
        // The content checksum the file work thread takes, when it is left to it.
        const QByteArray checksumType = std::exchange(_contentChecksumForFileWork, QByteArray());
        auto checksumHeader = std::make_shared<QByteArray>();
        const QByteArray body = checksumType.isEmpty() ? QByteArray() : _memoryBody;
        auto placed = [this, checksumType, checksumHeader, body](const DownloadFileWork::NewFileResult &result) {
            // Where the record step did not run, the record is written here and needs the sum.
            if (!checksumType.isEmpty())
                _item->setChecksumHeader(
                    checksumHeader->isEmpty() ? checksumHeaderOf(checksumType, body) : *checksumHeader);
            // An abort meanwhile does not undo the rename: the file gets its record.
            QPointer<PropagateDownloadFile> self(this);
            newFileInPlace(result);
            if (self)
                fileWorkReturned();
        };
        // The record is written there too, right after the rename, from the look at the file
        // that the rename needed anyway: this thread is spared the insert (the journal takes
        // its own lock). A conflict record and a recall list need the order kept here.
        DownloadFileWork::RecordStep record;
        _recordedByFileWork = false;
        if (recordedByFileWork()) {
            record = [journal = propagator()->_journal, rec = _item->toSyncJournalFileRecord(0), checksumType,
                         checksumHeader, body](const DownloadFileWork::NewFileResult &inPlace) mutable {
                if (!checksumType.isEmpty()) {
                    *checksumHeader = checksumHeaderOf(checksumType, body);
                    rec._checksumHeader = *checksumHeader;
                }
                rec._modtime = inPlace.modtime;
                rec._fileSize = qint64(inPlace.size);
                rec._inode = inPlace.inode;
                return journal->setFileRecord(rec);
            };
        }
        if (_bodyInMemory) {
            _memoryBodyPlaced = std::make_shared<std::atomic<bool>>(false);
            propagator()->downloadFileWork()->finishNewFileFromMemory(std::exchange(_memoryBody, QByteArray()), fn,
                time_t(_item->_modtime), readOnly, this, placed, std::move(record), _memoryBodyPlaced);
        } else {
            propagator()->downloadFileWork()->finishNewFile(
                tmpName, fn, time_t(_item->_modtime), readOnly, this, placed, std::move(record));
        }
        return;
    }

    const DownloadFileWork::StampedTemporary stamped
        = DownloadFileWork::stampTemporary(tmpName, time_t(_item->_modtime));
    _item->_modtime = stamped.modtime;

    const bool replacing = FileSystem::fileExists(fn);
    if (replacing) {
        const QFileInfo existingFile(fn);
        if (existingFile.permissions() != QFileInfo(tmpName).permissions())
            QFile::setPermissions(tmpName, existingFile.permissions());
        if (::chown(tmpName.toLocal8Bit().constData(), uid_t(-1), existingFile.groupId()) != 0) {
            qCWarning(lcPropagateDownload)
                << QStringLiteral("preserveGroupOwnership: chown error %1: setting group %2 failed on file %3")
                       .arg(errno)
                       .arg(existingFile.groupId())
                       .arg(tmpName);
        }

        // A local change since discovery is never overwritten; the next run sees it.
        if (!FileSystem::verifyFileUnchanged(fn, qint64(_item->previousSize()), time_t(_item->previousModtime()))) {
            propagator()->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftFailure, tr("File has changed since discovery"));
            return;
        }
    }

    // The permissions of a replaced file may have been copied over since the look above.
    if (stamped.haveStat && !replacing)
        FileSystem::setFileReadOnlyWeak(tmpName, readOnly, stamped.mode);
    else
        FileSystem::setFileReadOnlyWeak(tmpName, readOnly);

    emit propagator()->touchedFile(fn);
    QString error;
    if (!FileSystem::uncheckedRenameReplace(tmpName, fn, &error)) {
        renameFailed(error, isConflict);
        return;
    }
    inPlace(stamped.haveStat ? stamped.size : quint64(FileSystem::getSize(fn)), stamped.haveStat ? stamped.inode : 0,
        isConflict);
}

void PropagateDownloadFile::newFileInPlace(const DownloadFileWork::NewFileResult &result)
{
    if (result.writeFailed) {
        const QString folder = QFileInfo(propagator()->getFilePath(_item->_file)).absolutePath();
        done(SyncFileItem::ItemFailure,
            tr("Could not write the download to the local disk in \"%1\": %2").arg(folder, result.error));
        return;
    }
    _item->_modtime = result.modtime;
    if (_bodyInMemory)
        _downloadProgress = qint64(_item->_size); // on disk now, and counted there
    if (!result.renamed && result.targetExists) {
        propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftFailure, tr("File has changed since discovery"));
        return;
    }
    if (!result.renamed) {
        renameFailed(result.error, false);
        return;
    }
    if (result.recordStepRan && !result.recorded) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    _recordedByFileWork = result.recorded;
    inPlace(result.size, result.haveStat ? result.inode : 0, false);
}

void PropagateDownloadFile::renameFailed(const QString &error, bool isConflict)
{
    const QString fn = propagator()->getFilePath(_item->_file);
    qCWarning(lcPropagateDownload) << QStringLiteral("Rename failed: %1 => %2").arg(_tmpFile.fileName(), fn);
    if (isConflict) {
        // The local file is already under its conflict name; the next run must not take the
        // missing file for a local removal.
        propagator()->_journal->deleteFileRecord(_item->_file);
        propagator()->_journal->commit(QStringLiteral("download finished"));
    }
    if (FileSystem::isFileLocked(fn))
        emit propagator()->seenLockedFile(fn);
    else
        propagator()->_anotherSyncNeeded = true;
    done(SyncFileItem::SoftFailure, error);
}

void PropagateDownloadFile::inPlace(quint64 size, quint64 inode, bool isConflict)
{
    FileSystem::setFileHidden(propagator()->getFilePath(_item->_file), false);
    _item->_size = size;
    _renamedInode = inode;
    if (_conflictRecord.isValid())
        propagator()->_journal->setConflictRecord(_conflictRecord);
    updateMetadata(isConflict);
}

void PropagateDownloadFile::updateMetadata(bool isConflict)
{
    const QString fn = propagator()->getFilePath(_item->_file);
    SyncJournalDb *journal = propagator()->_journal;
    if (!std::exchange(_recordedByFileWork, false)) {
        const SyncJournalFileRecord record = _renamedInode ? _item->toSyncJournalFileRecord(_renamedInode)
                                                           : _item->toSyncJournalFileRecordWithInode(fn);
        if (!journal->setFileRecord(record)) {
            done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
            return;
        }
    }
    clearDownloadInfo();
    // The file is complete: partial copies of killed runs under other names are of no more use.
    removeStaleDownloadTmpFiles(propagator()->_localDir, _item->_file, QString(), &propagator()->_downloadTmpFiles);

    const qint64 duration = _stopwatch.isValid() ? _stopwatch.elapsed() : 0;
    if (isLikelyFinishedQuickly() && duration > 5 * 1000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << duration << "msec for"
                                       << qint64(_item->_size) - _resumeStart << "bytes for" << _item->_file;
    }

    const bool recall = isRecall();
    if (!isConflict && !recall) {
        // The record goes to disk with a group of others. A crash before that commit leaves the
        // file on both sides without a record; the next run finds the contents equal and only
        // records it.
        propagator()->completeAfterGroupCommit(this, SyncFileItem::Succeeded);
        return;
    }
    // A conflict copy is recorded at once; a recall list acts on the journal as it is on disk.
    if (!commitJournalOrFail(QStringLiteral("download file start2")))
        return;
    done(isConflict ? SyncFileItem::Conflicted : SyncFileItem::Succeeded);
    if (recall)
        handleRecallFile(fn, propagator()->_localDir, *journal);
}

bool PropagateDownloadFile::recordedByFileWork() const
{
    return _item->_instruction == INST_NEW && !_deleteExistingFolder && !_conflictRecord.isValid() && !isRecall();
}

bool PropagateDownloadFile::isRecall() const
{
    return !_item->_remotePerm.hasPermission(RemotePermissions::IsShared) && isRecallFile(_item->_file);
}

bool PropagateDownloadFile::isRecallFile(const QString &path)
{
    // Asked a few times for every download: no string is built for the answer.
    const QLatin1String name(kRecallFileName);
    return path.endsWith(name)
        && (path.size() == name.size() || path.at(path.size() - name.size() - 1) == QLatin1Char('/'));
}

QString PropagateDownloadFile::makeRecallFileName(const QString &fn)
{
    QString recallFileName(fn);
    const int slashLocation = recallFileName.lastIndexOf(QLatin1Char('/'));
    int dotLocation = recallFileName.lastIndexOf(QLatin1Char('.'));
    // A leading "." starts a name, not an extension.
    if (dotLocation <= slashLocation + 1)
        dotLocation = recallFileName.size();

    const QString timeString = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    recallFileName.insert(dotLocation, QLatin1String("_.sys.admin#recall#-") + timeString);
    return recallFileName;
}

void PropagateDownloadFile::handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal)
{
    qCDebug(lcPropagateDownload) << "handleRecallFile: " << filePath;

    FileSystem::setFileHidden(filePath, true);

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateDownload) << "Could not open recall file" << file.errorString();
        return;
    }
    const QString baseDir = QFileInfo(filePath).absolutePath();
    const QString canonicalRoot = QFileInfo(folderPath).canonicalFilePath();

    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        if (line.isEmpty())
            continue;

        const QString recalledFile = QDir::cleanPath(QDir(baseDir).filePath(QString::fromLatin1(line)));
        // The list comes from the server: it may only name files inside its own folder of the
        // sync folder, reached without a symbolic link on the way.
        const QFileInfo recalledInfo(recalledFile);
        const QString canonicalDir = QFileInfo(recalledInfo.absolutePath()).canonicalFilePath();
        if (!isInside(recalledFile, folderPath) || !isInside(recalledFile, baseDir) || recalledInfo.isSymLink()
            || !recalledInfo.isFile() || canonicalRoot.isEmpty()
            || (canonicalDir != canonicalRoot && !isInside(canonicalDir, canonicalRoot))) {
            qCWarning(lcPropagateDownload) << "Ignoring recall of " << recalledFile;
            continue;
        }

        const QString localRecalledFile
            = recalledFile.mid(folderPath.endsWith(QLatin1Char('/')) ? folderPath.size() : folderPath.size() + 1);
        SyncJournalFileRecord record;
        if (!journal.getFileRecord(localRecalledFile, &record) || !record.isValid()) {
            qCWarning(lcPropagateDownload) << "No db entry for recall of" << localRecalledFile;
            continue;
        }

        qCInfo(lcPropagateDownload) << "Recalling" << localRecalledFile << "Checksum:" << record._checksumHeader;

        const QString targetPath = makeRecallFileName(recalledFile);
        qCDebug(lcPropagateDownload) << "Copy recall file: " << recalledFile << " -> " << targetPath;
        QFile::remove(targetPath);
        if (!QFile::copy(recalledFile, targetPath))
            qCWarning(lcPropagateDownload) << "Could not copy recalled file" << recalledFile << "to" << targetPath;
    }
}

}
