/*
 * Checks how a SyncResult turns completed items into counters, flags, error strings and remembered
 * first items. The table-driven tests feed one row at a time into a fresh SyncResult, while the
 * later ones run several calls on one result to check order, clearing, copying and reset. A row
 * names its expected counters through only(), and counters() reads the real ones in the same
 * order. That order is shared by counters(), the Counter enum and the list of first items in
 * processCompletedItem(), so these must change together.
 */
#include "syncresult.h"

#include <QtTest>

using Brelo::SyncFileItem;
using Brelo::SyncFileItemPtr;
using Brelo::SyncResult;

namespace {

// Sets just the fields the tests vary and leaves the others as the SyncFileItem constructor made
// them. The error goes through setErrorString() even when it is empty.
SyncFileItemPtr makeItem(const QString &file, bool dir, SyncFileItem::Direction direction, SyncFileItem::Status status,
    trevl_instructions_e instruction, const QString &error = QString())
{
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = file;
    item->_type = dir ? SyncFileItem::EntryDirectory : SyncFileItem::EntryFile;
    item->_direction = direction;
    item->_status = status;
    item->_instruction = instruction;
    item->setErrorString(error);
    return item;
}

// Counters in a fixed order, so that one table column can hold them all.
QVector<int> counters(const SyncResult &r)
{
    // The place of a value must match its Counter enumerator: numErrorItems() stands at index 6,
    // which is Errors.
    return { r.numNewItems(), r.numRemovedItems(), r.numUpdatedItems(), r.numRenamedItems(), r.numNewConflictItems(),
        r.numOldConflictItems(), r.numErrorItems(), r.numLockedItems() };
}

// The enumerators serve as vector indexes, from New = 0 to Locked = 7. A further counter also
// needs a value in counters(), a larger vector in only(), and a slot and loop bound in
// processCompletedItem().
enum Counter { New, Removed, Updated, Renamed, NewConflict, OldConflict, Errors, Locked };

// Builds the expected counters: only({ Locked, Updated }) gives 0,0,1,0,0,0,0,1 and only({}) gives
// eight zeros. Ones are enough because a table row processes a single item.
QVector<int> only(std::initializer_list<Counter> which)
{
    QVector<int> v(8, 0);
    for (Counter c : which)
        v[c] = 1;
    return v;
}

} // namespace

class TestSyncResult : public QObject {
    Q_OBJECT

private slots:
    void statusString_data()
    {
        // The status is a plain int, so the rows pin the numbers of the enum as well as the texts.
        // The test casts it back.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Undefined";
        QTest::newRow("1") << 1 << "Not yet Started";
        QTest::newRow("2") << 2 << "SyncPrepare";
        QTest::newRow("3") << 3 << "Sync Running";
        QTest::newRow("4") << 4 << "Sync Request aborted by user";
        QTest::newRow("5") << 5 << "Success";
        QTest::newRow("6") << 6 << "Success, some files were ignored.";
        QTest::newRow("7") << 7 << "Error";
        QTest::newRow("8") << 8 << "SetupError";
        QTest::newRow("9") << 9 << "Sync Paused";
        // A number with no text must give an empty string. QString compares null and empty as
        // equal, so either would pass.
        QTest::newRow("10") << 10 << QString();
    }

