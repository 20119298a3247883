// The encrypted folder metadata against the independent implementation of the format
// (test/support/e2ee_reference.py), in both directions, and the documents it must refuse to
// write back. The account's keys come from the real set-up against the loopback server.

#include "account.h"
#include "basicauthcredentials.h"
#include "clientsideencryption.h"
#include "e2eereference.h"
#include "foldermetadata.h"
#include "testserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using namespace Brelo;

namespace {

// Raw key bytes cannot be stored in a JSON string as they are. Base64 is pure ASCII, so the
// Latin-1 conversion loses nothing.
QString b64(const QByteArray &a)
{
    return QString::fromLatin1(a.toBase64());
}

// The metadata request's reply around a document.
QByteArray reply(const QByteArray &document)
{
    // The document travels as a string inside the outer JSON, not as a nested object, so a reader
    // has to parse twice. A broken document therefore still sits in a well-formed reply.
    const QJsonObject data { { QStringLiteral("meta-data"), QString::fromUtf8(document) } };
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("data"), data } } } })
        .toJson(QJsonDocument::Compact);
}

// Key, vector and tag are fresh random bytes on each call, so two entries with the same names can
// still be told apart. The tag belongs to no real encryption, which is enough here because the
// metadata merely carries it and no file content is decrypted.
EncryptedFile entry(const QString &name, const QString &plain, int version = 1)
{
    EncryptedFile f;
    f.encryptedFilename = name;
    f.originalFilename = plain;
    f.encryptionKey = EncryptionHelper::generateRandom(16);
    f.initializationVector = EncryptionHelper::generateRandom(16);
    f.authenticationTag = EncryptionHelper::generateRandom(16);
    f.mimetype = "text/plain";
    f.fileVersion = version;
    // No document in these tests has a key 1. Entries are expected back under key 0 or 3, which
    // shows that the writer assigns its own current key instead of using this field.
    f.metadataKey = 1;
    return f;
}

// Builds the plain description that the reference encrypts. The key number comes from the
// parameter and not from f.metadataKey, so a caller can place entries under different keys of one
// document.
QJsonObject referenceFile(const EncryptedFile &f, int metadataKey)
{
    return QJsonObject { { QStringLiteral("name"), f.encryptedFilename },
        { QStringLiteral("filename"), f.originalFilename }, { QStringLiteral("key"), b64(f.encryptionKey) },
        { QStringLiteral("mimetype"), QString::fromUtf8(f.mimetype) }, { QStringLiteral("version"), f.fileVersion },
        { QStringLiteral("iv"), b64(f.initializationVector) }, { QStringLiteral("tag"), b64(f.authenticationTag) },
        { QStringLiteral("metadataKey"), metadataKey } };
}

}

// The keys and sample entries are made once, with the test object, and no test changes them, so
// results from different steps can be compared with the same values. The account exists only after
// initTestCase has run.
class TestFolderMetadata : public QObject {
    Q_OBJECT

    TestServer _server;
    AccountPtr _account;
    // These are the metadata keys of the reference document, stored under the numbers 0 and 3. The
    // gap matters: a reader that took the number of keys, or a position in the list, for the
    // current key would not arrive at 3.
    QByteArray _k0 = EncryptionHelper::generateRandom(16);
    QByteArray _k3 = EncryptionHelper::generateRandom(16);
    // The umlaut in the plain name checks that UTF-8 survives encryption and JSON in both
    // directions. Version 2 differs from the default of 1, so a dropped version field would be
    // noticed.
    EncryptedFile _a = entry(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("Bericht März.txt"), 2);
    EncryptedFile _b = entry(QStringLiteral("fedcba9876543210fedcba9876543210"), QStringLiteral("b.bin"));

    QString publicPem() const { return QString::fromLatin1(_account->e2e()->publicKey().toPem()); }

    // Gives the reference the account's private key so that it can unwrap the metadata keys
    // itself. A result that is not a JSON object turns into an empty one, and the failure then
    // shows in the caller's comparisons.
    QJsonObject readByReference(const QByteArray &document)
    {
        return E2eeReference::runOne(
            { { QStringLiteral("op"), QStringLiteral("read_metadata") },
                { QStringLiteral("private"), QString::fromLatin1(_account->e2e()->privateKey()) },
                { QStringLiteral("document"), QString::fromUtf8(document) } })
            .toObject();
    }

