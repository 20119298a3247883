/*
 * Uploads a file in chunks over WebDAV: chunks are PUT one after another into a folder named after
 * a transfer id, then a MOVE of that folder's ".file" joins them at the target path.
 * doStartUpload() either resumes a recorded transfer, trusting what a listing finds on the server,
 * or begins a new one with an MKCOL. After that startNextChunk() drives everything, called again
 * as each reply arrives, until no bytes are left. _sent and _currentChunk hold the position, the
 * journal keeps the transfer id across runs, and the propagator's _activeJobList must hold this
 * job once while it waits for a reply or for checksums.
 */
#include "propagateuploadng.h"

#include "account.h"
#include "asserts.h"
#include "checksums.h"
#include "filesystem.h"
#include "lscoljob.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateremotemove.h"
#include "syncjournaldb.h"
#include "uploadchecksums.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

namespace Brelo {

// With transfer id 4242, chunk 7 gives ".../uploads/<user>/4242/00000007"; a negative number gives
// the folder itself, which is what the listing, MKCOL and whole-transfer DELETE requests address.
QUrl PropagateUploadFileNG::chunkUrl(int chunk)
{
    QString path = QLatin1String("remote.php/dav/uploads/") + propagator()->account()->davUser() + QLatin1Char('/')
        + QString::number(_transferId);
    if (chunk >= 0) {
        // Eight digits keep the chunks in order when the server sorts the names.
        path += QLatin1Char('/') + QStringLiteral("%1").arg(chunk, 8, 10, QLatin1Char('0'));
    }
    return Utility::concatUrlPath(propagator()->account()->url(), path);
}

// Built from _fileToUpload._file, the name to be stored on the server, whereas the journal records
// in this class are keyed by _item->_file.
QString PropagateUploadFileNG::targetPath() const
{
    return PropagateRemoteMove::serverPath(propagator()->account(), propagator()->_remoteFolder, _fileToUpload._file);
}

// Moves halfway from the size just sent to the size that would have taken targetMsec at the
// measured speed, so one odd timing does not swing it fully. For example, 10,000,000 bytes in
// 20,000 ms with a 60,000 ms target predicts 30,000,000 and returns 20,000,000. msec must not be
// zero. The minimum is applied last, so it wins if the bounds cross.
quint64 PropagateUploadFileNG::adaptedChunkSize(
    quint64 chunkSize, quint64 msec, quint64 targetMsec, quint64 minSize, quint64 maxSize)
{
    const quint64 predicted = chunkSize * targetMsec / msec;
    quint64 next = (chunkSize + predicted) / 2;
    next = qMin(next, maxSize);
    next = qMax(next, minSize);
    return next;
}

// The result has the form <destination> ([etag]). Naming the destination ties the condition to the
// target file; an untagged condition would be tested against the MOVE's source.
QByteArray PropagateUploadFileNG::ifHeader(const QString &targetPath, const QByteArray &ifMatch)
{
    return "<" + MoveJob::encodedDestination(targetPath) + "> ([" + ifMatch + "])";
}

// Joins the active list once, and both ways out of here rely on that entry: the listing's slots
// and startNewUpload() expect to find it.
void PropagateUploadFileNG::doStartUpload()
{
    VerdanePropagator *p = propagator();
    p->_activeJobList.append(this);

    // Checksums may be computed while chunks are already travelling. If they are ready now, the
    // slot is still queued rather than called, so it runs after the transfer below has been set
    // up.
    if (_checksums) {
        if (_checksums->isReady())
            QMetaObject::invokeMethod(this, &PropagateUploadFileNG::slotChecksumsReady, Qt::QueuedConnection);
        else
            connect(_checksums.data(), &UploadChecksums::ready, this, &PropagateUploadFileNG::slotChecksumsReady);
    }

    const SyncJournalDb::UploadInfo progressInfo = p->_journal->getUploadInfo(_item->_file);
    if (progressInfo._valid && progressInfo._transferid != 0) {
        _transferId = progressInfo._transferid;
        // Records without a size (older ones) are judged by the modification time alone.
        if (progressInfo._modtime == _item->_modtime
            && (progressInfo._size == 0 || quint64(progressInfo._size) == _fileToUpload._size)) {
            // The chunks' checksum is compared with the file's once that is known: the file is
            // hashed while the missing chunks go.
            _resumedChecksum = progressInfo._contentChecksum;
            // The size of each chunk is requested because resuming derives the file offset from
            // the sum of the sizes; chunk sizes vary, so the count alone would not give it.
            auto *job = new LsColJob(p->account(), chunkUrl(), this);
            _jobs.append(job);
            job->setProperties({ "resourcetype", "getcontentlength" });
            connect(job, &LsColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotPropfindFinished);
            connect(job, &LsColJob::finishedWithError, this, &PropagateUploadFileNG::slotPropfindFinishedWithError);
            connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
            connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
            job->start();
            return;
        }
        // The file changed since those chunks were sent: they are of no use.
        auto *job = new DeleteJob(p->account(), chunkUrl(), this);
        // Nothing waits for this DELETE: the new transfer gets its own id and folder, and
        // startNewUpload() overwrites the journal record that named the old one.
        job->start();
    }
    startNewUpload();
}

// Collects the numbered chunks of the listing by their number, so "00000003" is stored under 3.
// Names that are not plain numbers, or do not fit an int, are ignored. The server's own spelling
// is kept for a later DELETE.
void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    if (name == chunkUrl().path(QUrl::FullyDecoded))
        return; // the folder itself
    const QString chunkName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    bool ok = false;
    const uint chunkId = chunkName.toUInt(&ok);
    if (ok && chunkId <= uint(std::numeric_limits<int>::max())) {
        ServerChunkInfo chunkInfo;
        chunkInfo.size = properties.value(QStringLiteral("getcontentlength")).toULongLong();
        chunkInfo.name = chunkName;
        _serverChunks[int(chunkId)] = chunkInfo;
    }
}

