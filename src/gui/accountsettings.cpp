/*
 * Runs the settings page of one account: its folder tree, connection label, quota bar,
 * selective-sync notice and encryption message. The constructor wires signals from the account
 * state, the quota info, the folder manager and the encryption object to slots that redraw the
 * matching part, and runs some of those slots once for the initial picture. Folder actions work on
 * the current row of the tree: a slot takes its alias, looks the folder up in FolderMan and acts
 * on the result. Changes to the folder set end in folderChanged, which makes the model rebuild
 * itself. Questions to the user run an event loop, so folders are looked up again by alias
 * afterwards.
 */
#include "accountsettings.h"
#include "ui_accountsettings.h"

#include "abstractcredentials.h"
#include "account.h"
#include "accountmanager.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "filesystembase.h"
#include "folderencryption.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "folderwizard.h"
#include "guiprompter.h"
#include "guiutility.h"
#include "httpcredentialsgui.h"
#include "mousecursorchanger.h"
#include "theme.h"
#include "tooltipupdater.h"
#include "utility.h"
#include "verdanesetupwizard.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QToolTip>
#include <QUuid>

#include <cmath>

namespace Brelo {

// The category lets messages through from info level upwards, so the qCDebug in
// showConnectionLabel stays silent unless logging rules enable it.
Q_LOGGING_CATEGORY(lcAccountSettings, "pellarin.gui.account.settings", QtInfoMsg)

static const char progressBarStyleC[] = "QProgressBar {"
                                        "border: 1px solid grey;"
                                        "border-radius: 5px;"
                                        "text-align: center;"
                                        "}"
                                        "QProgressBar::chunk {"
                                        "background-color: %1; width: 1px;"
                                        "}";

namespace {
    // The folders of the process; none before the folder manager exists.
    Folder::Map allFolders()
    {
        return FolderMan::instance() ? FolderMan::instance()->map() : Folder::Map();
    }

