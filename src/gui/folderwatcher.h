#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QScopedPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

class Folder;
class FolderWatcherPrivate;

/**
 * Turns the file-system notifications for one sync folder's local tree into one pathChanged()
 * per changed absolute path, after dropping repeated batches and excluded paths. The platform
 * backend (FolderWatcherPrivate) feeds changeDetected(); everything here runs on the thread that
 * called init(), which is the GUI thread, and never blocks on the system.
 */
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    // The folder's own exclusion test on an absolute path. Set by the owner; without it nothing is
    // excluded.
    using ExcludedTest = std::function<bool(const QString &absolutePath)>;

    // folder may be null for a watcher that belongs to no folder.
    explicit FolderWatcher(Folder *folder, QObject *parent = nullptr);
    ~FolderWatcher() override;

    // Starts watching root and its whole tree. A later call replaces the backend; the new one is
    // running before the old one stops.
    void init(const QString &root);

    // False once the backend could not watch part of the tree (for example the user's watch
    // limit was reached): the folder must then read the whole local tree at every run.
    bool isReliable() const { return _isReliable; }

    // A sync run created, removed or moved a directory; keeps the per-directory watches in step.
    void addPath(const QString &path);
    void removePath(const QString &path);

    void setExcludedTest(const ExcludedTest &test) { _excludedTest = test; }
    bool pathIsIgnored(const QString &path) const;

    // Appends every entry below dir (hidden ones left out), depth-first, a directory before its
    // contents. Symbolic links are listed but never descended into, and the depth is bounded.
    static void appendSubPaths(QDir dir, QStringList &subPaths);

    Folder *folder() const { return _folder; }

    // How deep below the root directories are watched and listed.
    static const int s_maxDepth = 100;

    // Test seam: an identical batch within this window is dropped (1000 ms unless changed).
    static void setRepeatWindowMs(int ms);

signals:
    void pathChanged(const QString &path);
    void lostChanges();
    void becameUnreliable(const QString &message);

public slots:
    void changeDetected(const QString &path);
    void changeDetected(const QStringList &paths);

private:
    friend class FolderWatcherPrivate;

    // Called by the backend; reports only the first time.
    void setUnreliable(const QString &message);

    QScopedPointer<FolderWatcherPrivate> _d;
    QElapsedTimer _timer;
    QSet<QString> _lastPaths;
    Folder *_folder;
    bool _isReliable = true;
    ExcludedTest _excludedTest;

    static int s_repeatWindowMs;
};

} // namespace Brelo
