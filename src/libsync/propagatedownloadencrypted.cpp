/*
 * Finds out before a transfer whether the file's folder is encrypted, and afterwards turns the
 * downloaded cipher text into plain text. The lookup is a chain of requests (encryption status,
 * folder id, folder metadata) that ends in a signal to go ahead plain, go ahead encrypted, or give
 * up. The metadata entry found on the way stays in the object and supplies the key and vector for
 * decryption, so decryptFile() has to wait for folderStatusEncrypted(). Decryption replaces the
 * caller's temporary with a second one that holds the plain text.
 */
#include "propagatedownloadencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderqueue.h"
#include "propagatedownload.h"
#include "verdanepropagator.h"

#include <QDir>
#include <QFile>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPropagateDownloadEncrypted, "pellarin.sync.propagator.download.encrypted", QtInfoMsg)

PropagateDownloadEncrypted::PropagateDownloadEncrypted(VerdanePropagator *propagator, SyncFileItemPtr item)
    : _propagator(propagator)
    , _item(std::move(item))
    , _info(_item->_file)
{
}

void PropagateDownloadEncrypted::start()
{
    checkFolderEncryptedStatus();
}

void PropagateDownloadEncrypted::checkFolderEncryptedStatus()
{
    // The folder path is captured by value below, because the answer may come after this function
    // has returned.
    const QString folder = EncryptedFolderQueue::folderPath(_propagator->_remoteFolder, _item->_file);
    EncryptedFolderQueue::askIsEncrypted(
        _propagator, folder, this, [this, folder](bool encrypted) { folderStatusReceived(folder, encrypted); },
        [this](int status) { folderStatusError(status); });
}

void PropagateDownloadEncrypted::folderStatusReceived(const QString &folder, bool isEncrypted)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Get Folder is Encrypted Received" << folder << isEncrypted;
    if (!isEncrypted) {
        if (!_item->encryptedFileName().isEmpty()) {
            // The journal knows this file as encrypted: its bytes are cipher text.
            qCWarning(lcPropagateDownloadEncrypted) << folder << "is no longer encrypted, but" << _item->_file << "was";
            emit failed();
            return;
        }
        emit folderStatusNotEncrypted();
        return;
    }
    // The metadata is requested by folder id, not by path, so the id has to be fetched first.
    EncryptedFolderQueue::fetchFolderId(
        _propagator, folder, this,
        [this](const QByteArray &id, int) {
            qCDebug(lcPropagateDownloadEncrypted) << "Received id of folder" << id;
            auto *job = new GetMetadataApiJob(_propagator->account(), id);
            // With this as the context object, Qt drops both connections when the helper is
            // destroyed, so a late reply cannot call into it.
            connect(job, &GetMetadataApiJob::jsonReceived, this,
                [this](const QJsonDocument &json, int) { checkFolderEncryptedMetadata(json); });
            connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int) { emit failed(); });
            job->start();
        },
        [this]() { folderIdError(); });
}

void PropagateDownloadEncrypted::folderStatusError(int httpErrorCode)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Failed to get encrypted status of folder" << httpErrorCode;
    emit failed();
}

void PropagateDownloadEncrypted::folderIdError()
{
    qCDebug(lcPropagateDownloadEncrypted) << "Failed to get encrypted metadata of folder";
    emit failed();
}

// Entries are matched by the last part of the server name: "docs/8f3c" looks for "8f3c", and a
// name without a slash is used whole, since lastIndexOf() gives -1 and mid() then starts at 0.
void PropagateDownloadEncrypted::checkFolderEncryptedMetadata(const QJsonDocument &json)
{
    qCDebug(lcPropagateDownloadEncrypted)
        << "Metadata Received reading" << _item->_instruction << _item->_file << _item->encryptedFileName();
    const FolderMetadata metadata(_propagator->account(), json.toJson(QJsonDocument::Compact), -1);

    // The server's name of the file; the discovery put it into the encrypted name.
    const QString serverName = _item->encryptedFileName().isEmpty()
        ? _info.fileName()
        : _item->encryptedFileName().mid(_item->encryptedFileName().lastIndexOf(QLatin1Char('/')) + 1);
    for (const EncryptedFile &file : metadata.files()) {
        if (file.encryptedFilename != serverName)
            continue;
        // An item without an encrypted name was looked up by its plain name; a match is refused
        // here and no match ends in failed() below, so such an item never starts a transfer from
        // an encrypted folder.
        if (_item->encryptedFileName().isEmpty() || file.originalFilename != _info.fileName()
            || !FolderMetadata::isSafePlainName(file.originalFilename) || file.encryptionKey.size() != 16) {
            // A name the metadata gives but the discovery did not accept (unsafe, excluded or
            // taken twice), or metadata that changed since: nothing is written.
            qCWarning(lcPropagateDownloadEncrypted) << "Refused metadata entry for" << _item->_file;
            emit failed();
            return;
        }
        // Stored before the signal, since a directly connected slot runs inside the emit and may
        // already rely on the entry.
        _encryptedInfo = file;
        qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
        emit folderStatusEncrypted();
        return;
    }
    emit failed();
    qCCritical(lcPropagateDownloadEncrypted)
        << "Failed to find encrypted metadata information of remote file" << _info.fileName();
}

bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    const QString tmpFileName = createDownloadTmpFileName(_item->_file + QLatin1String("_dec"));
    qCDebug(lcPropagateDownloadEncrypted) << "Content Checksum Computed starting decryption" << tmpFileName;

    // Closing flushes what is still buffered, so that decryption reads the complete cipher text.
    tmpFile.close();
    QFile decrypted(_propagator->getFilePath(tmpFileName));
    if (!EncryptionHelper::fileDecryption(
            _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, &tmpFile, &decrypted)) {
        // Partly written plain text is deleted, while tmpFile keeps its name and still stands for
        // the cipher text.
        tmpFile.close();
        decrypted.close();
        decrypted.remove();
        _errorString = tr("The file %1 could not be decrypted; its content or its metadata is damaged.")
                           .arg(QDir::toNativeSeparators(_item->_file));
        return false;
    }
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished" << tmpFile.fileName() << decrypted.fileName();
    tmpFile.close();
    decrypted.close();

    if (!tmpFile.remove()) {
        qCDebug(lcPropagateDownloadEncrypted) << "Failed to remove temporary file" << tmpFile.errorString();
        _errorString = tmpFile.errorString();
        return false;
    }
    // The caller's QFile now names the plain text, so its later steps work on that without knowing
    // of the swap. This has to follow remove(), which deletes whatever file the object names at
    // that moment.
    tmpFile.setFileName(decrypted.fileName());
    return true;
}

// Filled by the failing paths of decryptFile(); a lookup that ends in failed() sets no text here.
QString PropagateDownloadEncrypted::errorString() const
{
    return _errorString;
}

}