    // The background colour in this sheet and errorBackgroundC are the same value and have to
    // change together: link colours in an error label are chosen against errorBackgroundC, while
    // the label is painted with this sheet.
    const char errorStyleC[] = "color:#ffffff; background-color:#bb4d4d;padding:5px;"
                               "border-width: 1px; border-style: solid; border-color: #aaaaaa;"
                               "border-radius:5px;";
    const char errorBackgroundC[] = "#bb4d4d";
}

// The account state must not be null, as its account is dereferenced further down for the
// encryption object. The order matters: the widgets exist only after setupUi, and the model must
// be in place before the first refreshSelectiveSyncStatus and slotAccountStateChanged, which both
// read it.
AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::AccountSettings)
    , _accountState(accountState)
    , _quotaInfo(accountState, this)
{
    _ui->setupUi(this);

    // A Qt view takes no ownership of its model or its item delegate. Making the page their parent
    // is what frees them.
    _model = new FolderStatusModel;
    _model->setAccountState(_accountState);
    _model->setParent(this);
    _delegate = new FolderStatusDelegate;
    _delegate->setParent(this);

    _ui->_folderList->header()->hide();
    _ui->_folderList->setItemDelegate(_delegate);
    _ui->_folderList->setModel(_model);
    _ui->_folderList->setMinimumWidth(400);
    new ToolTipUpdater(_ui->_folderList);

    auto *mouseCursorChanger = new MouseCursorChanger(_ui->_folderList, _model, this);
    // Without mouse tracking, Qt reports moves only while a button is held, and the cursor changer
    // installed below would miss plain hovering.
    _ui->_folderList->setMouseTracking(true);
    _ui->_folderList->setAttribute(Qt::WA_Hover, true);
    _ui->_folderList->installEventFilter(mouseCursorChanger);

    createAccountToolbox();
    // Connected only after createAccountToolbox, because slotAccountAdded uses the
    // _addAccountAction created there.
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &AccountSettings::slotAccountAdded);
    // Signal to signal: emitting removeAccountFolders on this page makes the account manager emit
    // its own signal of that name, so listeners need to know only the manager.
    connect(this, &AccountSettings::removeAccountFolders, AccountManager::instance(),
        &AccountManager::removeAccountFolders);
    connect(
        _ui->_folderList, &QWidget::customContextMenuRequested, this, &AccountSettings::slotCustomContextMenuRequested);
    connect(_ui->_folderList, &QAbstractItemView::clicked, this, &AccountSettings::slotFolderListClicked);
    // Expanding, collapsing and inserting rows change which undecided folders have a row in the
    // model, and with it which names in the notice can be links. That is why these view and model
    // signals lead to a refresh.
    connect(_ui->_folderList, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->_folderList, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, _ui->_folderList, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);

    // This action appears in no menu. Adding it to the widget is what makes its shortcut work; the
    // same holds for the Ctrl+F6 variant below.
    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    addAction(syncNowAction);

    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    // Both apply buttons lead to the same model slot. refreshSelectiveSyncStatus shows either the
    // plain buttons or the big-folder panel, so one set is offered at a time.
    connect(_ui->selectiveSyncApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->selectiveSyncCancel, &QAbstractButton::clicked, _model, &FolderStatusModel::resetFolders);
    connect(_ui->bigFolderApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->bigFolderSyncAll, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(_ui->bigFolderSyncNone, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);
    if (FolderMan::instance())
        connect(FolderMan::instance(), &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    const QColor color = palette().highlight().color();
    _ui->quotaProgressBar->setStyleSheet(QString::fromLatin1(progressBarStyleC).arg(color.name()));

    _ui->connectLabel->setText(tr("No account configured."));

    // The signal reports later changes only, so the slot is called once by hand to show the state
    // the account is in already.
    connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    slotAccountStateChanged();

    connect(&_quotaInfo, &QuotaInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    ClientSideEncryption *e2e = _accountState->account()->e2e();
    connect(this, &AccountSettings::requesetMnemonic, e2e, &ClientSideEncryption::slotRequestMnemonic);
    connect(e2e, &ClientSideEncryption::showMnemonic, this, &AccountSettings::slotShowMnemonic);
    connect(e2e, &ClientSideEncryption::mnemonicGenerated, this, &AccountSettings::slotNewMnemonicGenerated);
    // A mnemonic may have been generated before this page existed, in which case its signal has
    // already passed. The stored flag covers that case; otherwise the message stays hidden until
    // mnemonicGenerated arrives.
    if (e2e->newMnemonicGenerated())
        slotNewMnemonicGenerated();
    else
        _ui->encryptionMessage->hide();

    customizeStyle();
}

AccountSettings::~AccountSettings()
{
    delete _ui;
}

// Builds the menu of the account button. Entries that depend on the server's capabilities are left
// to slotMenuBeforeShow, which runs when the menu is about to open.
void AccountSettings::createAccountToolbox()
{
    auto *menu = new QMenu;
    connect(menu, &QMenu::aboutToShow, this, &AccountSettings::slotMenuBeforeShow);

    _addAccountAction = new QAction(tr("Add new"), this);
    menu->addAction(_addAccountAction);
    connect(_addAccountAction, &QAction::triggered, this, &AccountSettings::slotOpenAccountWizard);

    _toggleSignInOutAction = new QAction(tr("Log out"), this);
    connect(_toggleSignInOutAction, &QAction::triggered, this, &AccountSettings::slotToggleSignInState);
    menu->addAction(_toggleSignInOutAction);
    _toggleSignInOutAction->setVisible(false);

    // What the menu calls logging out removes the account connection.
    auto *action = new QAction(tr("Log out"), this);
    connect(action, &QAction::triggered, this, &AccountSettings::slotDeleteAccount);
    menu->addAction(action);

    _ui->_accountToolbox->setText(tr("Account") + QLatin1Char(' '));
    _ui->_accountToolbox->setMenu(menu);
    _ui->_accountToolbox->setPopupMode(QToolButton::InstantPopup);
    // The button does not own its menu.
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);

    // The argument is ignored by the slot; the call just sets the initial visibility of the "Add
    // new" entry.
    slotAccountAdded(nullptr);
}

// "Add new" is offered while no account is registered, or at any time when the theme allows
// several accounts.
void AccountSettings::slotAccountAdded(AccountState *)
{
    const bool noAccount = AccountManager::instance()->accounts().isEmpty();
    _addAccountAction->setVisible(noAccount || Theme::instance()->multiAccount());
}

// Adds the mnemonic entry the first time the menu opens. The _menuShown flag keeps later openings
// from appending the same entry again.
void AccountSettings::slotMenuBeforeShow()
{
    if (_menuShown)
        return;
    if (_accountState->account()->capabilities().clientSideEncryptionAvaliable()) {
        auto *mnemonic = new QAction(tr("Show E2E mnemonic"), this);
        connect(mnemonic, &QAction::triggered, this, &AccountSettings::requesetMnemonic);
        _ui->_accountToolbox->menu()->addAction(mnemonic);
    }
    _menuShown = true;
}

void AccountSettings::slotOpenAccountWizard()
{
    // The settings window is closed only where a system tray is reported or the platform theme
    // variable is exactly "appmenu-qt5". Elsewhere it stays open behind the wizard.
    if (QSystemTrayIcon::isSystemTrayAvailable() || qgetenv("QT_QPA_PLATFORMTHEME") == "appmenu-qt5")
        topLevelWidget()->close();
    // The slot is given as a string and looked up by name at run time, so its spelling has to
    // match the slot on the application object exactly; the compiler does not check it.
    VerdaneSetupWizard::runWizard(qApp, SLOT(slotverdaneWizardDone(int)));
}

void AccountSettings::slotToggleSignInState()
{
    if (_accountState->isSignedOut()) {
        _accountState->account()->resetRejectedCertificates();
        _accountState->signIn();
    } else {
        _accountState->signOutByUi();
    }
}

// Shows the box and returns true only if the given button was clicked. Dismissing the box with
// Escape or the window's close button counts as a refusal. An event loop runs meanwhile, so the
// caller must not rely on folder pointers it fetched before the call.
bool AccountSettings::askUser(QMessageBox *box, QAbstractButton *yes)
{
    GuiPrompter::instance()->exec(box);
    return box->clickedButton() == yes;
}

// Asks first, then detaches the model, removes the account from the registry, saves the registry
// and finally wipes the folder databases. Saving comes after deleteAccount so that the written
// configuration reflects the shorter account list.
void AccountSettings::slotDeleteAccount()
{
    // The inner scope destroys the box before the account is removed. The box is a child of this
    // page and lives on the stack, so it must be gone before anything can delete the page.
    bool remove = false;
    {
        QMessageBox box(QMessageBox::Question, tr("Confirm Account Removal"),
            tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
               "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
                .arg(_accountState->account()->displayName()),
            QMessageBox::NoButton, this);
        QPushButton *yesButton = box.addButton(tr("Remove connection"), QMessageBox::YesRole);
        box.addButton(tr("Cancel"), QMessageBox::NoRole);
        remove = askUser(&box, yesButton);
    }
    if (!remove)
        return;

    // The registry may hold the last reference: keep the state alive until the folders of the
    // account are wiped. This page is deleted later and touches nothing of its own after this.
    AccountStatePtr keepAlive(_accountState);
    // The model lets go of the account before the registry does, so it does not work on a state
    // that is being removed.
    _model->setAccountState(nullptr);
    AccountManager *manager = AccountManager::instance();
    manager->deleteAccount(keepAlive.data());
    manager->save();
    if (FolderMan::instance())
        FolderMan::instance()->slotWipeDatabaseForAccount(keepAlive.data());
}

// Sets the text and style of the connection label. Without errors the label has no style sheet;
// with errors the message becomes the first line, the errors follow one per line, and the red
// error style applies. The list is taken by value because the message is prepended to it. An empty
// message hides the whole status area.
void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    if (errors.isEmpty()) {
        QString text = message;
        Theme::replaceLinkColorStringBackgroundAware(text);
        _ui->connectLabel->setText(text);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(QString());
    } else {
        errors.prepend(message);
        QString text = errors.join(QLatin1Char('\n'));
        qCDebug(lcAccountSettings) << text;
        Theme::replaceLinkColorStringBackgroundAware(text, QColor(QLatin1String(errorBackgroundC)));
        _ui->connectLabel->setText(text);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(QLatin1String(errorStyleC));
    }
    _ui->accountStatus->setVisible(!message.isEmpty());
}

