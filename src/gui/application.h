#pragma once

#include "clientproxy.h"
#include "networkchangewatcher.h"
#include "qtsingleapplication.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcApplication)

class Account;
class AccountState;
class FolderMan;
class SettingsDialog;
class verdaneGui;
class Theme;

// The program's application object: builds every top-level object in its constructor, reacts to
// a second start's messages and tears everything down in order at quit.
class Application : public SharedTools::QtSingleApplication {
    Q_OBJECT
public:
    // Test seams for the waits of the start-up.
    static std::chrono::milliseconds s_connectionCheckInterval;
    static std::chrono::milliseconds s_showSettingsGrace;
    static std::chrono::milliseconds s_systrayPollInterval;
    static int s_restoreRetrySeconds;

    explicit Application(int &argc, char **argv);
    ~Application() override;

    bool giveHelp();
    bool versionOnly();
    void showHelp();
    void showVersion();
    void setHelp();

    bool debugMode();
    bool backgroundMode() const;

    bool showLogWindow() const { return _showLogWindow; }
    QString logFile() const { return _logFile; }
    QString logDir() const { return _logDir; }
    int logExpire() const { return _logExpire; }
    bool logFlush() const { return _logFlush; }
    bool logDebug() const { return _logDebug; }
    bool isConnectionCheckActive() const { return _checkConnectionTimer.isActive(); }

    void showSettingsDialog();

    // Waits a little for the system tray to appear; without one the user is told once and,
    // unless started in the background, gets the settings window instead.
    void startSystrayCheck();

    // Reads the accounts, once more after a pause when the first try fails; gives up with a
    // message and a queued quit.
    bool restoreAccounts(const std::function<bool()> &restore);

    void parseOptions(const QStringList &options);

    // The ransomware guard: set up once at start, then run for the first account while it is
    // connected.
    void initHoneyFileHelper();
    static void startHoneyFileHelper(QSharedPointer<Account> account, bool force);
    static void stopHoneyFileHelper();

public slots:
    void slotverdaneWizardDone(int result);
    void slotCrash();

protected slots:
    void slotParseMessage(const QString &message, QObject *socket);
    void slotCheckConnection();
    void slotCleanup();
    void slotSystemOnlineConfigurationChanged();
    void slotAccountStateAdded(Brelo::AccountState *accountState);
    void slotAccountStateRemoved(Brelo::AccountState *accountState);
    void slotAccountStateChanged();
    void slotHoneyNotify(QString type, QString msg, QString sAlias, QString sFile);
    void slotRansomMonitor(bool bEnable);
    void slotUserFolderError(QString sPath, QString sAlias, int errorCount);
    void slotUpdateHoneyFilesFolder();

private:
    void setupLogging();
    void setupTranslations();
    void migrateOldConfig();
    // False with the error text on the first bad option; options before it stay applied.
    bool parseOptionList(const QStringList &options, std::string *error);
    [[noreturn]] void showHint(std::string errorHint);
    void slotSystrayPoll();
    static bool runsFromApplicationsFolder();

    Theme *_theme;

    bool _helpOnly = false;
    bool _versionOnly = false;

    QElapsedTimer _startedAt;

    bool _showLogWindow = false;
    QString _logFile;
    QString _logDir;
    int _logExpire = 0;
    bool _logFlush = false;
    bool _logDebug = false;
    bool _debugMode = false;
    bool _backgroundMode = false;

    ClientProxy _proxy;
    NetworkChangeWatcher _networkChangeWatcher;
    QTimer _checkConnectionTimer;

    bool _started = false;
    // Built after the options, so a help or second-instance start has none.
    std::unique_ptr<FolderMan> _folderManager;
    QTimer _systrayPoll;
    int _systrayPollsLeft = 0;

    // Until the tray controller exists, the application holds the settings window itself.
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<verdaneGui> _gui;

    // What the guard last ran for; it restarts only when one of these changes.
    QPointer<AccountState> _honeyAccount;
    bool _honeyAccountConnected = false;
    QList<QVariant> _honeyFolders;
};

// The "no system tray" box.
void warnSystray();

} // namespace Brelo
