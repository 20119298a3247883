#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <ctime>

// A temporary local sync folder: files with chosen content and modification times, read back,
// snapshot and compared. Removed with everything in it when the fixture goes away.
class SyncFolderFixture {
public:
    // What a tree comparison looks at for one entry.
    struct Entry {
        bool isDirectory = false;
        bool isSymLink = false;
        QByteArray content; // files only
        qint64 size = 0;
        time_t mtime = 0;
        bool operator==(const Entry &other) const;
        bool operator!=(const Entry &other) const { return !(*this == other); }
    };
    // Folder-relative path -> entry; folders included, the root itself left out.
    typedef QMap<QString, Entry> Tree;

    SyncFolderFixture();

    bool isValid() const { return _dir.isValid(); }
    // The folder without a trailing "/".
    QString path() const { return _dir.path(); }
    // The folder with a trailing "/", as the sync core wants it.
    QString localPath() const { return _dir.path() + QLatin1Char('/'); }
    // Absolute path of a folder-relative one.
    QString absolute(const QString &relative) const;

    // Writes a file, making its folders; mtime 0 leaves the time the write gave it.
    bool createFile(const QString &relative, const QByteArray &content, time_t mtime = 0);
    // Appends without touching the modification time unless mtime is given.
    bool appendToFile(const QString &relative, const QByteArray &content, time_t mtime = 0);
    bool mkdir(const QString &relative);
    bool symlink(const QString &target, const QString &relative);
    bool setModTime(const QString &relative, time_t mtime);
    bool remove(const QString &relative);

    bool exists(const QString &relative) const;
    QByteArray read(const QString &relative) const;
    time_t modTime(const QString &relative) const; // 0 when missing
    quint64 inode(const QString &relative) const; // 0 when missing

    // Every entry below the folder (symbolic links are not followed).
    Tree tree() const;
    static Tree treeOf(const QString &rootPath);

    // Empty when equal, else one line per difference. Times are compared when compareTimes is set.
    static QString diff(const Tree &expected, const Tree &actual, bool compareTimes = true);

private:
    QTemporaryDir _dir;
};
