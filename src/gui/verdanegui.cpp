#include "verdanegui.h"

#include "accountmanager.h"
#include "alertpermissionwidget.h"
#include "application.h"
#include "configfile.h"
#include "declareransomwidget.h"
#include "desktopservices_linux.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "logbrowser.h"
#include "logger.h"
#include "ocsnavigationappsjob.h"
#include "ransomattackwidget.h"
#include "settingsdialog.h"
#include "systray.h"
#include "theme.h"
#include "utility.h"
#include "verdanesetupwizard.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QTime>

namespace Brelo {

int verdaneGui::s_menuUpdateDelay = 2000;

namespace {
    const char accountProperty[] = "velk_account";

    // Each switch is read once per process.
    bool minimalTrayMenu()
    {
        static const bool value = !qEnvironmentVariableIsEmpty("VERDANE_MINIMAL_TRAY_MENU");
        return value;
    }
    bool updateWhileVisible()
    {
        static const bool value = qgetenv("VERDANE_TRAY_UPDATE_WHILE_VISIBLE") == "1";
        return value;
    }
    QByteArray envForceQDBusTrayWorkaround()
    {
        static const QByteArray value = qgetenv("VERDANE_FORCE_QDBUS_TRAY_WORKAROUND");
        return value;
    }
    QByteArray envForceWorkaroundNoAboutToShowUpdate()
    {
        static const QByteArray value = qgetenv("VERDANE_FORCE_TRAY_NO_ABOUT_TO_SHOW");
        return value;
    }
    QByteArray envForceWorkaroundFakeDoubleClick()
    {
        static const QByteArray value = qgetenv("VERDANE_FORCE_TRAY_FAKE_DOUBLE_CLICK");
        return value;
    }
    QByteArray envForceWorkaroundShowAndHideTray()
    {
        static const QByteArray value = qgetenv("VERDANE_FORCE_TRAY_SHOW_HIDE");
        return value;
    }
    QByteArray envForceWorkaroundManualVisibility()
    {
        static const QByteArray value = qgetenv("VERDANE_FORCE_TRAY_MANUAL_VISIBILITY");
        return value;
    }
    void applySwitch(bool &sw, const QByteArray &value)
    {
        if (value == "1")
            sw = true;
        else if (value == "0")
            sw = false;
    }
}

void showInFileManager(const QString &localPath)
{
    if (DesktopServices::revealWithFileManager(localPath))
        return;
    const QFileInfo info(localPath);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    qCInfo(lcApplication) << "No file manager service, opening the folder" << folder;
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void verdaneGui::setMenuUpdateDelay(int ms)
{
    s_menuUpdateDelay = ms;
}

verdaneGui::verdaneGui(Application *parent)
    : QObject(parent)
    , _app(parent)
{
    _settingsDialog = new SettingsDialog(this);

    _tray = new Systray(this);
    _tray->setIcon(Theme::instance()->folderOfflineIcon(true, false));
    connect(_tray.data(), &QSystemTrayIcon::activated, this, &verdaneGui::slotTrayClicked);

    setupActions();
    setupContextMenu();

    _tray->show();

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &verdaneGui::slotUpdateProgress);
    if (FolderMan *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &verdaneGui::slotSyncStateChange);
    else
        qCInfo(lcApplication) << "No folder manager yet: the tray does not follow folder states";
    AccountManager *accounts = AccountManager::instance();
    connect(accounts, &AccountManager::accountAdded, this, &verdaneGui::updateContextMenuNeeded);
    connect(accounts, &AccountManager::accountRemoved, this, [this](AccountState *account) {
        _navApps.remove(account);
        updateContextMenuNeeded();
    });
    connect(Logger::instance(), &Logger::guiLog, this, &verdaneGui::slotShowTrayMessage);
    connect(Logger::instance(), &Logger::optionalGuiLog, this, &verdaneGui::slotShowOptionalTrayMessage);
    connect(Logger::instance(), &Logger::guiMessage, this, &verdaneGui::slotShowGuiMessage);
}

// The windows still open are not the controller's to delete.
verdaneGui::~verdaneGui() = default;

bool verdaneGui::contextMenuVisible() const
{
    if (_workaroundManualVisibility)
        return _contextMenuVisibleManual;
    return _contextMenu && _contextMenu->isVisible();
}

void verdaneGui::raiseDialog(QWidget *widget)
{
    if (widget && !widget->parentWidget()) {
        widget->showNormal();
        widget->raise();
        widget->activateWindow();
    }
}

// Overall status -------------------------------------------------------------------------------

void verdaneGui::setStatusText(const QString &text)
{
    // A running sync shows its progress instead.
    const FolderMan *folderMan = FolderMan::instance();
    if (!folderMan || !folderMan->currentSyncFolder())
        _actionStatus->setText(text);
}

void verdaneGui::slotComputeOverallSyncStatus()
{
    QList<TrayStatus::AccountSnapshot> accounts;
    for (const AccountStatePtr &a : AccountManager::instance()->accounts())
        accounts.append(TrayStatus::snapshot(*a));
    QList<TrayStatus::FolderSnapshot> folders;
    if (const FolderMan *folderMan = FolderMan::instance()) {
        for (const Folder *f : folderMan->map())
            folders.append(TrayStatus::snapshot(*f));
    }
    _lastSummary = TrayStatus::compute(accounts, folders);
    if (_tray) {
        const bool menuShown = contextMenuVisible();
        _tray->setIcon(_lastSummary.offlineIcon
                ? Theme::instance()->folderOfflineIcon(true, menuShown)
                : Theme::instance()->syncStateIcon(_lastSummary.iconStatus, true, menuShown));
        _tray->setToolTip(_lastSummary.toolTip);
    }
    setStatusText(_lastSummary.statusText);
}

void verdaneGui::slotSyncStateChange(Folder *folder)
{
    slotComputeOverallSyncStatus();
    requestMenuUpdate();
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(lcApplication) << "Sync state changed for folder " << folder->remoteUrl().toString() << ": "
                          << result.statusString();
    switch (result.status()) {
    case SyncResult::Success:
    case SyncResult::SuccessWithIgnored:
    case SyncResult::AbortRequested:
    case SyncResult::Error:
        Logger::instance()->enterNextLogFile();
        break;
    case SyncResult::NotYetStarted:
        if (_settingsDialog)
            _settingsDialog->slotRefreshActivity(folder->accountState());
        break;
    default:
        break;
    }
}

void verdaneGui::slotFoldersChanged()
{
    slotComputeOverallSyncStatus();
    requestMenuUpdate();
}

void verdaneGui::slotAccountStateChanged()
{
    requestMenuUpdate();
    slotComputeOverallSyncStatus();
}

// Progress and recent items --------------------------------------------------------------------

QString verdaneGui::progressText(const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Discovering) {
        if (!progress._currentDiscoveredRemoteFolder.isEmpty())
            return tr("Checking for changes in remote '%1'").arg(progress._currentDiscoveredRemoteFolder);
        if (!progress._currentDiscoveredLocalFolder.isEmpty())
            return tr("Checking for changes in local '%1'").arg(progress._currentDiscoveredLocalFolder);
        return QString();
    }
    if (progress.status() != ProgressInfo::Propagating)
        return QString();
    const QString eta = Utility::durationToDescriptiveString2(progress.totalProgress().estimatedEta);
    if (progress.totalSize() == 0) {
        const quint64 current = progress.currentFile();
        const quint64 total = qMax(progress.totalFiles(), current);
        if (progress.trustEta())
            return tr("Syncing %1 of %2 (%3 left)").arg(current).arg(total).arg(eta);
        return tr("Syncing %1 of %2").arg(current).arg(total);
    }
    const QString size = Utility::octetsToString(qint64(progress.totalSize()));
    if (progress.trustEta())
        return tr("Syncing %1 (%2 left)").arg(size, eta);
    return tr("Syncing %1").arg(size);
}

void verdaneGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Done)
        QTimer::singleShot(2000, this, &verdaneGui::slotComputeOverallSyncStatus);
    const QString text = progressText(progress);
    if (!text.isEmpty())
        _actionStatus->setText(text);
    if (progress.status() != ProgressInfo::Propagating)
        return;

    _actionRecent->setIcon(QIcon());
    const SyncFileItem &item = progress._lastCompletedItem;
    if (item._file.isEmpty() || Progress::isIgnoredKind(item._status) || item._instruction == INST_NONE
        || item._instruction == INST_EVAL)
        return;
    if (Progress::isWarningKind(item._status))
        _actionRecent->setIcon(QIcon(QStringLiteral(":/client/resources/warning")));

    auto *action = new QAction(
        tr("%1 (%2, %3)")
            .arg(item._file, Progress::asResultString(item), QTime::currentTime().toString(QStringLiteral("hh:mm"))),
        this);
    const Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(folder) : nullptr;
    if (f) {
        const QString fullPath = f->path() + QLatin1Char('/') + item._file;
        if (QFileInfo::exists(fullPath))
            connect(action, &QAction::triggered, this, [this, fullPath] { slotOpenPath(fullPath); });
        else
            action->setEnabled(false);
    }
    if (_recentItemsActions.size() > 5)
        _recentItemsActions.takeFirst()->deleteLater();
    _recentItemsActions.append(action);

    if (updateWhileVisible() && contextMenuVisible())
        slotRebuildRecentMenus();
}

