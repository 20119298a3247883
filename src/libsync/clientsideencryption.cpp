/*
 * Encrypts and decrypts texts, private keys and files through OpenSSL, and obtains the account's
 * certificate, private key and mnemonic. The set-up begun by initialize() is a chain of
 * asynchronous steps: it reads the keychain first, turns to the server when an entry is missing or
 * does not fit, and makes a new key pair when the server has no public key. Reply handlers start
 * the next step, and the chain ends in finishInitialization(), after failures too. The steps share
 * _identity, _privateKey and _mnemonic, which are only useful as a matching set.
 */
#include "clientsideencryption.h"

#include "account.h"
#include "capabilities.h"
#include "clientsideencryptionjobs.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"
#include "wordlist.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <qt5keychain/keychain.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCse, "pellarin.sync.clientsideencryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseDecryption, "pellarin.e2e", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseMetadata, "pellarin.metadata", QtInfoMsg)

namespace {

    // Appended to the user name to form the keychain keys. Reading, writing and deleting all use
    // the same three suffixes, so a changed one would leave entries already stored unfound.
    const char e2eCertificateC[] = "_e2e-certificate";
    const char e2ePrivateC[] = "_e2e-private";
    const char e2eMnemonicC[] = "_e2e-mnemonic";

    // Subject of the certificate request apart from the common name; the server replaces them.
    const char csrCountryC[] = "DE";
    const char csrStateC[] = "Baden-Wuerttemberg";
    const char csrLocalityC[] = "Stuttgart";
    const char csrOrganisationC[] = "Obrisk";

    // The full GCM tag in bytes. It is appended to the cipher text without a length field, so the
    // readers cut off exactly this many bytes from the end.
    constexpr int tagLength = 16;
    constexpr int blobIvLength = 12;
    constexpr int stringIvLength = 16;
    constexpr int saltLength = 40;
    // Not recorded in the stored private key blob: with another count the same words and salt give
    // another key, and blobs already on a server could no longer be unlocked.
    constexpr int iterationCount = 1024;
    // Only the size of a read step. GCM output does not depend on how the input is cut up, so
    // files written with one block size can be read with another.
    constexpr int fileBlockSize = 1024;
    // Redraws of an IV or salt whose text would end in the separator; one in 256 draws does.
    constexpr int maxRedraws = 64;

    struct CipherCtxFree {
        void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    struct PKeyCtxFree {
        void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
    };
    struct PKeyFree {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    // Frees a whole chain of BIOs, not just the first one. Like the other deleters here it lets
    // the many early returns release OpenSSL objects without clean-up code of their own.
    struct BioFree {
        void operator()(BIO *bio) const { BIO_free_all(bio); }
    };
    struct X509Free {
        void operator()(X509 *x) const { X509_free(x); }
    };
    struct X509ReqFree {
        void operator()(X509_REQ *x) const { X509_REQ_free(x); }
    };
    using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
    using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
    using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
    using Bio = std::unique_ptr<BIO, BioFree>;

    const unsigned char *uchars(const QByteArray &a)
    {
        return reinterpret_cast<const unsigned char *>(a.constData());
    }
    unsigned char *uchars(QByteArray &a)
    {
        return reinterpret_cast<unsigned char *>(a.data());
    }

    // Empties this thread's OpenSSL error queue, so the next call starts clean.
    QByteArray handleErrors()
    {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!bio) {
            // Without a BIO there is nowhere to print to, but the queue still has to be emptied.
            ERR_clear_error();
            return QByteArray();
        }
        // Printing removes the entries from the queue, so the returned text is the only place
        // where they remain.
        ERR_print_errors(bio.get());
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return QByteArray(data, static_cast<int>(size));
    }

    QByteArray bioText(BIO *bio)
    {
        // The memory BIO keeps owning the bytes behind this pointer; the returned array is a copy
        // and outlives the BIO.
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        return QByteArray(data, static_cast<int>(size));
    }

    // Padding characters occur only at the end of a base64 text, so this is the one place where a
    // single part can contain the separator. A 16-byte IV becomes 24 characters ending in two
    // padding characters and can match; a 12-byte IV becomes 16 characters without padding and
    // cannot.
    bool endsInSeparator(const QByteArray &base64)
    {
        return base64.endsWith(EncryptionHelper::separator);
    }

    // Split points for "<cipher>|<iv>": the one the fixed IV length gives first, then every
    // separator, since a cipher or IV part may itself end in the separator's characters.
    QVector<int> splitCandidates(const QByteArray &text, int trailingLength)
    {
        QVector<int> positions;
        const int sepLength = int(qstrlen(EncryptionHelper::separator));
        // For 60 characters with a 16-byte IV, whose base64 form has 24, this gives 60 - 24 - 4 =
        // 32, where the separator should start. A text that is too short gives a negative number
        // and leaves only the search below.
        const int fixed = text.size() - trailingLength - sepLength;
        if (fixed >= 0 && text.mid(fixed, sepLength) == EncryptionHelper::separator)
            positions.append(fixed);
        // Moves on by one character rather than by the separator's length, so no occurrence is
        // skipped. The fixed position is found here again and filtered out, which spares the
        // callers a second decryption with the same split.
        for (int pos = text.indexOf(EncryptionHelper::separator); pos >= 0;
             pos = text.indexOf(EncryptionHelper::separator, pos + 1)) {
            if (!positions.contains(pos))
                positions.append(pos);
        }
        return positions;
    }

