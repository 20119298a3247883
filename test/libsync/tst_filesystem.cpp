/*
 * Runs FileSystem's comparison, size, time and change-check functions on real files that a
 * SyncFolderFixture creates. Test functions with a _data partner run once per row, fetching the
 * columns by name, and build a fixture of their own for that run. Expected log messages are
 * registered before the call that should emit them. QTest fails a test whose registered message
 * never arrives, so the log wording is pinned along with the results.
 */
#include "filesystem.h"
#include "syncfolderfixture.h"

#include <QtTest>

#include <unistd.h>

using namespace Brelo;

class TestFileSystem : public QObject {
    Q_OBJECT
private slots:
    void fileEquals_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        // 16384 * 3 + 17 is 49169 bytes, so a comparison that works in 16384-byte blocks has three
        // full blocks and a short one of 17 bytes to get through.
        const QByteArray big = QByteArray(16384 * 3 + 17, 'x');
        QByteArray bigLast = big;
        // Writing through the copy detaches it, so big keeps its x bytes and the two arrays differ
        // at index 49168 alone.
        bigLast[bigLast.size() - 1] = 'y';
        QByteArray bigBlockEdge = big;
        // Indexes 0 to 16383 fill the first block, so 16384 is the first byte that a second read
        // would deliver.
        bigBlockEdge[16384] = 'y';
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("same") << QByteArray("hello") << QByteArray("hello") << true;
        QTest::newRow("last byte differs") << QByteArray("hellp") << QByteArray("hello") << false;
        // The shorter content is a prefix of the longer, so comparing just the common length would
        // wrongly call them equal.
        QTest::newRow("different size") << QByteArray("hello") << QByteArray("hello!") << false;
        QTest::newRow("several blocks, same") << big << big << true;
        QTest::newRow("several blocks, last byte") << big << bigLast << false;
        QTest::newRow("first byte of second block") << big << bigBlockEdge << false;
    }
    void fileEquals()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("a"), a));
        QVERIFY(folder.createFile(QStringLiteral("b"), b));
        QCOMPARE(
            FileSystem::fileEquals(folder.absolute(QStringLiteral("a")), folder.absolute(QStringLiteral("b"))), equal);
        // A file must equal itself whatever the row holds, including the empty content of the
        // first row.
        QVERIFY(FileSystem::fileEquals(folder.absolute(QStringLiteral("a")), folder.absolute(QStringLiteral("a"))));
    }

    void fileEqualsUnopenable()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("a"), "x"));
        QVERIFY(folder.mkdir(QStringLiteral("dir")));
        const QString a = folder.absolute(QStringLiteral("a"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^fileEquals: Failed to open .*missing")));
        QVERIFY(!FileSystem::fileEquals(a, folder.absolute(QStringLiteral("missing"))));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^fileEquals: Failed to open ")));
        // The directory exists but cannot be opened as a file, so existence alone must not count
        // as readable.
        QVERIFY(!FileSystem::fileEquals(folder.absolute(QStringLiteral("dir")), a));

        // Root may read a file whatever its permission bits say. The open would then succeed and
        // the expected warning would never come.
        if (geteuid() != 0) {
            QVERIFY(QFile::setPermissions(a, QFileDevice::WriteOwner));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^fileEquals: Failed to open ")));
            // Both paths are the same file, so false can only come from the failed open, not from
            // differing bytes.
            QVERIFY(!FileSystem::fileEquals(a, a));
        }
    }

    void sizeAndTime()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "12345", 1500000000));
        const QString f = folder.absolute(QStringLiteral("f"));
        QCOMPARE(FileSystem::getSize(f), qint64(5));
        // A missing file gives 0, the same as an empty one, so callers cannot tell the two apart
        // by size.
        QCOMPARE(FileSystem::getSize(folder.absolute(QStringLiteral("missing"))), qint64(0));
        QCOMPARE(FileSystem::getModTime(f), time_t(1500000000));

        QVERIFY(FileSystem::setModTime(f, 1234567890));
        QCOMPARE(folder.modTime(QStringLiteral("f")), time_t(1234567890));
        QCOMPARE(FileSystem::getModTime(f), time_t(1234567890));
        QVERIFY(FileSystem::verifyFileUnchanged(f, 5, 1234567890));

        // errno 2 is ENOENT. The pattern is anchored at both ends, so the return code and errno
        // are part of what is checked.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Error setting mtime for .*missing.* failed: rc -1 , errno: 2$")));
        QVERIFY(!FileSystem::setModTime(folder.absolute(QStringLiteral("missing")), 1234567890));
    }

    void modTimeFallback()
    {
        // The core reports 0 for a file dated at the epoch; the QFileInfo answer is used then.
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("epoch"), "x"));
        const QString f = folder.absolute(QStringLiteral("epoch"));
        QVERIFY(FileSystem::setModTime(f, 0));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^Could not get modification time for .*epoch.* with trevl, using QFileInfo$")));
        QCOMPARE(FileSystem::getModTime(f), time_t(0));

        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^Could not get modification time for .*missing")));
        // A missing file also ends at 0, so the result alone does not separate it from a file
        // dated at the epoch.
        QCOMPARE(FileSystem::getModTime(folder.absolute(QStringLiteral("missing"))), time_t(0));
    }

    void changeChecks_data()
    {
        QTest::addColumn<qint64>("previousSize");
        QTest::addColumn<qint64>("previousMtime");
        QTest::addColumn<bool>("changed");
        // The qint64 casts are needed because QTest checks the streamed type against the column
        // type, and a bare 5 would be an int.
        QTest::newRow("same") << qint64(5) << qint64(1500000000) << false;
        QTest::newRow("other time") << qint64(5) << qint64(1500000001) << true;
        QTest::newRow("other size") << qint64(6) << qint64(1500000000) << true;
        QTest::newRow("both differ") << qint64(0) << qint64(0) << true;
    }
    void changeChecks()
    {
        QFETCH(qint64, previousSize);
        QFETCH(qint64, previousMtime);
        QFETCH(bool, changed);
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "12345", 1500000000));
        const QString f = folder.absolute(QStringLiteral("f"));
        QCOMPARE(FileSystem::fileChanged(f, previousSize, time_t(previousMtime)), changed);
        if (changed) {
            // Registered after the fileChanged call, so the message has to come from
            // verifyFileUnchanged. Recorded values stand left of the arrow and current ones right:
            // the "other size" row expects "size:  6 <-> 5".
            QTest::ignoreMessage(QtInfoMsg,
                qPrintable(QStringLiteral("File \"%1\" has changed: size:  %2 <-> 5 , mtime:  %3 <-> 1500000000")
                               .arg(f)
                               .arg(previousSize)
                               .arg(previousMtime)));
        }
        QCOMPARE(FileSystem::verifyFileUnchanged(f, previousSize, time_t(previousMtime)), !changed);
    }

    // The recorded size and time match the file as it was before removal, so nothing but the
    // deletion can make it count as changed.
    void deletedFileCountsAsChanged()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "12345", 1500000000));
        const QString f = folder.absolute(QStringLiteral("f"));
        QVERIFY(folder.remove(QStringLiteral("f")));
        // The size already differs, so the time is never asked for (no fallback warning).
        QVERIFY(FileSystem::fileChanged(f, 5, 1500000000));
    }

    void contentChangeWithSameSizeAndTime()
    {
        // What the unchanged check can and cannot see: an edit that keeps size and time passes.
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("f"), "aaaa", 1500000000));
        // Creating the same name again replaces aaaa with bbbb while the size stays 4 and the time
        // 1500000000.
        QVERIFY(folder.createFile(QStringLiteral("f"), "bbbb", 1500000000));
        QVERIFY(FileSystem::verifyFileUnchanged(folder.absolute(QStringLiteral("f")), 4, 1500000000));
        // The size goes from 4 to 5, which is enough for the check to fail whatever time the
        // append leaves behind.
        QVERIFY(folder.appendToFile(QStringLiteral("f"), "c"));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("has changed")));
        QVERIFY(!FileSystem::verifyFileUnchanged(folder.absolute(QStringLiteral("f")), 4, 1500000000));
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
