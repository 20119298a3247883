#include "propagateuploadencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderqueue.h"
#include "verdanepropagator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "pellarin.sync.propagator.upload.encrypted", QtInfoMsg)

int PropagateUploadEncrypted::s_lockRefusedDelay = 5000;

PropagateUploadEncrypted::PropagateUploadEncrypted(VerdanePropagator *propagator, SyncFileItemPtr item)
    : _propagator(propagator)
    , _item(std::move(item))
{
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    removeCopy();
    releaseQueue();
}

void PropagateUploadEncrypted::setLockRefusedDelay(int ms)
{
    s_lockRefusedDelay = ms;
}

QString PropagateUploadEncrypted::privateTempDir()
{
    const QString dir = QDir::tempPath() + QStringLiteral("/obrisk-e2e-") + QString::number(::getuid());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // Someone else's folder, or a link to one, would let them read the plain text's sibling.
    struct stat st { };
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return QString();
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return QString();
    return dir;
}

void PropagateUploadEncrypted::start()
{
    qCDebug(lcPropagateUploadEncrypted) << "Starting to send an encrypted file!";
    _folderPath = EncryptedFolderQueue::folderPath(_propagator->_remoteFolder, _item->_file);
    EncryptedFolderQueue::askIsEncrypted(
        _propagator, _folderPath, this,
        [this](bool encrypted) { slotFolderEncryptedStatusFetched(_folderPath, encrypted); },
        [this](int status) { slotFolderEncryptedStatusError(status); });
}

void PropagateUploadEncrypted::slotFolderEncryptedStatusFetched(const QString &folder, bool isEncrypted)
{
    qCDebug(lcPropagateUploadEncrypted) << "Encrypted Status Fetched" << folder << isEncrypted;
    if (!isEncrypted) {
        qCDebug(lcPropagateUploadEncrypted) << "Folder is not encrypted, getting back to default.";
        emit folerNotEncrypted();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Folder is encrypted, let's get the Id from it.";
    _queueKey = EncryptedFolderQueue::keyFor(_propagator, folder);
    EncryptedFolderQueue::acquire(_queueKey, this, [this, folder]() {
        _queueHeld = true;
        EncryptedFolderQueue::fetchFolderId(
            _propagator, folder, this,
            [this](const QByteArray &id, int entries) {
                qCDebug(lcPropagateUploadEncrypted)
                    << "Received id of folder, trying to lock it so we can prepare the metadata";
                _folderHasEntries = entries > 0;
                slotTryLock(id);
            },
            [this]() {
                qCDebug(lcPropagateUploadEncrypted) << "Error retrieving the Id of the encrypted folder.";
                fail();
            });
    });
}

void PropagateUploadEncrypted::slotFolderEncryptedStatusError(int error)
{
    qCDebug(lcPropagateUploadEncrypted) << "Failed to retrieve the status of the folders." << error;
    fail();
}

void PropagateUploadEncrypted::slotTryLock(const QByteArray &fileId)
{
    auto *job = new LockEncryptFolderApiJob(_propagator->account(), fileId, this);
    connect(job, &LockEncryptFolderApiJob::success, this, &PropagateUploadEncrypted::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, &PropagateUploadEncrypted::slotFolderLockedError);
    job->start();
}

void PropagateUploadEncrypted::slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token)
{
    qCDebug(lcPropagateUploadEncrypted) << "Folder" << fileId << "Locked Successfully for Upload, Fetching Metadata";
    _folderToken = token;
    _folderId = fileId;
    _locked = true;

    auto *job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(
        job, &GetMetadataApiJob::jsonReceived, this, &PropagateUploadEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &PropagateUploadEncrypted::slotFolderEncryptedMetadataError);
    job->start();
}

void PropagateUploadEncrypted::slotFolderLockedError(const QByteArray &fileId, int httpErrorCode)
{
    qCDebug(lcPropagateUploadEncrypted) << "Folder" << fileId << "Coundn't be locked." << httpErrorCode;
    QTimer::singleShot(s_lockRefusedDelay, this, [this] {
        qCDebug(lcPropagateUploadEncrypted) << "Error locking the folder while no other update is locking it up.";
        qCDebug(lcPropagateUploadEncrypted) << "Perhaps another client locked it.";
        qCDebug(lcPropagateUploadEncrypted) << "Abort";
        fail();
    });
}

