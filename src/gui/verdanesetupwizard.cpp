#include "verdanesetupwizard.h"

#include "abstractcredentials.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "checkserverjob.h"
#include "clientproxy.h"
#include "credentialsfactory.h"
#include "determineauthtypejob.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "guiprompter.h"
#include "networkjobs.h"
#include "simplenetworkjob.h"
#include "syncjournaldb.h"
#include "theme.h"
#include "utility.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

#include <QDir>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QUuid>

namespace Brelo {

Q_LOGGING_CATEGORY(lcVerdaneSetupWizard, "pellarin.gui.setupwizard", QtInfoMsg)

namespace {
    QPointer<VerdaneSetupWizard> s_running;
    VerdaneSetupWizard::Timeouts s_timeouts;

    QString appName()
    {
        return Theme::instance()->appNameGUI();
    }

    // The server's error page, as text the user can read: at most 20 KiB, cut at a NUL byte.
    QString serverErrorText(QNetworkReply *reply)
    {
        QByteArray body = reply->peek(20480);
        const int nul = body.indexOf('\0');
        if (nul >= 0)
            body.truncate(nul);
        return QString::fromUtf8(body).trimmed();
    }

    // The WebDAV path an authenticated redirect may end in, with one leading and one trailing '/'.
    QString expectedDavPath(const AccountPtr &account)
    {
        QString path = account->davPath();
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        return QLatin1Char('/') + path;
    }

    QString trimSlashes(QString s)
    {
        while (s.startsWith(QLatin1Char('/')))
            s.remove(0, 1);
        while (s.endsWith(QLatin1Char('/')))
            s.chop(1);
        return s;
    }
}

VerdaneSetupWizard::VerdaneSetupWizard(QObject *parent)
    : QObject(parent)
    , _verdaneWizard(new VerdaneWizard)
{
    connect(_verdaneWizard, &VerdaneWizard::determineAuthType, this, &VerdaneSetupWizard::slotCheckServer);
    connect(_verdaneWizard, &VerdaneWizard::connectToVelkUrl, this, &VerdaneSetupWizard::slotConnectToVelkUrl);
    connect(_verdaneWizard, &VerdaneWizard::createLocalAndRemoteFolders, this,
        &VerdaneSetupWizard::slotCreateLocalAndRemoteFolders);
    connect(_verdaneWizard, &VerdaneWizard::basicSetupFinished, this, &VerdaneSetupWizard::slotAssistantFinished,
        Qt::QueuedConnection);
    // Queued like the finish above and after it: deleted first, the controller would drop that
    // finish (and the account) whenever deferred deletes are flushed before queued calls.
    connect(_verdaneWizard, &QDialog::finished, this, &QObject::deleteLater, Qt::QueuedConnection);
    connect(_verdaneWizard, &VerdaneWizard::skipFolderConfiguration, this,
        &VerdaneSetupWizard::slotSkipFolderConfiguration);
}

VerdaneSetupWizard::~VerdaneSetupWizard()
{
    _verdaneWizard->deleteLater();
}

void VerdaneSetupWizard::setTimeouts(const Timeouts &timeouts)
{
    s_timeouts = timeouts;
}

VerdaneWizard *VerdaneSetupWizard::runningWizard()
{
    return s_running ? s_running->_verdaneWizard : nullptr;
}

void VerdaneSetupWizard::runWizard(QObject *receiver, const char *slot, QWidget *parent)
{
    if (s_running) {
        bringWizardToFrontIfVisible();
        return;
    }
    s_running = new VerdaneSetupWizard(parent);
    connect(s_running.data(), SIGNAL(verdaneWizardDone(int)), receiver, slot);
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(false);
    s_running->startWizard();
}

bool VerdaneSetupWizard::bringWizardToFrontIfVisible()
{
    if (!s_running)
        return false;
    QWidget *dialog = s_running->_verdaneWizard;
    dialog->showNormal();
    dialog->raise();
    dialog->activateWindow();
    return true;
}

void VerdaneSetupWizard::startWizard()
{
    AccountPtr account = AccountManager::createAccount();
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    account->setUrl(QUrl(Theme::instance()->overrideServerUrl()));
    _verdaneWizard->setAccount(account);
    _verdaneWizard->setVelkUrl(account->url().toString());

    _remoteFolder = Theme::instance()->defaultServerFolder();
    QString localFolder = Theme::instance()->defaultClientFolder();
    if (QDir(localFolder).isRelative())
        localFolder = QDir::homePath() + QDir::separator() + localFolder;
    _verdaneWizard->setProperty("localFolder", localFolder);
    _verdaneWizard->setRemoteFolder(_remoteFolder);

    _verdaneWizard->setStartId(WizardCommon::PageServerAddress);
    _verdaneWizard->restart();
    _verdaneWizard->open();
    _verdaneWizard->raise();
}

// Discovery --------------------------------------------------------------------------------------

void VerdaneSetupWizard::slotCheckServer(const QString &urlString)
{
    QUrl url = QUrl::fromUserInput(urlString);
    if (!urlString.startsWith(QLatin1String("http://")) && !urlString.startsWith(QLatin1String("https://")))
        url.setScheme(QStringLiteral("https"));
    AccountPtr account = _verdaneWizard->account();
    account->setUrl(url);
    account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    if (ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcVerdaneSetupWizard) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(account->url(), this, SLOT(slotSystemProxyLookupDone(QNetworkProxy)));
    } else {
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QMetaObject::invokeMethod(this, "slotFindServer", Qt::QueuedConnection);
    }
}

void VerdaneSetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        qCInfo(lcVerdaneSetupWizard) << "No system proxy set by OS";
    else
        qCInfo(lcVerdaneSetupWizard) << "Setting QNAM proxy to be system proxy" << printQNetworkProxy(proxy);
    _verdaneWizard->account()->networkAccessManager()->setProxy(proxy);
    slotFindServer();
}

void VerdaneSetupWizard::startStatusCheck(const char *notFoundSlot)
{
    AccountPtr account = _verdaneWizard->account();
    auto job = new CheckServerJob(account, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &VerdaneSetupWizard::slotFoundServer);
    connect(job, SIGNAL(instanceNotFound(QNetworkReply *)), this, notFoundSlot);
    connect(job, &CheckServerJob::timeout, this, &VerdaneSetupWizard::slotNoServerFoundTimeout);
    job->setTimeout(
        account->url().scheme() == QLatin1String("https") ? s_timeouts.httpsStatusMs : s_timeouts.httpStatusMs);
    job->start();
}

void VerdaneSetupWizard::slotFindServer()
{
    // The probes must not authenticate: whatever the user typed before is dropped.
    _verdaneWizard->account()->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    startStatusCheck(SLOT(slotFindServerBehindRedirect()));
}

void VerdaneSetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _verdaneWizard->account();
    SimpleNetworkJob *job = account->sendRequest("GET", account->url());
    job->setTimeout(qMin<qint64>(s_timeouts.redirectProbeMs, job->timeoutMsec()));

    auto permanentRedirects = std::make_shared<int>(0);
    connect(job, &AbstractNetworkJob::redirected, this,
        [this, permanentRedirects](QNetworkReply *reply, const QUrl &targetUrl, int redirectCount) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (redirectCount == *permanentRedirects && (status == 301 || status == 308)) {
                AccountPtr account = _verdaneWizard->account();
                qCInfo(lcVerdaneSetupWizard) << account->url() << " was redirected to" << targetUrl;
                account->setUrl(targetUrl);
                ++*permanentRedirects;
            }
        });
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this] { startStatusCheck(SLOT(slotNoServerFound(QNetworkReply *))); });
}

void VerdaneSetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    const QString serverVersion = CheckServerJob::version(info);
    _verdaneWizard->appendToConfigurationLog(
        tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
            .arg(Utility::escape(url.toString()), Utility::escape(appName()),
                Utility::escape(CheckServerJob::versionString(info)), Utility::escape(serverVersion)));

    AccountPtr account = _verdaneWizard->account();
    account->setServerVersion(serverVersion);
    if (url != account->url()) {
        account->setUrl(url);
        qCInfo(lcVerdaneSetupWizard) << " was redirected to" << url;
    }
    if (url.scheme() == QLatin1String("https"))
        _httpsServerFound = true;
    slotDetermineAuthType();
}

