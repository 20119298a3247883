/*
 * Checks how ProgressInfo turns reports about single files into totals, completed amounts,
 * transfer rates and remaining time, and how sync results become display texts. The order of calls
 * is the same in most tests: announce the items with adjustTotalsForFile(), report them with
 * setProgressItem() or setProgressComplete(), then run an estimate update and read the figures.
 * Rates change in that update and not when progress is reported, so the tests trigger it
 * themselves and get exact numbers without waiting. The last tests cover the text functions, the
 * status kinds and the process-wide dispatcher.
 */
#include "progressdispatcher.h"

#include <QtTest>

using Brelo::ProgressDispatcher;
using Brelo::ProgressInfo;
using Brelo::SyncFileItem;

namespace {

// The size is stored for every kind of item, including directories and removals. Whether it counts
// is left to ProgressInfo, which is what several tests rely on.
SyncFileItem makeItem(const QString &file, trevl_instructions_e instruction, quint64 size, bool dir = false,
    SyncFileItem::Direction direction = SyncFileItem::Down, quint32 affected = 1)
{
    SyncFileItem item;
    item._file = file;
    item._instruction = instruction;
    item._size = size;
    item._type = dir ? SyncFileItem::EntryDirectory : SyncFileItem::EntryFile;
    item._direction = direction;
    item.setAffectedItems(affected);
    return item;
}

// One estimate tick, as the 1 s timer would run it; the test is the clock.
void tick(ProgressInfo &info, int times = 1)
{
    // The slot is called by name through the meta-object, and the direct connection runs it before
    // the call returns. If QVERIFY fails it leaves just this helper; the test is marked as failed
    // but goes on.
    for (int i = 0; i < times; ++i)
        QVERIFY(QMetaObject::invokeMethod(&info, "updateEstimates", Qt::DirectConnection));
}

} // namespace

class TestProgress : public QObject {
    Q_OBJECT

private slots:
    void totals_data()
    {
        // The enum travels as an int and is cast back in the test, so it needs no metatype
        // registration.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("dir");
        QTest::addColumn<quint64>("files");
        QTest::addColumn<quint64>("bytes");
        QTest::newRow("new file") << int(INST_NEW) << false << quint64(1) << quint64(100);
        QTest::newRow("sync file") << int(INST_SYNC) << false << quint64(1) << quint64(100);
        QTest::newRow("conflict file") << int(INST_CONFLICT) << false << quint64(1) << quint64(100);
        QTest::newRow("type change") << int(INST_TYPE_CHANGE) << false << quint64(1) << quint64(100);
        // The item has a size of 100 like the others, but a directory adds no bytes.
        QTest::newRow("new dir: a file, no bytes") << int(INST_NEW) << true << quint64(1) << quint64(0);
        // Kinds that do work without moving content count as one file and no bytes.
        QTest::newRow("remove") << int(INST_REMOVE) << false << quint64(1) << quint64(0);
        QTest::newRow("rename") << int(INST_RENAME) << false << quint64(1) << quint64(0);
        QTest::newRow("eval") << int(INST_EVAL) << false << quint64(1) << quint64(0);
        // Kinds that need no propagation stay out of both totals.
        QTest::newRow("none") << int(INST_NONE) << false << quint64(0) << quint64(0);
        QTest::newRow("ignore") << int(INST_IGNORE) << false << quint64(0) << quint64(0);
        QTest::newRow("error") << int(INST_ERROR) << false << quint64(0) << quint64(0);
        QTest::newRow("metadata") << int(INST_METADATA) << false << quint64(0) << quint64(0);
    }

    void totals()
    {
        QFETCH(int, instruction);
        QFETCH(bool, dir);
        QFETCH(quint64, files);
        QFETCH(quint64, bytes);
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("a"), trevl_instructions_e(instruction), 100, dir);
        info.adjustTotalsForFile(item);
        QCOMPARE(info.totalFiles(), files);
        QCOMPARE(info.totalSize(), bytes);

