/*
 * Tests SyncFileItem as a plain value: its defaults, how copies and moves treat the optional
 * fields kept in a separate block, the sort order by destination path, and the conversion to a
 * SyncJournalFileRecord and back. The helpers in the anonymous namespace build items, and a table
 * of member pointers lets one test body run over several text fields of the block. The slots build
 * their own items and share no changing state, so they can run in any order. The two tests that
 * compare against a real inode create files through SyncFolderFixture.
 */
#include "syncfileitem.h"
#include "syncfolderfixture.h"

#include <QtTest>

#include <algorithm>
#include <iterator>

using namespace Brelo;

namespace {

// With the default empty rename target, destination() falls back to the file path, so an item made
// from one argument sorts by that path.
SyncFileItemPtr itemFor(const QString &file, const QString &renameTarget = QString())
{
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = file;
    item->setRenameTarget(renameTarget);
    return item;
}

// Gives the fields a journal record carries values that differ from the defaults, so a lost field
// shows up in a comparison. The encrypted name lives in the side block, so this item has a block
// from the start. The inode 77 is made up: tests rely on real files having another one.
SyncFileItem filledItem()
{
    SyncFileItem item;
    item._file = QStringLiteral("dir/Über.txt");
    item.setEncryptedFileName(QStringLiteral("e2e/ABCDEF"));
    item._type = SyncFileItem::EntryFile;
    item._modtime = 1500000000;
    item.setEtag("etag-1");
    item.setFileId("00000042inst1");
    item._size = 12345;
    item._inode = 77;
    item._remotePerm = RemotePermissions(QStringLiteral("WDNV"));
    item._serverHasIgnoredFiles = true;
    item.setChecksumHeader("SHA1:0123456789abcdef0123456789abcdef01234567");
    return item;
}

// Setter and getter of one optional text field, as member function pointers. The response time
// stamp does not fit these QString signatures, because the tests handle it as a QByteArray.
struct RareTextField {
    const char *name;
    void (SyncFileItem::*set)(const QString &);
    const QString &(SyncFileItem::*get)() const;
};

// The name labels the data row or a failure message, and the index is what a data row carries. An
// entry added here is picked up by rareFieldsAreValues() and allRareEmpty() without further code.
const RareTextField rareTextFields[] = {
    { "rename target", &SyncFileItem::setRenameTarget, &SyncFileItem::renameTarget },
    { "encrypted name", &SyncFileItem::setEncryptedFileName, &SyncFileItem::encryptedFileName },
    { "error", &SyncFileItem::setErrorString, &SyncFileItem::errorString },
    { "direct url", &SyncFileItem::setDirectDownloadUrl, &SyncFileItem::directDownloadUrl },
    { "direct cookies", &SyncFileItem::setDirectDownloadCookies, &SyncFileItem::directDownloadCookies },
};

// Looks at the text fields and the time stamp, not at the previous size, previous time or affected
// count. It tells nothing about whether a block exists, since a field that was set and then
// cleared also reads empty; hasRareFields() answers that.
bool allRareEmpty(const SyncFileItem &item)
{
    for (const RareTextField &f : rareTextFields) {
        // The parentheses around the member access are needed because a call binds tighter than
        // the .* operator.
        if (!(item.*f.get)().isEmpty())
            return false;
    }
    return item.responseTimeStamp().isEmpty();
}

}

// Qt Test runs the private slots as tests. A slot whose name ends in _data runs first and fills
// the table, then the slot of the same name runs once for each row.
class TestSyncFileItem : public QObject {
    Q_OBJECT
private slots:
    void defaults()
    {
        const SyncFileItem item;
        QCOMPARE(item._type, SyncFileItem::EntryUnknown);
        QCOMPARE(item._direction, SyncFileItem::None);
        QCOMPARE(item._status, SyncFileItem::Unset);
        QCOMPARE(item._instruction, INST_NONE);
        // An untouched item counts as one affected item, not zero.
        QCOMPARE(item.affectedItems(), quint32(1));
        QVERIFY(item._remotePerm.isNull());
        QVERIFY(!item._serverHasIgnoredFiles && !item._hasBlacklistEntry && !item._errorMayBeBlacklisted
            && !item._isRestoration);
        QVERIFY(!item.isDirectory());

        // The narrow fields hold their largest values without spilling into each other.
        SyncFileItem wide;
        wide._status = SyncFileItem::Blacklisted;
        wide._direction = SyncFileItem::Down;
        wide._type = SyncFileItem::EntryDirectory;
        wide._isRestoration = true;
        QCOMPARE(wide._status, SyncFileItem::Blacklisted);
        QCOMPARE(wide._direction, SyncFileItem::Down);
        QVERIFY(wide.isDirectory());
        // This flag was not written, so it must still be false after its neighbours took their
        // values.
        QVERIFY(!wide._errorMayBeBlacklisted);
        for (trevl_instructions_e instruction :
            { INST_NONE, INST_EVAL, INST_REMOVE, INST_RENAME, INST_NEW, INST_CONFLICT, INST_IGNORE, INST_SYNC,
                INST_STAT_ERR, INST_ERROR, INST_TYPE_CHANGE, INST_METADATA, INST_EVAL_RENAME }) {
            // An instruction too large for its field would read back as another value, and one
            // that spilled over would change the status or the flag checked below. A new
            // instruction has to be added to the list by hand to be covered.
            wide._instruction = instruction;
            QCOMPARE(wide._instruction, instruction);
            QCOMPARE(wide._status, SyncFileItem::Blacklisted);
            QVERIFY(wide._isRestoration);
        }
    }