void VerdaneSetupWizard::slotNoServerFound(QNetworkReply *reply)
{
    auto job = qobject_cast<CheckServerJob *>(sender());
    AccountPtr account = _verdaneWizard->account();
    const int resultCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();

    QString message;
    if (!account->url().isValid()) {
        message = tr("Invalid URL");
    } else {
        message = tr("Failed to connect to %1 at %2:<br/>%3")
                      .arg(Utility::escape(appName()), Utility::escape(account->url().toString()),
                          Utility::escape(job ? job->errorString() : reply->errorString()));
    }
    // Once this setup reached the server over https, a failure later on is no reason to drop TLS.
    const bool retryHTTPonly = checkDowngradeAdvised(reply) && !_httpsServerFound;
    if (retryHTTPonly) {
        message += QLatin1String("<br/><br/>")
            + tr("Retrying without encryption sends your password and your files over the network "
                 "in the clear. Do this only on a network you trust.");
    }

    if (resultCode != 200 && contentType.startsWith(QLatin1String("text/"))) {
        const QString serverError = serverErrorText(reply);
        qCDebug(lcVerdaneSetupWizard) << serverError;
        // Plain text: the server's page must not steer what the dialog shows or links to.
        GuiPrompter::instance()->message(_verdaneWizard, QMessageBox::Information, appName(),
            tr("The server reported the following error:") + QLatin1String("\n\n") + serverError);
    }

    _verdaneWizard->displayError(message, retryHTTPonly);
    account->resetRejectedCertificates();
}

bool VerdaneSetupWizard::checkDowngradeAdvised(QNetworkReply *reply)
{
    if (reply->url().scheme() != QLatin1String("https"))
        return false;
    switch (reply->error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
        return false;
    default:
        break;
    }
    return !reply->hasRawHeader("Strict-Transport-Security");
}

void VerdaneSetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    _verdaneWizard->displayError(tr("Timeout while trying to connect to %1 at %2.")
                                     .arg(Utility::escape(appName()), Utility::escape(url.toString())),
        false);
}

void VerdaneSetupWizard::slotDetermineAuthType()
{
    auto job = new DetermineAuthTypeJob(_verdaneWizard->account(), this);
    connect(job, &DetermineAuthTypeJob::authType, _verdaneWizard, &VerdaneWizard::setAuthType);
    job->start();
}

// Connection test ---------------------------------------------------------------------------------

void VerdaneSetupWizard::slotConnectToVelkUrl(const QString &url)
{
    qCInfo(lcVerdaneSetupWizard) << "Connect to url: " << url;
    _verdaneWizard->account()->setCredentials(_verdaneWizard->getCredentials());
    _verdaneWizard->setField(QStringLiteral("VelkUrl"), url);
    _verdaneWizard->appendToConfigurationLog(
        tr("Trying to connect to %1 at %2 ...").arg(Utility::escape(appName()), Utility::escape(url)));
    _authRedirects = 0;
    testVerdaneConnect();
}

