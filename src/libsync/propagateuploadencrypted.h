#pragma once

#include "obrisksynclib.h"

#include "foldermetadata.h"
#include "remotepermissions.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QNetworkReply;

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateUploadEncrypted)

    class VerdanePropagator;

/**
 * Prepares the upload of one file of an account whose server offers end-to-end encryption: asks
 * whether the file's folder is encrypted and, when it is, locks it, reads its metadata, encrypts
 * the file into a private temporary copy and hands that to the upload job.
 *
 * A new file's entry is stored before its body, so an interrupted upload leaves no blob that no
 * metadata names. A changed file's entry (with its new IV and tag) is stored only after its new
 * body arrived (storeMetadata()), so the server never holds metadata that does not fit its body.
 * The object deletes itself after finish(), once its unlock request has ended.
 */
class OBRISKSYNC_EXPORT PropagateUploadEncrypted : public QObject {
    Q_OBJECT
public:
    PropagateUploadEncrypted(VerdanePropagator *propagator, SyncFileItemPtr item);
    ~PropagateUploadEncrypted() override;

    void start();

    /** True when the metadata is to be stored after the body (storeMetadata()). */
    bool metadataPending() const { return _metadataPending; }
    /** Stores the pending metadata; answers with metadataStored. */
    void storeMetadata();

    /** Releases the folder lock (once) and the temporary copy; the object then goes away. */
    void finish();
    void unlockFolder();

    /** How long a refused lock waits before the item fails; shortened by tests. */
    static void setLockRefusedDelay(int ms);

    /** Folder of the private temporary copies, made 0700 for this user; empty when unusable. */
    static QString privateTempDir();

signals:
    void finalized(const QString &path, const QString &filename, quint64 size);
    void error();
    void folerNotEncrypted();
    void metadataStored(bool ok);

private slots:
    void slotFolderEncryptedStatusFetched(const QString &folder, bool isEncrypted);
    void slotFolderEncryptedStatusError(int error);
    void slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token);
    void slotFolderLockedError(const QByteArray &fileId, int httpErrorCode);
    void slotTryLock(const QByteArray &fileId);
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode);
    void slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode);
    void slotUpdateMetadataSuccess(const QByteArray &fileId);
    void slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode);

private:
    void fail();
    void sendMetadata();
    void releaseQueue();
    void removeCopy();

    QByteArray _folderToken;
    QByteArray _folderId;
    VerdanePropagator *_propagator;
    SyncFileItemPtr _item;
    std::unique_ptr<FolderMetadata> _metadata;
    EncryptedFile _encryptedFile;
    QString _completeFileName;

    QString _folderPath;
    QString _queueKey;
    bool _queueHeld = false;
    bool _locked = false;
    bool _unlockSent = false;
    bool _finishing = false;
    bool _metadataPending = false;
    bool _firstMetadata = false;
    bool _folderHasEntries = false;
    bool _bodyPhase = false; // the pending metadata store is the one after the body
    QString _serverName;
    quint64 _copySize = 0;

    static int s_lockRefusedDelay;
};

}
