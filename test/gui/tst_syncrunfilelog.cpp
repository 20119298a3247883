// The per-folder sync run log: item lines, file layout, the choice of the file by its first
// line, and rotation.

#include "syncrunfilelog.h"
#include "testutils.h"

#include <QtTest>

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace Brelo;

namespace {

class TestableRunLog : public SyncRunFileLog {
public:
    using SyncRunFileLog::logFilePath;
};

QStringList linesOf(const QString &path)
{
    QString text = QString::fromUtf8(TestUtils::readFile(path));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

const char header[] = "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | "
                      "errorString | http result code | other size | other modtime | other etag | other fileId | "
                      "other instruction";

}

class TestSyncRunFileLog : public QObject {
    Q_OBJECT

    QTemporaryDir _data;
    QString _logDir;

    QString logFile(const QString &name) const { return _logDir + QLatin1Char('/') + name; }

    void clearLogDir()
    {
        QDir(_logDir).removeRecursively();
        QDir().mkpath(_logDir);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_data.isValid());
        qputenv("XDG_DATA_HOME", _data.path().toUtf8());
        _logDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(_logDir.startsWith(_data.path()));
    }

    void init() { clearLogDir(); }

    void itemLine_data()
    {
        QTest::addColumn<SyncFileItemPtr>("item");
        QTest::addColumn<QString>("expected"); // empty: no line

        auto make = [](const QString &file, trevl_instructions_e inst, SyncFileItem::Direction dir) {
            SyncFileItemPtr item(new SyncFileItem);
            item->_file = file;
            item->_instruction = inst;
            item->_direction = dir;
            item->_modtime = 1700000000;
            item->setEtag("\"e1\"");
            item->_size = 1234;
            item->setFileId("00000042oc");
            item->_status = SyncFileItem::Succeeded;
            item->_httpErrorCode = 201;
            item->setPreviousSize(1000);
            item->setPreviousModtime(1600000000);
            item->setResponseTimeStamp("Sat, 26 Dec 2026 19:51:22 GMT");
            return item;
        };

        QTest::newRow("upload")
            << make(QStringLiteral("a/b.txt"), INST_NEW, SyncFileItem::Up)
            << "19:51:22||a/b.txt|INST_NEW|Up|1700000000|\"e1\"|1234|00000042oc|4||201|1000|1600000000||||";

        SyncFileItemPtr rename = make(QStringLiteral("old.txt"), INST_RENAME, SyncFileItem::Down);
        rename->setRenameTarget(QStringLiteral("new.txt"));
        QTest::newRow("rename")
            << rename
            << "19:51:22||old.txt -> new.txt|INST_RENAME|Down|1700000000|\"e1\"|1234|00000042oc|4||201|"
               "1000|1600000000||||";

        SyncFileItemPtr shortStamp = make(QStringLiteral("x"), INST_SYNC, SyncFileItem::Down);
        shortStamp->setResponseTimeStamp("12:34");
        QTest::newRow("short time stamp kept")
            << shortStamp << "12:34||x|INST_SYNC|Down|1700000000|\"e1\"|1234|00000042oc|4||201|1000|1600000000||||";

        SyncFileItemPtr noMatch = make(QStringLiteral("x"), INST_SYNC, SyncFileItem::Down);
        noMatch->setResponseTimeStamp(QByteArray("no time here\0tail", 17));
        QTest::newRow("stamp without time, cut at NUL")
            << noMatch << "no time here||x|INST_SYNC|Down|1700000000|\"e1\"|1234|00000042oc|4||201|1000|1600000000||||";

        SyncFileItemPtr oddStamp = make(QStringLiteral("x"), INST_SYNC, SyncFileItem::Down);
        oddStamp->setResponseTimeStamp("1:2:3 x123:45:678 09:10:11");
        QTest::newRow("first clock time inside other digits")
            << oddStamp << "23:45:67||x|INST_SYNC|Down|1700000000|\"e1\"|1234|00000042oc|4||201|1000|1600000000||||";

        SyncFileItemPtr failed = make(QStringLiteral("f"), INST_REMOVE, SyncFileItem::Up);
        failed->setResponseTimeStamp(QByteArray());
        failed->_status = SyncFileItem::SoftFailure;
        failed->setErrorString(QStringLiteral("Server replied \"423 Locked\""));
        failed->_httpErrorCode = 423;
        QTest::newRow("error, no stamp") << failed
                                         << "||f|INST_REMOVE|Up|1700000000|\"e1\"|1234|00000042oc|3|Server replied "
                                            "\"423 Locked\"|423|1000|1600000000||||";

        SyncFileItemPtr unknown = make(QStringLiteral("u"), trevl_instructions_e(3), SyncFileItem::Up);
        QTest::newRow("instruction outside the table")
            << unknown << "19:51:22||u||Up|1700000000|\"e1\"|1234|00000042oc|4||201|1000|1600000000||||";

        SyncFileItemPtr odd = make(QStringLiteral("a|b\nc\\d"), INST_NEW, SyncFileItem::Down);
        odd->setErrorString(QStringLiteral("line one\r\nline|two"));
        odd->setEtag("e|\n");
        QTest::newRow("separators in outside text are escaped")
            << odd
            << "19:51:22||a\\|b\\nc\\\\d|INST_NEW|Down|1700000000|e\\|\\n|1234|00000042oc|4|line "
               "one\\r\\nline\\|two|201|"
               "1000|1600000000||||";

        SyncFileItemPtr wide
            = make(QString::fromUtf8("\xc3\x9c/\xe6\x97\xa5 \xf0\x9f\x98\x80|.txt"), INST_NEW, SyncFileItem::Down);
        wide->setEtag("\"\xc3\xa9\"");
        wide->setFileId("id\xe2\x82\xac");
        wide->setResponseTimeStamp("caf\xe9");
        wide->_modtime = -5;
        wide->setPreviousModtime(-1);
        wide->_size = 0;
        QTest::newRow("text beyond ASCII, negative times")
            << wide
            << QString::fromUtf8("caf\xc3\xa9||\xc3\x9c/\xe6\x97\xa5 \xf0\x9f\x98\x80\\|.txt|INST_NEW|Down|-5|"
                                 "\"\xc3\xa9\"|0|id\xe2\x82\xac|4||201|1000|-1||||");

        SyncFileItemPtr broken = make(QString(QChar(0xd800)) + QStringLiteral("x"), INST_NEW, SyncFileItem::Down);
        broken->setEtag(QByteArray("e\0|tail", 7));
        broken->setFileId("\xff\\");
        broken->setResponseTimeStamp("\xe9t\xe9 09:10:11");
        QTest::newRow("broken text, ids cut at NUL")
            << broken
            << QString::fromUtf8(
                   "09:10:11||?x|INST_NEW|Down|1700000000|e|1234|\xef\xbf\xbd\\\\|4||201|1000|1600000000||||");

        SyncFileItemPtr dirNone = make(QStringLiteral("dir"), INST_NEW, SyncFileItem::None);
        dirNone->_type = SyncFileItem::EntryDirectory;
        QTest::newRow("direction none: no line") << dirNone << QString();
        QTest::newRow("ignored: no line") << make(QStringLiteral("i"), INST_IGNORE, SyncFileItem::Up) << QString();
    }

