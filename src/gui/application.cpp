#include "application.h"
#include "abstractnetworkjob.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "honeyfilehelper.h"
#include "httpcredentials.h"
#include "logger.h"
#include "prompter.h"
#include "settingsdialog.h"
#include "socketapi.h"
#include "theme.h"
#include "translationsetup.h"
#include "updaterscheduler.h"
#include "utility.h"
#include "verdanegui.h"
#include "verdanesetupwizard.h"
#include "verdanewizard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <iostream>

namespace Brelo {

Q_LOGGING_CATEGORY(lcApplication, "pellarin.gui.application", QtInfoMsg)

std::chrono::milliseconds Application::s_connectionCheckInterval(32000);
std::chrono::milliseconds Application::s_showSettingsGrace(10000);
std::chrono::milliseconds Application::s_systrayPollInterval(1000);
int Application::s_restoreRetrySeconds = 5;

namespace {
    const char parseOptionsMessageC[] = "MSG_PARSEOPTIONS:";
    const char showSettingsMessageC[] = "MSG_SHOWSETTINGS";
    // Shown in the "no system tray" box.
    const char trayHelpUrlC[] = "https://docs.xfce.org/xfce/xfce4-panel/preferences";

    const char helpTextC[] = "Options:\n"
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

    // Top-level objects whose classes do not exist yet; each is wired in where this is called.
    void notBuiltYet(const char *step)
    {
        qCInfo(lcApplication) << "Skipped:" << step << "(not built yet)";
    }

    QString desktopName()
    {
        QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
        if (desktop.isEmpty())
            desktop = qEnvironmentVariable("DESKTOP_SESSION").toLower();
        return desktop;
    }

    // The guard's folder entries: the folders of the account the guard runs for, whatever id the
    // account has in the configuration.
    QList<QVariant> decoyFolderEntries(const Account *account)
    {
        QList<QVariant> entries;
        FolderMan *folderMan = FolderMan::instance();
        if (!folderMan || !account)
            return entries;
        for (Folder *folder : folderMan->map()) {
            if (!folder->accountState() || folder->accountState()->account().data() != account)
                continue;
            QVariantMap entry;
            entry.insert(QStringLiteral("alias"), folder->alias());
            entry.insert(QStringLiteral("localPath"), folder->path());
            entries.append(entry);
        }
        return entries;
    }

    Account *firstAccount()
    {
        const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
        return accounts.isEmpty() ? nullptr : accounts.first()->account().data();
    }