    // A document written by the reference: _a under key 0, _b under key 3, with a sharing section.
    QByteArray referenceDocument(const QString &publicKey = QString())
    {
        // The metadata keys are wrapped for publicKey, or for the account's own key when that is
        // empty. Passing another key gives a well-formed document that this account cannot open.
        const QJsonValue doc = E2eeReference::runOne({ { QStringLiteral("op"), QStringLiteral("write_metadata") },
            { QStringLiteral("public"), publicKey.isEmpty() ? publicPem() : publicKey },
            { QStringLiteral("keys"),
                QJsonObject { { QStringLiteral("0"), b64(_k0) }, { QStringLiteral("3"), b64(_k3) } } },
            { QStringLiteral("files"), QJsonArray { referenceFile(_a, 0), referenceFile(_b, 3) } },
            { QStringLiteral("sharing"), QJsonObject { { QStringLiteral("bob"), QStringLiteral("bob's key") } } } });
        return doc.toString().toUtf8();
    }

    // Leaves out metadataKey, which says where an entry was stored and not what it holds. A
    // failing QCOMPARE returns from this helper alone: the test is marked as failed, but the
    // caller carries on.
    static void compareEntry(const EncryptedFile &got, const EncryptedFile &want)
    {
        QCOMPARE(got.encryptedFilename, want.encryptedFilename);
        QCOMPARE(got.originalFilename, want.originalFilename);
        QCOMPARE(got.encryptionKey, want.encryptionKey);
        QCOMPARE(got.initializationVector, want.initializationVector);
        QCOMPARE(got.authenticationTag, want.authenticationTag);
        QCOMPARE(got.mimetype, want.mimetype);
        QCOMPARE(got.fileVersion, want.fileVersion);
    }

    // Compares in the reference's form, with binary fields as base64 text. The expected key number
    // is passed separately because writing moves entries to the current key.
    static void compareReferenceEntry(const QJsonObject &got, const EncryptedFile &want, int metadataKey)
    {
        QCOMPARE(got.value(QStringLiteral("filename")).toString(), want.originalFilename);
        QCOMPARE(got.value(QStringLiteral("key")).toString(), b64(want.encryptionKey));
        QCOMPARE(got.value(QStringLiteral("iv")).toString(), b64(want.initializationVector));
        QCOMPARE(got.value(QStringLiteral("tag")).toString(), b64(want.authenticationTag));
        QCOMPARE(got.value(QStringLiteral("mimetype")).toString(), QString::fromUtf8(want.mimetype));
        QCOMPARE(got.value(QStringLiteral("version")).toInt(), want.fileVersion);
        QCOMPARE(got.value(QStringLiteral("metadataKey")).toInt(), metadataKey);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        _account = Account::create();
        _account->setUrl(_server.url());
        auto creds = new BasicAuthCredentials(_server.basicAuthorization());
        creds->_user = QStringLiteral("foldermetadata");
        _account->setCredentials(creds);
        _account->setDavUser(_server.login());
        _account->setCapabilities(
            { { QStringLiteral("end-to-end-encryption"), QVariantMap { { QStringLiteral("enabled"), true } } } });
        // The spy is connected before initialize starts, so an early signal is recorded. wait
        // spins the event loop, which also lets the network traffic of the set-up proceed, and
        // returns as soon as the signal arrives or after 60 seconds.
        QSignalSpy finished(_account->e2e(), &ClientSideEncryption::initializationFinished);
        _account->e2e()->initialize();
        QVERIFY(finished.wait(60000));
        // The signal says that set-up ended, not that it succeeded. Both halves are needed later:
        // publicPem wraps reference documents and readByReference unwraps written ones. If this
        // function fails, QTest runs none of the tests.
        QVERIFY(_account->e2e()->hasPrivateKey());
        QVERIFY(_account->e2e()->hasPublicKey());
    }

    void cleanupTestCase()
    {
        // QTest calls this even when initTestCase failed, and the account is still null if the
        // server did not start.
        if (_account)
            _account->e2e()->forgetSensitiveData();
    }

    // New metadata with two entries, read by the other implementation with the private key.
    void writtenDocumentIsReadElsewhere()
    {
        FolderMetadata metadata(_account, QByteArray(), -1);
        metadata.addEncryptedFile(_a);
        metadata.addEncryptedFile(_b);
        const QByteArray document = metadata.encryptedMetadata();
        QVERIFY(!document.isEmpty());

        const QJsonObject read = readByReference(document);
        // Metadata created without a document makes a single key of its own and numbers it 0.
        QCOMPARE(read.value(QStringLiteral("keys")).toObject().keys(), QStringList { QStringLiteral("0") });
        QCOMPARE(read.value(QStringLiteral("version")).toInt(), 1);
        // The section must be absent altogether when there is nothing to share, not present and
        // empty.
        QVERIFY(!read.contains(QStringLiteral("sharing")));
        const QJsonObject files = read.value(QStringLiteral("files")).toObject();
        QCOMPARE(files.size(), 2);
        compareReferenceEntry(files.value(_a.encryptedFilename).toObject(), _a, 0);
        compareReferenceEntry(files.value(_b.encryptedFilename).toObject(), _b, 0);
    }

