// The local change watcher on a large tree:
//
//   bench_folderwatcher [FOLDERS] [FILES_PER_FOLDER]
//
// Defaults: 5000 folders (50 x 100) with 20 files each, 100,000 files, made under ${TMPDIR:-/tmp}.
// Prints the time to set the watches up, the memory they take (this process's resident set and
// the kernel's inotify marks), the delay from a file edit to its pathChanged, and how fast a
// burst of edits and a folder moved in are reported.

#include "folderwatcher.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Brelo;

namespace {

// Active objects and object size of the kernel's inotify marks (all processes); -1 where
// slabinfo is closed.
std::pair<long, long> inotifyMarks()
{
    QFile file(QStringLiteral("/proc/slabinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return { -1, -1 };
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("inotify_inode_mark ")) {
            const QList<QByteArray> f = line.simplified().split(' ');
            return { f.value(1).toLong(), f.value(3).toLong() };
        }
    }
    return { -1, -1 };
}

void touchFile(const QByteArray &path, const char *content)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    if (fd < 0)
        return;
    const ssize_t n = ::write(fd, content, qstrlen(content));
    Q_UNUSED(n);
    ::close(fd);
}

QString folderPath(const QString &root, int i)
{
    return root + QStringLiteral("/top%1/dir%2").arg(i / 100).arg(i % 100);
}

// Runs the event loop until every path in wanted was reported (the watcher's slot quits the
// loop) or the limit passed.
QEventLoop *s_loop = nullptr;

bool waitFor(QSet<QString> &wanted, int limitMs)
{
    if (wanted.isEmpty())
        return true;
    QEventLoop loop;
    s_loop = &loop;
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    s_loop = nullptr;
    return wanted.isEmpty();
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(p * (values.size() - 1) + 0.5))];
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int folders = argc > 1 ? atoi(argv[1]) : 5000;
    const int filesPerFolder = argc > 2 ? atoi(argv[2]) : 20;

    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("root"));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < folders; ++i) {
        const QString dir = folderPath(root, i);
        QDir().mkpath(dir);
        const QByteArray encoded = QFile::encodeName(dir);
        for (int j = 0; j < filesPerFolder; ++j)
            touchFile(encoded + "/file" + QByteArray::number(j) + ".txt", "content\n");
    }
    std::printf(
        "tree: %d folders, %d files, made in %.1f s\n", folders, folders * filesPerFolder, clock.elapsed() / 1000.0);

    const long rssBefore = procStatusKb("VmRSS:");
    FolderWatcher watcher(nullptr);
    QSet<QString> wanted;
    QObject::connect(&watcher, &FolderWatcher::pathChanged, [&](const QString &path) {
        if (wanted.remove(path) && wanted.isEmpty() && s_loop)
            s_loop->quit();
    });
    QObject::connect(&watcher, &FolderWatcher::becameUnreliable,
        [](const QString &message) { std::printf("UNRELIABLE: %s\n", qPrintable(message)); });
    QObject::connect(&watcher, &FolderWatcher::lostChanges, [] { std::printf("lost changes (queue overflow)\n"); });

    clock.restart();
    watcher.init(root);
    const double setupMs = clock.nsecsElapsed() / 1e6;
    const long rssAfter = procStatusKb("VmRSS:");
    const auto marksAfter = inotifyMarks();
    std::printf("watch set-up: %.1f ms on the calling thread\n", setupMs);
    std::printf("memory: resident set +%ld KiB in this process", rssAfter - rssBefore);
    const long watches = ownWatches();
    std::printf("; %ld watches", watches);
    if (marksAfter.second > 0) {
        std::printf(" = %.0f KiB of kernel marks (%ld bytes each; every watch also keeps its folder's inode cached)",
            watches * marksAfter.second / 1024.0, marksAfter.second);
    }
    std::printf("\n");

    // One edit at a time, each to another file, so the repeat filter never hides one.
    const int edits = 300;
    std::vector<double> latencies;
    for (int k = 0; k < edits; ++k) {
        const int folder = (k * 7919) % folders;
        const QString path = folderPath(root, folder) + QStringLiteral("/file%1.txt").arg(k % filesPerFolder);
        wanted = { path };
        QElapsedTimer one;
        one.start();
        touchFile(QFile::encodeName(path), "edit\n");
        if (!waitFor(wanted, 10000)) {
            std::printf("edit of %s not reported within 10 s\n", qPrintable(path));
            return 1;
        }
        latencies.push_back(one.nsecsElapsed() / 1e6);
    }
    std::printf("edit -> pathChanged over %d edits: median %.3f ms, p95 %.3f ms, max %.3f ms\n", edits,
        percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0));

    // A burst: one edit to each of many files, as a build or an unpacked archive makes, written by
    // another thread as another program would while the GUI thread reads.
    const int burst = std::min(10000, folders * filesPerFolder);
    wanted.clear();
    for (int k = 0; k < burst; ++k)
        wanted.insert(
            folderPath(root, k % folders) + QStringLiteral("/file%1.txt").arg((k / folders) % filesPerFolder));
    const QList<QString> burstPaths = wanted.values();
    std::vector<QByteArray> encodedBurst;
    for (const QString &path : burstPaths)
        encodedBurst.push_back(QFile::encodeName(path));
    double writeMs = 0;
    clock.restart();
    std::thread writer([&] {
        for (const QByteArray &path : encodedBurst)
            touchFile(path, "burst\n");
        writeMs = clock.nsecsElapsed() / 1e6;
    });
    const bool burstDone = waitFor(wanted, 60000);
    const double burstMs = clock.nsecsElapsed() / 1e6;
    writer.join();
    std::printf("burst of %d edits: written in %.0f ms, all reported after %.0f ms (%.0f paths/s)%s\n", burst, writeMs,
        burstMs, burst / (burstMs / 1000.0), burstDone ? "" : " - NOT ALL REPORTED");

    // A folder of 10,000 files moved in: its files were made before any watch saw them.
    const QString outside = tmp.filePath(QStringLiteral("pack"));
    wanted.clear();
    for (int d = 0; d < 100; ++d) {
        const QString dir = outside + QStringLiteral("/d%1").arg(d);
        QDir().mkpath(dir);
        for (int j = 0; j < 100; ++j) {
            touchFile(QFile::encodeName(dir + QStringLiteral("/f%1").arg(j)), "x");
            wanted.insert(root + QStringLiteral("/pack/d%1/f%2").arg(d).arg(j));
        }
    }
    clock.restart();
    QDir().rename(outside, root + QStringLiteral("/pack"));
    const bool packDone = waitFor(wanted, 60000);
    std::printf("folder of 100 folders / 10000 files moved in: all reported after %.0f ms%s\n",
        clock.nsecsElapsed() / 1e6, packDone ? "" : " - NOT ALL REPORTED");
    std::printf("peak resident set: %ld KiB\n", procStatusKb("VmHWM:"));
    return burstDone && packDone ? 0 : 1;
}