    uint randomSeed()
    {
        uint seed = 0;
        QFile urandom(QStringLiteral("/dev/urandom"));
        if (urandom.open(QIODevice::ReadOnly))
            urandom.read(reinterpret_cast<char *>(&seed), sizeof(seed));
        return seed;
    }
}

void warnSystray()
{
    const QString text = QCoreApplication::translate("main.cpp",
        "%1 requires on a working system tray. If you are running XFCE, please follow "
        "<a href=\"%2\">these instructions</a>. Otherwise, please install a system tray "
        "application such as 'trayer' and try again.")
                             .arg(Theme::instance()->appNameGUI(), QLatin1String(trayHelpUrlC));
    Prompter::instance()->notify(
        QMessageBox::Critical, QCoreApplication::translate("main.cpp", "System Tray not available"), text);
}

Application::Application(int &argc, char **argv)
    : SharedTools::QtSingleApplication(Theme::instance()->appName(), argc, argv)
    , _theme(Theme::instance())
{
    _startedAt.start();
    std::srand(randomSeed());

    setOrganizationDomain(QStringLiteral(OBRISK_APPLICATION_REV_DOMAIN));
    setDesktopFileName(QStringLiteral(OBRISK_APPLICATION_REV_DOMAIN ".obriskpro.desktop"));
    setApplicationName(_theme->appName());
    setWindowIcon(_theme->applicationIcon());
    setAttribute(Qt::AA_UseHighDpiPixmaps, true);

    migrateOldConfig();

    parseOptions(arguments());
    if (_helpOnly || _versionOnly || isRunning())
        return;

    setupLogging();
    setupTranslations();
    initHoneyFileHelper();

    if (AbstractNetworkJob::httpTimeout == 0)
        AbstractNetworkJob::httpTimeout = ConfigFile().timeout();

    _folderManager.reset(new FolderMan);

    connect(this, &SharedTools::QtSingleApplication::messageReceived, this, &Application::slotParseMessage);

    if (!restoreAccounts([] { return AccountManager::instance()->restore(); }))
        return;

    _folderManager->setSyncEnabled(true);
    setQuitOnLastWindowClosed(false);

    _theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    _gui = new verdaneGui(this);
    if (_showLogWindow)
        _gui->slotToggleLogBrowser();

    _folderManager->setupFolders();
    connect(_folderManager.get(), &FolderMan::folderListChanged, this, &Application::slotAccountStateChanged);
    _proxy.setupQtProxyFromConfig();
    setStyleSheet(QStringLiteral("QInputDialog QLabel { qproperty-wordWrap:1; }"));

    AccountManager *accountManager = AccountManager::instance();
    connect(accountManager, &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(accountManager, &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    for (const AccountStatePtr &accountState : accountManager->accounts())
        slotAccountStateAdded(accountState.data());
    if (_gui && _folderManager->socketApi()) {
        connect(_folderManager->socketApi(), &SocketApi::shareCommandReceived, _gui.data(),
            &verdaneGui::slotShowShareDialog);
    }

    connect(&_checkConnectionTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    _checkConnectionTimer.setInterval(s_connectionCheckInterval);
    _checkConnectionTimer.start();
    QTimer::singleShot(0, this, &Application::slotCheckConnection);

    connect(&_networkChangeWatcher, &NetworkChangeWatcher::networkMayBeUsable, this,
        &Application::slotSystemOnlineConfigurationChanged);
    _networkChangeWatcher.start();

    auto *updaterScheduler = new UpdaterScheduler(this);
    if (_gui)
        connect(
            updaterScheduler, &UpdaterScheduler::updaterAnnouncement, _gui.data(), &verdaneGui::slotShowTrayMessage);
    connect(
        updaterScheduler, &UpdaterScheduler::requestRestart, _folderManager.get(), &FolderMan::slotScheduleAppRestart);

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    _started = true;
}

Application::~Application()
{
    if (!_folderManager)
        return;
    disconnect(_folderManager.get(), &FolderMan::folderListChanged, this, &Application::slotAccountStateChanged);
    _folderManager->unloadAndDeleteAllFolders();
    // Accounts removed while shutting down must not start the setup wizard.
    disconnect(
        AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    AccountManager::instance()->shutdown();
    _folderManager.reset();
}

void Application::migrateOldConfig()
{
    QString confDir = ConfigFile().configPath();
    if (confDir.endsWith(QLatin1Char('/')))
        confDir.chop(1);
    if (QFileInfo::exists(confDir))
        return;

    setApplicationName(_theme->appNameGUI());
    QString oldDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (oldDir.endsWith(QLatin1Char('/')))
        oldDir.chop(1);
    setApplicationName(_theme->appName());
    if (oldDir.isEmpty() || !QFileInfo(oldDir).isDir())
        return;

    qCInfo(lcApplication) << "Migrating old config from" << oldDir << "to" << confDir;
    QDir().mkpath(QFileInfo(confDir).absolutePath());
    if (!QFile::rename(oldDir, confDir)) {
        qCWarning(lcApplication) << "Failed to move the old config file to its new location (" << oldDir << "to"
                                 << confDir << ")";
        return;
    }
    QFile::link(confDir, oldDir);
}

bool Application::giveHelp()
{
    return _helpOnly;
}

bool Application::versionOnly()
{
    return _versionOnly;
}

void Application::setHelp()
{
    _helpOnly = true;
}

bool Application::debugMode()
{
    return _debugMode;
}

bool Application::backgroundMode() const
{
    return _backgroundMode;
}

void Application::showHelp()
{
    setHelp();
    QString help = _theme->appName() + QLatin1String(" version ") + _theme->version() + QLatin1Char('\n');
    help += QLatin1String("File synchronisation desktop utility.\n\n");
    help += QLatin1String(helpTextC);
    std::cout << help.toUtf8().constData() << std::flush;
}

void Application::showVersion()
{
    std::cout << _theme->versionSwitchOutput().toUtf8().constData() << std::flush;
}

void Application::showHint(std::string errorHint)
{
    static const std::string binaryName = QFileInfo(applicationFilePath()).fileName().toStdString();
    std::cerr << errorHint << std::endl;
    std::cerr << "Try '" << binaryName << " --help' for more information" << std::endl;
    std::exit(1);
}

void Application::parseOptions(const QStringList &options)
{
    std::string error;
    if (!parseOptionList(options, &error))
        showHint(error);
}

bool Application::parseOptionList(const QStringList &options, std::string *error)
{
    QStringListIterator it(options);
    if (it.hasNext())
        it.next();

    // A value may begin with a single "-", never with "--".
    auto takeValue = [&it](QString *value) {
        if (!it.hasNext() || it.peekNext().startsWith(QLatin1String("--")))
            return false;
        *value = it.next();
        return true;
    };

    while (it.hasNext()) {
        const QString option = it.next();
        QString value;
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            setHelp();
            break;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            _showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!takeValue(&value)) {
                *error = "Log file not specified";
                return false;
            }
            _logFile = value;
        } else if (option == QLatin1String("--logdir")) {
            if (!takeValue(&value)) {
                *error = "Log dir not specified";
                return false;
            }
            _logDir = value;
        } else if (option == QLatin1String("--logexpire")) {
            if (!takeValue(&value)) {
                *error = "Log expiration not specified";
                return false;
            }
            _logExpire = value.toInt();
        } else if (option == QLatin1String("--logflush")) {
            _logFlush = true;
        } else if (option == QLatin1String("--logdebug")) {
            _logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!takeValue(&value)) {
                *error = "Path for confdir not specified";
                return false;
            }
            if (!ConfigFile::setConfDir(value)) {
                *error = "Invalid path passed to --confdir";
                return false;
            }
        } else if (option == QLatin1String("--beforeend")) {
            HoneyFileHelper::instance()->setMoitorEnabled(false);
            HoneyFileHelper::instance()->removeAllHoneyFiles();
        } else if (option == QLatin1String("--debug")) {
            _logDebug = true;
            _debugMode = true;
        } else if (option == QLatin1String("--background")) {
            _backgroundMode = true;
        } else if (option == QLatin1String("--version")) {
            _versionOnly = true;
        } else {
            *error = "Unrecognized option '" + option.toUtf8().toStdString() + "'";
            return false;
        }
    }
    return true;
}

void Application::setupLogging()
{
    _logFile = QStringLiteral("obriskpro.log");
    _logFlush = true;
    _logDebug = true;
    _logDir = QDir(ConfigFile().configPath()).filePath(QStringLiteral("log"));

    // The logger is never handed the bare file name: it would open it in the working folder.
    Logger *logger = Logger::instance();
    logger->setLogDir(_logDir);
    logger->setLogExpire(_logExpire);
    logger->setLogFlush(_logFlush);
    logger->setLogDebug(_logDebug);
    logger->enterNextLogFile();

    if (!logger->isLoggingToFile() && ConfigFile().automaticLogDir()) {
        logger->setupTemporaryFolderLogDir();
        logger->enterNextLogFile();
    }

    qCInfo(lcApplication).noquote() << QStringLiteral(
        "################## %1 locale:[%2] ui_lang:[%3] version:[%4] os:[%5]")
                                           .arg(_theme->appName(), QLocale::system().name(),
                                               property("ui_lang").toString(), _theme->version(),
                                               Utility::platformName());
}

void Application::setupTranslations()
{
    QStringList uiLanguages = QLocale::system().uiLanguages();
    const QString enforced = _theme->enforcedLocale();
    if (!enforced.isEmpty())
        uiLanguages.prepend(enforced);
    installTranslations(
        this, uiLanguages, programTranslationDirectory(), QLibraryInfo::location(QLibraryInfo::TranslationsPath));
}

void Application::slotParseMessage(const QString &message, QObject *)
{
    if (message.startsWith(QLatin1String(parseOptionsMessageC))) {
        const QStringList options = message.mid(int(sizeof(parseOptionsMessageC)) - 1).split(QLatin1Char('|'));
        // The sender checked its options already; a "|" inside one of them splits it here, and
        // that must not end the running instance.
        std::string error;
        if (!parseOptionList(options, &error))
            qCWarning(lcApplication) << "Ignoring the rest of the handed-over options:" << error.c_str();
        setupLogging();
    } else if (message.startsWith(QLatin1String(showSettingsMessageC))) {
        const qint64 elapsed = _startedAt.elapsed();
        qCInfo(lcApplication) << "Running for" << elapsed / 1000.0 << "sec";
        if (elapsed < s_showSettingsGrace.count()) {
            qCWarning(lcApplication) << "Ignoring MSG_SHOWSETTINGS, possibly double-invocation of client via session "
                                        "restore and auto start";
            return;
        }
        showSettingsDialog();
    }
}

void Application::showSettingsDialog()
{
    qCInfo(lcApplication) << "Showing the settings window (tray controller) from the application";
    if (_gui) {
        _gui->slotShowSettings();
        return;
    }
    if (!_settingsDialog)
        _settingsDialog = new SettingsDialog(nullptr);
    _settingsDialog->showNormal();
    _settingsDialog->raise();
    _settingsDialog->activateWindow();
}

void Application::slotCheckConnection()
{
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &accountState : accounts) {
        const AccountState::State state = accountState->state();
        // These wait for the user; a check would only repeat the question or the error.
        if (state == AccountState::SignedOut || state == AccountState::ConfigurationError
            || state == AccountState::AskingCredentials)
            continue;
        accountState->checkConnectivity();
    }
    if (!accounts.isEmpty())
        return;

    // Without an account the settings (and with them the setup) are the way on, and the periodic
    // check waits for a finished setup.
    if (_gui)
        _gui->slotOpenSettingsDialog();
    _checkConnectionTimer.stop();
}

void Application::slotSystemOnlineConfigurationChanged()
{
    QMetaObject::invokeMethod(this, "slotCheckConnection", Qt::QueuedConnection);
}

void Application::slotverdaneWizardDone(int result)
{
    if (_folderManager)
        _folderManager->setSyncEnabled(true);
    if (result != 1)
        return;
    _checkConnectionTimer.start();
    slotCheckConnection();
    if (AccountManager::instance()->accounts().size() == 1 && runsFromApplicationsFolder())
        Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), true);
    showSettingsDialog();
}

