/*
 * Turns an empty remote folder into an end-to-end encrypted one through a chain of server
 * requests, each started from the success handler of the one before. The order is: check that the
 * folder is empty, set the encryption flag, lock, store fresh metadata, unlock. A failure before
 * the flag is set just ends the attempt; a later one up to the storing of the metadata goes
 * through undo, which releases a held lock and then removes the flag. The file id, lock token and
 * failure text are kept in members between requests, so one object serves one attempt and deletes
 * itself at the end.
 */
#include "folderencryption.h"

#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "foldermetadata.h"
#include "guiprompter.h"
#include "lscoljob.h"
#include "networkjobs.h"

#include <QDir>

namespace Brelo {

Q_LOGGING_CATEGORY(lcFolderEncryption, "pellarin.gui.folderencryption", QtInfoMsg)

FolderEncryption::FolderEncryption(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
}

// The early refusals emit finished before this returns, so connect to the signal first. The object
// must live on the heap, because end calls deleteLater.
void FolderEncryption::start(
    SyncResult::Status lastSyncStatus, const QString &localDir, const QString &remotePath, const QByteArray &fileId)
{
    _remotePath = remotePath;
    _fileId = fileId;
    if (lastSyncStatus != SyncResult::Success) {
        end(false, QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        return;
    }
    // Hidden files count: once the folder is encrypted they could only go up in plain text.
    const QDir dir(localDir);
    // A local directory that does not exist skips this check and leaves the decision to the server
    // listing.
    if (dir.exists()
        && !dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
        end(false,
            QStringLiteral("You cannot encyrpt a folder with contents, please remove the files \n"
                           "Wait for the new sync, then encrypt it."));
        return;
    }
    // The later requests address the folder by its file id, so nothing can be started without one.
    if (_remotePath.isEmpty() || _fileId.isEmpty()) {
        end(false, tr("Only a subfolder of the account can be encrypted."));
        return;
    }
    checkServerSideEmpty();
}

void FolderEncryption::checkServerSideEmpty()
{
    // The server may hold what this client has not synced yet: that too would stay plain.
    auto *job = new LsColJob(_account, _remotePath, this);
    job->setProperties({ "resourcetype" });
    // Shared by the handlers, because the count must outlive this function while the listing is
    // running.
    auto entries = std::make_shared<int>(0);
    connect(job, &LsColJob::directoryListingIterated, this,
        [entries](const QString &, const QMap<QString, QString> &) { ++*entries; });
    // Entries left out of the listing count as well, so that a folder holding only such entries is
    // not taken for empty.
    connect(job, &LsColJob::directoryListingEntryLeftOut, this, [entries](const QByteArray &) { ++*entries; });
    connect(job, &LsColJob::finishedWithError, this, [this](QNetworkReply *) {
        end(false,
            tr("The contents of \"%1\" on the server could not be checked; it was not encrypted.").arg(_remotePath));
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, entries]() {
        // An empty folder lists just itself and gives 1; one file inside gives 2 and is refused.
        if (*entries != 1) { // the folder itself
            end(false,
                QStringLiteral("You cannot encyrpt a folder with contents, please remove the files \n"
                               "Wait for the new sync, then encrypt it."));
            return;
        }
        setFlag();
    });
    job->start();
}

void FolderEncryption::setFlag()
{
    auto *job = new SetEncryptionFlagApiJob(_account, _fileId);
    connect(job, &SetEncryptionFlagApiJob::success, this, [this](const QByteArray &) { lock(); });
    // The flag was not set, so there is nothing to roll back and the attempt ends directly.
    connect(job, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int status) {
        qCDebug(lcFolderEncryption) << "Error on the encryption flag" << status;
        end(false, tr("The server did not mark \"%1\" as encrypted (HTTP %2).").arg(_remotePath).arg(status));
    });
    job->start();
}

void FolderEncryption::lock()
{
    auto *job = new LockEncryptFolderApiJob(_account, _fileId);
    connect(job, &LockEncryptFolderApiJob::success, this, [this](const QByteArray &, const QByteArray &token) {
        // From here on a non-empty token means the server lock is held, which is what undo tests.
        _token = token;
        _account->e2e()->setTokenForFolder(_fileId, token);
        storeMetadata();
    });
    connect(job, &LockEncryptFolderApiJob::error, this, [this](const QByteArray &, int status) {
        qCInfo(lcFolderEncryption) << "Locking error" << status;
        undo(tr("The folder \"%1\" could not be locked on the server (HTTP %2).").arg(_remotePath).arg(status));
    });
    job->start();
}

void FolderEncryption::storeMetadata()
{
    const QByteArray metadata = FolderMetadata(_account, QByteArray(), -1).encryptedMetadata();
    // Empty metadata means it could not be generated. The folder is already flagged and locked by
    // now, so this has to roll back rather than just end.
    if (metadata.isEmpty()) {
        undo(QStringLiteral("Could not generate the metadata for encryption, Unlocking the folder. \n"
                            "This can be an issue with your OpenSSL libraries, please note that OpenSSL 1.1 is \n"
                            "not compatible with Pellarin yet."));
        return;
    }
    auto *job = new StoreMetaDataApiJob(_account, _fileId, metadata);
    connect(job, &StoreMetaDataApiJob::success, this, [this](const QByteArray &) {
        _metadataStored = true;
        // The local status changes only after the server has accepted the metadata, so the
        // rollback has no local status to reset. The path gets its trailing "/" here and is
        // expected without one.
        _account->e2e()->setFolderEncryptedStatus(_remotePath + QLatin1Char('/'), true);
        unlock();
    });
    connect(job, &StoreMetaDataApiJob::error, this, [this](const QByteArray &, int status) {
        undo(tr("The metadata of \"%1\" could not be stored on the server (HTTP %2).").arg(_remotePath).arg(status));
    });
    job->start();
}

void FolderEncryption::unlock()
{
    auto *job = new UnlockEncryptFolderApiJob(_account, _fileId, _token);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &) {
        qCInfo(lcFolderEncryption) << "Unlocking success!";
        _token.clear();
        // Unlocking serves both the normal finish and the rollback; a non-empty _failure marks the
        // rollback, where the flag still has to go.
        if (!_failure.isEmpty()) {
            undoFlag();
            return;
        }
        end(true);
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int status) {
        qCInfo(lcFolderEncryption) << "Unlocking error!" << status;
        // During a rollback the flag removal is attempted even if the lock could not be released.
        if (!_failure.isEmpty()) {
            undoFlag();
            return;
        }
        // Encrypted and complete; only the lock is left until the server lets it go.
        end(true,
            tr("The folder \"%1\" is encrypted, but the server did not release its lock (HTTP %2).")
                .arg(_remotePath)
                .arg(status));
    });
    job->start();
}