// Tray messages, message boxes, clicks ---------------------------------------------------------

void verdaneGui::slotShowTrayMessage(const QString &title, const QString &msg)
{
    if (_tray)
        _tray->showMessage(title, msg, QSystemTrayIcon::Information, 10000);
    else
        qCWarning(lcApplication) << "Tray not ready: " << msg;
}

void verdaneGui::slotShowOptionalTrayMessage(const QString &title, const QString &msg)
{
    slotShowTrayMessage(title, msg);
}

void verdaneGui::slotShowGuiMessage(const QString &title, const QString &msg)
{
    auto *box = new QMessageBox;
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(msg);
    box->setWindowTitle(title);
    box->setIcon(QMessageBox::Information);
    box->open();
}

void verdaneGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (_workaroundFakeDoubleClick) {
        if (_lastClick.isValid() && _lastClick.elapsed() < 200)
            return;
        _lastClick.start();
    }
    if (reason != QSystemTrayIcon::Trigger)
        return;
    if (VerdaneSetupWizard::bringWizardToFrontIfVisible())
        return;
    if (_settingsDialog && _settingsDialog->isVisible())
        raiseDialog(_settingsDialog);
}

// Menu -----------------------------------------------------------------------------------------

void verdaneGui::setupActions()
{
    _actionStatus = new QAction(tr("Unknown status"), this);
    _actionStatus->setEnabled(false);
    _navLinksMenu = new QMenu(tr("Apps"));
    _navLinksMenu->setParent(nullptr);
    _navLinksMenu->setEnabled(false);
    _actionSettings = new QAction(tr("Settings ..."), this);
    _actionNewAccountWizard = new QAction(tr("New account ..."), this);
    _actionRecent = new QAction(tr("View more activity ..."), this);
    _actionRecent->setEnabled(true);
    _actionHelp = new QAction(tr("Help"), this);
    _actionQuit = new QAction(tr("Quit %1").arg(Theme::instance()->appNameGUI()), this);

    connect(_actionSettings, &QAction::triggered, this, &verdaneGui::slotShowSettings);
    connect(_actionNewAccountWizard, &QAction::triggered, this, &verdaneGui::slotNewAccountWizard);
    connect(_actionRecent, &QAction::triggered, this, &verdaneGui::slotShowSyncProtocol);
    connect(_actionHelp, &QAction::triggered, this, &verdaneGui::slotHelp);
    connect(_actionQuit, &QAction::triggered, qApp, &QCoreApplication::quit);

    if (_app && _app->debugMode()) {
        _actionCrash
            = new QAction(tr("Crash now", "Only shows in debug mode to allow testing the crash handler"), this);
        connect(_actionCrash, &QAction::triggered, _app, &Application::slotCrash);
    }
}