    // One AES-GCM decryption of "<base64 cipher+tag>" under key and IV; null on any failure.
    QByteArray gcmDecrypt(const EVP_CIPHER *cipher, const char *setupError, const QByteArray &key,
        const QByteArray &cipherPart, const QByteArray &ivPart)
    {
        const QByteArray cipherAndTag = QByteArray::fromBase64(cipherPart);
        const QByteArray iv = QByteArray::fromBase64(ivPart);

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx) {
            qCInfo(lcCse) << "Error creating cipher";
            return QByteArray();
        }
        // Initialised in two steps because the IV length has to be set between them: GCM assumes
        // 12 bytes, and the 16-byte IVs of the string functions would otherwise not be used in
        // full.
        if (!EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)) {
            qCInfo(lcCse) << setupError;
            return QByteArray();
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (iv.isEmpty() || !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)) {
            qCInfo(lcCse) << "Error setting IV size";
            return QByteArray();
        }
        // OpenSSL takes a bare pointer and reads as many bytes as the cipher needs, so a shorter
        // key would be read past its end. Of a longer key only the first bytes count.
        if (key.size() < EVP_CIPHER_key_length(cipher)
            || !EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, uchars(key), uchars(iv))) {
            qCInfo(lcCse) << "Error initialising key and iv";
            return QByteArray();
        }
        // Anything shorter than a tag cannot be a message; the check also keeps the subtraction
        // below from going negative.
        if (cipherAndTag.size() < tagLength) {
            qCInfo(lcCse) << "Could not set tag";
            return QByteArray();
        }
        const QByteArray cipherText = cipherAndTag.left(cipherAndTag.size() - tagLength);
        QByteArray tag = cipherAndTag.right(tagLength);

        QByteArray plain(cipherText.size() + tagLength, '\0');
        int len = 0;
        if (!EVP_DecryptUpdate(ctx.get(), uchars(plain), &len, uchars(cipherText), cipherText.size())) {
            qCInfo(lcCse) << "Could not decrypt";
            return QByteArray();
        }
        const int plainLength = len;
        // The expected tag must be in place before the final call, which is the one that compares
        // it.
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, uchars(tag))) {
            qCInfo(lcCse) << "Could not set tag";
            return QByteArray();
        }
        // Until this succeeds the bytes in the buffer are unverified, so a mismatch returns null
        // instead of them. This is also how a wrong key or a wrong split point shows itself.
        if (EVP_DecryptFinal_ex(ctx.get(), uchars(plain) + plainLength, &len) <= 0) {
            qCInfo(lcCse) << "Tag did not match!";
            return QByteArray();
        }
        plain.resize(plainLength);
        // Empty data decrypts to an empty but not null array: callers tell it from a failure.
        if (plain.isNull())
            plain = QByteArray("");
        return plain;
    }

    // Tries the split points in turn and takes the first that decrypts. A wrong cut yields a wrong
    // IV or cipher text and fails the tag check, so trying several cannot return a wrong text. A
    // result that is empty but not null counts as success.
    QByteArray gcmDecryptText(
        const EVP_CIPHER *cipher, const char *setupError, const QByteArray &key, const QByteArray &data, int ivLength)
    {
        qCInfo(lcCse) << "decryptStringSymmetric data of" << data.size() << "characters";
        const QVector<int> candidates = splitCandidates(data, int(QByteArray(ivLength, '\0').toBase64().size()));
        if (candidates.isEmpty()) {
            qCInfo(lcCse) << "No separator in the encrypted text";
            return QByteArray();
        }
        const int sepLength = int(qstrlen(EncryptionHelper::separator));
        for (int pos : candidates) {
            qCInfo(lcCse) << "sep at" << pos;
            const QByteArray plain = gcmDecrypt(cipher, setupError, key, data.left(pos), data.mid(pos + sepLength));
            if (!plain.isNull())
                return plain;
        }
        return QByteArray();
    }

    // AES-GCM encryption of base64(data) into "<base64 cipher+tag>|<base64 iv>".
    QByteArray gcmEncryptText(const EVP_CIPHER *cipher, const char *setupError, const QByteArray &key,
        const QByteArray &data, int ivLength, QByteArray *ivBase64Out)
    {
        // The base64 form is what gets encrypted, so whoever decrypts receives base64 text and has
        // to decode it once more.
        const QByteArray plain = data.toBase64();
        // Every attempt is a complete encryption under a fresh IV, because an IV must not be used
        // twice with one key and both the cipher text and the tag depend on it. Five bytes of data
        // become 8 base64 characters, then 24 bytes with the tag, then 32 characters; with the
        // separator and a 16-byte IV the result has 32 + 4 + 24 = 60 characters.
        for (int attempt = 0; attempt < maxRedraws; ++attempt) {
            const QByteArray iv = EncryptionHelper::generateRandom(ivLength);
            if (iv.isNull()) {
                handleErrors();
                return QByteArray();
            }
            CipherCtx ctx(EVP_CIPHER_CTX_new());
            if (!ctx) {
                qCInfo(lcCse) << "Error creating cipher";
                handleErrors();
                return QByteArray();
            }
            if (!EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)) {
                qCInfo(lcCse) << setupError;
                handleErrors();
                return QByteArray();
            }
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
            if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)) {
                qCInfo(lcCse) << "Error setting iv length";
                handleErrors();
                return QByteArray();
            }
            if (key.size() < EVP_CIPHER_key_length(cipher)
                || !EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, uchars(key), uchars(iv))) {
                qCInfo(lcCse) << "Error initialising key and iv";
                handleErrors();
                return QByteArray();
            }
            // GCM produces as many bytes as it is given, so the extra 32 are spare room; the array
            // is cut to the real length before the tag is added.
            QByteArray out(plain.size() + 32, '\0');
            int len = 0;
            if (!EVP_EncryptUpdate(ctx.get(), uchars(out), &len, uchars(plain), plain.size())) {
                qCInfo(lcCse) << "Error encrypting";
                handleErrors();
                return QByteArray();
            }
            int total = len;
            if (!EVP_EncryptFinal_ex(ctx.get(), uchars(out) + total, &len)) {
                qCInfo(lcCse) << "Error finalizing encryption";
                handleErrors();
                return QByteArray();
            }
            total += len;
            QByteArray tag(tagLength, '\0');
            if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, uchars(tag))) {
                qCInfo(lcCse) << "Error getting the tag";
                handleErrors();
                return QByteArray();
            }
            // Has to precede the join below, or the spare zero bytes would end up between cipher
            // text and tag.
            out.resize(total);
            const QByteArray cipherPart = (out + tag).toBase64();
            const QByteArray ivPart = iv.toBase64();
            // Readers that split at the first separator would cut such a text in the wrong place.
            if (endsInSeparator(cipherPart) || endsInSeparator(ivPart))
                continue;
            if (ivBase64Out)
                *ivBase64Out = ivPart;
            return cipherPart + EncryptionHelper::separator + ivPart;
        }
        qCInfo(lcCse) << "Could not draw an IV that keeps the text readable";
        return QByteArray();
    }

    // RSA-OAEP with SHA-256 and MGF1-SHA-256, one way or the other; null on failure.
    struct RsaSteps {
        // Logging categories are functions, so a pointer to one lets both directions share the
        // code and still log under their own category. The strings are the messages for each step
        // that can fail.
        const QLoggingCategory &(*category)();
        bool encrypt;
        const char *context, *init, *length, *alloc, *run;
    };

    // Runs the whole operation for either direction. With a 2048-bit key the padding takes 66 of
    // the 256 bytes, so at most 190 bytes can be encrypted in one call; that is enough for a
    // symmetric key but not for longer content. A null key ends in the first failure branch.
    QByteArray rsaOaep(EVP_PKEY *key, const QByteArray &data, const RsaSteps &m)
    {
        auto fail = [&m](const char *message) {
            qCInfo(m.category) << message;
            // The queue is drained either way; what it held is worth a line only for the operation itself.
            const QByteArray errors = handleErrors().trimmed();
            // Compares pointers, not texts: it asks whether the failure came from the run step
            // itself.
            if (message == m.run && !errors.isEmpty())
                qCInfo(m.category) << errors;
            return QByteArray();
        };
        PKeyCtx ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
        if (!ctx)
            return fail(m.context);
        if ((m.encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
            return fail(m.init);
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
            return fail("Error setting the encryption padding.");
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0)
            return fail("Error setting OAEP SHA 256");
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
            return fail("Error setting MGF1 padding");
        auto run = [&](unsigned char *out, size_t *outLen) {
            return m.encrypt ? EVP_PKEY_encrypt(ctx.get(), out, outLen, uchars(data), size_t(data.size()))
                             : EVP_PKEY_decrypt(ctx.get(), out, outLen, uchars(data), size_t(data.size()));
        };
        // The first run has no output buffer and only asks for the size. For decryption that is an
        // upper bound, 256 bytes with a 2048-bit key.
        size_t outLen = 0;
        if (run(nullptr, &outLen) != 1)
            return fail(m.length);
        if (m.encrypt) {
            qCInfo(m.category) << "Encrption Length:" << outLen;
        } else {
            qCInfo(m.category) << "Size of output is: " << outLen;
            qCInfo(m.category) << "Size of data is: " << data.size();
        }
        QByteArray out(int(outLen), '\0');
        if (out.size() != int(outLen))
            return fail(m.alloc);
        if (run(uchars(out), &outLen) != 1)
            return fail(m.run);
        // The second run has replaced outLen by the real length, so a decrypted text loses the
        // unused rest of the buffer.
        out.resize(int(outLen));
        return out;
    }

    // The AES-128-GCM context of a file, set up with key and IV; null on failure.
    CipherCtx fileCipher(bool encrypt, const QByteArray &key, const QByteArray &iv)
    {
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx) {
            qCInfo(lcCse) << "Could not create context";
            return CipherCtx();
        }
        // Cipher and direction come first, the IV length next, key and IV last; the length must be
        // known before the IV is read.
        if (!EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0)) {
            qCInfo(lcCse) << "Could not init cipher";
            return CipherCtx();
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (iv.isEmpty() || !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)) {
            qCInfo(lcCse) << "Could not set iv length";
            return CipherCtx();
        }
        // The -1 keeps the direction chosen in the first call. The size check is needed because
        // AES-128 reads 16 bytes from the key pointer whatever the array holds.
        if (key.size() < 16 || !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, uchars(key), uchars(iv), -1)) {
            qCInfo(lcCse) << "Could not set key and iv";
            return CipherCtx();
        }
        return ctx;
    }

    // Returns an owning pointer that is null for unreadable PEM. The BIO only refers to the
    // caller's bytes, which therefore have to live until the key has been parsed.
    PKey readPrivateKey(const QByteArray &pem)
    {
        Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
        if (!bio)
            return PKey();
        PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!key)
            handleErrors();
        return key;
    }

    // True when the certificate was issued for the public half of the private key.
    bool certificateMatchesKey(const QSslCertificate &certificate, const QByteArray &privateKeyPem)
    {
        // A null certificate gives no PEM text, so nothing can be parsed from it and the answer is
        // false. Callers need no separate null check.
        const QByteArray certPem = certificate.toPem();
        Bio bio(BIO_new_mem_buf(certPem.constData(), certPem.size()));
        if (!bio)
            return false;
        std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        PKey key = readPrivateKey(privateKeyPem);
        const bool match = x509 && key && X509_check_private_key(x509.get(), key.get()) == 1;
        // Drained even after a normal "no", because a mismatch leaves entries in the error queue
        // that a later call would otherwise report as its own.
        handleErrors();
        return match;
    }

    // Takes the first certificate if the text holds several, and a null one if it holds none.
    QSslCertificate certificateFromPem(const QByteArray &pem)
    {
        const QList<QSslCertificate> list = QSslCertificate::fromData(pem, QSsl::Pem);
        return list.isEmpty() ? QSslCertificate() : list.first();
    }

    // Used both when the blob is made and when it is opened, so the two must keep agreeing. "Apple
    // Bear" becomes "applebear"; capitals and the number of spaces between words make no
    // difference, since repeated spaces only add empty pieces.
    QString passphraseFromMnemonic(const QString &mnemonic)
    {
        // Only U+0020 separates the words; other white space is part of what was typed.
        return mnemonic.split(QLatin1Char(' ')).join(QString()).toLower();
    }

}

