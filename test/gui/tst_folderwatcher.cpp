/*
 * Checks on the real disk which paths a FolderWatcher reports through pathChanged, and when it
 * gives up its reliable state or signals lost changes. Most tests fill a fresh temporary folder,
 * connect their signal spies, start the watcher with init and then change files on disk. Since
 * reports arrive through the event loop, settle writes a marker file and waits for its report
 * before the spies are read. The batch and single-path tests need no disk events: they call
 * changeDetected directly and read the spy at once. Limits that hold for the whole process are put
 * back by SeamGuard.
 */
#include "excludedfiles.h"
#include "folderwatcher.h"
#include "folderwatcher_linux.h"
#include "testutils.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace Brelo;
using TestUtils::writeFile;

namespace {

// One step of a scenario, run on the real disk: root is the watched folder, outside a sibling
// folder that is not watched.
using Step = std::function<void(const QString &root, const QString &outside)>;
using Steps = QVector<Step>;

// Uses rename(2), which moves a file or a whole folder in one step and keeps its inode. Both paths
// must be on one file system; root and outside qualify because init puts them under the same
// temporary folder.
bool move(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool makeDir(const QString &path)
{
    return QDir().mkpath(path);
}

// Collapses the spy's emissions into a set of their first arguments, so order and repeats are
// lost. A test that has to see a repeat must walk the spy itself, as reinitReplacesBackend does.
QSet<QString> reported(const QSignalSpy &spy)
{
    QSet<QString> paths;
    for (const QList<QVariant> &args : spy)
        paths.insert(args.at(0).toString());
    return paths;
}

// Restores the process-wide seams, so a failing case cannot change the next one.
struct SeamGuard {
    // Runs on early return too, which matters because a failed QVERIFY or QCOMPARE leaves the test
    // function by return.
    ~SeamGuard()
    {
        FolderWatcherPrivate::setMaxWatches(0);
        FolderWatcher::setRepeatWindowMs(1000);
    }
};

}

// Lets QVariant hold the type, which addColumn and QFETCH need to carry steps from the data rows
// to the test.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Steps)

class TestFolderWatcher : public QObject {
    Q_OBJECT

    QScopedPointer<QTemporaryDir> _tmp;
    QString _root;
    QString _outside;
    // Makes the marker names differ: a second settle in the same test waits for marker2, so the
    // report of marker1 still in the spy cannot satisfy it.
    int _markers = 0;

    // Events of one descriptor arrive in order, so once a marker made after the steps is
    // reported, everything the steps caused has been seen.
    void settle(QSignalSpy &spy)
    {
        const QString marker = _root + QStringLiteral("/marker%1").arg(++_markers);
        QVERIFY(writeFile(marker, "m"));
        // A failed check returns from settle but not from its caller, so callers look at
        // QTest::currentTestFailed() afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(marker), 10000);
    }

private slots:
    void init()
    {
        _tmp.reset(new QTemporaryDir);
        QVERIFY(_tmp->isValid());
        _root = _tmp->filePath(QStringLiteral("root"));
        _outside = _tmp->filePath(QStringLiteral("outside"));
        QVERIFY(makeDir(_root));
        QVERIFY(makeDir(_outside));
        _markers = 0;
    }