    void statusString()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        SyncResult r;
        r.setStatus(SyncResult::Status(status));
        QCOMPARE(r.statusString(), text);
    }

    void setStatusStampsTime()
    {
        SyncResult r;
        QCOMPARE(r.status(), SyncResult::Undefined);
        QVERIFY(r.syncTime().isNull());
        // Taken before the status is set, as a lower bound. Both moments may fall in the same
        // millisecond, hence >= below.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        r.setStatus(SyncResult::Success);
        const QDateTime first = r.syncTime();
        QVERIFY(first >= before);
        // QDateTime compares instants, so a stamp in local time would pass the check above. The
        // time spec needs its own check.
        QCOMPARE(first.timeSpec(), Qt::UTC);
        // The same status again still moves the time on.
        QTest::qWait(5);
        r.setStatus(SyncResult::Success);
        // QDateTime counts in milliseconds. Without the wait both stamps could be equal and this
        // strict comparison would fail.
        QVERIFY(r.syncTime() > first);
    }

    void errors()
    {
        SyncResult r;
        QCOMPARE(r.errorString(), QString());
        r.appendErrorString(QStringLiteral("first"));
        r.appendErrorString(QStringLiteral("second"));
        // errorString() is the oldest entry of the list, not the latest, so a second error does
        // not replace the first.
        QCOMPARE(r.errorString(), QStringLiteral("first"));
        QCOMPARE(r.errorStrings(), QStringList({ "first", "second" }));
        r.clearErrors();
        QVERIFY(r.errorStrings().isEmpty());
        // With the list empty again, errorString() falls back to an empty string.
        QCOMPARE(r.errorString(), QString());
    }

    // Counters not named in a row must stay 0, so a row also catches an item that is counted once
    // too often.
    void processCompletedItem_data()
    {
        QTest::addColumn<bool>("dir");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QVector<int>>("counts");
        QTest::addColumn<bool>("notSynced");
        QTest::addColumn<bool>("structure");

        // QTest checks a streamed value against the type of its column, so enum values are turned
        // into ints first.
        const int down = SyncFileItem::Down, up = SyncFileItem::Up, none = SyncFileItem::None;
        const int ok = SyncFileItem::Succeeded;
        QTest::newRow("download new file")
            << false << down << ok << int(INST_NEW) << QString() << only({ New }) << false << false;
        QTest::newRow("download type change")
            << false << down << ok << int(INST_TYPE_CHANGE) << QString() << only({ New }) << false << false;
        QTest::newRow("download remove") << false << down << ok << int(INST_REMOVE) << QString() << only({ Removed })
                                         << false << false;
        QTest::newRow("download sync") << false << down << ok << int(INST_SYNC) << QString() << only({ Updated })
                                       << false << false;
        QTest::newRow("download rename") << false << down << ok << int(INST_RENAME) << QString() << only({ Renamed })
                                         << false << false;
        QTest::newRow("download metadata counts nothing")
            << false << down << ok << int(INST_METADATA) << QString() << only({}) << false << false;
        // Same instruction as the first row, but upwards: a successful upload raises no counter.
        QTest::newRow("upload new file counts nothing")
            << false << up << ok << int(INST_NEW) << QString() << only({}) << false << false;
        QTest::newRow("upload remove counts nothing")
            << false << up << ok << int(INST_REMOVE) << QString() << only({}) << false << false;
        QTest::newRow("download new dir")
            << true << down << ok << int(INST_NEW) << QString() << only({ New }) << false << true;
        // For directories the structure flag ignores the direction: new, renamed and removed ones
        // set it both here and in the rows around, though the counters stay at 0 for uploads.
        QTest::newRow("upload new dir: only the flag")
            << true << up << ok << int(INST_NEW) << QString() << only({}) << false << true;
        QTest::newRow("dir rename") << true << up << ok << int(INST_RENAME) << QString() << only({}) << false << true;
        QTest::newRow("dir remove") << true << down << ok << int(INST_REMOVE) << QString() << only({ Removed }) << false
                                    << true;
        QTest::newRow("dir sync no structure change")
            << true << down << ok << int(INST_SYNC) << QString() << only({ Updated }) << false << false;
        // A success that carries an error text is left out of the counters, and its text must not
        // reach errorStrings() either.
        QTest::newRow("download with note not counted")
            << false << down << ok << int(INST_NEW) << "restored" << only({}) << false << false;
        // The failure status wins over INST_NEW: the item counts as an error and not as new.
        QTest::newRow("item failure") << false << down << int(SyncFileItem::ItemFailure) << int(INST_NEW) << "x"
                                      << only({ Errors }) << true << false;
        QTest::newRow("fatal failure") << false << up << int(SyncFileItem::FatalFailure) << int(INST_SYNC) << "x"
                                       << only({ Errors }) << true << false;
        // A soft failure marks the result as not fully synced, but adds neither an error count nor
        // an error string, despite its text.
        QTest::newRow("soft failure") << false << down << int(SyncFileItem::SoftFailure) << int(INST_NEW) << "x"
                                      << only({}) << true << false;
        QTest::newRow("new conflict") << false << down << int(SyncFileItem::Conflicted) << int(INST_CONFLICT)
                                      << QString() << only({ NewConflict }) << true << false;
        QTest::newRow("old conflict") << false << none << int(SyncFileItem::Conflicted) << int(INST_NONE) << QString()
                                      << only({ OldConflict }) << true << false;
        // One item can raise two counters. Downwards, a locked item counts by its instruction too;
        // upwards, in the next row, only as locked.
        QTest::newRow("locked download also counted") << false << down << int(SyncFileItem::Locked) << int(INST_SYNC)
                                                      << QString() << only({ Locked, Updated }) << true << false;
        QTest::newRow("locked upload") << false << up << int(SyncFileItem::Locked) << int(INST_SYNC) << QString()
                                       << only({ Locked }) << true << false;
        QTest::newRow("ignored") << false << none << int(SyncFileItem::Ignored) << int(INST_IGNORE) << QString()
                                 << only({}) << true << false;
        QTest::newRow("unset status, ignore instruction")
            << false << none << int(SyncFileItem::Unset) << int(INST_IGNORE) << QString() << only({}) << true << false;
        // Differs from the row above only in direction, and that alone keeps the not-synced flag
        // off.
        QTest::newRow("unset status, ignore downwards")
            << false << down << int(SyncFileItem::Unset) << int(INST_IGNORE) << QString() << only({}) << false << false;
        // A restored item counts like a normal download, yet still sets the not-synced flag.
        QTest::newRow("restored") << false << down << int(SyncFileItem::Restored) << int(INST_NEW) << QString()
                                  << only({ New }) << true << false;
        QTest::newRow("blacklisted") << false << up << int(SyncFileItem::Blacklisted) << int(INST_NEW) << "later"
                                     << only({}) << true << false;
    }

    void processCompletedItem()
    {
        QFETCH(bool, dir);
        QFETCH(int, direction);
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(QString, error);
        QFETCH(QVector<int>, counts);
        QFETCH(bool, notSynced);
        QFETCH(bool, structure);

        // A fresh result for each row, so counters start at 0 and no first item is left from the
        // row before.
        SyncResult r;
        const SyncFileItemPtr item = makeItem(QStringLiteral("d/a.txt"), dir, SyncFileItem::Direction(direction),
            SyncFileItem::Status(status), trevl_instructions_e(instruction), error);
        r.processCompletedItem(item);
        QCOMPARE(counters(r), counts);
        QCOMPARE(r.foundFilesNotSynced(), notSynced);
        QCOMPARE(r.folderStructureWasChanged(), structure);

        // Each counted kind keeps the item as its first one.
        const QVector<SyncFileItemPtr> firsts { r.firstItemNew(), r.firstItemDeleted(), r.firstItemUpdated(),
            r.firstItemRenamed(), r.firstNewConflictItem(), SyncFileItemPtr(), r.firstItemError(),
            r.firstItemLocked() };
        // The check works both ways: a counted kind must hold this item and an uncounted one must
        // not. For the locked download, indexes 2 and 7 must match and the other five must differ.
        // OldConflict is skipped because its slot is just a null filler.
        for (int i = 0; i < 8; ++i) {
            if (i != OldConflict)
                QCOMPARE(firsts[i] == item, counts[i] == 1);
        }
        // An error string is stored exactly when the error counter rises, so the expected size is
        // 0 or 1.
        QCOMPARE(r.errorStrings().size(), counts[Errors]);
    }

    void firstItemsStayFirst()
    {
        SyncResult r;
        // All four items carry INST_NEW. The failures a and b come first but count only as errors,
        // so the first new item must be c.
        const auto a = makeItem(QStringLiteral("a.txt"), false, SyncFileItem::Down, SyncFileItem::ItemFailure, INST_NEW,
            QStringLiteral("x"));
        const auto b = makeItem(QStringLiteral("b.txt"), false, SyncFileItem::Down, SyncFileItem::ItemFailure, INST_NEW,
            QStringLiteral("y"));
        const auto c = makeItem(QStringLiteral("c.txt"), false, SyncFileItem::Down, SyncFileItem::Succeeded, INST_NEW);
        const auto d = makeItem(QStringLiteral("d.txt"), false, SyncFileItem::Down, SyncFileItem::Succeeded, INST_NEW);
        for (const auto &i : { a, b, c, d })
            r.processCompletedItem(i);
        // Strings from items are prefixed with the file name, unlike those given to
        // appendErrorString().
        QCOMPARE(r.errorStrings(), QStringList({ "a.txt: x", "b.txt: y" }));
        QCOMPARE(r.errorString(), QStringLiteral("a.txt: x"));
        QCOMPARE(r.numErrorItems(), 2);
        QCOMPARE(r.firstItemError(), a);
        QCOMPARE(r.numNewItems(), 2);
        QCOMPARE(r.firstItemNew(), c);

        // Clearing the errors keeps the counters and first items.
        r.clearErrors();
        QCOMPARE(r.numErrorItems(), 2);
        QCOMPARE(r.firstItemError(), a);

        // The result keeps its first items alive.
        QWeakPointer<SyncFileItem> weak = a;
        SyncResult copy = r;
        r.reset();
        QVERIFY(weak.lock());
        copy.reset();
        QVERIFY(!r.firstItemNew());
    }

    void resetClearsEverything()
    {
        SyncResult r;
        r.setFolder(QStringLiteral("docs"));
        r.setStatus(SyncResult::Error);
        r.appendErrorString(QStringLiteral("x"));
        // A locked item leaves traces in the counters and the not-synced flag, so the checks after
        // reset() have something to find cleared.
        r.processCompletedItem(makeItem(QStringLiteral("a"), true, SyncFileItem::Down, SyncFileItem::Locked, INST_NEW));
        const SyncResult copy = r;
        r.reset();
        QCOMPARE(r.folder(), QString());
        // Back to what setStatusStampsTime() sees on a new result: Undefined and a null time.
        QCOMPARE(r.status(), SyncResult::Undefined);
        QVERIFY(r.syncTime().isNull());
        QVERIFY(r.errorStrings().isEmpty());
        QCOMPARE(counters(r), only({}));
        QVERIFY(!r.foundFilesNotSynced());
        // Copies are values: the copy kept what it had.
        QCOMPARE(copy.folder(), QStringLiteral("docs"));
        QCOMPARE(copy.errorString(), QStringLiteral("x"));
    }
};

// No test here needs a GUI, so a QCoreApplication is enough. The moc include below is needed
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSyncResult)
#include "tst_syncresult.moc"
