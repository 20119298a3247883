#pragma once

#include "accountstate.h"
#include "folder.h"
#include "folderstatusmodel.h"
#include "quotainfo.h"

#include <QModelIndex>
#include <QPointer>
#include <QUrl>
#include <QWidget>

class QAbstractButton;
class QAction;
class QMenu;
class QMessageBox;

namespace Brelo {

class FolderStatusDelegate;
class FolderStatusModel;

namespace Ui {
    class AccountSettings;
}

/**
 * The settings window's page of one account: connection state, storage quota, the account menu,
 * the account's sync folders with their remote subfolders, and a banner for pending selective-sync
 * changes and folders left out as too big. Folders are added, paused, resumed, forced and removed
 * from here.
 */
class AccountSettings : public QWidget {
    Q_OBJECT

public:
    explicit AccountSettings(AccountState *accountState, QWidget *parent = nullptr);
    ~AccountSettings() override;

    // Set while the ransomware alarm holds syncing off; nothing on the page depends on it yet.
    void setSyncBlock(bool block) { _syncBlock = block; }
    bool syncBlock() const { return _syncBlock; }

    // The alias of the folder row that is current, empty when none.
    QString selectedFolderAlias() const;
    FolderStatusModel *model() const { return _model; }

    // The menu of a subfolder row, built in one place so that entries can be added there; the
    // caller runs and deletes it.
    QMenu *createSubfolderMenu(const QModelIndex &index);

signals:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(Brelo::AccountState *account);
    void requesetMnemonic();
    void removeAccountFolders(Brelo::AccountState *account);

public slots:
    void slotOpenOC();
    void slotUpdateQuota(qint64 total, qint64 used);
    void slotAccountStateChanged();
    void slotStyleChanged();
    AccountState *accountsState() { return _accountState; }

protected slots:
    void slotAddFolder();
    void slotEnableCurrentFolder();
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotForceSyncCurrentFolder();
    void slotRemoveCurrentFolder();
    void slotOpenCurrentFolder();
    void slotOpenCurrentLocalSubFolder();
    void slotFolderWizardAccepted();
    void slotFolderWizardRejected();
    void slotDeleteAccount();
    void slotToggleSignInState();
    void refreshSelectiveSyncStatus();
    void slotCustomContextMenuRequested(const QPoint &pos);
    void slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &pos);
    void slotMarkSubfolderEncrypted(const Brelo::FolderStatusModel::SubFolderInfo *info);
    void slotFolderListClicked(const QModelIndex &index);
    void doExpand();
    void slotLinkActivated(const QString &link);
    void slotShowMnemonic(const QString &mnemonic);
    void slotNewMnemonicGenerated();
    void slotAccountAdded(Brelo::AccountState *accountState);
    void slotMenuBeforeShow();
    void slotOpenAccountWizard();

protected:
    bool event(QEvent *event) override;

private:
    void showConnectionLabel(const QString &message, QStringList errors = QStringList());
    void customizeStyle();
    void createAccountToolbox();
    // Runs a question through the prompter seam; true when the button that was clicked is yes.
    bool askUser(QMessageBox *box, QAbstractButton *yes);

    Ui::AccountSettings *_ui;
    FolderStatusModel *_model;
    FolderStatusDelegate *_delegate;
    QUrl _OCUrl;
    AccountState *_accountState;
    QuotaInfo _quotaInfo;
    bool _menuShown = false;
    bool _syncBlock = false;
    QAction *_toggleSignInOutAction = nullptr;
    QAction *_addAccountAction = nullptr;
};

} // namespace Brelo