    // A row holds what exists before the watcher starts, the steps done under watch, and the paths
    // relative to root that must or must not be reported.
    void treeChanges_data()
    {
        QTest::addColumn<Step>("before");
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("unexpected");

        using S = const QString &;
        const Step nothing = [](S, S) {};
        const Step someFiles = [](S root, S) {
            // The rows count on writeFile making the missing parent folders, here sub and
            // sub/deep.
            writeFile(root + "/a.txt", "a");
            writeFile(root + "/sub/deep/b.txt", "b");
        };
        const Step create = [](S root, S) { writeFile(root + "/new.txt", "x"); };
        const Step append = [](S root, S) {
            QFile f(root + "/sub/deep/b.txt");
            QVERIFY(f.open(QIODevice::Append));
            f.write("more");
        };
        const Step remove = [](S root, S) { QVERIFY(QFile::remove(root + "/a.txt")); };
        const Step renameFile = [](S root, S) { QVERIFY(move(root + "/a.txt", root + "/c.txt")); };
        const Step fileIn = [](S root, S outside) {
            writeFile(outside + "/in.txt", "x");
            QVERIFY(move(outside + "/in.txt", root + "/in.txt"));
        };
        const Step folderIn = [](S root, S outside) {
            writeFile(outside + "/pack/one.txt", "1");
            writeFile(outside + "/pack/inner/two.txt", "2");
            QVERIFY(move(outside + "/pack", root + "/pack"));
        };
        const Step laterInPack = [](S root, S) { writeFile(root + "/pack/inner/later.txt", "3"); };
        const Step freshFolder = [](S root, S) {
            QVERIFY(makeDir(root + "/fresh/a/b"));
            writeFile(root + "/fresh/a/b/c.txt", "c");
            writeFile(root + "/fresh/top.txt", "t");
        };
        // An inotify watch belongs to the inode and not to the path, so after this rename the old
        // watches would go on delivering events from the new place.
        const Step subOut = [](S root, S outside) { QVERIFY(move(root + "/sub", outside + "/sub")); };
        const Step afterOutside = [](S, S outside) { writeFile(outside + "/sub/deep/after.txt", "x"); };
        const Step subRenamed = [](S root, S) { QVERIFY(move(root + "/sub", root + "/renamed")); };
        const Step afterRenamed = [](S root, S) { writeFile(root + "/renamed/deep/after.txt", "x"); };
        const Step subDeleted = [](S root, S) { QVERIFY(QDir(root + "/sub").removeRecursively()); };
        const Step subAgain = [](S root, S) { writeFile(root + "/sub/deep/again.txt", "x"); };
        // QFile::link makes symbolic links on Linux. The one named loop points back at root
        // itself, so a watcher that followed it would walk in a circle.
        const Step links = [](S root, S outside) {
            QVERIFY(QFile::link(outside, root + "/link"));
            QVERIFY(QFile::link(root, root + "/loop"));
        };
        const Step beyond = [](S, S outside) { writeFile(outside + "/beyond.txt", "x"); };
        const Step read = [](S root, S) {
            QFile f(root + "/a.txt");
            QVERIFY(f.open(QIODevice::ReadOnly));
            f.readAll();
        };

        QTest::newRow("create") << nothing << Steps { create } << QStringList { "new.txt" } << QStringList {};
        QTest::newRow("modify in a subfolder")
            << someFiles << Steps { append } << QStringList { "sub/deep/b.txt" } << QStringList {};
        QTest::newRow("delete") << someFiles << Steps { remove } << QStringList { "a.txt" } << QStringList {};
        QTest::newRow("rename a file") << someFiles << Steps { renameFile } << QStringList { "a.txt", "c.txt" }
                                       << QStringList {};
        QTest::newRow("file moved in") << nothing << Steps { fileIn } << QStringList { "in.txt" } << QStringList {};
        // Its files were made before any watch could see them, and its subfolders get watches.
        QTest::newRow("folder moved in") << nothing << Steps { folderIn, laterInPack }
                                         << QStringList { "pack", "pack/one.txt", "pack/inner", "pack/inner/two.txt",
                                                "pack/inner/later.txt" }
                                         << QStringList {};
        // Whatever lands in a new folder before its watch exists is still reported.
        QTest::newRow("new folder filled at once")
            << nothing << Steps { freshFolder }
            << QStringList { "fresh", "fresh/a", "fresh/a/b", "fresh/a/b/c.txt", "fresh/top.txt" } << QStringList {};
        // The old watches must go: a change at the folder's new place outside is not ours.
        QTest::newRow("folder moved out") << someFiles << Steps { subOut, afterOutside } << QStringList { "sub" }
                                          << QStringList { "sub/deep/after.txt" };
        // The folder keeps its inode while its path changes, so later events must carry the new
        // name: after.txt is expected below renamed and must not appear below sub. The untouched
        // b.txt is expected under its new path too.
        QTest::newRow("folder renamed inside")
            << someFiles << Steps { subRenamed, afterRenamed }
            << QStringList { "sub", "renamed", "renamed/deep/b.txt", "renamed/deep/after.txt" }
            << QStringList { "sub/deep/after.txt" };
        // The new sub has the same path but is another folder on disk, so a watch remembered for
        // the old one must not stand in the way of a new one.
        QTest::newRow("folder deleted and made again")
            << someFiles << Steps { subDeleted, subAgain }
            << QStringList { "sub", "sub/deep/b.txt", "sub/deep/again.txt" } << QStringList {};
        // A link into the outside world is reported as an entry but never entered.
        QTest::newRow("symbolic link not followed")
            << nothing << Steps { links, beyond } << QStringList { "link", "loop" }
            << QStringList { "link/beyond.txt", "loop/loop" };
        QTest::newRow("read and open are no change")
            << someFiles << Steps { read } << QStringList {} << QStringList { "a.txt" };
    }

