#pragma once

#include "account.h"
#include "syncresult.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcFolderEncryption)

/**
 * Turns an empty remote subfolder into an end-to-end encrypted folder, as the account page's
 * "Encrypt" does: sets the server's flag, locks the folder, stores its first metadata and
 * unlocks it. The folder counts as encrypted for this client only once its metadata is stored;
 * a failure after the flag was set takes the flag back and releases the lock, and the user is
 * told. One object runs one chain and deletes itself after finished().
 */
class FolderEncryption : public QObject {
    Q_OBJECT
public:
    explicit FolderEncryption(AccountPtr account, QObject *parent = nullptr);

    /**
     * lastSyncStatus: the status of the sync folder's last run; localDir: the subfolder on disk;
     * remotePath: the subfolder relative to the WebDAV root, without leading or trailing "/";
     * fileId: its numeric server file id.
     */
    void start(SyncResult::Status lastSyncStatus, const QString &localDir, const QString &remotePath,
        const QByteArray &fileId);

signals:
    void finished(bool encrypted);

private:
    void checkServerSideEmpty();
    void setFlag();
    void lock();
    void storeMetadata();
    void unlock();
    // Takes the flag back (after releasing a lock that is held), tells the user, ends.
    void undo(const QString &message);
    void undoFlag();
    void end(bool encrypted, const QString &message = QString());

    AccountPtr _account;
    QString _remotePath;
    QByteArray _fileId;
    QByteArray _token;
    bool _metadataStored = false;
    QString _failure;
};

}