    void itemLine()
    {
        QFETCH(SyncFileItemPtr, item);
        QFETCH(QString, expected);

        SyncRunFileLog log;
        log.start(QStringLiteral("/home/u/Sync/"));
        log.logItem(*item);
        const QStringList lines = linesOf(logFile(QStringLiteral("Sync_sync.log")));
        QCOMPARE(lines.size(), expected.isEmpty() ? 3 : 4);
        if (!expected.isEmpty()) {
            QCOMPARE(lines.at(3), expected);
            // every field is ended by "|", so one line has exactly 17 unescaped bars
            QCOMPARE(QString(lines.at(3))
                         .remove(QStringLiteral("\\\\"))
                         .remove(QStringLiteral("\\|"))
                         .count(QLatin1Char('|')),
                17);
        }
    }

    void fileLayoutAcrossRuns()
    {
        const QString folder = QStringLiteral("/home/u/Sync/");
        const QString path = logFile(QStringLiteral("Sync_sync.log"));
        SyncRunFileLog log;
        log.start(folder);
        log.logLap(QStringLiteral("Propagation starts"));
        log.finish();
        log.logLap(QStringLiteral("after finish")); // nothing is written once finished
        log.start(folder);
        log.finish();

        const QStringList lines = linesOf(path);
        QCOMPARE(lines.size(), 7);
        QCOMPARE(lines.at(0), folder);
        QCOMPARE(lines.at(1), QLatin1String(header));
        const QString iso = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
        const QRegularExpression started(QStringLiteral("^#=#=#=# Syncrun started ") + iso + QLatin1Char('$'));
        const QRegularExpression lap(QStringLiteral("^#=#=#=#=# Propagation starts ") + iso
            + QStringLiteral(" \\(last step: \\d+ msec, total: \\d+ msec\\)$"));
        const QRegularExpression finished(QStringLiteral("^#=#=#=# Syncrun finished ") + iso
            + QStringLiteral(" \\(last step: \\d+ msec, total: \\d+ msec\\)$"));
        QVERIFY2(started.match(lines.at(2)).hasMatch(), qPrintable(lines.at(2)));
        QVERIFY2(lap.match(lines.at(3)).hasMatch(), qPrintable(lines.at(3)));
        QVERIFY2(finished.match(lines.at(4)).hasMatch(), qPrintable(lines.at(4)));
        QVERIFY2(started.match(lines.at(5)).hasMatch(), qPrintable(lines.at(5)));
        QVERIFY2(finished.match(lines.at(6)).hasMatch(), qPrintable(lines.at(6)));
    }

