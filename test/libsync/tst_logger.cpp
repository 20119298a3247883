/*
 * Exercises the process-wide Logger through its public setters and checks what comes out: files in
 * a log directory, emitted signals and the state of Qt logging categories. The rotation tests set
 * the directory, call enterNextLogFile, send a message with qInfo and read the resulting file
 * back. Because the logger is one shared object, its settings are put back before and after each
 * test, and each test works in its own temporary directory. Directory and expiry have to be set
 * before the rotation that uses them. The program entry clears an environment variable before Qt
 * starts up.
 */
#include "configfile.h"
#include "logger.h"
#include "testutils.h"

#include <QTextCodec>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace Brelo;

// The QtInfoMsg threshold leaves debug off and info on by default. debugRules uses this category
// to check that switching the logger to debug leaves debug off here.
Q_LOGGING_CATEGORY(lcPrefixedForTest, "pellarin.sync.engine", QtInfoMsg)

namespace {

// Sets access and modification time to now minus the given seconds, in whole seconds. Call it
// after the last write to the file, since a write would bring the time back to now. A failing
// QVERIFY records the failure but returns only from this helper, so the calling test runs on.
void setAge(const QString &path, qint64 seconds)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - seconds;
    struct timeval times[2] = { { when, 0 }, { when, 0 } };
    QVERIFY(::utimes(QFile::encodeName(path).constData(), times) == 0);
}

QStringList logFiles(const QString &dir)
{
    // QDir::System adds dangling symlinks and special files, which QDir::Files alone would hide.
    // Directories stay out, and a folder that does not exist gives an empty list.
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::System, QDir::Name);
    return names;
}

}

class TestLogger : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Borrowed from Logger::instance() and not deleted here. initTestCase sets it before the first
    // init() runs, so reset() can rely on it.
    Logger *_logger = nullptr;

    // Brings the shared logger back to no file, no directory, no expiry and no debug. The
    // temporary folder mode goes first because switching it off rotates once more, as
    // temporaryFolderIsPrivate shows; the calls after it then clear file and directory for good.
    void reset()
    {
        _logger->disableTemporaryFolderLogDir();
        _logger->setLogFile(QString());
        _logger->setLogDir(QString());
        _logger->setLogExpire(0);
        _logger->setLogFlush(false);
        _logger->setLogWindowActivated(false);
        _logger->setLogDebug(false);
    }