void PropagateUploadEncrypted::slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    if (httpReturnCode == 404 && _folderHasEntries) {
        // Metadata made afresh would not name what is there already, and every other client
        // would then take those files for removed.
        qCWarning(lcPropagateUploadEncrypted) << "The encrypted folder" << _folderPath << "has content but no metadata";
        fail();
        return;
    }
    if (httpReturnCode == 404) {
        // The folder has no metadata yet: this upload writes its first one.
        slotFolderEncryptedMetadataReceived(QJsonDocument(), 404);
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Error Getting the encrypted metadata. unlock the folder." << fileId;
    fail();
}

void PropagateUploadEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcPropagateUploadEncrypted) << "Metadata Received, Preparing it for the new file.";
    _metadata
        = std::make_unique<FolderMetadata>(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
    if (!_metadata->isComplete()) {
        // Writing it back would drop what this client cannot read.
        qCWarning(lcPropagateUploadEncrypted) << "The metadata of" << _folderPath << "cannot be read completely";
        fail();
        return;
    }
    _firstMetadata = statusCode == 404;

    const QFileInfo info(_propagator->getFilePath(_item->_file));
    const QString fileName = info.fileName();

    bool found = false;
    for (const EncryptedFile &f : _metadata->files()) {
        if (f.originalFilename == fileName) {
            _encryptedFile = f;
            found = true;
        }
    }
    if (found) {
        _encryptedFile.initializationVector = EncryptionHelper::generateRandom(16);
    } else {
        _encryptedFile = EncryptedFile();
        _encryptedFile.encryptionKey = EncryptionHelper::generateRandom(16);
        _encryptedFile.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        _encryptedFile.initializationVector = EncryptionHelper::generateRandom(16);
        _encryptedFile.fileVersion = 1;
        _encryptedFile.metadataKey = 1;
        _encryptedFile.originalFilename = fileName;
        _encryptedFile.mimetype = QMimeDatabase().mimeTypeForFile(info).name().toLocal8Bit();
    }
    if (_encryptedFile.encryptedFilename.isEmpty() || _encryptedFile.encryptionKey.size() != 16
        || _encryptedFile.initializationVector.size() != 16) {
        fail();
        return;
    }

    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    _serverName = slash > 0 ? _item->_file.left(slash) + QLatin1Char('/') + _encryptedFile.encryptedFilename
                            : _encryptedFile.encryptedFilename;
    _item->setEncryptedFileName(_serverName);

    qCDebug(lcPropagateUploadEncrypted) << "Creating the encrypted file.";
    const QString dir = privateTempDir();
    if (dir.isEmpty()) {
        qCWarning(lcPropagateUploadEncrypted) << "No private folder for the encrypted copy";
        fail();
        return;
    }
    const QString copyPath = dir + QLatin1Char('/') + _encryptedFile.encryptedFilename + QLatin1Char('.')
        + QString::fromLatin1(EncryptionHelper::generateRandom(6).toHex());
    const int fd = ::open(QFile::encodeName(copyPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        qCWarning(lcPropagateUploadEncrypted) << "Could not create the encrypted copy:" << qt_error_string(errno);
        fail();
        return;
    }
    ::close(fd);
    _completeFileName = copyPath;

    QFile input(info.absoluteFilePath());
    QFile output(copyPath);
    QByteArray tag;
    if (!EncryptionHelper::fileEncryption(
            _encryptedFile.encryptionKey, _encryptedFile.initializationVector, &input, &output, tag)) {
        qCDebug(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
        input.close();
        output.close();
        fail();
        return;
    }
    input.close();
    output.close();
    _copySize = quint64(QFileInfo(copyPath).size());

    qCDebug(lcPropagateUploadEncrypted) << "Creating the metadata for the encrypted file.";
    _encryptedFile.authenticationTag = tag;

    if (found && !_firstMetadata) {
        // The server's entry still describes the body it holds; it changes with the new body.
        _metadataPending = true;
        emit finalized(_completeFileName, _serverName, _copySize);
        return;
    }
    sendMetadata();
}

void PropagateUploadEncrypted::sendMetadata()
{
    _metadata->addEncryptedFile(_encryptedFile);
    qCDebug(lcPropagateUploadEncrypted) << "Metadata created, sending to the server.";
    const QByteArray document = _metadata->encryptedMetadata();
    if (document.isEmpty()) {
        fail();
        return;
    }
    if (_firstMetadata) {
        auto *job = new StoreMetaDataApiJob(_propagator->account(), _folderId, document);
        connect(job, &StoreMetaDataApiJob::success, this, &PropagateUploadEncrypted::slotUpdateMetadataSuccess);
        connect(job, &StoreMetaDataApiJob::error, this, &PropagateUploadEncrypted::slotUpdateMetadataError);
        job->start();
    } else {
        auto *job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken);
        connect(job, &UpdateMetadataApiJob::success, this, &PropagateUploadEncrypted::slotUpdateMetadataSuccess);
        connect(job, &UpdateMetadataApiJob::error, this, &PropagateUploadEncrypted::slotUpdateMetadataError);
        job->start();
    }
}

void PropagateUploadEncrypted::storeMetadata()
{
    if (!_metadataPending || !_metadata || !_locked) {
        emit metadataStored(false);
        return;
    }
    _metadataPending = false;
    _bodyPhase = true;
    sendMetadata();
}

void PropagateUploadEncrypted::slotUpdateMetadataSuccess(const QByteArray &)
{
    qCDebug(lcPropagateUploadEncrypted) << "Uploading of the metadata success, Encrypting the file";
    if (_bodyPhase) {
        emit metadataStored(true);
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actuall uploader will take over";
    emit finalized(_completeFileName, _serverName, _copySize);
}

void PropagateUploadEncrypted::slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    qCDebug(lcPropagateUploadEncrypted) << "Update metadata error for folder" << fileId << "with error"
                                        << httpReturnCode;
    qCDebug(lcPropagateUploadEncrypted) << "Unlocking the folder.";
    if (_bodyPhase) {
        emit metadataStored(false);
        return;
    }
    fail();
}

void PropagateUploadEncrypted::fail()
{
    unlockFolder();
    emit error();
}

void PropagateUploadEncrypted::unlockFolder()
{
    if (!_locked) {
        releaseQueue();
        return;
    }
    if (_unlockSent)
        return;
    _unlockSent = true;
    qCDebug(lcPropagateUploadEncrypted) << "Calling Unlock";
    auto *job = new UnlockEncryptFolderApiJob(_propagator->account(), _folderId, _folderToken, this);
    auto ended = [this](bool ok) {
        if (ok)
            qCDebug(lcPropagateUploadEncrypted) << "Successfully Unlocked";
        else
            qCWarning(lcPropagateUploadEncrypted) << "Unlock Error";
        _locked = false;
        releaseQueue();
        if (_finishing)
            deleteLater();
    };
    connect(job, &UnlockEncryptFolderApiJob::success, this, [ended](const QByteArray &) { ended(true); });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [ended](const QByteArray &, int) { ended(false); });
    job->start();
}

void PropagateUploadEncrypted::finish()
{
    if (_finishing)
        return;
    _finishing = true;
    removeCopy();
    if (_locked) {
        // The unlock request is a child: the object goes once it has ended.
        unlockFolder();
        return;
    }
    releaseQueue();
    deleteLater();
}

void PropagateUploadEncrypted::releaseQueue()
{
    if (!_queueHeld)
        return;
    _queueHeld = false;
    EncryptedFolderQueue::release(_queueKey);
}

void PropagateUploadEncrypted::removeCopy()
{
    if (!_completeFileName.isEmpty()) {
        QFile::remove(_completeFileName);
        _completeFileName.clear();
    }
}

}
