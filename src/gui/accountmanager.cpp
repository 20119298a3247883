/*
 * Keeps the list of configured accounts and carries it between memory and the settings group
 * "Accounts", which has one subgroup per account, named by its id. At start restore() fills the
 * list from there, or from an older layout when the group is empty. Accounts enter the list
 * through addAccountState(), which also ties their wish to be saved to saveAccount(). Saving goes
 * through saveAccountHelper(), which expects the settings to stand in the account's subgroup
 * already. deleteAccount() erases an account's stored data as well, while shutdown() only empties
 * the list.
 */
#include "accountmanager.h"

#include "abstractcredentials.h"
#include "configfile.h"
#include "cookiejar.h"
#include "credentialsfactory.h"
#include "guiprompter.h"
#include "proxyauthhandler.h"
#include "theme.h"
#include "ui_mnemonicdialog.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QTextEdit>

#include <qt5keychain/keychain.h>

#include <memory>

namespace Brelo {

// Info messages and above are shown by default; debug messages need a logging rule.
Q_LOGGING_CATEGORY(lcAccountManager, "pellarin.gui.account.manager", QtInfoMsg)

namespace {
    const char accountsC[] = "Accounts";
    const char versionC[] = "version";
    const char urlC[] = "url";
    const char serverVersionC[] = "serverVersion";
    const char authTypeC[] = "authType";
    const char userC[] = "user";
    const char httpUserC[] = "http_user";
    const char caCertsKeyC[] = "CaCertificates";
    const char generalC[] = "General";

    // Upper bound of the numbered CA certificate entries that deleteKeychainEntries() tries to
    // delete.
    const int maxClientCaCertificatesC = 10;

    QString key(const char *name)
    {
        return QString::fromLatin1(name);
    }
}

AccountManager *AccountManager::instance()
{
    static AccountManager instance;
    return &instance;
}

AccountManager::~AccountManager() = default;

// Returns false only when the settings cannot be read or written. True does not promise an
// account: a failed migration and groups that do not load also end in true.
bool AccountManager::restore()
{
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return false;
    }

    // No account group and no version: a configuration from before the registry had its group.
    if (settings->childGroups().isEmpty() && !settings->contains(key(versionC))) {
        restoreFromLegacySettings();
        return true;
    }

    const QStringList groups = settings->childGroups();
    for (const QString &accountId : groups) {
        settings->beginGroup(accountId);
        // A group that does not load is skipped, yet stays in the settings untouched.
        if (AccountPtr acc = loadAccountHelper(*settings)) {
            // loadAccountHelper() leaves the id unset. It must be the group name, since later
            // saves use the id to find this group again.
            acc->_id = accountId;
            if (AccountState *accState = AccountState::loadFromSettings(acc, *settings))
                addAccountState(accState);
        }
        // Must run for skipped accounts too, or the next beginGroup() would nest inside this one.
        settings->endGroup();
    }
    return true;
}

// Looks for a single account stored directly in the application's own group and, if that has no
// keys, in the configuration of an older program. Returns true only when an account was added.
bool AccountManager::restoreFromLegacySettings()
{
    const QString appName = Theme::instance()->appName();
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group" << appName;

    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(appName);

    if (settings->childKeys().isEmpty()) {
        const QString configFile = QDir::fromNativeSeparators(settings->fileName());
        // Cuts off the file name, then the folder: "/c/App/app.cfg" becomes "/c/App" and then
        // "/c", so the old folder is sought beside the current one.
        QString oldConfigFile = configFile.left(configFile.lastIndexOf(QLatin1Char('/')));
        oldConfigFile = oldConfigFile.left(oldConfigFile.lastIndexOf(QLatin1Char('/')));
        oldConfigFile += QLatin1String("/Verdane/verdane.cfg");
        qCInfo(lcAccountManager) << "Migrate: checking old config " << oldConfigFile;

        QFileInfo fi(oldConfigFile);
        if (fi.isFile() && fi.isReadable()) {
            std::unique_ptr<QSettings> oldSettings(new QSettings(oldConfigFile, QSettings::IniFormat));
            oldSettings->beginGroup(QStringLiteral("Verdane"));

            QString overrideUrl = Theme::instance()->overrideServerUrl();
            // The old configuration is taken over only if the theme prescribes a server and the
            // old account used that same one. A trailing slash is dropped on both sides so that it
            // does not spoil the comparison.
            if (!overrideUrl.isEmpty()) {
                if (overrideUrl.endsWith(QLatin1Char('/')))
                    overrideUrl.chop(1);
                QString oldUrl = oldSettings->value(key(urlC)).toString();
                if (oldUrl.endsWith(QLatin1Char('/')))
                    oldUrl.chop(1);
                const bool same = oldUrl == overrideUrl;
                qCInfo(lcAccountManager) << "Migrate: " << oldUrl << overrideUrl << (same ? "yes" : "no");
                // From here on settings stands for the old file, so the check below covers both
                // sources.
                if (same)
                    settings = std::move(oldSettings);
            }
        }
    }

    if (!settings->childKeys().isEmpty()) {
        if (AccountPtr acc = loadAccountHelper(*settings)) {
            // Goes through addAccount() rather than addAccountState(), because a migrated account
            // has no group name to serve as its id.
            addAccount(acc);
            return true;
        }
    }
    return false;
}

