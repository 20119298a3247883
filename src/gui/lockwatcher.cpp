/*
 * Keeps a set of locked paths and tests each on a timer that runs from construction on. A path
 * that is free is announced through fileUnlocked and then dropped; adding one twice has no further
 * effect.
 */
#include "lockwatcher.h"

#include "filesystembase.h"

namespace Brelo {

Q_LOGGING_CATEGORY(lcLockWatcher, "pellarin.gui.lockwatcher", QtInfoMsg)

namespace {
    const int pollIntervalMs = 20000;
}

LockWatcher::LockWatcher(QObject *parent)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &LockWatcher::checkFiles);
    _timer.start(pollIntervalMs);
}

void LockWatcher::addFile(const QString &path)
{
    qCInfo(lcLockWatcher) << "Watching for lock of" << path << "being released";
    _watchedPaths.insert(path);
}

void LockWatcher::checkFiles()
{
    // A snapshot: receivers of fileUnlocked may add files while we walk.
    const QSet<QString> snapshot = _watchedPaths;
    QSet<QString> unlocked;
    for (const QString &path : snapshot) {
        if (FileSystem::isFileLocked(path))
            continue;
        qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
        emit fileUnlocked(path);
        unlocked.insert(path);
    }
    // Subtracting just the reported paths keeps new ones that receivers added during the walk.
    _watchedPaths.subtract(unlocked);
}

}