void Application::slotCrash()
{
    Utility::crash();
}

void Application::slotCleanup()
{
    if (_folderManager)
        disconnect(_folderManager.get(), &FolderMan::folderListChanged, this, &Application::slotAccountStateChanged);
    AccountManager::instance()->save(true);
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    if (_gui) {
        _gui->slotShutdown();
        _gui->deleteLater();
    }
    delete _settingsDialog;
}

void Application::startSystrayCheck()
{
    if (qgetenv("QT_QPA_PLATFORMTHEME") == "appmenu-qt5" || QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // XFCE's panel may bring its tray up well after the session started.
    _systrayPollsLeft = desktopName() == QLatin1String("xfce") ? 30 : 1;
    _systrayPoll.setInterval(s_systrayPollInterval);
    connect(&_systrayPoll, &QTimer::timeout, this, &Application::slotSystrayPoll, Qt::UniqueConnection);
    _systrayPoll.start();
}

void Application::slotSystrayPoll()
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        _systrayPoll.stop();
        return;
    }
    if (--_systrayPollsLeft > 0)
        return;
    // Once only: the program goes on with its settings window instead of a tray.
    _systrayPoll.stop();
    qCWarning(lcApplication) << "No system tray available";
    warnSystray();
    if (_backgroundMode || desktopName() == QLatin1String("ubuntu"))
        return;
    // The setup wizard of a first start is the window the user works in: the settings window
    // comes once it closes, not on top of it.
    if (VerdaneWizard *wizard = VerdaneSetupWizard::runningWizard()) {
        qCInfo(lcApplication) << "The setup wizard is open: the settings window follows when it closes";
        connect(wizard, &QDialog::finished, this, &Application::showSettingsDialog, Qt::UniqueConnection);
        return;
    }
    showSettingsDialog();
}