void verdaneGui::setupContextMenu()
{
    if (_contextMenu)
        return;
    _contextMenu.reset(new QMenu);
    _contextMenu->setTitle(Theme::instance()->appNameGUI());
    _recentActionsMenu = new QMenu(tr("Recent Changes"), _contextMenu.data());
    _tray->setContextMenu(_contextMenu.data());

    if (minimalTrayMenu()) {
        _contextMenu->addAction(_actionQuit);
        return;
    }

    if (envForceQDBusTrayWorkaround() == "1") {
        _workaroundShowAndHideTray = true;
        _workaroundNoAboutToShowUpdate = true;
        _workaroundFakeDoubleClick = true;
    }
    _workaroundNoAboutToShowUpdate = true;
    _workaroundManualVisibility = true;
    applySwitch(_workaroundNoAboutToShowUpdate, envForceWorkaroundNoAboutToShowUpdate());
    applySwitch(_workaroundFakeDoubleClick, envForceWorkaroundFakeDoubleClick());
    applySwitch(_workaroundShowAndHideTray, envForceWorkaroundShowAndHideTray());
    applySwitch(_workaroundManualVisibility, envForceWorkaroundManualVisibility());
    qCInfo(lcApplication) << "Tray menu workarounds:"
                          << "noabouttoshow:" << _workaroundNoAboutToShowUpdate
                          << "fakedoubleclick:" << _workaroundFakeDoubleClick
                          << "showhide:" << _workaroundShowAndHideTray
                          << "manualvisibility:" << _workaroundManualVisibility;

    connect(&_delayedTrayUpdateTimer, &QTimer::timeout, this, &verdaneGui::updateContextMenu);
    _delayedTrayUpdateTimer.setInterval(s_menuUpdateDelay);
    _delayedTrayUpdateTimer.setSingleShot(true);
    connect(_contextMenu.data(), &QMenu::aboutToShow, this, &verdaneGui::slotContextMenuAboutToShow);
    connect(_contextMenu.data(), &QMenu::aboutToHide, this, &verdaneGui::slotContextMenuAboutToHide);

    updateContextMenu();
}

void verdaneGui::requestMenuUpdate()
{
    if (contextMenuVisible() && updateWhileVisible())
        updateContextMenu();
    else if (_workaroundNoAboutToShowUpdate && !_delayedTrayUpdateTimer.isActive())
        _delayedTrayUpdateTimer.start();
}

void verdaneGui::updateContextMenuNeeded()
{
    requestMenuUpdate();
}

void verdaneGui::slotContextMenuAboutToShow()
{
    _contextMenuVisibleManual = true;
    slotComputeOverallSyncStatus();
    if (!_workaroundNoAboutToShowUpdate)
        updateContextMenu();
}

void verdaneGui::slotContextMenuAboutToHide()
{
    _contextMenuVisibleManual = false;
    slotComputeOverallSyncStatus();
}

