// The ransomware guard as the application object wires it: the exclude list written at start,
// the guard's signals reaching the tray's windows and the folder manager, and "--beforeend".
#include "alertpermissionwidget.h"
#include "application.h"
#include "configfile.h"
#include "folderman.h"
#include "honeyfilehelper.h"
#include "privateruntime.h"
#include "prompter.h"
#include "ransomattackwidget.h"
#include "verdanesetupwizard.h"

#include <QApplication>
#include <QtTest>

#include <unistd.h>

using namespace Brelo;

namespace {
PrivateRuntime *s_runtime = nullptr;

// No box may block the run.
class SilentPrompter : public Prompter {
public:
    void critical(const QString &, const QString &, const QString &) override { }
    void notify(QMessageBox::Icon, const QString &, const QString &) override { }
};

// Returns the first top-level widget of type W that is on screen, or null. Hidden windows do not
// count, so one that was created but not shown is treated as absent. The qobject_cast requires W
// to declare Q_OBJECT.
template <class W> W *visibleWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<W *>(w); window && window->isVisible())
            return window;
    }
    return nullptr;
}

QVariant entry(const QString &alias, const QString &path)
{
    QVariantMap map;
    map.insert(QStringLiteral("alias"), alias);
    map.insert(QStringLiteral("localPath"), path);
    return map;
}
}

// The slots share one Application and one guard instance and run in declaration order, so state
// left by one is seen by the next. Most of them emit the guard's or the application's signals
// directly and then look at the outcome, which tests the wiring without staging a real fault.
class TestHoneyFileWiring : public QObject {
    Q_OBJECT
public:
    // The application is borrowed, not owned; main() creates it first and keeps it alive longer
    // than this object.
    explicit TestHoneyFileWiring(Application *app)
        : _app(app)
    {
    }

private:
    Application *_app;
    HoneyFileHelper *_guard = HoneyFileHelper::instance();

private slots:
    void excludeListWrittenAtStart()
    {
        QFile file(ConfigFile().excludeFile(ConfigFile::HoneyFileScope));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QCOMPARE(QFileInfo(file).fileName(), QStringLiteral("sync-h-exclude.lst"));
        QStringList expected;
        // Each name becomes a line with "]" in front and a newline behind. The whole file is
        // compared, so an extra line or a different order fails as well.
        for (const QString &name : _guard->honeyfileIgnoreList())
            expected << QLatin1Char(']') + name;
        QCOMPARE(QString::fromUtf8(file.readAll()), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        QCOMPARE(_guard->pollingInterval(), 5000);
    }

    // Without an account the setup wizard runs and holds syncing off; the guard's "settings"
    // announcements must not lift that hold.
    void settingsLeaveTheWizardsHold()
    {
        // The wizard must be running before the hold is checked, otherwise the later checks would
        // say nothing about who disabled syncing.
        QTRY_VERIFY_WITH_TIMEOUT(VerdaneSetupWizard::runningWizard(), 10000);
        QVERIFY(!FolderMan::instance()->syncEnabled());
        _guard->setMoitorEnabled(true);
        _guard->setMoitorEnabled(false);
        emit _guard->honeyNotify(QStringLiteral("settings"), QStringLiteral("error"), QString(), QString());
        QVERIFY(!FolderMan::instance()->syncEnabled());
    }

    void folderErrorShowsThePermissionAlert()
    {
        QVERIFY(!visibleWindow<AlertPermissionWidget>());
        // The window is looked up straight after the emit with no event loop in between, so the
        // connected code has to show it synchronously.
        emit _guard->userFolderError(QStringLiteral("/somewhere"), QStringLiteral("docs"), 2);
        AlertPermissionWidget *alert = visibleWindow<AlertPermissionWidget>();
        QVERIFY(alert);
        emit _guard->userFolderError(QStringLiteral("/elsewhere"), QStringLiteral("music"), 1);
        // A second error for another folder must reuse the open alert; comparing pointers catches
        // a replacement window.
        QCOMPARE(visibleWindow<AlertPermissionWidget>(), alert);
        alert->close();
    }

    void damageShowsTheAlarm()
    {
        QVERIFY(!visibleWindow<RansomAttackWidget>());
        emit _guard->honeyNotify(QStringLiteral("notify"), QStringLiteral("Honey file miss"), QStringLiteral("docs"),
            QStringLiteral("000_system_file_do_not_remove.docx"));
        QVERIFY(visibleWindow<RansomAttackWidget>());
        QVERIFY(ConfigFile().alertRansomAttack());
    }

    // The uninstaller's hand-over: the guard stops and every decoy goes.
    void beforeEndRemovesTheDecoys()
    {
        QTemporaryDir folder;
        QVERIFY(_guard->updateSyncFolderList({ entry("docs", folder.path()) }, true));
        // The temporary folder starts empty, so the six entries are exactly the decoys. The Hidden
        // filter is needed to count the dot-named ones.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 6);
        _guard->setMoitorEnabled(true);
        // Imitates the message a second program start would send: a prefix, then the program path
        // and the option separated by "|". The checks follow at once, so monitoring must be off
        // and the files gone when the emit returns.
        emit _app->messageReceived(QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/prog|--beforeend"), nullptr);
        QVERIFY(!_guard->monitorEnabled());
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(!_guard->isPlaced(QStringLiteral("docs")));
    }
};

// The order matters: the private runtime and the silent prompter must be in place before
// Application is constructed, since its start-up already reads settings and may raise messages.
int main(int argc, char **argv)
{
    PrivateRuntime runtime;
    if (!runtime.isValid())
        return 2;
    s_runtime = &runtime;
    runtime.applyToThisProcess();
    QDir().mkpath(runtime.path(QStringLiteral("cwd")));
    // Changing directory also covers the unchecked mkpath above, because it fails if the folder
    // could not be made.
    if (::chdir(QFile::encodeName(runtime.path(QStringLiteral("cwd"))).constData()) != 0)
        return 2;
    SilentPrompter prompter;
    Prompter::setInstance(&prompter);

    QByteArray confDirArg = QFile::encodeName(runtime.path(QStringLiteral("conf")));
    char confDirOption[] = "--confdir";
    // Qt keeps referring to argc and argv for the application's whole life, so these are locals of
    // main() declared before it. The closing null is not counted, hence 3.
    char *appArgv[] = { argv[0], confDirOption, confDirArg.data(), nullptr };
    int appArgc = 3;
    Application app(appArgc, appArgv);
    TestHoneyFileWiring test(&app);
    // The test runner gets the original arguments, so its own options never reach the Application.
    const int result = QTest::qExec(&test, argc, argv);
    // The prompter is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    Prompter::setInstance(nullptr);
    return result;
}

#include "tst_honeyfilewiring.moc"
