#include "folderwatcher_linux.h"

#include "folderwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Brelo {

int FolderWatcherPrivate::s_maxWatches = 0;

namespace {
    // Content, names and times; reads and opens are of no interest to a sync.
    const uint32_t s_watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM
        | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

    const uint32_t s_entryChangeMask
        = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;

    // Keeps one activation from holding the GUI thread for long under a flood of events; the
    // notifier fires again for the rest.
    const int s_maxReadsPerActivation = 16;

    QString systemWatchLimit()
    {
        QFile file(QStringLiteral("/proc/sys/fs/inotify/max_user_watches"));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("?");
        return QString::fromLatin1(file.readAll().trimmed());
    }

    enum class EntryKind { Directory, Other, Unknown };

    // Both d_type and the no-follow stat describe a link itself, so a link to a folder is never
    // taken for a folder.
    EntryKind entryKind(DIR *dir, const dirent *entry)
    {
        if (entry->d_type == DT_DIR)
            return EntryKind::Directory;
        if (entry->d_type != DT_UNKNOWN)
            return EntryKind::Other;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::Unknown;
        return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
    }
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _folder(path)
{
    // The folder hands its path with a trailing "/"; the watches are kept without it.
    while (_folder.size() > 1 && _folder.endsWith(QLatin1Char('/')))
        _folder.chop(1);
    startWatching();
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    _notifier.reset();
    // Closing the descriptor drops every watch at once.
    if (_fd >= 0)
        ::close(_fd);
}

void FolderWatcherPrivate::setMaxWatches(int count)
{
    s_maxWatches = count;
}

void FolderWatcherPrivate::startWatching()
{
    qCDebug(lcFolderWatcher) << "FolderWatcherPrivate::startWatching()" << _folder;
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) {
        const int error = errno;
        qCWarning(lcFolderWatcher) << "inotify_init1 failed for" << _folder << ::strerror(error);
        _parent->setUnreliable(QCoreApplication::translate("Brelo::FolderWatcher",
            "The system refused to watch the folder %1 for changes (%2). Raising fs.inotify.max_user_instances "
            "may help.")
                                   .arg(_folder, QString::fromLocal8Bit(::strerror(error))));
        return;
    }
    _notifier.reset(new QSocketNotifier(_fd, QSocketNotifier::Read));
    QObject::connect(_notifier.data(), &QSocketNotifier::activated, _notifier.data(), [this] { slotReadEvents(); });
    addWatchesRecursively(_folder, nullptr);
    qCInfo(lcFolderWatcher) << "Watching" << _pathForWatch.size() << "folders below" << _folder;
}

void FolderWatcherPrivate::addPath(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    if (_fd >= 0 && (clean == _folder || clean.startsWith(_folder + QLatin1Char('/'))))
        addWatchesRecursively(clean, nullptr);
}

void FolderWatcherPrivate::removePath(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    if (_fd >= 0 && clean.startsWith(_folder + QLatin1Char('/')))
        removeWatchesBelow(clean);
}

int FolderWatcherPrivate::depthOf(const QString &path) const
{
    return path.midRef(_folder.size()).count(QLatin1Char('/'));
}

void FolderWatcherPrivate::addWatchesRecursively(const QString &dirPath, QStringList *newPaths)
{
    struct Pending {
        QString path;
        int depth;
    };
    std::vector<Pending> stack { { dirPath, depthOf(dirPath) } };
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        // Watch first, then list: an entry made in between is both listed and reported.
        if (!addWatch(current.path))
            continue;
        const QByteArray encoded = QFile::encodeName(current.path);
        DIR *dir = ::opendir(encoded.constData());
        if (!dir)
            continue;
        while (const dirent *entry = ::readdir(dir)) {
            if (::strcmp(entry->d_name, ".") == 0 || ::strcmp(entry->d_name, "..") == 0)
                continue;
            const bool isDir = entryKind(dir, entry) == EntryKind::Directory;
            if (!isDir && !newPaths)
                continue;
            const QString child = current.path + QLatin1Char('/') + QFile::decodeName(entry->d_name);
            if (newPaths)
                newPaths->append(child);
            if (!isDir)
                continue;
            if (current.depth + 1 > FolderWatcher::s_maxDepth) {
                qCWarning(lcFolderWatcher)
                    << "Not watching" << child << "deeper than" << FolderWatcher::s_maxDepth << "levels";
                _parent->setUnreliable(QCoreApplication::translate("Brelo::FolderWatcher",
                    "The folder %1 lies more than %2 levels deep and cannot be watched for changes.")
                                           .arg(child)
                                           .arg(FolderWatcher::s_maxDepth));
                continue;
            }
            stack.push_back({ child, current.depth + 1 });
        }
        ::closedir(dir);
    }
}