// Redraws everything that depends on the connection: the TLS button, folder rows, label,
// expandability of the tree, selective-sync notice and sign-in text. It may run any number of
// times for the same state, as the constructor and the authorisation link signal call it too.
void AccountSettings::slotAccountStateChanged()
{
    const AccountState::State state = _accountState ? _accountState->state() : AccountState::Disconnected;
    if (_accountState) {
        _ui->sslButton->updateAccountState(_accountState);
        AccountPtr account = _accountState->account();
        // The password is dropped from a copy of the URL before it reaches the label. The rest is
        // escaped because it is placed inside HTML.
        QUrl safeUrl(account->url());
        safeUrl.setPassword(QString());
        const QString escapedUrl = Utility::escape(safeUrl.toString());
        const QString server = QStringLiteral("<a href=\"%1\">%2</a>").arg(escapedUrl, escapedUrl);
        QString serverWithUser = server;
        // The display name is preferred and the login name of the credentials is the fallback.
        // Without credentials the text names the server alone. The user name is escaped, since it
        // lands in rich text as well.
        if (AbstractCredentials *creds = account->credentials()) {
            QString user = account->davDisplayName();
            if (user.isEmpty())
                user = creds->user();
            serverWithUser = tr("%1 as <i>%2</i>").arg(server, Utility::escape(user));
        }

        // The map holds the folders of all accounts, not just those of this page.
        const Folder::Map folders = allFolders();
        for (Folder *folder : folders)
            _model->slotUpdateFolderState(folder);

        switch (state) {
        case AccountState::Connected: {
            QStringList errors;
            if (account->serverVersionUnsupported())
                errors << tr("The server version %1 is old and unsupported! Proceed at your own risk.")
                              .arg(account->serverVersion());
            showConnectionLabel(tr("Connected to %1.").arg(serverWithUser), errors);
            break;
        }
        case AccountState::ServiceUnavailable:
            showConnectionLabel(tr("Server %1 is temporarily unavailable.").arg(server));
            break;
        case AccountState::MaintenanceMode:
            showConnectionLabel(tr("Server %1 is currently in maintenance mode.").arg(server));
            break;
        case AccountState::SignedOut:
            showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
            break;
        case AccountState::AskingCredentials: {
            QUrl url;
            // For other kinds of credentials the cast gives null, the URL stays invalid and the
            // plain "Connecting" text is used. The unique connection is needed because this slot
            // runs repeatedly: without it, each pass would add another connection and one link
            // change would trigger the slot several times.
            if (auto *cred = qobject_cast<HttpCredentialsGui *>(account->credentials())) {
                connect(cred, &HttpCredentialsGui::authorisationLinkChanged, this,
                    &AccountSettings::slotAccountStateChanged, Qt::UniqueConnection);
                url = cred->authorisationLink();
            }
            if (url.isValid()) {
                showConnectionLabel(tr("Obtaining authorization from the browser. "
                                       "<a href='%1'>Click here</a> to re-open the browser.")
                                        .arg(url.toString(QUrl::FullyEncoded)));
            } else {
                showConnectionLabel(tr("Connecting to %1 ...").arg(serverWithUser));
            }
            break;
        }
        // Covers every state without a case of its own, Disconnected included. If connectionErrors
        // is empty, the label keeps its plain style.
        default:
            showConnectionLabel(
                tr("No connection to %1 at %2.").arg(Utility::escape(Theme::instance()->appNameGUI()), server),
                _accountState->connectionErrors());
            break;
        }
    } else {
        showConnectionLabel(tr("No %1 connection configured.").arg(Utility::escape(Theme::instance()->appNameGUI())));
    }

    // Subfolders are listed from the server: only a connected account can show them.
    _ui->_folderList->setItemsExpandable(state == AccountState::Connected);
    // Making items non-expandable does not fold rows that are already open, so the top-level rows
    // are collapsed here one by one.
    if (state != AccountState::Connected) {
        for (int i = 0; i < _model->rowCount(); ++i) {
            const QModelIndex index = _model->index(i, 0);
            if (_ui->_folderList->isExpanded(index))
                _ui->_folderList->setExpanded(index, false);
        }
    } else if (_model->isDirty()) {
        // Unapplied check-box changes stay in view.
        doExpand();
    }

    refreshSelectiveSyncStatus();

    if (_accountState) {
        _toggleSignInOutAction->setText(_accountState->isSignedOut() ? tr("Log in") : tr("Log out"));
        if (state == AccountState::Connected) {
            qCInfo(lcAccountSettings) << "Account" << _accountState->account()->displayName()
                                      << "client side encryption"
                                      << (_accountState->account()->capabilities().clientSideEncryptionAvaliable()
                                                 ? "true"
                                                 : "false");
        }
    }
}