// Finds where to continue: the unbroken run of chunks from 0 counts as sent, anything behind a gap
// is deleted. With chunks 0, 1 and 3 present, _sent becomes the size of 0 plus 1, the next chunk
// is 2, and 3 is removed.
void PropagateUploadFileNG::slotPropfindFinished()
{
    auto *job = qobject_cast<LsColJob *>(sender());
    // The listing has to be out of _jobs before any DELETE is added, since slotDeleteJobFinished()
    // takes an empty _jobs to mean that the last DELETE has answered.
    slotJobDestroyed(job); // leaves the jobs in transit
    VerdanePropagator *p = propagator();
    p->_activeJobList.removeOne(this);

    _currentChunk = 0;
    _sent = 0;
    while (_serverChunks.contains(_currentChunk)) {
        _sent += _serverChunks.value(_currentChunk).size;
        _serverChunks.remove(_currentChunk);
        ++_currentChunk;
    }

    // More bytes than the file has cannot belong to it. Leaving here also keeps the ENFORCE in
    // startNextChunk() from firing. The active entry removed above is put back because
    // startNewUpload() asserts exactly one.
    if (_sent > _fileToUpload._size) {
        qCCritical(lcPropagateUpload) << "Inconsistency while resuming " << _item->_file << ": the size on the server ("
                                      << _sent << ") is bigger than the size of the file (" << _fileToUpload._size
                                      << ")";
        p->_activeJobList.append(this);
        startNewUpload();
        return;
    }

    qCInfo(lcPropagateUpload) << "Resuming " << _item->_file << " from chunk " << _currentChunk << "; sent =" << _sent;

    // Chunk sizes change between uploads, so a chunk left behind the gap would not line up with
    // the bytes sent from here on. The upload continues in slotDeleteJobFinished() once these are
    // gone.
    if (!_serverChunks.isEmpty()) {
        qCInfo(lcPropagateUpload) << "To Delete" << _serverChunks.keys();
        p->_activeJobList.append(this);
        _removeJobError = false;
        for (auto it = _serverChunks.constBegin(); it != _serverChunks.constEnd(); ++it) {
            auto *del = new DeleteJob(p->account(), Utility::concatUrlPath(chunkUrl(), it->name), this);
            connect(del, &DeleteJob::finishedSignal, this, &PropagateUploadFileNG::slotDeleteJobFinished);
            _jobs.append(del);
            del->start();
        }
        _serverChunks.clear();
        return;
    }
    startNextChunk();
}

