/*
 * Links toolbar buttons to stacked pages through one exclusive action group: slotSwitchPage()
 * looks up a triggered action in _actionGroupWidgets and brings its page forward. Accounts enter
 * through addAccountState() and leave through removeAccountState(), whether the registry or a
 * caller reports them. Both update _accounts first, because accountAdded() and accountRemoved()
 * read it. The hashes keyed by account, account state and action are filled and emptied together,
 * so a new one needs a line in both methods. A style or palette change runs customizeStyle() and
 * then emits styleChanged() for the pages connected to it.
 */
#include "settingsdialog.h"
#include "ui_settingsdialog.h"

#include "account.h"
#include "accountmanager.h"
#include "accountsettings.h"
#include "accountstate.h"
#include "activitysettings.h"
#include "configfile.h"
#include "generalsettings.h"
#include "networkjobs.h"
#include "networksettings.h"
#include "settingsdialogcommon.h"
#include "theme.h"
#include "toolbuttonaction.h"
#include "verdanegui.h"

#include <QActionGroup>
#include <QLayout>
#include <QLoggingCategory>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace Brelo {

Q_LOGGING_CATEGORY(lcSettingsDialog, "pellarin.gui.settings", QtInfoMsg)

namespace {
    // Dynamic property with an action's resource path. createActionWithIcon() writes it and
    // customizeStyle() reads it to redraw the icon for a new palette.
    const char iconPathPropertyC[] = "iconPath";
    const char accountIconC[] = ":/client/resources/account.png";
    const char settingsIconC[] = ":/client/resources/settings.png";
    const char networkIconC[] = ":/client/resources/network.png";
    const char activityIconC[] = ":/client/resources/activity.png";

    // The avatar cut to a circle, as the account buttons show it.
    QIcon circularAvatarIcon(const QImage &avatar)
    {
        // Both callers test for a null avatar first.
        return QIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(avatar)));
    }
}

SettingsDialog::SettingsDialog(verdaneGui *gui, const QList<AccountState *> &accounts, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::SettingsDialog)
    , _gui(gui)
{
    ConfigFile cfg;

    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);

    // The toolbar takes the layout's menu bar slot, which puts it above the page stack and outside
    // the margins. setupUi() has to run first, since it creates that layout.
    _toolBar = new QToolBar;
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    layout()->setMenuBar(_toolBar);

    auto *closeAction = new QAction(this);
    closeAction->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_W));
    // Ctrl+W goes through accept(), so closing this way saves the geometry too.
    connect(closeAction, &QAction::triggered, this, &SettingsDialog::accept);
    addAction(closeAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(Theme::instance()->appNameGUI());

    // Accounts that come or go later use the same two entry points as the ones added further down.
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &SettingsDialog::addAccountState);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &SettingsDialog::removeAccountState);

    _actionGroup = new QActionGroup(this);
    _actionGroup->setExclusive(true);
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);

    // An empty action that marks a position: account, activity and separator actions are inserted
    // in front of it, which keeps General and Network to their right however late an account
    // arrives.
    _actionBefore = new QAction(this);
    _toolBar->addAction(_actionBefore);

    auto *spacer = new QWidget;
    spacer->setMinimumWidth(10);
    // Takes up the spare width and so pushes General and Network to the far end.
    spacer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    _toolBar->addWidget(spacer);

    QAction *generalAction = createColorAwareAction(QLatin1String(settingsIconC), tr("General"));
    _actionGroup->addAction(generalAction);
    _toolBar->addAction(generalAction);
    _generalSettings = new GeneralSettings;
    _ui->stack->addWidget(_generalSettings);
    connect(this, &SettingsDialog::styleChanged, _generalSettings, &GeneralSettings::slotStyleChanged);

    QAction *networkAction = createColorAwareAction(QLatin1String(networkIconC), tr("Network"));
    _actionGroup->addAction(networkAction);
    _toolBar->addAction(networkAction);
    _networkSettings = new NetworkSettings;
    _ui->stack->addWidget(_networkSettings);

    _actionGroupWidgets.insert(generalAction, _generalSettings);
    _actionGroupWidgets.insert(networkAction, _networkSettings);

    // An account that is both in the registry and in the argument is added once, as
    // addAccountState() skips those it knows.
    for (const AccountStatePtr &account : AccountManager::instance()->accounts())
        addAccountState(account.data());
    for (AccountState *account : accounts)
        addAccountState(account);

    // accountAdded() triggers the button of the account it adds, so after these loops the last one
    // is in front. The timer fires once the event loop runs and goes back to the first.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    qCInfo(lcSettingsDialog) << "Log window not built yet: F12 opens nothing";

    customizeStyle();
    cfg.restoreGeometry(this);
}

