/*
 * Checks a store that packs three strings into one heap block against plain QByteArray values. The
 * tests fill it in different orders and from different kinds of source, then compare the content
 * of each field and the exact block size through verifyHolds. Sources are overwritten or freed
 * before the final comparison, so a pointer kept by mistake shows up as wrong content. The last
 * test carries the strings through a sync item into its journal record and back.
 */
#include "itemstring.h"
#include "syncfileitem.h"

#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Brelo;

namespace Brelo {
// Lets QCOMPARE print views that differ. Qt Test finds it by argument-dependent lookup, so it has
// to stand in the namespace of the view; the caller deletes the returned array.
char *toString(const ItemStringView &s)
{
    return QTest::toString(s.toByteArray());
}
}

namespace {

// Bytes laid out the way the core's string store keeps them, for strings that borrow them.
class Arena {
public:
    explicit Arena(const QByteArray &bytes)
    {
        // The layout is a 32-bit length in the machine's byte order, the bytes, then a NUL. Three
        // bytes make a block of 4 + 3 + 1 = 8; an empty array still gets 5.
        const int32_t n = bytes.size();
        _block = static_cast<char *>(std::malloc(sizeof n + size_t(n) + 1));
        std::memcpy(_block, &n, sizeof n);
        std::memcpy(_block + sizeof n, bytes.constData(), size_t(n));
        _block[sizeof n + size_t(n)] = '\0';
    }
    ~Arena() { release(); }
    // The string points into the block without owning it, so it may be read only until release().
    TrevlString borrow() const { return TrevlString::borrow(_block); }
    const char *bytes() const { return _block + sizeof(int32_t); }
    // Scribbles over the bytes before freeing them: whatever still reads them reads garbage (or
    // trips the address sanitizer).
    void release()
    {
        // The destructor calls this again after an explicit release, so a second call must do
        // nothing.
        if (!_block)
            return;
        int32_t n;
        std::memcpy(&n, _block, sizeof n);
        std::memset(_block + sizeof n, 'X', size_t(n));
        std::free(_block);
        _block = nullptr;
    }

private:
    char *_block = nullptr;
};

enum Source { FromByteArray, FromLiteral, FromOwned, FromBorrowed, FromView };

// The pattern repeats every 23 bytes, so bytes shifted by less than that are noticed. The seeds in
// use give no NUL, which the FromLiteral case needs because a bare pointer ends at the first one;
// with k and q some bytes lie above 127.
QByteArray longBytes(int n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char(seed + i % 23);
    return b;
}

// The block's exact size: each length in 7-bit groups, then the bytes with a NUL each.
size_t expectedBlockSize(const QByteArray (&values)[3])
{
    // The inner loop runs at least once, so an empty string still takes a length byte and its NUL.
    // Lengths up to 127 need one byte, 128 to 16383 two: a one-byte etag with two empty strings
    // takes 3 + 2 + 2 = 7. With all three empty there is no block and the size is 0.
    size_t size = 0;
    bool any = false;
    for (const QByteArray &v : values) {
        size_t n = size_t(v.size());
        do {
            ++size;
            n >>= 7;
        } while (n);
        size += size_t(v.size()) + 1;
        any = any || !v.isEmpty();
    }
    return any ? size : 0;
}

// A failed QCOMPARE returns from this helper only: the test counts as failed, but the caller goes
// on. The NUL behind the last byte is checked for empty fields too, so constData() must point at
// readable memory even when there is no block.
void verifyHolds(const ItemStrings &s, const QByteArray (&values)[3])
{
    for (int f = 0; f < ItemStrings::FieldCount; ++f) {
        const ItemStringView v = s.get(ItemStrings::Field(f));
        QCOMPARE(v.toByteArray(), values[f]);
        QCOMPARE(v.size(), values[f].size());
        QCOMPARE(v.isEmpty(), values[f].isEmpty());
        QCOMPARE(v.constData()[v.size()], '\0');
    }
    QCOMPARE(s.blockSize(), expectedBlockSize(values));
}

}

// Lets Source be a column type in madeFrom_data; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Source)

class TestItemString : public QObject {
    Q_OBJECT

private slots:
    // The three share one block, whichever is set when and in what order: each keeps its own
    // value through every change of the others, copies and moves included.
    void threeInOneBlock_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("checksum");

