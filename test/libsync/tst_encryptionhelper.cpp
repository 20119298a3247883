// Known-answer tests of the end-to-end formats against an independent implementation (Python's
// cryptography package, test/support/e2ee_reference.py), in both directions.

// The failing random generator below is installed through OpenSSL's (deprecated) method table.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "clientsideencryption.h"
#include "e2eereference.h"
#include "testutils.h"
#include "wordlist.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

using namespace Brelo;

namespace {

// The reference takes its operations as JSON, which has no byte type, so keys, salts and data
// travel as base64. That text is plain ASCII, which makes the Latin-1 conversion lossless.
QString b64(const QByteArray &a)
{
    return QString::fromLatin1(a.toBase64());
}

// Sends several operations in one call and returns an array. separatorInsideParts() reads the
// answers by position and takes ok, error and value from them, whereas referenceOne() hands back
// the bare value.
QJsonArray reference(const QJsonArray &ops)
{
    return E2eeReference::run(ops);
}

QJsonValue referenceOne(const QJsonObject &op)
{
    return E2eeReference::runOne(op);
}

// Reverses b64() for an answer from the reference. A value that isn't a string turns into an empty
// array, so a comparison with non-empty data then fails instead of passing by accident.
QByteArray fromB64(const QJsonValue &v)
{
    return QByteArray::fromBase64(v.toString().toLatin1());
}

// Owns one OpenSSL key for the length of a test. QVERIFY and QCOMPARE leave the test function by a
// plain return when they fail, so the release has to sit in a destructor. The loaders take the
// holder by reference, which keeps one owner per key.
struct PKeyHolder {
    EVP_PKEY *key = nullptr;
    // EVP_PKEY_free() accepts null, so a holder whose key was not loaded can be destroyed as well.
    ~PKeyHolder() { EVP_PKEY_free(key); }
};

// The memory BIO reads from pem's own buffer without copying it, so pem must live until the parse
// is done. A temporary argument does, since it lasts to the end of the calling expression. Text
// that can't be parsed leaves the key null, which rsaValue() checks before it goes on.
void loadPrivate(PKeyHolder &h, const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    h.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
}

// Reads the "PUBLIC KEY" form of PEM, which the private key reader in loadPrivate() does not
// accept.
void loadPublic(PKeyHolder &h, const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    h.key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
}

// OpenSSL expects 1 for success from this callback. Returning 0 reports a failure and leaves the
// buffer as it was, so code that skipped the check would carry on with whatever the buffer held
// before.
int failingBytes(unsigned char *, int)
{
    return 0;
}

// Zero says that the generator isn't seeded, in agreement with failingBytes().
int failingStatus()
{
    return 0;
}

// Position of the separator that ends the cipher part, given the length of what follows it.
int realSeparator(const QByteArray &text, int trailing)
{
    // The 4 is the length of the separator. For encrypted empty data the 16-byte tag takes 24
    // characters, the separator 4 and the IV 24, so 52 - 24 - 4 = 24, just behind the cipher part.
    // Counting from the end stays right even when the cipher part contains the separator's text.
    return text.size() - trailing - 4;
}

}

// The slots are independent tests, and a slot whose name ends in _data fills the table for the
// test it is named after, which then runs once per row. Most inputs are drawn afresh on each run.
// Failures are recognised by a null or empty result, by -1 or by false, so the tests also fix
// which of these a function returns.
class TestEncryptionHelper : public QObject {
    Q_OBJECT

private slots:
    void randomValues()
    {
        QCOMPARE(EncryptionHelper::generateRandom(40).size(), 40);
        QVERIFY(EncryptionHelper::generateRandom(16) != EncryptionHelper::generateRandom(16));
        // A negative length must give a null array, the same sign of failure that the next test
        // expects from a broken generator.
        QVERIFY(EncryptionHelper::generateRandom(-1).isNull());
        // 32 hex digits stand for 16 bytes. Repeated draws make small byte values turn up, so a
        // lost leading zero would show as a name that is too short.
        const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
        for (int i = 0; i < 50; ++i)
            QVERIFY(hex.match(QString::fromLatin1(EncryptionHelper::generateRandomFilename())).hasMatch());
    }

