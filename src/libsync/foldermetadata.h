#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QVector>

namespace Brelo {

class Account;
using AccountPtr = QSharedPointer<Account>;

/** One file entry of an encrypted folder's metadata. */
struct OBRISKSYNC_EXPORT EncryptedFile {
    QByteArray encryptionKey;
    QByteArray mimetype;
    QByteArray initializationVector;
    QByteArray authenticationTag;
    QString encryptedFilename;
    QString originalFilename;
    int fileVersion = 0;
    int metadataKey = 0;
};

/**
 * The decrypted metadata document of one end-to-end encrypted server folder, made for one
 * operation. Writing it back refuses to produce a document when anything that was read could not
 * be decrypted: storing it would silently drop keys or entries the server still needs.
 */
class OBRISKSYNC_EXPORT FolderMetadata {
public:
    FolderMetadata(AccountPtr account, const QByteArray &metadata = QByteArray(), int statusCode = -1);

    /** The new document, or empty when it cannot be made (never to be stored then). */
    QByteArray encryptedMetadata() const;

    void addEncryptedFile(const EncryptedFile &f);
    void removeEncryptedFile(const EncryptedFile &f);
    /** Removes the entry of that server name; false when there is none. Plain names may repeat
     *  in a hostile document, server names cannot. */
    bool removeEncryptedFileNamed(const QString &encryptedName);
    QVector<EncryptedFile> files() const;

    /** False when a key or an entry of the read document could not be decrypted or was refused. */
    bool isComplete() const { return _unreadable == 0; }

    /** A name that may stand for a local file: not empty, ".", "..", and without "/", "\\" or NUL. */
    static bool isSafePlainName(const QString &name);

    QByteArray encryptJsonObject(const QByteArray &obj, const QByteArray &key) const;
    QByteArray decryptJsonObject(const QByteArray &encryptedJsonBlob, const QByteArray &key) const;

private:
    void setupEmptyMetadata();
    void setupExistingMetadata(const QByteArray &metadata);
    QByteArray encryptMetadataKey(const QByteArray &metadataKey) const;
    QByteArray decryptMetadataKey(const QByteArray &encryptedKey) const;

    QVector<EncryptedFile> _files;
    QMap<int, QByteArray> _metadataKeys;
    AccountPtr _account;
    QVector<QPair<QString, QString>> _sharing;
    QByteArray _sharingText; // as read, written back unchanged
    int _unreadable = 0;
};

}