void VerdaneSetupWizard::testVerdaneConnect()
{
    auto job = new PropfindJob(_verdaneWizard->account(), QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    job->setFollowRedirects(false);
    job->setProperties({ QByteArrayLiteral("getlastmodified") });
    connect(job, &PropfindJob::result, _verdaneWizard, &VerdaneWizard::successfulStep);
    connect(job, &PropfindJob::finishedWithError, this, &VerdaneSetupWizard::slotAuthError);
    job->start();
}

bool VerdaneSetupWizard::authRedirectAllowed(const QUrl &target) const
{
    const QUrl current = _verdaneWizard->account()->url();
    if (target.host().compare(current.host(), Qt::CaseInsensitive) != 0)
        return false;
    if (target.scheme() == current.scheme())
        return target.port() == current.port();
    return current.scheme() == QLatin1String("http") && target.scheme() == QLatin1String("https");
}

void VerdaneSetupWizard::slotAuthError()
{
    auto job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        qCWarning(lcVerdaneSetupWizard)
            << "Can't check for authed redirects. This slot should be invoked from PropfindJob!";
        return;
    }
    QNetworkReply *reply = job->reply();
    AccountPtr account = _verdaneWizard->account();
    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirectUrl.isEmpty())
        redirectUrl = reply->url().resolved(redirectUrl);

    QString message;
    if (!redirectUrl.isEmpty()) {
        qCInfo(lcVerdaneSetupWizard) << "Authed request was redirected to" << redirectUrl;
        QString path = redirectUrl.path(QUrl::FullyDecoded);
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        // Computed for every attempt: the DAV path depends on the account's capabilities.
        const QString davPath = expectedDavPath(account);
        if (path.endsWith(davPath) && _authRedirects < maxAuthRedirects && authRedirectAllowed(redirectUrl)) {
            ++_authRedirects;
            path.chop(davPath.size());
            redirectUrl.setPath(path, QUrl::DecodedMode);
            qCInfo(lcVerdaneSetupWizard) << "Setting account url to" << redirectUrl;
            account->setUrl(redirectUrl);
            testVerdaneConnect();
            return;
        }
        message = tr("The authenticated request to the server was redirected to '%1'. The URL is bad, the server is "
                     "misconfigured.")
                      .arg(Utility::escape(redirectUrl.toString()));
    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        _verdaneWizard->successfulStep();
        return;
    } else if (reply->error() != QNetworkReply::NoError) {
        if (account->credentials() && !account->credentials()->stillValid(reply)) {
            message = tr("Access forbidden by server. To verify that you have proper access, <a href=\"%1\">click "
                         "here</a> to access the service with your browser.")
                          .arg(Utility::escape(account->url().toString()));
        } else {
            message = Utility::escape(job->errorStringParsingBody());
        }
    } else {
        message = tr("There was an invalid response to an authenticated webdav request");
    }

    _verdaneWizard->show();
    const int page = _verdaneWizard->currentId();
    if (page == WizardCommon::PageOAuthCreds || page == WizardCommon::PageFlow2AuthCreds)
        _verdaneWizard->back();
    const bool retry = _verdaneWizard->currentId() == WizardCommon::PageServerAddress && !_httpsServerFound
        && checkDowngradeAdvised(reply);
    _verdaneWizard->displayError(message, retry);
}

// Folders ----------------------------------------------------------------------------------------

void VerdaneSetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    qCInfo(lcVerdaneSetupWizard) << "Local folder:" << localFolder;
    // The folder checked, created and connected is the one the user confirmed.
    _remoteFolder = remoteFolder;
    QDir dir(localFolder);
    if (dir.exists()) {
        FileSystem::setFolderMinimumPermissions(localFolder);
        Utility::setupFavLink(localFolder);
        _verdaneWizard->appendToConfigurationLog(
            tr("Local sync folder %1 already exists, setting it up for sync.<br/><br/>")
                .arg(Utility::escape(localFolder)));
    } else {
        QString text = tr("Creating local sync folder %1 ...").arg(Utility::escape(localFolder));
        const bool created = dir.mkpath(localFolder);
        if (created) {
            FileSystem::setFolderMinimumPermissions(localFolder);
            Utility::setupFavLink(localFolder);
            text += tr("ok");
        } else {
            text += tr("failed.");
            qCWarning(lcVerdaneSetupWizard) << "Failed to create " << localFolder;
            _verdaneWizard->displayError(
                tr("Could not create local folder %1").arg(Utility::escape(localFolder)), false);
        }
        _verdaneWizard->appendToConfigurationLog(text);
        if (!created) {
            finalizeSetup(false);
            return;
        }
    }

    AccountPtr account = _verdaneWizard->account();
    const QString urlPath = trimSlashes(account->davPath()) + QLatin1Char('/') + trimSlashes(remoteFolder);
    qCInfo(lcVerdaneSetupWizard) << "Sanitize got URL path:"
                                 << account->url().toString() + QLatin1Char('/') + account->davPath() + remoteFolder;
    qCInfo(lcVerdaneSetupWizard) << "Sanitized to URL path:" << account->url().toString() + QLatin1Char('/') + urlPath;
    auto job = new EntityExistsJob(account, urlPath, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, &EntityExistsJob::exists, this, &VerdaneSetupWizard::slotRemoteFolderExists);
    job->start();
}

