#pragma once

#include "accountstate.h"
#include "logbrowser.h"
#include "progressdispatcher.h"
#include "settingsdialog.h"
#include "sharedialog.h"
#include "sharedialogstartpage.h"
#include "systray.h"
#include "traystatus.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QPointer>
#include <QScopedPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVector>

class QAction;
class QMenu;

namespace Brelo {

class AlertPermissionWidget;
class Application;
class DeclareRansomWidget;
class Folder;
class RansomAttackWidget;

// Opens a local file's folder in the file manager with the file selected; without a file-manager
// service on the session bus, the parent folder is opened.
void showInFileManager(const QString &localPath);

/**
 * The tray controller: the tray icon with its tool tip, status line and menu, tray messages, and
 * the windows opened from the tray (settings, log). The menu is rebuilt from scratch, batched
 * through a 2000 ms timer and never while it is shown.
 */
class verdaneGui : public QObject {
    Q_OBJECT
public:
    explicit verdaneGui(Application *parent = nullptr);
    ~verdaneGui() override;

    bool contextMenuVisible() const;
    static void raiseDialog(QWidget *widget);

    Systray *systray() const { return _tray.data(); }
    QMenu *contextMenu() const { return _contextMenu.data(); }
    SettingsDialog *settingsDialog() const { return _settingsDialog.data(); }
    LogBrowser *logBrowser() const { return _logBrowser.data(); }
    QAction *statusAction() const { return _actionStatus; }
    QMenu *appsMenu() const { return _navLinksMenu; }
    QList<QAction *> recentItems() const { return _recentItemsActions; }
    TrayStatus::Summary lastSummary() const { return _lastSummary; }

    // The progress line of a run; empty when the report does not change it.
    static QString progressText(const ProgressInfo &progress);

    // Shortens the menu's batching delay in tests.
    static void setMenuUpdateDelay(int ms);

    // The ransomware guard's windows: made on first use, closing only hides them.
    void alertFolderPermission();
    void alertRansomAttack();
    void showDeclareRansom();
    AlertPermissionWidget *alertPermissionWidget() const;
    RansomAttackWidget *ransomAttackWidget() const;
    DeclareRansomWidget *declareRansomWidget() const;

signals:
    void serverError(int code, const QString &message);

public slots:
    void setupContextMenu();
    void updateContextMenu();
    void updateContextMenuNeeded();
    void slotContextMenuAboutToShow();
    void slotContextMenuAboutToHide();
    void slotComputeOverallSyncStatus();
    void slotShowTrayMessage(const QString &title, const QString &msg);
    void slotShowOptionalTrayMessage(const QString &title, const QString &msg);
    void slotFolderOpenAction(const QString &alias);
    void slotRebuildRecentMenus();
    void slotUpdateProgress(const QString &folder, const Brelo::ProgressInfo &progress);
    void slotShowGuiMessage(const QString &title, const QString &msg);
    void slotFoldersChanged();
    void slotShowSettings();
    void slotShowSyncProtocol();
    void slotShutdown();
    void slotSyncStateChange(Brelo::Folder *folder);
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotToggleLogBrowser();
    void slotOpenVerdane();
    void slotOpenSettingsDialog();
    void slotHelp();
    void slotOpenPath(const QString &path);
    void slotAccountStateChanged();
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotShowShareDialog(const QString &sharePath, const QString &localPath,
        Brelo::ShareDialogStartPage startPage = StartWithShareesPage);
    void slotOcsError(int statusCode, const QString &message);
    void slotLogin();
    void slotLogout();
    void slotUnpauseAllFolders();
    void slotPauseAllFolders();
    void slotNewAccountWizard();
    void slotRansomAttackConfrimSync(bool bSync);

private:
    void setupActions();
    void addAccountContextMenu(AccountStatePtr accountState, QMenu *menu, bool separateMenu);
    void fetchNavigationApps(AccountStatePtr account);
    void buildNavigationAppsMenu(AccountStatePtr account, QMenu *accountMenu);
    void setPauseOnAllFoldersHelper(bool pause);
    void requestMenuUpdate();
    void setStatusText(const QString &text);
    QList<AccountStatePtr> accountsOfSender() const;

    QPointer<Systray> _tray;
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<LogBrowser> _logBrowser;
    // One dialog per local path, as the request named it.
    QMap<QString, QPointer<ShareDialog>> _shareDialogs;
    QScopedPointer<QMenu> _contextMenu;
    bool _contextMenuVisibleManual = false;
    QMenu *_recentActionsMenu = nullptr;
    QVector<QMenu *> _accountMenus;
    bool _workaroundShowAndHideTray = false;
    bool _workaroundNoAboutToShowUpdate = false;
    bool _workaroundFakeDoubleClick = false;
    bool _workaroundManualVisibility = false;
    QTimer _delayedTrayUpdateTimer;

    QAction *_actionNewAccountWizard = nullptr;
    QAction *_actionSettings = nullptr;
    QAction *_actionStatus = nullptr;
    QAction *_actionRecent = nullptr;
    QAction *_actionHelp = nullptr;
    QAction *_actionQuit = nullptr;
    QAction *_actionCrash = nullptr;

    QMenu *_navLinksMenu = nullptr;
    QList<QAction *> _navLinkActions;
    // By account state; an entry goes when its account leaves the registry.
    QMap<const AccountState *, QJsonArray> _navApps;
    QList<QAction *> _recentItemsActions;
    Application *_app = nullptr;
    TrayStatus::Summary _lastSummary;
    QElapsedTimer _lastClick;

    static int s_menuUpdateDelay;

    QPointer<AlertPermissionWidget> _alertPermission;
    QPointer<RansomAttackWidget> _ransomAttack;
    QPointer<DeclareRansomWidget> _declareRansom;
};

}