namespace EncryptionHelper {

    const char separator[] = "fA==";

    // Null means failure, for a negative size or when OpenSSL delivers no random bytes. Callers
    // have to test for it before using the result as an IV or salt.
    QByteArray generateRandom(int size)
    {
        if (size < 0)
            return QByteArray();
        QByteArray result(size, '\0');
        if (size > 0 && RAND_bytes(uchars(result), size) != 1) {
            qCInfo(lcCse) << "Random byte generation failed!";
            handleErrors();
            return QByteArray();
        }
        return result;
    }

    // The 16 bytes of a random UUID as 32 hexadecimal digits, without braces or dashes.
    QByteArray generateRandomFilename()
    {
        return QUuid::createUuid().toRfc4122().toHex();
    }

    // Derives the 32 bytes that AES-256 needs for the private key blob. The same words and salt
    // always give the same key, which is why the salt has to travel with the blob; null on
    // failure.
    QByteArray generatePassword(const QString &wordlist, const QByteArray &salt)
    {
        qCInfo(lcCse) << "Start encryption key generation!";
        // UTF-8, whatever the locale: other clients derive the same key from the same words.
        const QByteArray password = wordlist.toUtf8();
        QByteArray key(32, '\0');
        if (PKCS5_PBKDF2_HMAC_SHA1(password.constData(), password.size(), uchars(salt), salt.size(), iterationCount,
                key.size(), uchars(key))
            != 1) {
            qCInfo(lcCse) << "Failed to generate encryption key";
            handleErrors();
            return QByteArray();
        }
        qCInfo(lcCse) << "Encryption key generated!";
        return key;
    }

