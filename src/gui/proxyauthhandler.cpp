#include "proxyauthhandler.h"

#include "account.h"
#include "configfile.h"
#include "proxyauthdialog.h"
#include "theme.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QWeakPointer>

#include <qt5keychain/keychain.h>

Q_LOGGING_CATEGORY(lcProxy, "pellarin.gui.credentials.proxy", QtInfoMsg)

namespace Brelo {

ProxyAuthHandler *ProxyAuthHandler::instance()
{
    static ProxyAuthHandler inst;
    return &inst;
}

ProxyAuthHandler::ProxyAuthHandler()
{
    _dialog = new ProxyAuthDialog();

    _configFile.reset(new ConfigFile);
    _settings.reset(new QSettings(_configFile->configFile(), QSettings::IniFormat));
    _settings->beginGroup(QLatin1String("Proxy"));
    _settings->beginGroup(QLatin1String("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler()
{
    delete _dialog;
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!_dialog)
        return;

    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());

    // A new proxy: forget what was known about the previous one (it stays stored).
    if (key != _proxy) {
        _proxy = key;
        _username.clear();
        _password.clear();
        _blocked = false;
        _gaveCredentialsTo.clear();

        // A manually configured proxy has its own credentials in the network settings.
        const int proxyType = _configFile->proxyType();
        if (proxyType == QNetworkProxy::Socks5Proxy || proxyType == QNetworkProxy::HttpProxy)
            _blocked = true;
    }

    if (_blocked)
        return;

    // The manager may be replaced or deleted while this call waits in an event loop.
    QWeakPointer<QNetworkAccessManager> sending_qnam;
    if (auto account = qobject_cast<Account *>(sender()))
        sending_qnam = account->sharedNetworkAccessManager().toWeakRef();
    if (!sending_qnam)
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sender();

    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // The same manager asking again, or an authenticator that already carries a user: what was
    // given before was refused.
    bool invalidated = false;
    if (!_waitingForDialog && !_waitingForKeychain
        && (!authenticator->user().isEmpty()
            || (sending_qnam && _gaveCredentialsTo.contains(sending_qnam.toStrongRef().data())))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _username.clear();
        _password.clear();
        invalidated = true;
        _gaveCredentialsTo.clear();
    }

    if (_username.isEmpty() || _waitingForKeychain) {
        if (invalidated || !getCredsFromKeychain()) {
            if (getCredsFromDialog()) {
                storeCredsInKeychain();
            } else {
                // Not asked again for this proxy until another one comes.
                _blocked = true;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxy;
    authenticator->setUser(_username);
    authenticator->setPassword(_password);
    if (auto qnam = sending_qnam.toStrongRef()) {
        _gaveCredentialsTo.insert(qnam.data());
        connect(qnam.data(), &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed, Qt::UniqueConnection);
    }
}

void ProxyAuthHandler::slotKeychainJobDone()
{
    _keychainJobRunning = false;
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *obj)
{
    _gaveCredentialsTo.remove(obj);
}

bool ProxyAuthHandler::getCredsFromDialog()
{
    // Open the dialog once; a re-entrant call waits for the same one.
    if (_waitingForDialog == 0) {
        _dialog->reset();
        _dialog->setProxyAddress(_proxy);
        _dialog->open();
    }

    // Socket events stay queued: requests of other managers must not progress while the user types.
    ++_waitingForDialog;
    while (_dialog && _dialog->isVisible())
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers, 200);
    --_waitingForDialog;

    if (_dialog && _dialog->result() == QDialog::Accepted) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from dialog";
        _username = _dialog->username();
        _password = _dialog->password();
        return true;
    }
    return false;
}

void ProxyAuthHandler::waitForKeychainJob()
{
    // The flag is set where the job starts: a re-entrant call that comes after the job ended
    // must not wait for a signal that has already been sent.
    ++_waitingForKeychain;
    while (_keychainJobRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    --_waitingForKeychain;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    if (_waitingForDialog)
        return false;

    qCDebug(lcProxy) << "trying to load" << _proxy;

    if (!_waitingForKeychain) {
        _username = _settings->value(keychainUsernameKey()).toString();
        if (_username.isEmpty())
            return false;

        _readPasswordJob.reset(new QKeychain::ReadPasswordJob(Theme::instance()->appName()));
        _readPasswordJob->setSettings(_settings.get());
        _readPasswordJob->setInsecureFallback(false);
        _readPasswordJob->setKey(keychainPasswordKey());
        _readPasswordJob->setAutoDelete(false);
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, this, &ProxyAuthHandler::slotKeychainJobDone);
        _keychainJobRunning = true;
        _readPasswordJob->start();
    }

    // Also a re-entrant call waits here, for the job the first call started.
    waitForKeychainJob();

    if (_readPasswordJob->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from keychain";
        _password = _readPasswordJob->textData();
        return true;
    }

    _username.clear();
    if (_readPasswordJob->error() != QKeychain::EntryNotFound)
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << _readPasswordJob->errorString();
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    if (_waitingForKeychain)
        return;

    qCInfo(lcProxy) << "storing" << _proxy;

    _settings->setValue(keychainUsernameKey(), _username);

    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    job->setInsecureFallback(false);
    job->setKey(keychainPasswordKey());
    job->setTextData(_password);
    job->setAutoDelete(false);
    connect(job, &QKeychain::Job::finished, this, &ProxyAuthHandler::slotKeychainJobDone);
    _keychainJobRunning = true;
    job->start();

    waitForKeychainJob();

    job->deleteLater();
    if (job->error() != QKeychain::NoError)
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
}

QString ProxyAuthHandler::keychainUsernameKey() const
{
    return QStringLiteral("%1/username").arg(_proxy);
}

QString ProxyAuthHandler::keychainPasswordKey() const
{
    return QStringLiteral("%1/password").arg(_proxy);
}

}
