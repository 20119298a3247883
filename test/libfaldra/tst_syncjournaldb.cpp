/*
 * Drives SyncJournalDb on real SQLite files in a temporary folder, from plain round trips to
 * damaged files, foreign locks and a killed writer. init() deletes the default database before
 * each test and each data row, so a test starts without a journal unless it makes one. Tests write
 * through one SyncJournalDb and often read through a second one on the same path, which shows what
 * really reached the file. Where a state cannot be made through the class, they write raw bytes or
 * use the sqlite3 API. main() also serves as the child process of the kill test, running
 * runKilledWriter() instead of the tests.
 */
#include "syncjournaldb.h"
#include "testutils.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Brelo;

namespace {

// Everything but the path, type and ETag is fixed, and the ETag is built from the path: "f" gets
// "etag-f". A record read back can thus be compared with a fresh makeRecord() of the same path,
// and a mix-up between two rows shows. Type 2 is used for directories and 0 for files. The
// modification time lies well in the past, so these records do not count as racy.
SyncJournalFileRecord makeRecord(const QByteArray &path, int type = 0)
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._inode = 0x8000000000000001ULL; // beyond SQLite's signed range: stored as its bit pattern
    rec._modtime = 1700000000;
    rec._type = type;
    rec._etag = "etag-" + path;
    rec._fileId = "00000042inst1";
    // Larger than 32 bits, so a size cut short on its way through the database would show.
    rec._fileSize = 123456789012LL;
    rec._remotePerm = RemotePermissions(QStringLiteral("WDNVCK"));
    rec._serverHasIgnoredFiles = true;
    rec._checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
    rec._e2eMangledName = "mangled";
    return rec;
}

// Spreads records over 100 folders. The full number stays in the file name, so no two values of i
// share a path: 4999 gives "dir99/file4999".
QByteArray recordPath(int i)
{
    return "dir" + QByteArray::number(i % 100) + "/file" + QByteArray::number(i);
}

// Keeps the order in which allFileRecords() returns the rows; testPostSyncCleanup compares that
// order without sorting. The ok flag is not passed on, so a test that must tell an empty journal
// from a failed read calls allFileRecords() itself.
QByteArrayList storedPaths(SyncJournalDb &db)
{
    bool ok = false;
    QByteArrayList paths;
    for (const auto &rec : db.allFileRecords(&ok))
        paths << rec._path;
    return paths;
}

// The result of the lookup is ignored, since the callers compare with a non-empty ETag, which a
// default record does not have.
QByteArray storedEtag(SyncJournalDb &db, const QByteArray &path)
{
    SyncJournalFileRecord rec;
    db.getFileRecord(path, &rec);
    return rec._etag;
}

QSet<QString> stringSet(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}

// Run as a child process: commits a small batch, then writes a large transaction and waits to be
// killed in the middle of it.
int runKilledWriter(const QString &dbPath)
{
    SyncJournalDb db(dbPath);
    // An early return ends the child before it prints "ready", and the waiting parent then fails
    // its test instead of killing a writer that did nothing.
    if (!db.isConnected())
        return 2;
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("first"));
    for (int i = 0; i < 100; ++i) {
        auto rec = makeRecord("committed/" + QByteArray::number(i));
        if (!db.setFileRecord(rec))
            return 3;
    }
    // The second argument commits and opens the next transaction at once, so all that follows
    // belongs to one transaction that is still open when the process is killed.
    db.commit(QStringLiteral("first done"), true);
    // Overwrite the committed records and add many more: enough that pages spill to disk
    // before the commit that never comes.
    for (int i = 0; i < 100; ++i) {
        // Same paths as the committed batch: recovery must bring back the old rows, not merely
        // drop new ones.
        auto rec = makeRecord("committed/" + QByteArray::number(i));
        rec._etag = "overwritten";
        db.setFileRecord(rec);
    }
    // A deletion has to be undone as well; the parent counts on all 100 records being there.
    db.deleteFileRecord(QStringLiteral("committed/7"));
    for (int i = 0; i < 150000; ++i)
        db.setFileRecord(makeRecord("uncommitted/" + recordPath(i)));
    // Printed only after the large loop, so the parent knows the transaction has grown. The flush
    // is needed because the text could otherwise sit in a buffer while the loop below runs on.
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write("ready\n");
    out.flush();
    // Keeps the transaction busy until the kill arrives. The same 1000 paths are rewritten, so the
    // number of rows stops growing, and no path leads out of the loop to a commit.
    for (;;) {
        for (int i = 0; i < 1000; ++i)
            db.setFileRecord(makeRecord("uncommitted/more" + QByteArray::number(i)));
        QThread::msleep(10);
    }
}

}

// The temporary folder is shared by all tests of the class, and init() clears only the default
// name in it. A test that makes other files there must pick names no other test uses, as
// testUnopenablePath does.
class TestSyncJournalDb : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString dbPath(const QString &name = QStringLiteral(".sync_test.db")) const { return _dir.filePath(name); }