SettingsDialog::~SettingsDialog()
{
    // The form object is no QObject and has no parent to delete it, unlike the pages and actions.
    delete _ui;
}

void SettingsDialog::addAccountState(AccountState *accountState)
{
    // Null and already known accounts are ignored, so repeated announcements do not create a
    // second set of buttons.
    if (!accountState || _accounts.contains(accountState))
        return;
    // Append before building the buttons: accountAdded() reads the list to decide on a separator.
    // The first account sees size 1 and gets none, the second sees size 2 and a different first
    // entry and gets one.
    _accounts.append(accountState);
    accountAdded(accountState);
}

void SettingsDialog::removeAccountState(AccountState *accountState)
{
    // An account that was not on the list has no buttons to take down.
    if (!_accounts.removeOne(accountState))
        return;
    accountRemoved(accountState);
}

int SettingsDialog::accountButtonWidth() const
{
    // The width follows from the toolbar's height, so labels grow with the style: a height hint of
    // 60 gives 60 * 1.618 = 97.08, cut to 97 pixels.
    return int(float(_toolBar->sizeHint().height()) * 1.618f);
}

void SettingsDialog::accountAdded(AccountState *accountState)
{
    const int width = accountButtonWidth();
    const bool multiAccount = Theme::instance()->multiAccount();
    Account *account = accountState->account().get();

    auto *activitySettings = new ActivitySettings(accountState, this);
    // Has to be stored before activityAdded() runs below, which fetches the page from this hash
    // and gives up without it.
    _activitySettings.insert(accountState, activitySettings);

    if (_accounts.size() > 1 && _accounts.first() != accountState) {
        QAction *separator = _toolBar->insertSeparator(_actionBefore);
        _separatorForAccount.insert(accountState, separator);
    }

    const QImage avatar = account->avatar();
    const QString actionText = multiAccount ? account->displayName() : tr("Account");
    // The generic icon comes from a resource path and can be redrawn for another palette; an
    // avatar is a finished image and gets no path.
    QAction *accountAction = avatar.isNull() ? createColorAwareAction(QLatin1String(accountIconC), actionText)
                                             : createActionWithIcon(circularAvatarIcon(avatar), actionText);
    if (multiAccount) {
        accountAction->setToolTip(account->displayName());
        accountAction->setIconText(SettingsDialogCommon::shortDisplayNameForSettings(account, width));
    }

    _toolBar->insertAction(_actionBefore, accountAction);
    _actionGroup->addAction(accountAction);
    _actionForAccount.insert(account, accountAction);

    auto *accountSettings = new AccountSettings(accountState, this);
    _ui->stack->insertWidget(0, accountSettings);
    // The page must be in the map before trigger() below, or slotSwitchPage() would find nothing
    // to show. Its index in the stack does not matter, because pages are selected by pointer.
    _actionGroupWidgets.insert(accountAction, accountSettings);
    connect(this, &SettingsDialog::styleChanged, accountSettings, &AccountSettings::slotStyleChanged);
    if (_gui) {
        connect(accountSettings, &AccountSettings::folderChanged, _gui, &verdaneGui::slotFoldersChanged);
        connect(accountSettings, &AccountSettings::openFolderAlias, _gui, &verdaneGui::slotFolderOpenAction);
    }
    connect(accountSettings, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);
    accountAction->trigger();

    connect(account, &Account::accountChangedAvatar, this, &SettingsDialog::slotAccountAvatarChanged);
    connect(account, &Account::accountChangedDisplayName, this, &SettingsDialog::slotAccountDisplayNameChanged);

    activityAdded(accountState);
    // With this dialog as context, the connection ends with the dialog, and accountRemoved() can
    // cut it with its disconnect() on the account state.
    connect(accountState, &AccountState::isConnectedChanged, this,
        [this, accountState] { slotRefreshActivity(accountState); });
    // The account may be connected already, in which case no change signal would come to start the
    // first refresh.
    slotRefreshActivity(accountState);
}

