/*
 * Sends a file as one PUT, or as numbered chunk PUTs that the server assembles once the last one
 * is in. doStartUpload picks the chunk count and the start point, startNextChunk sends, and
 * slotPutFinished reads each reply and either sends on or ends the item. _currentChunk counts the
 * chunks started in this run; adding _startChunk, modulo _chunkCount, gives the chunk's number in
 * the file. An ETag in a reply means the server has the whole file, while a chunk acknowledged
 * without one moves the resume point in the journal.
 */
#include "propagateupload.h"

#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "capabilities.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QNetworkReply>
#include <QRandomGenerator>

#include <cmath>

namespace Brelo {

PropagateUploadFileV1::PropagateUploadFileV1(VerdanePropagator *propagator, const SyncFileItemPtr &item)
    : PropagateUploadFileCommon(propagator, item)
{
}

qint64 PropagateUploadFileV1::chunkSize() const
{
    return qint64(propagator()->syncOptions()._initialChunkSize);
}

void PropagateUploadFileV1::doStartUpload()
{
    const qint64 fileSize = qint64(_fileToUpload._size);
    // Rounds up: 25 MB in chunks of 10 MB gives 3, while an empty file gives 0 and still goes out
    // as a single plain PUT.
    _chunkCount = int(std::ceil(fileSize / double(chunkSize())));
    _startChunk = 0;
    _transferId
        = uint(QRandomGenerator::global()->generate()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16);

    SyncJournalDb *journal = propagator()->_journal;
    const SyncJournalDb::UploadInfo progressInfo = journal->getUploadInfo(_item->_file);

    // Resuming needs the same modification time and the id of a chunked transfer. A checksum
    // missing on either side does not prevent it; two that differ do, because the chunks already
    // sent would belong to other content.
    if (progressInfo._valid && progressInfo._transferid != 0 && progressInfo._modtime == _item->_modtime
        && (progressInfo._contentChecksum == _item->checksumHeader() || progressInfo._contentChecksum.isEmpty()
            || _item->checksumHeader().isEmpty())) {
        _startChunk = progressInfo._chunk;
        _transferId = progressInfo._transferid;
        qCInfo(lcPropagateUpload) << _item->_file << ": Resuming from chunk " << _startChunk;
    } else if (_chunkCount <= 1 && !_item->checksumHeader().isEmpty()) {
        // The content checksum of a plain upload is kept, so that a later run can tell whether
        // the interrupted upload was of the same content. It goes to disk with the run's next
        // commit: a commit of its own for every small file cost more than sending the file, and
        // left the journal without a transaction, so that every later record was a commit too.
        SyncJournalDb::UploadInfo pi;
        pi._valid = true;
        pi._chunk = 0;
        // The id 0 marks a plain upload: the resume test above rejects it, so this record never
        // yields a start chunk.
        pi._transferid = 0;
        pi._modtime = _item->_modtime;
        pi._errorCount = 0;
        pi._contentChecksum = _item->checksumHeader();
        journal->setUploadInfo(_item->_file, pi);
    }

    _currentChunk = 0;
    propagator()->reportProgress(*_item, 0);
    startNextChunk();
}

// The server's capability has the first say, then the environment variable, then the server
// version. A value other than "false" or "0" turns parallel chunks on even for a server older than
// 8.0.3.
bool PropagateUploadFileV1::parallelChunksAllowed() const
{
    const AccountPtr account = propagator()->account();
    if (account->capabilities().chunkingParallelUploadDisabled())
        return false;
    const QByteArray env = qgetenv("VERDANE_PARALLEL_CHUNK");
    if (!env.isEmpty())
        return env != "false" && env != "0";
    return account->serverVersionInt() >= Account::makeServerVersion(8, 0, 3);
}

void PropagateUploadFileV1::startNextChunk()
{
    if (propagator()->_abortRequested.loadRelaxed())
        return;

    // With 4 chunks from 0, chunks 0 to 2 may overlap, and chunk 3 waits until _jobs is empty.
    if (!_jobs.isEmpty() && _currentChunk + _startChunk >= _chunkCount - 1) {
        // The last chunk makes the server assemble the file: no other chunk may be on the way.
        return;
    }

    const qint64 fileSize = qint64(_fileToUpload._size);
    QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::headers();
    headers[QByteArrayLiteral("Velk-Total-Length")] = QByteArray::number(fileSize);
    headers[QByteArrayLiteral("Velk-Chunk-Size")] = QByteArray::number(chunkSize());

    QString path = _fileToUpload._file;
    qint64 chunkStart = 0;
    qint64 currentChunkSize = fileSize;
    bool isFinalChunk = false;
    if (_chunkCount > 1) {
        // A resumed upload wraps around to the chunks before its start: with 5 chunks and start 3
        // the order is 3, 4, 0, 1, 2. Chunks 0 to 2 go out only if the reply to chunk 4 had no
        // ETag.
        const int sendingChunk = (_currentChunk + _startChunk) % _chunkCount;
        // The chunk size is mixed into the name, so that chunks cut at another size do not share
        // names with these.
        const uint transid = _transferId ^ uint(chunkSize());
        path += QStringLiteral("-chunking-%1-%2-%3").arg(transid).arg(_chunkCount).arg(sendingChunk);
        headers[QByteArrayLiteral("Velk-Chunked")] = QByteArrayLiteral("1");

        chunkStart = chunkSize() * qint64(sendingChunk);
        currentChunkSize = chunkSize();
        if (sendingChunk == _chunkCount - 1) {
            // The last chunk holds the remainder: 25 MB in 10 MB chunks leaves 5 MB. A remainder
            // of 0, as with 20 MB, means a full chunk, not an empty one.
            currentChunkSize = fileSize % chunkSize();
            if (currentChunkSize == 0)
                currentChunkSize = chunkSize();
            isFinalChunk = true;
        }
        qCInfo(lcPropagateUpload) << "Upload chunk" << sendingChunk << "of" << _chunkCount
                                  << "transferid(remote)=" << transid;
    } else {
        isFinalChunk = true;
    }

    if (isFinalChunk && !_transmissionChecksumHeader.isEmpty())
        headers[QByteArrayLiteral("Velk-Checksum")] = _transmissionChecksumHeader;

    const QString fileName = _fileToUpload._path;
    auto device = std::make_unique<UploadDevice>(&propagator()->_bandwidthManager);
    if (!device->prepareAndOpen(fileName, chunkStart, currentChunkSize)) {
        qCWarning(lcPropagateUpload) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(fileName))
            emit propagator()->seenLockedFile(fileName);
        abortWithError(SyncFileItem::SoftFailure, device->errorString());
        return;
    }

