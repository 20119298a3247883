/*
 * Builds the account setup dialog, registers its pages under fixed ids and passes signals between
 * them and the setup controller. The answer to determineAuthType comes back through setAuthType,
 * which picks the credentials page and moves on. That page sends an address out through
 * connectToVelkUrl, and the reply arrives as successfulStep or displayError, both of which act on
 * whichever page is current. Reaching the result page reports success and closes the dialog.
 */
#include "verdanewizard.h"

#include "flow2authcredspage.h"
#include "theme.h"
#include "verdaneadvancedsetuppage.h"
#include "verdanehttpcredspage.h"
#include "verdaneoauthcredspage.h"
#include "verdanesetuppage.h"
#include "verdanewizardresultpage.h"
#include "webviewpage.h"

#include <QAbstractButton>

// The icons live in the program's static library; they are linked in only when asked for.
static void initWizardResources()
{
    // Q_INIT_RESOURCE must not be used inside a namespace, so this function sits before Brelo
    // opens.
    Q_INIT_RESOURCE(wizard);
}

namespace Brelo {

// Pages made without a parent become the wizard's through setPage below. WebViewPage needs the
// wizard as its argument, since it casts the parent back to VerdaneWizard to reach the address,
// the account and the client certificate.
VerdaneWizard::VerdaneWizard(QWidget *parent)
    : QWizard(parent)
    , _setupPage(new VerdaneSetupPage(this))
    , _httpCredsPage(new VerdaneHttpCredsPage(this))
    , _browserCredsPage(new VerdaneOAuthCredsPage)
    , _flow2CredsPage(new Flow2AuthCredsPage)
    , _advancedSetupPage(new VerdaneAdvancedSetupPage)
    , _resultPage(new VerdaneWizardResultPage)
    , _webViewPage(new WebViewPage(this))
{
    initWizardResources();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(WizardCommon::PageServerAddress, _setupPage);
    setPage(WizardCommon::PageHttpCreds, _httpCredsPage);
    setPage(WizardCommon::PageOAuthCreds, _browserCredsPage);
    setPage(WizardCommon::PageFlow2AuthCreds, _flow2CredsPage);
    setPage(WizardCommon::PageAdvancedSetup, _advancedSetupPage);
    setPage(WizardCommon::PageWizardResult, _resultPage);
    setPage(WizardCommon::PageWebView, _webViewPage);

    // Closing the dialog reports its result through this link; slotCurrentPageChanged cuts it
    // before the result page reports success itself.
    connect(this, &QDialog::finished, this, &VerdaneWizard::basicSetupFinished);

    setWizardStyle(QWizard::ModernStyle);

    connect(this, &QWizard::currentIdChanged, this, &VerdaneWizard::slotCurrentPageChanged);
    connect(_setupPage, &VerdaneSetupPage::determineAuthType, this, &VerdaneWizard::determineAuthType);
    connect(_httpCredsPage, &VerdaneHttpCredsPage::connectToVelkUrl, this, &VerdaneWizard::connectToVelkUrl);
    connect(_browserCredsPage, &VerdaneOAuthCredsPage::connectToVelkUrl, this, &VerdaneWizard::connectToVelkUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToVelkUrl, this, &VerdaneWizard::connectToVelkUrl);
    connect(_webViewPage, &WebViewPage::connectToVelkUrl, this, &VerdaneWizard::connectToVelkUrl);
    connect(_advancedSetupPage, &VerdaneAdvancedSetupPage::createLocalAndRemoteFolders, this,
        &VerdaneWizard::createLocalAndRemoteFolders);
    // The button id is dropped, which works while CustomButton1 is the only custom button in use.
    connect(this, &QWizard::customButtonClicked, this, &VerdaneWizard::skipFolderConfiguration);

    Theme *theme = Theme::instance();
    setWindowTitle(tr("%1 Connection Wizard").arg(theme->appNameGUI()));
    setPixmap(QWizard::BannerPixmap, theme->wizardHeaderBanner());
    setPixmap(QWizard::LogoPixmap, theme->wizardHeaderLogo());
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::NoBackButtonOnLastPage);
    setOption(QWizard::NoCancelButton);
    // Titles may carry font tags from the WizardCommon templates, so they are declared rich text
    // instead of being left to detection.
    setTitleFormat(Qt::RichText);
    setSubTitleFormat(Qt::RichText);
    // Sets the text only; the button appears when slotCurrentPageChanged turns on
    // HaveCustomButton1.
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
}

void VerdaneWizard::setAccount(AccountPtr account)
{
    _account = account;
}

AccountPtr VerdaneWizard::account() const
{
    return _account;
}

void VerdaneWizard::setVelkUrl(const QString &url)
{
    _setupPage->setServerUrl(url);
}

// Reads the page field instead of a stored copy, so later edits by the user are included.
// simplified() trims the ends and turns inner runs of white space into one blank.
QString VerdaneWizard::velkUrl() const
{
    return field(QStringLiteral("VelkUrl")).toString().simplified();
}

