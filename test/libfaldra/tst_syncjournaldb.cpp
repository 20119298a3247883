#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <thread>

using namespace Brelo;

namespace {

SyncJournalFileRecord makeRecord(const QByteArray &path, int type = 0)
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._inode = 0x8000000000000001ULL; // beyond SQLite's signed range: stored as its bit pattern
    rec._modtime = 1700000000;
    rec._type = type;
    rec._etag = "etag-" + path;
    rec._fileId = "00000042inst1";
    rec._fileSize = 123456789012LL;
    rec._remotePerm = RemotePermissions(QStringLiteral("WDNVCK"));
    rec._serverHasIgnoredFiles = true;
    rec._checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
    rec._e2eMangledName = "mangled";
    return rec;
}

QByteArray recordPath(int i)
{
    return "dir" + QByteArray::number(i % 100) + "/file" + QByteArray::number(i);
}

// Run as a child process: commits a small batch, then writes a large transaction and waits to be
// killed in the middle of it.
int runKilledWriter(const QString &dbPath)
{
    SyncJournalDb db(dbPath);
    if (!db.isConnected())
        return 2;
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("first"));
    for (int i = 0; i < 100; ++i) {
        auto rec = makeRecord("committed/" + QByteArray::number(i));
        if (!db.setFileRecord(rec))
            return 3;
    }
    db.commit(QStringLiteral("first done"), true);
    // Overwrite the committed records and add many more: enough that pages spill to disk
    // before the commit that never comes.
    for (int i = 0; i < 100; ++i) {
        auto rec = makeRecord("committed/" + QByteArray::number(i));
        rec._etag = "overwritten";
        db.setFileRecord(rec);
    }
    db.deleteFileRecord(QStringLiteral("committed/7"));
    for (int i = 0; i < 60000; ++i)
        db.setFileRecord(makeRecord("uncommitted/" + recordPath(i)));
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write("ready\n");
    out.flush();
    for (;;) {
        for (int i = 0; i < 1000; ++i)
            db.setFileRecord(makeRecord("uncommitted/more" + QByteArray::number(i)));
        QThread::msleep(10);
    }
}

}