void Application::slotAccountStateAdded(AccountState *accountState)
{
    if (_gui)
        connect(accountState, &AccountState::stateChanged, _gui.data(), &verdaneGui::slotAccountStateChanged);
    notBuiltYet("tray message for an unsupported server version");
    connect(accountState, &AccountState::stateChanged, _folderManager.get(), &FolderMan::slotAccountStateChanged);
    notBuiltYet("folder manager server-version check");
    connect(
        accountState, &AccountState::stateChanged, this, &Application::slotAccountStateChanged, Qt::UniqueConnection);
    slotAccountStateChanged();
}

void Application::slotAccountStateRemoved(AccountState *accountState)
{
    disconnect(accountState, &AccountState::stateChanged, this, &Application::slotAccountStateChanged);
    HoneyFileHelper::instance()->setMoitorEnabled(false);
    // Whatever account comes first now, the guard starts afresh for it.
    _honeyAccount.clear();
    _honeyAccountConnected = false;
    if (_gui)
        disconnect(accountState, &AccountState::stateChanged, _gui.data(), &verdaneGui::slotAccountStateChanged);
    if (_folderManager)
        disconnect(
            accountState, &AccountState::stateChanged, _folderManager.get(), &FolderMan::slotAccountStateChanged);
    if (AccountManager::instance()->accounts().isEmpty())
        VerdaneSetupWizard::runWizard(this, SLOT(slotverdaneWizardDone(int)));
}

