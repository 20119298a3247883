#pragma once

#include "obrisksynclib.h"

#include "foldermetadata.h"
#include "remotepermissions.h"
#include "syncfileitem.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QFile;

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateDownloadEncrypted)

    class VerdanePropagator;

/**
 * Takes part in the download of one file of an account whose server offers end-to-end
 * encryption: finds whether the file's folder is encrypted and, when it is, the file's entry in
 * the folder's metadata; after the transfer decryptFile() turns the cipher text into the file.
 *
 * The discovery gives an encrypted file its plain path and keeps the server name as the item's
 * encrypted name; an item that did not get a plain name that way (no entry, or a name no local
 * file may have) is refused rather than written under a name the server chose.
 */
class OBRISKSYNC_EXPORT PropagateDownloadEncrypted : public QObject {
    Q_OBJECT
public:
    PropagateDownloadEncrypted(VerdanePropagator *propagator, SyncFileItemPtr item);
    void start();
    bool decryptFile(QFile &tmpFile);
    QString errorString() const;

public slots:
    void checkFolderEncryptedStatus();
    void checkFolderEncryptedMetadata(const QJsonDocument &json);
    void folderStatusReceived(const QString &folder, bool isEncrypted);
    void folderStatusError(int httpErrorCode);
    void folderIdError();

signals:
    void folderStatusEncrypted();
    void folderStatusNotEncrypted();
    void failed();

private:
    void checkFolderId(const QStringList &list, const QMap<QString, RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);

    VerdanePropagator *_propagator;
    SyncFileItemPtr _item;
    QFileInfo _info;
    EncryptedFile _encryptedInfo;
    QString _errorString;
};

}