// Shows storage use for a positive total, and otherwise hides the bar and explains itself in text
// alone.
void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    if (total > 0) {
        _ui->quotaProgressBar->setVisible(true);
        _ui->quotaProgressBar->setEnabled(true);
        // The division is done in doubles, since integer division would give 0 for any use below
        // the total. With 2 used of 3, percent is 66.67 and the bar shows 67. With 5 used of 4,
        // percent is 125: the bar stops at 100 while the tool tip still gets the uncapped figure.
        const double percent = double(used) / double(total) * 100;
        const int percentInt = qMin(int(std::lround(percent)), 100);
        _ui->quotaProgressBar->setValue(percentInt);
        const QString usedStr = Utility::octetsToString(used);
        const QString totalStr = Utility::octetsToString(total);
        const QString percentStr = Utility::compactFormatDouble(percent, 1);
        // The numbers in the markers refer to argument positions, not to their order in the text:
        // %3 is the percentage although it comes second. The per cent sign after it is printed as
        // it stands.
        const QString toolTip = tr("%1 (%3%) of %2 in use. Some folders, including network mounted or shared "
                                   "folders, might have different limits.")
                                    .arg(usedStr, totalStr, percentStr);
        _ui->quotaInfoLabel->setText(tr("%1 of %2 in use").arg(usedStr, totalStr));
        _ui->quotaInfoLabel->setToolTip(toolTip);
        _ui->quotaProgressBar->setToolTip(toolTip);
    } else {
        _ui->quotaProgressBar->setVisible(false);
        _ui->quotaInfoLabel->setToolTip(QString());
        // 0 and -1 mean that nothing was computed; the other negative values stand for an
        // undetermined or an unlimited quota.
        if (total == 0 || total == -1) {
            _ui->quotaInfoLabel->setText(tr("Currently there is no storage usage information available."));
        } else {
            _ui->quotaInfoLabel->setText(tr("%1 in use").arg(Utility::octetsToString(used)));
        }
    }
}