void SettingsDialog::showIssuesList(AccountState *accountState)
{
    // Triggering the button instead of switching the stack directly also moves the highlight. An
    // account without an activity button changes nothing.
    if (QAction *action = _activityActionFor.value(accountState))
        action->trigger();
}

void SettingsDialog::setSyncBlock(bool block)
{
    for (QWidget *page : qAsConst(_actionGroupWidgets)) {
        // The map holds pages of several kinds; the cast yields null for those that are not
        // account pages.
        if (auto *accountPage = qobject_cast<AccountSettings *>(page))
            accountPage->setSyncBlock(block);
    }
}

void SettingsDialog::activityAdded(AccountState *accountState)
{
    ActivitySettings *page = _activitySettings.value(accountState);
    if (!page)
        return;
    _ui->stack->addWidget(page);
    if (_gui)
        connect(page, &ActivitySettings::guiLog, _gui, &verdaneGui::slotShowOptionalTrayMessage);
    // Read from the configuration once, when the page is added.
    page->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());

    QAction *action = createColorAwareAction(QLatin1String(activityIconC), tr("Activity"));
    _toolBar->insertAction(_actionBefore, action);
    _actionGroup->addAction(action);
    _actionGroupWidgets.insert(action, page);
    _activityActionFor.insert(accountState, action);
}

void SettingsDialog::slotRefreshActivity(AccountState *accountState)
{
    // Looked up anew at each call, so a signal for an account without a page does nothing.
    if (ActivitySettings *page = _activitySettings.value(accountState)) {
        if (accountState->isConnected())
            page->slotRefresh();
    }
}

void SettingsDialog::accountRemoved(AccountState *accountState)
{
    Account *account = accountState->account().get();
    // take() reads and drops the entry in one step. The button leaves the toolbar before
    // showFirstPage() runs, which could otherwise select the account being removed.
    if (QAction *action = _actionForAccount.take(account)) {
        _toolBar->removeAction(action);
        if (QWidget *page = _actionGroupWidgets.take(action)) {
            if (_ui->stack->currentWidget() == page)
                showFirstPage();
            // Deferred deletion lets signals still being delivered to the page finish first.
            page->deleteLater();
        }
        action->deleteLater();
    }
    // Without this, later avatar, name or connection changes of the removed account would still
    // reach the dialog.
    disconnect(account, nullptr, this, nullptr);
    disconnect(accountState, nullptr, this, nullptr);

    if (QAction *action = _activityActionFor.take(accountState)) {
        QWidget *page = _actionGroupWidgets.take(action);
        if (page && _ui->stack->currentWidget() == page)
            showFirstPage();
        _toolBar->removeAction(action);
        action->deleteLater();
    }
    if (ActivitySettings *page = _activitySettings.take(accountState)) {
        page->slotRemoveAccount();
        page->hide();
    }

    if (QAction *separator = _separatorForAccount.take(accountState)) {
        _toolBar->removeAction(separator);
        separator->deleteLater();
    }

    // removeAccountState() has already shortened the list, so this holds once the last account is
    // gone.
    if (_accounts.isEmpty())
        hide();
}

void SettingsDialog::slotSwitchPage(QAction *action)
{
    // An action with no page in the map leaves the current page in front.
    if (QWidget *page = _actionGroupWidgets.value(action))
        _ui->stack->setCurrentWidget(page);
}

void SettingsDialog::showFirstPage()
{
    // Goes through trigger() so that the button is checked and the page follows from the action
    // group's signal.
    const QList<QAction *> actions = _toolBar->actions();
    if (!actions.isEmpty())
        actions.first()->trigger();
}

