#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QWeakPointer>

#include <functional>
#include <memory>

class QFile;

typedef struct evp_pkey_st EVP_PKEY;

namespace QKeychain {
class Job;
}

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCse) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcCseDecryption) OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCseMetadata)

        class Account;
using AccountPtr = QSharedPointer<Account>;

/**
 * Stateless cryptography of end-to-end encryption, all on OpenSSL. The text formats written here
 * are stored on the server and read by other clients; their layout is fixed. Every failure gives
 * an empty (null) result or false.
 */
namespace EncryptionHelper {
    // Four characters that separate the parts of every encrypted text (base64 of "|").
    OBRISKSYNC_EXPORT extern const char separator[];

    // Null when the random generator fails.
    OBRISKSYNC_EXPORT QByteArray generateRandom(int size);
    // 32 lower-case hexadecimal characters.
    OBRISKSYNC_EXPORT QByteArray generateRandomFilename();
    // PBKDF2-HMAC-SHA1, 1024 iterations, 32 bytes; null on failure.
    OBRISKSYNC_EXPORT QByteArray generatePassword(const QString &wordlist, const QByteArray &salt);

    // Private-key blob: base64(cipher+tag) | base64(12-byte IV) | base64(salt).
    OBRISKSYNC_EXPORT QByteArray encryptPrivateKey(
        const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt);
    // Takes the blob without its salt part; answers the PEM text.
    OBRISKSYNC_EXPORT QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data);
    // A whole blob unlocked with a passphrase: the salt is split off and the key derived from it.
    OBRISKSYNC_EXPORT QByteArray decryptPrivateKeyBlob(const QString &passphrase, const QByteArray &blob);
    OBRISKSYNC_EXPORT QByteArray privateKeyToPem(const QByteArray &key);

    // Encrypted string: base64(cipher+tag) | base64(16-byte IV); the plain text is base64 of the data.
    OBRISKSYNC_EXPORT QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data);
    // Answers the base64 text of the data that was encrypted.
    OBRISKSYNC_EXPORT QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data);

    // RSA-OAEP with SHA-256 and MGF1-SHA-256: base64 of the cipher text.
    OBRISKSYNC_EXPORT QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data);
    // Raw cipher bytes in, raw plain bytes out.
    OBRISKSYNC_EXPORT QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data);

    // Streams AES-128-GCM through the files (not yet opened); the 16-byte tag follows the body.
    OBRISKSYNC_EXPORT bool fileEncryption(
        const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag);
    OBRISKSYNC_EXPORT bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output);
}

/**
 * The end-to-end encryption identity of one account: certificate, public key, private key and the
 * mnemonic that protects the server's copy of the private key; also the encrypted flags of the
 * server folders and the lock tokens of locked folders.
 *
 * initialize() reads the keychain, else fetches the keys from the server (asking the user for the
 * mnemonic), else makes a new identity; every road ends with initializationFinished().
 *
 * Its jobs have no parent: each holds the account, and as a child of this object (which the
 * account owns) the last one to finish would delete itself twice.
 */
class OBRISKSYNC_EXPORT ClientSideEncryption : public QObject {
    Q_OBJECT
public:
    // Asks the user for the mnemonic. label is rich text; entry holds the previous entry on the
    // way in and the typed text on the way out. False means the user cancelled.
    using PassphrasePrompt = std::function<bool(const QString &title, const QString &label, QString *entry)>;

    ClientSideEncryption();
    ~ClientSideEncryption() override;

    void setAccount(AccountPtr account);
    // The account, or null once it is being destroyed.
    AccountPtr account() const;

    // Set once by the program (its dialog) or by a test (scripted answers).
    static void setPassphrasePrompt(PassphrasePrompt prompt);

    Q_INVOKABLE void initialize();
    void forgetSensitiveData();

    bool newMnemonicGenerated() const;

    void setTokenForFolder(const QByteArray &folder, const QByteArray &token);
    QByteArray tokenForFolder(const QByteArray &folder) const;

    void fetchFolderEncryptedStatus();
    bool isFolderEncrypted(const QString &path) const;
    void setFolderEncryptedStatus(const QString &path, bool status);

    bool hasPrivateKey() const;
    bool hasPublicKey() const;

    QByteArray privateKey() const { return _privateKey; }
    QSslKey publicKey() const { return identity().publicKey; }
    QSslCertificate certificate() const { return identity().certificate; }
    QString mnemonic() const { return _mnemonic; }

signals:
    void initializationFinished();
    void mnemonicGenerated(const QString &mnemonic);
    void showMnemonic(const QString &mnemonic);

public slots:
    void slotRequestMnemonic();

private slots:
    void folderEncryptedStatusFetched(const QMap<QString, bool> &values);
    void folderEncryptedStatusError(int error);
    void publicKeyFetched(QKeychain::Job *incoming);
    void privateKeyFetched(QKeychain::Job *incoming);
    void mnemonicKeyFetched(QKeychain::Job *incoming);

private:
    void fetchFromKeyChain();
    void getPublicKeyFromServer();
    void getPrivateKeyFromServer();
    void generateKeyPair();
    void generateCSR(EVP_PKEY *keyPair);
    void encryptPrivateKey();
    void decryptPrivateKey(const QByteArray &key);
    // The three keychain writes run one after another; done follows whether or not they worked.
    void writeKeysToKeychain(std::function<void()> done);
    void writeKeychainEntry(
        const char *suffix, const QByteArray &data, bool asText, const char *storedMessage, std::function<void()> next);

    // Keys known from the keychain: make sure the server holds the private key too, since an
    // earlier upload may have failed after the keychain was written.
    void checkPrivateKeyOnServer();
    void uploadPrivateKey();
    void finishInitialization();
    void clearKeys();
    QString keychainName(const char *suffix) const;
    QKeychain::Job *startReadJob(const char *suffix);

    QWeakPointer<Account> _account;
    QMap<QByteArray, QByteArray> _folder2token;
    QMap<QString, bool> _folder2encryptedStatus;
    QByteArray _privateKey; // PEM text
    // Made on first use: even empty, a key or a certificate loads and sets up Qt's TLS layer,
    // which an account without end-to-end encryption never needs.
    struct Identity {
        QSslKey publicKey;
        QSslCertificate certificate;
    };
    Identity &identity() const;
    mutable std::unique_ptr<Identity> _identity;
    QString _mnemonic;
    bool _newMnemonicGenerated = false;
    // Set once the server confirmed it holds the private key, so later checks skip the request.
    bool _privateKeyOnServer = false;

    static PassphrasePrompt s_passphrasePrompt;
};

}