    // Builds "<cipher+tag>|<iv>|<salt>", each part in base64 and joined by the separator constant.
    // The key must have been derived from this very salt, since the reader derives it again from
    // the last part. Returns null without a salt, as such a blob could not be opened again.
    QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt)
    {
        if (salt.isEmpty()) {
            qCInfo(lcCse) << "No salt for the private key";
            return QByteArray();
        }
        const QByteArray head = gcmEncryptText(
            EVP_aes_256_gcm(), "Error initializing context with aes_256", key, privateKey, blobIvLength, nullptr);
        if (head.isNull())
            return QByteArray();
        return head + separator + salt.toBase64();
    }

    // Expects the blob without its salt part, already cut off by decryptPrivateKeyBlob(), and
    // undoes the base64 layer that the encryption put around the PEM.
    QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data)
    {
        const QByteArray base64Pem
            = gcmDecryptText(EVP_aes_256_gcm(), "Error initialising context with aes 256", key, data, blobIvLength);
        if (base64Pem.isNull())
            return QByteArray();
        return QByteArray::fromBase64(base64Pem);
    }

    // Opens a blob with the words alone by cutting the salt off, deriving the key and decrypting
    // what is left. The 40 salt bytes are 56 base64 characters, so the first guess is the
    // separator just before the last 56. A wrong guess leads to a wrong salt, hence a wrong key
    // and a failed tag, and the next position is tried.
    QByteArray decryptPrivateKeyBlob(const QString &passphrase, const QByteArray &blob)
    {
        const int sepLength = int(qstrlen(separator));
        // The salt is found by its fixed length first, then at each separator from the last one on.
        QVector<int> candidates = splitCandidates(blob, int(QByteArray(saltLength, '\0').toBase64().size()));
        if (candidates.size() > 1)
            std::reverse(candidates.begin() + 1, candidates.end());
        for (int pos : candidates) {
            const QByteArray salt = QByteArray::fromBase64(blob.mid(pos + sepLength));
            if (salt.isEmpty())
                continue;
            const QByteArray key = generatePassword(passphrase, salt);
            // A failed derivation does not come from the split point, so the other positions are
            // not tried.
            if (key.isNull())
                return QByteArray();
            const QByteArray pem = decryptPrivateKey(key, blob.left(pos));
            if (!pem.isEmpty())
                return pem;
        }
        return QByteArray();
    }

    // Reads the key and writes it out again as unencrypted PKCS#8, so that a blob has one PEM form
    // whichever form was stored locally. Returns null if the input cannot be read as a private
    // key.
    QByteArray privateKeyToPem(const QByteArray &key)
    {
        PKey pkey = readPrivateKey(key);
        if (!pkey)
            return QByteArray();
        Bio out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            handleErrors();
            return QByteArray();
        }
        return bioText(out.get());
    }

    // Uses a 16-byte IV where the private key blob uses 12; decryptStringSymmetric() relies on
    // that length for its first split point.
    QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data)
    {
        return gcmEncryptText(
            EVP_aes_128_gcm(), "Error initializing context with aes_128", key, data, stringIvLength, nullptr);
    }

    // Returns the base64 text that encryptStringSymmetric() encrypted, not the decoded data; null
    // means that no split point worked.
    QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data)
    {
        return gcmDecryptText(EVP_aes_128_gcm(), "Error initialising context with aes 128", key, data, stringIvLength);
    }

    // The result is base64, 344 characters for the 256 bytes a 2048-bit key produces.
    QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data)
    {
        static const RsaSteps steps { lcCse, true, "Could not initialize the pkey context.",
            "Error initilaizing the encryption.", "Error retrieving the size of the encrypted data",
            "Error requesting memory for the encrypted contents", "Could not encrypt key." };
        const QByteArray out = rsaOaep(publicKey, data, steps);
        if (out.isNull())
            return out;
        const QByteArray result = out.toBase64();
        qCInfo(lcCse) << "Encrypted value of" << result.size() << "characters";
        return result;
    }

    // Works on raw cipher bytes, unlike the counterpart above, which returns base64: its output
    // has to be decoded before it is passed in here.
    QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data)
    {
        qCInfo(lcCseDecryption) << "Start to work the decryption.";
        static const RsaSteps steps { lcCseDecryption, false, "Could not create the PKEY context.",
            "Could not init the decryption of the metadata", "Could not determine the buffer length",
            "Could not alloc space for the decrypted metadata", "Could not decrypt the data." };
        const QByteArray out = rsaOaep(privateKey, data, steps);
        if (!out.isNull())
            qCInfo(lcCseDecryption) << "data decrypted successfully";
        return out;
    }

    // Opens both files itself and writes the cipher text followed by the 16-byte tag, so the
    // output is 16 bytes longer than the input. An empty input gives a file holding just the tag.
    // The tag is also handed back separately, and returnTag is left alone when an earlier step
    // fails.
    bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag)
    {
        if (!input->open(QIODevice::ReadOnly)) {
            qCDebug(lcCse) << "Could not open input file for reading" << input->errorString();
            return false;
        }
        if (!output->open(QIODevice::WriteOnly)) {
            qCDebug(lcCse) << "Could not oppen output file for writting" << output->errorString();
            return false;
        }
        CipherCtx ctx = fileCipher(true, key, iv);
        if (!ctx)
            return false;
        qCDebug(lcCse) << "Starting to encrypt the file" << input->fileName() << input->atEnd();
        QByteArray out(fileBlockSize + 15, '\0');
        int len = 0;
        while (!input->atEnd()) {
            const QByteArray data = input->read(fileBlockSize);
            // The file is not at its end, so an empty read is an error; without this test the loop
            // would go round without moving on.
            if (data.isEmpty()) {
                qCInfo(lcCse) << "Could not read data from file";
                return false;
            }
            if (!EVP_EncryptUpdate(ctx.get(), uchars(out), &len, uchars(data), data.size())) {
                qCInfo(lcCse) << "Could not encrypt";
                return false;
            }
            if (output->write(out.constData(), len) != len)
                return false;
        }
        // Finishes the authentication. The tag can be fetched only after this call.
        if (1 != EVP_EncryptFinal_ex(ctx.get(), uchars(out), &len)) {
            qCInfo(lcCse) << "Could finalize encryption";
            return false;
        }
        if (output->write(out.constData(), len) != len)
            return false;
        QByteArray tag(tagLength, '\0');
        if (1 != EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, uchars(tag))) {
            qCInfo(lcCse) << "Could not get tag";
            return false;
        }
        returnTag = tag;
        if (output->write(tag) != tag.size())
            return false;
        input->close();
        output->close();
        qCDebug(lcCse) << "File Encrypted Successfully";
        return true;
    }

    // Reads the layout of fileEncryption(). Blocks are written out as they are decrypted, before
    // the tag at the end of the input can be checked, so only a true result vouches for the
    // output.
    bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output)
    {
        if (!input->open(QIODevice::ReadOnly) || !output->open(QIODevice::WriteOnly))
            return false;
        CipherCtx ctx = fileCipher(false, key, iv);
        if (!ctx)
            return false;
        const qint64 size = input->size();
        QByteArray out(fileBlockSize + 16, '\0');
        int len = 0;
        // Stops short of the tag. For 2100 bytes the reads are 1024, 1024 and 36, leaving the last
        // 16. An input shorter than a tag skips the loop altogether and fails on the size check
        // after it.
        while (input->pos() < size - tagLength) {
            const QByteArray data = input->read(qMin<qint64>(fileBlockSize, size - tagLength - input->pos()));
            if (data.isEmpty()) {
                qCInfo(lcCse) << "Could not read data from file";
                return false;
            }
            if (!EVP_DecryptUpdate(ctx.get(), uchars(out), &len, uchars(data), data.size())) {
                qCInfo(lcCse) << "Could not decrypt";
                return false;
            }
            if (output->write(out.constData(), len) != len)
                return false;
        }
        QByteArray tag = input->read(tagLength);
        if (tag.size() != tagLength || !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, uchars(tag))) {
            qCInfo(lcCse) << "Could not set expected tag";
            return false;
        }
        // Compares the tag with everything decrypted above; a changed byte, a wrong key or a wrong
        // IV all fail here.
        if (1 != EVP_DecryptFinal_ex(ctx.get(), uchars(out), &len)) {
            qCInfo(lcCse) << "Could finalize decryption";
            return false;
        }
        if (output->write(out.constData(), len) != len)
            return false;
        input->close();
        output->close();
        return true;
    }

}