void SettingsDialog::slotAccountAvatarChanged()
{
    // Works only as a slot of an account signal, since sender() tells which account changed. The
    // hash has no null key, so an action found below also means that account is valid.
    auto *account = qobject_cast<Account *>(sender());
    QAction *action = _actionForAccount.value(account);
    // A null avatar leaves the present icon as it is.
    if (!action || account->avatar().isNull())
        return;
    action->setIcon(circularAvatarIcon(account->avatar()));
}

void SettingsDialog::slotAccountDisplayNameChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    QAction *action = _actionForAccount.value(account);
    if (!action)
        return;
    action->setText(account->displayName());
    // The width is computed again here, as the toolbar's height may have changed since the button
    // was made.
    action->setIconText(SettingsDialogCommon::shortDisplayNameForSettings(account, accountButtonWidth()));
}

void SettingsDialog::accept()
{
    ConfigFile().saveGeometry(this);
    QDialog::accept();
}

void SettingsDialog::reject()
{
    // QDialog sends the Escape key and the window's close button here, so these ways out keep the
    // geometry as well.
    ConfigFile().saveGeometry(this);
    QDialog::reject();
}

void SettingsDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // The base class answers a theme change with a style change of its own; that is still
        // the same change, restyled and announced once.
        if (!_restyling) {
            // The flag is reset when this block returns, so the base class call below still runs
            // with it set. A change event nested in that call skips the restyling and goes to the
            // base class alone.
            QScopedValueRollback<bool> restyling(_restyling, true);
            customizeStyle();
            emit styleChanged();
            QDialog::changeEvent(event);
            return;
        }
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void SettingsDialog::customizeStyle()
{
    // Setting up the form already sends palette changes, before there is a toolbar to style.
    if (!_toolBar || !_actionGroup)
        return;
    const QPalette pal = palette();
    const QString background = pal.base().color().name();
    const QString dark = pal.dark().color().name();
    const QString highlight = pal.highlight().color().name();
    const QString highlightText = pal.highlightedText().color().name();
    // The colours go in by name, for example "#ffffff" for a white base. Marker %1 is the
    // background, %2 the border, and %3 and %4 the checked button, which shows the current page.
    _toolBar->setStyleSheet(
        QStringLiteral("QToolBar { background: %1; margin: 0; padding: 0; border: none; border-bottom: 0 solid %2; "
                       "spacing: 0; } QToolBar QToolButton { background: %1; border: none; border-bottom: 0 solid "
                       "%2; margin: 0; padding: 5px; } QToolBar QToolBarExtension { padding:0; } QToolBar "
                       "QToolButton:checked { background: %3; color: %4; }")
            .arg(background, dark, highlight, highlightText));

    for (QAction *action : _actionGroup->actions()) {
        const QString iconPath = action->property(iconPathPropertyC).toString();
        // Actions made from a finished icon carry no path and keep the icon they have.
        if (iconPath.isEmpty())
            continue;
        const QIcon icon = Theme::createColorAwareIcon(iconPath, pal);
        action->setIcon(icon);
        // The cast also covers an action that has no widget in the toolbar, where
        // widgetForAction() returns null.
        if (auto *button = qobject_cast<QToolButton *>(_toolBar->widgetForAction(action)))
            button->setIcon(icon);
    }
}

QAction *SettingsDialog::createActionWithIcon(const QIcon &icon, const QString &text, const QString &iconPath)
{
    QAction *action = new ToolButtonAction(icon, text, this);
    // Needed for the exclusive group to hold a current button and for the QToolButton:checked rule
    // in customizeStyle() to apply.
    action->setCheckable(true);
    if (!iconPath.isEmpty())
        action->setProperty(iconPathPropertyC, iconPath);
    return action;
}

QAction *SettingsDialog::createColorAwareAction(const QString &iconPath, const QString &text)
{
    // The icon is drawn for the palette of this moment; passing the path along lets
    // customizeStyle() draw it again later.
    return createActionWithIcon(Theme::createColorAwareIcon(iconPath, palette()), text, iconPath);
}

} // namespace Brelo
