// Which bytes an upload's two checksums are taken of, and when they are ready.
#include "testutils.h"
#include "uploadchecksums.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

// Recomputes the expected "TYPE:hex" headers with QCryptographicHash and compares them with what
// UploadChecksums reports. values_data() combines encryption, an already known checksum and the
// server's types for values(), while unreadableFile() uses a content path that does not exist.
// Both tests wait for ready before they read a header.
class TestUploadChecksums : public QObject {
    Q_OBJECT

    static QByteArray header(const QByteArray &type, const QByteArray &data)
    {
        // Everything but "SHA1" is hashed as MD5, so a row with a third type needs its algorithm
        // added here first.
        const auto algorithm = type == "SHA1" ? QCryptographicHash::Sha1 : QCryptographicHash::Md5;
        return type + ':' + QCryptographicHash::hash(data, algorithm).toHex();
    }

private slots:
    void values_data()
    {
        QTest::addColumn<bool>("encrypted"); // the bytes sent are another file's
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<QVariantList>("serverTypes");
        QTest::addColumn<QByteArray>("transmissionType");
        QTest::addColumn<QString>("content"); // "plain" (of the local file), "existing" or ""
        // "existing" is possible too: the header handed to start() then goes out unchanged.
        QTest::addColumn<QString>("sent"); // "plain:TYPE", "cipher:TYPE" or ""

        QTest::newRow("plain, server takes SHA1")
            << false << QByteArray() << QVariantList { "SHA1" } << QByteArray("SHA1") << "plain"
            << "plain:SHA1";
        // The content header stays SHA1 because values() asks for that type, so this row needs two
        // different digests of one file.
        QTest::newRow("plain, server takes MD5")
            << false << QByteArray() << QVariantList { "MD5" } << QByteArray("MD5") << "plain"
            << "plain:MD5";
        QTest::newRow("plain, server without checksums")
            << false << QByteArray() << QVariantList {} << QByteArray() << "plain"
            << "";
        // 0123abcd is not the digest of the random file, so finding it in both headers shows that
        // it was taken over and not computed.
        QTest::newRow("plain, known checksum reused")
            << false << QByteArray("SHA1:0123abcd") << QVariantList { "SHA1" } << QByteArray("SHA1") << "existing"
            << "existing";
        // The server sees only the encrypted copy; the plain file's checksum would tell it
        // about the content (and not match what it receives).
        QTest::newRow("encrypted, server takes SHA1")
            << true << QByteArray() << QVariantList { "SHA1" } << QByteArray("SHA1") << "plain"
            << "cipher:SHA1";
        // The known value describes the plain file. It remains the content header, while the
        // transmission header must come from the cipher file's bytes.
        QTest::newRow("encrypted, known checksum not sent")
            << true << QByteArray("SHA1:0123abcd") << QVariantList { "SHA1" } << QByteArray("SHA1") << "existing"
            << "cipher:SHA1";
        QTest::newRow("encrypted, server takes MD5")
            << true << QByteArray() << QVariantList { "MD5" } << QByteArray("MD5") << "plain"
            << "cipher:MD5";
    }

    void values()
    {
        QFETCH(bool, encrypted);
        QFETCH(QByteArray, existing);
        QFETCH(QVariantList, serverTypes);
        QFETCH(QByteArray, transmissionType);
        QFETCH(QString, content);
        QFETCH(QString, sent);
        QTemporaryDir dir;
        // Above the size hashed at once, so the pool's threads do the work.
        const QByteArray plain = TestUtils::randomBytes(300000);
        // Different bytes and 16 more of them than in the plain file, so hashing the wrong file
        // gives a different header.
        const QByteArray cipher = TestUtils::randomBytes(300016);
        QVERIFY(TestUtils::writeFile(dir.filePath("plain"), plain));
        QVERIFY(TestUtils::writeFile(dir.filePath("cipher"), cipher));
        QList<QByteArray> types;
        for (const QVariant &t : serverTypes)
            types << t.toByteArray();

        UploadChecksums checksums;
        QSignalSpy ready(&checksums, &UploadChecksums::ready);
        // The first path is the content, the second the bytes that are sent. Without encryption
        // both name the same file.
        checksums.start(dir.filePath("plain"), dir.filePath(encrypted ? "cipher" : "plain"), existing, "SHA1", types,
            transmissionType);
        // The result must still be pending when start() returns, even in the row whose two headers
        // are both known beforehand.
        QVERIFY(!checksums.isReady());
        QCOMPARE(ready.count(), 0);
        QVERIFY(ready.wait(10000));
        QVERIFY(checksums.isReady());

        QCOMPARE(checksums.contentHeader(),
            content == "plain"          ? header("SHA1", plain)
                : content == "existing" ? existing
                                        : QByteArray());
        // "cipher:MD5" is split here: the part after the colon selects the algorithm, the part
        // before it the file.
        QByteArray expectedSent;
        if (sent == "existing")
            expectedSent = existing;
        else if (!sent.isEmpty())
            expectedSent = header(sent.section(':', 1).toUtf8(), sent.startsWith("plain") ? plain : cipher);
        QCOMPARE(checksums.transmissionHeader(), expectedSent);
        // One more turn of the event loop lets a second, queued ready arrive, so the count below
        // would catch it.
        QTest::qWait(0);
        QCOMPARE(ready.count(), 1);
    }

    // An unreadable file gives no content checksum; only a transmission checksum of the same
    // bytes may stand in for it.
    void unreadableFile()
    {
        QTemporaryDir dir;
        QVERIFY(TestUtils::writeFile(dir.filePath("cipher"), TestUtils::randomBytes(1000)));
        UploadChecksums plain;
        QSignalSpy plainReady(&plain, &UploadChecksums::ready);
        // Content and transmission are the same missing file, so there is nothing to take either
        // checksum of.
        plain.start(dir.filePath("gone"), dir.filePath("gone"), QByteArray(), "SHA1", { "MD5" }, "MD5");
        UploadChecksums encrypted;
        QSignalSpy encryptedReady(&encrypted, &UploadChecksums::ready);
        encrypted.start(dir.filePath("gone"), dir.filePath("cipher"), QByteArray(), "SHA1", { "MD5" }, "MD5");
        QVERIFY(plainReady.wait(10000));
        // The second object may have finished during the first wait. wait() sees only signals
        // emitted after it is called, so the count is looked at first.
        QVERIFY(encryptedReady.count() == 1 || encryptedReady.wait(10000));
        QCOMPARE(plain.contentHeader(), QByteArray());
        QCOMPARE(plain.transmissionHeader(), QByteArray());
        // The cipher file's MD5 is available, but it belongs to other bytes and must not show up
        // as the content checksum.
        QCOMPARE(encrypted.contentHeader(), QByteArray());
        QVERIFY(encrypted.transmissionHeader().startsWith("MD5:"));
    }
};

QTEST_GUILESS_MAIN(TestUploadChecksums)
#include "tst_uploadchecksums.moc"