// The account's identity ---------------------------------------------------------------------------

ClientSideEncryption::PassphrasePrompt ClientSideEncryption::s_passphrasePrompt;

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

// Created on first use, even from const methods. Code that only wants to know whether there is an
// identity tests _identity directly, as hasPublicKey() does.
ClientSideEncryption::Identity &ClientSideEncryption::identity() const
{
    if (!_identity)
        _identity = std::make_unique<Identity>();
    return *_identity;
}

// Held weakly, so this object does not keep the account alive. account() returns null once it is
// gone, which can happen between two asynchronous steps.
void ClientSideEncryption::setAccount(AccountPtr account)
{
    _account = account;
}

AccountPtr ClientSideEncryption::account() const
{
    return _account.toStrongRef();
}

// Shared by all accounts. It has to be set before a private key arrives from the server, or
// decryptPrivateKey() ends the set-up without asking.
void ClientSideEncryption::setPassphrasePrompt(PassphrasePrompt prompt)
{
    s_passphrasePrompt = std::move(prompt);
}

// Starts the chain and returns before it is done. The finished signal says only that the attempt
// is over; whether keys are there is told by hasPrivateKey() and hasPublicKey().
void ClientSideEncryption::initialize()
{
    qCInfo(lcCse) << "Initializing";
    const AccountPtr acc = account();
    if (!acc || !acc->capabilities().clientSideEncryptionAvaliable()) {
        qCInfo(lcCse) << "No Client side encryption avaliable on server.";
        finishInitialization();
        return;
    }
    fetchFromKeyChain();
}

void ClientSideEncryption::finishInitialization()
{
    emit initializationFinished();
}

// Includes the account's URL and id besides the user, so that several accounts keep separate
// entries. The string is null when the account or its credentials are gone.
QString ClientSideEncryption::keychainName(const char *suffix) const
{
    const AccountPtr acc = account();
    if (!acc || !acc->credentials())
        return QString();
    return AbstractCredentials::keychainKey(
        acc->url().toString(), acc->credentials()->user() + QLatin1String(suffix), acc->id());
}

// The job does its work from the event loop, so callers can still connect to finished after it has
// been started here. With the insecure fallback off, a system without a keychain reports an error
// instead of using plain settings storage.
QKeychain::Job *ClientSideEncryption::startReadJob(const char *suffix)
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainName(suffix));
    job->start();
    return job;
}

void ClientSideEncryption::fetchFromKeyChain()
{
    connect(startReadJob(e2eCertificateC), &QKeychain::Job::finished, this, &ClientSideEncryption::publicKeyFetched);
}

// First of three keychain reads: certificate, private key, mnemonic. A missing or unreadable
// certificate sends the set-up to the server without trying the other two.
void ClientSideEncryption::publicKeyFetched(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() != QKeychain::NoError || readJob->binaryData().isEmpty()) {
        getPublicKeyFromServer();
        return;
    }
    const QSslCertificate certificate = certificateFromPem(readJob->binaryData());
    if (certificate.isNull()) {
        getPublicKeyFromServer();
        return;
    }
    // Certificate and public key are set together wherever an identity is filled in, since the key
    // is taken from the certificate.
    identity().certificate = certificate;
    identity().publicKey = certificate.publicKey();
    qCInfo(lcCse) << "Public key fetched from keychain";
    connect(startReadJob(e2ePrivateC), &QKeychain::Job::finished, this, &ClientSideEncryption::privateKeyFetched);
}

void ClientSideEncryption::privateKeyFetched(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() != QKeychain::NoError || readJob->binaryData().isEmpty()) {
        // Drops the certificate read a step earlier, so that a half-read local set is not mixed
        // with what the server sends.
        _identity.reset();
        getPublicKeyFromServer();
        return;
    }
    _privateKey = readJob->binaryData();
    qCInfo(lcCse) << "Private key fetched from keychain";
    connect(startReadJob(e2eMnemonicC), &QKeychain::Job::finished, this, &ClientSideEncryption::mnemonicKeyFetched);
}

