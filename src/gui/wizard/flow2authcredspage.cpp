#include "flow2authcredspage.h"
#include "ui_flow2authcredspage.h"

#include "account.h"
#include "credentialsfactory.h"
#include "theme.h"
#include "verdanewizard.h"
#include "webflowcredentials.h"
#include "wizardcommon.h"

namespace Brelo {

Flow2AuthCredsPage::Flow2AuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _ui(new ::Ui::Flow2AuthCredsPage)
{
    _ui->setupUi(this);
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
    WizardCommon::initErrorLabel(_ui->errorLabel);

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(Theme::instance()->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Login in your browser (Login Flow v2)")));

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthCredsPage::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthCredsPage::slotCopyLinkToClipboard);
}

Flow2AuthCredsPage::~Flow2AuthCredsPage() = default;

void Flow2AuthCredsPage::initializePage()
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    if (!verdaneWizard || !verdaneWizard->account())
        return;
    verdaneWizard->account()->setCredentials(CredentialsFactory::create(QStringLiteral("http")));

    _asyncAuth.reset();
    _asyncAuth.reset(new Flow2Auth(verdaneWizard->account().data(), this));
    connect(_asyncAuth.get(), &Flow2Auth::result, this, &Flow2AuthCredsPage::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

void Flow2AuthCredsPage::cleanupPage()
{
    WizardCommon::raiseWizard(wizard());
    _asyncAuth.reset();
    _appPassword.clear();
    _user.clear();
}

void Flow2AuthCredsPage::asyncAuthResult(Flow2Auth::Result result, const QString &user, const QString &appPassword)
{
    switch (result) {
    case Flow2Auth::NotSupported:
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::Error:
        // The flow's own text may quote the server; the label keeps its fixed wording.
        _ui->errorLabel->show();
        WizardCommon::raiseWizard(wizard());
        break;
    case Flow2Auth::LoggedIn: {
        _user = user;
        _appPassword = appPassword;
        auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
        if (verdaneWizard && verdaneWizard->account())
            emit connectToVelkUrl(verdaneWizard->account()->url().toString());
        break;
    }
    }
}

void Flow2AuthCredsPage::setErrorString(const QString &err)
{
    WizardCommon::setErrorText(_ui->errorLabel, err);
    if (!err.isEmpty())
        WizardCommon::raiseWizard(wizard());
}

int Flow2AuthCredsPage::nextId() const
{
    return WizardCommon::PageAdvancedSetup;
}

void Flow2AuthCredsPage::setConnected()
{
    WizardCommon::raiseWizard(wizard());
}

AbstractCredentials *Flow2AuthCredsPage::getCredentials() const
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    if (!verdaneWizard)
        return new WebFlowCredentials(_user, _appPassword);
    return new WebFlowCredentials(_user, _appPassword, verdaneWizard->_clientSslCertificate,
        verdaneWizard->_clientSslKey, verdaneWizard->_clientSslCaCertificates);
}

bool Flow2AuthCredsPage::isComplete() const
{
    return false;
}

void Flow2AuthCredsPage::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthCredsPage::slotCopyLinkToClipboard()
{
    if (_asyncAuth)
        WizardCommon::copyLinkToClipboard(_asyncAuth->authorisationLink());
}

} // namespace Brelo