// Builds the notice about undecided folders and decides whether the selective-sync area shows. It
// gathers the undecided list from the journal of each folder of this account, joins the names into
// one text and then picks between two panels: plain apply and cancel buttons, or the big-folder
// choices.
void AccountSettings::refreshSelectiveSyncStatus()
{
    // Starting rule: the area shows for unapplied check-box changes on a connected account.
    // Undecided folders override this further down and show it regardless of the connection.
    bool shouldBeVisible = _model->isDirty() && _accountState->isConnected();

    QString msg;
    int cnt = 0;
    const Folder::Map folders = allFolders();
    for (Folder *folder : folders) {
        if (folder->accountState() != _accountState)
            continue;
        bool ok = false;
        const QStringList undecidedList
            = folder->journalDatabase().getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        for (QString it : undecidedList) {
            // The counter runs across all folders, so the comma also separates the last name of
            // one folder from the first of the next.
            if (cnt++)
                msg += QLatin1String(", ");
            // The slash is removed from the loop's own copy, so the stored list is untouched.
            // slotLinkActivated works with the same form without a slash.
            if (it.endsWith(QLatin1Char('/')))
                it.chop(1);
            // Only paths that the model has a row for become links, as a click must have a row to
            // jump to. For "Photos/Old/" in the folder with alias "2" the link target is
            // "Photos/Old?folder=2" and the visible text "Photos/Old". Paths without a row appear
            // as plain names and can turn into links at a later refresh, once rows are inserted.
            const QModelIndex index = _model->indexForPath(folder, it);
            if (index.isValid()) {
                msg += QStringLiteral("<a href=\"%1?folder=%2\">%1</a>")
                           .arg(Utility::escape(it), Utility::escape(folder->alias()));
            } else {
                msg += it;
            }
        }
    }

    if (msg.isEmpty()) {
        _ui->selectiveSyncButtons->setVisible(true);
        _ui->bigFolderUi->setVisible(false);
    } else {
        ConfigFile cfg;
        // The reason given follows the two settings. Without confirmation for external storages,
        // only size can have held a folder back. With confirmation but no size limit, only
        // external storage can. With both active the text names both reasons.
        QString info = !cfg.confirmExternalStorage()
            ? tr("There are folders that were not synchronized because they are too big: ")
            : !cfg.newBigFolderSizeLimit().first
            ? tr("There are folders that were not synchronized because they are external storages: ")
            : tr("There are folders that were not synchronized because they are too big or external storages: ");

        _ui->selectiveSyncNotification->setText(info + msg);
        _ui->selectiveSyncButtons->setVisible(false);
        _ui->bigFolderUi->setVisible(true);
        shouldBeVisible = true;
    }

    _ui->selectiveSyncApply->setEnabled(_model->isDirty() || !msg.isEmpty());
    // isHidden tells whether the area itself was hidden explicitly, while isVisible would also be
    // false whenever the page is not on screen. The comparison therefore works on a page in the
    // background too.
    const bool wasVisible = !_ui->selectiveSyncStatus->isHidden();
    if (wasVisible != shouldBeVisible) {
        const QSize hint = _ui->selectiveSyncStatus->sizeHint();
        if (shouldBeVisible) {
            // The maximum height is set to 0 before the area is shown, so it opens from nothing
            // instead of flashing at full size. No start value is set: the animation begins at the
            // property's current value.
            _ui->selectiveSyncStatus->setMaximumHeight(0);
            _ui->selectiveSyncStatus->setVisible(true);
        }
        auto *anim = new QPropertyAnimation(_ui->selectiveSyncStatus, "maximumHeight", _ui->selectiveSyncStatus);
        anim->setEndValue(shouldBeVisible ? hint.height() : 0);
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        connect(anim, &QPropertyAnimation::finished, this, [this, shouldBeVisible]() {
            // The height limit is lifted again once the animation ends; otherwise the area would
            // stay fixed at the animated height and could not grow with longer text. When closing,
            // hiding waits for this moment so that the movement stays visible.
            _ui->selectiveSyncStatus->setMaximumHeight(QWIDGETSIZE_MAX);
            if (!shouldBeVisible)
                _ui->selectiveSyncStatus->hide();
        });
    }
}

// Takes apart a link made by refreshSelectiveSyncStatus and selects its row. "Photos/Old?folder=2"
// gives the path "Photos/Old" and the alias "2". A link without the marker yields one part and is
// ignored, as is an alias that no longer names a folder.
void AccountSettings::slotLinkActivated(const QString &link)
{
    const QStringList parts = link.split(QStringLiteral("?folder="));
    if (parts.size() < 2)
        return;
    QString path = parts.at(0);
    const QString alias = parts.at(1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (!folder)
        return;

    // An empty path stands for the row of the sync folder itself. It is expanded before the target
    // is looked up.
    const QModelIndex folderIndex = _model->indexForPath(folder, QString());
    if (!_ui->_folderList->isExpanded(folderIndex))
        _ui->_folderList->setExpanded(folderIndex, true);

    const QModelIndex index = _model->indexForPath(folder, path);
    if (!index.isValid()) {
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << path;
        return;
    }
    // Opens each ancestor up to the top level, where parent() turns invalid and ends the loop. A
    // row under a collapsed ancestor could not be scrolled into view.
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) {
        if (!_ui->_folderList->isExpanded(parent))
            _ui->_folderList->setExpanded(parent, true);
    }
    _ui->_folderList->setSelectionMode(QAbstractItemView::SingleSelection);
    _ui->_folderList->setCurrentIndex(index);
    _ui->_folderList->scrollTo(index);
}

void AccountSettings::slotShowMnemonic(const QString &mnemonic)
{
    AccountManager::instance()->displayMnemonic(mnemonic);
}

// Runs from the constructor or on mnemonicGenerated. The action it adds to the message does two
// things on a click: it requests the mnemonic and hides the message.
void AccountSettings::slotNewMnemonicGenerated()
{
    _ui->encryptionMessage->setText(tr("This account supports end-to-end encryption"));

    auto *mnemonic = new QAction(tr("Enable encryption"), this);
    connect(mnemonic, &QAction::triggered, this, &AccountSettings::requesetMnemonic);
    connect(mnemonic, &QAction::triggered, _ui->encryptionMessage, &KMessageWidget::hide);

    _ui->encryptionMessage->addAction(mnemonic);
    _ui->encryptionMessage->show();
}

