// The sync driver (bench/syncdriver) end to end against the loopback test server: its exit code
// tells whether the run succeeded, and the run is set up as the program sets up a sync folder
// (server version, exclude lists, hidden files, the "remove all files?" answer).

#include "syncfolderfixture.h"
#include "testserver.h"
#include "testutils.h"

#include <QtTest>

#include <QProcess>
#include <QSettings>

namespace {

// The tests put files on the server, in a temporary folder or on both, start the driver as a child
// process through drive(), and judge the run by its exit code, its printed text and the files
// found afterwards. The server, the folder and the configuration directory belong to the test
// object and are shared by all tests. init() starts the server before each test or data row, and
// cleanup() stops it and empties both directories, so no journal or settings file reaches the next
// one. Without SYNCDRIVER_PATH the tests are skipped and drive() is a stub.
const time_t kBaseTime = 1700000000;

struct DriverRun {
    // Stays -1 unless the process ended normally, so a timeout, a crash or a failed start can
    // match neither the 0 nor the 1 that the tests expect.
    int exitCode = -1;
    // Standard output and standard error together; the checks also print it as their failure
    // message.
    QString output;
};

}

class TestSyncDriver : public QObject {
    Q_OBJECT

    TestServer _server;
    SyncFolderFixture _folder;
    // Also holds the extra exclude list and the data directory handed to each run, so it is
    // emptied after every test, not just those with useConfig.
    QTemporaryDir _config; // used when a test sets useConfig

    // Blocks until the driver ends, for at most two minutes. It returns the result and leaves the
    // checks to the caller, since QVERIFY can only leave a function that returns void. The options
    // go before the four positional arguments: server URL, login, remote folder, local folder.
    DriverRun drive(const QStringList &options = {}, bool useConfig = false,
        const QString &remote = QStringLiteral("/"), const QString &tmpDir = QString())
    {
        DriverRun run;
#ifdef SYNCDRIVER_PATH
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OBRISK_PASSWORD"), _server.password());
        // A value inherited from the developer's shell would otherwise steer the runs that are
        // meant to have no configuration. This must come before the insert below, or it would undo
        // it.
        env.remove(QStringLiteral("OBRISK_CONFIG_DIR"));
        if (useConfig)
            env.insert(QStringLiteral("OBRISK_CONFIG_DIR"), _config.path());
        // The folder's run log, when the configuration is given.
        env.insert(QStringLiteral("XDG_DATA_HOME"), _config.path() + QStringLiteral("/data"));
        // Applies to the child process only, so a test can look afterwards at what the driver left
        // in its temporary directory.
        if (!tmpDir.isEmpty())
            env.insert(QStringLiteral("TMPDIR"), tmpDir);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(SYNCDRIVER_PATH),
            QStringList(options) << _server.url().toString() << _server.login() << remote << _folder.path());
        // False after 120000 ms, and also when the program could not be started; both return -1
        // with the fixed text, without what the driver had printed.
        if (!p.waitForFinished(120000)) {
            // The second wait lets the killed process really end before its folder is emptied by
            // cleanup().
            p.kill();
            p.waitForFinished();
            run.output = QStringLiteral("the driver did not finish");
            return run;
        }
        run.output = QString::fromUtf8(p.readAll());
        // The exit code means something only after a normal exit; a crash is mapped to -1.
        run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
#else
        Q_UNUSED(options)
        Q_UNUSED(useConfig)
        Q_UNUSED(remote)
        Q_UNUSED(tmpDir)
#endif
        return run;
    }

    // Removes the contents but keeps the folder itself, because the next test uses the same path
    // again.
    static void emptyFolder(const QString &folder)
    {
        // Without Hidden the journal, a dot file, would survive and the next test's first run
        // would continue on it.
        const auto filter = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
        for (const QFileInfo &entry : QDir(folder).entryInfoList(filter)) {
            if (entry.isDir())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }

    // Looks at the server's directory on disk, so the check sends no request that could meet a
    // fault rule.
    bool onServer(const QString &path) const
    {
        return QFileInfo::exists(_server.filesPath(path));
    }

    // Writes straight into the server's directory instead of uploading. False when the file cannot
    // be opened, is written short, or touch() fails.
    bool putOnServer(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(_server.filesPath(path)).path());
        QFile f(_server.filesPath(path));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return false;
        // Flushes the buffered content, so that nothing is written to the file after touch() has
        // dealt with it.
        f.close();
        return _server.touch(path);
    }