    // A generator that fails must not yield predictable keys, IVs or words.
    void failingRandomGeneratorGivesNothing()
    {
        // Drawn while the generator still works. Otherwise the calls below could fail because of
        // an empty key and would prove nothing about their own random values.
        const QByteArray key = EncryptionHelper::generateRandom(32);
        // OpenSSL keeps the pointer and doesn't copy the table, hence the static storage. The two
        // filled slots that yield bytes both fail, so the older pseudo-random entry is no way
        // around the first.
        static RAND_METHOD failing = { nullptr, failingBytes, nullptr, nullptr, failingBytes, failingStatus };
        QVERIFY(RAND_set_rand_method(&failing) == 1);
        const QByteArray random = EncryptionHelper::generateRandom(16);
        const QByteArray text = EncryptionHelper::encryptStringSymmetric(key.left(16), "data");
        const QByteArray blob = EncryptionHelper::encryptPrivateKey(key, "PEM", "salt");
        const QStringList words = WordList::getRandomWords(12);
        const int number = WordList::getRandomNumber(10);
        // The working generator comes back before any result is checked. A failing QVERIFY returns
        // at once and would otherwise leave the broken generator in place for the tests that
        // follow.
        RAND_set_rand_method(RAND_OpenSSL());
        QVERIFY(random.isNull());
        QVERIFY(text.isEmpty());
        QVERIFY(blob.isEmpty());
        QVERIFY(words.isEmpty());
        QCOMPARE(number, -1);
        // Shows that the generator was really restored.
        QCOMPARE(EncryptionHelper::generateRandom(16).size(), 16);
    }

    void keyDerivation_data()
    {
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QByteArray>("salt");
        QTest::newRow("mnemonic words") << QStringLiteral("abandonabilityablezoo")
                                        << EncryptionHelper::generateRandom(40);
        // The passphrase has 8 characters but 16 bytes in UTF-8 (1+1+2+2+1+3+3+3). A length taken
        // from the QString would cut it short and derive another key.
        QTest::newRow("non-ASCII counts every UTF-8 byte") << QStringLiteral("größe€日本") << QByteArray("salt");
        // 0x7c is '|', the byte whose base64 is the separator's text. The salt enters the
        // derivation as raw bytes, so this must make no difference.
        QTest::newRow("empty passphrase") << QString() << QByteArray(40, '\x7c');
    }

    void keyDerivation()
    {
        QFETCH(QString, passphrase);
        QFETCH(QByteArray, salt);
        const QByteArray key = EncryptionHelper::generatePassword(passphrase, salt);
        QCOMPARE(key.size(), 32);
        // The derivation must depend on nothing but its two arguments, since the key is derived
        // again from the passphrase and the stored salt when a blob is read.
        QCOMPARE(EncryptionHelper::generatePassword(passphrase, salt), key);
        const QJsonValue expected
            = referenceOne({ { "op", "pbkdf2" }, { "passphrase", passphrase }, { "salt", b64(salt) } });
        QCOMPARE(key, fromB64(expected));
    }

