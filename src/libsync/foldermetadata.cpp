/*
 * Turns the server's JSON reply for an encrypted folder into keys and file entries in memory, and
 * turns those back into a document. The constructor fills the state once: the account's private
 * key unwraps the metadata keys, and these in turn open the file entries, so keys have to be
 * loaded before files. The add and remove methods then edit only _files, and encryptedMetadata()
 * serialises the result under the newest key. Read failures do not throw; they raise _unreadable,
 * which encryptedMetadata() checks through isComplete() before it writes.
 */
#include "foldermetadata.h"

#include "account.h"
#include "clientsideencryption.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace Brelo {

namespace {
    // Deleters for the unique_ptr aliases below, so the early returns in the callers release the
    // OpenSSL objects.
    struct PKeyFree {
        void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    };
    struct BioFree {
        void operator()(BIO *b) const { BIO_free_all(b); }
    };
    using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
    using Bio = std::unique_ptr<BIO, BioFree>;

    // Returns a null PKey for empty or unparsable PEM, which the callers test before they encrypt
    // or decrypt.
    PKey readKey(const QByteArray &pem, bool isPrivate)
    {
        if (pem.isEmpty())
            return PKey();
        // The BIO reads straight from pem's memory without copying it, so pem has to outlive the
        // BIO. The key returned owns its own data and does not depend on pem.
        Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
        if (!bio)
            return PKey();
        return PKey(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                              : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }

    // Decides whether a JSON key name can go through toInt() without loss: "12" passes, while "",
    // "-1" and "1a" do not.
    bool isDecimal(const QString &s)
    {
        // Nine digits give at most 999999999, which fits a 32-bit int. Ten digits could exceed
        // 2147483647, and toInt() answers 0 on overflow.
        if (s.isEmpty() || s.size() > 9)
            return false;
        for (const QChar c : s) {
            // Compares with ASCII digits; QChar::isDigit() would also accept digits of other
            // scripts.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        return true;
    }
}

FolderMetadata::FolderMetadata(AccountPtr account, const QByteArray &metadata, int statusCode)
    : _account(std::move(account))
{
    // An empty body counts as a new folder whatever the status. With the default status of -1, a
    // non-empty body is parsed as an existing document.
    if (metadata.isEmpty() || statusCode == 404) {
        qCInfo(lcCseMetadata) << "Setupping Empty Metadata";
        setupEmptyMetadata();
    } else {
        qCInfo(lcCseMetadata) << "Setting up existing metadata";
        setupExistingMetadata(metadata);
    }
}

bool FolderMetadata::isSafePlainName(const QString &name)
{
    // Only the exact names "." and ".." are refused, so "..." or "..a" pass while "a/b" does not.
    // The NUL test is needed because a QString can carry one in its middle.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

void FolderMetadata::setupEmptyMetadata()
{
    qCDebug(lcCse) << "Settint up empty metadata";
    // The first key gets index 0. _unreadable stays 0, so a new folder can be written out at once,
    // even with no files in it.
    _metadataKeys.insert(0, EncryptionHelper::generateRandom(16));
    if (_account && _account->e2e())
        _sharing.append(
            { _account->displayName(), QString::fromLatin1(_account->e2e()->publicKey().toPem().toBase64()) });
}

void FolderMetadata::setupExistingMetadata(const QByteArray &metadata)
{
    const QJsonDocument reply = QJsonDocument::fromJson(metadata);
    // The document holds only encrypted values and random names; its size is what is useful.
    qCInfo(lcCseMetadata) << "Metadata reply of" << metadata.size() << "bytes";

    // The "meta-data" value is itself JSON stored as a string, hence the second parse below. A
    // missing level yields an empty object or string, so a malformed reply ends up as empty text
    // and is caught by the isObject() check.
    const QString text = reply.object()
                             .value(QStringLiteral("ocs"))
                             .toObject()
                             .value(QStringLiteral("data"))
                             .toObject()
                             .value(QStringLiteral("meta-data"))
                             .toString();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (!doc.isObject()) {
        // Nothing can be read from it; writing over it would lose whatever the server holds.
        qCWarning(lcCseMetadata) << "The metadata document cannot be read:" << parseError.errorString();
        ++_unreadable;
        return;
    }
    const QJsonObject metadataObj = doc.object().value(QStringLiteral("metadata")).toObject();
    const QJsonObject keys = metadataObj.value(QStringLiteral("metadataKeys")).toObject();
    _sharingText = metadataObj.value(QStringLiteral("sharing")).toString().toLatin1();
    const QJsonObject files = doc.object().value(QStringLiteral("files")).toObject();

    qCDebug(lcCse) << "Keys:" << keys.keys();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        if (!isDecimal(it.key())) {
            // Read as 0 it would overwrite the first key and re-encrypt everything under it.
            qCWarning(lcCseMetadata) << "Refused metadata key name" << it.key();
            ++_unreadable;
            continue;
        }
        const QByteArray decrypted = decryptMetadataKey(it.value().toString().toLatin1());
        if (decrypted.isEmpty()) {
            qCDebug(lcCse) << "Could not decrypt metadata for key" << it.key();
            ++_unreadable;
            continue;
        }
        // Takes off the inner of two base64 layers; decryptMetadataKey() has already removed the
        // outer one. encryptedMetadata() and encryptMetadataKey() add them in the reverse order.
        _metadataKeys.insert(it.key().toInt(), QByteArray::fromBase64(decrypted));
    }

    if (_sharingText.isEmpty()) {
        qCDebug(lcCse) << "Skipping sharing section since it is empty";
    } else if (!_metadataKeys.isEmpty()) {
        // QMap sorts by number, so last() is the key with the highest index: with "2" and "10" it
        // is 10, although "10" comes first as text. A failure here does not raise _unreadable,
        // since _sharingText is written back as it was read.
        const QByteArray plain
            = QByteArray::fromBase64(EncryptionHelper::decryptStringSymmetric(_metadataKeys.last(), _sharingText));
        const QJsonObject sharing = QJsonDocument::fromJson(plain).object();
        for (auto it = sharing.constBegin(); it != sharing.constEnd(); ++it)
            _sharing.append({ it.key(), it.value().toString() });
    }

    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QJsonObject fileObj = it.value().toObject();
        EncryptedFile file;
        file.encryptedFilename = it.key();
        // A missing or non-numeric value becomes 0 and so selects key 0.
        file.metadataKey = fileObj.value(QStringLiteral("metadataKey")).toInt();
        file.authenticationTag
            = QByteArray::fromBase64(fileObj.value(QStringLiteral("authenticationTag")).toString().toLatin1());
        file.initializationVector
            = QByteArray::fromBase64(fileObj.value(QStringLiteral("initializationVector")).toString().toLatin1());

        // constFind() tells an index with no loaded key, perhaps one refused above, from a usable
        // one; such an entry counts as unreadable.
        const auto key = _metadataKeys.constFind(file.metadataKey);
        bool read = false;
        if (key != _metadataKeys.constEnd()) {
            const QByteArray inner = QByteArray::fromBase64(EncryptionHelper::decryptStringSymmetric(
                key.value(), fileObj.value(QStringLiteral("encrypted")).toString().toLatin1()));
            const QJsonDocument innerDoc = QJsonDocument::fromJson(inner);
            if (innerDoc.isObject()) {
                const QJsonObject o = innerDoc.object();
                file.originalFilename = o.value(QStringLiteral("filename")).toString();
                file.encryptionKey = QByteArray::fromBase64(o.value(QStringLiteral("key")).toString().toLatin1());
                file.mimetype = o.value(QStringLiteral("mimetype")).toString().toUtf8();
                file.fileVersion = o.value(QStringLiteral("version")).toInt();
                // A payload that parses but carries no encryption key still counts as unread.
                read = !file.encryptionKey.isEmpty();
            }
        }
        if (!read) {
            qCWarning(lcCseMetadata) << "Could not decrypt the metadata entry" << it.key();
            // Fields may be half filled by now, for example a filename without a key. The entry
            // stays in _files under its server name, so files() still lists it and
            // removeEncryptedFileNamed() can find it, but removing it does not lower _unreadable.
            file.originalFilename.clear();
            file.encryptionKey.clear();
            file.mimetype.clear();
            file.fileVersion = 0;
            ++_unreadable;
        }
        _files.append(file);
    }
}

QByteArray FolderMetadata::encryptMetadataKey(const QByteArray &data) const
{
    // Without an account or its e2e object the PEM is empty, readKey() gives null and the result
    // is empty, which makes encryptedMetadata() give up.
    PKey publicKey = readKey(_account && _account->e2e() ? _account->e2e()->publicKey().toPem() : QByteArray(), false);
    if (!publicKey)
        return QByteArray();
    return EncryptionHelper::encryptStringAsymmetric(publicKey.get(), data.toBase64());
}

QByteArray FolderMetadata::decryptMetadataKey(const QByteArray &encryptedMetadata) const
{
    PKey privateKey = readKey(_account && _account->e2e() ? _account->e2e()->privateKey() : QByteArray(), true);
    const QByteArray decrypted = privateKey
        ? EncryptionHelper::decryptStringAsymmetric(privateKey.get(), QByteArray::fromBase64(encryptedMetadata))
        : QByteArray();
    if (decrypted.isEmpty()) {
        qCInfo(lcCse) << "ERROR. Could not decrypt the metadata key";
        return QByteArray();
    }
    return QByteArray::fromBase64(decrypted);
}

QByteArray FolderMetadata::encryptJsonObject(const QByteArray &obj, const QByteArray &key) const
{
    // The helper takes the key first, the reverse of this method's order. Both are QByteArray, so
    // a swap would still compile.
    return EncryptionHelper::encryptStringSymmetric(key, obj);
}

QByteArray FolderMetadata::decryptJsonObject(const QByteArray &encryptedMetadata, const QByteArray &key) const
{
    return EncryptionHelper::decryptStringSymmetric(key, encryptedMetadata);
}

QByteArray FolderMetadata::encryptedMetadata() const
{
    qCDebug(lcCse) << "Generating metadata";
    // The key check is needed besides isComplete(): a readable document without any keys leaves
    // _unreadable at 0, and last() on an empty map is undefined.
    if (_metadataKeys.isEmpty() || !isComplete()) {
        qCWarning(lcCse) << "Metadata generation failed!";
        return QByteArray();
    }

    QJsonObject metadataKeys;
    for (auto it = _metadataKeys.constBegin(); it != _metadataKeys.constEnd(); ++it) {
        // A 16-byte key becomes 24 base64 characters here and 32 in encryptMetadataKey() before it
        // is encrypted.
        const QByteArray wrapped = encryptMetadataKey(it.value().toBase64());
        if (wrapped.isEmpty()) {
            qCWarning(lcCse) << "Metadata generation failed!";
            return QByteArray();
        }
        metadataKeys.insert(QString::number(it.key()), QString::fromLatin1(wrapped));
    }
    QJsonObject metadata { { QStringLiteral("metadataKeys"), metadataKeys }, { QStringLiteral("version"), 1 } };
    if (!_sharingText.isEmpty())
        metadata.insert(QStringLiteral("sharing"), QString::fromLatin1(_sharingText));

    // Entries are re-encrypted under the highest key, whatever index they were read with. With
    // keys 0 and 1, an entry read with metadataKey 0 is written with 1; key 0 is still written
    // too.
    const int currentIndex = _metadataKeys.lastKey();
    const QByteArray currentKey = _metadataKeys.last();
    QJsonObject files;
    for (const EncryptedFile &f : _files) {
        const QJsonObject inner { { QStringLiteral("key"), QString::fromLatin1(f.encryptionKey.toBase64()) },
            { QStringLiteral("filename"), f.originalFilename },
            { QStringLiteral("mimetype"), QString::fromUtf8(f.mimetype) },
            { QStringLiteral("version"), f.fileVersion } };
        const QByteArray encrypted
            = EncryptionHelper::encryptStringSymmetric(currentKey, QJsonDocument(inner).toJson(QJsonDocument::Compact));
        if (encrypted.isEmpty()) {
            qCWarning(lcCse) << "Metadata generation failed!";
            return QByteArray();
        }
        // The index stored must be that of the key used just above, because reading picks the key
        // by it. The vector and tag stay outside the encrypted payload.
        files.insert(f.encryptedFilename,
            QJsonObject { { QStringLiteral("encrypted"), QString::fromLatin1(encrypted) },
                { QStringLiteral("initializationVector"), QString::fromLatin1(f.initializationVector.toBase64()) },
                { QStringLiteral("authenticationTag"), QString::fromLatin1(f.authenticationTag.toBase64()) },
                { QStringLiteral("metadataKey"), currentIndex } });
    }
    return QJsonDocument(QJsonObject { { QStringLiteral("metadata"), metadata }, { QStringLiteral("files"), files } })
        .toJson(QJsonDocument::Indented);
}

void FolderMetadata::addEncryptedFile(const EncryptedFile &f)
{
    // Removing comes first: after the append, a file with no older entry would match itself and be
    // dropped. A replaced entry moves to the end.
    removeEncryptedFile(f);
    _files.append(f);
}

void FolderMetadata::removeEncryptedFile(const EncryptedFile &f)
{
    for (int i = 0; i < _files.size(); ++i) {
        // Only the plain name is compared; the other fields of f are ignored, and at most the
        // first match goes.
        if (_files.at(i).originalFilename == f.originalFilename) {
            _files.removeAt(i);
            return;
        }
    }
}

bool FolderMetadata::removeEncryptedFileNamed(const QString &encryptedName)
{
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).encryptedFilename == encryptedName) {
            _files.removeAt(i);
            return true;
        }
    }
    return false;
}

QVector<EncryptedFile> FolderMetadata::files() const
{
    // The copy is implicitly shared, so it is cheap, and later edits on either side do not reach
    // the other.
    return _files;
}

}