// Builds an account from the group the settings currently stand in, and leaves them in that group.
// Returns a null pointer when no URL is stored; the caller sets the id and registers the account.
AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const QVariant urlConfig = settings.value(key(urlC));
    if (!urlConfig.isValid()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return AccountPtr();
    }

    AccountPtr acc = createAccount();

    QString authType = settings.value(key(authTypeC)).toString();
    // Accounts whose credentials were left unset once were saved as "dummy".
    if (authType == QLatin1String("dummy")) {
        if (settings.contains(key(httpUserC)))
            authType = QStringLiteral("http");
        else if (settings.contains(QStringLiteral("shibboleth_shib_user")))
            authType = QStringLiteral("shibboleth");
    }

    const QString overrideUrl = Theme::instance()->overrideServerUrl();
    const QString forceAuth = Theme::instance()->forceConfigAuthType();
    // Both theme values must be set to take effect; then they replace the stored type and URL
    // together.
    if (!forceAuth.isEmpty() && !overrideUrl.isEmpty()) {
        authType = forceAuth;
        acc->setUrl(QUrl(overrideUrl));
    } else {
        acc->setUrl(urlConfig.toUrl());
    }

    qCInfo(lcAccountManager) << "Account for" << acc->url() << "using auth type" << authType;

    acc->setServerVersion(settings.value(key(serverVersionC)).toString());

    acc->_settingsMap.insert(key(userC), settings.value(key(userC)));
    // Only the chosen type's keys are loaded: for "http" the prefix "http_" matches "http_user"
    // but not "shibboleth_shib_user".
    const QString authTypePrefix = authType + QLatin1Char('_');
    const QStringList childKeys = settings.childKeys();
    for (const QString &k : childKeys) {
        if (k.startsWith(authTypePrefix))
            acc->_settingsMap.insert(k, settings.value(k));
    }

    acc->setCredentials(CredentialsFactory::create(authType));

    settings.beginGroup(key(generalC));
    acc->setApprovedCerts(QSslCertificate::fromData(settings.value(key(caCertsKeyC)).toByteArray()));
    settings.endGroup();

    return acc;
}

// Writes the accounts in the list and removes no groups, so an account missing from the list keeps
// its stored group. Called after shutdown(), it writes only the version.
void AccountManager::save(bool withCredentials)
{
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->setValue(key(versionC), 2);
    for (const AccountStatePtr &acc : qAsConst(_accounts)) {
        settings->beginGroup(acc->account()->id());
        saveAccountHelper(acc->account().data(), *settings, withCredentials);
        acc->writeToSettings(*settings);
        settings->endGroup();
    }

    settings->sync();
    qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
}

// Slot for wantsAccountSaved. It does not persist the credentials, so a save an account asks for
// does not start another round of storing secrets.
void AccountManager::saveAccount(Account *a)
{
    qCInfo(lcAccountManager) << "Saving account" << a->url().toString();
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(a->id());
    saveAccountHelper(a, *settings, false);
    settings->endGroup();

    settings->sync();
    qCInfo(lcAccountManager) << "Saved account settings, status:" << settings->status();
}