    // Item and shared pointer block in one 96-byte heap chunk: a first pass holds one per entry.
    void sizeStaysSmall() { static_assert(sizeof(SyncFileItem) <= 72, "SyncFileItem grew past 72 bytes"); }

    // The counts and sizes kept beside the item read their defaults without a block, and carry
    // their values through copies once set.
    void sideValues()
    {
        SyncFileItem item;
        // Writing the defaults 1, 0 and 0 to an item without a block must not create one,
        // otherwise plain items would pay for memory they do not need.
        item.setAffectedItems(1);
        item.setPreviousSize(0);
        item.setPreviousModtime(0);
        QVERIFY(!item.hasRareFields());
        QCOMPARE(item.previousSize(), quint64(0));
        QCOMPARE(item.previousModtime(), qint64(0));

        // A negative time must survive, so the value has to stay signed through storage.
        item.setPreviousModtime(-5);
        QCOMPARE(item.previousModtime(), qint64(-5));
        QCOMPARE(item.previousSize(), quint64(0));
        // The cast comes before the shift because shifting a 32-bit int by 40 is undefined. The
        // result, 1099511627776, has only zeros in its low 32 bits, so storage cut to 32 bits
        // would read back as 0.
        item.setPreviousSize(quint64(1) << 40);
        item.setAffectedItems(4);
        QVERIFY(item.hasRareFields());
        // The copy is taken while all three values are set. The resets that follow on the original
        // must not reach it.
        SyncFileItem copy = item;
        item.setPreviousSize(0);
        item.setAffectedItems(1);
        QCOMPARE(item.previousSize(), quint64(0));
        // Two values are back at their defaults while the time is still -5, so resetting one field
        // must not throw away what the others hold.
        QCOMPARE(item.previousModtime(), qint64(-5));
        QCOMPARE(item.affectedItems(), quint32(1));
        QCOMPARE(copy.previousSize(), quint64(1) << 40);
        QCOMPARE(copy.previousModtime(), qint64(-5));
        QCOMPARE(copy.affectedItems(), quint32(4));
        copy = SyncFileItem();
        QCOMPARE(copy.previousModtime(), qint64(0));
        // After assigning a fresh item the count reads 1 again, not 0.
        QCOMPARE(copy.affectedItems(), quint32(1));
    }