// Completes the local set. The mnemonic is as necessary as the keys, because uploadPrivateKey()
// derives the blob's key from it if the server turns out to lack the private key.
void ClientSideEncryption::mnemonicKeyFetched(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() != QKeychain::NoError || readJob->textData().isEmpty()) {
        clearKeys();
        getPublicKeyFromServer();
        return;
    }
    _mnemonic = readJob->textData();
    qCInfo(lcCse) << "Mnemonic key fetched from keychain: ";
    // The entries are written one by one and can come from different set-ups; a certificate for
    // another key would lead others to encrypt data that this private key cannot open.
    if (!certificateMatchesKey(identity().certificate, _privateKey)) {
        qCWarning(lcCse) << "The certificate in the keychain does not belong to the private key there";
        clearKeys();
        getPublicKeyFromServer();
        return;
    }
    checkPrivateKeyOnServer();
}

void ClientSideEncryption::clearKeys()
{
    _identity.reset();
    _privateKey.clear();
    _mnemonic.clear();
}

// Repairs an earlier set-up whose upload did not get through. Only a 404 leads to an upload; after
// other errors the local keys stay in use and, with the flag still false, the next initialize()
// asks again.
void ClientSideEncryption::checkPrivateKeyOnServer()
{
    if (_privateKeyOnServer) {
        finishInitialization();
        return;
    }
    auto job = new JsonApiJob(account(), baseUrl() + QStringLiteral("private-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &, int status) {
        if (status == 200) {
            _privateKeyOnServer = true;
            finishInitialization();
        } else if (status == 404) {
            qCInfo(lcCse) << "The server lacks the private key of this account; storing it there";
            uploadPrivateKey();
        } else {
            qCInfo(lcCse) << "Could not check the private key on the server:" << status;
            finishInitialization();
        }
    });
    job->start();
}

// Only a 404 may lead to a new key pair. If a network error were treated the same way, an account
// that already has keys would be given new ones.
void ClientSideEncryption::getPublicKeyFromServer()
{
    qCInfo(lcCse) << "Retrieving public key from server";
    auto job = new JsonApiJob(account(), baseUrl() + QStringLiteral("public-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &doc, int status) {
        if (status == 404) {
            qCInfo(lcCse) << "No public key on the server";
            generateKeyPair();
        } else if (status == 200) {
            const AccountPtr acc = account();
            const QString pem = doc.object()
                                    .value(QLatin1String("ocs"))
                                    .toObject()
                                    .value(QLatin1String("data"))
                                    .toObject()
                                    .value(QLatin1String("public-keys"))
                                    .toObject()
                                    .value(acc ? acc->davUser() : QString())
                                    .toString();
            // An unreadable certificate is not refused at this point. It becomes a null one, which
            // fails the comparison with the private key in decryptPrivateKey().
            identity().certificate = certificateFromPem(pem.toUtf8());
            identity().publicKey = identity().certificate.publicKey();
            qCInfo(lcCse) << identity().certificate.toPem();
            qCInfo(lcCse) << "Found Public key, requesting Private Key.";
            getPrivateKeyFromServer();
        } else {
            qCInfo(lcCse) << "Error while requesting public key: " << status;
            finishInitialization();
        }
    });
    job->start();
}

// A public key without a private key on the server ends the set-up here, and no new pair is made.
// A private key that is found still has to be unlocked with the user's words.
void ClientSideEncryption::getPrivateKeyFromServer()
{
    qCInfo(lcCse) << "Retrieving private key from server";
    auto job = new JsonApiJob(account(), baseUrl() + QStringLiteral("private-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &doc, int status) {
        if (status == 404) {
            qCInfo(lcCse) << "No private key on the server: setup is incomplete.";
            finishInitialization();
        } else if (status == 200) {
            const QByteArray blob = doc.object()
                                        .value(QLatin1String("ocs"))
                                        .toObject()
                                        .value(QLatin1String("data"))
                                        .toObject()
                                        .value(QLatin1String("private-key"))
                                        .toString()
                                        .toUtf8();
            qCInfo(lcCse) << "Found private key, lets decrypt it!";
            // Asked once the request has finished, not from inside its reply handling.
            QTimer::singleShot(0, this, [this, blob] { decryptPrivateKey(blob); });
        } else {
            qCInfo(lcCse) << "Error while requesting private key: " << status;
            finishInitialization();
        }
    });
    job->start();
}

void ClientSideEncryption::generateKeyPair()
{
    qCInfo(lcCse) << "No public key, generating a pair.";
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        qCInfo(lcCse) << "Couldn't initialize the key generator";
        handleErrors();
        finishInitialization();
        return;
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) {
        qCInfo(lcCse) << "Couldn't initialize the key generator bits";
        handleErrors();
        finishInitialization();
        return;
    }
    // Null asks OpenSSL to allocate the key; ownership passes to the smart pointer below once
    // generation has succeeded.
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        qCInfo(lcCse) << "Could not generate the key";
        handleErrors();
        finishInitialization();
        return;
    }
    PKey keyPair(raw);
    qCInfo(lcCse) << "Key correctly generated";
    qCInfo(lcCse) << "Storing keys locally";
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), keyPair.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        qCInfo(lcCse) << "Could not read private key from bio.";
        handleErrors();
        finishInitialization();
        return;
    }
    // Kept as PEM because the key object is freed when this method returns, while the server's
    // certificate is compared with the key only later, in a reply handler.
    _privateKey = bioText(bio.get());
    qCInfo(lcCse) << "Keys generated correctly, sending to server.";
    generateCSR(keyPair.get());
}