// Only a fatal error ends the item. Otherwise the active entry is left in place, as
// startNewUpload() needs it.
void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    auto *job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    QNetworkReply::NetworkError err = job->reply() ? job->reply()->error() : QNetworkReply::UnknownNetworkError;
    const int httpStatus = job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const SyncFileItem::Status status = classifyReplyError(err, httpStatus, &propagator()->_anotherSyncNeeded);
    if (status == SyncFileItem::FatalFailure) {
        propagator()->_activeJobList.removeOne(this);
        abortWithError(status, job->errorStringParsingBody());
        return;
    }
    // The folder is gone or unreadable: start over (it stays on the server).
    startNewUpload();
}

// Runs once for each leftover chunk; only the last reply goes on, either to the next chunk or, if
// a deletion failed, to a new transfer.
void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto *job = qobject_cast<DeleteJob *>(sender());
    ASSERT(job);
    _jobs.removeAll(job);

    QNetworkReply::NetworkError err = job->reply() ? job->reply()->error() : QNetworkReply::ProtocolFailure;
    // A chunk that is already missing is as good as deleted, so "not found" does not count as a
    // failure.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const int httpStatus
            = job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        const SyncFileItem::Status status = classifyReplyError(err, httpStatus);
        if (status == SyncFileItem::FatalFailure) {
            abortWithError(status, job->reply() ? job->errorString() : job->refusalReason());
            return;
        }
        qCWarning(lcPropagateUpload) << "DeleteJob errored out" << job->errorString()
                                     << (job->reply() ? job->reply()->url() : QUrl());
        _removeJobError = true;
    }

    if (!_jobs.isEmpty())
        return; // wait for the other DELETEs

    if (_removeJobError) {
        // Some chunk behind a gap could not go: a fresh transfer avoids it.
        startNewUpload();
        return;
    }
    // The entry is dropped here and not on the way to startNewUpload(), because startNextChunk()
    // adds its own while startNewUpload() expects one to be there already.
    propagator()->_activeJobList.removeOne(this);
    startNextChunk();
}