        // Items that do not count change no completion either.
        info.setProgressItem(item, 50);
        // A running item counts as the current file as soon as it reports: 0 finished + 1 running
        // gives 1.
        QCOMPARE(info.currentFile(), files);
        QCOMPARE(info.completedSize(), bytes ? quint64(50) : quint64(0));
        info.setProgressComplete(item);
        QCOMPARE(info.completedFiles(), files);
        QCOMPARE(info.completedSize(), bytes);
        // Still 1 after completion: the item moves from running to finished and is not counted
        // twice.
        QCOMPARE(info.currentFile(), files);
    }

    void affectedItemsWeighFiles()
    {
        ProgressInfo info;
        // One removed directory stands for five items, so it weighs as much as five files in the
        // total and again on completion.
        const SyncFileItem dir = makeItem(QStringLiteral("d"), INST_REMOVE, 0, true, SyncFileItem::Down, 5);
        info.adjustTotalsForFile(dir);
        QCOMPARE(info.totalFiles(), quint64(5));
        info.setProgressComplete(dir);
        QCOMPARE(info.completedFiles(), quint64(5));
        // Completion never passes the total.
        info.setProgressComplete(dir);
        QCOMPARE(info.completedFiles(), quint64(5));
    }

    void smoothedRates()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("big"), INST_NEW, 10000);
        info.adjustTotalsForFile(item);
        // Reports give the bytes done so far, not the bytes since the last report.
        info.setProgressItem(item, 1000);
        tick(info);
        // The first tick takes the raw rate.
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(1000));
        QCOMPARE(info.fileProgress(item).estimatedBandwidth, quint64(1000));
        // 9000 bytes are left at 1000 bytes/s, which makes 9 s; times are in milliseconds.
        QCOMPARE(info.totalProgress().estimatedEta, quint64(9000));
        // 2000 new bytes since the last tick, the raw rate that enters the smoothing below.
        info.setProgressItem(item, 3000);
        tick(info);
        // smoothing 0.9 * (1 - 0.7) = 0.27: 0.27 * 1000 + 0.73 * 2000
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(1730));
        // 7000 bytes are left at the smoothed rate: 7000 / 1730 is about 4.046 s, cut to 4046 ms.
        QCOMPARE(info.fileProgress(item).estimatedEta, quint64(7000.0 / 1730 * 1000));
    }

    void progressBeyondSizeIsClamped()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("f"), INST_SYNC, 1000);
        info.adjustTotalsForFile(item);
        // Only 1000 of the 5000 reported bytes count. Nothing remains, so the time left is 0 even
        // though no tick has set a rate yet.
        info.setProgressItem(item, 5000);
        QCOMPARE(info.completedSize(), quint64(1000));
        QCOMPARE(info.fileProgress(item).estimatedEta, quint64(0));
    }

    void restartedTransferNeverGivesNegativeRate()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("f"), INST_NEW, 100000);
        info.adjustTotalsForFile(item);
        info.setProgressItem(item, 80000);
        tick(info);
        // The transfer starts over: completion falls back.
        info.setProgressItem(item, 1000);
        // The first of these ticks sees 79000 bytes fewer than before, the other two no change.
        tick(info, 3);
        // 80000 is the rate of the first tick. The fields are unsigned, so a negative rate would
        // turn into a huge number, and an upper bound is enough to catch it.
        QVERIFY(info.totalProgress().estimatedBandwidth <= 80000);
        QVERIFY(info.fileProgress(item).estimatedBandwidth <= 80000);
        info.setProgressItem(item, 2000);
        tick(info);
        QVERIFY(info.totalProgress().estimatedBandwidth <= 80000);
    }

    void lastCompletedItem()
    {
        ProgressInfo info;
        const SyncFileItem a = makeItem(QStringLiteral("a"), INST_NEW, 10);
        const SyncFileItem b = makeItem(QStringLiteral("b"), INST_NEW, 10);
        info.adjustTotalsForFile(a);
        info.adjustTotalsForFile(b);
        info.setProgressComplete(a);
        QCOMPARE(info._lastCompletedItem._file, QStringLiteral("a"));
        // Any new progress report clears the last completed item, even one for a different file.
        info.setProgressItem(b, 5);
        QVERIFY(info._lastCompletedItem._file.isEmpty());
        // One finished and one running file make 2, and their bytes add up to 10 + 5.
        QCOMPARE(info.currentFile(), quint64(2));
        QCOMPARE(info.completedSize(), quint64(15));
        info.setProgressComplete(b);
        QCOMPARE(info._lastCompletedItem._file, QStringLiteral("b"));
        // Both files are finished now; the number stays at 2 and does not run past the total.
        QCOMPARE(info.currentFile(), quint64(2));
        QCOMPARE(info.completedSize(), quint64(20));
    }

    // The completed size is kept as transfers report, go back, change kind and finish: at every
    // step it must be what summing every finished and running transfer gives.
    void completedSizeFollowsEveryTransfer()
    {
        ProgressInfo info;
        struct Step {
            const char *file;
            trevl_instructions_e instruction;
            quint64 size;
            qint64 progress; // -1: the item completes
        };
        // The expected sizes after the twelve steps are 40, 50, 50, 100, 95, 105, 105, 100, 100,
        // 130, 130 and 137. The drop to 95 is b starting over, the drop to 100 is b turning into a
        // removal.
        const Step steps[] = {
            { "a", INST_NEW, 100, 40 }, { "b", INST_SYNC, 50, 10 }, { "c", INST_REMOVE, 0, 0 }, // moves no content
            { "a", INST_NEW, 100, 90 }, { "b", INST_SYNC, 50, 5 }, // started over
            { "a", INST_NEW, 100, 500 }, // clamped to its size
            { "c", INST_REMOVE, 0, -1 },
            { "b", INST_REMOVE, 50, 20 }, // the same file, now of a kind that moves nothing
            { "a", INST_NEW, 100, -1 }, { "d", INST_NEW, 30, 30 }, { "b", INST_REMOVE, 50, -1 },
            { "e", INST_NEW, 7, -1 }, // completes without any report
        };
        // Announces 500 bytes, well above the 137 that the steps reach, so the total cannot limit
        // the completed size.
        for (const char *file : { "a", "b", "c", "d", "e" })
            info.adjustTotalsForFile(makeItem(QString::fromLatin1(file), INST_NEW, 100));
        QMap<QString, quint64> running; // the model: bytes of running transfers that count
        quint64 finished = 0;
        for (const Step &step : steps) {
            const SyncFileItem item = makeItem(QString::fromLatin1(step.file), step.instruction, step.size);
            const bool counts = step.instruction != INST_REMOVE;
            // A report replaces the file's previous one instead of adding to it, and a completed
            // file is no longer running. Both cases start by dropping the old entry.
            running.remove(item._file);
            if (step.progress < 0) {
                info.setProgressComplete(item);
                if (counts)
                    finished += step.size;
            } else {
                info.setProgressItem(item, quint64(step.progress));
                // Mirrors the clamping under test: 500 reported for a file of 100 bytes counts as
                // 100.
                if (counts)
                    running.insert(item._file, qMin(quint64(step.progress), step.size));
            }
            quint64 expected = finished;
            // qAsConst keeps the loop from detaching, and so copying, the map.
            for (quint64 bytes : qAsConst(running))
                expected += bytes;
            QCOMPARE(info.completedSize(), expected);
        }
        // d is still running with 30 bytes here. The reset has to drop those too, or the 4 bytes
        // reported afterwards would give 34.
        info.reset();
        QCOMPARE(info.completedSize(), quint64(0));
        info.adjustTotalsForFile(makeItem(QStringLiteral("f"), INST_NEW, 10));
        info.setProgressItem(makeItem(QStringLiteral("f"), INST_NEW, 10), 4);
        QCOMPARE(info.completedSize(), quint64(4));
    }

    void deletionsOnlyUseTheFileEstimate()
    {
        ProgressInfo info;
        // Removals carry no bytes, so the total size stays 0 and no estimate can be based on
        // bytes.
        for (int i = 0; i < 20; ++i)
            info.adjustTotalsForFile(makeItem(QString::number(i), INST_REMOVE, 0));
        for (int i = 0; i < 4; ++i)
            info.setProgressComplete(makeItem(QString::number(i), INST_REMOVE, 0));
        tick(info);
        QCOMPARE(info.totalSize(), quint64(0));
        // With nothing to transfer, this field holds files per second instead: four removals
        // within one tick. The 16 that remain then take 4 s.
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(4));
        QCOMPARE(info.totalProgress().estimatedEta, quint64(16 * 1000 / 4));
    }

    void trustWithoutRates()
    {
        ProgressInfo info;
        info.adjustTotalsForFile(makeItem(QStringLiteral("a"), INST_NEW, 100));
        // No tick has run, so there is no rate, and 0 stands for an unknown time rather than for
        // being done.
        QCOMPARE(info.totalProgress().estimatedEta, quint64(0));
        // The optimistic estimate works from assumed best rates and needs no measurement: one file
        // at 10 files/s already gives 100 ms.
        QVERIFY(info.optimisticEta() > 0);
        QVERIFY(info.trustEta());
        info.setProgressComplete(makeItem(QStringLiteral("a"), INST_NEW, 100));
        QCOMPARE(info.optimisticEta(), quint64(0));
        // With nothing left the optimistic time is 0, and an estimate of 0 is not below a hundred
        // times 0.
        QVERIFY(!info.trustEta());
    }

    // Many small files going at the best file rate while bytes trickle: the estimate follows
    // the optimistic one, not the byte-based one.
    void smallFilesPullTowardsOptimistic_data()
    {
        QTest::addColumn<int>("smallDone");
        QTest::addColumn<quint64>("expectedEta");
        // 10 files/s reaches the best rate: fully optimistic, (1/10 + 1e6/2e6) s.
        QTest::newRow("at best rate") << 10 << quint64(600);
        // 5 files/s is half the best rate: fully pessimistic, 1e6 bytes at 5 bytes/s.
        QTest::newRow("half the best rate") << 5 << quint64(1000000ull / 5 * 1000);
    }

    void smallFilesPullTowardsOptimistic()
    {
        QFETCH(int, smallDone);
        QFETCH(quint64, expectedEta);
        ProgressInfo info;
        QList<SyncFileItem> small;
        // One byte per file makes the byte rate and the file rate the same number, so smallDone
        // sets both.
        for (int i = 0; i < smallDone; ++i)
            small << makeItem(QStringLiteral("s%1").arg(i), INST_NEW, 1);
        const SyncFileItem big = makeItem(QStringLiteral("big"), INST_NEW, 1000000);
        for (const auto &i : small)
            info.adjustTotalsForFile(i);
        // Announced but never started, so one file and a million bytes remain when the estimate is
        // made.
        info.adjustTotalsForFile(big);
        for (const auto &i : small)
            info.setProgressComplete(i);
        tick(info);
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(smallDone));
        QCOMPARE(info.totalProgress().estimatedEta, expectedEta);
        // An estimate is trusted while it is less than a hundred times the optimistic one, which
        // is 600 ms in both rows. 600 lies below the limit of 60000, while 200000000 does not.
        QCOMPARE(info.trustEta(), expectedEta < 100 * info.optimisticEta());
    }

    void fastTransferRaisesTheBestRates()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("f"), INST_NEW, 100000000);
        info.adjustTotalsForFile(item);
        // An empty second file adds to the file count alone. Neither file completes, so two files
        // at 10 files/s take 0.2 s and the remaining bytes 1 s, 1200 ms together.
        info.adjustTotalsForFile(makeItem(QStringLiteral("g"), INST_NEW, 0));
        info.setProgressItem(item, 50000000);
        tick(info);
        // The best byte rate is now 5e7/s: 5e7 remaining bytes and one file at 10 files/s.
        QCOMPARE(info.optimisticEta(), quint64((2 / 10.0 + 1.0) * 1000));
        // Reset forgets the run, including the best rates and the timer.
        info.startEstimateUpdates();
        QVERIFY(info.isUpdatingEstimates());
        info.reset();
        QVERIFY(!info.isUpdatingEstimates());
        QCOMPARE(info.status(), ProgressInfo::Starting);
        QCOMPARE(info.totalFiles(), quint64(0));
        // 2000000 bytes at the initial best rate of 2000000 bytes/s take 1 s, and one file adds
        // 0.1 s. Had the raised rate of 50000000 survived the reset, the result would be 140 ms.
        info.adjustTotalsForFile(makeItem(QStringLiteral("h"), INST_NEW, 2000000));
        QCOMPARE(info.optimisticEta(), quint64(1100));
    }

    void timerDrivesEstimates()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("f"), INST_NEW, 1000);
        info.adjustTotalsForFile(item);
        info.setProgressItem(item, 500);
        // The one test that lets the real timer run. It asks for any rate above 0 because the
        // number of ticks that have passed is not known, and smoothing lowers the rate once
        // progress stops.
        info.startEstimateUpdates();
        QTRY_VERIFY_WITH_TIMEOUT(info.totalProgress().estimatedBandwidth > 0, 30000);
    }

    void fileNotInFlight()
    {
        ProgressInfo info;
        // The item was never announced or reported; asking for it gives zeros instead of requiring
        // an entry.
        const auto est = info.fileProgress(makeItem(QStringLiteral("nowhere"), INST_NEW, 10));
        QCOMPARE(est.estimatedBandwidth, quint64(0));
        QCOMPARE(est.estimatedEta, quint64(0));
    }

    void texts_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        // The result text describes a finished item, the action text one that is still being
        // worked on.
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("action");
        // Kept as ints to match the column type, which the data rows check when values are
        // streamed in.
        const int up = SyncFileItem::Up, down = SyncFileItem::Down;
        QTest::newRow("remove") << int(INST_REMOVE) << up << "Deleted"
                                << "deleting";
        QTest::newRow("rename") << int(INST_RENAME) << up << "Moved to b/c"
                                << "moving";
        QTest::newRow("eval rename") << int(INST_EVAL_RENAME) << down << "Moved to b/c"
                                     << "moving";
        QTest::newRow("new up") << int(INST_NEW) << up << "Uploaded"
                                << "uploading";
        QTest::newRow("new down") << int(INST_NEW) << down << "Downloaded"
                                  << "downloading";
        QTest::newRow("sync up") << int(INST_SYNC) << up << "Uploaded"
                                 << "uploading";
        QTest::newRow("type change down") << int(INST_TYPE_CHANGE) << down << "Downloaded"
                                          << "downloading";
        QTest::newRow("conflict") << int(INST_CONFLICT) << down
                                  << "Server version downloaded, copied changed local file into conflict file"
                                  << "downloading";
        // The direction changes the action text of a conflict but not its result text.
        QTest::newRow("conflict up") << int(INST_CONFLICT) << up
                                     << "Server version downloaded, copied changed local file into conflict file"
                                     << "uploading";
        QTest::newRow("ignore") << int(INST_IGNORE) << down << "Ignored"
                                << "ignoring";
        QTest::newRow("stat error") << int(INST_STAT_ERR) << down << "Filesystem access error"
                                    << "error";
        QTest::newRow("error") << int(INST_ERROR) << down << "Error"
                               << "error";
        QTest::newRow("metadata") << int(INST_METADATA) << down << "Updated local metadata"
                                  << "updating local metadata";
        // Kinds without a text of their own give "Unknown" as the result but an empty action.
        QTest::newRow("none") << int(INST_NONE) << down << "Unknown" << QString();
        QTest::newRow("eval") << int(INST_EVAL) << up << "Unknown" << QString();
    }

    void texts()
    {
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(QString, result);
        QFETCH(QString, action);
        SyncFileItem item = makeItem(
            QStringLiteral("a"), trevl_instructions_e(instruction), 1, false, SyncFileItem::Direction(direction));
        // Set in all rows, though it shows up just in the result text of the two rename kinds.
        item.setRenameTarget(QStringLiteral("b/c"));
        QCOMPARE(Brelo::Progress::asResultString(item), result);
        QCOMPARE(Brelo::Progress::asActionString(item), action);
    }

    void kinds()
    {
        for (int s = 0; s <= 11; ++s) {
            // The range is checked by number: 0 and 11 lie just outside it, and Succeeded is the
            // exception inside. A status added or moved in the enum can therefore change what
            // counts as a warning.
            const bool warning = s >= 1 && s <= 10 && s != SyncFileItem::Succeeded;
            QCOMPARE(Brelo::Progress::isWarningKind(SyncFileItem::Status(s)), warning);
            QCOMPARE(Brelo::Progress::isIgnoredKind(SyncFileItem::Status(s)), s == SyncFileItem::Ignored);
        }
    }

    void dispatcher()
    {
        ProgressDispatcher *d = ProgressDispatcher::instance();
        QCOMPARE(ProgressDispatcher::instance(), d);
        ProgressInfo info;
        QStringList folders;
        const ProgressInfo *seen = nullptr;
        // The connection is kept so that it can be cut at the end. The dispatcher outlives this
        // test, and the lambda refers to local variables.
        const auto c
            = connect(d, &ProgressDispatcher::progressInfo, this, [&](const QString &f, const ProgressInfo &p) {
                  folders << f;
                  seen = &p;
              });
        // A report without a folder name is dropped and nothing is emitted.
        d->setProgressInfo(QString(), info);
        QVERIFY(folders.isEmpty());
        d->setProgressInfo(QStringLiteral("docs"), info);
        QCOMPARE(folders, QStringList { QStringLiteral("docs") });
        QCOMPARE(seen, &info); // handed on by reference, not copied
        disconnect(c);
    }
};

// No GUI application is needed; the event loop of the core application is enough for the timer
// test.
QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
