// The application object in this process: its log files, the messages of a second start, the
// system-tray fallback, the account restore retry and the language choice.
#include "application.h"
#include "configfile.h"
#include "logger.h"
#include "privateruntime.h"
#include "prompter.h"
#include "translationsetup.h"
#include "updaterscheduler.h"
#include "verdanesetupwizard.h"
#include "verdanewizard.h"

#include <QLibraryInfo>
#include <QtTest>

#include <unistd.h>

using namespace Brelo;

namespace {
// Points at the local in main(), which sets it before the application and the tests exist. The
// folder helpers below dereference it unchecked.
PrivateRuntime *s_runtime = nullptr;

// Records message boxes in place of showing them, so no modal box can block the run and the cases
// can check title, text and button.
class RecordingPrompter : public Prompter {
public:
    struct Box {
        QString title;
        QString text;
        QString button;
    };
    void critical(const QString &title, const QString &text, const QString &buttonText) override
    {
        boxes.append({ title, text, buttonText });
    }
    // This kind has no button text of its own, so the field stays empty. The icon is not recorded.
    void notify(QMessageBox::Icon, const QString &title, const QString &richText) override
    {
        boxes.append({ title, richText, QString() });
    }
    QList<Box> boxes;
};

QString confDir()
{
    return s_runtime->path(QStringLiteral("conf"));
}

QString logDir()
{
    return confDir() + QStringLiteral("/log");
}

QStringList logFiles()
{
    QStringList files = QDir(logDir()).entryList(QStringList { "obriskpro.log.*" }, QDir::Files);
    // Sorts by the number after the last dot. Sorted as text, "obriskpro.log.10" would come before
    // "obriskpro.log.2", and files.last() would no longer be the newest file.
    std::sort(files.begin(), files.end(), [](const QString &a, const QString &b) {
        return a.section(QLatin1Char('.'), -1).toInt() < b.section(QLatin1Char('.'), -1).toInt();
    });
    return files;
}

// A file that can't be opened gives an empty list, the same as an empty file, so callers that need
// content check for that themselves.
QStringList logLines(const QString &file)
{
    QFile f(QDir(logDir()).filePath(file));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList currentLogLines()
{
    const QStringList files = logFiles();
    return files.isEmpty() ? QStringList() : logLines(files.last());
}

// The default argument is evaluated anew at each call, so it reads whichever log file is newest at
// that moment. A line that holds the text twice still counts once.
int countLines(const QString &needle, const QStringList &lines = currentLogLines())
{
    int n = 0;
    for (const QString &line : lines)
        n += line.contains(needle) ? 1 : 0;
    return n;
}

// Matches the whole header line. Locale and system may be anything, but ui_lang must equal the
// argument literally, and an empty argument demands "ui_lang:[]". The version and build number are
// fixed here and have to follow the program's.
QRegularExpression headerPattern(const QString &uiLang)
{
    return QRegularExpression(
        QStringLiteral("^\\[Brelo::Application::setupLogging \\t################## ObriskPro "
                       "locale:\\[[^\\]]*\\] ui_lang:\\[%1\\] version:\\[2\\.7\\.0 \\(build 5\\)\\] "
                       "os:\\[[^\\]]+\\]$")
            .arg(QRegularExpression::escape(uiLang)));
}
}

// Stands in for the object that waits for the setup wizard's end.
class WizardReceiver : public QObject {
    Q_OBJECT
public slots:
    // Empty on purpose: runWizard() is given the slot by name, so a real slot with this signature
    // has to exist.
    void done(int) { }
};

// QtTest runs the slots in the order they are declared, and the cases share one application and
// one log folder. Log files pile up from case to case, and background mode stays on, so moving a
// case can change what it finds.
class TestApplication : public QObject {
    Q_OBJECT
public:
    explicit TestApplication(Application *app)
        : _app(app)
    {
    }

private:
    Application *_app;
    RecordingPrompter _prompter;