private slots:
    // Runs once, before the first test. If it fails, Qt Test does not run the others, which would
    // have no folder to work in.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // Qt Test calls this before each test and again before each row of a data-driven one. The -wal
    // and -shm files must go along with the database: a log left from an earlier journal does not
    // belong to the next file of that name. Removing a file that is not there just returns false.
    void init()
    {
        for (const char *suffix : { "", "-wal", "-shm" })
            QFile::remove(dbPath() + QLatin1String(suffix));
    }

    void testConstructionDoesNotOpen()
    {
        // Constructing only notes the path. The file appears with the first call that needs the
        // database, here isConnected(), while exists() looks without creating anything.
        SyncJournalDb db(dbPath());
        QVERIFY(!db.exists());
        QCOMPARE(db.databaseFilePath(), QFileInfo(dbPath()).absoluteFilePath());
        QVERIFY(db.isConnected());
        QVERIFY(db.exists());
    }

    void testFileRecordRoundTrip()
    {
        auto rec = makeRecord("a/b/c.txt");
        // As a signed 64-bit number this is -4294967295. It must come back as the same unsigned
        // value.
        rec._inode = 0xFFFFFFFF00000001ULL;
        {
            // The inner scope destroys this journal, so the second half of the test can only find
            // what was written to the file.
            SyncJournalDb db(dbPath());
            QVERIFY(db.setFileRecord(rec));
            SyncJournalFileRecord read;
            QVERIFY(db.getFileRecord(QByteArray("a/b/c.txt"), &read));
            QCOMPARE(read, rec);
            // A trailing "/" names the same path.
            QVERIFY(db.getFileRecord(QStringLiteral("a/b/c.txt/"), &read));
            QCOMPARE(read, rec);
        }
        // Reopened from disk, everything is still there.
        SyncJournalDb db(dbPath());
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QStringLiteral("a/b/c.txt"), &read));
        QCOMPARE(read, rec);

        // Not finding a record is no failure: the call returns true and hands back an invalid
        // record. Since read still holds the record found before, this also shows that a miss
        // resets it.
        QVERIFY(db.getFileRecord(QStringLiteral("a/b/missing"), &read));
        QVERIFY(!read.isValid());
        QVERIFY(db.getFileRecord(QString(), &read));
        QVERIFY(!read.isValid());
    }

    void testAwkwardPaths_data()
    {
        // Each of these is a legal file name. The quotes and the SQL text would break a statement
        // pieced together from strings, and "%" and "_" would match other names in a LIKE pattern.
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("quote") << QByteArray("it's \"quoted\"");
        QTest::newRow("sql") << QByteArray("x'; DROP TABLE file_record; --");
        QTest::newRow("like wildcards") << QByteArray("100%_done/a_b%c");
        QTest::newRow("unicode") << QString::fromUtf8("Über/日本語/ファイル.txt").toUtf8();
        QTest::newRow("newline") << QByteArray("line\nbreak");
        // Names may begin or end with dots or consist of three. Only a component that is exactly
        // ".." is refused, see the rows of testUnsafeRecordPathsRefused.
        QTest::newRow("dots in names") << QByteArray("..a/b../.../.hidden");
    }
    void testAwkwardPaths()
    {
        QFETCH(QByteArray, path);
        SyncJournalDb db(dbPath());
        QVERIFY(db.setFileRecord(makeRecord(path)));
        QVERIFY(db.setFileRecord(makeRecord("other")));
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(path, &read));
        QCOMPARE(read._path, path);
        bool ok = false;
        QCOMPARE(db.allFileRecords(&ok).size(), 2);
        QVERIFY(ok);
        // Deletes with everything below, the variant in which a misread path could take other rows
        // along. The unrelated record has to stay.
        QVERIFY(db.deleteFileRecord(QString::fromUtf8(path), true));
        QVERIFY(db.getFileRecord(QByteArray("other"), &read));
        QVERIFY(read.isValid());
    }

    void testUnsafeRecordPathsRefused_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("absolute") << QByteArray("/etc/passwd");
        // Refusal goes by component: ".." counts at the start, in the middle and at the end of the
        // path.
        QTest::newRow("dotdot") << QByteArray("a/../../b");
        QTest::newRow("leading dotdot") << QByteArray("../b");
        QTest::newRow("trailing dotdot") << QByteArray("a/..");
        // The length is given because the constructor would otherwise stop at the NUL and produce
        // the valid path "a".
        QTest::newRow("nul") << QByteArray("a\0b", 3);
    }
    void testUnsafeRecordPathsRefused()
    {
        QFETCH(QByteArray, path);
        SyncJournalDb db(dbPath());
        QVERIFY(!db.setFileRecord(makeRecord(path)));
        // An empty list is also what a failed read could give, so ok must confirm that the journal
        // was read and holds nothing.
        bool ok = false;
        QVERIFY(db.allFileRecords(&ok).isEmpty());
        QVERIFY(ok);
    }

    void testSetFileRecordMetadataKeepsChecksum()
    {
        SyncJournalDb db(dbPath());
        auto rec = makeRecord("f");
        QVERIFY(db.setFileRecord(rec));
        auto meta = rec;
        // An empty checksum passed to setFileRecordMetadata() means "not known" and leaves the
        // stored one in place, while the new ETag is taken over.
        meta._checksumHeader.clear();
        meta._etag = "new";
        QVERIFY(db.setFileRecordMetadata(meta));
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("f"), &read));
        QCOMPARE(read._etag, QByteArray("new"));
        QCOMPARE(read._checksumHeader, rec._checksumHeader);

        // A checksum that is not empty does replace the stored one.
        meta._checksumHeader = "MD5:d41d8cd98f00b204e9800998ecf8427e";
        QVERIFY(db.setFileRecordMetadata(meta));
        QVERIFY(db.getFileRecord(QByteArray("f"), &read));
        QCOMPARE(read._checksumHeader, meta._checksumHeader);

        // A plain set replaces the checksum too.
        meta._checksumHeader.clear();
        QVERIFY(db.setFileRecord(meta));
        QVERIFY(db.getFileRecord(QByteArray("f"), &read));
        QVERIFY(read._checksumHeader.isEmpty());

        // Metadata for a new path inserts it.
        QVERIFY(db.setFileRecordMetadata(makeRecord("g")));
        QVERIFY(db.getFileRecord(QByteArray("g"), &read));
        QVERIFY(read.isValid());
    }

    void testUpdateLocalMetadata()
    {
        SyncJournalDb db(dbPath());
        auto rec = makeRecord("f");
        QVERIFY(db.setFileRecord(rec));
        // The numbers are modification time, size and inode, in this order. Three different values
        // make a swap visible, and the ETag and checksum must stay untouched.
        QVERIFY(db.updateLocalMetadata(QStringLiteral("f"), 42, 43, 44));
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("f"), &read));
        QCOMPARE(read._modtime, qint64(42));
        QCOMPARE(read._fileSize, qint64(43));
        QCOMPARE(read._inode, quint64(44));
        QCOMPARE(read._etag, rec._etag);
        QCOMPARE(read._checksumHeader, rec._checksumHeader);
        // No record: nothing happens, and that is not a failure.
        QVERIFY(db.updateLocalMetadata(QStringLiteral("none"), 1, 2, 3));
        QVERIFY(db.getFileRecord(QByteArray("none"), &read));
        QVERIFY(!read.isValid());
    }

    void testDeleteFileRecord()
    {
        SyncJournalDb db(dbPath());
        // These names surround "a/" in byte order: space and "-" sort before the slash, "0" right
        // after it. A delete that picks its range or prefix one step too wide would take "a b",
        // "a-b", "a0" or "ab" along.
        for (const char *p : { "a", "a/x", "a/x/y", "a b", "a-b", "a0", "ab", "b" })
            QVERIFY(db.setFileRecord(makeRecord(p)));
        QVERIFY(db.deleteFileRecord(QStringLiteral("b")));
        // Without the second argument only the record itself goes, trailing slash or not. Of the 8
        // records, "b" and "a" are now gone while "a/x" and "a/x/y" remain, which makes 6.
        QVERIFY(db.deleteFileRecord(QStringLiteral("a/")));
        bool ok = false;
        QCOMPARE(db.allFileRecords(&ok).size(), 6);
        // The record "a" no longer exists, yet what lies below it must still be found and deleted:
        // 6 less 2 leaves the four lookalikes.
        QVERIFY(db.deleteFileRecord(QStringLiteral("a"), true));
        QByteArrayList left;
        for (const auto &rec : db.allFileRecords(&ok))
            left << rec._path;
        QCOMPARE(left, (QByteArrayList { "a b", "a-b", "a0", "ab" }));
        db.clearFileTable();
        QVERIFY(db.allFileRecords(&ok).isEmpty());
    }

    void testCorruptFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("text") << QByteArray("this is not a database, just some text\n").repeated(200);
        // The length of 16 keeps the closing NUL, which is part of SQLite's file signature. This
        // file passes as a database by its first bytes and fails only on what follows, unlike the
        // text row.
        QByteArray header("SQLite format 3\0", 16);
        QTest::newRow("bad header") << header + QByteArray(8000, '\x7f');
    }
    void testCorruptFile()
    {
        QFETCH(QByteArray, content);
        {
            QFile f(dbPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        SyncJournalDb db(dbPath());
        // The two answers differ on purpose: the file is there, but it cannot be used as a
        // journal.
        QVERIFY(db.exists());
        QVERIFY(!db.isConnected());
        SyncJournalFileRecord rec;
        QVERIFY(!db.getFileRecord(QByteArray("x"), &rec));
        QVERIFY(!db.setFileRecord(makeRecord("x")));
        // Starts as true, so the call itself has to report the failure.
        bool ok = true;
        db.allFileRecords(&ok);
        QVERIFY(!ok);
        // Closed before the comparison, so that a write made on closing would show up too.
        db.close();
        // The user's file is kept as it was.
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }

    void testDamagedPages()
    {
        {
            SyncJournalDb db(dbPath());
            // One transaction for the whole fill. Without it each of the 5000 writes would commit
            // by itself.
            db.commitIfNeededAndStartNewTransaction(QStringLiteral("fill"));
            for (int i = 0; i < 5000; ++i)
                QVERIFY(db.setFileRecord(makeRecord(recordPath(i))));
            db.close();
        }
        // Checkpointed into the main file on close; now damage pages in the middle.
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Makes sure the damage lands inside the file. Half of more than 100000 bytes leaves over
        // 50000, so the 20000 bytes overwrite existing pages and do not extend the file.
        QVERIFY(f.size() > 100000);
        f.seek(f.size() / 2);
        f.write(QByteArray(20000, '\xa5'));
        f.close();
        SyncJournalDb db(dbPath());
        // Refused at open, before any record is asked for: the damage lies far behind the header,
        // so reading the start of the file would not reveal it.
        QVERIFY(!db.isConnected());
    }

    // The structure check reads the whole file: a journal reopening the file it closed soundly
    // skips it, and checks again whatever changed the file in between.
    void testReopenChecksOnlyAChangedFile_data()
    {
        // "checked" says whether reopening must run the structure check again, "usable" whether
        // the journal opens after it. Only the row with damaged pages expects a refusal.
        QTest::addColumn<QString>("between");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("usable");
        QTest::newRow("nothing") << "nothing" << false << true;
        QTest::newRow("times set back") << "touch" << true << true;
        QTest::newRow("another journal wrote") << "other" << true << true;
        QTest::newRow("pages damaged, same size") << "damage" << true << false;
        QTest::newRow("replaced by a copy") << "replace" << true << true;
    }
    void testReopenChecksOnlyAChangedFile()
    {
        QFETCH(QString, between);
        QFETCH(bool, checked);
        QFETCH(bool, usable);
        // The same object is used throughout. What it remembers about the file when it closes is
        // what lets it skip the check on reopening; a newly built journal would have nothing to
        // compare with.
        SyncJournalDb db(dbPath());
        db.commitIfNeededAndStartNewTransaction(QStringLiteral("fill"));
        for (int i = 0; i < 5000; ++i)
            QVERIFY(db.setFileRecord(makeRecord(recordPath(i))));
        db.close();
        // The first open counts as one check, even for a new file. Later expectations build on
        // this number.
        QCOMPARE(db.integrityChecks(), 1);

        const QByteArray file = QFile::encodeName(dbPath());
        if (between == QLatin1String("touch")) {
            // Same modification time as before: only the change time tells.
            struct stat st;
            // Writes the file's own access and modification times back. Content, size and
            // modification time end up as they were, but the kernel sets the change time to now,
            // and that must be enough to trigger a check.
            QCOMPARE(::stat(file.constData(), &st), 0);
            const struct timespec times[2] = { st.st_atim, st.st_mtim };
            QCOMPARE(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
        } else if (between == QLatin1String("other")) {
            // A sound write by another journal. This file is fine, but the first journal cannot
            // know that without checking.
            SyncJournalDb other(dbPath());
            QVERIFY(other.setFileRecord(makeRecord("by/the/other")));
            other.close();
        } else if (between == QLatin1String("damage")) {
            QFile f(dbPath());
            QVERIFY(f.open(QIODevice::ReadWrite));
            const qint64 size = f.size();
            f.seek(size / 2);
            f.write(QByteArray(20000, '\xa5'));
            f.close();
            // Confirms that the size did not change, so the damage cannot be noticed by size
            // alone.
            QCOMPARE(QFileInfo(dbPath()).size(), size);
        } else if (between == QLatin1String("replace")) {
            // Copy, remove and rename leave identical bytes under the same name but in another
            // file. Equal content does not spare the check.
            const QString copy = dbPath() + QLatin1String(".copy");
            QFile::remove(copy);
            QVERIFY(QFile::copy(dbPath(), copy));
            QVERIFY(QFile::remove(dbPath()));
            QVERIFY(QFile::rename(copy, dbPath()));
        }

        // Asking for the connection reopens the closed journal, and this is the moment when the
        // check is run or skipped.
        QCOMPARE(db.isConnected(), usable);
        QCOMPARE(db.integrityChecks(), checked ? 2 : 1);
        if (usable) {
            SyncJournalFileRecord rec;
            QVERIFY(db.getFileRecord(recordPath(4999), &rec));
            QVERIFY(rec.isValid());
            // A session that ran soundly vouches for the file again.
            db.close();
            QVERIFY(db.isConnected());
            // The count has not moved since the previous open, so this reopening skipped the
            // check.
            QCOMPARE(db.integrityChecks(), checked ? 2 : 1);
        }
        db.close();
    }

    void testUnopenablePath()
    {
        // The missing folders are not created for the journal's sake.
        SyncJournalDb inMissingDir(_dir.filePath(QStringLiteral("no/such/dir/.sync_x.db")));
        QVERIFY(!inMissingDir.isConnected());
        QVERIFY(!inMissingDir.exists());

        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("adir.db")));
        SyncJournalDb onDir(_dir.filePath(QStringLiteral("adir.db")));
        QVERIFY(!onDir.isConnected());

        // A symbolic link is refused.
        const QString target = dbPath(QStringLiteral("target.db"));
        {
            // Makes the target a valid journal first, so that the refusal below can only be due to
            // the link.
            SyncJournalDb t(target);
            QVERIFY(t.isConnected());
        }
        const QString link = dbPath(QStringLiteral("link.db"));
        QVERIFY(QFile::link(target, link));
        SyncJournalDb viaLink(link);
        QVERIFY(!viaLink.isConnected());
    }

    void testNewerVersionRefused()
    {
        {
            SyncJournalDb db(dbPath());
            QVERIFY(db.setFileRecord(makeRecord("x")));
        }
        // The version is raised through a plain SQLite connection to 7, above the 2 that
        // testSchemaAndWal expects of a new journal.
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(dbPath()).constData(), &raw), SQLITE_OK);
        QCOMPARE(sqlite3_exec(raw, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Taken after the raw connection has closed, when the changed version is already in the
        // main file.
        const QByteArray before = f.readAll();
        f.close();

        // The refusal must come before anything is written to the file, including on the failed
        // write and on close. The byte comparison below proves it.
        SyncJournalDb db(dbPath());
        QVERIFY(!db.isConnected());
        QVERIFY(!db.setFileRecord(makeRecord("y")));
        db.close();
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    void testSchemaAndWal()
    {
        // An empty file is a new journal.
        QVERIFY(TestUtils::writeFile(dbPath(), QByteArray()));
        {
            // Opening has to set up the tables in the file of length zero, and the write shows
            // that it did.
            SyncJournalDb db(dbPath());
            QVERIFY(db.setFileRecord(makeRecord("x")));
        }
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(dbPath()).constData(), &raw), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        // The version a new journal carries. Raising it affects testVersionOneJournalUpgrades as
        // well, which starts from version 1.
        QCOMPARE(sqlite3_column_int(st, 0), 2);
        sqlite3_finalize(st);
        sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        // WAL mode is stored in the database file, so a fresh connection reports it without having
        // set it.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))), QByteArray("wal"));
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }

    // A record whose file time is not older than the moment it was written cannot prove by size,
    // time and inode that the file is unchanged; each writer of local metadata sets the flag.
    void testRacyRecords_data()
    {
        QTest::addColumn<int>("writer"); // 0 setFileRecord, 1 setFileRecordMetadata, 2 updateLocalMetadata
        QTest::addColumn<qint64>("age"); // seconds before now; negative: in the future
        QTest::addColumn<bool>("racy");
        const char *writers[] = { "record", "metadata", "local metadata" };
        // Three writers with three ages each give nine rows. The writer number is the same one
        // testRacyRecords branches on.
        for (int w = 0; w < 3; ++w) {
            QTest::addRow("%s, this second", writers[w]) << w << qint64(0) << true;
            QTest::addRow("%s, an hour ago", writers[w]) << w << qint64(3600) << false;
            QTest::addRow("%s, in the future", writers[w]) << w << qint64(-3600) << true;
        }
    }
    void testRacyRecords()
    {
        QFETCH(int, writer);
        QFETCH(qint64, age);
        QFETCH(bool, racy);
        SyncJournalDb db(dbPath());
        auto rec = makeRecord("f");
        // An age of -3600 puts the file time an hour ahead. Such a time is not older than the
        // write either, so the record is racy.
        const qint64 mtime = QDateTime::currentSecsSinceEpoch() - age;
        // updateLocalMetadata() needs an existing record. The one stored first has an old time and
        // is not racy, so the flag read below comes from the update.
        if (writer == 2) {
            QVERIFY(db.setFileRecord(rec));
            QVERIFY(db.updateLocalMetadata(QStringLiteral("f"), mtime, 1, 2));
        } else {
            rec._modtime = mtime;
            QVERIFY(writer == 0 ? db.setFileRecord(rec) : db.setFileRecordMetadata(rec));
        }
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("f"), &read));
        QCOMPARE(read._racy, racy);
        bool ok = false;
        // Single lookup and full listing are checked separately, since the flag must arrive by
        // both ways of reading.
        const auto all = db.allFileRecords(&ok);
        QVERIFY(ok && all.size() == 1);
        QCOMPARE(all.first()._racy, racy);
    }

    // A journal of the previous version opens, keeps its records, and takes the new flag.
    void testVersionOneJournalUpgrades()
    {
        {
            SyncJournalDb db(dbPath());
            QVERIFY(db.setFileRecord(makeRecord("old")));
        }
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(dbPath()).constData(), &raw), SQLITE_OK);
        // Turns the file back into the older form, without the racy column and with version 1.
        // Both changes are needed: the version tells the journal to upgrade, and the absent column
        // is what the upgrade has to add.
        QCOMPARE(sqlite3_exec(
                     raw, "ALTER TABLE file_record DROP COLUMN racy; PRAGMA user_version=1", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(raw);

        SyncJournalDb db(dbPath());
        QVERIFY(db.isConnected());
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("old"), &read));
        QCOMPARE(read, makeRecord("old"));
        // Records from before the upgrade count as not racy.
        QVERIFY(!read._racy);
        auto now = makeRecord("new");
        // A file time of now must set the flag, which shows that the added column is also written
        // and read.
        now._modtime = QDateTime::currentSecsSinceEpoch();
        QVERIFY(db.setFileRecord(now));
        QVERIFY(db.getFileRecord(QByteArray("new"), &read));
        QVERIFY(read._racy);
    }

    // A journal that can be read but not written is refused at open, as an unwritable folder is,
    // rather than failing every write of a run that already transferred files.
    void testReadOnlyJournalRefused()
    {
        {
            SyncJournalDb db(dbPath());
            QVERIFY(db.setFileRecord(makeRecord("x")));
        }
        QVERIFY(QFile::setPermissions(dbPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        // The superuser writes any file; the check runs under an ordinary user id then.
        const bool dropPrivileges = ::geteuid() == 0;
        if (dropPrivileges) {
            // QTemporaryDir creates its folder for the owner alone. It is opened up so that the
            // other user id can reach and write in it, which leaves the file's own permissions as
            // the only reason for a refusal.
            QCOMPARE(::chmod(QFile::encodeName(_dir.path()).constData(), 0777), 0);
            QCOMPARE(::seteuid(65534), 0);
        }
        // The results are kept in variables and checked only after the user id is back. A QVERIFY
        // failing in between would return at once and leave the remaining tests running under the
        // wrong id. Both start as true, so a refusal has to be reported.
        bool connected = true;
        bool written = true;
        {
            SyncJournalDb db(dbPath());
            connected = db.isConnected();
            written = db.setFileRecord(makeRecord("y"));
        }
        if (dropPrivileges) {
            // The user id comes first: only with it restored may the process change the mode of
            // the folder again.
            QCOMPARE(::seteuid(0), 0);
            QCOMPARE(::chmod(QFile::encodeName(_dir.path()).constData(), 0700), 0);
        }
        QFile::setPermissions(dbPath(), QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(!connected);
        QVERIFY(!written);
        // With write permission back the same file opens and still holds its record, so the
        // refusal did it no harm.
        SyncJournalDb db(dbPath());
        QVERIFY(db.isConnected());
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("x"), &read));
        QVERIFY(read.isValid());
    }

    void testCloseCommitsAndReopens()
    {
        SyncJournalDb db(dbPath());
        // The write goes into an open transaction and no commit follows. close() has to do that,
        // or the record would be lost.
        db.commitIfNeededAndStartNewTransaction(QStringLiteral("start"));
        QVERIFY(db.setFileRecord(makeRecord("in-transaction")));
        db.close();
        // Any later call reopens.
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("in-transaction"), &read));
        QVERIFY(read.isValid());
        // A second journal looks as well, so the record is known to be in the file and not just in
        // the first object.
        SyncJournalDb other(dbPath());
        QVERIFY(other.getFileRecord(QByteArray("in-transaction"), &read));
        QVERIFY(read.isValid());
    }

    void testPostSyncCleanup_data()
    {
        QTest::addColumn<QByteArrayList>("records");
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<QStringList>("unavailable");
        QTest::addColumn<QByteArrayList>("expected");

        // Sorted by bytes, as storedPaths() returns it. "d0" and "dx" share their first letter
        // with the folder "d" but do not lie below it.
        const QByteArrayList tree { "d", "d/x", "d/x/y", "d0", "dx", "e" };
        QTest::newRow("seen kept, unseen removed") << QByteArrayList { "a", "b", "c/d" } << QStringList { "a", "c/d" }
                                                   << QStringList() << QByteArrayList { "a", "c/d" };
        QTest::newRow("nothing seen") << tree << QStringList() << QStringList() << QByteArrayList();
        // An unavailable folder keeps its own record and all below it, seen or not, because not
        // seeing them does not mean they are gone. "d0" and "dx" are removed.
        QTest::newRow("below an unavailable folder")
            << tree << QStringList { "e" } << QStringList { "d" } << QByteArrayList { "d", "d/x", "d/x/y", "e" };
        QTest::newRow("unavailable with trailing slash")
            << tree << QStringList() << QStringList { "d/" } << QByteArrayList { "d", "d/x", "d/x/y" };
        // Only the sub-folder is spared. Its parent "d" was not seen and goes, although records
        // below it remain.
        QTest::newRow("unavailable sub-folder")
            << tree << QStringList() << QStringList { "d/x" } << QByteArrayList { "d/x", "d/x/y" };
        // The empty path is the root, so every record is kept.
        QTest::newRow("unavailable root") << tree << QStringList() << QStringList { "" } << tree;
        // Read as a LIKE pattern, "a_b" would also match "aXb" and keep "aXb/c".
        QTest::newRow("wildcard characters are plain")
            << QByteArrayList { "a%", "a_b", "a_b/c", "aXb/c" } << QStringList() << QStringList { "a_b" }
            << QByteArrayList { "a_b", "a_b/c" };
    }
    void testPostSyncCleanup()
    {
        QFETCH(QByteArrayList, records);
        QFETCH(QStringList, seen);
        QFETCH(QStringList, unavailable);
        QFETCH(QByteArrayList, expected);
        SyncJournalDb db(dbPath());
        for (const auto &path : records)
            QVERIFY(db.setFileRecord(makeRecord(path)));
        // Records are kept if they are in the first set or at or below a path of the second, and
        // removed otherwise.
        QVERIFY(db.postSyncCleanup(stringSet(seen), stringSet(unavailable)));
        QCOMPARE(storedPaths(db), expected);
        db.close();
        // Reading again through a new journal shows that the removal reached the file.
        SyncJournalDb reopened(dbPath());
        QCOMPARE(storedPaths(reopened), expected);
    }

    void testStaleDownloadInfos()
    {
        SyncJournalDb db(dbPath());
        for (const char *p : { "a", "b", "sub/c" }) {
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = QString::fromLatin1(p) + QStringLiteral(".~tmp");
            info._etag = "e";
            info._errorCount = 2;
            info._valid = true;
            db.setDownloadInfo(QString::fromLatin1(p), info);
        }
        QCOMPARE(db.downloadInfoCount(), 3);
        // The argument names the paths to keep. The other entries are returned and deleted in the
        // same call, so the returned list is the caller's one chance to learn their temporary file
        // names.
        auto stale = db.getAndDeleteStaleDownloadInfos({ QStringLiteral("b") });
        QStringList tmpNames;
        for (const auto &info : stale) {
            QVERIFY(info._valid);
            QCOMPARE(info._errorCount, 2);
            tmpNames << info._tmpfile;
        }
        // Sorted because the order of the returned entries is left open.
        tmpNames.sort();
        QCOMPARE(tmpNames, (QStringList { "a.~tmp", "sub/c.~tmp" }));
        QCOMPARE(db.downloadInfoCount(), 1);
        QVERIFY(db.getDownloadInfo(QStringLiteral("b"))._valid);
        QVERIFY(!db.getDownloadInfo(QStringLiteral("a"))._valid);
        // An empty set to keep takes everything.
        QCOMPARE(db.getAndDeleteStaleDownloadInfos({}).size(), 1);
        QCOMPARE(db.downloadInfoCount(), 0);
    }

    void testDownloadInfo()
    {
        SyncJournalDb db(dbPath());
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral("dir/.file.~1234");
        info._etag = "abc";
        info._errorCount = 1;
        info._valid = true;
        db.setDownloadInfo(QStringLiteral("dir/file"), info);
        // The temporary name may contain a sub-folder, as it is relative to the sync folder. The
        // rows of testUnsafeTemporaryNameRefused show what it may not be.
        auto read = db.getDownloadInfo(QStringLiteral("dir/file"));
        QVERIFY(read._valid);
        QCOMPARE(read._tmpfile, info._tmpfile);
        QCOMPARE(read._etag, info._etag);
        QCOMPARE(read._errorCount, 1);
        // An empty record removes the entry.
        db.setDownloadInfo(QStringLiteral("dir/file"), SyncJournalDb::DownloadInfo());
        QVERIFY(!db.getDownloadInfo(QStringLiteral("dir/file"))._valid);
        QCOMPARE(db.downloadInfoCount(), 0);
    }

    void testUnsafeTemporaryNameRefused_data()
    {
        QTest::addColumn<QString>("tmpfile");
        QTest::newRow("absolute") << QStringLiteral("/home/user/.bashrc");
        QTest::newRow("parent") << QStringLiteral("../outside");
        // Starts inside the folder but climbs one level more than it went down, so looking only at
        // the beginning would let it pass.
        QTest::newRow("parent inside") << QStringLiteral("a/../../outside");
        QTest::newRow("just dotdot") << QStringLiteral("..");
    }
    void testUnsafeTemporaryNameRefused()
    {
        QFETCH(QString, tmpfile);
        SyncJournalDb db(dbPath());
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpfile;
        info._valid = true;
        // The call reports nothing, so the refusal is seen in the lookup and the count. The path
        // "f" itself is fine; only the temporary name is at fault.
        db.setDownloadInfo(QStringLiteral("f"), info);
        QVERIFY(!db.getDownloadInfo(QStringLiteral("f"))._valid);
        QCOMPARE(db.downloadInfoCount(), 0);
    }

    void testUploadInfos()
    {
        SyncJournalDb db(dbPath());
        // 4000000000 does not fit a signed 32-bit integer and would come back negative if stored
        // as one. 0 is included as a transfer id of its own, to be reported like the others.
        const QList<QPair<QString, uint>> uploads { { "a", 0 }, { "b", 77 }, { "c", 4000000000u }, { "d", 5 } };
        for (const auto &u : uploads) {
            SyncJournalDb::UploadInfo info;
            info._valid = true;
            info._chunk = 3;
            info._transferid = u.second;
            info._size = 5000000000LL;
            info._modtime = 1600000000;
            info._errorCount = 1;
            info._contentChecksum = "SHA1:abc";
            db.setUploadInfo(u.first, info);
        }
        auto read = db.getUploadInfo(QStringLiteral("c"));
        QVERIFY(read._valid);
        QCOMPARE(read._chunk, 3);
        QCOMPARE(read._transferid, 4000000000u);
        QCOMPARE(read._size, 5000000000LL);
        QCOMPARE(read._modtime, qint64(1600000000));
        QCOMPARE(read._errorCount, 1);
        QCOMPARE(read._contentChecksum, QByteArray("SHA1:abc"));

        // Writing an invalid record removes the entry.
        db.setUploadInfo(QStringLiteral("d"), SyncJournalDb::UploadInfo());
        QVERIFY(!db.getUploadInfo(QStringLiteral("d"))._valid);

        // Returns the transfer ids of the entries it deletes. "b" is kept and "d" was removed
        // before, so 77 and 5 are missing and 0 and 4000000000 remain.
        auto ids = db.deleteStaleUploadInfos({ QStringLiteral("b") });
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QVector<uint> { 0, 4000000000u }));
        QVERIFY(db.getUploadInfo(QStringLiteral("b"))._valid);
        QVERIFY(!db.getUploadInfo(QStringLiteral("a"))._valid);
        QVERIFY(!db.getUploadInfo(QStringLiteral("c"))._valid);
    }

    void testPollInfos()
    {
        SyncJournalDb db(dbPath());
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("folder/big file.bin");
        // The quotes in the address have to survive storage unchanged.
        info._url = QStringLiteral("https://cloud.example.org/poll/1?x='y'");
        info._modtime = 1234;
        db.setPollInfo(info);
        SyncJournalDb::PollInfo other { QStringLiteral("other"), QStringLiteral("u2"), 5 };
        db.setPollInfo(other);
        auto infos = db.getPollInfos();
        QCOMPARE(infos.size(), 2);
        // Searched by file name, as the order of the two entries is not part of the check.
        auto found = std::find_if(infos.begin(), infos.end(), [&](const auto &i) { return i._file == info._file; });
        QVERIFY(found != infos.end());
        QCOMPARE(found->_url, info._url);
        QCOMPARE(found->_modtime, qint64(1234));
        // An empty URL removes the entry.
        info._url.clear();
        db.setPollInfo(info);
        infos = db.getPollInfos();
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos.first()._file, other._file);
    }

    void testErrorBlacklist()
    {
        SyncJournalDb db(dbPath());
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("dir/file's name");
        entry._retryCount = 3;
        // Quotes inside the message, and an apostrophe in the file name above, must be stored as
        // plain text.
        entry._errorString = QStringLiteral("Server replied \"507 Insufficient Storage\"");
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        entry._lastTryModtime = 111;
        entry._lastTryEtag = "etag";
        entry._lastTryTime = 1700000000;
        entry._ignoreDuration = 3600;
        entry._renameTarget = QStringLiteral("dir/renamed");
        db.setErrorBlacklistEntry(entry);

        auto read = db.errorBlacklistEntry(entry._file);
        QVERIFY(read.isValid());
        QCOMPARE(read._file, entry._file);
        QCOMPARE(read._retryCount, 3);
        QCOMPARE(read._errorString, entry._errorString);
        QCOMPARE(read._errorCategory, entry._errorCategory);
        QCOMPARE(read._lastTryModtime, qint64(111));
        QCOMPARE(read._lastTryEtag, entry._lastTryEtag);
        QCOMPARE(read._lastTryTime, entry._lastTryTime);
        QCOMPARE(read._ignoreDuration, qint64(3600));
        QCOMPARE(read._renameTarget, entry._renameTarget);
        QVERIFY(!db.errorBlacklistEntry(QStringLiteral("missing")).isValid());

        // An invalid record is not stored.
        SyncJournalErrorBlacklistRecord invalid;
        invalid._file = QStringLiteral("x");
        db.setErrorBlacklistEntry(invalid);
        QCOMPARE(db.errorBlackListEntryCount(), 1);

        // The same entry is stored again under three more names, which makes 4. After the loop its
        // file name is "c".
        for (const char *p : { "a", "b", "c" }) {
            entry._file = QString::fromLatin1(p);
            db.setErrorBlacklistEntry(entry);
        }
        QCOMPARE(db.errorBlackListEntryCount(), 4);
        db.wipeErrorBlacklistEntry(QStringLiteral("a"));
        QVERIFY(!db.errorBlacklistEntry(QStringLiteral("a")).isValid());
        // Takes the names to keep. "a" was wiped already, so "c" and the first entry go and "b" is
        // left. A name without an entry does no harm.
        QVERIFY(db.deleteStaleErrorBlacklistEntries({ QStringLiteral("b"), QStringLiteral("not there") }));
        QCOMPARE(db.errorBlackListEntryCount(), 1);
        QVERIFY(db.errorBlacklistEntry(QStringLiteral("b")).isValid());
        // Stores "c" again, the name left over from the loop, so that two entries exist and the
        // wipe reports 2.
        db.setErrorBlacklistEntry(entry);
        QCOMPARE(db.wipeErrorBlacklist(), 2);
        QCOMPARE(db.errorBlackListEntryCount(), 0);
    }

    void testConflictRecords()
    {
        SyncJournalDb db(dbPath());
        // -1 stands for an unknown base time. A missing record reports it too, so isValid() is
        // needed to tell the two apart.
        QCOMPARE(db.conflictRecord("none").baseModtime, qint64(-1));
        QVERIFY(!db.conflictRecord("none").isValid());
        ConflictRecord rec;
        rec.path = "a (conflicted copy 2024-01-01 120000).txt";
        rec.baseFileId = "00000042inst1";
        rec.baseModtime = 99;
        rec.baseEtag = "etag";
        db.setConflictRecord(rec);
        // Only the path is set. Such a record is still stored, and its unknown time must come back
        // as -1, not as 0.
        ConflictRecord unknownBase;
        unknownBase.path = "b (conflicted copy 2024-01-01 120000)";
        db.setConflictRecord(unknownBase);

        auto read = db.conflictRecord(rec.path);
        QCOMPARE(read.path, rec.path);
        QCOMPARE(read.baseFileId, rec.baseFileId);
        QCOMPARE(read.baseModtime, qint64(99));
        QCOMPARE(read.baseEtag, rec.baseEtag);
        QCOMPARE(db.conflictRecord(unknownBase.path).baseModtime, qint64(-1));
        auto paths = db.conflictRecordPaths();
        std::sort(paths.begin(), paths.end());
        QCOMPARE(paths, (QByteArrayList { rec.path, unknownBase.path }));
        db.deleteConflictRecord(rec.path);
        QCOMPARE(db.conflictRecordPaths(), QByteArrayList { unknownBase.path });
    }

    void testSelectiveSyncLists()
    {
        // Deliberately out of alphabetical order: the list has to come back in the order it was
        // given.
        const QStringList black { "zeta/", "alpha/", "it's/", "alpha/sub/" };
        {
            SyncJournalDb db(dbPath());
            bool ok = false;
            QVERIFY(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
            QVERIFY(ok);
            db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, black);
            db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { "/" });
            db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { "new/" });
            // Setting an empty list clears the one stored before. The other two lists must not
            // notice.
            db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        }
        SyncJournalDb db(dbPath());
        bool ok = false;
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), black);
        QVERIFY(ok);
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList { "/" });
        QVERIFY(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok).isEmpty());
        QVERIFY(ok);
        // A new list replaces the old one as a whole; nothing of the four earlier entries may
        // remain.
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "b/", "a/" });
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), (QStringList { "b/", "a/" }));
    }

    void testJournalInfo()
    {
        {
            SyncJournalDb db(dbPath());
            // Before anything is set, the fingerprint reads as empty and the inode as 0, and
            // neither is an error.
            QVERIFY(db.dataFingerprint().isEmpty());
            QCOMPARE(db.localRootInode(), quint64(0));
            db.setDataFingerprint("[empty]");
            // The top bit is set, so this value has to pass through SQLite's signed integers
            // without changing.
            db.setLocalRootInode(0xF000000000000001ULL);
        }
        SyncJournalDb db(dbPath());
        QCOMPARE(db.dataFingerprint(), QByteArray("[empty]"));
        QCOMPARE(db.localRootInode(), 0xF000000000000001ULL);
        // Setting it a second time replaces the value.
        db.setDataFingerprint("abc");
        QCOMPARE(db.dataFingerprint(), QByteArray("abc"));
    }

    void testAvoidRenamesOnNextSync()
    {
        SyncJournalDb db(dbPath());
        for (const char *p : { "a", "a/b", "a/b/c", "a b", "a0", "ab" }) {
            auto rec = makeRecord(p);
            rec._inode = 77;
            QVERIFY(db.setFileRecord(rec));
        }
        // Works on the path and all below it by setting the stored inode to 0, which takes away
        // what would identify the file after a move. The trailing slash is ignored.
        db.avoidRenamesOnNextSync(QStringLiteral("a/"));
        bool ok = false;
        for (const auto &rec : db.allFileRecords(&ok)) {
            // "a", "a/b" and "a/b/c" lose the inode. "a b", "a0" and "ab" only begin with the same
            // letter and keep 77.
            const bool cleared = rec._path == "a" || rec._path.startsWith("a/");
            QCOMPARE(rec._inode, cleared ? quint64(0) : quint64(77));
        }
        // An empty path stands for the root and reaches the remaining records too.
        db.avoidRenamesOnNextSync(QByteArray());
        for (const auto &rec : db.allFileRecords(&ok))
            QCOMPARE(rec._inode, quint64(0));
    }

    void testAvoidReadFromDbOnNextSync()
    {
        SyncJournalDb db(dbPath());
        // Around "p/q" there is a parent, a child, a sibling and two names that merely begin
        // alike, "pq" and "p/q0". The file further below is there to show that only directories
        // are marked.
        for (const char *p : { "p", "p/q", "p/q/r", "p/s", "pq", "p/q0" })
            QVERIFY(db.setFileRecord(makeRecord(p, 2)));
        QVERIFY(db.setFileRecord(makeRecord("p/q/r/f", 0)));

        // The form of a selective-sync entry, as it may come from the server.
        db.avoidReadFromDbOnNextSync(QStringLiteral("p/q/"));
        // The path, the folders above it and the folders below it get the mark in place of their
        // ETag. The parents are needed because a parent whose ETag still matched would hide that
        // something below has to be read again.
        for (const char *p : { "p", "p/q", "p/q/r" })
            QCOMPARE(storedEtag(db, p), QByteArray("_invalid_"));
        for (const char *p : { "p/s", "pq", "p/q0", "p/q/r/f" })
            QCOMPARE(storedEtag(db, p), "etag-" + QByteArray(p));

        // Directory records written later in the run keep the mark; files and others do not.
        QVERIFY(db.setFileRecord(makeRecord("p/q", 2)));
        QVERIFY(db.setFileRecord(makeRecord("p/q/new", 2)));
        QVERIFY(db.setFileRecordMetadata(makeRecord("p", 2)));
        QVERIFY(db.setFileRecord(makeRecord("p/s", 2)));
        QVERIFY(db.setFileRecord(makeRecord("p/q/file", 0)));
        QCOMPARE(storedEtag(db, "p/q"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(db, "p/q/new"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(db, "p"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(db, "p/s"), QByteArray("etag-p/s"));
        QCOMPARE(storedEtag(db, "p/q/file"), QByteArray("etag-p/q/file"));

        // The next run starts with an empty filter.
        db.clearEtagStorageFilter();
        // With the filter cleared the same write stores the real ETag again. Clearing does not
        // repair marks already stored; it takes a new write.
        QVERIFY(db.setFileRecord(makeRecord("p/q", 2)));
        QCOMPARE(storedEtag(db, "p/q"), QByteArray("etag-p/q"));

        // A hostile path is only a path.
        db.avoidReadFromDbOnNextSync(QStringLiteral("x' OR '1'='1"));
        // As a pattern this would cover every path. As a plain name it matches no record.
        db.avoidReadFromDbOnNextSync(QStringLiteral("%"));
        QCOMPARE(storedEtag(db, "p/q"), QByteArray("etag-p/q"));
        // The seven records from the start plus "p/q/new" and "p/q/file".
        QCOMPARE(storedPaths(db).size(), 9);
        // Drops the two odd filters, so that what follows is due to the root alone.
        db.clearEtagStorageFilter();

        // The root covers every directory.
        db.avoidReadFromDbOnNextSync(QStringLiteral("/"));
        QCOMPARE(storedEtag(db, "pq"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(db, "p/q/r/f"), QByteArray("etag-p/q/r/f"));
    }

    void testForceRemoteDiscoveryNextSync()
    {
        SyncJournalDb db(dbPath());
        QVERIFY(db.setFileRecord(makeRecord("d", 2)));
        QVERIFY(db.setFileRecord(makeRecord("d/e", 2)));
        QVERIFY(db.setFileRecord(makeRecord("f", 0)));
        // Marks every directory record and leaves files alone. It also sets the filter for the
        // whole tree, so the directory "other", written afterwards, is marked as well until the
        // filter is cleared.
        db.forceRemoteDiscoveryNextSync();
        QCOMPARE(storedEtag(db, "d"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(db, "d/e"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(db, "f"), QByteArray("etag-f"));
        QVERIFY(db.setFileRecord(makeRecord("other", 2)));
        QCOMPARE(storedEtag(db, "other"), QByteArray("_invalid_"));
        db.clearEtagStorageFilter();
        QVERIFY(db.setFileRecord(makeRecord("other", 2)));
        QCOMPARE(storedEtag(db, "other"), QByteArray("etag-other"));
    }

    void testTransactions()
    {
        SyncJournalDb db(dbPath());
        // With no transaction open there is nothing to commit, and that counts as success.
        QVERIFY(db.commit(QStringLiteral("nothing open")));
        QVERIFY(db.isConnected());
        // Looks through a journal of its own, hence a separate connection, which sees committed
        // data only. In WAL mode it can read while the first connection has a write transaction
        // open.
        auto visibleElsewhere = [this](const QByteArray &path) {
            SyncJournalDb other(dbPath());
            SyncJournalFileRecord rec;
            other.getFileRecord(path, &rec);
            return rec.isValid();
        };
        // No transaction open: a write commits on its own.
        QVERIFY(db.setFileRecord(makeRecord("auto")));
        QVERIFY(visibleElsewhere("auto"));

        db.commitIfNeededAndStartNewTransaction(QStringLiteral("run"));
        QVERIFY(db.setFileRecord(makeRecord("pending")));
        QVERIFY(db.deleteFileRecord(QStringLiteral("auto")));
        // Neither change has been committed: the new record is not visible yet and the deleted one
        // still is.
        QVERIFY(!visibleElsewhere("pending"));
        QVERIFY(visibleElsewhere("auto"));
        // Publishes both changes and opens the next transaction, which is why "second" stays
        // hidden until the following commit.
        QVERIFY(db.commit(QStringLiteral("step"), true));
        QVERIFY(visibleElsewhere("pending"));
        QVERIFY(!visibleElsewhere("auto"));
        QVERIFY(db.setFileRecord(makeRecord("second")));
        QVERIFY(!visibleElsewhere("second"));
        // One argument: commits and starts nothing.
        QVERIFY(db.commit(QStringLiteral("All Finished.")));
        QVERIFY(visibleElsewhere("second"));
        // No transaction is open any more, so the write commits by itself again.
        QVERIFY(db.setFileRecord(makeRecord("third")));
        QVERIFY(visibleElsewhere("third"));
    }

    void testReaderThreadDuringWrites()
    {
        // Both threads use this one object, so the test covers its own locking and not just
        // SQLite's between connections.
        SyncJournalDb db(dbPath());
        const int count = 2000;
        db.commitIfNeededAndStartNewTransaction(QStringLiteral("fill"));
        // Each record's ETag repeats its file id, so a torn record would show.
        auto versioned = [](int i, int version) {
            auto rec = makeRecord(recordPath(i));
            // Version 2005 gives the id "2005" and the ETag "v#2005". Fields from two different
            // writes would not agree.
            rec._fileId = QByteArray::number(version);
            rec._etag = "v#" + rec._fileId;
            return rec;
        };
        for (int i = 0; i < count; ++i)
            QVERIFY(db.setFileRecord(versioned(i, i)));
        QVERIFY(db.commit(QStringLiteral("filled"), true));

        std::atomic<bool> stop { false };
        // The reader only counts failures. QVERIFY returns from the function it stands in, so
        // inside the lambda it would end the reader without stopping the test.
        std::atomic<int> failures { 0 };
        std::atomic<int> reads { 0 };
        std::thread reader([&] {
            int i = 0;
            while (!stop.load()) {
                SyncJournalFileRecord rec;
                // Cuts the ETag after "#" and compares the rest with the file id.
                if (!db.getFileRecord(recordPath(i % count), &rec) || !rec.isValid()
                    || rec._fileId != rec._etag.mid(rec._etag.indexOf('#') + 1))
                    ++failures;
                // Now and then the whole table is read, which takes longer and so overlaps more of
                // the writes. No rewrite removes a record, so there must be at least count of them
                // at any time.
                if (i % 500 == 0) {
                    bool ok = false;
                    if (db.allFileRecords(&ok).size() < count || !ok)
                        ++failures;
                }
                ++reads;
                ++i;
            }
        });
        // Rewrite every record a few times, with commits in between, while the reader runs.
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < count; ++i) {
                // Each round uses a fresh range of versions: round 0 writes 2000 to 3999, round 4
                // writes 10000 to 11999. No version comes twice, so a mix of old and new cannot
                // match by chance.
                QVERIFY(db.setFileRecord(versioned(i, (round + 1) * count + i)));
                if (i % 400 == 0)
                    db.commit(QStringLiteral("step"), true);
            }
            // Another kind of write between the rounds. It changes inodes only and leaves the
            // pairing of id and ETag intact.
            db.avoidRenamesOnNextSync(QStringLiteral("dir1"));
        }
        db.commit(QStringLiteral("done"));
        // The writer may be done before the reader has got far. Waiting for 1000 reads keeps the
        // test from passing without having read much.
        while (reads.load() < 1000)
            QThread::yieldCurrentThread();
        stop = true;
        // The reader uses the journal and the counters on this stack, so it must have ended before
        // they are looked at and destroyed.
        reader.join();
        QCOMPARE(failures.load(), 0);
    }

    void testMakeDbName()
    {
        const QUrl url(QStringLiteral("https://cloud.example.org/sub"));
        const QString name = SyncJournalDb::makeDbName(url, QStringLiteral("/Photos"), QStringLiteral("alice"));
        // Stable across versions: a changed name would lose every folder's journal.
        QCOMPARE(name, QStringLiteral(".sync_848ba265cfaf.db"));
        // A slash at the end of the server address makes no difference to the name.
        QCOMPARE(SyncJournalDb::makeDbName(QUrl(QStringLiteral("https://cloud.example.org/sub/")),
                     QStringLiteral("/Photos"), QStringLiteral("alice")),
            name);
        // User and remote folder both go into the name, so two accounts or two folders of one
        // server do not share a journal.
        QVERIFY(SyncJournalDb::makeDbName(url, QStringLiteral("/Photos"), QStringLiteral("bob")) != name);
        QVERIFY(SyncJournalDb::makeDbName(url, QStringLiteral("/Other"), QStringLiteral("alice")) != name);
        // Fixes the name for a user outside ASCII as well, where a change of text encoding would
        // give another result.
        QCOMPARE(SyncJournalDb::makeDbName(
                     QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("/"), QString::fromUtf8("jörg")),
            QStringLiteral(".sync_a77970b00637.db"));
    }

    void testMaybeMigrateDb()
    {
        QTemporaryDir folder;
        const QString newPath = folder.filePath(QStringLiteral(".sync_0123456789ab.db"));
        const QString oldPath = folder.filePath(QStringLiteral("._sync_0123456789ab.db"));
        {
            // A real journal under the older name; the scope closes it before the move.
            SyncJournalDb old(oldPath);
            QVERIFY(old.setFileRecord(makeRecord("kept")));
        }
        QVERIFY(TestUtils::writeFile(oldPath + QStringLiteral("-shm"), "shm"));
        // An older name of the same folder that must stay where it is, since a newer one wins.
        QVERIFY(TestUtils::writeFile(folder.filePath(QStringLiteral(".trevl_journal.db")), "older"));

        QVERIFY(SyncJournalDb::maybeMigrateDb(folder.path(), newPath));
        QVERIFY(!QFile::exists(oldPath));
        QVERIFY(!QFile::exists(oldPath + QStringLiteral("-shm")));
        QCOMPARE(TestUtils::readFile(newPath + QStringLiteral("-shm")), QByteArray("shm"));
        QVERIFY(QFile::exists(folder.filePath(QStringLiteral(".trevl_journal.db"))));
        // The text is no real shared-memory file, so it is taken away before the moved journal is
        // opened.
        QFile::remove(newPath + QStringLiteral("-shm"));
        {
            SyncJournalDb db(newPath);
            SyncJournalFileRecord rec;
            QVERIFY(db.getFileRecord(QByteArray("kept"), &rec));
            QVERIFY(rec.isValid());
        }

        // The new file exists: nothing moves.
        QVERIFY(TestUtils::writeFile(oldPath, "again"));
        // Having nothing to do counts as success, and an existing journal is not overwritten by
        // one with an older name.
        QVERIFY(SyncJournalDb::maybeMigrateDb(folder.path(), newPath));
        QVERIFY(QFile::exists(oldPath));
        QFile::remove(oldPath);

        // The oldest name is used when it is the only one.
        QFile::remove(newPath);
        // Both other names are gone by now, so the search reaches the last one. Its text shows
        // which file was moved.
        QVERIFY(SyncJournalDb::maybeMigrateDb(folder.path(), newPath));
        QCOMPARE(TestUtils::readFile(newPath), QByteArray("older"));
    }

    void testMaybeMigrateDbIgnoresLinks()
    {
        QTemporaryDir folder;
        QTemporaryDir elsewhere;
        const QString outside = elsewhere.filePath(QStringLiteral("secret"));
        QVERIFY(TestUtils::writeFile(outside, "not a journal"));
        QVERIFY(QFile::link(outside, folder.filePath(QStringLiteral(".trevl_journal.db"))));
        const QString newPath = folder.filePath(QStringLiteral(".sync_0123456789ab.db"));
        // The link is passed over as if no old journal existed: the call succeeds, no new file
        // appears, and the file outside keeps its content.
        QVERIFY(SyncJournalDb::maybeMigrateDb(folder.path(), newPath));
        QVERIFY(!QFileInfo::exists(newPath));
        QCOMPARE(TestUtils::readFile(outside), QByteArray("not a journal"));
    }

    void testFailedCleanupRemovesNothing()
    {
        SyncJournalDb db(dbPath());
        for (const char *p : { "a", "a/b", "c" })
            QVERIFY(db.setFileRecord(makeRecord(p)));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral(".a.~part");
        info._valid = true;
        db.setDownloadInfo(QStringLiteral("a"), info);

        // Another process holds the write lock past the busy time-out: every write fails.
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(dbPath()).constData(), &other), SQLITE_OK);
        // IMMEDIATE takes the write lock at once and not at the first change. Reading stays
        // possible in WAL mode, so it is the writes that fail here.
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // Both sets are empty, so a cleanup that worked would have removed all three records.
        QVERIFY(!db.postSyncCleanup({}, {}));
        // Nothing handed out for deletion while the records could not be removed.
        QVERIFY(db.getAndDeleteStaleDownloadInfos({}).isEmpty());
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);

        // All rows must still be there, including the download entry: a partly done cleanup would
        // be worse than none.
        QCOMPARE(storedPaths(db), (QByteArrayList { "a", "a/b", "c" }));
        QCOMPARE(db.downloadInfoCount(), 1);
        // Once the lock is gone the same journal cleans up normally, without having to be
        // reopened.
        QVERIFY(db.postSyncCleanup({ QStringLiteral("c") }, {}));
        QCOMPARE(storedPaths(db), QByteArrayList { "c" });
    }

    void testKilledInLargeTransaction()
    {
        QProcess child;
        // Starts this same program again; main() sees the argument and runs the writer instead of
        // the tests.
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--killed-writer"), dbPath() });
        // Passes the child's error output through to the test log, while its standard output stays
        // readable here for the "ready" line.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start();
        QVERIFY(child.waitForStarted(30000));
        QByteArray out;
        // Output may arrive in pieces, so it is collected until the whole line is there. The wait
        // is long because 150000 records are written first.
        while (!out.contains("ready\n")) {
            if (!child.waitForReadyRead(120000))
                QFAIL("the writer never got into its large transaction");
            out += child.readAllStandardOutput();
        }
        // The uncommitted pages must already be on disk, or the kill proves nothing.
        QVERIFY(QFileInfo(dbPath() + QStringLiteral("-wal")).size() > 4 * 1024 * 1024);
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(30000));
        // Shows that the child died from the kill and did not return by itself with an error code.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Opening recovers from the log left behind. SQLite ignores everything in it after the
        // last commit, however many pages were written.
        SyncJournalDb db(dbPath());
        QVERIFY(db.isConnected());
        bool ok = false;
        const auto records = db.allFileRecords(&ok);
        QVERIFY(ok);
        // Exactly the first batch: none of the uncommitted records, and number 7 is back although
        // it was deleted.
        QCOMPARE(records.size(), 100);
        for (const auto &rec : records) {
            QVERIFY(rec._path.startsWith("committed/"));
            // A full comparison, so an ETag still reading "overwritten" would be noticed.
            QCOMPARE(rec, makeRecord(rec._path));
        }
        // The journal is usable again.
        QVERIFY(db.setFileRecord(makeRecord("after")));
    }
};

// Written out in place of the Qt Test macro because of the child mode. That branch comes before
// the application object and Qt Test's own argument parsing, which does not know the option; all
// other arguments go on to Qt Test.
int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--killed-writer") == 0)
        return runKilledWriter(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestSyncJournalDb tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_syncjournaldb.moc"
