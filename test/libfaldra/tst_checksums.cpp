/*
 * Checks that the ways of computing a checksum agree: at once from a file, asynchronously, piece
 * by piece, and beside a writer. The expected values are literals or come from a separate
 * computation. Three fixture files are written once into a shared temporary folder, and the later
 * tests only read them. A slot whose name ends in _data fills a table, and Qt Test runs the slot
 * of the same name once per row. Asynchronous objects are started first and then watched through
 * signal counts while the event loop runs, so a result must not arrive inside start(). The
 * streaming tests also change a static limit, which they set again when they finish.
 */
#include "checksums.h"
#include "streamingchecksums.h"
#include "testutils.h"
#include "trevl.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

using namespace Brelo;
using TestUtils::writeFile;

namespace {

QByteArray makeBigContent()
{
    // Not a multiple of any read or reduction block, so every boundary case is crossed.
    QByteArray data;
    // The length is 3150049 bytes, an odd number, so cutting it into blocks of an even size leaves
    // a remainder. With 4096-byte blocks, for example, the last one holds 225 bytes.
    data.reserve(3 * 1024 * 1024 + 4321);
    // The fixed seed makes each call return the same bytes. Tests rely on this when they call the
    // function again instead of reading the "big" file back.
    quint32 x = 12345;
    for (int i = 0; i < 3 * 1024 * 1024 + 4321; ++i) {
        // The unsigned product wraps modulo 2^32, which is well defined, so the sequence does not
        // depend on the platform.
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        data.append(char(x >> 24));
    }
    return data;
}

// Byte-at-a-time reference of RFC 1950.
QByteArray naiveAdler32(const QByteArray &data)
{
    // For "abc", a goes 1, 98, 196, 295 and b goes 0, 98, 294, 589. In hex that is 24d and 127,
    // which gives "024d0127" as in the table of known vectors.
    quint32 a = 1, b = 0;
    for (char c : data) {
        // Reducing after each byte is slow but leaves no room for overflow, which is what makes
        // this usable as a reference for faster code.
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    // Without the padding, the value of empty content would be "1" instead of "00000001", because
    // number() drops leading zeros.
    return QByteArray::number((b << 16) | a, 16).rightJustified(8, '0');
}

// SHA1 of zero bytes. Besides being a known vector, it serves as the trap value: code that took an
// unreadable file for an empty one would produce exactly this.
const QByteArray kEmptySha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");

}

class TestChecksums : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    // For a name that was never written this still gives a path, and the failure tests use that to
    // name missing files.
    QString path(const QString &name) const { return _dir.filePath(name); }