bool Application::runsFromApplicationsFolder()
{
    // Only an installed program registers itself; a build or a mounted image does not.
    return applicationDirPath().startsWith(QLatin1String("/Applications/"));
}

bool Application::restoreAccounts(const std::function<bool()> &restore)
{
    if (restore())
        return true;
    // A configuration file being rewritten by another program may be unreadable for a moment.
    Utility::sleep(s_restoreRetrySeconds);
    if (restore())
        return true;

    qCCritical(lcApplication) << "Could not read the account settings, quitting";
    Prompter::instance()->critical(tr("Error accessing the configuration file"),
        tr("There was an error while accessing the configuration file at %1. Please make sure the file can be "
           "accessed by your user.")
            .arg(ConfigFile().configFile()),
        tr("Quit %1").arg(_theme->appNameGUI()));
    QTimer::singleShot(0, this, &QCoreApplication::quit);
    return false;
}

void Application::initHoneyFileHelper()
{
    HoneyFileHelper *guard = HoneyFileHelper::instance();
    if (!guard)
        return;
    guard->setHoneyFileLanguage(ConfigFile().systemlanguage());
    // The sync folders exclude what is listed there, so no decoy is ever synced.
    guard->writeIgnoreListFile(ConfigFile().excludeFile(ConfigFile::HoneyFileScope));
    guard->setPollingInterval(5000);
    connect(guard, SIGNAL(honeyNotify(QString, QString, QString, QString)), this,
        SLOT(slotHoneyNotify(QString, QString, QString, QString)), Qt::UniqueConnection);
    connect(guard, SIGNAL(ransomMonitor(bool)), this, SLOT(slotRansomMonitor(bool)), Qt::UniqueConnection);
    connect(guard, SIGNAL(userFolderError(QString, QString, int)), this,
        SLOT(slotUserFolderError(QString, QString, int)), Qt::UniqueConnection);
}