// Writes only the state's part of the account's group; URL, credentials and certificates stay as
// stored.
void AccountManager::saveAccountState(AccountState *a)
{
    qCInfo(lcAccountManager) << "Saving account state" << a->account()->url().toString();
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(a->account()->id());
    a->writeToSettings(*settings);
    settings->endGroup();

    settings->sync();
    qCInfo(lcAccountManager) << "Saved account state settings, status:" << settings->status();
}

void AccountManager::saveAccountHelper(Account *acc, QSettings &settings, bool withCredentials)
{
    settings.setValue(key(urlC), acc->url().toString());
    settings.setValue(key(serverVersionC), acc->serverVersion());

    // Without credentials the stored type and login keys are left as they are.
    if (acc->credentials()) {
        if (withCredentials) {
            // Refreshes the credential settings and stores the secrets in the keychain.
            acc->credentials()->persist();
        }
        // Must follow persist(), which may change the map. Keys no longer in the map are not
        // removed from the settings.
        for (auto it = acc->_settingsMap.constBegin(); it != acc->_settingsMap.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        settings.setValue(key(authTypeC), acc->credentials()->authType());

        // Written after the loop, so the HTTP login wins over a "user" value that the map carried.
        if (acc->_settingsMap.contains(key(httpUserC)))
            settings.setValue(key(userC), acc->_settingsMap.value(key(httpUserC)));
    }

    settings.beginGroup(key(generalC));
    qCInfo(lcAccountManager) << "Saving " << acc->approvedCerts().count() << " unknown certs.";
    QByteArray certs;
    const QList<QSslCertificate> approved = acc->approvedCerts();
    // The certificates are joined as PEM text, which QSslCertificate::fromData() splits into a
    // list again when the account is loaded.
    for (const QSslCertificate &cert : approved)
        certs += cert.toPem() + '\n';
    // Written also when empty: an approval the user took back must not come back at the next start.
    settings.setValue(key(caCertsKeyC), certs);
    settings.endGroup();

    if (QNetworkAccessManager *am = acc->networkAccessManager()) {
        // The cast yields null for any other kind of cookie jar, and then nothing is saved.
        if (auto jar = qobject_cast<CookieJar *>(am->cookieJar())) {
            qCInfo(lcAccountManager) << "Saving cookies." << acc->cookieJarPath();
            // On a first start the configuration directory may not exist yet.
            QDir().mkpath(QFileInfo(acc->cookieJarPath()).absolutePath());
            if (!jar->save(acc->cookieJarPath()))
                qCWarning(lcAccountManager) << "Could not save the cookies to" << acc->cookieJarPath();
        }
    }
}

AccountPtr AccountManager::createAccount()
{
    AccountPtr acc = Account::create();
    // The certificate dialog comes with the settings window; until then TLS errors are refused.
    qCInfo(lcAccountManager) << "No TLS error dialog available yet; certificate errors are refused";
    connect(acc.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(),
        &ProxyAuthHandler::handleProxyAuthenticationRequired);
    return acc;
}

// Registers an account that is not yet in the list. Its own id is kept if free; an empty or
// already used one is replaced, so that two accounts never share a settings group.
AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    QString id = newAccount->id();
    if (id.isEmpty() || !isAccountIdAvailable(id))
        id = generateFreeAccountId();
    newAccount->_id = id;

    auto newAccountState = new AccountState(newAccount);
    addAccountState(newAccountState);
    return newAccountState;
}

void AccountManager::addAccountState(AccountState *accountState)
{
    connect(accountState->account().data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);

    AccountStatePtr ptr(accountState);
    // Added before the signal, so a listener to accountAdded already finds the account in the
    // list.
    _accounts << ptr;
    emit accountAdded(accountState);
}

// Returns the first account whose display name matches, or a null pointer.
AccountStatePtr AccountManager::account(const QString &name)
{
    for (const AccountStatePtr &acc : qAsConst(_accounts)) {
        if (acc->account()->displayName() == name)
            return acc;
    }
    return AccountStatePtr();
}

