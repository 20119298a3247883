#include "verdanehttpcredspage.h"
#include "ui_verdanehttpcredspage.h"

#include "account.h"
#include "httpcredentialsgui.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

namespace Brelo {

VerdaneHttpCredsPage::VerdaneHttpCredsPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _ui(new ::Ui::VerdaneHttpCredsPage)
    , _progressIndi(new QProgressIndicator(this))
    , _velkWizard(qobject_cast<VerdaneWizard *>(parent))
{
    _ui->setupUi(this);

    registerField(QStringLiteral("VelkUser*"), _ui->leUsername);
    registerField(QStringLiteral("VelkPasswd*"), _ui->lePassword);

    Theme *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _ui->usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _ui->usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _ui->leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Enter user credentials")));

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    setupCustomization();
}

VerdaneHttpCredsPage::~VerdaneHttpCredsPage() = default;

void VerdaneHttpCredsPage::setupCustomization()
{
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
}

void VerdaneHttpCredsPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);

    const AccountPtr account = _velkWizard ? _velkWizard->account() : AccountPtr();
    if (!account)
        return;

    if (auto httpCreds = qobject_cast<HttpCredentials *>(account->credentials())) {
        const QString user = httpCreds->fetchUser();
        if (!user.isEmpty())
            _ui->leUsername->setText(user);
    } else {
        QUrl url = account->url();
        // A redirect may have dropped the user information the address was typed with.
        if (url.userName().isEmpty())
            url = QUrl(_velkWizard->velkUrl());
        const QString user = url.userName(QUrl::FullyDecoded);
        if (!user.isEmpty())
            _ui->leUsername->setText(user);
        const QString password = url.password(QUrl::FullyDecoded);
        if (!password.isEmpty())
            _ui->lePassword->setText(password);
    }
    _ui->tokenLabel->setText(HttpCredentialsGui::requestAppPasswordText(account.data()));
    _ui->tokenLabel->setVisible(!_ui->tokenLabel->text().isEmpty());
    _ui->leUsername->setFocus();
}

void VerdaneHttpCredsPage::cleanupPage()
{
    _ui->leUsername->clear();
    _ui->lePassword->clear();
}

bool VerdaneHttpCredsPage::validatePage()
{
    if (_ui->leUsername->text().isEmpty() || _ui->lePassword->text().isEmpty())
        return false;

    if (!_connected) {
        _ui->errorLabel->setVisible(false);
        startSpinner();

        // Old session cookies would let the server ignore the typed credentials.
        if (_velkWizard && _velkWizard->account())
            _velkWizard->account()->clearCookieJar();

        emit completeChanged();
        emit connectToVelkUrl(field(QStringLiteral("VelkUrl")).toString().simplified());
        return false;
    }

    _connected = false;
    emit completeChanged();
    stopSpinner();
    return true;
}

int VerdaneHttpCredsPage::nextId() const
{
    return WizardCommon::PageAdvancedSetup;
}

void VerdaneHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void VerdaneHttpCredsPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void VerdaneHttpCredsPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void VerdaneHttpCredsPage::setErrorString(const QString &err)
{
    WizardCommon::setErrorText(_ui->errorLabel, err);
    emit completeChanged();
    stopSpinner();
}

AbstractCredentials *VerdaneHttpCredsPage::getCredentials() const
{
    const QSslCertificate cert = _velkWizard ? _velkWizard->_clientSslCertificate : QSslCertificate();
    const QSslKey key = _velkWizard ? _velkWizard->_clientSslKey : QSslKey();
    return new HttpCredentialsGui(_ui->leUsername->text(), _ui->lePassword->text(), cert, key);
}

} // namespace Brelo