    // A document of the other implementation with two keys in use: read, written back unchanged,
    // read again there. Both keys stay, every entry moves to the current key, sharing stays.
    void referenceDocumentRoundTrip()
    {
        const QByteArray original = referenceDocument();
        QVERIFY(!original.isEmpty());
        FolderMetadata metadata(_account, reply(original), 200);
        QVERIFY(metadata.isComplete());
        const QVector<EncryptedFile> files = metadata.files();
        QCOMPARE(files.size(), 2);
        // The order of files read from a document is not relied on. If neither entry were _a,
        // aFirst would be false and the comparison below would fail on the name.
        const bool aFirst = files.at(0).encryptedFilename == _a.encryptedFilename;
        compareEntry(files.at(aFirst ? 0 : 1), _a);
        compareEntry(files.at(aFirst ? 1 : 0), _b);

        const QByteArray written = metadata.encryptedMetadata();
        QVERIFY(!written.isEmpty());
        // _a moves from key 0 to key 3, so the text has to change. Identical bytes would mean that
        // the input was passed through and not written anew.
        QVERIFY(written != original);
        const QJsonObject read = readByReference(written);
        const QJsonObject keys = read.value(QStringLiteral("keys")).toObject();
        // Key 0 has to stay although no entry uses it any more after the move.
        QCOMPARE(keys.value(QStringLiteral("0")).toString(), b64(_k0));
        QCOMPARE(keys.value(QStringLiteral("3")).toString(), b64(_k3));
        QCOMPARE(keys.size(), 2);
        const QJsonObject readFiles = read.value(QStringLiteral("files")).toObject();
        // _a was stored under key 0 and now has to be under 3, the highest number in the document.
        compareReferenceEntry(readFiles.value(_a.encryptedFilename).toObject(), _a, 3);
        compareReferenceEntry(readFiles.value(_b.encryptedFilename).toObject(), _b, 3);
        QCOMPARE(read.value(QStringLiteral("sharing")).toObject().value(QStringLiteral("bob")).toString(),
            QStringLiteral("bob's key"));
    }

    // Whatever could not be read must not be written back in a shortened form.
    void unreadableDocumentIsNeverWritten_data()
    {
        // The value selects a branch in the test function, while the row name is just for the
        // output. Plain literals are accepted here because QTest converts them for QString
        // columns.
        QTest::addColumn<QString>("damage");
        QTest::newRow("reply is not JSON") << "not json";
        QTest::newRow("meta-data is not JSON") << "document not json";
        QTest::newRow("key name is not a number") << "key name";
        QTest::newRow("entry under a key that is not there") << "missing key";
        QTest::newRow("entry cipher text damaged") << "damaged entry";
        QTest::newRow("keys wrapped for another account") << "foreign keys";
    }

    void unreadableDocumentIsNeverWritten()
    {
        QFETCH(QString, damage);
        QByteArray body;
        if (damage == QLatin1String("not json")) {
            body = "<html>Service unavailable</html>";
        } else if (damage == QLatin1String("document not json")) {
            // Here the outer reply parses and the document inside it is cut off, so the failure
            // comes at the second parse.
            body = reply("{\"metadata\": ");
        } else if (damage == QLatin1String("foreign keys")) {
            // Only the public half of this new pair is used. The account's private key fits
            // neither of the wrapped metadata keys, although the JSON itself is intact.
            const QJsonObject other
                = E2eeReference::runOne({ { QStringLiteral("op"), QStringLiteral("rsa_key") } }).toObject();
            body = reply(referenceDocument(other.value(QStringLiteral("public")).toString()));
        } else {
            // QJsonObject hands out nested objects as copies. Each part is taken out, changed and
            // inserted again from the inside outwards further down; without that the document
            // would stay undamaged.
            QJsonObject doc = QJsonDocument::fromJson(referenceDocument()).object();
            QJsonObject meta = doc.value(QStringLiteral("metadata")).toObject();
            QJsonObject keys = meta.value(QStringLiteral("metadataKeys")).toObject();
            QJsonObject files = doc.value(QStringLiteral("files")).toObject();
            QJsonObject b = files.value(_b.encryptedFilename).toObject();
            if (damage == QLatin1String("key name")) {
                // take removes the key stored under 3 and returns it, so it ends up under the name
                // x. Key 0 remains usable, but _b still refers to 3.
                keys.insert(QStringLiteral("x"), keys.take(QStringLiteral("3")));
            } else if (damage == QLatin1String("missing key")) {
                // The document has keys 0 and 3, so number 5 leads nowhere.
                b.insert(QStringLiteral("metadataKey"), 5);
            } else {
                QByteArray text = b.value(QStringLiteral("encrypted")).toString().toLatin1();
                // An A becomes B and anything else becomes A, so the character is certain to
                // change. Both are base64 letters, so the damage does not show as a malformed
                // string or a different length.
                text[4] = text[4] == 'A' ? 'B' : 'A';
                b.insert(QStringLiteral("encrypted"), QString::fromLatin1(text));
            }
            files.insert(_b.encryptedFilename, b);
            meta.insert(QStringLiteral("metadataKeys"), keys);
            doc.insert(QStringLiteral("metadata"), meta);
            doc.insert(QStringLiteral("files"), files);
            body = reply(QJsonDocument(doc).toJson());
        }
        FolderMetadata metadata(_account, body, 200);
        // In the damaged-entry and missing-key rows _a is still intact, so a single unreadable
        // entry is enough to make the whole document incomplete.
        QVERIFY(!metadata.isComplete());
        // Adding an entry must not make the object writable again. A document holding just new.txt
        // would replace the one on the server and lose the keys and names of the other files.
        metadata.addEncryptedFile(entry(QStringLiteral("00000000000000000000000000000000"), QStringLiteral("new.txt")));
        // An empty result is how the refusal is reported, so callers have to check for it before
        // uploading.
        QVERIFY(metadata.encryptedMetadata().isEmpty());
    }

