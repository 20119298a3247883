/*
 * Turns reported paths into pathChanged signals, one per distinct path that is not ignored. init()
 * creates the backend that addPath() and removePath() forward to. changeDetected() drops quick
 * repeats of the same set, filters the rest and emits; its timer starts in init() and restarts
 * with each accepted batch.
 */
#include "folderwatcher.h"

#include "folderwatcher_linux.h"

#include <QFileInfo>

#include <utility>

namespace Brelo {

Q_LOGGING_CATEGORY(lcFolderWatcher, "pellarin.gui.folderwatcher", QtInfoMsg)

int FolderWatcher::s_repeatWindowMs = 1000;

namespace {
    const int s_maxLoggedPaths = 50;
}

FolderWatcher::FolderWatcher(Folder *folder, QObject *parent)
    : QObject(parent)
    , _folder(folder)
{
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::init(const QString &root)
{
    // Build the new backend before the old one goes, so no change falls between the two.
    QScopedPointer<FolderWatcherPrivate> next(new FolderWatcherPrivate(this, root));
    _d.swap(next);
    // After the swap this holds the previous backend, if there was one, and deletes it.
    next.reset();
    _timer.start();
}

void FolderWatcher::addPath(const QString &path)
{
    // Before init() there is no backend, and the call does nothing.
    if (_d)
        _d->addPath(path);
}

void FolderWatcher::removePath(const QString &path)
{
    if (_d)
        _d->removePath(path);
}

bool FolderWatcher::pathIsIgnored(const QString &path) const
{
    if (path.isEmpty())
        return true;
    if (!_excludedTest)
        return false;
    if (_excludedTest(path)) {
        qCDebug(lcFolderWatcher) << "* Ignoring file" << path;
        return true;
    }
    return false;
}

namespace {
    // Depth-first with the listing order kept; links are never followed, so a link loop cannot
    // make it endless, and the depth bound keeps the recursion shallow.
    void appendEntries(const QString &dirPath, int depth, QStringList &subPaths)
    {
        const QStringList names = QDir(dirPath).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            const QString path = dirPath + QLatin1Char('/') + name;
            subPaths.append(path);
            const QFileInfo info(path);
            if (!info.isDir() || info.isSymLink())
                continue;
            // The starting directory has depth 0. With a limit of 3, directories at depths 0 to 2
            // are listed; one found inside depth 2 is still appended, but not entered.
            if (depth + 1 >= FolderWatcher::s_maxDepth) {
                qCWarning(lcFolderWatcher)
                    << "Not listing below" << path << "deeper than" << FolderWatcher::s_maxDepth << "levels";
                continue;
            }
            appendEntries(path, depth + 1, subPaths);
        }
    }
}

void FolderWatcher::appendSubPaths(QDir dir, QStringList &subPaths)
{
    appendEntries(dir.path(), 0, subPaths);
}

void FolderWatcher::setRepeatWindowMs(int ms)
{
    s_repeatWindowMs = ms;
}

void FolderWatcher::changeDetected(const QString &path)
{
    QStringList paths(path);
    if (QFileInfo(path).isDir())
        appendSubPaths(QDir(path), paths);
    changeDetected(paths);
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    // Compared as sets, so order and duplicates do not matter. A dropped repeat leaves the timer
    // running: with a 1000 ms window, equal batches at 0, 600 and 1200 ms are accepted, dropped
    // and accepted.
    const QSet<QString> pathSet(paths.begin(), paths.end());
    if (pathSet == _lastPaths && _timer.isValid() && _timer.elapsed() < s_repeatWindowMs)
        return;
    // Stored before filtering, so a batch of ignored paths also replaces the remembered set.
    _lastPaths = pathSet;
    _timer.start();

    QSet<QString> changed;
    for (const QString &path : paths) {
        if (!pathIsIgnored(path))
            changed.insert(path);
    }
    if (changed.isEmpty())
        return;
    // A folder copied in can bring thousands of paths; the log shows a sample.
    if (changed.size() <= s_maxLoggedPaths) {
        qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changed;
    } else {
        QStringList sample;
        // Needs no end check, because this branch has more paths than the sample takes.
        for (auto it = changed.cbegin(); sample.size() < s_maxLoggedPaths; ++it)
            sample.append(*it);
        qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changed.size() << "paths, among them" << sample;
    }
    for (const QString &path : std::as_const(changed))
        emit pathChanged(path);
}

void FolderWatcher::setUnreliable(const QString &message)
{
    // Only the first switch to unreliable is logged and signalled; later messages are discarded.
    if (!_isReliable)
        return;
    _isReliable = false;
    qCWarning(lcFolderWatcher) << "Watcher became unreliable:" << message;
    emit becameUnreliable(message);
}

} // namespace Brelo