    void treeChanges()
    {
        QFETCH(Step, before);
        QFETCH(Steps, steps);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, unexpected);

        before(_root, _outside);
        FolderWatcher watcher(nullptr);
        // The spies are connected before init, so signals emitted during init are caught as well.
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        QSignalSpy unreliable(&watcher, &FolderWatcher::becameUnreliable);
        // The folder hands its path with a trailing "/"; reported paths have one "/" each.
        watcher.init(_root + "/");
        for (const Step &step : steps) {
            step(_root, _outside);
            // Waiting between steps gives the watcher time to set up watches that the next step
            // depends on: laterInPack needs the one on pack/inner.
            settle(spy);
            if (QTest::currentTestFailed())
                return;
        }
        const QSet<QString> paths = reported(spy);
        for (const QString &rel : expected)
            QVERIFY2(paths.contains(_root + "/" + rel), qPrintable(rel));
        for (const QString &rel : unexpected)
            QVERIFY2(!paths.contains(_root + "/" + rel), qPrintable(rel));
        QVERIFY(watcher.isReliable());
        QCOMPARE(unreliable.count(), 0);
    }

    void excludedPathsAreDropped()
    {
        QTemporaryDir lists;
        const QString list = lists.filePath("exclude.lst");
        QVERIFY(writeFile(list, "*.tmp\nbuild/\n"));
        ExcludedFiles excludes(_root + "/");
        excludes.addExcludeFilePath(list);
        QVERIFY(excludes.reloadExcludeFiles());

        FolderWatcher watcher(nullptr);
        // The lambda holds excludes by reference; excludes is declared before watcher and
        // therefore outlives it. Setting the test before init puts it in force from the first
        // event.
        watcher.setExcludedTest([&](const QString &path) { return excludes.isExcluded(path, _root + "/", true); });
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.init(_root);
        writeFile(_root + "/skip.tmp", "x");
        writeFile(_root + "/build/out.o", "x");
        writeFile(_root + "/.hidden", "x");
        writeFile(_root + "/keep.txt", "x");
        settle(spy);
        if (QTest::currentTestFailed())
            return;
        const QSet<QString> paths = reported(spy);
        QVERIFY(paths.contains(_root + "/keep.txt"));
        QVERIFY(!paths.contains(_root + "/skip.tmp"));
        // The pattern build/ has to cover the folder itself as well as what lies in it. The hidden
        // file matches neither pattern of the list and must be dropped all the same.
        QVERIFY(!paths.contains(_root + "/build"));
        QVERIFY(!paths.contains(_root + "/build/out.o"));
        QVERIFY(!paths.contains(_root + "/.hidden"));
    }

    // The folders in foldersBefore exist when the watcher starts, those in foldersAfter are made
    // one by one under watch. In the first row root, a, b and c need exactly the four watches
    // allowed.
    void watchLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("foldersBefore");
        QTest::addColumn<QStringList>("foldersAfter");
        QTest::addColumn<bool>("unreliable");