    void emptyMetadata_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        // The 404 decides here: the body is valid JSON without any metadata, yet the folder counts
        // as new and not as unreadable.
        QTest::newRow("404 with a body") << QByteArray("{\"ocs\":{}}") << 404;
        QTest::newRow("empty body") << QByteArray() << 200;
        QTest::newRow("made for a folder") << QByteArray() << -1;
    }

    void emptyMetadata()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        FolderMetadata metadata(_account, body, status);
        QVERIFY(metadata.isComplete());
        QVERIFY(metadata.files().isEmpty());
        // Metadata without files still gives a document that can be written and read, unlike the
        // unreadable case, where the result is empty.
        const QJsonObject read = readByReference(metadata.encryptedMetadata());
        QCOMPARE(read.value(QStringLiteral("keys")).toObject().size(), 1);
        // The key must decode to 16 bytes. If it were missing, the empty string would decode to 0
        // bytes and the comparison would fail.
        QCOMPARE(QByteArray::fromBase64(
                     read.value(QStringLiteral("keys")).toObject().value(QStringLiteral("0")).toString().toLatin1())
                     .size(),
            16);
        QVERIFY(read.value(QStringLiteral("files")).toObject().isEmpty());
    }

    void entriesAreReplacedByPlainName()
    {
        FolderMetadata metadata(_account);
        metadata.addEncryptedFile(_a);
        metadata.addEncryptedFile(_b);
        // Both names are those of _a, but the key material is new and the version is 3 instead of
        // 2, so the comparison below shows which of the two survived.
        EncryptedFile newerA = entry(_a.encryptedFilename, _a.originalFilename, 3);
        metadata.addEncryptedFile(newerA);
        QCOMPARE(metadata.files().size(), 2);
        // Replacing removes the old entry and appends the new one: from _a, _b the list becomes
        // _b, newerA. Positions are therefore not stable across an update.
        QCOMPARE(metadata.files().at(0).encryptedFilename, _b.encryptedFilename);
        compareEntry(metadata.files().at(1), newerA);

        // Removing a plain name that is not in the list leaves the list as it was.
        metadata.removeEncryptedFile(entry(QStringLiteral("x"), QStringLiteral("absent.txt")));
        QCOMPARE(metadata.files().size(), 2);
        // This variant looks up the encrypted name and returns whether an entry was found.
        QVERIFY(!metadata.removeEncryptedFileNamed(QStringLiteral("ffffffffffffffffffffffffffffffff")));
        QVERIFY(metadata.removeEncryptedFileNamed(_b.encryptedFilename));
        QCOMPARE(metadata.files().size(), 1);
        compareEntry(metadata.files().at(0), newerA);
    }

    void plainNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("ordinary") << QStringLiteral("report.pdf") << true;
        // A leading dot is no reason to refuse a name; just the two special names "." and ".."
        // are.
        QTest::newRow("hidden") << QStringLiteral(".profile") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("path") << QStringLiteral("../../.bashrc") << false;
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
        // A backslash is refused too, although Unix file systems allow it in a name, because it
        // separates directories on Windows.
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        // A C file function would stop at the NUL and see the name "a", not the one that was
        // checked.
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << false;
    }

    void plainNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(FolderMetadata::isSafePlainName(name), safe);
    }
};

// No display is needed, but the QCoreApplication created here is, since QSignalSpy::wait in
// initTestCase depends on its event loop.
QTEST_GUILESS_MAIN(TestFolderMetadata)
#include "tst_foldermetadata.moc"
