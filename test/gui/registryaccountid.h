#pragma once

#include "accountmanager.h"

// Account ids come from the account registry alone: it hands out the lowest free one when an
// account is added. With keepRegistered false the account leaves the registry again at once, so
// the test's own account state is the only one reacting to it; the next such account then gets
// the same id. Tests that keep accounts registered shut the registry down between cases.
inline QString takeRegistryId(const Brelo::AccountPtr &account, bool keepRegistered)
{
    Brelo::AccountManager *registry = Brelo::AccountManager::instance();
    registry->addAccount(account);
    if (!keepRegistered) {
        registry->shutdown();
        // Out of the registry, the account's save requests must not write it back.
        QObject::disconnect(
            account.data(), &Brelo::Account::wantsAccountSaved, registry, &Brelo::AccountManager::saveAccount);
    }
    return account->id();
}
