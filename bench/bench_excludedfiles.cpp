// Matches generated paths against the shipped default ignore list and prints paths per second,
// for the sync core's per-entry test and for the GUI side's whole-path test.

#include "excludedfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVector>

#include <cstdio>

namespace {

// Builds relative paths of zero to five folders and a file name. The seed is fixed, so runs with
// the same count match the same paths and their figures can be compared.
QVector<QByteArray> generatePaths(int count)
{
    // The bounds passed to next() below must equal the lengths of these tables, 10, 10 and 16: a
    // larger bound would read past the end.
    static const char *const folders[]
        = { "Documents", "Photos", "src", "build", "Projects", "Music", "notes", "2023", "archive", "client files" };
    static const char *const names[]
        = { "report", "IMG_2041", "main", "letter", "budget", "song", "todo", "README", "data", "Makefile" };
    static const char *const suffixes[] = { ".txt", ".docx", ".pdf", ".jpg", ".cpp", ".odt", "", ".txt~", ".swp",
        ".part", ".mp3", ".h", ".json", ".crdownload", ".png", ".xlsx" };
    QVector<QByteArray> paths;
    paths.reserve(count);
    quint32 x = 42;
    // The result lies in 0 to n - 1, so n must not be 0. The shift drops the low bits, which
    // repeat in short cycles in such a generator. From 42 the first step gives 1083814273, shifted
    // 4233649, and modulo 6 that is 1: the first path has one folder.
    auto next = [&x](quint32 n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    for (int i = 0; i < count; ++i) {
        QByteArray path;
        const int depth = int(next(6));
        for (int d = 0; d < depth; ++d) {
            path += folders[next(10)];
            path += '/';
        }
        if (next(50) == 0)
            path += ".~lock.";
        path += names[next(10)];
        path += QByteArray::number(i % 97);
        path += suffixes[next(16)];
        paths.append(path);
    }
    return paths;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const QVector<QByteArray> paths = generatePaths(count);

    ExcludedFiles excludes;
    // The list is read from the program's own Qt resources, so ignore files set up on the machine
    // do not change the figures.
    excludes.addExcludeFilePath(QStringLiteral(":/faldra/sync-exclude.lst"));
    if (!excludes.reloadExcludeFiles()) {
        std::fprintf(stderr, "cannot load the default list\n");
        return 1;
    }
    excludes.setExcludeConflictFiles(true);
    const auto match = excludes.trevlTraversalMatchFun();

    // A few rounds, so the figure does not hang on one cold run.
    const int rounds = 5;
    // Adds up over all rounds, so it is divided by rounds when printed; excludedFull comes from a
    // single pass and is not.
    int excluded = 0;
    QElapsedTimer timer;
    timer.start();
    for (int r = 0; r < rounds; ++r) {
        for (const QByteArray &p : paths) {
            if (match(p, false) != TrevlNotExcluded)
                ++excluded;
        }
    }
    const double traversalSecs = double(timer.nsecsElapsed()) / 1e9;

    // The GUI's whole-path test (every folder of the path, an lstat of the entry).
    const QString base = QStringLiteral("/nonexistent-sync-root/");
    QVector<QString> full;
    full.reserve(paths.size());
    // The strings are built before the timer restarts, to keep the conversion out of the second
    // figure.
    for (const QByteArray &p : paths)
        full.append(base + QString::fromUtf8(p));
    int excludedFull = 0;
    timer.restart();
    for (const QString &p : qAsConst(full)) {
        if (excludes.isExcluded(p, base, true))
            ++excludedFull;
    }
    const double fullSecs = double(timer.nsecsElapsed()) / 1e9;

    std::printf(
        "paths: %d, excluded by the traversal test: %d, by isExcluded: %d\n", count, excluded / rounds, excludedFull);
    std::printf("traversal test: %.0f paths/s\n", count * rounds / traversalSecs);
    std::printf("isExcluded:     %.0f paths/s\n", count / fullSecs);
    return 0;
}
