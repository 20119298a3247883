/*
 * Wraps POSIX calls and QFile for the sync's local file operations. Functions that can fail return
 * false and pass the reason through setError(), while the permission setters return nothing and at
 * most log a warning. Most checks go through lstatPath(), so a symbolic link is judged as itself
 * and not as its target. The read-only setters share readOnlyWeakPermissions(), which keeps the
 * predicted mode and the applied mode the same.
 */
#include "filesystembase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcFileSystem, "pellarin.sync.filesystem", QtInfoMsg)

namespace FileSystem {

    namespace {
        QString systemError(int err)
        {
            return QString::fromLocal8Bit(strerror(err));
        }

        // The three-argument arg() fills all places in one pass, so a path that itself contains
        // "%1" is left intact.
        QString renameError(const QString &from, const QString &to, int err)
        {
            return QCoreApplication::translate("FileSystem", "Could not rename %1 to %2: %3")
                .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to), systemError(err));
        }

        void setError(QString *error, const QString &text)
        {
            if (error)
                *error = text;
        }

        // False means that the entry could not be examined, which covers an empty path and an
        // unsearchable parent folder as well as a missing entry.
        bool lstatPath(const QString &path, struct stat *sb)
        {
            return !path.isEmpty() && lstat(QFile::encodeName(path).constData(), sb) == 0;
        }
    }

    bool fileExists(const QString &path, const QFileInfo &info)
    {
        Q_UNUSED(info); // lstat is as cheap as the cached info and never follows a link
        struct stat sb;
        return lstatPath(path, &sb);
    }

    // RENAME_NOREPLACE lets the kernel do the existence test and the rename as one step, so a
    // target created meanwhile by another process is not overwritten.
    bool rename(const QString &from, const QString &to, QString *error)
    {
        const QByteArray src = QFile::encodeName(from);
        const QByteArray dst = QFile::encodeName(to);
        if (renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
            return true;
        // Saved at once, because later calls may overwrite errno. Only the three codes below lead
        // to the fallback; others, such as EEXIST, are reported directly.
        int err = errno;
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
            // The file system cannot rename without replacing: check first. The short window
            // between the check and the rename is the best such a file system allows.
            struct stat sb;
            // lstat also finds a dangling link, which ::rename() would otherwise replace.
            if (lstat(dst.constData(), &sb) == 0) {
                err = EEXIST;
            } else if (::rename(src.constData(), dst.constData()) == 0) {
                return true;
            } else {
                err = errno;
            }
        }
        setError(error, renameError(from, to, err));
        qCWarning(lcFileSystem) << "Renaming" << from << "to" << to << "failed:" << systemError(err);
        return false;
    }

    bool uncheckedRenameReplace(const QString &from, const QString &to, QString *error)
    {
        struct stat sb;
        // ::rename() can replace an empty directory with another directory, so this has to be
        // refused beforehand. A link to a directory passes the test, and then the link itself is
        // replaced.
        if (lstatPath(to, &sb) && S_ISDIR(sb.st_mode)) {
            setError(error, renameError(from, to, EISDIR));
            return false;
        }
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            const int err = errno;
            setError(error, renameError(from, to, err));
            qCWarning(lcFileSystem) << "Replacing" << to << "with" << from << "failed:" << systemError(err);
            return false;
        }
        return true;
    }

    // A path that does not exist is a failure too: unlink() reports ENOENT and the caller gets
    // false.
    bool remove(const QString &path, QString *error)
    {
        struct stat sb;
        if (lstatPath(path, &sb) && S_ISDIR(sb.st_mode)) {
            setError(error, systemError(EISDIR));
            return false;
        }
        if (unlink(QFile::encodeName(path).constData()) != 0) {
            setError(error, systemError(errno));
            return false;
        }
        return true;
    }

    bool moveToTrash(const QString &path, QString *error)
    {
        QFile file(path);
        if (!file.moveToTrash()) {
            setError(error,
                file.errorString().isEmpty()
                    ? QCoreApplication::translate("FileSystem", "Could not move %1 to the trash")
                          .arg(QDir::toNativeSeparators(path))
                    : file.errorString());
            qCWarning(lcFileSystem) << "Moving" << path << "to the trash failed:" << file.errorString();
            return false;
        }
        return true;
    }

    // Asks the kernel whether a write lock on the whole file could be placed, without placing it.
    // Read locks of other processes therefore count as well. A file that cannot be opened is
    // reported as not locked.
    bool isFileLocked(const QString &path)
    {
        // Only ask about files this process does not hold a lock on itself: closing any
        // descriptor of a file drops this process's record locks on it.
        const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return false;
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        // Length 0 from offset 0 means up to the end of the file, however far it grows.
        lock.l_len = 0;
        // F_GETLK overwrites the structure: l_type becomes F_UNLCK when nothing conflicts,
        // otherwise it describes a conflicting lock.
        const bool locked = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        close(fd);
        return locked;
    }

    bool isJunction(const QString &path)
    {
        Q_UNUSED(path);
        return false;
    }

    void setFileHidden(const QString &path, bool hidden)
    {
        Q_UNUSED(path);
        Q_UNUSED(hidden);
    }

    void setFileReadOnlyWeak(const QString &path, bool readOnly)
    {
        struct stat sb;
        if (lstatPath(path, &sb))
            setFileReadOnlyWeak(path, readOnly, sb.st_mode);
    }

    // Not a reversible switch: 0664 becomes 0444 when read-only, and making that writable gives
    // 0644, without the group's write bit. The mask drops the file type but keeps the setuid,
    // setgid and sticky bits.
    unsigned int readOnlyWeakPermissions(unsigned int knownMode, bool readOnly)
    {
        const mode_t current = mode_t(knownMode);
        const mode_t mode = readOnly ? (current & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (current | S_IWUSR);
        return unsigned(mode & 07777);
    }

    // knownMode must be the full st_mode, because its file type bits are what reveals a link.
    // chmod() would follow the link and change its target.
    void setFileReadOnlyWeak(const QString &path, bool readOnly, unsigned int knownMode)
    {
        const mode_t current = mode_t(knownMode);
        if (S_ISLNK(current))
            return;
        const mode_t mode = mode_t(readOnlyWeakPermissions(knownMode, readOnly));
        // The call is skipped when the bits already match, which also leaves the file's change
        // time alone.
        if (mode != (current & 07777) && chmod(QFile::encodeName(path).constData(), mode) != 0)
            qCWarning(lcFileSystem) << "Could not change the write permission of" << path << systemError(errno);
    }

    void setFolderMinimumPermissions(const QString &path)
    {
        // Follows a link: a sync folder may be one, and it is the folder that needs the rights.
        struct stat sb;
        if (path.isEmpty() || stat(QFile::encodeName(path).constData(), &sb) != 0 || !S_ISDIR(sb.st_mode))
            return;
        // Only adds the owner's bits and keeps the rest: 0555 becomes 0755.
        const mode_t mode = (sb.st_mode | S_IRWXU) & 07777;
        if (mode != (sb.st_mode & 07777) && chmod(QFile::encodeName(path).constData(), mode) != 0)
            qCWarning(lcFileSystem) << "Could not set the folder permissions of" << path << systemError(errno);
    }

    bool openAndSeekFileSharedRead(QFile *file, QString *error, qint64 seek)
    {
        if (!file->open(QIODevice::ReadOnly)) {
            setError(error, file->errorString());
            return false;
        }
        if (!file->seek(seek)) {
            // The reason is read before close(), which resets it. Closing means a false return
            // never leaves the file open.
            setError(error, file->errorString());
            file->close();
            return false;
        }
        return true;
    }

}

}