// Resets the position, records a new transfer in the journal and creates its folder. The caller
// must have this job on the active list exactly once; slotMkColFinished() takes it off.
void PropagateUploadFileNG::startNewUpload()
{
    VerdanePropagator *p = propagator();
    ASSERT(p->_activeJobList.count(this) == 1);

    // The random value is mixed with the file's time, name and size, so that two uploads are
    // unlikely to share a folder.
    _transferId = uint(QRandomGenerator::global()->generate()) ^ uint(_item->_modtime) ^ qHash(_fileToUpload._file, 0)
        ^ (uint(_fileToUpload._size) << 16);
    _sent = 0;
    _currentChunk = 0;
    // Both must be cleared: the new folder holds no earlier chunks, and a flag left set would make
    // startNextChunk() start over again and again.
    _resumedChecksum.clear();
    _chunksOfOtherContent = false;
    p->reportProgress(*_item, 0);

    // Written before the folder is requested, so a run that is cut short can find the chunks
    // again. Time and size are what doStartUpload() later compares to decide whether they still
    // fit the file.
    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._transferid = _transferId;
    pi._modtime = _item->_modtime;
    pi._size = qint64(_fileToUpload._size);
    // Still being computed, it is recorded once known (slotChecksumsReady).
    pi._contentChecksum = _checksums ? _checksums->contentHeader() : _item->checksumHeader().toByteArray();
    p->_journal->setUploadInfo(_item->_file, pi);
    p->_journal->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers["Velk-Total-Length"] = QByteArray::number(_fileToUpload._size);
    auto *job = new MkColJob(p->account(), chunkUrl(), headers, this);
    connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this,
        &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileNG::slotMkColFinished(QNetworkReply::NetworkError)
{
    VerdanePropagator *p = propagator();
    p->_activeJobList.removeOne(this);
    auto *job = qobject_cast<MkColJob *>(sender());
    ASSERT(job);
    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    _item->_httpErrorCode = quint16(httpStatus);

    // Only 201 confirms that the folder was created. Any other success code has no network error
    // to classify, so it is set to an item failure by hand.
    if (err != QNetworkReply::NoError || httpStatus != 201) {
        SyncFileItem::Status status = classifyReplyError(err, httpStatus, &p->_anotherSyncNeeded);
        if (err == QNetworkReply::NoError)
            status = SyncFileItem::ItemFailure; // a success other than 201
        abortWithError(status, job->errorStringParsingBody());
        return;
    }
    startNextChunk();
}

// The central step: sends the next chunk, waits for checksums, or joins the chunks when nothing is
// left. Callers must have taken this job off the active list first, since each path that starts a
// request or waits adds it again. With a 25 MB file and a steady 10 MB chunk size, calls send 10,
// 10 and 5 MB, and the fourth finds 0 left and issues the MOVE.
void PropagateUploadFileNG::startNextChunk()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadRelaxed())
        return;

    if (_chunksOfOtherContent) {
        // The chunks kept from an earlier run were read from other content: joining them
        // with the checksum of the file now would only be refused.
        qCInfo(lcPropagateUpload) << "The chunks of" << _item->_file << "on the server are of other content;"
                                  << "the upload starts over";
        // The DELETE of the old folder is addressed before startNewUpload() replaces _transferId;
        // afterwards chunkUrl() would point to the new folder.
        auto *del = new DeleteJob(p->account(), chunkUrl(), this);
        del->start();
        p->_activeJobList.append(this);
        startNewUpload();
        return;
    }

    const quint64 fileSize = _fileToUpload._size;
    ENFORCE(fileSize >= _sent, "Sent data exceeds file size");

    _currentChunkSize = qMin(quint64(p->_chunkSize), fileSize - _sent);

    if (_currentChunkSize == 0) {
        // The MOVE carries the checksum, so it cannot go before that is known. The job stays on
        // the active list while idle, and slotChecksumsReady() takes it off and calls this method
        // again.
        if (_checksums && !_checksums->isReady()) {
            _waitingForChecksums = true;
            p->_activeJobList.append(this);
            return;
        }
        // Every byte is on the server. Joining them is only right for the file they were
        // read from: a file changed since then would be stored with mixed contents.
        if (localFileChangedSinceDiscovery() || !FileSystem::fileExists(p->getFilePath(_item->_file))) {
            p->_anotherSyncNeeded = true;
            abortWithError(SyncFileItem::SoftFailure, tr("Local file changed during sync."));
            return;
        }

        // From here on slotPutFinished() ignores late replies and slotChecksumsReady() no longer
        // updates the journal record.
        _finished = true;
        QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::headers();
        // The etag condition is taken out of the ordinary headers and sent as an "If" header
        // instead, because If-Match on a MOVE would apply to the source, not to the file being
        // replaced.
        const QByteArray ifMatch = headers.take("If-Match");
        // On a MOVE the precondition would be taken for the chunk folder's file, which exists.
        headers.remove("If-None-Match");
        const QString destination = targetPath();
        if (!ifMatch.isEmpty())
            headers["If"] = ifHeader(destination, ifMatch);
        if (!_transmissionChecksumHeader.isEmpty()) {
            qCInfo(lcPropagateUpload) << destination << _transmissionChecksumHeader;
            headers["Velk-Checksum"] = _transmissionChecksumHeader;
        }
        headers["Velk-Total-Length"] = QByteArray::number(fileSize);

        auto *job = new MoveJob(
            p->account(), Utility::concatUrlPath(chunkUrl(), QStringLiteral("/.file")), destination, headers, this);
        _jobs.append(job);
        connect(job, &MoveJob::finishedSignal, this, &PropagateUploadFileNG::slotMoveJobFinished);
        connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
        p->_activeJobList.append(this);
        adjustLastJobTimeout(job, fileSize);
        job->start();
        return;
    }

    auto device = std::make_unique<UploadDevice>(&p->_bandwidthManager);
    const QString fileName = _fileToUpload._path;
    // Opens just the part of the file from _sent that this chunk covers. A file that cannot be
    // read now is a soft failure, and a locked one is also reported through seenLockedFile.
    if (!device->prepareAndOpen(fileName, qint64(_sent), qint64(_currentChunkSize))) {
        qCWarning(lcPropagateUpload) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(fileName))
            emit p->seenLockedFile(fileName);
        abortWithError(SyncFileItem::SoftFailure, device->errorString());
        return;
    }

    QMap<QByteArray, QByteArray> headers;
    headers["Velk-Chunk-Offset"] = QByteArray::number(_sent);
    // The chunk counts as sent from the moment it starts, after its offset went into the header.
    // slotUploadProgress() corrects for this.
    _sent += _currentChunkSize;

    // The raw pointer is taken before ownership moves into the job, as it is still needed to
    // connect the progress signal.
    UploadDevice *devicePtr = device.get();
    auto *job = new PUTFileJob(p->account(), chunkUrl(_currentChunk), std::move(device), headers, _currentChunk, this);
    _jobs.append(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileNG::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
    p->_activeJobList.append(this);
    _currentChunk++;
}