        // The root takes one watch.
        QTest::newRow("within the limit") << 4 << QStringList { "a", "b" } << QStringList { "c" } << false;
        QTest::newRow("reached at start") << 2 << QStringList { "a", "b", "b/c" } << QStringList {} << true;
        // Root and a take two watches and b the third. Then c and d find none left, so there is
        // more than one failure for a single signal.
        QTest::newRow("reached by new folders") << 3 << QStringList { "a" } << QStringList { "b", "c", "d/e" } << true;
    }

    void watchLimit()
    {
        QFETCH(int, limit);
        QFETCH(QStringList, foldersBefore);
        QFETCH(QStringList, foldersAfter);
        QFETCH(bool, unreliable);

        // Declared before the watcher, so the limit is restored after the watcher is gone.
        SeamGuard guard;
        FolderWatcherPrivate::setMaxWatches(limit);
        for (const QString &rel : foldersBefore)
            QVERIFY(makeDir(_root + "/" + rel));
        FolderWatcher watcher(nullptr);
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        QSignalSpy unreliableSpy(&watcher, &FolderWatcher::becameUnreliable);
        watcher.init(_root);
        for (const QString &rel : foldersAfter) {
            QVERIFY(makeDir(_root + "/" + rel));
            // Works in the rows that run out of watches as well, because markers are written
            // directly in root and the lowest limit, 2, leaves room for its watch.
            settle(spy);
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(watcher.isReliable(), !unreliable);
        // Told once, however many folders failed, with a text that says what to do.
        QCOMPARE(unreliableSpy.count(), unreliable ? 1 : 0);
        if (unreliable) {
            const QString message = unreliableSpy.at(0).at(0).toString();
            QVERIFY2(message.contains("fs.inotify.max_user_watches"), qPrintable(message));
            QVERIFY2(message.contains(QString::number(limit)), qPrintable(message));
        }
        // Changes in the watched part still come through.
        writeFile(_root + "/still.txt", "x");
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(_root + "/still.txt"), 10000);
    }

    void tooDeepIsUnreliable()
    {
        QString path = _root;
        for (int i = 0; i < FolderWatcher::s_maxDepth + 2; ++i)
            path += "/d";
        QVERIFY(makeDir(path));
        FolderWatcher watcher(nullptr);
        QSignalSpy unreliable(&watcher, &FolderWatcher::becameUnreliable);
        watcher.init(_root);
        QCOMPARE(unreliable.count(), 1);
        QVERIFY(!watcher.isReliable());

        QStringList listed;
        FolderWatcher::appendSubPaths(QDir(_root), listed);
        // The folders form a chain with one folder per level, so the number of listed paths equals
        // the depth reached. If the maximum were 10, the chain would have 12 folders and the last
        // two would be left out.
        QCOMPARE(listed.size(), FolderWatcher::s_maxDepth);
    }

    // More events than the kernel queue holds, while the GUI thread is busy.
    void queueOverflowIsLostChanges()
    {
        QFile limitFile("/proc/sys/fs/inotify/max_queued_events");
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        // toInt gives 0 for text that is not a number, which the check below turns into a skip.
        const int queueLimit = limitFile.readAll().trimmed().toInt();
        if (queueLimit <= 0 || queueLimit > 200000)
            QSKIP("the kernel's event queue is too large to fill in a test");

        FolderWatcher watcher(nullptr);
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        QSignalSpy lost(&watcher, &FolderWatcher::lostChanges);
        watcher.init(_root);
        const QByteArray base = QFile::encodeName(_root);
        // The loop does not return to the event loop, so the watcher reads nothing and the kernel
        // queue fills. Each new file adds at least one event: a limit of 16384 gives 16484 files
        // and so an overflow.
        for (int i = 0; i < queueLimit + 100; ++i) {
            const int fd = ::open((base + "/f" + QByteArray::number(i)).constData(), O_CREAT | O_WRONLY, 0644);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        // Made while events are being dropped: it must get its watch all the same.
        QVERIFY(makeDir(_root + "/late"));
        // The event loop runs again from here. The creation event of late may be among the dropped
        // ones; then the watcher has to find the folder by looking at the disk, or the next check
        // times out.
        QTRY_VERIFY_WITH_TIMEOUT(lost.count() >= 1, 20000);
        writeFile(_root + "/late/after.txt", "x");
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(_root + "/late/after.txt"), 20000);
    }

    // The folder tells the watcher about directories a run removed or made; paths may end in "/".
    void addPathAndRemovePathKeepWatches()
    {
        writeFile(_root + "/sub/deep/b.txt", "b");
        FolderWatcher watcher(nullptr);
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.init(_root);
        // Nothing changes on disk here: the folder stays, and just its watches must go, including
        // the one on sub/deep where the next file is written.
        watcher.removePath(_root + "/sub/");
        writeFile(_root + "/sub/deep/gone.txt", "x");
        settle(spy);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!reported(spy).contains(_root + "/sub/deep/gone.txt"));

        watcher.addPath(_root + "/sub/");
        writeFile(_root + "/sub/deep/back.txt", "x");
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(_root + "/sub/deep/back.txt"), 10000);
    }

    // A second init replaces the backend: a change is reported once, not once per backend.
    void reinitReplacesBackend()
    {
        FolderWatcher watcher(nullptr);
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.init(_root);
        watcher.init(_root);
        writeFile(_root + "/once.txt", "x");
        settle(spy);
        if (QTest::currentTestFailed())
            return;
        // Counts emissions one by one, since the set from reported() would hide a doubled report.
        int count = 0;
        for (const QList<QVariant> &args : spy)
            count += args.at(0).toString() == _root + "/once.txt";
        QCOMPARE(count, 1);
    }

    // A row gives batches passed in turn and, at the same index, the paths that must come out. The
    // repeat window is the time in which a batch equal to the previous one is dropped.
    void batchFilter_data()
    {
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<QVector<QStringList>>("batches");
        QTest::addColumn<QVector<QStringList>>("emitted");

        // One hour, so even a very slow run stays inside the window.
        const int longWindow = 3600 * 1000;
        using Batches = QVector<QStringList>;
        QTest::newRow("repeat dropped") << longWindow << Batches { { "/r/a" }, { "/r/a" } }
                                        << Batches { { "/r/a" }, {} };
        QTest::newRow("other order and duplicates count as the same")
            << longWindow << Batches { { "/r/a", "/r/b" }, { "/r/b", "/r/a", "/r/a" } }
            << Batches { { "/r/a", "/r/b" }, {} };
        // Comparison is with the batch just before: the third equals the first but follows /r/b,
        // so it is emitted.
        QTest::newRow("a different batch at once") << longWindow << Batches { { "/r/a" }, { "/r/b" }, { "/r/a" } }
                                                   << Batches { { "/r/a" }, { "/r/b" }, { "/r/a" } };
        QTest::newRow("repeat after the window")
            << 0 << Batches { { "/r/a" }, { "/r/a" } } << Batches { { "/r/a" }, { "/r/a" } };
        // An excluded batch emits nothing but is remembered, so the next one is new again.
        QTest::newRow("excluded batch remembered") << longWindow << Batches { { "/r/a" }, { "/r/x.tmp" }, { "/r/a" } }
                                                   << Batches { { "/r/a" }, {}, { "/r/a" } };
        QTest::newRow("empty batch remembered")
            << longWindow << Batches { { "/r/a" }, {}, { "/r/a" } } << Batches { { "/r/a" }, {}, { "/r/a" } };
        QTest::newRow("one path twice, emitted once")
            << longWindow << Batches { { "/r/a", "/r/a" } } << Batches { { "/r/a" } };
        QTest::newRow("empty path never emitted") << longWindow << Batches { { "", "/r/a" } } << Batches { { "/r/a" } };
    }

    void batchFilter()
    {
        QFETCH(int, windowMs);
        QFETCH(QVector<QStringList>, batches);
        QFETCH(QVector<QStringList>, emitted);

        SeamGuard guard;
        FolderWatcher::setRepeatWindowMs(windowMs);
        FolderWatcher watcher(nullptr);
        watcher.setExcludedTest([](const QString &path) { return path.endsWith(".tmp"); });
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        for (int i = 0; i < batches.size(); ++i) {
            spy.clear();
            watcher.changeDetected(batches.at(i));
            QStringList got;
            for (const QList<QVariant> &args : spy)
                got.append(args.at(0).toString());
            // Makes the comparison independent of emission order, so the lists in emitted must be
            // written in sorted order.
            got.sort();
            QCOMPARE(got, emitted.at(i));
        }
    }

    // The one-path form lists what lies below a folder, without hidden entries or link targets.
    void singlePathExpandsFolder()
    {
        writeFile(_root + "/d/file.txt", "x");
        writeFile(_root + "/d/.hidden/secret.txt", "x");
        writeFile(_root + "/d/sub/inner.txt", "x");
        // Points to a folder that contains the link itself, so following it would go round in
        // circles. The link is still expected as an entry.
        QVERIFY(QFile::link(_root + "/d", _root + "/d/sub/loop"));

        FolderWatcher watcher(nullptr);
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.changeDetected(_root + "/d");
        const QSet<QString> expected { _root + "/d", _root + "/d/file.txt", _root + "/d/sub",
            _root + "/d/sub/inner.txt", _root + "/d/sub/loop" };
        QCOMPARE(reported(spy), expected);

        QStringList listed;
        FolderWatcher::appendSubPaths(QDir(_root + "/d"), listed);
        // A folder comes before its contents.
        QVERIFY(listed.indexOf(_root + "/d/sub") < listed.indexOf(_root + "/d/sub/inner.txt"));
    }
};

QTEST_GUILESS_MAIN(TestFolderWatcher)
#include "tst_folderwatcher.moc"