    // Runs one ComputeChecksum to its end; checks that done comes once and never from start().
    QList<QVariant> computeAsync(const QString &file, const QByteArray &type)
    {
        // The checks below return an empty list instead of using QVERIFY, whose plain return does
        // not compile in a function with a result. Callers notice through their check that the
        // list has two entries.
        ComputeChecksum calc;
        calc.setChecksumType(type);
        QSignalSpy spy(&calc, &ComputeChecksum::done);
        calc.start(file);
        // The event loop has not run since start(), so a signal counted here was emitted from
        // within the call.
        if (spy.count() != 0)
            return {};
        if (!spy.wait(30000))
            return {};
        QTest::qWait(50); // a second emission would show up here
        if (spy.count() != 1)
            return {};
        return spy.takeFirst();
    }

private slots:
    // Qt Test runs this slot before the others and skips them if it fails, so they can rely on the
    // three files being there.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(writeFile(path("empty"), QByteArray()));
        QVERIFY(writeFile(path("abc"), "abc"));
        QVERIFY(writeFile(path("big"), makeBigContent()));
    }

    void knownVectors_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("SHA1 empty") << "empty" << QByteArray("SHA1") << kEmptySha1;
        QTest::newRow("MD5 empty") << "empty" << QByteArray("MD5") << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("Adler32 empty") << "empty" << QByteArray("Adler32") << QByteArray("00000001");
        QTest::newRow("SHA1 abc") << "abc" << QByteArray("SHA1")
                                  << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("MD5 abc") << "abc" << QByteArray("MD5") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("Adler32 abc") << "abc" << QByteArray("Adler32") << QByteArray("024d0127");

        // No literal exists for the big content, so the expected values come from Qt's own hash
        // over the whole array and from the byte-wise Adler32 above.
        const QByteArray big = makeBigContent();
        QTest::newRow("SHA1 big") << "big" << QByteArray("SHA1")
                                  << QCryptographicHash::hash(big, QCryptographicHash::Sha1).toHex();
        QTest::newRow("MD5 big") << "big" << QByteArray("MD5")
                                 << QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex();
        QTest::newRow("Adler32 big") << "big" << QByteArray("Adler32") << naiveAdler32(big);
    }
    void knownVectors()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, expected);

        // The synchronous path is checked first. The same expected value is then demanded from the
        // incremental and the asynchronous path.
        QCOMPARE(ComputeChecksum::computeNow(path(file), type), expected);

        // Fed in uneven pieces, as a download arrives: the same value as the file's.
        const QByteArray content = TestUtils::readFile(path(file));
        // The type goes in as lower case and is expected back in the spelling of the table, so
        // "sha1" must be reported as "SHA1".
        ChecksumCalculator calculator(type.toLower());
        QVERIFY(calculator.isValid());
        QCOMPARE(calculator.checksumType(), type);
        // The sizes are used in rotation and add up to 273259 bytes, so the big content goes
        // through the rotation several times at shifting offsets.
        const int pieces[] = { 1, 5551, 5553, 262147, 7 };
        int pos = 0;
        for (int i = 0; pos < content.size(); ++i) {
            // The last piece is cut to what is left. "abc" arrives as 1 byte and then 2, and for
            // the empty file the loop body never runs, so result() is asked without any data.
            const int n = qMin(pieces[i % 5], content.size() - pos);
            calculator.addData(content.constData() + pos, n);
            pos += n;
        }
        QCOMPARE(calculator.size(), qint64(content.size()));
        QCOMPARE(calculator.result(), expected);
        calculator.addData("x", 1); // after the result, nothing changes it
        QCOMPARE(calculator.result(), expected);

        // The two arguments of done are the type and then the value.
        const QList<QVariant> args = computeAsync(path(file), type);
        QCOMPARE(args.size(), 2);
        QCOMPARE(args.at(0).toByteArray(), type);
        QCOMPARE(args.at(1).toByteArray(), expected);
    }

    // No value is a failure; it must never look like the checksum of empty content.
    void failuresGiveNoValue_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("missing file SHA1") << "does-not-exist" << QByteArray("SHA1");
        QTest::newRow("missing file Adler32") << "does-not-exist" << QByteArray("Adler32");
        // "." resolves to the temporary folder itself, a path that exists but has no content to
        // hash.
        QTest::newRow("a folder") << "." << QByteArray("MD5");
        // This row and the next name a readable file, so the missing value can only come from the
        // type.
        QTest::newRow("empty type") << "abc" << QByteArray();
        QTest::newRow("unknown type") << "abc" << QByteArray("SHA256");
    }
    void failuresGiveNoValue()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, type);
        QCOMPARE(ComputeChecksum::computeNow(path(file), type), QByteArray());
        // A failure is still announced through done, with the requested type passed back
        // unchanged, even an empty or unknown one. A caller waiting for the signal is therefore
        // not left hanging.
        const QList<QVariant> args = computeAsync(path(file), type);
        QCOMPARE(args.size(), 2);
        QCOMPARE(args.at(0).toByteArray(), type);
        QCOMPARE(args.at(1).toByteArray(), QByteArray());
    }

    // A small file is hashed on the spot, a big one by a worker; neither answers once deleted.
    void deletedCalculatorReportsNothing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("small") << "abc";
        QTest::newRow("big") << "big";
    }
    void deletedCalculatorReportsNothing()
    {
        QFETCH(QString, file);
        int calls = 0;
        // The context is a separate object that outlives the calculator, so the connection can
        // only be ended by deleting the calculator. It is declared after the counter and so
        // destroyed before it, which keeps the captured reference valid.
        QObject context;
        auto *calc = new ComputeChecksum;
        calc->setChecksumType("SHA1");
        connect(calc, &ComputeChecksum::done, &context, [&calls] { ++calls; });
        calc->start(path(file));
        // Deleted before the event loop gets a turn, while the result is still outstanding.
        delete calc;
        // The order matters: a worker in the global pool must finish first, so that whatever it
        // posts is already queued when the events are delivered. Counting earlier could miss a
        // late signal.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(calls, 0);
    }

    void validate_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<QString>("messagePart");

        const QByteArray abcSha1("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("no header accepts")
            << "abc" << QByteArray() << true << QByteArray() << QByteArray() << QString();
        QTest::newRow("SHA1 match") << "abc" << QByteArray("SHA1:" + abcSha1) << true << QByteArray("SHA1") << abcSha1
                                    << QString();
        // The header has a lower-case type and upper-case digits, but the signal must carry "SHA1"
        // and lower-case digits.
        QTest::newRow("hex without case, type canonical")
            << "abc" << QByteArray("sha1:" + abcSha1.toUpper()) << true << QByteArray("SHA1") << abcSha1 << QString();
        QTest::newRow("Adler32 match") << "abc" << QByteArray("Adler32:024d0127") << true << QByteArray("Adler32")
                                       << QByteArray("024d0127") << QString();
        // The Base64 text stands for the 16 raw bytes of the MD5, beginning 90 01 50. The
        // validated signal reports them as 32 hex digits, not in the form in which they came.
        QTest::newRow("Content-MD5 in Base64")
            << "abc" << QByteArray("MD5:kAFQmDzST7DWlj99KOF/cg==") << true << QByteArray("MD5")
            << QByteArray("900150983cd24fb0d6963f7d28e17f72") << QString();
        QTest::newRow("mismatch names both values")
            << "abc" << QByteArray("Adler32:deadbeef") << false << QByteArray() << QByteArray()
            << "does not match the server's checksum (deadbeef expected, 024d0127 computed)";
        QTest::newRow("no colon") << "abc" << QByteArray("SHA1") << false << QByteArray() << QByteArray()
                                  << "The checksum header is malformed.";
        QTest::newRow("no value") << "abc" << QByteArray("SHA1:") << false << QByteArray() << QByteArray()
                                  << "The checksum header is malformed.";
        QTest::newRow("unknown type") << "abc" << QByteArray("CRC32:12345678") << false << QByteArray() << QByteArray()
                                      << "The checksum header is malformed.";
        // A vanished download would hash like an empty file if read errors were ignored.
        QTest::newRow("missing file never matches the empty checksum")
            << "vanished" << QByteArray("SHA1:" + kEmptySha1) << false << QByteArray() << QByteArray()
            << "could not be read";
        // 00000001 is what Adler32 gives for zero bytes, so this row would pass validation if the
        // missing file counted as empty.
        QTest::newRow("missing file, Adler32 of nothing") << "vanished" << QByteArray("Adler32:00000001") << false
                                                          << QByteArray() << QByteArray() << "could not be read";
    }
    void validate()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, header);
        QFETCH(bool, ok);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, checksum);
        QFETCH(QString, messagePart);

        ValidateChecksumHeader validator;
        QSignalSpy okSpy(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failSpy(&validator, &ValidateChecksumHeader::validationFailed);
        validator.start(path(file), header);
        // Both outcomes have to be asynchronous, also those that need no file, such as an absent
        // or malformed header.
        QCOMPARE(okSpy.count() + failSpy.count(), 0);
        QVERIFY(QTest::qWaitFor([&] { return okSpy.count() + failSpy.count() > 0; }, 30000));
        // Leaves time for a second signal of either kind, so that the next check can tell exactly
        // one from at least one.
        QTest::qWait(50);
        QCOMPARE(okSpy.count() + failSpy.count(), 1);
        if (ok) {
            QCOMPARE(okSpy.count(), 1);
            QCOMPARE(okSpy.at(0).at(0).toByteArray(), type);
            QCOMPARE(okSpy.at(0).at(1).toByteArray(), checksum);
        } else {
            QCOMPARE(failSpy.count(), 1);
            // Only a part of the message is compared, because the text around it may differ
            // between failures.
            const QString message = failSpy.at(0).at(0).toString();
            QVERIFY2(message.contains(messagePart), qPrintable(message));
        }
    }

    // A value computed while the file was written stands in for reading it, but only for its own
    // type; it is checked as strictly as a read one.
    void validateWithComputed_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("computedType");
        QTest::addColumn<QByteArray>("computed");
        QTest::addColumn<bool>("ok");

        const QByteArray abcSha1("a9993e364706816aba3e25717850c26c9cd0d89d");
        const QByteArray otherSha1("0123456789012345678901234567890123456789");
        QTest::newRow("computed match") << "SHA1:" + abcSha1 << QByteArray("SHA1") << abcSha1 << true;
        // The header fits the real content of "abc", so reading the file would succeed. The
        // expected failure shows that the computed value decided.
        QTest::newRow("computed mismatch, file not consulted")
            << "SHA1:" + abcSha1 << QByteArray("SHA1") << otherSha1 << false;
        // The reverse case: the header does not fit the file, and success can only come from the
        // computed value. Its type is in lower case, so types must be matched without case.
        QTest::newRow("computed value is used, not the file")
            << "SHA1:" + otherSha1 << QByteArray("sha1") << otherSha1 << true;
        // The value belongs to MD5 and says nothing about a SHA1 header, so it is ignored and the
        // file is read, which matches.
        QTest::newRow("other type reads the file") << "SHA1:" + abcSha1 << QByteArray("MD5") << otherSha1 << true;
        QTest::newRow("empty value reads the file") << "SHA1:" + abcSha1 << QByteArray("SHA1") << QByteArray() << true;
        QTest::newRow("Content-MD5 against a computed hex value")
            << QByteArray("MD5:kAFQmDzST7DWlj99KOF/cg==") << QByteArray("MD5")
            << QByteArray("900150983cd24fb0d6963f7d28e17f72") << true;
    }
    void validateWithComputed()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, computedType);
        QFETCH(QByteArray, computed);
        QFETCH(bool, ok);

        ValidateChecksumHeader validator;
        QSignalSpy okSpy(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failSpy(&validator, &ValidateChecksumHeader::validationFailed);
        // The file is the same in each row, so the outcome depends on the header and the computed
        // pair alone.
        validator.start(path("abc"), header, computedType, computed);
        QCOMPARE(okSpy.count() + failSpy.count(), 0);
        QVERIFY(QTest::qWaitFor([&] { return okSpy.count() + failSpy.count() > 0; }, 30000));
        QCOMPARE(okSpy.count(), ok ? 1 : 0);
        QCOMPARE(failSpy.count(), ok ? 0 : 1);
    }

    void headers()
    {
        QCOMPARE(makeChecksumHeader("SHA1", "abc"), QByteArray("SHA1:abc"));
        // A header needs both parts. If either is empty the result is empty, not a lone "SHA1:" or
        // ":abc".
        QCOMPARE(makeChecksumHeader("SHA1", ""), QByteArray());
        QCOMPARE(makeChecksumHeader("", "abc"), QByteArray());

        // The outputs start with junk so that the checks below notice a parser that leaves them
        // untouched.
        QByteArray type = "x", value = "y";
        // The split is at the first colon, and later ones stay in the value: "MD5:a:b" gives "MD5"
        // and "a:b".
        QVERIFY(parseChecksumHeader("MD5:a:b", &type, &value));
        QCOMPARE(type, QByteArray("MD5"));
        QCOMPARE(value, QByteArray("a:b"));
        // An empty header counts as parsed, with both outputs cleared. A text without a colon is
        // refused, but it clears them too.
        QVERIFY(parseChecksumHeader("", &type, &value));
        QVERIFY(type.isEmpty() && value.isEmpty());
        type = "x";
        QVERIFY(!parseChecksumHeader("SHA1", &type, &value));
        QVERIFY(type.isEmpty() && value.isEmpty());

        // Only the type is extracted here and the value is not judged: seven digits are one short
        // for Adler32, yet the type is returned.
        QCOMPARE(parseChecksumHeaderType("Adler32:0000001"), QByteArray("Adler32"));
        QCOMPARE(parseChecksumHeaderType("Adler32"), QByteArray());
        QCOMPARE(contentChecksumType(), QByteArray("SHA1"));
        QVERIFY(uploadChecksumEnabled());
    }

    void findBest_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("best");
        // These are the digit counts of the three types: 40, 32 and 8. The letters are valid hex
        // digits, so the entries pass on form alone.
        const QByteArray sha1(40, 'a'), md5(32, 'b'), adler(8, 'c');
        // SHA1 stands in the middle, so neither taking the first entry nor taking the last would
        // pass.
        QTest::newRow("strongest wins") << QByteArray("Adler32:" + adler + " SHA1:" + sha1 + " MD5:" + md5)
                                        << QByteArray("SHA1:" + sha1);
        QTest::newRow("canonical type, lower-case value")
            << QByteArray("md5:" + md5.toUpper()) << QByteArray("MD5:" + md5);
        QTest::newRow("markup separates entries")
            << QByteArray("<checksum>MD5:" + md5 + "</checksum><checksum>Adler32:" + adler + "</checksum>")
            << QByteArray("MD5:" + md5);
        // One digit short makes the SHA1 entry unusable, and the choice falls to the weaker but
        // well-formed Adler32.
        QTest::newRow("wrong length skipped")
            << QByteArray("SHA1:" + sha1.left(39) + " Adler32:" + adler) << QByteArray("Adler32:" + adler);
        QTest::newRow("non-hex skipped") << QByteArray("MD5:" + QByteArray(32, 'z')) << QByteArray();
        QTest::newRow("unknown type skipped") << QByteArray("SHA256:" + QByteArray(64, 'a')) << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void findBest()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, best);
        QCOMPARE(findBestChecksum(server), best);
    }

    void collisionSafe_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("safe");
        QTest::newRow("SHA1") << QByteArray("SHA1:" + kEmptySha1) << true;
        QTest::newRow("MD5") << QByteArray("MD5:d41d8cd98f00b204e9800998ecf8427e") << false;
        QTest::newRow("Adler32") << QByteArray("Adler32:00000001") << false;
        // The type alone is not enough: without a value there is nothing to compare, so the answer
        // is no.
        QTest::newRow("SHA1 without value") << QByteArray("SHA1:") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void collisionSafe()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, safe);
        QCOMPARE(trevl_is_collision_safe_hash(header), safe);
    }

    void coreHook()
    {
        // The hook takes the path as bytes in the encoding of file names, hence the conversion.
        const QByteArray abc = QFile::encodeName(path("abc"));
        // Only the type of the given header matters. The 32 zeros are not compared; the value
        // computed from the file takes their place in the returned header.
        QCOMPARE(TrevlChecksumHook::hook(abc, "MD5:" + QByteArray(32, '0'), nullptr),
            QByteArray("MD5:900150983cd24fb0d6963f7d28e17f72"));
        QCOMPARE(TrevlChecksumHook::hook(abc, "SHA256:00", nullptr), QByteArray());
        QCOMPARE(TrevlChecksumHook::hook(abc, QByteArray(), nullptr), QByteArray());
        QCOMPARE(TrevlChecksumHook::hook(QFile::encodeName(path("gone")), "SHA1:" + kEmptySha1, nullptr), QByteArray());
    }

    // Hashed beside the writer, in any split between the caller's thread and the worker, the
    // values are those of one calculator over the whole body.
    void streamingMatchesOneCalculator_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");
        QTest::addColumn<qint64>("inlineLimit");
        QTest::newRow("small, all on the caller's thread") << 70000 << 16384 << qint64(4 * 1024 * 1024);
        QTest::newRow("worker from the first byte") << 3 * 1024 * 1024 + 4321 << 256 * 1024 << qint64(0);
        // With pieces of 65536 bytes, offset 100000 lies inside the second one, so the change of
        // thread falls within a piece.
        QTest::newRow("limit inside a piece") << 1000000 << 65536 << qint64(100000);
        QTest::newRow("single bytes across the limit") << 3000 << 1 << qint64(1000);
        // This makes 770 pieces. The first 256 fill the limit of 1 MiB, which leaves 514 for the
        // worker.
        QTest::newRow("large, more pieces than may wait") << 3 * 1024 * 1024 + 4321 << 4096 << qint64(1024 * 1024);
        QTest::newRow("pieces larger than may wait") << 3 * 1024 * 1024 + 4321 << 1536 * 1024 << qint64(0);
        QTest::newRow("empty body") << 0 << 1 << qint64(0);
    }
    void streamingMatchesOneCalculator()
    {
        QFETCH(int, size);
        QFETCH(int, piece);
        QFETCH(qint64, inlineLimit);
        // The limit is static, so it is set before the object under test is created and applies to
        // the whole process.
        StreamingChecksums::setInlineLimitForTesting(inlineLimit);
        const QByteArray body = makeBigContent().left(size);
        const QByteArrayList types { "SHA1", "MD5", "Adler32" };
        // An unsupported type in the list must not spoil the others; it just has no result later.
        StreamingChecksums streaming(types + QByteArrayList { "NoSuchType" });
        QVERIFY(!streaming.isEmpty());
        for (int at = 0; at < body.size(); at += piece)
            streaming.addData(body.constData() + at, qMin(piece, body.size() - at));
        for (const QByteArray &type : types) {
            ChecksumCalculator whole(type);
            whole.addData(body.constData(), body.size());
            const QByteArray expected = whole.result();
            QVERIFY(!expected.isEmpty());
            // Another length than the file's is no value at all.
            QCOMPARE(streaming.result(type, body.size() + 1), QByteArray());
            // This follows a request with a wrong length, so such a request must not use up or
            // damage the value. The type is again matched without case, and asking twice gives the
            // same answer.
            QCOMPARE(streaming.result(type.toLower(), body.size()), expected);
            QCOMPARE(streaming.result(type, body.size()), expected);
        }
        QCOMPARE(streaming.result("NoSuchType", body.size()), QByteArray());
        StreamingChecksums::setInlineLimitForTesting(4 * 1024 * 1024);
    }

    // Dropped with pieces still waiting (an aborted download): the worker stops, nothing hangs.
    void streamingDroppedWhilePending()
    {
        // With no inline share, the data goes to the worker from the first byte, so pieces can
        // still be waiting when the object is destroyed.
        StreamingChecksums::setInlineLimitForTesting(0);
        const QByteArray body = makeBigContent();
        // How far the worker has come at destruction varies with timing, so the round is repeated
        // to meet different states.
        for (int round = 0; round < 20; ++round) {
            StreamingChecksums streaming({ "SHA1", "MD5" });
            // Only whole pieces are sent, 48 per round, and the remaining 4321 bytes are left out.
            // result() is not called, so the destructor alone has to end the work.
            for (int at = 0; at + 65536 <= body.size(); at += 65536)
                streaming.addData(body.constData() + at, 65536);
        }
        StreamingChecksums nothing({ "NoSuchType" });
        QVERIFY(nothing.isEmpty());
        // Adding data without a usable type is allowed and has no effect. The length asked for
        // below is the right one, so the empty answer is due to the type.
        nothing.addData(body.constData(), 10);
        QCOMPARE(nothing.result("NoSuchType", 10), QByteArray());
        StreamingChecksums::setInlineLimitForTesting(4 * 1024 * 1024);
    }
};

// The signal waits need an event loop, which the QCoreApplication created by this macro provides
// without a display.
QTEST_GUILESS_MAIN(TestChecksums)
#include "tst_checksums.moc"