private slots:
    void initTestCase() { _logger = Logger::instance(); }

    void init()
    {
        // The new directory is made before the old one is deleted from disk, so the two never
        // share a path.
        _dir.reset(new QTemporaryDir);
        QVERIFY(_dir->isValid());
        reset();
    }

    // QtTest calls this after failed tests too, so the log file is closed while its directory
    // still exists. The directory itself stays until the next init() replaces it.
    void cleanup() { reset(); }

    void rotationPicksNextNumber_data()
    {
        // The rule behind the rows: the new number is one above the highest number found, or 0 if
        // no name carries one.
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QStringList() << "obriskpro.log.0";
        // The numbers found are 0, 3, 12 and 5, so the next is 13. They compare as numbers: as
        // text, 5 would beat 12 and give 6. The name ending in abc has no number and is passed
        // over.
        QTest::newRow("mixed names") << QStringList(
            { "obriskpro.log.0", "obriskpro.log.3", "obriskpro.log.12", "obriskpro.log.5.gz", "obriskpro.log.abc" })
                                     << "obriskpro.log.13";
        // Text after the digits does not matter, so 5.gz counts as 5 and the next number is 6.
        QTest::newRow("suffix counts") << QStringList({ "obriskpro.log.5.gz", "obriskpro.log.abc" })
                                       << "obriskpro.log.6";
        QTest::newRow("dash suffix") << QStringList({ "obriskpro.log.7-old" }) << "obriskpro.log.8";
        QTest::newRow("bare name") << QStringList({ "obriskpro.log" }) << "obriskpro.log.0";
        // Counting is case-sensitive: if this name counted, the result would be 41.
        QTest::newRow("other letter case") << QStringList({ "OBRISKPRO.LOG.40" }) << "obriskpro.log.0";
        // The prefix has to start the name; a match further in would give 10.
        QTest::newRow("other prefix") << QStringList({ "xobriskpro.log.9" }) << "obriskpro.log.0";
    }

    void rotationPicksNextNumber()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        const QString logDir = _dir->filePath("logs");
        for (const auto &name : present)
            QVERIFY(TestUtils::writeFile(logDir + "/" + name, "old\n"));

        _logger->setLogDir(logDir);
        // Setting the directory creates no file by itself, so the rotation has to be asked for. In
        // the "empty" row the logs directory does not exist yet and is made by this call.
        _logger->enterNextLogFile();
        QVERIFY(_logger->isLoggingToFile());
        qInfo("first line after rotation");
        // An empty name closes the log, so the file is complete before it is read and later
        // messages no longer land in it.
        _logger->setLogFile(QString());

        const QByteArray written = TestUtils::readFile(logDir + "/" + expected);
        // The tab before and the newline after show that the message is the last field of the line
        // and ends it.
        QVERIFY(written.contains("\tfirst line after rotation\n"));
        for (const auto &name : present)
            QCOMPARE(TestUtils::readFile(logDir + "/" + name), QByteArray("old\n"));
        // Exactly one file is added. Together with the loop above, this shows that rotation
        // neither renames, removes nor overwrites existing files.
        QCOMPARE(logFiles(logDir).size(), present.size() + 1);
    }

    void rotationSkipsDirectories()
    {
        const QString logDir = _dir->filePath("logs");
        // A directory with a matching name is not counted: the new file gets 0, not 51.
        QVERIFY(QDir().mkpath(logDir + "/obriskpro.log.50"));
        _logger->setLogDir(logDir);
        _logger->enterNextLogFile();
        QVERIFY(QFile::exists(logDir + "/obriskpro.log.0"));
    }

    void rotationCreatesDirectory()
    {
        // None of the three levels exists yet, so the rotation has to create the parents as well.
        const QString logDir = _dir->filePath("a/b/logs");
        _logger->setLogDir(logDir);
        _logger->enterNextLogFile();
        QVERIFY(_logger->isLoggingToFile());
        QVERIFY(QFile::exists(logDir + "/obriskpro.log.0"));
    }

    void expiry_data()
    {
        // An expiry of 0 hours means that nothing expires. The test also adds a fresh file
        // numbered 2, so the next number is at least 3 in every row.
        QTest::addColumn<int>("expireHours");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("ageSeconds");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("next");
        QTest::newRow("no expiry keeps old files")
            << 0 << "obriskpro.log.9" << qint64(3600 * 24 * 30) << false << "obriskpro.log.10";
        // The age is 14401 seconds against a limit of 14400. The file goes, yet its 9 still
        // counts, so the next number is 10.
        QTest::newRow("just expired") << 4 << "obriskpro.log.9" << qint64(4 * 3600 + 1) << true << "obriskpro.log.10";
        // One minute below the limit, which leaves room for the time the test itself takes.
        QTest::newRow("not yet expired") << 4 << "obriskpro.log.9" << qint64(3 * 3600 + 59 * 60) << false
                                         << "obriskpro.log.10";
        // Expiry does not need a number in the name. Only the fresh file's 2 counts here, so the
        // next is 3.
        QTest::newRow("non-counting name expires")
            << 4 << "obriskpro.log.abc" << qint64(5 * 3600) << true << "obriskpro.log.3";
        // Expiry ignores letter case while counting does not. If the 7 counted, the next number
        // would be 8 instead of 3.
        QTest::newRow("other case expires, never counts")
            << 4 << "OBRISKPRO.LOG.7" << qint64(5 * 3600) << true << "obriskpro.log.3";
    }

    void expiry()
    {
        QFETCH(int, expireHours);
        QFETCH(QString, name);
        QFETCH(qint64, ageSeconds);
        QFETCH(bool, deleted);
        QFETCH(QString, next);
        const QString logDir = _dir->filePath("logs");
        const QString path = logDir + "/" + name;
        QVERIFY(TestUtils::writeFile(path, "old\n"));
        // This has to follow the write, which would otherwise reset the modification time.
        setAge(path, ageSeconds);
        // Not backdated, so it must survive each row and show that expiry looks at age and not
        // just at names.
        const QString fresh = logDir + "/obriskpro.log.2";
        QVERIFY(TestUtils::writeFile(fresh, "fresh\n"));

        _logger->setLogExpire(expireHours);
        _logger->setLogDir(logDir);
        // Old files are removed as part of the rotation, so the expiry and the directory must be
        // in place by now.
        _logger->enterNextLogFile();
        QCOMPARE(QFile::exists(path), !deleted);
        QVERIFY(QFile::exists(fresh));
        // A deleted file's number still counts.
        QVERIFY2(QFile::exists(logDir + "/" + next), qPrintable(logFiles(logDir).join(',')));
    }

    void noLogDirKeepsOutput()
    {
        const QString file = _dir->filePath("single.log");
        _logger->setLogFile(file);
        // Without a log directory there is nothing to rotate into, so the call must leave the
        // single file open and in use.
        _logger->enterNextLogFile();
        qInfo("still here");
        QVERIFY(_logger->isLoggingToFile());
        // The file is read while the log is still open and with log flushing off, so the line must
        // be visible without a close.
        QVERIFY(TestUtils::readFile(file).contains("still here"));
    }

    void setLogFileTruncatesAndCloses()
    {
        const QString file = _dir->filePath("x.log");
        QVERIFY(TestUtils::writeFile(file, "previous content\n"));
        _logger->setLogFile(file);
        QVERIFY(_logger->isLoggingToFile());
        QVERIFY(!_logger->isNoop());
        qInfo("new content");
        _logger->setLogFile(QString());
        QVERIFY(!_logger->isLoggingToFile());
        // With neither a file nor the log window active, the logger counts as idle; either one
        // alone is enough to end that, as logWindowGetsLinesWithoutFile shows for the window.
        QVERIFY(_logger->isNoop());
        qInfo("dropped");
        const QByteArray text = TestUtils::readFile(file);
        QVERIFY(!text.contains("previous content"));
        QVERIFY(text.contains("new content"));
        QVERIFY(!text.contains("dropped"));

        // A new log file is readable by its owner only.
        const QString created = _dir->filePath("new.log");
        _logger->setLogFile(created);
        // The mask keeps only the read bits of group and others, and both must be clear on a file
        // that the logger has just created.
        QCOMPARE(QFileInfo(created).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    void standardOutput()
    {
        // A single dash selects standard output, which counts as logging to a file until the name
        // is cleared.
        _logger->setLogFile("-");
        QVERIFY(_logger->isLoggingToFile());
        _logger->setLogFile(QString());
        QVERIFY(!_logger->isLoggingToFile());
    }

    void unwritableFileTellsUser()
    {
        // The spy has to exist before setLogFile, because the signal is emitted during that call
        // and not later from the event loop.
        QSignalSpy spy(_logger, &Logger::guiMessage);
        // The parent folders are missing. Unlike a rotation, setLogFile does not create them, so
        // opening fails and the user gets one message.
        const QString name = _dir->filePath("missing/dir/file.log");
        _logger->setLogFile(name);
        QVERIFY(!_logger->isLoggingToFile());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("Error"));
        QVERIFY(spy.at(0).at(1).toString().contains("File '" + name + "'<br/>cannot be opened for writing."));
    }

    void symlinkIsNotFollowed()
    {
        const QString logDir = _dir->filePath("logs");
        const QString victim = _dir->filePath("victim.txt");
        QVERIFY(TestUtils::writeFile(victim, "precious\n"));
        QVERIFY(QDir().mkpath(logDir));
        QVERIFY(QFile::link(victim, logDir + "/obriskpro.log.0"));
        // The link's number counts, so the rotation moves past it.
        _logger->setLogDir(logDir);
        _logger->enterNextLogFile();
        QVERIFY(QFile::exists(logDir + "/obriskpro.log.1"));

        QSignalSpy spy(_logger, &Logger::guiMessage);
        // Naming the link directly must fail with one message. The file opened by the rotation is
        // closed as well, so no log is left open.
        _logger->setLogFile(logDir + "/obriskpro.log.0");
        QCOMPARE(spy.count(), 1);
        QVERIFY(!_logger->isLoggingToFile());
        qInfo("must not reach the victim");
        // The target must be neither truncated by the open nor extended by the message sent after
        // it.
        QCOMPARE(TestUtils::readFile(victim), QByteArray("precious\n"));
    }

    void logWindowGetsLinesWithoutFile()
    {
        QSignalSpy spy(_logger, &Logger::logWindowLog);
        qInfo("nobody listens");
        QCOMPARE(spy.count(), 0);

        _logger->setLogWindowActivated(true);
        QVERIFY(!_logger->isNoop());
        qInfo("for the window");
        QCOMPARE(spy.count(), 1);
        const QString line = spy.at(0).at(0).toString();
        QVERIFY2(line.startsWith("[") && line.endsWith(" \tfor the window"), qPrintable(line));
        // The function name comes from Qt's message context, which Qt leaves out of release builds
        // unless QT_MESSAGELOGCONTEXT is defined.
        QVERIFY2(line.contains("logWindowGetsLinesWithoutFile"), qPrintable(line));

        // A null function name must give an empty field, so only the bracket, the space and the
        // tab come before the message.
        QMessageLogger(nullptr, 0, nullptr).info("no function");
        QCOMPARE(spy.last().at(0).toString(), QStringLiteral("[ \tno function"));
    }

    void entryFormat()
    {
        QSignalSpy spy(_logger, &Logger::logWindowLog);
        _logger->setLogWindowActivated(true);
        Log entry;
        // Single-digit parts show the zero padding: 7 March, 9:08:07 and 65 ms become "03-07
        // 09:08:07:065". The year is not printed.
        entry.timeStamp = QDateTime(QDate(2024, 3, 7), QTime(9, 8, 7, 65));
        entry.message = "hello";
        _logger->log(entry);
        const QString line = spy.last().at(0).toString();
        QVERIFY2(QRegularExpression("^03-07 09:08:07:065 0x[0-9a-f]+ hello$").match(line).hasMatch(), qPrintable(line));
        // lothraLog takes its own time stamp, so only the shape of the line can be checked.
        _logger->lothraLog("stamped");
        QVERIFY(QRegularExpression("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} 0x[0-9a-f]+ stamped$")
                    .match(spy.last().at(0).toString())
                    .hasMatch());
    }

    void utf8WhateverTheLocale()
    {
        QTextCodec *previous = QTextCodec::codecForLocale();
        // ISO-8859-1 has no Chinese characters and no check mark, so text written through the
        // locale codec would lose them.
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
        const QString file = _dir->filePath("utf8.log");
        _logger->setLogFile(file);
        qInfo("%s", QString::fromUtf8("Grüße 密码 ✓").toUtf8().constData());
        _logger->setLogFile(QString());
        // The codec is process-wide. It is put back before the check, since a failing QVERIFY
        // returns at once and would leave it changed for later tests.
        QTextCodec::setCodecForLocale(previous);
        QVERIFY(TestUtils::readFile(file).contains(QString::fromUtf8("Grüße 密码 ✓").toUtf8()));
    }

    void linesFromThreadsNeverInterleave()
    {
        const QString file = _dir->filePath("threads.log");
        _logger->setLogFile(file);
        _logger->setLogFlush(true);
        constexpr int threads = 8;
        constexpr int lines = 2000;
        // Long lines make it more likely that unprotected writes from several threads would mix.
        const QByteArray filler(400, 'x');
        std::vector<std::unique_ptr<QThread>> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop changes it. The filler is
            // shared by reference and must outlive the threads, which are waited for below.
            workers.emplace_back(QThread::create([t, &filler] {
                for (int i = 0; i < lines; ++i)
                    qInfo("T%d L%d %s end", t, i, filler.constData());
            }));
        }
        for (auto &w : workers)
            w->start();
        for (auto &w : workers)
            QVERIFY(w->wait(120000));
        _logger->setLogFile(QString());

        const QList<QByteArray> written = TestUtils::readFile(file).split('\n');
        // 8 threads with 2000 lines each give 16000 lines, plus the empty piece that split()
        // returns after the last newline.
        QCOMPARE(written.size(), threads * lines + 1);
        QVERIFY(written.last().isEmpty());
        const QRegularExpression rx("^\\[\\S.* \\tT(\\d) L(\\d+) x{400} end$");
        // Holds the line number expected next from each thread, so a lost, repeated or swapped
        // line shows up at once.
        QVector<int> nextLine(threads, 0);
        for (int i = 0; i < written.size() - 1; ++i) {
            const auto m = rx.match(QString::fromUtf8(written.at(i)));
            QVERIFY2(m.hasMatch(), written.at(i).left(200).constData());
            const int t = m.captured(1).toInt();
            // Each thread's lines arrive whole and in its own order.
            QCOMPARE(m.captured(2).toInt(), nextLine[t]);
            ++nextLine[t];
        }
    }

    void debugRules()
    {
        QVERIFY(!lcConfigFile().isDebugEnabled());
        _logger->setLogDebug(true);
        QVERIFY(_logger->logDebug());
        QVERIFY(lcConfigFile().isDebugEnabled());
        // The debug switch reaches the program's own category above but not this one, whose info
        // level stays on.
        QVERIFY(!lcPrefixedForTest().isDebugEnabled());
        QVERIFY(lcPrefixedForTest().isInfoEnabled());
        _logger->setLogDebug(false);
        QVERIFY(!_logger->logDebug());
        QVERIFY(!lcConfigFile().isDebugEnabled());
    }

    void temporaryFolderIsPrivate()
    {
        const QString runtime = _dir->filePath("run");
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        TestUtils::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = _logger->temporaryFolderLogDirPath();
        QCOMPARE(path, runtime + "/ObriskPro-logdir");

        _logger->setupTemporaryFolderLogDir();
        QVERIFY(_logger->logDebug());
        struct stat st;
        // lstat looks at the folder itself; stat would follow a link and report on its target.
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
        _logger->enterNextLogFile();
        qInfo("into the temporary folder");
        QVERIFY(TestUtils::readFile(path + "/obriskpro.log.0").contains("into the temporary folder"));

        // Old files there expire after four hours; switching off rotates once more, then stops.
        QVERIFY(TestUtils::writeFile(path + "/obriskpro.log.old", "x"));
        setAge(path + "/obriskpro.log.old", 5 * 3600);
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(!QFile::exists(path + "/obriskpro.log.old"));
        QVERIFY(QFile::exists(path + "/obriskpro.log.1"));
        // The last rotation leaves file number 1 behind, but the logger must not keep it open.
        QVERIFY(!_logger->isLoggingToFile());
        QVERIFY(!_logger->logDebug());
    }

    void temporaryFolderRefusesForeignOrLinked_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symlink") << "symlink";
        QTest::newRow("other owner") << "owner";
        QTest::newRow("open mode") << "mode";
    }

    void temporaryFolderRefusesForeignOrLinked()
    {
        QFETCH(QString, kind);
        const QString runtime = _dir->filePath("run");
        QVERIFY(QDir().mkpath(runtime));
        TestUtils::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = _logger->temporaryFolderLogDirPath();
        const QByteArray native = QFile::encodeName(path);
        bool refused = true;
        if (kind == "symlink") {
            QVERIFY(QDir().mkpath(_dir->filePath("elsewhere")));
            // The target is an existing folder, so following the link would work without any
            // error. The list check at the end shows that nothing was written there.
            QVERIFY(QFile::link(_dir->filePath("elsewhere"), path));
        } else if (kind == "owner") {
            QVERIFY(::mkdir(native.constData(), 0700) == 0);
            // A process that may change owners can usually write to the folder regardless, so the
            // refusal has to come from a check of the owner and not from a failed write.
            if (::chown(native.constData(), 4242, 4242) != 0)
                QSKIP("changing the owner needs root");
        } else {
            // Our own folder with a wide mode is narrowed, not refused.
            QVERIFY(::mkdir(native.constData(), 0700) == 0);
            // Set separately because mkdir applies the umask and could drop some of the bits.
            QVERIFY(::chmod(native.constData(), 0777) == 0);
            refused = false;
        }
        _logger->setupTemporaryFolderLogDir();
        // setupTemporaryFolderLogDir is judged by its effects: debug goes on only if the folder
        // was accepted, and a later rotation then has a directory to write to.
        QCOMPARE(_logger->logDebug(), !refused);
        _logger->enterNextLogFile();
        QCOMPARE(_logger->isLoggingToFile(), !refused);
        if (!refused) {
            struct stat st;
            QVERIFY(::lstat(native.constData(), &st) == 0);
            QCOMPARE(int(st.st_mode & 0777), 0700);
        } else {
            QVERIFY(logFiles(_dir->filePath("elsewhere")).isEmpty());
        }
    }

    void temporaryFolderWithoutRuntimeDirUsesCache()
    {
        TestUtils::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", QByteArray());
        const QString cache = _dir->filePath("cache");
        TestUtils::ScopedEnv cacheEnv("XDG_CACHE_HOME", QFile::encodeName(cache));
        const QString path = _logger->temporaryFolderLogDirPath();
        QCOMPARE(path, cache + "/ObriskPro-logdir");
        // The test's own directory usually lies below the temporary path too, so this rules out
        // only a program folder placed directly in it.
        QVERIFY(!path.startsWith(QDir::tempPath() + "/ObriskPro"));
    }

    void disableWithoutSetupDoesNothing()
    {
        const QString logDir = _dir->filePath("logs");
        QVERIFY(QDir().mkpath(logDir));
        _logger->setLogDir(logDir);
        // The temporary folder mode was never on, so this must not rotate; if it did, a file
        // numbered 0 would appear in the directory.
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(logFiles(logDir).isEmpty());
    }

    void guiRelays()
    {
        // Three spies on three signals show that each relay emits its own signal once, with title
        // and message in that order.
        QSignalSpy guiLog(_logger, &Logger::guiLog);
        QSignalSpy optional(_logger, &Logger::optionalGuiLog);
        QSignalSpy message(_logger, &Logger::guiMessage);
        _logger->postGuiLog("t1", "m1");
        _logger->postOptionalGuiLog("t2", "m2");
        _logger->postGuiMessage("t3", "m3");
        QCOMPARE(guiLog.count(), 1);
        QCOMPARE(optional.count(), 1);
        QCOMPARE(message.count(), 1);
        QCOMPARE(guiLog.at(0), QVariantList({ "t1", "m1" }));
        QCOMPARE(optional.at(0), QVariantList({ "t2", "m2" }));
        QCOMPARE(message.at(0), QVariantList({ "t3", "m3" }));
    }
};

// Written out in place of a QTEST macro so that the environment can be changed before the
// application object exists.
int main(int argc, char **argv)
{
    // The test runner switches debug output off by environment, which would override the logger's rules.
    qunsetenv("QT_LOGGING_RULES");
    QCoreApplication app(argc, argv);
    TestLogger tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_logger.moc"