void verdaneGui::updateContextMenu()
{
    if (minimalTrayMenu())
        return;
    if (contextMenuVisible() && !updateWhileVisible() && _workaroundNoAboutToShowUpdate) {
        if (!_delayedTrayUpdateTimer.isActive())
            _delayedTrayUpdateTimer.start();
        return;
    }
    if (_workaroundShowAndHideTray) {
        if (contextMenuVisible()) {
            if (!_delayedTrayUpdateTimer.isActive())
                _delayedTrayUpdateTimer.start();
            return;
        }
        _tray->hide();
    }

    _contextMenu->clear();
    slotRebuildRecentMenus();
    for (QMenu *menu : qAsConst(_accountMenus))
        menu->deleteLater();
    _accountMenus.clear();

    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    bool atLeastOneConnected = false;
    for (const AccountStatePtr &a : accounts)
        atLeastOneConnected = atLeastOneConnected || a->isConnected();
    bool atLeastOnePaused = false;
    bool atLeastOneNotPaused = false;
    if (const FolderMan *folderMan = FolderMan::instance()) {
        for (const Folder *f : folderMan->map()) {
            if (f->syncPaused())
                atLeastOnePaused = true;
            else
                atLeastOneNotPaused = true;
        }
    }

    if (accounts.size() > 1) {
        for (const AccountStatePtr &a : accounts) {
            auto *menu = new QMenu(a->account()->displayName(), _contextMenu.data());
            _accountMenus.append(menu);
            _contextMenu->addMenu(menu);
            addAccountContextMenu(a, menu, true);
            fetchNavigationApps(a);
        }
    } else if (accounts.size() == 1) {
        addAccountContextMenu(accounts.first(), _contextMenu.data(), false);
        fetchNavigationApps(accounts.first());
    }

    _contextMenu->addSeparator();
    _contextMenu->addAction(_actionStatus);
    if (!accounts.isEmpty() && atLeastOneConnected)
        _contextMenu->addMenu(_recentActionsMenu);
    _contextMenu->addSeparator();
    _contextMenu->addMenu(_navLinksMenu);
    _contextMenu->addSeparator();
    if (accounts.isEmpty())
        _contextMenu->addAction(_actionNewAccountWizard);
    _contextMenu->addAction(_actionSettings);
    if (!Theme::instance()->helpUrl().isEmpty())
        _contextMenu->addAction(_actionHelp);
    if (_actionCrash)
        _contextMenu->addAction(_actionCrash);
    _contextMenu->addSeparator();

    if (atLeastOnePaused) {
        const QString text = accounts.size() > 1 ? tr("Resume all synchronization") : tr("Resume synchronization");
        connect(_contextMenu->addAction(text), &QAction::triggered, this, &verdaneGui::slotUnpauseAllFolders);
    }
    if (atLeastOneNotPaused) {
        const QString text = accounts.size() > 1 ? tr("Pause all synchronization") : tr("Pause synchronization");
        connect(_contextMenu->addAction(text), &QAction::triggered, this, &verdaneGui::slotPauseAllFolders);
    }
    _contextMenu->addAction(_actionQuit);

    if (_workaroundShowAndHideTray)
        _tray->show();
}