    // On a new user account not even the data folder's parents exist: the first run makes them.
    void firstRunMakesTheDataFolder()
    {
        QVERIFY(QDir(_data.path()).removeRecursively());
        SyncRunFileLog log;
        log.start(QStringLiteral("/home/u/Sync/"));
        log.finish();
        QCOMPARE(linesOf(logFile(QStringLiteral("Sync_sync.log"))).value(0), QStringLiteral("/home/u/Sync/"));
    }

    void sameNameFoldersGetTheirOwnFiles()
    {
        SyncRunFileLog a, b;
        a.start(QStringLiteral("/a/Sync/"));
        a.finish();
        b.start(QStringLiteral("/b/Sync/"));
        b.finish();
        a.start(QStringLiteral("/a/Sync/"));
        a.finish();
        b.start(QStringLiteral("/b/Sync/"));
        b.finish();

        const QStringList aLines = linesOf(logFile(QStringLiteral("Sync_sync.log")));
        const QStringList bLines = linesOf(logFile(QStringLiteral("b_Sync_sync.log")));
        QCOMPARE(aLines.first(), QStringLiteral("/a/Sync/"));
        QCOMPARE(bLines.first(), QStringLiteral("/b/Sync/"));
        QCOMPARE(aLines.size(), 6);
        QCOMPARE(bLines.size(), 6);
        QCOMPARE(QDir(_logDir).entryList(QDir::Files).size(), 2);
    }

    // Each occupied candidate pushes the choice one step: parents first, then "_1" suffixes.
    void candidateSequence()
    {
        const QString folder = QStringLiteral("/Users/user/Sync/");
        const QStringList expected = { QStringLiteral("Sync_sync.log"), QStringLiteral("user_Sync_sync.log"),
            QStringLiteral("Users_user_Sync_sync.log"), QStringLiteral("_Users_user_Sync_sync.log"),
            QStringLiteral("_Users_user_Sync_1_sync.log"), QStringLiteral("_Users_user_Sync_1_1_sync.log") };
        for (const QString &name : expected) {
            QCOMPARE(TestableRunLog::logFilePath(_logDir, folder), logFile(name));
            QVERIFY(TestUtils::writeFile(logFile(name), "/some/other/folder/\n"));
        }
        // once the folder's own file exists, it is found again
        QVERIFY(TestUtils::writeFile(logFile(expected.at(2)), folder.toUtf8() + "\nmore\n"));
        QCOMPARE(TestableRunLog::logFilePath(_logDir, folder), logFile(expected.at(2)));
    }

    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("exactly 10 MiB is kept") << qint64(10485760) << false;
        QTest::newRow("one byte more rotates") << qint64(10485761) << true;
    }

    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        const QString folder = QStringLiteral("/home/u/Sync/");
        const QString path = logFile(QStringLiteral("Sync_sync.log"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(folder.toUtf8() + "\n");
            QVERIFY(f.resize(size)); // sparse: no 10 MiB written
        }
        QVERIFY(TestUtils::writeFile(path + QStringLiteral(".1"), "older rotation\n"));

        SyncRunFileLog log;
        log.start(folder);
        log.finish();

        if (rotated) {
            QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), size);
            const QStringList lines = linesOf(path);
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines.at(0), folder);
            QCOMPARE(lines.at(1), QLatin1String(header));
        } else {
            QCOMPARE(TestUtils::readFile(path + QStringLiteral(".1")), QByteArray("older rotation\n"));
            QVERIFY(QFileInfo(path).size() > size);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            f.seek(size);
            QVERIFY(f.readAll().startsWith("#=#=#=# Syncrun started "));
        }
    }
};

QTEST_GUILESS_MAIN(TestSyncRunFileLog)
#include "tst_syncrunfilelog.moc"