// Handles one chunk's reply: adapts the chunk size, checks that the local file is still the same,
// resets the error records and goes on to the next step.
void PropagateUploadFileNG::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    ASSERT(job);
    slotJobDestroyed(job);
    VerdanePropagator *p = propagator();
    p->_activeJobList.removeOne(this);

    if (_finished)
        return; // a late reply after the upload ended

    QNetworkReply::NetworkError err = job->reply() ? job->reply()->error() : QNetworkReply::UnknownNetworkError;
    if (err != QNetworkReply::NoError) {
        _item->_httpErrorCode
            = quint16(job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
        commonErrorHandling(job);
        return;
    }

    ENFORCE(_sent <= _fileToUpload._size, "can't send more than size");

    // A target of zero or less leaves the chunk size alone. The new size is stored in the
    // propagator, not in this job, so it outlasts this file.
    const qint64 targetDuration = p->syncOptions()._targetChunkUploadDuration;
    if (targetDuration > 0) {
        // One millisecond is added so that a chunk finished within the first millisecond does not
        // cause a division by zero.
        const quint64 msec = quint64(job->msSinceStart()) + 1;
        const SyncOptions &options = p->syncOptions();
        const quint64 predicted = _currentChunkSize * quint64(targetDuration) / msec;
        const quint64 next = adaptedChunkSize(
            _currentChunkSize, msec, quint64(targetDuration), options._minChunkSize, options._maxChunkSize);
        p->_chunkSize = qint64(next);
        qCInfo(lcPropagateUpload) << "Chunked upload of" << _currentChunkSize << "bytes took" << msec
                                  << "ms, desired is" << targetDuration << "ms, expected good chunk size is"
                                  << predicted << "bytes and nudged next chunk size to " << next << "bytes";
    }

    const bool finished = _sent == _fileToUpload._size;

    const QString fullFilePath = p->getFilePath(_item->_file);
    // A file that vanished or changed ends the upload at once while chunks are missing. After the
    // last chunk only another sync is requested here, and startNextChunk() makes the final check
    // before joining.
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!finished) {
            abortWithError(SyncFileItem::SoftFailure, tr("The local file was removed during sync."));
            return;
        }
        p->_anotherSyncNeeded = true;
    } else if (!FileSystem::verifyFileUnchanged(fullFilePath, qint64(_item->_size), time_t(_item->_modtime))) {
        p->_anotherSyncNeeded = true;
        if (!finished) {
            abortWithError(SyncFileItem::SoftFailure, tr("Local file changed during sync."));
            return;
        }
    }

    // A stored chunk is progress, so earlier failures no longer count: the blacklist entry goes
    // and the error count returns to 0. The record is read back first so that its transfer id and
    // checksum survive.
    if (!finished) {
        if (_item->_hasBlacklistEntry) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }
        SyncJournalDb::UploadInfo pi = p->_journal->getUploadInfo(_item->_file);
        pi._errorCount = 0;
        p->_journal->setUploadInfo(_item->_file, pi);
        p->_journal->commit(QStringLiteral("Upload info"));
    }
    startNextChunk();
}