// Removes an account for good: keychain entries, secrets in memory, cookie file and settings
// group. A state that is not in the list is ignored.
void AccountManager::deleteAccount(AccountState *account)
{
    auto it = std::find(_accounts.begin(), _accounts.end(), account);
    if (it == _accounts.end())
        return;
    // Holds a reference past the erase, so that the raw pointers used below and passed to
    // accountRemoved stay valid.
    AccountStatePtr copy = *it;
    _accounts.erase(it);

    Account *acc = account->account().data();
    // A save asked for later (a token refresh, a cookie change) must not write the group back.
    disconnect(acc, &Account::wantsAccountSaved, this, &AccountManager::saveAccount);

    // The entry names need the user, which the credentials may drop when they forget.
    deleteKeychainEntries(acc);
    if (acc->credentials())
        acc->credentials()->forgetSensitiveData();

    QFile::remove(acc->cookieJarPath());

    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // Relies on a non-empty id, which addAccount() and restore() provide: for an empty key,
    // QSettings::remove() clears the whole current group.
    settings->remove(acc->id());

    // The end-to-end state keeps no keys in memory yet; its keychain entries went above.
    qCInfo(lcAccountManager) << "End-to-end keys of" << acc->displayName() << "removed from the keychain";

    emit accountRemoved(account);

    // Destroying the QSettings object writes pending changes, here the removed group, to disk.
    settings.reset();
}

// Starts one delete job per possible entry, 7 fixed suffixes plus 10 numbered ones, 17 in all. The
// jobs run on after this returns, and a failure is only logged.
void AccountManager::deleteKeychainEntries(Account *acc)
{
    if (!acc->credentials() || acc->credentials()->user().isEmpty() || acc->id().isEmpty()) {
        qCWarning(lcAccountManager) << "No user or id for" << acc->url().toString()
                                    << "- its keychain entries cannot be named";
        return;
    }
    const QString user = acc->credentials()->user();
    // The first, empty suffix names the entry stored under the plain user name.
    QStringList suffixes = { QString(), QStringLiteral("_app-password"), QStringLiteral("_clientCertificatePEM"),
        QStringLiteral("_clientKeyPEM"), QStringLiteral("_e2e-private"), QStringLiteral("_e2e-certificate"),
        QStringLiteral("_e2e-mnemonic") };
    for (int i = 0; i < maxClientCaCertificatesC; ++i)
        suffixes << QStringLiteral("_clientCaCertificatePEM") + QString::number(i);

    for (const QString &suffix : qAsConst(suffixes)) {
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(AbstractCredentials::keychainKey(acc->url().toString(), user + suffix, acc->id()));
        connect(job, &QKeychain::Job::finished, job, [](QKeychain::Job *done) {
            // A missing entry is normal, since an account need not have used every kind; only
            // other errors are worth a warning.
            if (done->error() != QKeychain::NoError && done->error() != QKeychain::EntryNotFound)
                qCWarning(lcAccountManager) << "Could not delete keychain entry" << done->key() << done->errorString();
        });
        job->start();
    }
}

// Lets go of all accounts but leaves their settings and secrets in place for the next start. The
// list is cleared first, so listeners already see it empty, while the copy keeps each state alive
// during its two signals.
void AccountManager::shutdown()
{
    const QList<AccountStatePtr> accountsCopy = _accounts;
    _accounts.clear();
    for (const AccountStatePtr &acc : accountsCopy) {
        emit accountRemoved(acc.data());
        emit removeAccountFolders(acc.data());
    }
}

bool AccountManager::isAccountIdAvailable(const QString &id) const
{
    for (const AccountStatePtr &acc : _accounts) {
        if (acc->account()->id() == id)
            return false;
    }
    return true;
}

// Takes the lowest free number: with "0" and "2" in use it returns "1".
QString AccountManager::generateFreeAccountId() const
{
    int i = 0;
    while (!isAccountIdAvailable(QString::number(i)))
        ++i;
    return QString::number(i);
}

void AccountManager::displayMnemonic(const QString &mnemonic)
{
    // The dialog is destroyed when this function returns, so exec() has to last until the user has
    // closed it.
    std::unique_ptr<QDialog> widget(new QDialog);
    Ui_Dialog ui;
    ui.setupUi(widget.get());
    widget->setWindowTitle(tr("End to end encryption mnemonic"));
    ui.label->setText(
        tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary words. "
           "Please note these down and keep them safe. "
           "They will be needed to add other devices to your account (like your mobile phone or laptop)."));
    ui.textEdit->setPlainText(mnemonic);
    // The alignment below applies to the selected paragraphs, so everything is selected first; the
    // words are then also ready to copy.
    ui.textEdit->selectAll();
    ui.textEdit->setAlignment(Qt::AlignCenter);
    GuiPrompter::instance()->exec(widget.get());
}

}