void verdaneGui::addAccountContextMenu(AccountStatePtr accountState, QMenu *menu, bool separateMenu)
{
    QAction *browser = menu->addAction(
        separateMenu ? tr("Open in browser") : tr("Open %1 in browser").arg(QStringLiteral("Obrisk Pro")));
    browser->setProperty(accountProperty, QVariant::fromValue(accountState->account()));
    connect(browser, &QAction::triggered, this, &verdaneGui::slotOpenVerdane);

    const FolderMan *folderMan = FolderMan::instance();
    const Folder::Map folders = folderMan ? folderMan->map() : Folder::Map();
    const bool singleFolderMode = folders.size() == 1 && Theme::instance()->singleSyncFolder();
    bool onePaused = false;
    bool allPaused = true;
    bool first = true;
    for (Folder *f : folders) {
        if (f->accountState() != accountState.data())
            continue;
        if (f->syncPaused())
            onePaused = true;
        else
            allPaused = false;
        if (first && !singleFolderMode) {
            menu->addSeparator();
            menu->addAction(tr("Managed Folders:"))->setDisabled(true);
        }
        first = false;
        const QString alias = f->alias();
        connect(menu->addAction(tr("Open folder '%1'").arg(f->shortGuiLocalPath())), &QAction::triggered, this,
            [this, alias] { slotFolderOpenAction(alias); });
    }
    menu->addSeparator();

    if (!separateMenu)
        return;
    const QVariant account = QVariant::fromValue(accountState);
    if (onePaused) {
        QAction *a = menu->addAction(tr("Resume all folders"));
        a->setProperty(accountProperty, account);
        connect(a, &QAction::triggered, this, &verdaneGui::slotUnpauseAllFolders);
    }
    if (!allPaused) {
        QAction *a = menu->addAction(tr("Pause all folders"));
        a->setProperty(accountProperty, account);
        connect(a, &QAction::triggered, this, &verdaneGui::slotPauseAllFolders);
    }
    QAction *login = accountState->isSignedOut() ? menu->addAction(tr("Log in ...")) : menu->addAction(tr("Log out"));
    login->setProperty(accountProperty, account);
    if (accountState->isSignedOut())
        connect(login, &QAction::triggered, this, &verdaneGui::slotLogin);
    else
        connect(login, &QAction::triggered, this, &verdaneGui::slotLogout);
}

void verdaneGui::slotRebuildRecentMenus()
{
    _recentActionsMenu->clear();
    if (_recentItemsActions.isEmpty()) {
        _recentActionsMenu->addAction(tr("No items synced recently"))->setEnabled(false);
    } else {
        for (QAction *a : qAsConst(_recentItemsActions))
            _recentActionsMenu->addAction(a);
        _recentActionsMenu->addSeparator();
    }
    _recentActionsMenu->addAction(_actionRecent);
}

// Navigation apps ------------------------------------------------------------------------------

void verdaneGui::fetchNavigationApps(AccountStatePtr account)
{
    auto *job = new OcsNavigationAppsJob(account->account());
    job->setProperty(accountProperty, QVariant::fromValue(account));
    job->addRawHeader("If-None-Match", account->navigationAppsEtagResponseHeader());
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, &verdaneGui::slotNavigationAppsFetched);
    connect(job, &OcsJob::etagResponseHeaderReceived, this, &verdaneGui::slotEtagResponseHeaderReceived);
    connect(job, &OcsJob::ocsError, this, &verdaneGui::slotOcsError);
    job->getNavigationApps();
}

void verdaneGui::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    if (statusCode != 200)
        return;
    qCDebug(lcApplication) << "New navigation apps ETag Response Header received " << value;
    const auto account = qvariant_cast<AccountStatePtr>(sender()->property(accountProperty));
    if (account)
        account->setNavigationAppsEtagResponseHeader(value);
}

void verdaneGui::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    const auto account
        = sender() ? qvariant_cast<AccountStatePtr>(sender()->property(accountProperty)) : AccountStatePtr();
    if (!account)
        return;
    if (statusCode == 304) {
        qCWarning(lcApplication) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
    } else if (!reply.isEmpty()) {
        _navApps[account.data()]
            = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
    }
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    if (accounts.size() > 1) {
        for (QMenu *menu : qAsConst(_accountMenus)) {
            if (menu->title() == account->account()->displayName()) {
                buildNavigationAppsMenu(account, menu);
                break;
            }
        }
    } else if (accounts.size() == 1) {
        buildNavigationAppsMenu(account, _contextMenu.data());
    }
}