void AccountSettings::slotOpenOC()
{
    if (_OCUrl.isValid())
        Utility::openBrowser(_OCUrl);
}

void AccountSettings::slotStyleChanged()
{
    customizeStyle();
}

// Recolours the links in the text already shown instead of building the text anew, so it needs no
// account state. It runs once from the constructor and again on each style change.
void AccountSettings::customizeStyle()
{
    QString msg = _ui->connectLabel->text();
    Theme::replaceLinkColorStringBackgroundAware(msg);
    _ui->connectLabel->setText(msg);
}

// Quota updates are active only while the page can be seen, so a hidden page causes no quota work.
// The event is then passed on to QWidget, which still has to do its own handling.
bool AccountSettings::event(QEvent *e)
{
    if (e->type() == QEvent::Hide || e->type() == QEvent::Show) {
        _quotaInfo.setActive(isVisible());
    }
    if (e->type() == QEvent::Show) {
        // One folder and the add-folder row: its subfolders are shown at once.
        if (_model->rowCount() <= 2)
            _ui->_folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(e);
}

// Folder actions ---------------------------------------------------------------------------------

QString AccountSettings::selectedFolderAlias() const
{
    // The alias comes from the current row and is empty when there is none. Callers check for the
    // empty alias or for a null folder before they act.
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid())
        return QString();
    return _model->data(selected, FolderStatusRole::AliasRole).toString();
}

void AccountSettings::doExpand()
{
    // Depth 0 opens the top-level rows only: the direct subfolders appear, deeper levels stay
    // folded.
    _ui->_folderList->expandToDepth(0);
}

// One click can mean several things, tried in this order: the add-folder row, the options button,
// the error list, and last a toggle of the row. Each match returns, so a click on the button does
// not also fold the row. Subfolder rows are left to the view.
void AccountSettings::slotFolderListClicked(const QModelIndex &indx)
{
    if (indx.data(FolderStatusRole::AddButtonRole).toBool()) {
        // The add-folder row is disabled while the account is not connected: its tool tip says so.
        if (indx.flags() & Qt::ItemIsEnabled) {
            slotAddFolder();
        } else {
            QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), this);
        }
        return;
    }
    if (_model->classify(indx) != FolderStatusModel::RootFolderItem)
        return;

    // The clicked signal carries an index but no position, so the position is taken from the
    // cursor. The delegate supplies the button and error areas, which keeps the hit test tied to
    // its layout.
    const QPoint pos = _ui->_folderList->mapFromGlobal(QCursor::pos());
    const QRect rect = _ui->_folderList->visualRect(indx);
    if (FolderStatusDelegate::optionsButtonRect(rect, layoutDirection()).contains(pos)) {
        slotCustomContextMenuRequested(pos);
        return;
    }
    if (FolderStatusDelegate::errorsListRect(rect).contains(pos)) {
        emit showIssuesList(_accountState);
        return;
    }
    // Toggling is limited to connected accounts, in line with slotAccountStateChanged, which folds
    // the tree and makes it non-expandable in every other state.
    if (_accountState->isConnected())
        _ui->_folderList->setExpanded(indx, !_ui->_folderList->isExpanded(indx));
}