    void rareFieldsAreValues_data()
    {
        // The row carries an index into the table, as int is a type Qt Test columns take without a
        // metatype declaration for the struct.
        QTest::addColumn<int>("field");
        for (int i = 0; i < int(std::size(rareTextFields)); ++i)
            QTest::newRow(rareTextFields[i].name) << i;
    }
    void rareFieldsAreValues()
    {
        QFETCH(int, field);
        const RareTextField &f = rareTextFields[field];

        SyncFileItem item;
        item._file = QStringLiteral("a/file");
        QVERIFY(!item.hasRareFields());
        QVERIFY(allRareEmpty(item));
        // Empty values need no block.
        (item.*f.set)(QString());
        (item.*f.set)(QStringLiteral(""));
        // Both kinds of empty string were set: QString() is null, the literal is empty but not
        // null. Neither may create a block.
        QVERIFY(!item.hasRareFields());

        (item.*f.set)(QStringLiteral("value"));
        QVERIFY(item.hasRareFields());
        QCOMPARE((item.*f.get)(), QStringLiteral("value"));
        for (const RareTextField &other : rareTextFields) {
            // f refers to an element of the same array, so comparing addresses is enough to skip
            // the field under test.
            if (&other != &f)
                QVERIFY2((item.*other.get)().isEmpty(), other.name);
        }

        // A copy has its own block.
        SyncFileItem copy = item;
        (copy.*f.set)(QStringLiteral("changed"));
        QCOMPARE((item.*f.get)(), QStringLiteral("value"));
        QCOMPARE((copy.*f.get)(), QStringLiteral("changed"));
        // Here the target already owns a block holding "changed", so the assignment has to replace
        // its content and not just fill an empty place.
        copy = item;
        QCOMPARE((copy.*f.get)(), QStringLiteral("value"));
        (item.*f.set)(QStringLiteral("again"));
        // The original has moved on to "again" while the copy keeps "value", which shows that
        // assignment leaves the two independent, just as copy construction does.
        QCOMPARE((copy.*f.get)(), QStringLiteral("value"));

        // Assigning an item without a block drops the block.
        copy = SyncFileItem();
        QVERIFY(!copy.hasRareFields());
        QVERIFY(allRareEmpty(copy));

        // Moving takes the block; the item moved from reads empty.
        SyncFileItem moved = std::move(item);
        QCOMPARE((moved.*f.get)(), QStringLiteral("again"));
        // Reading the item after the move is deliberate. C++ does not in general promise what a
        // moved-from object holds, so this pins down that the text fields read empty.
        QVERIFY(allRareEmpty(item));
        SyncFileItem target;
        target = std::move(moved);
        QCOMPARE((target.*f.get)(), QStringLiteral("again"));

        // Cleared back, the field reads empty again.
        (target.*f.set)(QString());
        QVERIFY(allRareEmpty(target));
        // For the rename target row this also shows that a cleared target gives the destination
        // back to the file path.
        QCOMPARE(target.destination(), target._file);
    }

    void rareFieldsCopyWhole()
    {
        SyncFileItem item = filledItem();
        // filledItem() already set the encrypted name. With the values added here, each text field
        // of the table and the time stamp is filled before copying.
        item.setRenameTarget(QStringLiteral("dir/renamed.txt"));
        item.setErrorString(QStringLiteral("error"));
        item.setDirectDownloadUrl(QStringLiteral("https://cdn.invalid/x"));
        item.setDirectDownloadCookies(QStringLiteral("c=1"));
        item.setResponseTimeStamp("Mon, 21 Dec 2026 10:00:00 GMT");
        item.setPreviousSize(5);
        item.setPreviousModtime(1400000000);

        // A failing QCOMPARE returns from the lambda alone: the failure is recorded, but the test
        // goes on with its next step.
        const auto check = [](const SyncFileItem &c) {
            QCOMPARE(c._file, QStringLiteral("dir/Über.txt"));
            QCOMPARE(c.destination(), QStringLiteral("dir/renamed.txt"));
            QCOMPARE(c.encryptedFileName(), QStringLiteral("e2e/ABCDEF"));
            QCOMPARE(c.errorString(), QStringLiteral("error"));
            QCOMPARE(c.directDownloadUrl(), QStringLiteral("https://cdn.invalid/x"));
            QCOMPARE(c.directDownloadCookies(), QStringLiteral("c=1"));
            QCOMPARE(c.responseTimeStamp(), QByteArray("Mon, 21 Dec 2026 10:00:00 GMT"));
            QCOMPARE(c.previousSize(), quint64(5));
            QCOMPARE(c.previousModtime(), qint64(1400000000));
            QCOMPARE(c.checksumHeader(), QByteArray("SHA1:0123456789abcdef0123456789abcdef01234567"));
        };
        check(SyncFileItem(item));
        // Through the meta type, as queued signals carry items.
        const QVariant v = QVariant::fromValue(item);
        // Resetting the original before reading the variant shows that the variant holds its own
        // values and does not lean on the source's block.
        item = SyncFileItem();
        check(v.value<SyncFileItem>());
        SyncFileItem &self = item;
        item = v.value<SyncFileItem>();
        // Assigns the item to itself through a reference. An assignment that freed its own block
        // before copying from the source would lose the values here.
        item = self;
        check(item);
    }