void verdaneGui::buildNavigationAppsMenu(AccountStatePtr account, QMenu *accountMenu)
{
    Q_UNUSED(accountMenu)
    const QJsonArray links = _navApps.value(account.data());
    _navLinksMenu->clear();
    qDeleteAll(_navLinkActions);
    _navLinkActions.clear();
    _navLinksMenu->setEnabled(!links.isEmpty());
    for (const QJsonValue &value : links) {
        const QJsonObject app = value.toObject();
        const QUrl url(app.value(QLatin1String("href")).toString());
        // Only web links are handed to the desktop: the list comes from the server.
        if (!Utility::isWebLink(url)) {
            qCWarning(lcApplication) << "Navigation app" << app.value(QLatin1String("name")).toString()
                                     << "left out: not a web link";
            continue;
        }
        auto *action = new QAction(app.value(QLatin1String("name")).toString(), this);
        connect(action, &QAction::triggered, this, [url] { QDesktopServices::openUrl(url); });
        _navLinksMenu->addAction(action);
        _navLinkActions.append(action);
    }
    _navLinksMenu->setEnabled(!_navLinkActions.isEmpty());
}

void verdaneGui::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

// Log in and out, pause and resume -------------------------------------------------------------

QList<AccountStatePtr> verdaneGui::accountsOfSender() const
{
    const auto account
        = sender() ? qvariant_cast<AccountStatePtr>(sender()->property(accountProperty)) : AccountStatePtr();
    if (account)
        return { account };
    return AccountManager::instance()->accounts();
}

void verdaneGui::slotLogin()
{
    const auto account
        = sender() ? qvariant_cast<AccountStatePtr>(sender()->property(accountProperty)) : AccountStatePtr();
    if (account) {
        account->account()->resetRejectedCertificates();
        account->signIn();
        return;
    }
    for (const AccountStatePtr &a : AccountManager::instance()->accounts())
        a->signIn();
}

void verdaneGui::slotLogout()
{
    for (const AccountStatePtr &a : accountsOfSender())
        a->signOutByUi();
}

void verdaneGui::slotUnpauseAllFolders()
{
    setPauseOnAllFoldersHelper(false);
}

void verdaneGui::slotPauseAllFolders()
{
    setPauseOnAllFoldersHelper(true);
}

void verdaneGui::setPauseOnAllFoldersHelper(bool pause)
{
    const QList<AccountStatePtr> accounts = accountsOfSender();
    const FolderMan *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    for (Folder *f : folderMan->map()) {
        bool ours = false;
        for (const AccountStatePtr &a : accounts)
            ours = ours || f->accountState() == a.data();
        if (!ours)
            continue;
        f->setSyncPaused(pause);
        if (pause)
            f->slotTerminateSync();
    }
}

void verdaneGui::slotOpenVerdane()
{
    const auto account = sender() ? qvariant_cast<AccountPtr>(sender()->property(accountProperty)) : AccountPtr();
    if (account)
        QDesktopServices::openUrl(account->url());
}

void verdaneGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void verdaneGui::slotNewAccountWizard()
{
    // The setup reports its end to the application, which switches syncing on again.
    QObject *receiver = _app ? static_cast<QObject *>(_app) : qApp;
    VerdaneSetupWizard::runWizard(receiver, SLOT(slotverdaneWizardDone(int)));
}

// Windows --------------------------------------------------------------------------------------

void verdaneGui::slotOpenSettingsDialog()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcApplication) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    if (_settingsDialog && QApplication::activeWindow() == _settingsDialog) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

void verdaneGui::slotShowSettings()
{
    if (!_settingsDialog) {
        _settingsDialog = new SettingsDialog(this);
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose);
        _settingsDialog->show();
    }
    raiseDialog(_settingsDialog);
}

void verdaneGui::slotShowSyncProtocol()
{
    slotShowSettings();
}

void verdaneGui::slotToggleLogBrowser()
{
    if (!_logBrowser)
        _logBrowser = new LogBrowser;
    if (_logBrowser->isVisible())
        _logBrowser->hide();
    else
        raiseDialog(_logBrowser);
}

