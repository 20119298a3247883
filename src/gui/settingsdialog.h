#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>

class QAction;
class QActionGroup;
class QToolBar;

namespace Brelo {

class Account;
class AccountState;
class ActivitySettings;
class GeneralSettings;
class NetworkSettings;
class verdaneGui;

namespace Ui {
    class SettingsDialog;
}

// The settings window: a toolbar of page buttons (accounts, then General and Network) above a
// stack of pages. Follows the accounts as they come and go and keeps its geometry.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // The window follows the account registry; accounts given here (or through
    // addAccountState()) join those of the registry.
    explicit SettingsDialog(verdaneGui *gui, const QList<AccountState *> &accounts = {}, QWidget *parent = nullptr);
    ~SettingsDialog() override;

public slots:
    // The account's activity page, where its sync errors are listed.
    void showIssuesList(AccountState *accountState);
    // Marks every account page while the ransomware alarm holds syncing off.
    void setSyncBlock(bool block);
    void addAccountState(AccountState *accountState);
    void removeAccountState(AccountState *accountState);

public:
    QToolBar *toolBar() const { return _toolBar; }

signals:
    void styleChanged();

public slots:
    void showFirstPage();
    // Refreshes the account's activity page when the account is connected.
    void slotRefreshActivity(AccountState *accountState);
    void slotSwitchPage(QAction *action);
    void slotAccountAvatarChanged();
    void slotAccountDisplayNameChanged();

    void accept() override;
    void reject() override;

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void accountAdded(AccountState *accountState);
    void accountRemoved(AccountState *accountState);
    void activityAdded(AccountState *accountState);

private:
    void customizeStyle();
    QAction *createActionWithIcon(const QIcon &icon, const QString &text, const QString &iconPath = QString());
    QAction *createColorAwareAction(const QString &iconPath, const QString &text);
    int accountButtonWidth() const;

    Ui::SettingsDialog *_ui;
    QActionGroup *_actionGroup = nullptr;
    QAction *_actionBefore = nullptr;
    QHash<QAction *, QWidget *> _actionGroupWidgets;
    QHash<Account *, QAction *> _actionForAccount;
    // The separator in front of every account but the first, removed with its account.
    QHash<AccountState *, QAction *> _separatorForAccount;
    QToolBar *_toolBar = nullptr;
    GeneralSettings *_generalSettings = nullptr;
    NetworkSettings *_networkSettings = nullptr;
    QList<QPointer<AccountState>> _accounts;
    // Hidden, not deleted, when the account goes.
    QHash<AccountState *, ActivitySettings *> _activitySettings;
    QHash<AccountState *, QAction *> _activityActionFor;
    // The tray controller may go before its window.
    QPointer<verdaneGui> _gui;
    bool _restyling = false;
};

} // namespace Brelo
