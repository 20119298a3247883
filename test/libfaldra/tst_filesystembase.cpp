/*
 * Runs the FileSystem helpers against real files and checks what is left on disk. Each test slot
 * builds its own SyncFolderFixture, passes absolute paths below it to the helper, then reads the
 * outcome back through the fixture, modeOf() or the error string, so no state passes from one test
 * to the next. Locking needs a second process, since fcntl locks held by one process do not
 * conflict with each other; LockHolder forks that process and ends it when its scope closes.
 */
#include "filesystembase.h"
#include "syncfolderfixture.h"
#include "testutils.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Brelo;

namespace {

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type: 0100644 becomes 0644. A failed call gives 0, which matches none of the modes expected
// below.
mode_t modeOf(const QString &path)
{
    struct stat sb;
    return lstat(QFile::encodeName(path).constData(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

// A child process that holds an fcntl lock of the given type on the file until told to go.
class LockHolder {
public:
    // Blocks until the child has reported over the ready pipe whether it got the lock, so locked()
    // has its final value once the constructor returns.
    LockHolder(const QString &path, short type)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(_release) != 0)
            return;
        const QByteArray name = QFile::encodeName(path);
        _pid = fork();
        if (_pid == 0) {
            // A write lock needs a descriptor open for writing and a read lock one open for
            // reading; fcntl refuses the lock otherwise.
            const int fd = open(name.constData(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            // Zeroed start and length, together with SEEK_SET, cover the whole file: a length of 0
            // means up to the end, wherever that is.
            struct flock lock = {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            // Waits for the destructor's byte. The lock lasts as long as this process keeps the
            // descriptor, so the child must not run on before that.
            char c;
            (void)!read(_release[0], &c, 1);
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the parent, which would print test output twice. The lock goes with the process.
            _exit(0);
        }
        char ok = '0';
        _locked = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        close(ready[1]);
    }
    // The order matters: the byte lets the child go, and waitpid returns only once it has ended.
    // The lock is therefore gone when the scope closes, which the last check of isFileLocked()
    // relies on.
    ~LockHolder()
    {
        if (_pid > 0) {
            (void)!write(_release[1], "x", 1);
            waitpid(_pid, nullptr, 0);
        }
        close(_release[0]);
        close(_release[1]);
    }
    bool locked() const { return _locked; }

private:
    int _release[2] = { -1, -1 };
    pid_t _pid = -1;
    bool _locked = false;
};

}

class TestFileSystemBase : public QObject {
    Q_OBJECT
private slots:
    void fileExists()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "x"));
        // The target does not exist, so a check that followed the link would call it missing. The
        // link itself is what counts.
        QVERIFY(folder.symlink(QStringLiteral("/nonexistent/target"), QStringLiteral("dangling")));
        QVERIFY(FileSystem::fileExists(folder.absolute(QStringLiteral("f"))));
        QVERIFY(FileSystem::fileExists(folder.path()));
        QVERIFY(FileSystem::fileExists(folder.absolute(QStringLiteral("dangling"))));
        QVERIFY(!FileSystem::fileExists(folder.absolute(QStringLiteral("missing"))));
        QVERIFY(!FileSystem::fileExists(QString()));
    }

    void renameNeverReplaces()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("a"), "from a"));
        QVERIFY(folder.createFile(QStringLiteral("b"), "keep b"));
        QVERIFY(folder.mkdir(QStringLiteral("emptydir")));
        QString error;
        // Plain POSIX rename would silently replace "b"; here the call must fail and leave both
        // files as they were.
        QVERIFY(
            !FileSystem::rename(folder.absolute(QStringLiteral("a")), folder.absolute(QStringLiteral("b")), &error));
        QVERIFY2(error.contains(QStringLiteral("File exists")), qPrintable(error));
        QCOMPARE(folder.read(QStringLiteral("b")), QByteArray("keep b"));
        QCOMPARE(folder.read(QStringLiteral("a")), QByteArray("from a"));

        // Not even an empty folder is replaced.
        QVERIFY(folder.mkdir(QStringLiteral("dir2")));
        // POSIX rename lets a folder take the place of an empty one, so this case needs its own
        // refusal. The error argument may be left out.
        QVERIFY(
            !FileSystem::rename(folder.absolute(QStringLiteral("dir2")), folder.absolute(QStringLiteral("emptydir"))));
        QVERIFY(folder.exists(QStringLiteral("dir2")));

        // Emptied first, so that the check after the successful rename shows that success leaves
        // no message behind.
        error.clear();
        QVERIFY(
            FileSystem::rename(folder.absolute(QStringLiteral("a")), folder.absolute(QStringLiteral("sub c")), &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(folder.read(QStringLiteral("sub c")), QByteArray("from a"));
        QVERIFY(!folder.exists(QStringLiteral("a")));

        QVERIFY(!FileSystem::rename(
            folder.absolute(QStringLiteral("missing")), folder.absolute(QStringLiteral("x")), &error));
        QVERIFY(error.contains(QStringLiteral("No such file")));
    }

    void renameReplace()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("tmp"), "new"));
        QVERIFY(folder.createFile(QStringLiteral("target"), "old"));
        QVERIFY(folder.mkdir(QStringLiteral("dir")));
        QString error;
        QVERIFY(FileSystem::uncheckedRenameReplace(
            folder.absolute(QStringLiteral("tmp")), folder.absolute(QStringLiteral("target")), &error));
        QCOMPARE(folder.read(QStringLiteral("target")), QByteArray("new"));
        QVERIFY(!folder.exists(QStringLiteral("tmp")));

        QVERIFY(folder.createFile(QStringLiteral("tmp2"), "x"));
        // A file cannot take the place of a folder, even in the variant that replaces. The source
        // must survive the failure.
        QVERIFY(!FileSystem::uncheckedRenameReplace(
            folder.absolute(QStringLiteral("tmp2")), folder.absolute(QStringLiteral("dir")), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(folder.exists(QStringLiteral("tmp2")));
        QVERIFY(folder.tree().value(QStringLiteral("dir")).isDirectory);
    }

    void remove()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("target"), "keep"));
        QVERIFY(folder.symlink(folder.absolute(QStringLiteral("target")), QStringLiteral("link")));
        QVERIFY(folder.createFile(QStringLiteral("dir/inner"), "inner"));
        QString error;
        // Removal acts on the link, not on the file it leads to.
        QVERIFY(FileSystem::remove(folder.absolute(QStringLiteral("link")), &error));
        QVERIFY(!folder.exists(QStringLiteral("link")));
        QCOMPARE(folder.read(QStringLiteral("target")), QByteArray("keep"));

        QVERIFY(!FileSystem::remove(folder.absolute(QStringLiteral("dir")), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(folder.exists(QStringLiteral("dir/inner")));

        QVERIFY(FileSystem::remove(folder.absolute(QStringLiteral("target"))));
        QVERIFY(!folder.exists(QStringLiteral("target")));
        error.clear();
        QVERIFY(!FileSystem::remove(folder.absolute(QStringLiteral("target")), &error));
        QVERIFY(!error.isEmpty());
    }

    void moveToTrash()
    {
        SyncFolderFixture folder;
        SyncFolderFixture data;
        // The home trash lies below XDG_DATA_HOME, so this keeps the file out of the real trash of
        // whoever runs the test and puts it where the test can look.
        TestUtils::ScopedEnv env("XDG_DATA_HOME", data.path().toUtf8());
        QVERIFY(folder.createFile(QStringLiteral("doomed.txt"), "content"));
        QString error;
        QVERIFY2(FileSystem::moveToTrash(folder.absolute(QStringLiteral("doomed.txt")), &error), qPrintable(error));
        QVERIFY(!folder.exists(QStringLiteral("doomed.txt")));
        // The content is in a trash folder, not gone.
        const SyncFolderFixture::Tree trash = SyncFolderFixture::treeOf(data.path());
        bool found = false;
        // Keys are compared by their end, because the name of the trash folder above "files" is
        // left open.
        for (auto it = trash.cbegin(); it != trash.cend(); ++it)
            found |= it.key().endsWith(QLatin1String("files/doomed.txt")) && it->content == "content";
        QVERIFY(found);

        error.clear();
        QVERIFY(!FileSystem::moveToTrash(folder.absolute(QStringLiteral("missing")), &error));
        QVERIFY(!error.isEmpty());
    }

    void isFileLocked()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "data"));
        const QString path = folder.absolute(QStringLiteral("f"));
        QVERIFY(!FileSystem::isFileLocked(path));
        QVERIFY(!FileSystem::isFileLocked(folder.absolute(QStringLiteral("missing"))));
        {
            LockHolder holder(path, F_WRLCK);
            QVERIFY(holder.locked());
            QVERIFY(FileSystem::isFileLocked(path));
        }
        {
            // A reader's lock also blocks a writer.
            LockHolder holder(path, F_RDLCK);
            // Without a lock really held, the next check would say nothing about isFileLocked().
            QVERIFY(holder.locked());
            QVERIFY(FileSystem::isFileLocked(path));
        }
        QVERIFY(!FileSystem::isFileLocked(path));
    }

    void permissions()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "x"));
        const QString f = folder.absolute(QStringLiteral("f"));
        QVERIFY(chmod(QFile::encodeName(f).constData(), 0664) == 0);
        // Going read-only clears all write bits, 0664 to 0444. Going back gives write to the owner
        // only, so the result is 0644 and the group's write bit does not return.
        FileSystem::setFileReadOnlyWeak(f, true);
        QCOMPARE(modeOf(f), mode_t(0444));
        FileSystem::setFileReadOnlyWeak(f, false);
        QCOMPARE(modeOf(f), mode_t(0644));

        // A link is left alone, and so is what it points to.
        QVERIFY(folder.symlink(f, QStringLiteral("link")));
        FileSystem::setFileReadOnlyWeak(folder.absolute(QStringLiteral("link")), true);
        QCOMPARE(modeOf(f), mode_t(0644));

        QVERIFY(folder.mkdir(QStringLiteral("d")));
        const QString d = folder.absolute(QStringLiteral("d"));
        // The owner starts with no rights while group and others have r-x. The owner must gain
        // 0700 and the rest stay, which makes 0755.
        QVERIFY(chmod(QFile::encodeName(d).constData(), 0055) == 0);
        FileSystem::setFolderMinimumPermissions(d);
        QCOMPARE(modeOf(d), mode_t(0755));

        QVERIFY(!FileSystem::isJunction(d));
        FileSystem::setFileHidden(f, true); // nothing to do on this platform, and no harm
        QVERIFY(folder.exists(QStringLiteral("f")));
    }

    void openAndSeek()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "0123456789"));
        QFile file(folder.absolute(QStringLiteral("f")));
        QString error;
        // Offset 4 skips "0123", so reading starts at "4".
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&file, &error, 4));
        QCOMPARE(file.readAll(), QByteArray("456789"));
        file.close();

        QFile missing(folder.absolute(QStringLiteral("missing")));
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, &error, 0));
        QVERIFY(!error.isEmpty());
        QVERIFY(!missing.isOpen());
    }
};

// Needs no display, as no GUI application is created. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestFileSystemBase)
#include "tst_filesystembase.moc"
