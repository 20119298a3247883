// The command line: what each argument list parses to, prints and exits with. Errors end the
// process, so every case runs in a child: the program itself for its exit paths, and this test
// binary in child mode for the parsed values.
#include "application.h"
#include "configfile.h"
#include "privateruntime.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>

namespace {
const char childArgsC[] = "OBRISK_OPTIONS_CHILD_ARGS";
const QChar argSeparatorC(0x1f);

QString programPath()
{
    return QStringLiteral(OBRISK_TEST_BINARY_DIR "/bin/" APPLICATION_EXECUTABLE);
}

const char helpC[] = "ObriskPro version 2.7.0 (build 5)\n"
                     "File synchronisation desktop utility.\n"
                     "\n"
                     "Options:\n"
                     "  -h --help            : show this help screen.\n"
                     "  --logwindow          : open a window to show log output.\n"
                     "  --logfile <filename> : write log output to file <filename>.\n"
                     "  --logdir <name>      : write each sync log output in a new file\n"
                     "                         in folder <name>.\n"
                     "  --logexpire <hours>  : removes logs older than <hours> hours.\n"
                     "                         (to be used with --logdir)\n"
                     "  --logflush           : flush the log file after every write.\n"
                     "  --logdebug           : also output debug-level messages in the log.\n"
                     "  --confdir <dirname>  : Use the given configuration folder.\n"
                     "  --background         : launch the application in the background.\n";

struct Result {
    int exitCode = -1000;
    QByteArray out;
    QByteArray err;
};

Result run(const PrivateRuntime &runtime, const QString &program, const QStringList &args,
    const QProcessEnvironment &extra = QProcessEnvironment())
{
    QProcess process;
    QProcessEnvironment env = runtime.environment();
    env.insert(extra);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(runtime.path());
    process.start(program, args);
    Result result;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QByteArray hint(const QByteArray &error)
{
    return error + "\nTry '" APPLICATION_EXECUTABLE " --help' for more information\n";
}

// Child mode: an application object stopped early by "--version", then the options under test.
int runChild(int argc, char **argv)
{
    int appArgc = 2;
    char version[] = "--version";
    char *appArgv[] = { argv[0], version, nullptr };
    Brelo::Application app(appArgc, appArgv);
    QStringList options { QStringLiteral("program") };
    const QString joined = qEnvironmentVariable(childArgsC);
    if (!joined.isEmpty())
        options += joined.split(argSeparatorC);
    // The constructor's "--version" stays set, so the version flag is not reported here.
    app.parseOptions(options);
    std::printf("help=%d logwindow=%d logfile=%s logdir=%s logexpire=%d logflush=%d logdebug=%d "
                "debug=%d background=%d confdir=%s\n",
        int(app.giveHelp()), int(app.showLogWindow()), qPrintable(app.logFile()), qPrintable(app.logDir()),
        app.logExpire(), int(app.logFlush()), int(app.logDebug()), int(app.debugMode()), int(app.backgroundMode()),
        qPrintable(Brelo::ConfigFile().configPath()));
    (void)argc;
    return 0;
}
}

class TestOptions : public QObject {
    Q_OBJECT

private slots:
    void programExits_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("errEnd");