void Application::startHoneyFileHelper(AccountPtr account, bool force)
{
    if (!account)
        return;
    HoneyFileHelper *guard = HoneyFileHelper::instance();
    guard->setUrl(account->url().toString());
    guard->setApprovedCertificates(account->approvedCerts());
    // Another kind of credentials has no password to give; an earlier account's must not stay.
    if (auto *creds = qobject_cast<HttpCredentials *>(account->credentials()))
        guard->setAccount(creds->user(), creds->password());
    else
        guard->setAccount(QString(), QString());
    const QList<QVariant> folders = decoyFolderEntries(account.data());
    if (force) {
        guard->updateSyncFolderList(folders, false);
        guard->setMoitorEnabled(true);
        return;
    }
    guard->monitorFromSetting(folders);
}

void Application::stopHoneyFileHelper()
{
    HoneyFileHelper::instance()->setMoitorEnabled(false);
}

void Application::slotAccountStateChanged()
{
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    if (accounts.isEmpty())
        return;
    AccountState *first = accounts.first().data();
    const bool connected = first->isConnected();
    const QList<QVariant> folders = decoyFolderEntries(first->account().data());
    // Every check announces its state, also an unchanged one, and each restart switches the guard
    // off and asks the server again; only a real change is worth that.
    const bool sameAccount = _honeyAccount == first;
    if (sameAccount && connected == _honeyAccountConnected && (!connected || folders == _honeyFolders))
        return;
    const bool wasRunning = sameAccount && _honeyAccountConnected;
    _honeyAccount = first;
    _honeyAccountConnected = connected;
    _honeyFolders = folders;
    if (connected)
        startHoneyFileHelper(first->account(), false);
    else if (wasRunning || HoneyFileHelper::instance()->monitorEnabled())
        HoneyFileHelper::instance()->setMoitorEnabled(false);
}

void Application::slotHoneyNotify(QString type, QString msg, QString sAlias, QString sFile)
{
    Q_UNUSED(sAlias)
    Q_UNUSED(sFile)
    qDebug() << "slotHoneyNotify - " << type << msg;
    if (_gui && type == QLatin1String("notify")) {
        if (_folderManager) {
            for (Folder *folder : _folderManager->map()) {
                folder->setSyncPaused(true);
                folder->slotTerminateSync();
            }
        }
        _gui->alertRansomAttack();
        return;
    }
    if (type != QLatin1String("settings") || !_folderManager)
        return;
    // A running wizard holds syncing off; its hold is lifted by the wizard alone.
    if (!VerdaneSetupWizard::runningWizard())
        _folderManager->setSyncEnabled(true);
    notBuiltYet("folder manager delayed-sync interval (updateDelaySyncInterval)");
}

void Application::slotRansomMonitor(bool bEnable)
{
    if (_gui && bEnable && ConfigFile().disableShowDeclareRansomDetection())
        slotUpdateHoneyFilesFolder();
}

void Application::slotUpdateHoneyFilesFolder()
{
    if (_folderManager)
        HoneyFileHelper::instance()->updateSyncFolderList(decoyFolderEntries(firstAccount()), false);
}

void Application::slotUserFolderError(QString sPath, QString sAlias, int errorCount)
{
    Q_UNUSED(sPath)
    Q_UNUSED(sAlias)
    Q_UNUSED(errorCount)
    if (_gui)
        _gui->alertFolderPermission();
}

} // namespace Brelo