    // Plays the part of a second start by emitting the signal its message would cause. The cases
    // read logs and state right after this call, so they count on the handling being finished when
    // it returns.
    void handOver(const QString &message) { emit _app->messageReceived(message, nullptr); }

private slots:
    void initTestCase()
    {
        // QtTest took the message handler over; the log file is what these cases read.
        qInstallMessageHandler(lothraLogCatcher);
        Prompter::setInstance(&_prompter);
        // With a poll every millisecond, the wait for a system tray is over quickly instead of
        // holding up each row.
        Application::s_systrayPollInterval = std::chrono::milliseconds(1);
        // No pause between the two restore attempts, so the failing rows don't stall the run.
        Application::s_restoreRetrySeconds = 0;
    }
    // QtTest calls this before each data row as well, so the box counts below start from zero in
    // every row.
    void init() { _prompter.boxes.clear(); }
    // The prompter is a member of this object, which main() destroys before the application.
    // Resetting the instance keeps the application from reaching a dead prompter while it shuts
    // down.
    void cleanupTestCase() { Prompter::setInstance(nullptr); }

    void startWritesHeaderIntoFirstNumberedLogFile()
    {
        // The constructor in main() has already opened this file. The check only holds while no
        // earlier case has handed over options, since that starts another file.
        QCOMPARE(logFiles(), QStringList { "obriskpro.log.0" });
        const QStringList lines = logLines(QStringLiteral("obriskpro.log.0"));
        QVERIFY(!lines.isEmpty());
        // Translations come after logging, so the first header knows no language yet.
        QVERIFY2(headerPattern(QString()).match(lines.first()).hasMatch(), qPrintable(lines.first()));
        // "--logfile stray.log" was given: still nothing is written beside the working folder.
        QCOMPARE(QDir(s_runtime->path(QStringLiteral("cwd"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList());
        QCOMPARE(_app->property("ui_lang").toString(), QStringLiteral("en"));
        QVERIFY(_app->isConnectionCheckActive() || countLines(QStringLiteral("connection check")) == 0);
    }

    void updateCheckIsScheduledButOnlyLogs()
    {
        QVERIFY(_app->findChild<UpdaterScheduler *>());
        // main() cuts the first check's delay to one millisecond. The line is looked for in the
        // newest log file, so this case has to come before those that start new ones.
        QVERIFY(QTest::qWaitFor(
            [] { return countLines(QStringLiteral("Skipping update check because of config file")) > 0; }, 10000));
    }

    // An empty logLine means that no complaint is expected for that row.
    void handedOverOptions_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("log window") << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/prog|--logwindow") << QString();
        QTest::newRow("nothing after the prefix") << QStringLiteral("MSG_PARSEOPTIONS:") << QString();
        QTest::newRow("missing value") << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/prog|--logfile")
                                       << QStringLiteral(
                                              "Ignoring the rest of the handed-over options: Log file not specified");
        // The bar separates the arguments, so "5|x" arrives as the value 5 followed by an argument
        // x of its own, and it is x that gets rejected.
        QTest::newRow("\"|\" inside an argument")
            << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/prog|--logexpire|5|x")
            << QStringLiteral("Ignoring the rest of the handed-over options: Unrecognized option 'x'");
    }
    void handedOverOptions()
    {
        QFETCH(QString, message);
        QFETCH(QString, logLine);
        const int filesBefore = logFiles().size();
        handOver(message);
        // The running instance goes on and starts a new numbered log file with the language it has.
        const QStringList files = logFiles();
        QCOMPARE(files.size(), filesBefore + 1);
        // Numbering starts at 0, so the count before the message is also the next number: with one
        // file, obriskpro.log.0, the new one is obriskpro.log.1.
        QCOMPARE(files.last(), QStringLiteral("obriskpro.log.%1").arg(filesBefore));
        const QStringList lines = currentLogLines();
        QVERIFY(!lines.isEmpty());
        QVERIFY2(headerPattern(QStringLiteral("en")).match(lines.first()).hasMatch(), qPrintable(lines.first()));
        // Parsing comes first, so its complaint ends the previous file.
        if (!logLine.isEmpty())
            QCOMPARE(countLines(logLine, logLines(files.at(files.size() - 2))), 1);
        if (message.contains(QLatin1String("--logwindow")))
            QVERIFY(_app->showLogWindow());
        // The messages carry no --confdir, and handling them must not lose the folder given at the
        // start. configPath() ends with a slash, which confDir() lacks.
        QCOMPARE(ConfigFile().configPath(), confDir() + QLatin1Char('/'));
    }

    void otherMessagesAreIgnored()
    {
        const int filesBefore = logFiles().size();
        // The prefix is matched with its case, so this is not taken for options. An unchanged file
        // count shows it, because handled options would have started a new log file.
        handOver(QStringLiteral("msg_parseoptions:/usr/bin/prog|--bogus"));
        handOver(QStringLiteral("HELLO"));
        QCOMPARE(logFiles().size(), filesBefore);
    }

    void showSettingsOnlyAfterTheGrace_data()
    {
        QTest::addColumn<int>("graceMs");
        QTest::addColumn<bool>("shown");
        // An hour is far longer than the test has been running, so the message surely falls within
        // the grace; with 0 it is surely past it.
        QTest::newRow("within the first seconds") << 3600000 << false;
        QTest::newRow("after them") << 0 << true;
    }
    void showSettingsOnlyAfterTheGrace()
    {
        QFETCH(int, graceMs);
        QFETCH(bool, shown);
        Application::s_showSettingsGrace = std::chrono::milliseconds(graceMs);
        // Earlier rows write to the same log file, so the checks compare the growth of the counts,
        // not their totals.
        const int ignoredBefore = countLines(QStringLiteral("Ignoring MSG_SHOWSETTINGS"));
        const int shownBefore = countLines(QStringLiteral("settings window (tray controller)"));
        handOver(QStringLiteral("MSG_SHOWSETTINGS"));
        // Put back before the comparisons, because a failing QCOMPARE leaves the function at once
        // and later cases would then run with this row's value.
        Application::s_showSettingsGrace = std::chrono::milliseconds(10000);
        QCOMPARE(countLines(QStringLiteral("Ignoring MSG_SHOWSETTINGS")), ignoredBefore + (shown ? 0 : 1));
        QCOMPARE(countLines(QStringLiteral("settings window (tray controller)")), shownBefore + (shown ? 1 : 0));
    }

    void noSystemTrayIsToldOnce_data()
    {
        QTest::addColumn<QByteArray>("desktop");
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("settingsShown");
        QTest::addColumn<bool>("wizardOpen");
        QTest::newRow("any desktop") << QByteArray() << false << true << false;
        QTest::newRow("xfce waits longer") << QByteArray("XFCE") << false << true << false;
        QTest::newRow("ubuntu") << QByteArray("ubuntu") << false << false << false;
        // A first start's setup wizard is not covered by the settings window: it comes after.
        QTest::newRow("setup wizard open") << QByteArray() << false << true << true;
        // Last: background mode stays on once handed over.
        QTest::newRow("background") << QByteArray() << true << false << false;
    }
    void noSystemTrayIsToldOnce()
    {
        QFETCH(QByteArray, desktop);
        QFETCH(bool, background);
        QFETCH(bool, settingsShown);
        QFETCH(bool, wizardOpen);
        // The program without an account opens the setup wizard by itself; each row sets its own.
        if (VerdaneWizard *running = VerdaneSetupWizard::runningWizard())
            running->reject();
        // The wizard may take some turns of the event loop to go away after reject(), so this
        // keeps processing events until it is gone.
        QTRY_VERIFY(!VerdaneSetupWizard::runningWizard());
        WizardReceiver receiver;
        if (wizardOpen) {
            VerdaneSetupWizard::runWizard(&receiver, SLOT(done(int)));
            QVERIFY(VerdaneSetupWizard::runningWizard());
        }
        if (background)
            handOver(QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/prog|--background"));
        // Holds for the rows before the last because none of them switches background mode on.
        QCOMPARE(_app->backgroundMode(), background);
        // Has to be set before the check starts. It is removed again at the end so that later
        // cases don't inherit this row's desktop.
        qputenv("XDG_CURRENT_DESKTOP", desktop);
        // Taken after the hand-over above, which starts a new log file. A count from the previous
        // file could not be compared with the later ones.
        const int settingsBefore = countLines(QStringLiteral("settings window (tray controller)"));

        _app->startSystrayCheck();
        // The box comes out of the polling, so the event loop has to run until it appears.
        QTRY_COMPARE(_prompter.boxes.size(), 1);
        QCOMPARE(_prompter.boxes.first().title, QStringLiteral("System Tray not available"));
        QVERIFY(_prompter.boxes.first().text.startsWith(QStringLiteral("Obrisk Pro Dazuv Avaz requires on a working")));
        QVERIFY(_prompter.boxes.first().text.contains(QStringLiteral(">these instructions</a>")));
        // Many poll intervals later: still one box, no loop of them.
        QTest::qWait(100);
        QCOMPARE(_prompter.boxes.size(), 1);
        if (wizardOpen) {
            // With the wizard open the count must stand still. Once the wizard is rejected it goes
            // up by one, which the common check below waits for nothing further to see.
            QCOMPARE(countLines(QStringLiteral("settings window (tray controller)")), settingsBefore);
            VerdaneSetupWizard::runningWizard()->reject();
            QTRY_VERIFY(!VerdaneSetupWizard::runningWizard());
        }
        QCOMPARE(
            countLines(QStringLiteral("settings window (tray controller)")), settingsBefore + (settingsShown ? 1 : 0));
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void languageChoice_data()
    {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<bool>("withCatalogues");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("trayTitle");
        QTest::addColumn<QString>("qtCancel");

        const QString english = QStringLiteral("System Tray not available");
        QTest::newRow("traditional first") << QStringList { "zh-Hant-TW", "en-US" } << true << "zh_TW"
                                           << QStringLiteral("系統匣無法使用") << QStringLiteral("取消");
        // Same languages as the row above but no catalogue to load, so the choice moves on to the
        // second entry, en-US.
        QTest::newRow("traditional without catalogue")
            << QStringList { "zh-Hant-TW", "en-US" } << false << "en" << english << QStringLiteral("Cancel");
        QTest::newRow("simplified by script") << QStringList { "zh-Hans-CN" } << true << "zh_CN"
                                              << QStringLiteral("系统托盘不可用") << QStringLiteral("取消");
        QTest::newRow("simplified by region") << QStringList { "zh-CN", "de-DE" } << true << "zh_CN"
                                              << QStringLiteral("系统托盘不可用") << QStringLiteral("取消");
        QTest::newRow("German") << QStringList { "de-DE" } << true << "en" << english << QStringLiteral("Cancel");
        QTest::newRow("Hong Kong") << QStringList { "zh-Hant-HK" } << true << "en" << english
                                   << QStringLiteral("Cancel");
        // Nothing in the list can be used and no English follows, so the result is "C" with
        // untranslated texts.
        QTest::newRow("only an unavailable Chinese")
            << QStringList { "zh-TW" } << false << "C" << english << QStringLiteral("Cancel");
        QTest::newRow("none") << QStringList() << true << QString() << english << QStringLiteral("Cancel");
    }
    void languageChoice()
    {
        QFETCH(QStringList, uiLanguages);
        QFETCH(bool, withCatalogues);
        QFETCH(QString, language);
        QFETCH(QString, trayTitle);
        QFETCH(QString, qtCancel);
        QTemporaryDir empty;
        // An empty folder plays a program directory without catalogues; the other one holds those
        // of the build.
        const QString programDir = withCatalogues ? QStringLiteral(OBRISK_TEST_BINARY_DIR "/src/gui") : empty.path();
        // A marker value: if it is still there afterwards, installTranslations() stored no
        // language.
        ConfigFile().setSystemLanguage(QStringLiteral("unchanged"));

        // A new owner for each row, so ui_lang starts out unset and can't be left over from the
        // previous row.
        QObject owner;
        const QString used = installTranslations(
            &owner, uiLanguages, programDir, QLibraryInfo::location(QLibraryInfo::TranslationsPath));
        QCOMPARE(owner.property("ui_lang").toString(), language);
        // "C" is recorded in the property but returned as an empty string, so the two results
        // differ in that one row.
        QCOMPARE(used, language == QLatin1String("C") ? QString() : language);
        QCOMPARE(QCoreApplication::translate("main.cpp", "System Tray not available"), trayTitle);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), qtCancel);
        // Three outcomes: an empty list leaves the marker alone, "C" stores the wanted zh_TW
        // although its catalogue is absent, and otherwise the chosen language is stored.
        const QString stored = language.isEmpty() ? QStringLiteral("unchanged")
            : language == QLatin1String("C")      ? QStringLiteral("zh_TW")
                                                  : language;
        QCOMPARE(ConfigFile().systemlanguage(), stored);
        if (language == QLatin1String("zh_TW"))
            QCOMPARE(QCoreApplication::translate("QObject", "I/O error"), QStringLiteral("I/O 錯誤"));
    }

    void chineseScriptTags_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("code");
        QTest::newRow("zh_Hans") << "zh_Hans"
                                 << "zh_CN";
        QTest::newRow("zh_Hans_CN") << "zh_Hans_CN"
                                    << "zh_CN";
        QTest::newRow("zh_Hant") << "zh_Hant"
                                 << "zh_TW";
        QTest::newRow("zh_Hant_TW") << "zh_Hant_TW"
                                    << "zh_TW";
        QTest::newRow("zh_Hant_HK unchanged") << "zh_Hant_HK"
                                              << "zh_Hant_HK";
        QTest::newRow("case matters") << "zh_hans"
                                      << "zh_hans";
        // Only whole tags are mapped, not prefixes: zh_Hans becomes zh_CN, yet zh_Hans_SG comes
        // back as it went in.
        QTest::newRow("zh_Hans_SG unchanged") << "zh_Hans_SG"
                                              << "zh_Hans_SG";
    }
    void chineseScriptTags()
    {
        QFETCH(QString, tag);
        QFETCH(QString, code);
        QCOMPARE(substLang(tag), code);
    }

    void restoreRetriesOnceThenGivesUp_data()
    {
        QTest::addColumn<QList<bool>>("results");
        QTest::addColumn<int>("calls");
        QTest::addColumn<bool>("restored");
        QTest::newRow("first try") << QList<bool> { true } << 1 << true;
        QTest::newRow("second try") << QList<bool> { false, true } << 2 << true;
        QTest::newRow("both fail") << QList<bool> { false, false } << 2 << false;
    }
    // Last: giving up queues the application's quit.
    void restoreRetriesOnceThenGivesUp()
    {
        QFETCH(QList<bool>, results);
        QFETCH(int, calls);
        QFETCH(bool, restored);
        int called = 0;
        // Each call takes the next result. For { false, false } the calls read entries 0 and 1 and
        // called ends at 2. A third call would run past the list and get true, so an extra retry
        // ends there and shows up as a wrong count, not as an endless loop.
        const bool result = _app->restoreAccounts([&] { return results.value(called++, true); });
        QCOMPARE(result, restored);
        QCOMPARE(called, calls);
        if (restored) {
            QVERIFY(_prompter.boxes.isEmpty());
            return;
        }
        QCOMPARE(_prompter.boxes.size(), 1);
        QCOMPARE(_prompter.boxes.first().title, QStringLiteral("Error accessing the configuration file"));
        // The message has to name the actual settings file, so that the user can find it.
        QVERIFY(_prompter.boxes.first().text.contains(ConfigFile().configFile()));
        QCOMPARE(_prompter.boxes.first().button, QStringLiteral("Quit Obrisk Pro Dazuv Avaz"));
        QCOMPARE(countLines(QStringLiteral("Could not read the account settings, quitting")), 1);
    }
};

int main(int argc, char **argv)
{
    // Declared first and so destroyed last: the application and the tests use its folders until
    // they are gone.
    PrivateRuntime runtime;
    if (!runtime.isValid())
        return 2;
    s_runtime = &runtime;
    runtime.applyToThisProcess();
    // The desktop the test happens to run on must not influence the rows; they set their own.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    QDir().mkpath(runtime.path(QStringLiteral("cwd")));
    // A relative name such as stray.log would end up in this folder, which is why the first case
    // can check that it stayed empty.
    if (::chdir(QFile::encodeName(runtime.path(QStringLiteral("cwd"))).constData()) != 0)
        return 2;

    // The application gets its own argument list; QtTest's options are not the program's.
    QByteArray confDirArg = QFile::encodeName(runtime.path(QStringLiteral("conf")));
    // argv entries are writable char pointers, so the options are arrays and not literals. These
    // arrays and confDirArg must live as long as the application, which keeps the pointers.
    char confDirOption[] = "--confdir";
    char logFileOption[] = "--logfile";
    char logFileName[] = "stray.log";
    char *appArgv[] = { argv[0], confDirOption, confDirArg.data(), logFileOption, logFileName, nullptr };
    // Five arguments, not counting the closing nullptr. It is a named variable because
    // QCoreApplication keeps a reference to it.
    int appArgc = 5;
    // Set before the application is built, so that the delay is already in place when its
    // scheduler starts.
    UpdaterScheduler::setFirstCheckDelay(std::chrono::milliseconds(1));
    Application app(appArgc, appArgv);
    TestApplication test(&app);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