class TestSyncJournalDb : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    QString dbPath(const QString &name = QStringLiteral(".sync_test.db")) const { return _dir.filePath(name); }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void init()
    {
        for (const char *suffix : { "", "-wal", "-shm" })
            QFile::remove(dbPath() + QLatin1String(suffix));
    }

    void testConstructionDoesNotOpen()
    {
        SyncJournalDb db(dbPath());
        QVERIFY(!db.exists());
        QCOMPARE(db.databaseFilePath(), QFileInfo(dbPath()).absoluteFilePath());
        QVERIFY(db.isConnected());
        QVERIFY(db.exists());
    }

    void testFileRecordRoundTrip()
    {
        auto rec = makeRecord("a/b/c.txt");
        rec._inode = 0xFFFFFFFF00000001ULL;
        {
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

        QVERIFY(db.getFileRecord(QStringLiteral("a/b/missing"), &read));
        QVERIFY(!read.isValid());
        QVERIFY(db.getFileRecord(QString(), &read));
        QVERIFY(!read.isValid());
    }

    void testAwkwardPaths_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("quote") << QByteArray("it's \"quoted\"");
        QTest::newRow("sql") << QByteArray("x'; DROP TABLE file_record; --");
        QTest::newRow("like wildcards") << QByteArray("100%_done/a_b%c");
        QTest::newRow("unicode") << QString::fromUtf8("Über/日本語/ファイル.txt").toUtf8();
        QTest::newRow("newline") << QByteArray("line\nbreak");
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
        QVERIFY(db.deleteFileRecord(QString::fromUtf8(path), true));
        QVERIFY(db.getFileRecord(QByteArray("other"), &read));
        QVERIFY(read.isValid());
    }

    void testUnsafeRecordPathsRefused_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("absolute") << QByteArray("/etc/passwd");
        QTest::newRow("dotdot") << QByteArray("a/../../b");
        QTest::newRow("nul") << QByteArray("a\0b", 3);
    }
    void testUnsafeRecordPathsRefused()
    {
        QFETCH(QByteArray, path);
        SyncJournalDb db(dbPath());
        QVERIFY(!db.setFileRecord(makeRecord(path)));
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
        meta._checksumHeader.clear();
        meta._etag = "new";
        QVERIFY(db.setFileRecordMetadata(meta));
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("f"), &read));
        QCOMPARE(read._etag, QByteArray("new"));
        QCOMPARE(read._checksumHeader, rec._checksumHeader);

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
        for (const char *p : { "a", "a/x", "a/x/y", "a b", "a-b", "a0", "ab", "b" })
            QVERIFY(db.setFileRecord(makeRecord(p)));
        QVERIFY(db.deleteFileRecord(QStringLiteral("b")));
        QVERIFY(db.deleteFileRecord(QStringLiteral("a/")));
        bool ok = false;
        QCOMPARE(db.allFileRecords(&ok).size(), 6);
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
        QVERIFY(db.exists());
        QVERIFY(!db.isConnected());
        SyncJournalFileRecord rec;
        QVERIFY(!db.getFileRecord(QByteArray("x"), &rec));
        QVERIFY(!db.setFileRecord(makeRecord("x")));
        bool ok = true;
        db.allFileRecords(&ok);
        QVERIFY(!ok);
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
            db.commitIfNeededAndStartNewTransaction(QStringLiteral("fill"));
            for (int i = 0; i < 5000; ++i)
                QVERIFY(db.setFileRecord(makeRecord(recordPath(i))));
            db.close();
        }
        // Checkpointed into the main file on close; now damage pages in the middle.
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.size() > 100000);
        f.seek(f.size() / 2);
        f.write(QByteArray(20000, '\xa5'));
        f.close();
        SyncJournalDb db(dbPath());
        QVERIFY(!db.isConnected());
    }

    void testUnopenablePath()
    {
        SyncJournalDb inMissingDir(_dir.filePath(QStringLiteral("no/such/dir/.sync_x.db")));
        QVERIFY(!inMissingDir.isConnected());
        QVERIFY(!inMissingDir.exists());

        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("adir.db")));
        SyncJournalDb onDir(_dir.filePath(QStringLiteral("adir.db")));
        QVERIFY(!onDir.isConnected());

        // A symbolic link is refused.
        const QString target = dbPath(QStringLiteral("target.db"));
        { SyncJournalDb t(target); QVERIFY(t.isConnected()); }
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
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(dbPath()).constData(), &raw), SQLITE_OK);
        QCOMPARE(sqlite3_exec(raw, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();

        SyncJournalDb db(dbPath());
        QVERIFY(!db.isConnected());
        QVERIFY(!db.setFileRecord(makeRecord("y")));
        db.close();
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    void testSchemaAndWal()
    {
        { SyncJournalDb db(dbPath()); QVERIFY(db.isConnected()); }
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(dbPath()).constData(), &raw), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        QCOMPARE(sqlite3_column_int(st, 0), 1);
        sqlite3_finalize(st);
        sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))), QByteArray("wal"));
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }

    void testCloseCommitsAndReopens()
    {
        SyncJournalDb db(dbPath());
        db.commitIfNeededAndStartNewTransaction(QStringLiteral("start"));
        QVERIFY(db.setFileRecord(makeRecord("in-transaction")));
        db.close();
        // Any later call reopens.
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QByteArray("in-transaction"), &read));
        QVERIFY(read.isValid());
        SyncJournalDb other(dbPath());
        QVERIFY(other.getFileRecord(QByteArray("in-transaction"), &read));
        QVERIFY(read.isValid());
    }

    void testKilledInLargeTransaction()
    {
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--killed-writer"), dbPath() });
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start();
        QVERIFY(child.waitForStarted(30000));
        QByteArray out;
        while (!out.contains("ready\n")) {
            if (!child.waitForReadyRead(120000))
                QFAIL("the writer never got into its large transaction");
            out += child.readAllStandardOutput();
        }
        QVERIFY(QFileInfo(dbPath() + QStringLiteral("-wal")).size() > 0);
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        SyncJournalDb db(dbPath());
        QVERIFY(db.isConnected());
        bool ok = false;
        const auto records = db.allFileRecords(&ok);
        QVERIFY(ok);
        QCOMPARE(records.size(), 100);
        for (const auto &rec : records) {
            QVERIFY(rec._path.startsWith("committed/"));
            QCOMPARE(rec, makeRecord(rec._path));
        }
        // The journal is usable again.
        QVERIFY(db.setFileRecord(makeRecord("after")));
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--killed-writer") == 0)
        return runKilledWriter(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestSyncJournalDb tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_syncjournaldb.moc"