// The message must not be empty, because unlock recognises a rollback by it. If locking fails, the
// token is empty and the flag is removed at once; if storing the metadata fails, the lock is
// released first and undoFlag follows from either unlock handler.
void FolderEncryption::undo(const QString &message)
{
    _failure = message;
    if (!_token.isEmpty()) {
        unlock();
        return;
    }
    undoFlag();
}

void FolderEncryption::undoFlag()
{
    auto *job = new DeleteApiJob(_account, baseUrl() + QStringLiteral("encrypted/") + QString::fromUtf8(_fileId));
    connect(job, &DeleteApiJob::result, this, [this](int httpCode) {
        QString message = _failure;
        // The original failure stays the first part of the message; a status such as 404 only
        // appends a line about the remaining flag.
        if (httpCode != 200) {
            qCWarning(lcFolderEncryption) << "Error Setting the Decryption Flag" << httpCode;
            message += QLatin1Char('\n')
                + tr("The server still marks the folder as encrypted (HTTP %1); it holds no metadata.").arg(httpCode);
        }
        end(false, message);
    });
    job->start();
}

// A message together with encrypted set to true is shown as a warning, and finished still reports
// success. Deletion is deferred because this usually runs inside a handler called on behalf of
// this object.
void FolderEncryption::end(bool encrypted, const QString &message)
{
    if (!message.isEmpty())
        GuiPrompter::instance()->message(nullptr, encrypted ? QMessageBox::Warning : QMessageBox::Critical,
            encrypted ? tr("Warning") : tr("Encryption failed"), message);
    emit finished(encrypted);
    deleteLater();
}

}
