#pragma once

#include <QHash>
#include <QMap>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

class QSocketNotifier;

namespace Brelo {

class FolderWatcher;

/**
 * The inotify backend of FolderWatcher. inotify watches one directory at a time, so this keeps a
 * watch on every directory of the tree: added as directories appear or move in, dropped as they
 * vanish or move out. Symbolic links are never followed and the depth is bounded. Events are read
 * on the GUI thread through a socket notifier on the inotify descriptor; each read becomes one
 * batch for the parent.
 */
class FolderWatcherPrivate {
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate();
    FolderWatcherPrivate(const FolderWatcherPrivate &) = delete;
    FolderWatcherPrivate &operator=(const FolderWatcherPrivate &) = delete;

    void addPath(const QString &path);
    void removePath(const QString &path);

    int watchCount() const { return _pathForWatch.size(); }

    // Test seam: behave as if the user's watch limit were this many watches (0: the system's).
    static void setMaxWatches(int count);

private:
    void startWatching();
    void slotReadEvents();
    void doNotifyParent(const QStringList &paths);

    // Watches dirPath and every directory below it. With newPaths, also collects every entry
    // found, since those were created before their directory was watched.
    void addWatchesRecursively(const QString &dirPath, QStringList *newPaths);
    bool addWatch(const QString &dirPath);
    void removeWatchesBelow(const QString &dirPath);
    void forgetWatch(int wd);
    int depthOf(const QString &path) const;
    void reportWatchFailure(int error, const QString &dirPath);

    FolderWatcher *_parent;
    QString _folder;
    int _fd = -1;
    QScopedPointer<QSocketNotifier> _notifier;
    QHash<int, QString> _pathForWatch;
    // Ordered, so the watches of a subtree are one range.
    QMap<QString, int> _watchForPath;

    static int s_maxWatches;
};

} // namespace Brelo