QString VerdaneWizard::localFolder() const
{
    return _advancedSetupPage->localFolder();
}

QStringList VerdaneWizard::selectiveSyncBlacklist() const
{
    return _advancedSetupPage->selectiveSyncBlacklist();
}

bool VerdaneWizard::isConfirmBigFolderChecked() const
{
    return _advancedSetupPage->isConfirmBigFolderChecked();
}

void VerdaneWizard::setRemoteFolder(const QString &remoteFolder)
{
    _advancedSetupPage->setRemoteFolder(remoteFolder);
    _resultPage->setRemoteFolder(remoteFolder);
}

// Tells the current page that its step succeeded, then advances. The page is told first because
// next() runs its validatePage before leaving it.
void VerdaneWizard::successfulStep()
{
    const int id = currentId();
    switch (id) {
    case WizardCommon::PageHttpCreds:
        _httpCredsPage->setConnected();
        break;
    case WizardCommon::PageOAuthCreds:
        _browserCredsPage->setConnected();
        break;
    case WizardCommon::PageFlow2AuthCreds:
        _flow2CredsPage->setConnected();
        break;
    case WizardCommon::PageWebView:
        _webViewPage->setConnected();
        break;
    case WizardCommon::PageAdvancedSetup:
        _advancedSetupPage->directoriesCreated();
        break;
    case WizardCommon::PageServerAddress:
    case WizardCommon::PageWizardResult:
        qCWarning(lcWizard) << "Should not happen at this stage.";
        break;
    default:
        break;
    }
    next();
}

// The address page and _credentialsPage are set before next(), because next() consults the current
// page's validatePage and nextId. Types without a case of their own, such as HttpBasic, lead to
// the HTTP credentials page.
void VerdaneWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _setupPage->setAuthType(type);
    switch (type) {
    case DetermineAuthTypeJob::OAuth2:
        _credentialsPage = _browserCredsPage;
        break;
    case DetermineAuthTypeJob::WebViewLogin:
        _credentialsPage = _webViewPage;
        break;
    case DetermineAuthTypeJob::LoginFlow2:
        _credentialsPage = _flow2CredsPage;
        break;
    default:
        _credentialsPage = _httpCredsPage;
        break;
    }
    next();
}

void VerdaneWizard::slotCurrentPageChanged(int id)
{
    qCDebug(lcWizard) << "Current Wizard page changed to " << id;

    // Arriving at the address page, also by Back, asks the listeners to drop requests still
    // running for an earlier address.
    if (id == WizardCommon::PageServerAddress)
        emit clearPendingRequests();

    if (id == WizardCommon::PageWizardResult) {
        // done() emits finished, which is linked to basicSetupFinished; without this disconnect
        // the success would be reported twice.
        disconnect(this, &QDialog::finished, this, &VerdaneWizard::basicSetupFinished);
        emit basicSetupFinished(QDialog::Accepted);
        appendToConfigurationLog(QString());
        done(QDialog::Accepted);
    }

    setOption(QWizard::HaveCustomButton1, id == WizardCommon::PageAdvancedSetup);

    if (id == WizardCommon::PageAdvancedSetup
        && (_credentialsPage == _browserCredsPage || _credentialsPage == _flow2CredsPage)) {
        // The browser login cannot be repeated from here: its flow is gone.
        if (QAbstractButton *backButton = button(QWizard::BackButton))
            backButton->setEnabled(false);
    }
}

// Only the address page takes retryHTTPonly; the others get just the text. On the result page the
// message is dropped.
void VerdaneWizard::displayError(const QString &msg, bool retryHTTPonly)
{
    switch (currentId()) {
    case WizardCommon::PageServerAddress:
        _setupPage->setErrorString(msg, retryHTTPonly);
        break;
    case WizardCommon::PageHttpCreds:
        _httpCredsPage->setErrorString(msg);
        break;
    case WizardCommon::PageOAuthCreds:
        _browserCredsPage->setErrorString(msg);
        break;
    case WizardCommon::PageFlow2AuthCreds:
        _flow2CredsPage->setErrorString(msg);
        break;
    case WizardCommon::PageWebView:
        _webViewPage->setErrorString(msg);
        break;
    case WizardCommon::PageAdvancedSetup:
        _advancedSetupPage->setErrorString(msg);
        break;
    default:
        break;
    }
}

void VerdaneWizard::appendToConfigurationLog(const QString &msg, LogType /*type*/)
{
    _setupLog << msg;
    qCDebug(lcWizard) << "Setup-Log: " << msg;
}

AbstractCredentials *VerdaneWizard::getCredentials() const
{
    if (_credentialsPage)
        return _credentialsPage->getCredentials();
    return nullptr;
}

void VerdaneWizard::enableFinishOnResultWidget(bool enable)
{
    _resultPage->setComplete(enable);
}

} // namespace Brelo