        QTest::newRow("--help") << QStringList { "--help" } << 0 << QByteArray(helpC) << QByteArray();
        QTest::newRow("-h stops before a bad option")
            << QStringList { "-h", "--bogus" } << 0 << QByteArray(helpC) << QByteArray();
        QTest::newRow("bad option before -h")
            << QStringList { "--bogus", "-h" } << 1 << QByteArray() << hint("Unrecognized option '--bogus'");
        QTest::newRow("help wins over version")
            << QStringList { "--version", "--help" } << 0 << QByteArray(helpC) << QByteArray();
        QTest::newRow("case-sensitive") << QStringList { "--Help" } << 1 << QByteArray()
                                        << hint("Unrecognized option '--Help'");
        QTest::newRow("empty argument") << QStringList { "" } << 1 << QByteArray() << hint("Unrecognized option ''");
        QTest::newRow("non-ASCII argument") << QStringList { "--größe" } << 1 << QByteArray()
                                            << hint("Unrecognized option '--gr\xc3\xb6\xc3\x9f"
                                                    "e'");
        QTest::newRow("logfile last") << QStringList { "--logfile" } << 1 << QByteArray()
                                      << hint("Log file not specified");
        QTest::newRow("logfile before an option")
            << QStringList { "--logfile", "--debug" } << 1 << QByteArray() << hint("Log file not specified");
        QTest::newRow("logdir") << QStringList { "--logdir" } << 1 << QByteArray() << hint("Log dir not specified");
        QTest::newRow("logexpire") << QStringList { "--logexpire", "--logflush" } << 1 << QByteArray()
                                   << hint("Log expiration not specified");
        QTest::newRow("confdir") << QStringList { "--confdir" } << 1 << QByteArray()
                                 << hint("Path for confdir not specified");
        QTest::newRow("confdir on a plain file")
            << QStringList { "--confdir", "@FILE@" } << 1 << QByteArray() << hint("Invalid path passed to --confdir");
    }
    void programExits()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, errEnd);
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        const QString plainFile = runtime.path(QStringLiteral("plain"));
        QFile file(plainFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        args.replaceInStrings(QStringLiteral("@FILE@"), plainFile);

        const Result result = run(runtime, programPath(), args);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, out);
        QVERIFY2(result.err.endsWith(errEnd), result.err.constData());
        // Nothing was started: no log, no instance.
        QVERIFY(!QFileInfo::exists(runtime.path(QStringLiteral("home/.config/Obrisk Pro Dazuv Avaz/log"))));
        QCOMPARE(QDir(runtime.path()).entryList(QStringList { "*.log*" }), QStringList());
    }

    void versionText()
    {
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        const Result result = run(runtime, programPath(), { QStringLiteral("--version") });
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = QString::fromUtf8(result.out).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(0), QStringLiteral("ObriskPro version 2.7.0 (build 5)"));
        QVERIFY(QRegularExpression(QStringLiteral("^Git revision [0-9a-f]{40}$")).match(lines.at(1)).hasMatch());
        QVERIFY(lines.at(2).startsWith(
            QStringLiteral("Using Qt ") + QLatin1String(qVersion()) + QStringLiteral(", built against Qt ")));
        QVERIFY(lines.at(3).startsWith(QStringLiteral("Using '")));
        QCOMPARE(lines.at(4), QString());
    }

    void parsedValues_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        const QString defaults = QStringLiteral("help=0 logwindow=0 logfile= logdir= logexpire=0 "
                                                "logflush=0 logdebug=0 debug=0 background=0");
        auto with = [&defaults](const QStringList &changes) {
            QString line = defaults;
            for (const QString &change : changes) {
                const QString key = change.section(QLatin1Char('='), 0, 0);
                line.replace(QRegularExpression(QStringLiteral("\\b%1=\\S*").arg(key)), change);
            }
            return line;
        };
        QTest::newRow("nothing") << QStringList() << defaults;
        QTest::newRow("single dash value") << QStringList { "--logfile", "-x" } << with({ "logfile=-x" });
        QTest::newRow("value taken, not parsed")
            << QStringList { "--logdir", "-h", "--logflush" } << with({ "logdir=-h", "logflush=1" });
        QTest::newRow("expiry") << QStringList { "--logexpire", "12" } << with({ "logexpire=12" });
        QTest::newRow("expiry not a number") << QStringList { "--logexpire", "abc" } << with({ "logexpire=0" });
        QTest::newRow("debug") << QStringList { "--debug" } << with({ "logdebug=1", "debug=1" });
        QTest::newRow("flags") << QStringList { "-l", "--background", "--logdebug", "--beforeend" }
                               << with({ "logwindow=1", "background=1", "logdebug=1" });
        QTest::newRow("long log window") << QStringList { "--logwindow" } << with({ "logwindow=1" });
        QTest::newRow("version goes on") << QStringList { "--version", "--logfile", "f" } << with({ "logfile=f" });
        QTest::newRow("help stops at once")
            << QStringList { "--logflush", "-h", "--logfile" } << with({ "help=1", "logflush=1" });
        QTest::newRow("confdir made") << QStringList { "--confdir", "@DIR@/new/conf" } << defaults;
    }
    void parsedValues()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        QString confDir = runtime.path(QStringLiteral("home/.config/Obrisk Pro Dazuv Avaz/"));
        if (args.contains(QStringLiteral("--confdir"))) {
            args.replaceInStrings(QStringLiteral("@DIR@"), runtime.path());
            confDir = runtime.path(QStringLiteral("new/conf/"));
        }
        QProcessEnvironment env;
        env.insert(QLatin1String(childArgsC), args.join(argSeparatorC));
        const Result result = run(runtime, QCoreApplication::applicationFilePath(), {}, env);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(QString::fromUtf8(result.out).trimmed(), expected + QStringLiteral(" confdir=") + confDir);
        if (args.contains(QStringLiteral("--confdir")))
            QVERIFY(QFileInfo(confDir).isDir());
    }

    void oldConfigFolderIsMovedAndLinked()
    {
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        const QString oldDir = runtime.path(QStringLiteral("home/.local/share/Obrisk Pro Dazuv Avaz"));
        const QString newDir = runtime.path(QStringLiteral("home/.config/Obrisk Pro Dazuv Avaz"));
        QVERIFY(QDir().mkpath(oldDir));
        QFile cfg(oldDir + QStringLiteral("/ObriskProDazuvAvaz.cfg"));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.write("[General]\nmonoIcons=true\n");
        cfg.close();

        QCOMPARE(run(runtime, programPath(), { QStringLiteral("--version") }).exitCode, 0);
        QVERIFY(QFileInfo(newDir).isDir());
        QVERIFY(!QFileInfo(newDir).isSymLink());
        QVERIFY(QFile::exists(newDir + QStringLiteral("/ObriskProDazuvAvaz.cfg")));
        QCOMPARE(QFileInfo(oldDir).symLinkTarget(), newDir);

        // A second start finds the new folder and leaves everything as it is.
        QCOMPARE(run(runtime, programPath(), { QStringLiteral("--version") }).exitCode, 0);
        QVERIFY(QFile::exists(newDir + QStringLiteral("/ObriskProDazuvAvaz.cfg")));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(childArgsC))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestOptions test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_options.moc"