bool FolderWatcherPrivate::addWatch(const QString &dirPath)
{
    const bool known = _watchForPath.contains(dirPath);
    if (!known && s_maxWatches > 0 && _pathForWatch.size() >= s_maxWatches) {
        reportWatchFailure(ENOSPC, dirPath);
        return false;
    }
    const int wd = ::inotify_add_watch(_fd, QFile::encodeName(dirPath).constData(), s_watchMask);
    if (wd < 0) {
        reportWatchFailure(errno, dirPath);
        return false;
    }
    // After lost events the maps may be stale: the path may have had another watch, or the
    // directory may have been known under another name.
    const auto oldWd = _watchForPath.constFind(dirPath);
    if (oldWd != _watchForPath.constEnd() && oldWd.value() != wd)
        _pathForWatch.remove(oldWd.value());
    const auto oldPath = _pathForWatch.constFind(wd);
    if (oldPath != _pathForWatch.constEnd() && oldPath.value() != dirPath)
        _watchForPath.remove(oldPath.value());
    _pathForWatch.insert(wd, dirPath);
    _watchForPath.insert(dirPath, wd);
    return true;
}

void FolderWatcherPrivate::reportWatchFailure(int error, const QString &dirPath)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        // Gone or replaced before it could be watched; its parent reports that.
        return;
    case ENOSPC:
        qCDebug(lcFolderWatcher) << "Watch limit reached at" << dirPath;
        _parent->setUnreliable(
            QCoreApplication::translate("Brelo::FolderWatcher",
                "The system's limit of watched folders (%1) was reached while watching %2. Raise the limit "
                "fs.inotify.max_user_watches to have changes picked up at once.")
                .arg(s_maxWatches > 0 ? QString::number(s_maxWatches) : systemWatchLimit(), _folder));
        return;
    case EACCES:
        // The sync cannot read it either; it reports the folder itself.
        qCWarning(lcFolderWatcher) << "No permission to watch" << dirPath;
        return;
    default:
        qCWarning(lcFolderWatcher) << "Cannot watch" << dirPath << ::strerror(error);
        _parent->setUnreliable(
            QCoreApplication::translate("Brelo::FolderWatcher", "The folder %1 cannot be watched for changes (%2).")
                .arg(dirPath, QString::fromLocal8Bit(::strerror(error))));
    }
}

void FolderWatcherPrivate::removeWatchesBelow(const QString &dirPath)
{
    const auto exact = _watchForPath.find(dirPath);
    if (exact != _watchForPath.end()) {
        ::inotify_rm_watch(_fd, exact.value());
        _pathForWatch.remove(exact.value());
        _watchForPath.erase(exact);
    }
    // "a/b-c" sorts between "a/b" and "a/b/", so the subtree range starts at the "/".
    const QString prefix = dirPath + QLatin1Char('/');
    auto it = _watchForPath.lowerBound(prefix);
    while (it != _watchForPath.end() && it.key().startsWith(prefix)) {
        ::inotify_rm_watch(_fd, it.value());
        _pathForWatch.remove(it.value());
        it = _watchForPath.erase(it);
    }
}

void FolderWatcherPrivate::forgetWatch(int wd)
{
    const auto it = _pathForWatch.find(wd);
    if (it == _pathForWatch.end())
        return;
    const auto back = _watchForPath.find(it.value());
    if (back != _watchForPath.end() && back.value() == wd)
        _watchForPath.erase(back);
    _pathForWatch.erase(it);
}

void FolderWatcherPrivate::slotReadEvents()
{
    alignas(inotify_event) char buffer[64 * 1024];
    QStringList paths;
    bool lost = false;
    for (int round = 0; round < s_maxReadsPerActivation; ++round) {
        const ssize_t length = ::read(_fd, buffer, sizeof(buffer));
        if (length <= 0)
            break;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                lost = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                forgetWatch(event->wd);
                continue;
            }
            const auto dirIt = _pathForWatch.constFind(event->wd);
            if (dirIt == _pathForWatch.constEnd())
                continue; // a watch already dropped
            const QString dirPath = dirIt.value();

            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // Below the root the parent's event tells what happened. The root going away, or
                // a file system unmounted under the tree, tells nothing about the files.
                if (dirPath == _folder || (event->mask & IN_UNMOUNT)) {
                    qCWarning(lcFolderWatcher) << "The watched folder" << dirPath << "was moved, removed or unmounted";
                    lost = true;
                }
                continue;
            }
            if (event->len == 0 || !(event->mask & s_entryChangeMask))
                continue; // the watched directory's own times: not a change of its contents

            const QString path = dirPath + QLatin1Char('/') + QFile::decodeName(QByteArray(event->name));
            paths.append(path);
            if (!(event->mask & IN_ISDIR))
                continue;
            if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                addWatchesRecursively(path, &paths);
            } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                removeWatchesBelow(path);
            }
        }
    }
    if (lost) {
        // Directories made during the gap have no watch yet; the folder rescans everything.
        qCWarning(lcFolderWatcher) << "Change events were lost for" << _folder;
        addWatchesRecursively(_folder, nullptr);
    }
    // A receiver may replace this backend or delete the watcher: touch neither afterwards.
    const QPointer<FolderWatcher> parent = _parent;
    doNotifyParent(paths);
    if (lost && parent)
        emit parent->lostChanges();
}

void FolderWatcherPrivate::doNotifyParent(const QStringList &paths)
{
    _parent->changeDetected(paths);
}

} // namespace Brelo