private slots:
    void init()
    {
#ifndef SYNCDRIVER_PATH
        QSKIP("the sync driver is not built (BUILD_BENCH is off)");
#endif
        QVERIFY(_server.start());
        QVERIFY(_folder.isValid());
    }

    void cleanup()
    {
        _server.stop();
        emptyFolder(_folder.path());
        emptyFolder(_config.path());
    }

    // The first run over two identical trees only records metadata; it succeeded.
    void identicalTreesSucceed()
    {
        QVERIFY(putOnServer(QStringLiteral("same.txt"), "same content"));
        QVERIFY(_folder.createFile(QStringLiteral("same.txt"), "same content", kBaseTime));
        QVERIFY(putOnServer(QStringLiteral("d/inner.txt"), "inner"));
        QVERIFY(_folder.createFile(QStringLiteral("d/inner.txt"), "inner", kBaseTime));
        const DriverRun run = drive();
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(QLatin1String("result: success")), qPrintable(run.output));
    }

    // A failed item fails the run.
    void failedItemFailsTheRun()
    {
        QVERIFY(_folder.createFile(QStringLiteral("up.txt"), "to upload", kBaseTime));
        QVERIFY(_server.failRequests(QStringLiteral("PUT"), QStringLiteral("up\\.txt$"), 500, 0));
        const DriverRun run = drive();
        // Compared with exactly 1, so a crash or timeout (-1) does not pass as a reported failure.
        QVERIFY2(run.exitCode == 1, qPrintable(run.output));
        QVERIFY2(run.output.contains(QLatin1String("failed: up.txt")), qPrintable(run.output));
    }

    // A remote folder below the root: only its contents sync, both ways, and a second run named
    // differently continues on the same journal.
    void remoteSubfolder()
    {
        QVERIFY(putOnServer(QStringLiteral("sub/down.txt"), "down"));
        QVERIFY(putOnServer(QStringLiteral("outside.txt"), "outside"));
        QVERIFY(_folder.createFile(QStringLiteral("up.txt"), "up", kBaseTime));
        DriverRun run = drive({}, false, QStringLiteral("sub"));
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(QFileInfo::exists(_folder.localPath() + QStringLiteral("down.txt")));
        QVERIFY(!QFileInfo::exists(_folder.localPath() + QStringLiteral("outside.txt")));
        QVERIFY(onServer(QStringLiteral("sub/up.txt")));
        QVERIFY(!onServer(QStringLiteral("up.txt")));

        // The same folder spelled with slashes; it must lead to the journal that the run with
        // "sub" made.
        run = drive({}, false, QStringLiteral("/sub/"));
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        // No bytes moved is not enough as proof, since a first run over equal trees need not
        // transfer anything either; the journal count below settles it.
        QVERIFY2(run.output.contains(QLatin1String("uploaded bytes: 0, downloaded bytes: 0,")), qPrintable(run.output));
        // The journal's name starts with a dot, so without Hidden the list would be empty.
        const QStringList journals
            = QDir(_folder.path()).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
        QCOMPARE(journals.size(), 1);
    }

    // With the server's version known, names a current server takes are synced.
    void namesOfCurrentServersSync()
    {
        // Windows refuses '?' and ':' in file names; here both names must arrive unchanged.
        QVERIFY(_folder.createFile(QStringLiteral("what?.txt"), "question", kBaseTime));
        QVERIFY(_folder.createFile(QStringLiteral("a:b.txt"), "colon", kBaseTime));
        const DriverRun run = drive();
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(onServer(QStringLiteral("what?.txt")));
        QVERIFY(onServer(QStringLiteral("a:b.txt")));
    }

    // The default list, the user's list and an extra list keep their files local; hidden files
    // follow the folder definition's switch, and sync when there is none.
    void folderSettings_data()
    {
        QTest::addColumn<QString>("setup"); // "default", "user list", "extra list", "hidden ignored"
        QTest::addColumn<QStringList>("kept"); // files that stay local
        QTest::addColumn<QStringList>("synced");
        // a.skip syncs here, which shows that in the two list rows it is the added "*.skip" rule
        // that holds it back.
        QTest::newRow("default") << "default" << QStringList { "notes.txt~", ".DS_Store" }
                                 << QStringList { ".hidden", "a.skip" };
        QTest::newRow("user list") << "user list" << QStringList { "a.skip" } << QStringList { ".hidden" };
        // notes.txt~ must stay local as well: the extra list adds to the default one and does not
        // replace it.
        QTest::newRow("extra list") << "extra list" << QStringList { "a.skip", "notes.txt~" }
                                    << QStringList { ".hidden" };
        QTest::newRow("hidden ignored") << "hidden ignored" << QStringList { ".hidden" } << QStringList { "a.skip" };
    }

    void folderSettings()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, synced);
        // Every row starts with the same four files, so only the settings can make the difference.
        for (const char *name : { "notes.txt~", ".DS_Store", ".hidden", "a.skip" })
            QVERIFY(_folder.createFile(QString::fromLatin1(name), name, kBaseTime));
        QStringList options;
        bool useConfig = false;
        if (setup == QLatin1String("user list")) {
            useConfig = true;
            QVERIFY(TestUtils::writeFile(_config.path() + QStringLiteral("/sync-exclude.lst"), "*.skip\n"));
        } else if (setup == QLatin1String("extra list")) {
            QVERIFY(TestUtils::writeFile(_config.path() + QStringLiteral("/extra.lst"), "*.skip\n"));
            options << QStringLiteral("--exclude") << _config.path() + QStringLiteral("/extra.lst");
        } else if (setup == QLatin1String("hidden ignored")) {
            useConfig = true;
            QSettings settings(_config.path() + QStringLiteral("/ObriskProDazuvAvaz.cfg"), QSettings::IniFormat);
            // The entry names the same local folder and remote root that drive() passes; the
            // switch is stored per folder.
            settings.setValue(QStringLiteral("Accounts/0/Folders/f/localPath"), _folder.localPath());
            settings.setValue(QStringLiteral("Accounts/0/Folders/f/targetPath"), QStringLiteral("/"));
            settings.setValue(QStringLiteral("Accounts/0/Folders/f/ignoreHiddenFiles"), true);
            settings.sync();
            QVERIFY(settings.status() == QSettings::NoError);
        }
        const DriverRun run = drive(options, useConfig);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        for (const QString &name : kept)
            QVERIFY2(!onServer(name), qPrintable(name + QStringLiteral(" was uploaded\n") + run.output));
        for (const QString &name : synced)
            QVERIFY2(onServer(name), qPrintable(name + QStringLiteral(" was not uploaded\n") + run.output));
    }

    // A run by hand leaves no private configuration behind, also when it stops at the first
    // item done without the usual end.
    void privateConfigRemoved_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("said");
        QTest::newRow("whole run") << QStringList() << QStringLiteral("result: success");
        QTest::newRow("stopped when propagating")
            << QStringList { QStringLiteral("--stop-when-propagating") } << QStringLiteral("stopped when propagating");
    }
    void privateConfigRemoved()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, said);
        QVERIFY(putOnServer(QStringLiteral("a.txt"), "a"));
        // Fresh and known only to the driver run below, so whatever is in it at the end came from
        // the driver.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const DriverRun run = drive(options, false, QStringLiteral("/"), tmp.path());
        // Stopping early also exits with 0; only the printed text tells the two rows apart.
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.contains(said), qPrintable(run.output));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The folder's settings come from the configuration: a new remote folder above the configured
    // size stays on the server and is named; the run still succeeded. The run log is written.
    void bigFolderWaits()
    {
        // 1100 * 1000 = 1,100,000 bytes, more than a megabyte whether that is counted as 1,000,000
        // or 1,048,576 bytes. small/a.txt is the counterpart that must still come down.
        QVERIFY(putOnServer(QStringLiteral("big/large.bin"), QByteArray(1100 * 1000, 'x')));
        QVERIFY(putOnServer(QStringLiteral("small/a.txt"), "a"));
        QSettings settings(_config.path() + QStringLiteral("/ObriskProDazuvAvaz.cfg"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("newBigFolderSizeLimit"), 1);
        // The settings object outlives the driver run, so without this the file might not be
        // written when the driver reads it.
        settings.sync();
        QVERIFY(settings.status() == QSettings::NoError);
        const DriverRun run = drive({}, true);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(QLatin1String("not synced, a new folder above the size limit: big/")),
            qPrintable(run.output));
        QVERIFY(!QFileInfo::exists(_folder.localPath() + QStringLiteral("big/large.bin")));
        QVERIFY(QFileInfo::exists(_folder.localPath() + QStringLiteral("small/a.txt")));
        // Searched recursively, as the test fixes only the data directory and not the log's place
        // below it. cleanup() emptied it before, so a log found here is from this run.
        QDirIterator logs(_config.path() + QStringLiteral("/data"), { QStringLiteral("*_sync.log") },
            QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY(logs.hasNext());
    }

    // All files gone locally: the run keeps the server's files unless told to remove them.
    void removeAllFilesQuestion_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::newRow("default answer keeps them") << false;
        QTest::newRow("--remove-all-files") << true;
    }

    void removeAllFilesQuestion()
    {
        QFETCH(bool, remove);
        QVERIFY(putOnServer(QStringLiteral("one.txt"), "one"));
        QVERIFY(putOnServer(QStringLiteral("two.txt"), "two"));
        // Brings both files down and records them in the journal; without that record, the missing
        // local files would look new on the server instead of deleted here.
        DriverRun run = drive();
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(_folder.remove(QStringLiteral("one.txt")));
        QVERIFY(_folder.remove(QStringLiteral("two.txt")));

        run = drive(remove ? QStringList { QStringLiteral("--remove-all-files") } : QStringList());
        // Keeping the files counts as a run that did not succeed: exit code 1 without the option,
        // 0 with it.
        QVERIFY2(run.exitCode == (remove ? 0 : 1), qPrintable(run.output));
        QCOMPARE(onServer(QStringLiteral("one.txt")), !remove);
        QCOMPARE(onServer(QStringLiteral("two.txt")), !remove);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSyncDriver)
#include "tst_syncdriver.moc"
