#include "encryptedmetadataedit.h"

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderqueue.h"
#include "foldermetadata.h"
#include "verdanepropagator.h"

namespace Brelo {

Q_LOGGING_CATEGORY(lcEncryptedMetadataEdit, "pellarin.sync.propagator.encryptedmetadata", QtInfoMsg)

EncryptedMetadataEdit::EncryptedMetadataEdit(
    VerdanePropagator *propagator, const QString &folderPath, Edit edit, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _folderPath(folderPath)
    , _edit(std::move(edit))
{
}

EncryptedMetadataEdit::~EncryptedMetadataEdit()
{
    releaseQueue();
}

void EncryptedMetadataEdit::start()
{
    const QString folder = _folderPath;
    _queueKey = EncryptedFolderQueue::keyFor(_propagator, folder);
    EncryptedFolderQueue::acquire(_queueKey, this, [this, folder]() {
        _queueHeld = true;
        EncryptedFolderQueue::fetchFolderId(
            _propagator, folder, this,
            [this](const QByteArray &id, int) {
                qCDebug(lcEncryptedMetadataEdit)
                    << "Received id of folder, trying to lock it so we can prepare the metadata";
                slotTryLock(id);
            },
            [this]() { taskFailed(); });
    });
}

void EncryptedMetadataEdit::slotTryLock(const QByteArray &folderId)
{
    auto *job = new LockEncryptFolderApiJob(_propagator->account(), folderId, this);
    connect(job, &LockEncryptFolderApiJob::success, this, &EncryptedMetadataEdit::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void EncryptedMetadataEdit::slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token)
{
    qCDebug(lcEncryptedMetadataEdit) << "Folder id" << fileId << "Locked Successfully for Upload, Fetching Metadata";
    _folderLocked = true;
    _folderToken = token;
    _folderId = fileId;

    auto *job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &EncryptedMetadataEdit::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void EncryptedMetadataEdit::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcEncryptedMetadataEdit) << "Metadata Received, Preparing it for the new file.";
    FolderMetadata metadata(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
    if (!metadata.isComplete()) {
        taskFailed();
        return;
    }
    const Outcome outcome = _edit(metadata);
    if (outcome == Refused) {
        taskFailed();
        return;
    }
    if (outcome == Unchanged) {
        _metadataInLine = true;
        unlockFolder();
        return;
    }
    qCDebug(lcEncryptedMetadataEdit) << "Metadata updated, sending to the server.";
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

void EncryptedMetadataEdit::unlockFolder()
{
    qCDebug(lcEncryptedMetadataEdit) << "Unlocking folder" << _folderId;
    ++_unlockAttempts;
    auto *job = new UnlockEncryptFolderApiJob(_propagator->account(), _folderId, _folderToken, this);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &) {
        qCDebug(lcEncryptedMetadataEdit) << "Folder successfully unlocked" << _folderId;
        _folderLocked = false;
        end(_metadataInLine);
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int) { taskFailed(); });
    job->start();
}

void EncryptedMetadataEdit::taskFailed()
{
    qCDebug(lcEncryptedMetadataEdit) << "Task failed of job" << sender();
    if (_folderLocked && _unlockAttempts < kUnlockAttempts) {
        unlockFolder();
        return;
    }
    end(_metadataInLine);
}

void EncryptedMetadataEdit::end(bool success)
{
    if (_ended)
        return;
    _ended = true;
    releaseQueue();
    emit finished(success);
}

void EncryptedMetadataEdit::releaseQueue()
{
    if (!_queueHeld)
        return;
    _queueHeld = false;
    EncryptedFolderQueue::release(_queueKey);
}

}