void VerdaneSetupWizard::slotRemoteFolderExists(QNetworkReply *reply)
{
    auto job = qobject_cast<AbstractNetworkJob *>(sender());
    QString error;
    bool ok = true;
    switch (reply->error()) {
    case QNetworkReply::NoError:
        qCInfo(lcVerdaneSetupWizard) << "Remote folder found, all cool!";
        break;
    case QNetworkReply::ContentNotFoundError:
        if (_remoteFolder.isEmpty()) {
            error = tr("No remote folder specified!");
            ok = false;
        } else {
            // The setup is finalised when the MKCOL has answered, with its outcome.
            createRemoteFolder();
            return;
        }
        break;
    default:
        error = tr("Error: %1").arg(job ? job->errorString() : reply->errorString());
        ok = false;
        break;
    }
    if (!ok)
        _verdaneWizard->displayError(Utility::escape(error), false);
    finalizeSetup(ok);
}

void VerdaneSetupWizard::createRemoteFolder()
{
    _verdaneWizard->appendToConfigurationLog(tr("creating folder on Pellarin: %1").arg(Utility::escape(_remoteFolder)));
    auto job = new MkColJob(_verdaneWizard->account(), _remoteFolder, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, SIGNAL(finished(QNetworkReply::NetworkError)), this,
        SLOT(slotCreateRemoteFolderFinished(QNetworkReply::NetworkError)));
    job->start();
}

void VerdaneSetupWizard::slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error)
{
    qCDebug(lcVerdaneSetupWizard) << "** webdav mkdir request finished " << error;
    auto job = qobject_cast<AbstractNetworkJob *>(sender());
    const int httpStatus
        = job && job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const QString folder = Utility::escape(_remoteFolder);
    bool success = false;
    if (error == QNetworkReply::NoError) {
        _verdaneWizard->appendToConfigurationLog(tr("Remote folder %1 created successfully.").arg(folder));
        success = true;
    } else if (error == QNetworkReply::ContentOperationNotPermittedError) {
        // What the server's 405 for an existing collection becomes.
        _verdaneWizard->appendToConfigurationLog(
            tr("The remote folder %1 already exists. Connecting it for syncing.").arg(folder));
        success = true;
    } else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::AuthenticationRequiredError) {
        _verdaneWizard->displayError(tr("The remote folder creation failed because the provided credentials "
                                        "are wrong!<br/>Please go back and check your credentials.</p>"),
            false);
        _verdaneWizard->appendToConfigurationLog(
            tr("<p><font color=\"red\">Remote folder creation failed probably because the provided credentials "
               "are wrong.</font><br/>Please go back and check your credentials.</p>"));
        _remoteFolder.clear();
    } else if (error >= QNetworkReply::ContentNotFoundError && error <= QNetworkReply::UnknownContentError) {
        const QString text
            = tr("The folder creation resulted in HTTP error code %1").arg(httpStatus ? httpStatus : int(error));
        _verdaneWizard->displayError(text, false);
        _verdaneWizard->appendToConfigurationLog(text);
    } else {
        const QString text = tr("Remote folder %1 creation failed with error <tt>%2</tt>.")
                                 .arg(folder, QString::number(httpStatus ? httpStatus : int(error)));
        _verdaneWizard->appendToConfigurationLog(text);
        _verdaneWizard->displayError(text, false);
        _remoteFolder.clear();
    }
    finalizeSetup(success);
}

void VerdaneSetupWizard::finalizeSetup(bool success)
{
    _verdaneWizard->enableFinishOnResultWidget(success);
    const QString localFolder = _verdaneWizard->property("localFolder").toString();
    if (success) {
        if (!localFolder.isEmpty() && !_remoteFolder.isEmpty()) {
            _verdaneWizard->appendToConfigurationLog(
                tr("A sync connection from %1 to remote directory %2 was set up.")
                    .arg(Utility::escape(localFolder), Utility::escape(_remoteFolder)));
        }
        _verdaneWizard->appendToConfigurationLog(QStringLiteral(" "));
        _verdaneWizard->appendToConfigurationLog(QLatin1String("<p><font color=\"green\"><b>")
            + tr("Successfully connected to %1!").arg(Utility::escape(appName())) + QLatin1String("</b></font></p>"));
        _verdaneWizard->successfulStep();
    } else {
        _verdaneWizard->appendToConfigurationLog(QLatin1String("<p><font color=\"red\">")
            + tr("Connection to %1 could not be established. Please check again.").arg(Utility::escape(appName()))
            + QLatin1String("</font></p>"));
    }
}