// Serves right clicks and, through slotFolderListClicked, the options button. Subfolder rows get
// their own menu; rows that are neither a sync folder nor a subfolder get none.
void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    QTreeView *tv = _ui->_folderList;
    const QModelIndex index = tv->indexAt(pos);
    if (!index.isValid())
        return;

    const FolderStatusModel::ItemKind kind = _model->classify(index);
    if (kind == FolderStatusModel::SubFolderItem) {
        slotSubfolderContextMenuRequested(index, pos);
        return;
    }
    if (kind != FolderStatusModel::RootFolderItem)
        return;

    // The menu's actions carry no index: their slots read the current row when triggered. The row
    // under the pointer must become current first, or an action would hit a folder selected
    // earlier.
    tv->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusRole::AliasRole).toString();
    const bool folderPaused = _model->data(index, FolderStatusRole::SyncPausedRole).toBool();
    const bool folderConnected = _model->data(index, FolderStatusRole::AccountConnectedRole).toBool();
    FolderMan *folderMan = FolderMan::instance();

    auto *menu = new QMenu(tv);
    // popup returns at once, so the menu cannot be destroyed at the end of this method. It deletes
    // itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);

    QAction *ac = menu->addAction(tr("Open folder"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);

    if (!tv->isExpanded(index)) {
        ac = menu->addAction(tr("Choose what to sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::doExpand);
    }

    if (!folderPaused) {
        Folder *current = folderMan->currentSyncFolder();
        // The test for a current folder comes first: with no sync running and an unknown alias,
        // comparing two null pointers alone would count as running. Both labels lead to the same
        // slot, which handles a restart as well as a fresh start.
        const bool running = current && current == folderMan->folder(alias);
        ac = menu->addAction(running ? tr("Restart sync") : tr("Force sync now"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
    }

    ac = menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotEnableCurrentFolder);

    ac = menu->addAction(tr("Remove folder sync connection"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotRemoveCurrentFolder);

    menu->popup(tv->mapToGlobal(pos));
}

// Builds the menu without showing it; the caller owns the result. "Encrypt" appears only if the
// row has a folder record, the server supports client-side encryption and the folder is not
// encrypted yet.
QMenu *AccountSettings::createSubfolderMenu(const QModelIndex &index)
{
    auto *menu = new QMenu;
    QAction *ac = menu->addAction(tr("Open folder"));
    ac->setEnabled(QFileInfo::exists(_model->data(index, FolderStatusRole::LocalPathRole).toString()));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);

    const AccountPtr account = _accountState->account();
    const FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(index);
    if (info && info->_folder && account->capabilities().clientSideEncryptionAvaliable()) {
        // Forms the path relative to the account's root, without a leading slash and with one
        // slash between the parts. Remote path "/Docs" and subfolder "Work" give "Docs/Work". For
        // a remote path of "/" nothing remains before the subfolder, so no slash is added.
        QString remote = info->_folder->remotePath();
        while (remote.startsWith(QLatin1Char('/')))
            remote.remove(0, 1);
        if (!remote.isEmpty() && !remote.endsWith(QLatin1Char('/')))
            remote += QLatin1Char('/');
        if (!account->e2e()->isFolderEncrypted(remote + info->_path)) {
            ac = menu->addAction(tr("Encrypt"));
            connect(ac, &QAction::triggered, this, [this, info]() { slotMarkSubfolderEncrypted(info); });
        }
    }
    return menu;
}

void AccountSettings::slotMarkSubfolderEncrypted(const FolderStatusModel::SubFolderInfo *info)
{
    // Everything is read before the chain runs: the record may go while it does.
    Folder *folder = info ? info->_folder : nullptr;
    if (!folder)
        return;
    // The join may double slashes, and the steps below clean that up. "/Docs/" and "Work/" first
    // give "/Docs//Work/"; trimming both ends leaves "Docs//Work", and folding repeated slashes
    // yields "Docs/Work".
    QString remote = folder->remotePath() + QLatin1Char('/') + info->_path;
    while (remote.startsWith(QLatin1Char('/')))
        remote.remove(0, 1);
    while (remote.endsWith(QLatin1Char('/')))
        remote.chop(1);
    remote.replace(QRegularExpression(QStringLiteral("/+")), QStringLiteral("/"));
    auto *encryption = new FolderEncryption(_accountState->account(), this);
    encryption->start(folder->syncResult().status(), folder->path() + info->_path, remote, info->_fileId);
}

void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &)
{
    // The subfolder actions work on the current row.
    _ui->_folderList->setCurrentIndex(index);
    // exec blocks until the menu closes, so the scoped pointer can delete the menu here. The
    // folder menu uses popup and needs the delete-on-close attribute instead.
    QScopedPointer<QMenu> menu(createSubfolderMenu(index));
    menu->exec(QCursor::pos());
}

void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    // The current row may be a sync folder or the add-folder row, and neither is meant here, so
    // the kind is checked as well as the validity.
    if (!selected.isValid() || _model->classify(selected) != FolderStatusModel::SubFolderItem)
        return;
    const QString fileName = _model->data(selected, FolderStatusRole::LocalPathRole).toString();
    QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
}

// Gives the selected folder precedence over whatever is syncing. If A runs and B is selected, A is
// stopped and queued again, then B is scheduled as next. If the selected folder is the one
// running, the same steps restart it.
void AccountSettings::slotForceSyncCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    Folder *selectedFolder = folderMan->folder(selectedFolderAlias());
    if (!selectedFolder)
        return;
    // The running sync is stopped and queued again behind the chosen folder.
    if (Folder *current = folderMan->currentSyncFolder()) {
        folderMan->terminateSyncProcess();
        folderMan->scheduleFolder(current);
    }
    folderMan->scheduleFolderNext(selectedFolder);
}

// Toggles pause for the selected folder, serving both "Pause sync" and "Resume sync". A question
// is asked only when pausing a busy folder, and refusing it leaves the folder as it was.
void AccountSettings::slotEnableCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (alias.isEmpty())
        return;
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << alias;

    FolderMan *folderMan = FolderMan::instance();
    Folder *folder = folderMan->folder(alias);
    if (!folder)
        return;

    // Read once before the question, so the toggle at the end applies to the state the user acted
    // on, even if the folder was paused or resumed in the meantime.
    const bool paused = folder->syncPaused();
    bool terminate = false;
    if (!paused && folder->isBusy()) {
        QMessageBox box(QMessageBox::Question, tr("Sync Running"),
            tr("The syncing operation is running.<br/>Do you want to terminate it?"),
            QMessageBox::Yes | QMessageBox::No, this);
        box.setWindowModality(Qt::WindowModal);
        box.setDefaultButton(QMessageBox::Yes);
        if (!askUser(&box, box.button(QMessageBox::Yes)))
            return;
        terminate = true;
    }

    // The question ran an event loop: the folder may be gone.
    folder = folderMan->folder(alias);
    if (!folder)
        return;
    // The sync may have finished while the question was open, so busy is tested again before it is
    // terminated.
    if (terminate && folder->isBusy())
        folder->slotTerminateSync();
    folder->setSyncPaused(!paused);
    _model->slotUpdateFolderState(folder);
}