// Builds the certificate request, sends it for signing and continues in the reply. The key pair is
// only borrowed and is gone by the time the reply arrives, so the handler works with _privateKey.
void ClientSideEncryption::generateCSR(EVP_PKEY *keyPair)
{
    const AccountPtr acc = account();
    const QByteArray commonName = acc ? acc->davUser().toUtf8() : QByteArray();
    qCInfo(lcCse) << "Getting the following array for the account Id" << commonName;

    const std::pair<const char *, QByteArray> subject[] = {
        { "C", csrCountryC },
        { "ST", csrStateC },
        { "L", csrLocalityC },
        { "O", csrOrganisationC },
        { "CN", commonName },
    };
    std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
    // Version 0 is how the request format encodes its first version.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
        qCInfo(lcCse) << "Error Generating the Certificate request";
        handleErrors();
        finishInitialization();
        return;
    }
    // Points into the request, which keeps owning it, so it must not be freed separately.
    X509_NAME *name = X509_REQ_get_subject_name(req.get());
    for (const auto &entry : subject) {
        // The first -1 tells OpenSSL to measure the zero-terminated text itself, the second to
        // append the entry, and the 0 to start a new name component. The subject therefore keeps
        // the order of the array.
        if (X509_NAME_add_entry_by_txt(name, entry.first, MBSTRING_ASC, uchars(entry.second), -1, -1, 0) != 1) {
            qCInfo(lcCse) << "Error Generating the Certificate while adding" << entry.first << entry.second;
            handleErrors();
            finishInitialization();
            return;
        }
    }
    // Subject and public key must both be in place before signing, because the signature covers
    // them.
    if (X509_REQ_set_pubkey(req.get(), keyPair) != 1) {
        qCInfo(lcCse) << "Error setting the public key on the csr";
        handleErrors();
        finishInitialization();
        return;
    }
    // SHA-256 rather than SHA-1: the signature only proves the key's possession, and servers
    // accept either.
    if (X509_REQ_sign(req.get(), keyPair, EVP_sha256()) <= 0) {
        qCInfo(lcCse) << "Error signing the csr with the private key";
        handleErrors();
        finishInitialization();
        return;
    }
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
        qCInfo(lcCse) << "Error writing the csr";
        handleErrors();
        finishInitialization();
        return;
    }
    const QByteArray csr = bioText(out.get());
    qCInfo(lcCse) << "Returning the certificate" << csr;

    auto job = new SignPublicKeyApiJob(acc, baseUrl() + QStringLiteral("public-key"));
    job->setCsr(csr);
    connect(job, &SignPublicKeyApiJob::jsonReceived, this, [this](const QJsonDocument &json, int status) {
        qCInfo(lcCse) << "Sending the CSR ended with" << status;
        if (status != 200) {
            finishInitialization();
            return;
        }
        const QString pem = json.object()
                                .value(QLatin1String("ocs"))
                                .toObject()
                                .value(QLatin1String("data"))
                                .toObject()
                                .value(QLatin1String("public-key"))
                                .toString();
        const QSslCertificate certificate = certificateFromPem(pem.toUtf8());
        // Checked before anything is stored: a certificate for another key would make data
        // encrypted for this account unreadable to it. The new private key is dropped as well,
        // leaving nothing half set up.
        if (!certificateMatchesKey(certificate, _privateKey)) {
            qCWarning(lcCse) << "The server's certificate does not certify the new key; the set-up stops";
            clearKeys();
            finishInitialization();
            return;
        }
        identity().certificate = certificate;
        identity().publicKey = certificate.publicKey();
        qCInfo(lcCse) << "Certificate saved, Encrypting Private Key.";
        encryptPrivateKey();
    });
    job->start();
}

// Despite its name it draws the twelve words and saves the key set; the encryption itself follows
// in uploadPrivateKey(). Fewer than twelve words end the set-up, since they are what unlocks the
// key on another device.
void ClientSideEncryption::encryptPrivateKey()
{
    const QStringList words = WordList::getRandomWords(12);
    if (words.size() != 12) {
        qCWarning(lcCse) << "Could not draw the mnemonic words";
        clearKeys();
        finishInitialization();
        return;
    }
    _mnemonic = words.join(QLatin1Char(' '));
    _newMnemonicGenerated = true;
    emit mnemonicGenerated(_mnemonic);
    // Kept locally before the upload: should the upload fail, the next start stores it then.
    writeKeysToKeychain([this] { uploadPrivateKey(); });
}

// Encrypts the private key under a key derived from the mnemonic and sends the blob. Needs
// _privateKey and _mnemonic to be set, and runs both for new keys and for local ones the server
// lacks. A failed upload leaves the local keys in place and _privateKeyOnServer false.
void ClientSideEncryption::uploadPrivateKey()
{
    QByteArray salt;
    // Forty bytes leave one byte in the last base64 group, so the salt's text can end in the
    // separator and is then drawn again. A failed draw is repeated too, within the same limit.
    for (int attempt = 0; attempt < maxRedraws && (salt.isNull() || endsInSeparator(salt.toBase64())); ++attempt)
        salt = EncryptionHelper::generateRandom(saltLength);
    const QByteArray key
        = salt.isNull() ? QByteArray() : EncryptionHelper::generatePassword(passphraseFromMnemonic(_mnemonic), salt);
    // A failed salt or key derivation carries through as null and is caught by the one test below.
    const QByteArray blob = key.isNull()
        ? QByteArray()
        : EncryptionHelper::encryptPrivateKey(key, EncryptionHelper::privateKeyToPem(_privateKey), salt);
    if (blob.isEmpty()) {
        qCWarning(lcCse) << "Could not encrypt the private key for the server";
        finishInitialization();
        return;
    }
    auto job = new StorePrivateKeyApiJob(account(), baseUrl() + QStringLiteral("private-key"));
    job->setPrivateKey(blob);
    connect(job, &StorePrivateKeyApiJob::jsonReceived, this, [this](const QJsonDocument &, int status) {
        if (status == 200) {
            qCInfo(lcCse) << "Private key stored encrypted on server.";
            _privateKeyOnServer = true;
        } else {
            qCInfo(lcCse) << "Store private key failed, return code:" << status;
        }
        finishInitialization();
    });
    job->start();
}

