#pragma once

#include "faldraexport.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

class QFile;

namespace Brelo {

FALDRA_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileSystem)

    // Local file operations of the sync; every path is an absolute local path.
    namespace FileSystem
{

    // The path names an entry; a dangling symbolic link counts (it is not followed).
    FALDRA_EXPORT bool fileExists(const QString &path, const QFileInfo &info = QFileInfo());

    // Renames without ever replacing an existing target; a failure fills error with the reason.
    FALDRA_EXPORT bool rename(const QString &from, const QString &to, QString *error = nullptr);

    // Atomically puts from in place of the file to; refuses a directory as target.
    FALDRA_EXPORT bool uncheckedRenameReplace(const QString &from, const QString &to, QString *error);

    // Removes a file or a symbolic link (never its target); refuses a directory.
    FALDRA_EXPORT bool remove(const QString &path, QString *error = nullptr);

    // Moves to the desktop's trash; on failure nothing is deleted.
    FALDRA_EXPORT bool moveToTrash(const QString &path, QString *error);

    // True when another process holds a lock that would block writing the file.
    FALDRA_EXPORT bool isFileLocked(const QString &path);

    FALDRA_EXPORT bool isJunction(const QString &path);

    // Hidden means a leading "." here, so there is nothing to set.
    FALDRA_EXPORT void setFileHidden(const QString &path, bool hidden);

    // Read-only clears every write bit; writable adds only the owner's write bit.
    FALDRA_EXPORT void setFileReadOnlyWeak(const QString &path, bool readOnly);
    // The same for a file whose mode (st_mode) was just read, without reading it again.
    FALDRA_EXPORT void setFileReadOnlyWeak(const QString &path, bool readOnly, unsigned int knownMode);
    // The permission bits setFileReadOnlyWeak() leaves on a file of that mode.
    FALDRA_EXPORT unsigned int readOnlyWeakPermissions(unsigned int knownMode, bool readOnly);

    // Makes sure the owner may read, write and enter the folder.
    FALDRA_EXPORT void setFolderMinimumPermissions(const QString &path);

    // Opens the file read-only and seeks; false with the reason when either fails.
    FALDRA_EXPORT bool openAndSeekFileSharedRead(QFile * file, QString * error, qint64 seek);
}

}