void AccountSettings::slotScheduleCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan->folder(selectedFolderAlias()))
        folderMan->scheduleFolder(folder);
}

void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    FolderMan *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan->folder(selectedFolderAlias())) {
        // The journal is marked before the folder is scheduled, so that the sync queued by the
        // next line already finds the mark.
        folder->journalDatabase().forceRemoteDiscoveryNextSync();
        folderMan->scheduleFolder(folder);
    }
}

// Stops syncing the selected folder after a confirmation. The row number is noted before the
// question for the removal from the model below.
void AccountSettings::slotRemoveCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    const QString alias = selectedFolderAlias();
    Folder *folder = folderMan->folder(alias);
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || !folder)
        return;
    const int row = selected.row();

    qCInfo(lcAccountSettings) << "Remove Folder alias " << alias;
    // Removal drops the journal and the definition; the local files stay where they are, and the
    // question says so.
    QMessageBox box(QMessageBox::Question, tr("Confirm Folder Sync Connection Removal"),
        tr("<p>Do you really want to stop syncing the folder <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(folder->shortGuiLocalPath()),
        QMessageBox::NoButton, this);
    QPushButton *yesButton = box.addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    box.addButton(tr("Cancel"), QMessageBox::NoRole);
    if (!askUser(&box, yesButton))
        return;

    // The folder is looked up again by alias, since the event loop of the question may have
    // removed it and left the earlier pointer dangling.
    folder = folderMan->folder(alias);
    if (!folder)
        return;
    folderMan->removeFolder(folder);
    // The lone add-folder row shows right before the model is rebuilt.
    _model->removeRow(row);
    // The signal is connected to resetFolders, which rebuilds the model after the single row has
    // been taken out.
    emit folderChanged();
}

// Syncing is switched off while the wizard is open, and every way out has to switch it on again:
// slotFolderWizardAccepted does so on success and on a failed folder creation,
// slotFolderWizardRejected on cancelling. open returns immediately, so the result arrives through
// those two slots.
void AccountSettings::slotAddFolder()
{
    if (!FolderMan::instance())
        return;
    FolderMan::instance()->setSyncEnabled(false);

    auto *folderWizard = new FolderWizard(_accountState->account(), this);
    connect(folderWizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(folderWizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    folderWizard->open();
}

void AccountSettings::slotFolderWizardAccepted()
{
    auto *folderWizard = qobject_cast<FolderWizard *>(sender());
    if (!folderWizard)
        return;
    // The wizard is still emitting its signal, so it must not be deleted on the spot. Deferred
    // deletion also keeps its fields and properties readable for the rest of this method.
    folderWizard->deleteLater();
    FolderMan *folderMan = FolderMan::instance();

    qCInfo(lcAccountSettings) << "Folder wizard completed";

    FolderDefinition definition;
    definition.localPath
        = FolderDefinition::prepareLocalPath(folderWizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::prepareTargetPath(folderWizard->property("targetPath").toString());

    {
        QDir dir(definition.localPath);
        if (!dir.exists()) {
            qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
            // mkpath on "." creates the directory together with any missing parents. On failure
            // the user is told, syncing is switched on again and no folder is added.
            if (!dir.mkpath(QStringLiteral("."))) {
                QMessageBox box(QMessageBox::Warning, tr("Folder creation failed"),
                    tr("<p>Could not create local folder <i>%1</i>.</p>")
                        .arg(QDir::toNativeSeparators(definition.localPath)),
                    QMessageBox::Ok, this);
                GuiPrompter::instance()->exec(&box);
                folderMan->setSyncEnabled(true);
                return;
            }
        }
        FileSystem::setFolderMinimumPermissions(definition.localPath);
        Utility::setupFavLink(definition.localPath);
    }

    // All folders share one ignore-hidden-files setting.
    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    // Each folder shown in the Explorer navigation pane needs an identifier of its own, so a fresh
    // one is created here. Otherwise the field keeps its default.
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();

    const QStringList selectiveSyncBlackList = folderWizard->property("selectiveSyncBlackList").toStringList();

    folderMan->setSyncEnabled(true);

    Folder *folder = folderMan->addFolder(_accountState, definition);
    // The result is checked for null: in that case no lists are written and the model is not told
    // of a change. Syncing has been switched on again by then either way.
    if (folder) {
        // The selection lists are written before anything is scheduled, so that the first sync
        // already respects what the user left out in the wizard.
        folder->journalDatabase().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, selectiveSyncBlackList);
        // The user decided in the wizard: nothing below waits for a decision.
        folder->journalDatabase().setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncWhiteList, QStringList() << QLatin1String("/"));
        folderMan->scheduleAllFolders();
        emit folderChanged();
    }
}

// Cancelling still has work to do: the wizard is freed with deferred deletion, as it is the sender
// of the running signal, and the syncing stopped by slotAddFolder is switched on again.
void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    if (sender())
        sender()->deleteLater();
    FolderMan::instance()->setSyncEnabled(true);
}

} // namespace Brelo
