#include "itemstring.h"
#include "syncfileitem.h"

#include <QtTest>

#include <cstdlib>
#include <cstring>

using namespace Brelo;

namespace Brelo {
char *toString(const ItemString &s)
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
        const int32_t n = bytes.size();
        _block = static_cast<char *>(std::malloc(sizeof n + size_t(n) + 1));
        std::memcpy(_block, &n, sizeof n);
        std::memcpy(_block + sizeof n, bytes.constData(), size_t(n));
        _block[sizeof n + size_t(n)] = '\0';
    }
    ~Arena() { release(); }
    TrevlString borrow() const { return TrevlString::borrow(_block); }
    const char *bytes() const { return _block + sizeof(int32_t); }
    // Scribbles over the bytes before freeing them: whatever still reads them reads garbage (or
    // trips the address sanitizer).
    void release()
    {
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

enum Source { FromByteArray, FromLiteral, CopyOwned, MoveOwned, CopyBorrowed, MoveBorrowed };

}

Q_DECLARE_METATYPE(Source)

class TestItemString : public QObject {
    Q_OBJECT

private slots:
    // However an item's string is made, it holds the bytes as its own: they stay right once the
    // core's store is gone, and an owned source gives its bytes up instead of copying them.
    void madeFrom_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("assign");

        const QByteArray checksum("SHA1:0123456789abcdef0123456789abcdef01234567");
        const struct {
            const char *name;
            Source source;
        } sources[] = {
            { "QByteArray", FromByteArray },
            { "literal", FromLiteral },
            { "owned copied", CopyOwned },
            { "owned moved", MoveOwned },
            { "borrowed copied", CopyBorrowed },
            { "borrowed moved", MoveBorrowed },
        };
        for (const auto &s : sources) {
            for (bool assign : { false, true }) {
                const QByteArray how = assign ? " assigned" : " constructed";
                QTest::newRow(QByteArray(s.name + how).constData()) << s.source << checksum << assign;
                QTest::newRow(QByteArray(s.name + how + ", empty").constData()) << s.source << QByteArray() << assign;
            }
        }
    }
    void madeFrom()
    {
        QFETCH(Source, source);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, assign);

        Arena arena(bytes);
        TrevlString owned(bytes);
        TrevlString borrowed = arena.borrow();
        const char *ownedBytes = owned.constData();
        // What an assignment replaces must go without a trace.
        ItemString s("previous-value");
        const auto fill = [&](auto &&from) {
            if (assign)
                s = std::forward<decltype(from)>(from);
            else
                s = ItemString(std::forward<decltype(from)>(from));
        };
        switch (source) {
        case FromByteArray:
            fill(bytes);
            break;
        case FromLiteral:
            fill(bytes.constData());
            break;
        case CopyOwned:
            fill(static_cast<const TrevlString &>(owned));
            break;
        case MoveOwned:
            fill(std::move(owned));
            break;
        case CopyBorrowed:
            fill(static_cast<const TrevlString &>(borrowed));
            break;
        case MoveBorrowed:
            fill(std::move(borrowed));
            break;
        }

        if (source == MoveOwned && !bytes.isEmpty()) {
            QVERIFY(owned.isEmpty()); // given up
            QCOMPARE(static_cast<const void *>(s.constData()), static_cast<const void *>(ownedBytes));
        } else {
            QCOMPARE(owned.toByteArray(), bytes);
        }
        // A borrowing source keeps what it borrowed; the item has a copy.
        QCOMPARE(borrowed.toByteArray(), bytes);
        if (!bytes.isEmpty()) {
            QVERIFY(borrowed.isBorrowed());
            QVERIFY(s.constData() != arena.bytes());
        }

        arena.release();
        borrowed = TrevlString();
        owned = TrevlString();
        QCOMPARE(s.toByteArray(), bytes);
        QCOMPARE(s.size(), bytes.size());
        QCOMPARE(s.isEmpty(), bytes.isEmpty());
        QCOMPARE(s.constData()[s.size()], '\0');

        // Copies and moves between item strings stay their own as well.
        ItemString copy(s);
        ItemString moved(std::move(copy));
        ItemString assigned;
        assigned = moved;
        s.clear();
        QVERIFY(s.isEmpty());
        QCOMPARE(moved.toByteArray(), bytes);
        QCOMPARE(assigned.toByteArray(), bytes);
        if (!bytes.isEmpty())
            QVERIFY(assigned.constData() != moved.constData());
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
        QTest::newRow("high bytes") << QByteArray("\xc3\xa9") << QByteArray("z");
        QTest::newRow("inner NUL") << QByteArray("a\0b", 3) << QByteArray("a\0c", 3);
    }
    // As QByteArray compares, from either side: the call sites compare with server replies and
    // journal records.
    void compares()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);

        const ItemString sa(a);
        const ItemString sb(b);
        QCOMPARE(sa == b, a == b);
        QCOMPARE(a == sb, a == b);
        QCOMPARE(sa == sb, a == b);
        QCOMPARE(sa != b, a != b);
        QCOMPARE(b != sa, a != b);
        QCOMPARE(sa != sb, a != b);
        QCOMPARE(sa < sb, a < b);
        QCOMPARE(sb < sa, b < a);
        QCOMPARE(sa == TrevlString(b), a == b);
        if (!a.contains('\0'))
            QCOMPARE(sa == b.constData(), a == b);
        const QByteArray back = sa;
        QCOMPARE(back, a);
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
        item._etag = etag.borrow();
        item._fileId = std::move(fileId);
        item._checksumHeader = QByteArray("SHA1:0123456789abcdef0123456789abcdef01234567");
        etag.release();

        const SyncJournalFileRecord rec = item.toSyncJournalFileRecord(7);
        QCOMPARE(rec._etag, QByteArray("\"5f3a\""));
        QCOMPARE(rec._fileId, QByteArray("00000042inst1"));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:0123456789abcdef0123456789abcdef01234567"));
        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(back->_etag, item._etag);
        QCOMPARE(back->_fileId, item._fileId);
        QCOMPARE(back->_checksumHeader, item._checksumHeader);

        // A copied item keeps its strings when the original goes.
        auto original = SyncFileItemPtr::create(item);
        const SyncFileItem copy = *original;
        original.reset();
        QCOMPARE(copy._etag.toByteArray(), QByteArray("\"5f3a\""));
    }
};

QTEST_GUILESS_MAIN(TestItemString)
#include "tst_itemstring.moc"