        const QByteArray sha1("SHA1:0123456789abcdef0123456789abcdef01234567");
        QTest::newRow("all three") << QByteArray("\"5f3a\"") << QByteArray("00000042inst1") << sha1;
        QTest::newRow("all empty") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("etag only") << QByteArray("e") << QByteArray() << QByteArray();
        QTest::newRow("file id only") << QByteArray() << QByteArray("id") << QByteArray();
        QTest::newRow("checksum only") << QByteArray() << QByteArray() << sha1;
        QTest::newRow("long etag (two length bytes)") << longBytes(300, 'a') << QByteArray("id") << sha1;
        QTest::newRow("long file id (three length bytes)") << QByteArray("e") << longBytes(20000, 'k') << QByteArray();
        // Sits on the edge of the length coding: 127 fits one byte, 128 and 129 need two, which
        // gives 129 + 131 + 132 = 392 bytes.
        QTest::newRow("127 and 128") << longBytes(127, 'a') << longBytes(128, 'b') << longBytes(129, 'c');
        QTest::newRow("inner NUL") << QByteArray("a\0b", 3) << QByteArray("\0", 1) << QByteArray("x");
    }
    void threeInOneBlock()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, checksum);
        const QByteArray values[3] = { etag, fileId, checksum };
        const QByteArray none[3];

        // Must start sorted, as next_permutation stops after the highest order; this way the loop
        // covers all six orders of setting the fields.
        int order[3] = { 0, 1, 2 };
        do {
            ItemStrings s;
            QByteArray sofar[3];
            // What was there before must go without a trace.
            for (int f : order) {
                s.set(ItemStrings::Field(f), QByteArray("previous-") + char('0' + f));
                sofar[f] = QByteArray("previous-") + char('0' + f);
            }
            verifyHolds(s, sofar);
            for (int f : order) {
                s.set(ItemStrings::Field(f), values[f]);
                sofar[f] = values[f];
                verifyHolds(s, sofar);
            }
            verifyHolds(s, values);
        } while (std::next_permutation(order, order + 3));

        ItemStrings s;
        s.setAll(ItemStringView(etag), ItemStringView(fileId), ItemStringView(checksum));
        verifyHolds(s, values);

        ItemStrings copy(s);
        verifyHolds(copy, values);
        // With all fields empty there is no block, and equal pointers are then allowed; otherwise
        // the copy needs bytes of its own.
        if (s.blockSize())
            QVERIFY(copy.get(ItemStrings::Etag).constData() != s.get(ItemStrings::Etag).constData());
        ItemStrings moved(std::move(copy));
        verifyHolds(moved, values);
        verifyHolds(copy, none);
        ItemStrings assigned;
        assigned.set(ItemStrings::FileId, "to be replaced");
        assigned = moved;
        verifyHolds(assigned, values);
        ItemStrings moveAssigned;
        moveAssigned.set(ItemStrings::Etag, "to be replaced");
        moveAssigned = std::move(assigned);
        verifyHolds(moveAssigned, values);
        // Self-assignment must not free the block before its bytes have been read.
        const ItemStrings &self = s;
        s = self;
        verifyHolds(s, values);

        // A value taken from the block itself, into another of its fields.
        s.set(ItemStrings::Etag, s.get(ItemStrings::ChecksumHeader));
        s.set(ItemStrings::ChecksumHeader, s.get(ItemStrings::FileId));
        // The second step reads the file id, which the first left alone, so the values E, F, C
        // become C, F, F.
        const QByteArray shifted[3] = { checksum, fileId, fileId };
        verifyHolds(s, shifted);

        // Emptied one by one, nothing is left on the heap.
        for (int f = 0; f < ItemStrings::FieldCount; ++f)
            s.set(ItemStrings::Field(f), QByteArray());
        verifyHolds(s, none);
    }

    // However a field is filled, the block holds the bytes as its own: they stay right once the
    // source, the core's string store included, is gone.
    void madeFrom_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("field");

        const QByteArray checksum("SHA1:0123456789abcdef0123456789abcdef01234567");
        const struct {
            const char *name;
            Source source;
        } sources[] = {
            { "QByteArray", FromByteArray },
            { "literal", FromLiteral },
            { "owned core string", FromOwned },
            { "borrowed core string", FromBorrowed },
            { "view of a QByteArray", FromView },
        };
        const char *fields[] = { "etag", "file id", "checksum" };
        for (const auto &s : sources) {
            for (int f = 0; f < 3; ++f) {
                const QByteArray name = QByteArray(s.name) + ", " + fields[f];
                QTest::newRow(name.constData()) << s.source << checksum << f;
                QTest::newRow((name + ", empty").constData()) << s.source << QByteArray() << f;
                QTest::newRow((name + ", long").constData()) << s.source << longBytes(400, 'q') << f;
            }
        }
    }
    void madeFrom()
    {
        QFETCH(Source, source);
        QFETCH(QByteArray, bytes);
        QFETCH(int, field);

        auto arena = std::make_unique<Arena>(bytes);
        auto owned = std::make_unique<TrevlString>(bytes);
        QByteArray array = bytes;
        // Gives array a buffer apart from bytes, so that fill() below overwrites the very bytes
        // handed to set() while bytes stays intact for the comparison.
        array.detach();
        ItemStrings s;
        // The other two fields are filled first so that damage to a neighbour shows. The
        // temporaries last only until the end of this statement, so setAll has to copy.
        s.setAll(ItemStringView(QByteArray("e0")), ItemStringView(QByteArray("i0")), ItemStringView(QByteArray("c0")));
        QByteArray expected[3] = { "e0", "i0", "c0" };
        expected[field] = bytes;
        const auto f = ItemStrings::Field(field);
        switch (source) {
        case FromByteArray:
            s.set(f, array);
            break;
        case FromLiteral:
            s.set(f, array.constData());
            break;
        case FromOwned:
            s.set(f, *owned);
            break;
        case FromBorrowed:
            s.set(f, arena->borrow());
            break;
        case FromView:
            s.set(f, ItemStringView(array));
            break;
        }
        if (!bytes.isEmpty())
            QVERIFY(s.get(f).constData() != arena->bytes() && s.get(f).constData() != owned->constData()
                && s.get(f).constData() != array.constData());
        arena.reset();
        owned.reset();
        array.fill('X');
        array.clear();
        verifyHolds(s, expected);
    }

    void compares_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");

        QTest::newRow("equal") << QByteArray("etag-1") << QByteArray("etag-1");
        QTest::newRow("prefix") << QByteArray("etag") << QByteArray("etag-1");
        QTest::newRow("same length") << QByteArray("etag-1") << QByteArray("etag-2");
        QTest::newRow("empty and not") << QByteArray() << QByteArray("x");
        QTest::newRow("both empty") << QByteArray() << QByteArray("");
        // 0xc3 sorts after z only as an unsigned byte; as a signed char it would be negative and
        // the order would flip.
        QTest::newRow("high bytes") << QByteArray("\xc3\xa9") << QByteArray("z");
        QTest::newRow("inner NUL") << QByteArray("a\0b", 3) << QByteArray("a\0c", 3);
    }
    // As QByteArray compares, from either side: the call sites compare with server replies and
    // journal records.
    void compares()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);

        const ItemStringView sa(a);
        const ItemStringView sb(b);
        QCOMPARE(sa == b, a == b);
        QCOMPARE(a == sb, a == b);
        QCOMPARE(sa == sb, a == b);
        QCOMPARE(sa != b, a != b);
        QCOMPARE(b != sa, a != b);
        QCOMPARE(sa != sb, a != b);
        QCOMPARE(sa < sb, a < b);
        QCOMPARE(sb < sa, b < a);
        QCOMPARE(sa == TrevlString(b), a == b);
        // A bare pointer ends at its first NUL, so values with an inner NUL cannot be compared
        // this way.
        if (!a.contains('\0'))
            QCOMPARE(sa == b.constData(), a == b);
        const QByteArray back = sa;
        QCOMPARE(back, a);
        // Equal values must hash alike; unequal ones may collide, so nothing is asked of them.
        if (a == b)
            QCOMPARE(qHash(sa), qHash(sb));
    }

    // An item's strings reach its journal record whole and come back from it.
    void throughTheJournalRecord()
    {
        SyncFileItem item;
        item._file = QStringLiteral("a");
        Arena etag("\"5f3a\"");
        TrevlString fileId("00000042inst1");
        item.setEtag(etag.borrow());
        item.setFileId(std::move(fileId));
        item.setChecksumHeader(QByteArray("SHA1:0123456789abcdef0123456789abcdef01234567"));
        // The lender goes before the record is made, so an item that had kept the pointer would
        // now read freed memory.
        etag.release();

        const SyncJournalFileRecord rec = item.toSyncJournalFileRecord(7);
        QCOMPARE(rec._etag, QByteArray("\"5f3a\""));
        QCOMPARE(rec._fileId, QByteArray("00000042inst1"));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:0123456789abcdef0123456789abcdef01234567"));
        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(back->etag(), item.etag());
        QCOMPARE(back->fileId(), item.fileId());
        QCOMPARE(back->checksumHeader(), item.checksumHeader());

        // A copied item keeps its strings when the original goes.
        auto original = SyncFileItemPtr::create(item);
        const SyncFileItem copy = *original;
        // Drops the last reference, which deletes the item, so the copy must hold a block of its
        // own.
        original.reset();
        QCOMPARE(copy.etag().toByteArray(), QByteArray("\"5f3a\""));
    }
};

QTEST_GUILESS_MAIN(TestItemString)
#include "tst_itemstring.moc"