// Ends the upload: the item is finalized only if the MOVE returned 201 or 204 together with a file
// id and an etag. Without a reply, the job's refusalReason() gives the message.
void PropagateUploadFileNG::slotMoveJobFinished()
{
    VerdanePropagator *p = propagator();
    p->_activeJobList.removeOne(this);
    auto *job = qobject_cast<MoveJob *>(sender());
    ASSERT(job);
    slotJobDestroyed(job);

    QNetworkReply *reply = job->reply();
    if (!reply) {
        abortWithError(SyncFileItem::ItemFailure, job->refusalReason());
        return;
    }
    const QNetworkReply::NetworkError err = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = quint16(httpStatus);

    if (err != QNetworkReply::NoError) {
        if (httpStatus == 400) {
            // The joined chunks do not match the file (its checksum or its length): kept, they
            // would be joined again on every resume.
            qCInfo(lcPropagateUpload) << "The server refused to join the chunks of" << _item->_file
                                      << "; they are dropped";
            // The record is overwritten with an empty one first, so the next attempt does not
            // resume chunks whose deletion has only just been requested.
            p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
            p->_journal->commit(QStringLiteral("Upload info"));
            auto *del = new DeleteJob(p->account(), chunkUrl(), this);
            del->start();
        }
        commonErrorHandling(job);
        return;
    }
    if (httpStatus != 201 && httpStatus != 204) {
        abortWithError(SyncFileItem::ItemFailure, tr("Unexpected return code from server (%1)").arg(httpStatus));
        return;
    }

    const QByteArray fid = reply->rawHeader("Velk-FileID");
    if (fid.isEmpty()) {
        qCWarning(lcPropagateUpload) << "Server did not return a Velk-FileID" << _item->_file;
        abortWithError(SyncFileItem::ItemFailure, tr("Missing File ID from server"));
        return;
    }
    // A different id is logged but accepted; the item takes over the one the server returned.
    if (!_item->fileId().isEmpty() && _item->fileId() != fid)
        qCWarning(lcPropagateUpload) << "File ID changed!" << _item->fileId() << fid;
    _item->setFileId(fid);
    _item->setEtag(getEtagFromReply(reply));
    if (_item->etag().isEmpty()) {
        qCWarning(lcPropagateUpload) << "Server did not return an ETAG" << _item->_file;
        abortWithError(SyncFileItem::ItemFailure, tr("Missing ETag from server"));
        return;
    }
    _item->setResponseTimeStamp(job->responseTimestamp());
    finalize();
}

// Takes over the finished checksums, compares them with those of the resumed chunks, and wakes the
// upload if it was waiting for them. It can arrive while a chunk is in flight.
void PropagateUploadFileNG::slotChecksumsReady()
{
    takeChecksums();
    const QByteArray content = _item->checksumHeader();
    SyncJournalDb *journal = propagator()->_journal;
    // Only headers of the same checksum type can be compared. A mismatch just sets a flag, and the
    // next startNextChunk() drops the chunks, so a PUT in progress is not disturbed.
    if (!_resumedChecksum.isEmpty() && !content.isEmpty()
        && parseChecksumHeaderType(_resumedChecksum) == parseChecksumHeaderType(content)
        && _resumedChecksum != content) {
        _chunksOfOtherContent = true;
    } else if (!content.isEmpty() && !_finished) {
        // A resume after a crash can then tell whether the chunks are of this content.
        SyncJournalDb::UploadInfo pi = journal->getUploadInfo(_item->_file);
        // The transfer id must match, so that the checksum is never attached to the record of some
        // other transfer.
        if (pi._valid && pi._transferid == _transferId && pi._contentChecksum != content) {
            pi._contentChecksum = content;
            journal->setUploadInfo(_item->_file, pi);
            journal->commit(QStringLiteral("Upload info"));
        }
    }
    // While chunks are still going out, the next reply continues the upload; starting a chunk here
    // as well would put two in flight.
    if (!_waitingForChecksums)
        return;
    _waitingForChecksums = false;
    propagator()->_activeJobList.removeOne(this);
    startNextChunk();
}

void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return; // a reset, not progress
    // _sent already includes the whole running chunk, so its unsent part is subtracted: with _sent
    // at 30 MB and 4 of 10 MB transferred, 24 MB is reported.
    propagator()->reportProgress(*_item, quint64(qint64(_sent) + sent - total));
}

// A MOVE spared by a deferred abort still ends in slotMoveJobFinished(), which records the new
// file id and etag.
void PropagateUploadFileNG::abort(PropagatorJob::AbortType abortType)
{
    abortNetworkJobs(abortType, [abortType](AbstractNetworkJob *job) {
        // A deferred abort lets the assembly finish: the file is complete on the server then.
        return abortType != Deferred || !qobject_cast<MoveJob *>(job);
    });
}

}