    void encryptedString_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("one byte") << QByteArray("x");
        QTest::newRow("metadata key") << EncryptionHelper::generateRandom(16);
        QTest::newRow("binary, 1000 bytes") << EncryptionHelper::generateRandom(1000);
    }

    // Ours -> reference and reference -> ours, plus the failures a reader must report.
    void encryptedString()
    {
        QFETCH(QByteArray, data);
        const QByteArray key = EncryptionHelper::generateRandom(16);

        const QByteArray ours = EncryptionHelper::encryptStringSymmetric(key, data);
        QVERIFY(!ours.isEmpty());
        // 24 is the base64 length of the 16-byte IV. As indexOf() finds the first match, equality
        // also proves that the separator's text doesn't occur earlier, inside the cipher part.
        QCOMPARE(ours.indexOf(EncryptionHelper::separator), realSeparator(ours, 24));
        const QJsonValue decrypted
            = referenceOne({ { "op", "dec_string" }, { "key", b64(key) }, { "text", QString::fromLatin1(ours) } });
        QCOMPARE(fromB64(decrypted), data);

        const QJsonValue theirs = referenceOne({ { "op", "enc_string" }, { "key", b64(key) },
            { "iv", b64(EncryptionHelper::generateRandom(16)) }, { "data", b64(data) } });
        const QByteArray plain = EncryptionHelper::decryptStringSymmetric(key, theirs.toString().toLatin1());
        QVERIFY(!plain.isNull()); // empty data gives an empty, not a null, result
        // decryptStringSymmetric() returns the base64 text that was encrypted, not the data
        // itself, so the caller decodes it once more.
        QCOMPARE(QByteArray::fromBase64(plain), data);

        QVERIFY(EncryptionHelper::decryptStringSymmetric(EncryptionHelper::generateRandom(16), ours).isNull());
        QByteArray altered = ours;
        // Picks a character that differs from the present one and is still valid base64, so the
        // text decodes and it is the authentication that has to refuse it.
        altered[0] = altered[0] == 'A' ? 'B' : 'A';
        QVERIFY(EncryptionHelper::decryptStringSymmetric(key, altered).isNull());
        // A key of 8 bytes instead of 16 must be refused. The next check cuts the text at the
        // separator, which leaves no IV to read.
        QVERIFY(EncryptionHelper::decryptStringSymmetric(key.left(8), ours).isNull());
        QVERIFY(EncryptionHelper::decryptStringSymmetric(key, ours.left(ours.indexOf(EncryptionHelper::separator)))
                    .isNull());
    }

    void privateKeyBlob()
    {
        const QJsonObject keys = referenceOne({ { "op", "rsa_key" } }).toObject();
        const QByteArray pkcs8 = keys.value(QLatin1String("private")).toString().toLatin1();
        const QByteArray traditional = keys.value(QLatin1String("traditional")).toString().toLatin1();
        // Both PEM forms of one key must come out as the same PKCS#8 text. Input that is already
        // in that form passes through unchanged.
        QCOMPARE(EncryptionHelper::privateKeyToPem(traditional), pkcs8);
        QCOMPARE(EncryptionHelper::privateKeyToPem(pkcs8), pkcs8);
        QVERIFY(EncryptionHelper::privateKeyToPem("no key here").isEmpty());

        const QString passphrase
            = QStringLiteral("abandonabilityableaboutaboveabsentabsorbabstractabsurdabuseaccessaccident");
        for (const bool saltEndsLikeTheSeparator : { false, true }) {
            QByteArray salt = EncryptionHelper::generateRandom(40);
            // A last byte of '|' makes the salt's base64 end in the separator's text.
            if (saltEndsLikeTheSeparator)
                salt[salt.size() - 1] = '|';

            // The key belongs to this salt, so it is derived again in each round.
            // decryptPrivateKeyBlob() has to arrive at the same key from the passphrase and the
            // salt it finds in the blob.
            const QByteArray key = EncryptionHelper::generatePassword(passphrase, salt);
            const QByteArray ours = EncryptionHelper::encryptPrivateKey(key, pkcs8, salt);
            QVERIFY(!ours.isEmpty());
            // Ciphertext, IV and salt, joined by the separator. The separator's own text ("fA==")
            // can also end the salt's base64: counting separators, or splitting at the last one,
            // goes wrong for one salt in 256. The 12-byte IV has no padding, so the separator in
            // front of it is the last one before the salt.
            const QByteArray separator(EncryptionHelper::separator);
            const QByteArray saltPart = separator + salt.toBase64();
            QVERIFY(ours.endsWith(saltPart));
            // The salt is known here, so it can be cut off by length. What is left is the cipher
            // part, the separator and the IV.
            const QByteArray head = ours.left(ours.size() - saltPart.size());
            const int ivAt = head.lastIndexOf(separator) + separator.size();
            // Without a separator lastIndexOf() gives -1 and ivAt becomes -1 + 4 = 3, which this
            // check catches before the offsets below are used.
            QVERIFY(ivAt >= separator.size());
            QCOMPARE(head.mid(ivAt).size(), 16);
            QVERIFY(!QByteArray::fromBase64(head.left(ivAt - separator.size())).isEmpty());
            const QJsonValue theirPlain = referenceOne(
                { { "op", "dec_blob" }, { "passphrase", passphrase }, { "text", QString::fromLatin1(ours) } });
            QCOMPARE(theirPlain.toString().toLatin1(), pkcs8);

            const QJsonValue theirs
                = referenceOne({ { "op", "enc_blob" }, { "passphrase", passphrase }, { "salt", b64(salt) },
                    { "iv", b64(EncryptionHelper::generateRandom(12)) }, { "pem", QString::fromLatin1(pkcs8) } });
            const QByteArray blob = theirs.toString().toLatin1();
            QCOMPARE(EncryptionHelper::decryptPrivateKeyBlob(passphrase, blob), pkcs8);
            QVERIFY(blob.endsWith(saltPart));
            // decryptPrivateKey() takes the finished key and a blob without its salt part, while
            // decryptPrivateKeyBlob() starts from the passphrase and the whole blob.
            QCOMPARE(EncryptionHelper::decryptPrivateKey(key, blob.left(blob.size() - saltPart.size())), pkcs8);
            QVERIFY(EncryptionHelper::decryptPrivateKeyBlob(passphrase + QLatin1Char('x'), blob).isEmpty());
            // Blobs need the full 32-byte key; the 16 bytes that suit encryptStringSymmetric() are
            // refused.
            QVERIFY(EncryptionHelper::encryptPrivateKey(key.left(16), pkcs8, salt).isEmpty());
        }
    }

    void rsaValue()
    {
        const QJsonObject keys = referenceOne({ { "op", "rsa_key" } }).toObject();
        const QJsonObject other = referenceOne({ { "op", "rsa_key" } }).toObject();
        PKeyHolder priv, pub, otherPriv;
        loadPrivate(priv, keys.value(QLatin1String("private")).toString().toLatin1());
        loadPublic(pub, keys.value(QLatin1String("public")).toString().toLatin1());
        loadPrivate(otherPriv, other.value(QLatin1String("private")).toString().toLatin1());
        QVERIFY(priv.key && pub.key && otherPriv.key);

        const QByteArray metadataKey = EncryptionHelper::generateRandom(16);
        const QByteArray ours = EncryptionHelper::encryptStringAsymmetric(pub.key, metadataKey);
        // The result is base64 around one RSA block, whose size is that of the modulus: 256 bytes
        // for a 2048-bit key.
        QCOMPARE(QByteArray::fromBase64(ours).size(), 256);
        const QJsonValue theirPlain = referenceOne({ { "op", "rsa_dec" },
            { "private", keys.value(QLatin1String("private")) }, { "data", QString::fromLatin1(ours) } });
        QCOMPARE(fromB64(theirPlain), metadataKey);

        const QJsonValue theirs = referenceOne(
            { { "op", "rsa_enc" }, { "public", keys.value(QLatin1String("public")) }, { "data", b64(metadataKey) } });
        // The two directions differ in form: encryptStringAsymmetric() returns base64, but
        // decryptStringAsymmetric() expects the decoded bytes, so the reference's answer is
        // decoded first.
        QCOMPARE(EncryptionHelper::decryptStringAsymmetric(priv.key, fromB64(theirs)), metadataKey);
        QVERIFY(EncryptionHelper::decryptStringAsymmetric(otherPriv.key, fromB64(theirs)).isEmpty());
        QVERIFY(EncryptionHelper::encryptStringAsymmetric(nullptr, metadataKey).isEmpty());
    }

    void encryptedFile_data()
    {
        QTest::addColumn<int>("size");
        // 1023, 1024 and 1025 lie on both sides of a 1024-byte boundary, and 5000 is four such
        // stretches with 904 bytes left over. Size 0 leaves a file that holds nothing but the tag.
        for (int size : { 0, 1, 1023, 1024, 1025, 5000 })
            QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(size))) << size;
    }

    void encryptedFile()
    {
        QFETCH(int, size);
        QTemporaryDir dir;
        const QByteArray content = EncryptionHelper::generateRandom(size);
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QByteArray iv = EncryptionHelper::generateRandom(16);
        const QString plainPath = dir.filePath(QStringLiteral("plain"));
        QVERIFY(TestUtils::writeFile(plainPath, content));

        // Neither file is opened here, so opening them is up to fileEncryption(). The output must
        // also be complete on disk when the call returns, because it is read back by name while
        // the QFile still exists.
        QFile in(plainPath), out(dir.filePath(QStringLiteral("ours.enc")));
        QByteArray tag;
        QVERIFY(EncryptionHelper::fileEncryption(key, iv, &in, &out, tag));
        const QByteArray ours = TestUtils::readFile(out.fileName());
        // The ciphertext is as long as the content, with the 16-byte tag behind it. The same tag
        // is also handed back through the last argument.
        QCOMPARE(ours.size(), size + 16);
        QCOMPARE(ours.right(16), tag);
        const QJsonValue ok = referenceOne({ { "op", "dec_file" }, { "key", b64(key) }, { "iv", b64(iv) },
            { "input", out.fileName() }, { "output", dir.filePath(QStringLiteral("theirs.dec")) } });
        QVERIFY(ok.toBool());
        QCOMPARE(TestUtils::readFile(dir.filePath(QStringLiteral("theirs.dec"))), content);

        referenceOne({ { "op", "enc_file" }, { "key", b64(key) }, { "iv", b64(iv) }, { "input", plainPath },
            { "output", dir.filePath(QStringLiteral("theirs.enc")) } });
        QFile theirs(dir.filePath(QStringLiteral("theirs.enc"))), decrypted(dir.filePath(QStringLiteral("ours.dec")));
        QVERIFY(EncryptionHelper::fileDecryption(key, iv, &theirs, &decrypted));
        QCOMPARE(TestUtils::readFile(decrypted.fileName()), content);

        QByteArray altered = ours;
        // The last byte belongs to the tag. Flipping one bit there leaves the ciphertext intact,
        // so the refusal can come from nothing but the tag check.
        altered[altered.size() - 1] = char(altered.at(altered.size() - 1) ^ 1);
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("altered.enc")), altered));
        QFile alteredIn(dir.filePath(QStringLiteral("altered.enc"))), alteredOut(dir.filePath(QStringLiteral("x")));
        QVERIFY(!EncryptionHelper::fileDecryption(key, iv, &alteredIn, &alteredOut));
    }

    void shortEncryptedFileIsRefused()
    {
        QTemporaryDir dir;
        // One byte less than the tag alone: content length computed as size minus tag would be 15
        // - 16 = -1.
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("short")), QByteArray(15, 'x')));
        QFile in(dir.filePath(QStringLiteral("short"))), out(dir.filePath(QStringLiteral("out")));
        QVERIFY(!EncryptionHelper::fileDecryption(
            EncryptionHelper::generateRandom(16), EncryptionHelper::generateRandom(16), &in, &out));
    }

    // Texts whose own parts end in the separator's characters: drawn by the reference until they
    // occur, then read here.
    void separatorInsideParts()
    {
        // The four operations are answered in the order in which they are appended, and the checks
        // below rely on positions 0 to 3.
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QByteArray nineBytes("nine byte"); // base64 of 12 + 16-byte tag: one byte past a group
        QJsonArray ops;
        ops.append(QJsonObject {
            { "op", "string_cipher_ending_in_separator" }, { "key", b64(key) }, { "data", b64(nineBytes) } });
        QByteArray ivEndingInBar = EncryptionHelper::generateRandom(16);
        // 16 bytes are five base64 groups of three and one byte left over. That last byte is
        // encoded alone, so '|' there becomes exactly the separator's text.
        ivEndingInBar[15] = '|';
        ops.append(QJsonObject {
            { "op", "enc_string" }, { "key", b64(key) }, { "iv", b64(ivEndingInBar) }, { "data", b64(nineBytes) } });
        const QString passphrase = QStringLiteral("wordswordswords");
        QByteArray saltEndingInBar = EncryptionHelper::generateRandom(40);
        // The same holds for 40 bytes: 13 groups cover the first 39, and byte 39 stands alone.
        saltEndingInBar[39] = '|';
        ops.append(QJsonObject { { "op", "enc_blob" }, { "passphrase", passphrase }, { "salt", b64(saltEndingInBar) },
            { "iv", b64(EncryptionHelper::generateRandom(12)) }, { "pem", "PEMTEXT!!" } });
        ops.append(QJsonObject { { "op", "blob_cipher_ending_in_separator" }, { "passphrase", passphrase },
            { "salt", b64(saltEndingInBar) }, { "pem", "PEMTEXT!!" } });
        const QJsonArray out = reference(ops);
        QCOMPARE(out.size(), 4);
        // Stops with the reference's own message if an operation failed, before its missing value
        // could look like a decryption error.
        for (const QJsonValue &v : out)
            QVERIFY2(
                v.toObject().value(QLatin1String("ok")).toBool(), qPrintable(v.toObject().value("error").toString()));

        const QByteArray cipherEnds = out.at(0).toObject().value("value").toString().toLatin1();
        // The 28 cipher bytes take 40 characters, so the false separator starts at 36 and the real
        // one at 40. A reader that splits at the first match would lose the last cipher byte.
        QVERIFY(cipherEnds.indexOf(EncryptionHelper::separator) < realSeparator(cipherEnds, 24));
        QCOMPARE(QByteArray::fromBase64(EncryptionHelper::decryptStringSymmetric(key, cipherEnds)), nineBytes);

        const QByteArray ivEnds = out.at(1).toObject().value("value").toString().toLatin1();
        QVERIFY(ivEnds.endsWith(EncryptionHelper::separator));
        QCOMPARE(QByteArray::fromBase64(EncryptionHelper::decryptStringSymmetric(key, ivEnds)), nineBytes);

        const QByteArray saltEnds = out.at(2).toObject().value("value").toString().toLatin1();
        QVERIFY(saltEnds.endsWith(EncryptionHelper::separator));
        QCOMPARE(EncryptionHelper::decryptPrivateKeyBlob(passphrase, saltEnds), QByteArray("PEMTEXT!!"));

        const QByteArray blobCipherEnds = out.at(3).toObject().value("value").toString().toLatin1();
        // Two real separators, one match at the end of the cipher part and one at the end of the
        // salt.
        QCOMPARE(blobCipherEnds.count(EncryptionHelper::separator), 4);
        QCOMPARE(EncryptionHelper::decryptPrivateKeyBlob(passphrase, blobCipherEnds), QByteArray("PEMTEXT!!"));
    }

    // One draw in 256 would end a part in the separator's characters; the writers redraw, so
    // the first separator is always the real one and readers that split there still work.
    void writersNeverEndAPartInTheSeparator()
    {
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QByteArray keyBlob = EncryptionHelper::generateRandom(32);
        const QByteArray salt = EncryptionHelper::generateRandom(40);
        // At one chance in 256, 3000 rounds would hit about twelve bad cipher endings if the
        // writers did not redraw, so a missing redraw is all but certain to show.
        for (int i = 0; i < 3000; ++i) {
            const QByteArray text = EncryptionHelper::encryptStringSymmetric(key, "nine byte");
            QCOMPARE(text.indexOf(EncryptionHelper::separator), realSeparator(text, 24));
            QVERIFY(!text.endsWith(EncryptionHelper::separator));
            const QByteArray blob = EncryptionHelper::encryptPrivateKey(keyBlob, "PEMTEXT!!", salt);
            // Behind the first separator come 16 characters of IV, 4 of separator and 56 of salt.
            // The salt is the caller's and can't be redrawn, so its ending isn't checked here.
            QCOMPARE(blob.indexOf(EncryptionHelper::separator), realSeparator(blob, 16 + 4 + 56));
        }
    }
};

// Starts the tests with a QCoreApplication, without any GUI. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestEncryptionHelper)
#include "tst_encryptionhelper.moc"