    // The rows describe an order where a slash comes before other characters and the rest compare
    // by code unit. Several pairs appear in both directions, so a comparison that answers true
    // both ways fails.
    void order_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        // Equal paths must give false, as std::sort requires a strict order.
        QTest::newRow("equal") << "a"
                               << "a" << false;
        QTest::newRow("folder before content") << "a"
                                               << "a/b" << true;
        QTest::newRow("content after folder") << "a/b"
                                              << "a" << false;
        // A plain string comparison would decide the other way: the dash is 0x2D and the slash
        // 0x2F. Treating the slash as lowest keeps a folder's content together.
        QTest::newRow("slash before dash") << "a/b"
                                           << "a-b" << true;
        QTest::newRow("dash after slash") << "a-b"
                                          << "a/b" << false;
        QTest::newRow("slash before space") << "a/z"
                                            << "a b" << true;
        QTest::newRow("prefix name") << "a"
                                     << "ab" << true;
        // There is no case folding: B is 0x42 and a is 0x61, so the capital comes first.
        QTest::newRow("code units") << "B"
                                    << "a" << true;
        QTest::newRow("empty first") << ""
                                     << "a" << true;
        QTest::newRow("empty both") << ""
                                    << "" << false;
        // U+00E4 is 228 and z is 122, so the comparison goes by number and not by a locale's
        // alphabet.
        QTest::newRow("non-ascii after ascii") << QStringLiteral("\u00e4") << "z" << false;
        // The second character decides, slash against dash, however long the rest of the path is.
        QTest::newRow("deep content before sibling") << "a/b/c"
                                                     << "a-b" << true;
    }
    void order()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QCOMPARE(*itemFor(a) < *itemFor(b), less);
        // The shared pointers must compare by the items they point to. Comparing addresses would
        // make the sorting of a SyncFileItemVector depend on memory layout.
        QCOMPARE(itemFor(a) < itemFor(b), less);
    }

    void sorting()
    {
        SyncFileItemVector items { itemFor(QStringLiteral("ab")), itemFor(QStringLiteral("a-b")),
            itemFor(QStringLiteral("a/b/c")), itemFor(QStringLiteral("a")), itemFor(QStringLiteral("a/b")) };
        std::sort(items.begin(), items.end());
        QStringList order;
        for (const auto &item : items)
            order << item->_file;
        // The folder a is followed directly by its content, then by its siblings. Plain string
        // order would give a, a-b, a/b, a/b/c, ab and so split the folder from its content.
        QCOMPARE(order,
            (QStringList { QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c"), QStringLiteral("a-b"),
                QStringLiteral("ab") }));
    }

    void renameTargetDecides()
    {
        const SyncFileItemPtr renamed = itemFor(QStringLiteral("zzz"), QStringLiteral("b"));
        QCOMPARE(renamed->destination(), QStringLiteral("b"));
        // The item sorts as b and not as zzz, which puts it between a and c.
        QVERIFY(*itemFor(QStringLiteral("a")) < *renamed);
        QVERIFY(*renamed < *itemFor(QStringLiteral("c")));
        // Same destination, different source: neither comes first.
        const SyncFileItemPtr other = itemFor(QStringLiteral("b"));
        QVERIFY(!(*renamed < *other));
        QVERIFY(!(*other < *renamed));

        // Once the target is cleared the item sorts by its own path again.
        renamed->setRenameTarget(QString());
        QCOMPARE(renamed->destination(), QStringLiteral("zzz"));
        QVERIFY(*itemFor(QStringLiteral("c")) < *renamed);
        SyncFileItemVector items { itemFor(QStringLiteral("m")), itemFor(QStringLiteral("a"), QStringLiteral("z")),
            itemFor(QStringLiteral("z/in"), QStringLiteral("b/in")), itemFor(QStringLiteral("b")) };
        std::sort(items.begin(), items.end());
        QStringList order;
        for (const auto &item : items)
            order << item->destination();
        // By source path the order would be a, b, m, z/in, which are the destinations z, b, m,
        // b/in. The expected list therefore holds only if the rename target decides.
        QCOMPARE(order,
            (QStringList { QStringLiteral("b"), QStringLiteral("b/in"), QStringLiteral("m"), QStringLiteral("z") }));
    }

    void roundTripThroughRecord()
    {
        SyncFolderFixture folder;
        // The file has to exist on disk, because the conversion to a record looks up its inode.
        QVERIFY(folder.createFile(QStringLiteral("dir/Über.txt"), "x"));
        SyncFileItem item = filledItem();
        // Fields the record does not carry must not come back.
        item.setRenameTarget(QStringLiteral("elsewhere"));
        item._direction = SyncFileItem::Up;
        item._status = SyncFileItem::Succeeded;
        item._instruction = INST_SYNC;
        item.setErrorString(QStringLiteral("oops"));
        item._httpErrorCode = 404;
        item.setAffectedItems(7);
        item.setPreviousSize(99);

        const SyncJournalFileRecord rec = item.toSyncJournalFileRecordWithInode(folder.absolute(item._file));
        // The record is filed under the item's source path in UTF-8, although a rename target is
        // set.
        QCOMPARE(rec._path, item._file.toUtf8());
        QCOMPARE(rec._inode, folder.inode(QStringLiteral("dir/Über.txt")));
        // The made-up 77 was replaced, so the inode came from the file on disk.
        QVERIFY(rec._inode != item._inode);
        QCOMPARE(rec._modtime, item._modtime);
        QCOMPARE(rec._type, 0);
        QCOMPARE(rec._etag, item.etag());
        QCOMPARE(rec._fileId, item.fileId());
        // The file on disk holds one byte, so the size in the record is the item's own and not
        // read from the file.
        QCOMPARE(rec._fileSize, qint64(12345));
        QCOMPARE(rec._remotePerm, item._remotePerm);
        QVERIFY(rec._serverHasIgnoredFiles);
        QCOMPARE(rec._checksumHeader, item.checksumHeader());
        QCOMPARE(rec._e2eMangledName, QByteArray("e2e/ABCDEF"));

        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(back->_file, item._file);
        QCOMPARE(back->_inode, rec._inode);
        QCOMPARE(back->_modtime, item._modtime);
        QCOMPARE(back->_type, item._type);
        QCOMPARE(back->etag(), item.etag());
        QCOMPARE(back->fileId(), item.fileId());
        QCOMPARE(back->_size, item._size);
        QCOMPARE(back->_remotePerm, item._remotePerm);
        QCOMPARE(back->_serverHasIgnoredFiles, true);
        QCOMPARE(back->checksumHeader(), item.checksumHeader());
        QCOMPARE(back->encryptedFileName(), item.encryptedFileName());
        // The encrypted name came back from the record and needs the block.
        QVERIFY(back->hasRareFields());
        QVERIFY(back->renameTarget().isEmpty());
        // The original had other values in these fields, so finding the defaults from here on
        // shows that the record did not pass them along.
        QCOMPARE(back->_direction, SyncFileItem::None);
        QCOMPARE(back->_status, SyncFileItem::Unset);
        QCOMPARE(back->_instruction, INST_NONE);
        QVERIFY(back->errorString().isEmpty());
        QCOMPARE(back->_httpErrorCode, quint16(0));
        QCOMPARE(back->affectedItems(), quint32(1));
        QCOMPARE(back->previousSize(), quint64(0));

        // The record made again from the item that came back is the same record.
        QCOMPARE(back->toSyncJournalFileRecordWithInode(folder.absolute(item._file)), rec);
    }

    void failedStatKeepsItemInode()
    {
        SyncFolderFixture folder;
        const SyncFileItem item = filledItem();
        // The expectation must be set before the call that logs the warning. Qt Test also fails
        // the test if the message does not arrive, so this checks the failed lookup as well.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to query the 'inode' for file ")));
        const SyncJournalFileRecord missing
            = item.toSyncJournalFileRecordWithInode(folder.absolute(QStringLiteral("gone")));
        // With no file to ask, the record keeps the inode the item brought along.
        QCOMPARE(missing._inode, quint64(77));

        QVERIFY(folder.createFile(QStringLiteral("here"), "x"));
        SyncJournalFileRecord found = item.toSyncJournalFileRecordWithInode(folder.absolute(QStringLiteral("here")));
        QVERIFY(found._inode != 77);
        found._inode = 77;
        // With the inode made equal, the records match although different paths were passed in.
        // The path argument thus serves the inode lookup and leaves the other fields alone.
        QCOMPARE(found, missing);
    }

    void directoryAndEmptyE2eName()
    {
        SyncJournalFileRecord rec;
        rec._path = "folder";
        // Type 2 comes back as a directory; the round trip test shows 0 for a file.
        rec._type = 2;
        const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(rec);
        QVERIFY(item->isDirectory());
        QVERIFY(item->encryptedFileName().isEmpty());
        // A record without rare values makes an item without their block.
        QVERIFY(!item->hasRareFields());
        QVERIFY(item->toSyncJournalFileRecordWithInode(QStringLiteral("/nonexistent/x"))._e2eMangledName.isEmpty());
    }
};

// Starts a QCoreApplication without a GUI. The moc include below is needed because the Q_OBJECT
// class is declared in a source file.
QTEST_GUILESS_MAIN(TestSyncFileItem)
#include "tst_syncfileitem.moc"