// End of the setup --------------------------------------------------------------------------------

void VerdaneSetupWizard::slotAssistantFinished(int result)
{
    if (result == QDialog::Rejected) {
        qCInfo(lcVerdaneSetupWizard) << "Rejected the new config, use the old!";
    } else if (result == QDialog::Accepted) {
        AccountState *accountState = applyAccountChanges();
        const QString localFolder = FolderDefinition::prepareLocalPath(_verdaneWizard->localFolder());
        const bool startFromScratch = _verdaneWizard->field(QStringLiteral("VelkSyncFromScratch")).toBool();
        if (!startFromScratch || ensureStartFromScratch(localFolder)) {
            qCInfo(lcVerdaneSetupWizard) << "Adding folder definition for" << localFolder << _remoteFolder;
            FolderMan *folderMan = FolderMan::instance();
            FolderDefinition definition;
            definition.localPath = localFolder;
            definition.targetPath = FolderDefinition::prepareTargetPath(_remoteFolder);
            definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
            if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
                definition.navigationPaneClsid = QUuid::createUuid();
            Folder *folder = folderMan->addFolder(accountState, definition);
            if (folder) {
                folder->journalDatabase().setSelectiveSyncList(
                    SyncJournalDb::SelectiveSyncBlackList, _verdaneWizard->selectiveSyncBlacklist());
                if (!_verdaneWizard->isConfirmBigFolderChecked())
                    folder->journalDatabase().setSelectiveSyncList(
                        SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("/") });
                _verdaneWizard->appendToConfigurationLog(
                    tr("<font color=\"green\"><b>Local sync folder %1 successfully created!</b></font>")
                        .arg(Utility::escape(localFolder)));
            } else {
                qCWarning(lcVerdaneSetupWizard) << "The sync folder could not be added for" << localFolder;
                _verdaneWizard->appendToConfigurationLog(
                    tr("<font color=\"red\"><b>Local sync folder %1 could not be added.</b></font>")
                        .arg(Utility::escape(localFolder)));
            }
        }
    }
    emit verdaneWizardDone(result);
}

bool VerdaneSetupWizard::ensureStartFromScratch(const QString &localFolder)
{
    // The old content is moved aside as a backup; a file held open elsewhere makes that fail, and
    // the user decides whether to try again.
    while (!FolderMan::instance()->startFromScratch(localFolder)) {
        const QMessageBox::StandardButton answer
            = GuiPrompter::instance()->message(nullptr, QMessageBox::Question, tr("Folder rename failed"),
                tr("Can't remove and back up the folder because the folder or a file in it is open in another program. "
                   "Please close the folder or file and hit retry or cancel the setup."),
                QMessageBox::Retry | QMessageBox::Abort);
        if (answer != QMessageBox::Retry)
            return false;
    }
    return true;
}

AccountState *VerdaneSetupWizard::applyAccountChanges()
{
    AccountPtr newAccount = _verdaneWizard->account();
    _verdaneWizard->setAccount(AccountManager::createAccount());
    AccountState *state = AccountManager::instance()->addAccount(newAccount);
    AccountManager::instance()->save(true);
    return state;
}

void VerdaneSetupWizard::slotSkipFolderConfiguration()
{
    applyAccountChanges();
    disconnect(_verdaneWizard, &VerdaneWizard::basicSetupFinished, this, &VerdaneSetupWizard::slotAssistantFinished);
    _verdaneWizard->close();
    emit verdaneWizardDone(QDialog::Accepted);
}

} // namespace Brelo

// The meta-object stays in this object file: the program links the controller only together with
// the setup dialog it drives.
#include "moc_verdanesetupwizard.cpp"