    UploadDevice *devicePtr = device.get();
    auto *job = new PUTFileJob(
        propagator()->account(), propagator()->_remoteFolder + path, std::move(device), headers, _currentChunk, this);
    _jobs.append(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileV1::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    if (isFinalChunk)
        adjustLastJobTimeout(job, quint64(fileSize));
    job->start();
    // One entry per PUT on the way: an upload can be listed several times, and slotPutFinished
    // takes out one entry per reply.
    propagator()->_activeJobList.append(this);
    _currentChunk++;

    bool parallelChunkUpload = parallelChunksAllowed();
    if (_currentChunk + _startChunk >= _chunkCount - 1)
        parallelChunkUpload = false;

    // The free slots may go to other items now; this upload continues from slotPutFinished when a
    // reply arrives.
    if (!parallelChunkUpload) {
        propagator()->scheduleNextJob();
        return;
    }
    if (propagator()->_activeJobList.count() < propagator()->maximumActiveTransferJob()
        && _currentChunk < _chunkCount) {
        startNextChunk();
    }
    if (_currentChunk >= _chunkCount)
        propagator()->scheduleNextJob();
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    ASSERT(job);

    slotJobDestroyed(job); // the job is done even though the event loop has not deleted it yet
    propagator()->_activeJobList.removeOne(this);

    if (_finished)
        return;

    QNetworkReply *reply = job->reply();
    if (!reply) {
        abortWithError(SyncFileItem::FatalFailure, job->errorString());
        return;
    }

    _item->_httpErrorCode = quint16(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    if (reply->error() != QNetworkReply::NoError) {
        commonErrorHandling(job);
        return;
    }

    if (_item->_httpErrorCode == 202) {
        const QString path = QString::fromUtf8(reply->rawHeader("Velk-Finish-Poll"));
        if (path.isEmpty()) {
            done(SyncFileItem::ItemFailure, tr("Poll URL missing"));
            return;
        }
        // The poll job brings the result from here on; with _finished set, late chunk replies
        // leave the item alone.
        _finished = true;
        startPollJob(path);
        return;
    }

    const QByteArray etag = getEtagFromReply(reply);
    _finished = !etag.isEmpty();

    const QString fullFilePath = propagator()->getFilePath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!_finished) {
            abortWithError(SyncFileItem::SoftFailure, tr("The local file was removed during sync."));
            return;
        }
        // The file is complete on the server although it is gone here. The upload is still
        // recorded below, and the removal is left to the extra sync.
        propagator()->_anotherSyncNeeded = true;
    } else if (!FileSystem::verifyFileUnchanged(fullFilePath, qint64(_item->_size), _item->_modtime)) {
        propagator()->_anotherSyncNeeded = true;
        if (_finished) {
            // The server accepted the body: its ETag is what the next run must compare with.
            const QByteArray fid = reply->rawHeader("Velk-FileID");
            if (!fid.isEmpty())
                _item->setFileId(fid);
            _item->setEtag(etag);
            _item->setResponseTimeStamp(job->responseTimestamp());
            finalizeChangedDuringUpload();
        } else {
            abortWithError(SyncFileItem::SoftFailure, tr("Local file changed during sync."));
        }
        return;
    }

