#pragma once

#include "account.h"
#include "accountstate.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSettings>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcAccountManager)

/**
 * The registry of configured accounts: owns every account state, restores the accounts from the
 * group "Accounts" of the configuration file, writes them back, hands out account ids, and tells
 * the program about added and removed accounts.
 */
class AccountManager : public QObject {
    Q_OBJECT
public:
    static AccountManager *instance();
    ~AccountManager() override;

    // False only when the configuration cannot be read or written.
    bool restore();
    void save(bool withCredentials = true);

    QList<AccountStatePtr> accounts() const { return _accounts; }

    // A new, unregistered account with the program's TLS error handling and proxy authentication.
    static AccountPtr createAccount();
    AccountState *addAccount(const AccountPtr &account);
    // The first registered account with that display name; null when none.
    AccountStatePtr account(const QString &name);
    // Removes the account with its settings, cookie file and every keychain entry it owns.
    void deleteAccount(AccountState *account);
    void shutdown();

    bool isAccountIdAvailable(const QString &id) const;
    QString generateFreeAccountId() const;

public slots:
    void saveAccount(Account *a);
    void saveAccountState(AccountState *a);
    void displayMnemonic(const QString &mnemonic);

signals:
    void accountAdded(AccountState *account);
    void accountRemoved(AccountState *account);
    void removeAccountFolders(AccountState *account);

private:
    AccountManager() = default;

    bool restoreFromLegacySettings();
    AccountPtr loadAccountHelper(QSettings &settings);
    void saveAccountHelper(Account *account, QSettings &settings, bool withCredentials);
    void addAccountState(AccountState *accountState);
    static void deleteKeychainEntries(Account *account);

    QList<AccountStatePtr> _accounts;
};

}