void verdaneGui::slotShowShareDialog(const QString &sharePath, const QString &localPath, ShareDialogStartPage startPage)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcApplication) << "Could not open share dialog for" << localPath << "no responsible folder found";
        return;
    }

    if (_settingsDialog)
        _settingsDialog->hide();

    const QPointer<AccountState> accountState = folder->accountState();
    const QString file = localPath.mid(folder->cleanPath().length() + 1);
    SyncJournalFileRecord fileRecord;

    // Without the re-share right nothing may be shared; the dialog asks the server again anyway.
    SharePermissions maxSharingPermissions = SharePermissions(31);
    if (folder->journalDatabase().getFileRecord(file.toUtf8(), &fileRecord) && fileRecord.isValid()
        && !fileRecord._remotePerm.isNull() && !fileRecord._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        maxSharingPermissions = SharePermissions();
    }

    ShareDialog *w = _shareDialogs.value(localPath);
    if (w) {
        qCInfo(lcApplication) << "Raising share dialog" << sharePath << localPath;
    } else {
        qCInfo(lcApplication) << "Opening share dialog" << sharePath << localPath << maxSharingPermissions;
        w = new ShareDialog(
            accountState, sharePath, localPath, maxSharingPermissions, fileRecord.numericFileId(), startPage);
        w->setAttribute(Qt::WA_DeleteOnClose, true);
        _shareDialogs[localPath] = w;
        // One dialog per path: a new one is made only once this one is gone, so the entry of this
        // path is this dialog's. Nothing may look at the dying dialog through its pointer here
        // (its ShareDialog part is already destroyed).
        connect(w, &QObject::destroyed, this, [this, localPath] { _shareDialogs.remove(localPath); });
    }
    raiseDialog(w);
}

void verdaneGui::slotFolderOpenAction(const QString &alias)
{
    const Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (!f)
        return;
    qCInfo(lcApplication) << "opening local url " << f->path();
    QDesktopServices::openUrl(QUrl::fromLocalFile(f->path()));
}

void verdaneGui::slotOpenPath(const QString &path)
{
    showInFileManager(path);
}

void verdaneGui::slotShutdown()
{
    if (_settingsDialog)
        _settingsDialog->close();
    if (_logBrowser)
        _logBrowser->deleteLater();
}

void verdaneGui::alertFolderPermission()
{
    if (!_alertPermission)
        _alertPermission = new AlertPermissionWidget;
    if (_alertPermission->isVisible())
        return;
    _alertPermission->retranslateUi();
    _alertPermission->show();
}

void verdaneGui::alertRansomAttack()
{
    if (!_ransomAttack) {
        _ransomAttack = new RansomAttackWidget;
        connect(_ransomAttack.data(), &RansomAttackWidget::ransomAttackConfrim, this,
            &verdaneGui::slotRansomAttackConfrimSync);
    }
    ConfigFile().setAlertRansomAttack(true);
    if (_settingsDialog)
        _settingsDialog->setSyncBlock(true);
    if (_ransomAttack->isVisible())
        return;
    _ransomAttack->retranslateUi();
    _ransomAttack->show();
}

void verdaneGui::showDeclareRansom()
{
    if (!_declareRansom) {
        _declareRansom = new DeclareRansomWidget;
        if (_app)
            connect(
                _declareRansom.data(), SIGNAL(ransomDeclareWidgetClose()), _app, SLOT(slotUpdateHoneyFilesFolder()));
    }
    _declareRansom->retranslateUi();
    _declareRansom->show();
}

AlertPermissionWidget *verdaneGui::alertPermissionWidget() const
{
    return _alertPermission.data();
}

RansomAttackWidget *verdaneGui::ransomAttackWidget() const
{
    return _ransomAttack.data();
}

DeclareRansomWidget *verdaneGui::declareRansomWidget() const
{
    return _declareRansom.data();
}

void verdaneGui::slotRansomAttackConfrimSync(bool bSync)
{
    if (bSync && _settingsDialog)
        _settingsDialog->setSyncBlock(false);
    ConfigFile().setAlertRansomAttack(!bSync);
    setPauseOnAllFoldersHelper(!bSync);
}

}
