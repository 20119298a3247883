/*
 * Manipulates and inspects a temporary folder through paths relative to its root, which absolute()
 * turns into real ones. Metadata is read and set on symbolic links themselves, not on their
 * targets. treeOf() turns a folder into a map of entries, and diff() compares two such maps, so a
 * test can check a local folder against an expected state. Times are handled in whole seconds.
 */
#include "syncfolderfixture.h"

#include "testutils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Sets access and modification time alike. lutimes() changes a link itself, where utimes() would
// change its target.
bool setTimes(const QString &path, time_t mtime)
{
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = mtime;
    times[0].tv_usec = times[1].tv_usec = 0;
    return lutimes(QFile::encodeName(path).constData(), times) == 0;
}

bool lstatPath(const QString &path, struct stat *sb)
{
    return lstat(QFile::encodeName(path).constData(), sb) == 0;
}

}

// Modification times count here, so comparing two trees with == is as strict as diff() with
// compareTimes set.
bool SyncFolderFixture::Entry::operator==(const Entry &other) const
{
    return isDirectory == other.isDirectory && isSymLink == other.isSymLink && content == other.content
        && size == other.size && mtime == other.mtime;
}

SyncFolderFixture::SyncFolderFixture()
{
    _dir.setAutoRemove(true);
}

QString SyncFolderFixture::absolute(const QString &relative) const
{
    // Returning path() keeps the root free of the trailing "/" that localPath() would add.
    if (relative.isEmpty())
        return path();
    return localPath() + relative;
}

bool SyncFolderFixture::createFile(const QString &relative, const QByteArray &content, time_t mtime)
{
    if (!TestUtils::writeFile(absolute(relative), content))
        return false;
    return mtime == 0 || setModTime(relative, mtime);
}

bool SyncFolderFixture::appendToFile(const QString &relative, const QByteArray &content, time_t mtime)
{
    // Must be read before the write, which moves the modification time to now.
    const time_t before = modTime(relative);
    QFile f(absolute(relative));
    if (!f.open(QIODevice::Append) || f.write(content) != content.size())
        return false;
    // Closing flushes the buffered bytes. If the time were set first, that late write would change
    // it again.
    f.close();
    return setModTime(relative, mtime != 0 ? mtime : before);
}

bool SyncFolderFixture::mkdir(const QString &relative)
{
    return QDir().mkpath(absolute(relative));
}

bool SyncFolderFixture::symlink(const QString &target, const QString &relative)
{
    // The parent folders are made first, as symlink() does not create them. The target is stored
    // as given, so a relative one is resolved from the link's own folder, not from the root.
    QDir().mkpath(QFileInfo(absolute(relative)).absolutePath());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(absolute(relative)).constData()) == 0;
}

bool SyncFolderFixture::setModTime(const QString &relative, time_t mtime)
{
    return setTimes(absolute(relative), mtime);
}

bool SyncFolderFixture::remove(const QString &relative)
{
    const QString abs = absolute(relative);
    struct stat sb;
    // lstat() reports a link to a folder as a link, so it is unlinked below. Following it would
    // instead empty the folder it points to. A missing path returns false.
    if (!lstatPath(abs, &sb))
        return false;
    if (S_ISDIR(sb.st_mode))
        return QDir(abs).removeRecursively();
    return ::unlink(QFile::encodeName(abs).constData()) == 0;
}

bool SyncFolderFixture::exists(const QString &relative) const
{
    struct stat sb;
    // A link whose target is missing still exists by this test.
    return lstatPath(absolute(relative), &sb);
}

QByteArray SyncFolderFixture::read(const QString &relative) const
{
    return TestUtils::readFile(absolute(relative));
}

time_t SyncFolderFixture::modTime(const QString &relative) const
{
    struct stat sb;
    return lstatPath(absolute(relative), &sb) ? sb.st_mtime : 0;
}

quint64 SyncFolderFixture::inode(const QString &relative) const
{
    struct stat sb;
    return lstatPath(absolute(relative), &sb) ? sb.st_ino : 0;
}

SyncFolderFixture::Tree SyncFolderFixture::tree() const
{
    return treeOf(path());
}

SyncFolderFixture::Tree SyncFolderFixture::treeOf(const QString &rootPath)
{
    Tree result;
    const QString root = QDir(rootPath).absolutePath();
    // Hidden includes dot files, and System is what makes Qt list broken links and special files
    // too.
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString abs = it.next();
        struct stat sb;
        // An entry that disappears between listing and lstat() is left out of the snapshot.
        if (!lstatPath(abs, &sb))
            continue;
        Entry e;
        e.isDirectory = S_ISDIR(sb.st_mode);
        e.isSymLink = S_ISLNK(sb.st_mode);
        e.mtime = sb.st_mtime;
        if (e.isSymLink) {
            // symLinkTarget() gives an absolute path, so a link to a file in its own tree has
            // different content under two different roots. The size of a link stays 0.
            e.content = QFile::encodeName(QFileInfo(abs).symLinkTarget());
        } else if (!e.isDirectory) {
            e.content = TestUtils::readFile(abs);
            e.size = sb.st_size;
        } else {
            e.mtime = 0; // a folder's time changes with every entry made in it
        }
        // Skips the root and its slash: with root "/tmp/x" (6 characters), "/tmp/x/a/b" is cut at
        // 7 and becomes "a/b".
        result.insert(abs.mid(root.size() + 1), e);
    }
    return result;
}

QString SyncFolderFixture::diff(const Tree &expected, const Tree &actual, bool compareTimes)
{
    // An entry gives at most one line, for the first difference in the order type, content or
    // size, time. A file with both new content and a new time is reported as "content differs"
    // only. Each of the two passes runs in path order, because the trees are sorted maps.
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key())) {
            lines << QStringLiteral("missing: ") + it.key();
            continue;
        }
        Entry want = it.value();
        Entry have = actual.value(it.key());
        // Only the local copies are changed; with both times 0 the last check below cannot fire.
        if (!compareTimes)
            want.mtime = have.mtime = 0;
        if (want.isDirectory != have.isDirectory || want.isSymLink != have.isSymLink)
            lines << QStringLiteral("type differs: ") + it.key();
        else if (want.content != have.content || want.size != have.size)
            lines << QStringLiteral("content differs: ") + it.key();
        else if (want.mtime != have.mtime)
            lines << QStringLiteral("mtime differs: %1 (%2 <-> %3)").arg(it.key()).arg(want.mtime).arg(have.mtime);
    }
    // The first pass only visits expected paths, so extra entries need this second one.
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines << QStringLiteral("unexpected: ") + it.key();
    }
    return lines.join(QLatin1Char('\n'));
}