    if (!_finished) {
        // All chunks have been started, yet this reply had no ETag. One still on the way may bring
        // it; once none is left, the item fails. A plain PUT without an ETag ends here too.
        if (_currentChunk >= _chunkCount) {
            if (!_jobs.empty())
                return; // the replies still on the way decide
            done(
                SyncFileItem::ItemFailure, tr("The server did not acknowledge the last chunk. (No e-tag was present)"));
            return;
        }

        if (_item->_hasBlacklistEntry) {
            propagator()->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }

        // Resume at the first chunk that may not have arrived: a chunk still on the way counts as
        // missing.
        int currentChunk = job->chunk();
        for (AbstractNetworkJob *other : qAsConst(_jobs)) {
            if (auto *putJob = qobject_cast<PUTFileJob *>(other))
                currentChunk = qMin(currentChunk, putJob->chunk() - 1);
        }
        SyncJournalDb::UploadInfo pi;
        pi._valid = true;
        // chunk() counts from this run's start, hence _startChunk is added. If chunk 2 of 6 is
        // acknowledged while 1 is still on the way and the start is 0, qMin gives 0 and chunk 1 is
        // recorded. After the file's last chunk the result wraps to 0.
        pi._chunk = (currentChunk + _startChunk + 1) % _chunkCount;
        pi._transferid = _transferId;
        pi._modtime = _item->_modtime;
        pi._errorCount = 0;
        pi._contentChecksum = _item->checksumHeader();
        propagator()->_journal->setUploadInfo(_item->_file, pi);
        // Committed before the next chunk starts, so that the resume point survives if the run is
        // cut short.
        propagator()->_journal->commit(QStringLiteral("Upload info"));
        startNextChunk();
        return;
    }

    const QByteArray fid = reply->rawHeader("Velk-FileID");
    if (!fid.isEmpty()) {
        if (!_item->fileId().isEmpty() && _item->fileId() != fid)
            qCWarning(lcPropagateUpload) << "File ID changed!" << _item->fileId() << fid;
        _item->setFileId(fid);
    }
    _item->setEtag(etag);
    _item->setResponseTimeStamp(job->responseTimestamp());

    const QByteArray mtimeHeader = reply->rawHeader("X-Velk-MTime");
    // Without this answer the server is not known to have kept the local modification time, so the
    // item ends as a soft failure even though its content arrived.
    if (mtimeHeader != "accepted") {
        qCWarning(lcPropagateUpload) << "Server does not support X-Velk-MTime" << mtimeHeader;
        done(SyncFileItem::SoftFailure, QStringLiteral("Server does not support X-Velk-MTime"));
        return;
    }
    finalize();
}

void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return; // reported by the network layer at the end

    // Number of the chunk started last, which is also how many chunks lie before it. After a wrap
    // only the chunks started in this run count.
    int progressChunk = _currentChunk + _startChunk - 1;
    if (progressChunk >= _chunkCount)
        progressChunk = _currentChunk - 1;

    quint64 amount = quint64(progressChunk) * quint64(chunkSize());
    // A signal tells of one job only, so each job keeps its own byte count for the sum. With chunk
    // size 10 and chunks 2, 3 and 4 on the way, amount is 40 - 20 = 20 plus the bytes of all
    // three.
    sender()->setProperty("byteWritten", sent);
    if (_jobs.count() > 1) {
        amount -= quint64(_jobs.count() - 1) * quint64(chunkSize());
        for (AbstractNetworkJob *j : qAsConst(_jobs))
            amount += j->property("byteWritten").toULongLong();
    } else {
        amount += quint64(sent);
    }
    propagator()->reportProgress(*_item, amount);
}

void PropagateUploadFileV1::abort(PropagatorJob::AbortType abortType)
{
    // The callback returns false for a job that is to be left running; an immediate abort spares
    // none. The remainder is 0 once the file's last chunk has been started, as with 3 of 3 from 0.
    // Testing _chunkCount first avoids a division by zero for an empty file.
    abortNetworkJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        if (auto *putJob = qobject_cast<PUTFileJob *>(job)) {
            if (abortType == PropagatorJob::Deferred && _chunkCount > 0
                && ((_currentChunk + _startChunk) % _chunkCount) == 0 && putJob->device()->atEnd()) {
                // The whole final chunk is out: let the server finish assembling the file.
                return false;
            }
        }
        return true;
    });
}

}
