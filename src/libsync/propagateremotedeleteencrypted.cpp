#include "propagateremotedeleteencrypted.h"

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderqueue.h"
#include "foldermetadata.h"
#include "verdanepropagator.h"

namespace Brelo {

Q_LOGGING_CATEGORY(PROPAGATE_REMOVE_ENCRYPTED, "pellarin.sync.propagator.remove.encrypted")

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(
    VerdanePropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{
}

PropagateRemoteDeleteEncrypted::~PropagateRemoteDeleteEncrypted()
{
    releaseQueue();
}

void PropagateRemoteDeleteEncrypted::start()
{
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Folder is encrypted, let's get the Id from it.";
    const QString folder = EncryptedFolderQueue::folderPath(_propagator->_remoteFolder, _item->_file);
    _queueKey = EncryptedFolderQueue::keyFor(_propagator, folder);
    EncryptedFolderQueue::acquire(_queueKey, this, [this, folder]() {
        _queueHeld = true;
        EncryptedFolderQueue::fetchFolderId(
            _propagator, folder, this,
            [this](const QByteArray &id) {
                qCDebug(PROPAGATE_REMOVE_ENCRYPTED)
                    << "Received id of folder, trying to lock it so we can prepare the metadata";
                slotTryLock(id);
            },
            [this]() { taskFailed(); });
    });
}

void PropagateRemoteDeleteEncrypted::slotTryLock(const QByteArray &folderId)
{
    auto *job = new LockEncryptFolderApiJob(_propagator->account(), folderId, this);
    connect(job, &LockEncryptFolderApiJob::success, this, &PropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token)
{
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Folder id" << fileId << "Locked Successfully for Upload, Fetching Metadata";
    _folderLocked = true;
    _folderToken = token;
    _folderId = fileId;

    auto *job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this,
        &PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Metadata Received, Preparing it for the new file.";
    FolderMetadata metadata(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
    if (!metadata.isComplete()) {
        taskFailed();
        return;
    }
    const QString serverName = _item->_encryptedFileName.mid(_item->_encryptedFileName.lastIndexOf(QLatin1Char('/')) + 1);
    if (!metadata.removeEncryptedFileNamed(serverName)) {
        // Nothing names the file: the metadata is in line with its removal already.
        _metadataInLine = true;
        unlockFolder();
        return;
    }
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Metadata updated, sending to the server.";
    const QByteArray document = metadata.encryptedMetadata();
    if (document.isEmpty()) {
        taskFailed();
        return;
    }
    auto *job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken);
    connect(job, &UpdateMetadataApiJob::success, this, [this](const QByteArray &) {
        _metadataInLine = true;
        unlockFolder();
    });
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void PropagateRemoteDeleteEncrypted::unlockFolder()
{
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Unlocking folder" << _folderId;
    ++_unlockAttempts;
    auto *job = new UnlockEncryptFolderApiJob(_propagator->account(), _folderId, _folderToken, this);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &) {
        qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Folder successfully unlocked" << _folderId;
        _folderLocked = false;
        end(_metadataInLine);
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void PropagateRemoteDeleteEncrypted::taskFailed()
{
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Task failed of job" << sender();
    if (_folderLocked && _unlockAttempts < kUnlockAttempts) {
        unlockFolder();
        return;
    }
    end(_metadataInLine);
}

void PropagateRemoteDeleteEncrypted::end(bool success)
{
    if (_ended)
        return;
    _ended = true;
    releaseQueue();
    emit finished(success);
}

void PropagateRemoteDeleteEncrypted::releaseQueue()
{
    if (!_queueHeld)
        return;
    _queueHeld = false;
    EncryptedFolderQueue::release(_queueKey);
}

}
