#include "verdaneoauthcredspage.h"
#include "ui_verdaneoauthcredspage.h"

#include "account.h"
#include "credentialsfactory.h"
#include "httpcredentialsgui.h"
#include "theme.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

namespace Brelo {

VerdaneOAuthCredsPage::VerdaneOAuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _ui(new ::Ui::VerdaneOAuthCredsPage)
{
    _ui->setupUi(this);
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
    WizardCommon::initErrorLabel(_ui->errorLabel);

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(Theme::instance()->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Login in your browser")));

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &VerdaneOAuthCredsPage::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &VerdaneOAuthCredsPage::slotCopyLinkToClipboard);
}

VerdaneOAuthCredsPage::~VerdaneOAuthCredsPage() = default;

void VerdaneOAuthCredsPage::initializePage()
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    if (!verdaneWizard || !verdaneWizard->account())
        return;
    verdaneWizard->account()->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    startFlow();
}

void VerdaneOAuthCredsPage::startFlow()
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    // The old flow goes first, so that its loopback port is closed before a new one listens.
    _asyncAuth.reset();
    _asyncAuth.reset(new OAuth(verdaneWizard->account().data(), this));
    _flowSpent = false;
    // Queued: a result reported from inside start() arrives after initializePage has returned.
    connect(_asyncAuth.get(), &OAuth::result, this, &VerdaneOAuthCredsPage::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

void VerdaneOAuthCredsPage::cleanupPage()
{
    WizardCommon::raiseWizard(wizard());
    _asyncAuth.reset();
}

void VerdaneOAuthCredsPage::asyncAuthResult(
    OAuth::Result result, const QString &user, const QString &token, const QString &refreshToken)
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    switch (result) {
    case OAuth::NotSupported:
        // No browser or no listener: log in with a password instead.
        if (verdaneWizard) {
            verdaneWizard->back();
            verdaneWizard->setAuthType(DetermineAuthTypeJob::HttpBasic);
        }
        break;
    case OAuth::Error:
        _ui->errorLabel->setText(tr("An error occurred while connecting. Please try again."));
        _ui->errorLabel->show();
        WizardCommon::raiseWizard(wizard());
        break;
    case OAuth::LoggedIn:
        _token = token;
        _user = user;
        _refreshToken = refreshToken;
        _flowSpent = true;
        if (verdaneWizard && verdaneWizard->account())
            emit connectToVelkUrl(verdaneWizard->account()->url().toString());
        break;
    }
}

void VerdaneOAuthCredsPage::setErrorString(const QString &err)
{
    WizardCommon::setErrorText(_ui->errorLabel, err);
    if (!err.isEmpty())
        WizardCommon::raiseWizard(wizard());
}

int VerdaneOAuthCredsPage::nextId() const
{
    return WizardCommon::PageAdvancedSetup;
}

void VerdaneOAuthCredsPage::setConnected()
{
    WizardCommon::raiseWizard(wizard());
}

AbstractCredentials *VerdaneOAuthCredsPage::getCredentials() const
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    const QSslCertificate cert = verdaneWizard ? verdaneWizard->_clientSslCertificate : QSslCertificate();
    const QSslKey key = verdaneWizard ? verdaneWizard->_clientSslKey : QSslKey();
    return new HttpCredentialsGui(_user, _token, _refreshToken, cert, key);
}

bool VerdaneOAuthCredsPage::isComplete() const
{
    return false;
}

void VerdaneOAuthCredsPage::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (!_asyncAuth)
        return;
    // After a login whose connection test failed the flow has traded its code; a retry needs a
    // new authorisation.
    if (_flowSpent)
        startFlow();
    else
        _asyncAuth->openBrowser();
}

void VerdaneOAuthCredsPage::slotCopyLinkToClipboard()
{
    if (_asyncAuth)
        WizardCommon::copyLinkToClipboard(_asyncAuth->authorisationLink());
}

} // namespace Brelo