// Takes the blob from the server, despite the parameter's name, and asks for the words until they
// open it or the user gives up. Nothing is stored before the opened key has been matched with the
// certificate.
void ClientSideEncryption::decryptPrivateKey(const QByteArray &key)
{
    const AccountPtr acc = account();
    if (!s_passphrasePrompt || !acc) {
        qCInfo(lcCse) << "No way to ask for the mnemonic; the private key stays on the server";
        _mnemonic.clear();
        _privateKey.clear();
        finishInitialization();
        return;
    }
    const QString title = tr("Enter E2E passphrase");
    const QString label = tr("Please enter your end to end encryption passphrase:<br><br>User: %2<br>Account: %3<br>")
                              .arg(Utility::escape(acc->credentials() ? acc->credentials()->user() : QString()),
                                  Utility::escape(acc->displayName()));
    // Lives outside the loop, so after a failed attempt the prompt is handed the text entered
    // last.
    QString entry;
    while (true) {
        if (!s_passphrasePrompt(title, label, &entry)) {
            _mnemonic.clear();
            _privateKey.clear();
            qCInfo(lcCse) << "Cancelled";
            finishInitialization();
            return;
        }
        const QByteArray pem = EncryptionHelper::decryptPrivateKeyBlob(passphraseFromMnemonic(entry), key);
        if (pem.isEmpty()) {
            qCInfo(lcCse) << "The mnemonic does not unlock the private key";
            continue;
        }
        // The words were right at this point, so asking again could not help; the keys are dropped
        // and the set-up ends.
        if (!certificateMatchesKey(identity().certificate, pem)) {
            qCWarning(lcCse) << "The server's certificate does not belong to the private key; the set-up stops";
            clearKeys();
            finishInitialization();
            return;
        }
        // Stored as typed. The spelling is evened out each time a key is derived from it, not
        // here.
        _mnemonic = entry;
        _privateKey = pem;
        // The key has just come from the server, so checkPrivateKeyOnServer() need not ask for it
        // again.
        _privateKeyOnServer = true;
        writeKeysToKeychain([this] { finishInitialization(); });
        return;
    }
}

// Writes the three entries one after another and calls done at the end. Certificate and mnemonic
// are copied first, so the later writes do not depend on the members staying unchanged. Should the
// chain break off and an entry be missing, the next start finds the gap and goes to the server.
void ClientSideEncryption::writeKeysToKeychain(std::function<void()> done)
{
    const QByteArray certificate = identity().certificate.toPem();
    const QByteArray mnemonic = _mnemonic.toUtf8();
    writeKeychainEntry(e2ePrivateC, _privateKey, false, "Private key stored in keychain", [=] {
        writeKeychainEntry(e2eCertificateC, certificate, false, "Certificate stored in keychain",
            [=] { writeKeychainEntry(e2eMnemonicC, mnemonic, true, "Mnemonic stored in keychain", done); });
    });
}

void ClientSideEncryption::writeKeychainEntry(
    const char *suffix, const QByteArray &data, bool asText, const char *storedMessage, std::function<void()> next)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainName(suffix));
    // Has to match the reading side: mnemonicKeyFetched() asks for text, the two key handlers for
    // binary data.
    if (asText)
        job->setTextData(QString::fromUtf8(data));
    else
        job->setBinaryData(data);
    connect(job, &QKeychain::Job::finished, this, [storedMessage, suffix, next](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError)
            qCInfo(lcCse) << storedMessage;
        else
            qCWarning(lcCse) << "Could not write" << suffix << "to the keychain:" << incoming->errorString();
        // Runs after a failed write too. The failure is only logged, so a keychain that refuses an
        // entry does not hold up the set-up; the keys are then still in memory for this session.
        next();
    });
    job->start();
}

// Clears the keys in memory at once and starts one deletion per keychain entry. The deletions run
// on their own and their results are not awaited.
void ClientSideEncryption::forgetSensitiveData()
{
    _privateKey.clear();
    _identity.reset();
    _mnemonic.clear();
    // Makes a later set-up ask the server again instead of relying on what was known about the
    // forgotten key.
    _privateKeyOnServer = false;
    for (const char *suffix : { e2ePrivateC, e2eCertificateC, e2eMnemonicC }) {
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(keychainName(suffix));
        job->start();
    }
}

// Turns true when encryptPrivateKey() draws new words, not when words are typed in or read from
// the keychain.
bool ClientSideEncryption::newMnemonicGenerated() const
{
    return _newMnemonicGenerated;
}

void ClientSideEncryption::slotRequestMnemonic()
{
    emit showMnemonic(_mnemonic);
}

void ClientSideEncryption::setTokenForFolder(const QByteArray &folder, const QByteArray &token)
{
    // An empty token unlocks nothing; keeping it would only hide that the lock was lost.
    if (token.isEmpty())
        _folder2token.remove(folder);
    else
        _folder2token.insert(folder, token);
}

// Gives an empty token for a folder without one, which fits setTokenForFolder(), where storing an
// empty token removes the entry.
QByteArray ClientSideEncryption::tokenForFolder(const QByteArray &folder) const
{
    return _folder2token.value(folder);
}

// The result arrives later through one of the two slots; until then isFolderEncrypted() answers
// from the old map.
void ClientSideEncryption::fetchFolderEncryptedStatus()
{
    auto job = new GetFolderEncryptStatusJob(account(), QString());
    connect(job, &GetFolderEncryptStatusJob::encryptStatusReceived, this,
        &ClientSideEncryption::folderEncryptedStatusFetched);
    connect(
        job, &GetFolderEncryptStatusJob::encryptStatusError, this, &ClientSideEncryption::folderEncryptedStatusError);
    job->start();
}

// Replaces the whole map, so statuses set with setFolderEncryptedStatus() since the last fetch
// survive only if the server reports them too.
void ClientSideEncryption::folderEncryptedStatusFetched(const QMap<QString, bool> &values)
{
    _folder2encryptedStatus = values;
    qCDebug(lcCse) << "Retrieved correctly the encrypted status of the folders." << values;
}

void ClientSideEncryption::folderEncryptedStatusError(int error)
{
    qCDebug(lcCse) << "Failed to retrieve the status of the folders." << error;
}

// False also stands for "not known", as for a path that was never reported or before the first
// fetch. Paths are compared exactly as they were stored, so a different trailing slash makes a
// different path.
bool ClientSideEncryption::isFolderEncrypted(const QString &path) const
{
    return _folder2encryptedStatus.value(path, false);
}

void ClientSideEncryption::setFolderEncryptedStatus(const QString &path, bool status)
{
    qCDebug(lcCse) << "Setting folder" << path << "as encrypted" << status;
    _folder2encryptedStatus.insert(path, status);
}

bool ClientSideEncryption::hasPrivateKey() const
{
    return !_privateKey.isEmpty();
}

// Tests the pointer first instead of calling identity(), which would create an empty identity just
// to answer the question.
bool ClientSideEncryption::hasPublicKey() const
{
    return _identity && !_identity->publicKey.isNull();
}

}
