#include "verdanesetuppage.h"
#include "ui_verdanesetuppage.h"

#include "account.h"
#include "addcertificatedialog.h"
#include "guiprompter.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "verdaneconnectionmethoddialog.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

#include <QAbstractButton>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSslConfiguration>

namespace Brelo {

VerdaneSetupPage::VerdaneSetupPage(QWidget *parent)
    : QWizardPage()
    , _ui(new ::Ui::VerdaneSetupPage)
    , _progressIndi(new QProgressIndicator(this))
    , _velkWizard(qobject_cast<VerdaneWizard *>(parent))
{
    _ui->setupUi(this);

    Theme *theme = Theme::instance();
    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Setup %1 server").arg(theme->appNameGUI())));

    if (!theme->overrideServerUrl().isEmpty()) {
        _ui->leUrl->setEnabled(false);
    } else {
        _ui->leUrl->setPostfix(theme->wizardUrlPostfix());
        _ui->leUrl->setPlaceholderText(theme->wizardUrlHint());
    }

    registerField(QStringLiteral("VelkUrl*"), _ui->leUrl);

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();

    setupCustomization();

    slotUrlChanged(QString());
    connect(_ui->leUrl, &QLineEdit::textChanged, this, &VerdaneSetupPage::slotUrlChanged);
    connect(_ui->leUrl, &QLineEdit::editingFinished, this, &VerdaneSetupPage::slotUrlEditFinished);
    _addCertDial = new AddCertificateDialog(this);
    // Connected once: each acceptance imports the file once, however often the dialog was offered.
    connect(_addCertDial, &QDialog::accepted, this, &VerdaneSetupPage::slotCertificateAccepted);
    _ui->createAccountButton->hide();
    _ui->loginButton->hide();
    _ui->installLink->hide();
    _ui->slideShow->hide();
}

VerdaneSetupPage::~VerdaneSetupPage() = default;

void VerdaneSetupPage::setupCustomization()
{
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
}

void VerdaneSetupPage::slotUrlChanged(const QString &url)
{
    _authTypeKnown = false;

    QString newUrl = url;
    if (url.endsWith(QLatin1String("index.php")))
        newUrl.chop(9);
    if (_velkWizard && _velkWizard->account()) {
        QString webDavPath = _velkWizard->account()->davPath();
        if (url.endsWith(webDavPath))
            newUrl.chop(webDavPath.length());
        if (webDavPath.endsWith(QLatin1Char('/'))) {
            webDavPath.chop(1);
            if (url.endsWith(webDavPath))
                newUrl.chop(webDavPath.length());
        }
    }
    if (newUrl != url)
        _ui->leUrl->setText(newUrl);

    if (url.startsWith(QLatin1String("https://"))) {
        _ui->urlLabel->setPixmap(QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/resources/lock-https.png"))));
        _ui->urlLabel->setToolTip(tr("This url is secure. You can use it."));
    } else {
        _ui->urlLabel->setPixmap(QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/resources/lock-http.png"))));
        _ui->urlLabel->setToolTip(tr("This url is NOT secure as it is not encrypted.\nIt is not advisable to use it."));
    }
}

void VerdaneSetupPage::slotUrlEditFinished()
{
    QString url = _ui->leUrl->fullText();
    if (QUrl(url).isRelative() && !url.isEmpty())
        url.prepend(QLatin1String("https://"));
    _ui->leUrl->setFullText(url);
}

bool VerdaneSetupPage::isComplete() const
{
    return !_ui->leUrl->text().isEmpty() && !_checking;
}

void VerdaneSetupPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);

    _authTypeKnown = false;
    _checking = false;

    if (auto nextButton = qobject_cast<QPushButton *>(wizard()->button(QWizard::NextButton)))
        nextButton->setDefault(true);

    if (!Theme::instance()->overrideServerUrl().isEmpty()) {
        // The address is fixed: check it at once and keep the page out of the way.
        setCommitPage(true);
        setButtonText(QWizard::CommitButton, tr("&Next >"));
        validatePage();
        setVisible(false);
    } else {
        _ui->leUrl->setFocus(Qt::OtherFocusReason);
    }
    wizard()->resize(wizard()->sizeHint());
}

int VerdaneSetupPage::nextId() const
{
    switch (_authType) {
    case DetermineAuthTypeJob::OAuth2:
        return WizardCommon::PageOAuthCreds;
    case DetermineAuthTypeJob::WebViewLogin:
        return WizardCommon::PageWebView;
    case DetermineAuthTypeJob::LoginFlow2:
        return WizardCommon::PageFlow2AuthCreds;
    case DetermineAuthTypeJob::HttpBasic:
        return WizardCommon::PageHttpCreds;
    }
    if (int(_authType) == 2)
        return 2;
    return WizardCommon::PageHttpCreds;
}

QString VerdaneSetupPage::url() const
{
    return _ui->leUrl->fullText().simplified();
}

bool VerdaneSetupPage::validatePage()
{
    if (_authTypeKnown) {
        stopSpinner();
        _checking = false;
        emit completeChanged();
        return true;
    }

    const QString u = url();
    const QUrl qurl(u);
    if (qurl.isValid() && !qurl.host().isEmpty()) {
        setErrorString(QString(), false);
        _checking = true;
        startSpinner();
        emit completeChanged();
        emit determineAuthType(u);
        return false;
    }
    setErrorString(tr("Invalid URL"), false);
    return false;
}

void VerdaneSetupPage::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _authTypeKnown = true;
    _authType = type;
    stopSpinner();
}

void VerdaneSetupPage::setServerUrl(const QString &url)
{
    if (_velkWizard)
        _velkWizard->setRegistration(false);
    _velkUrl = url;
    if (_velkUrl.isEmpty()) {
        _ui->leUrl->clear();
        return;
    }
    _ui->leUrl->setText(_velkUrl);
}

void VerdaneSetupPage::setErrorString(const QString &err, bool retryHTTPonly)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        if (retryHTTPonly) {
            QUrl url(_ui->leUrl->fullText());
            if (url.scheme() == QLatin1String("https")) {
                VerdaneConnectionMethodDialog dialog;
                dialog.setUrl(url);
                const int result = GuiPrompter::instance()->exec(&dialog);
                switch (result) {
                case VerdaneConnectionMethodDialog::ResultNoTls:
                    url.setScheme(QStringLiteral("http"));
                    _ui->leUrl->setFullText(url.toString());
                    // validatePage() runs through next() and starts the check of the plain address.
                    wizard()->next();
                    break;
                case VerdaneConnectionMethodDialog::ResultClientSideTls:
                    _addCertDial->show();
                    break;
                default:
                    break;
                }
            }
        }
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    _checking = false;
    emit completeChanged();
    stopSpinner();
    if (wizard())
        wizard()->resize(wizard()->sizeHint());
}

void VerdaneSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _ui->urlLabel->setVisible(false);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void VerdaneSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _ui->urlLabel->setVisible(true);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void VerdaneSetupPage::slotCertificateAccepted()
{
    if (importClientCertificate(
            _addCertDial->getCertificatePath(), _addCertDial->getCertificatePasswd().toLocal8Bit())) {
        _addCertDial->reinit();
        validatePage();
        return;
    }
    _addCertDial->showErrorMessage(tr("Could not load certificate. Maybe wrong password?"));
    _addCertDial->show();
}

bool VerdaneSetupPage::importClientCertificate(const QString &path, const QByteArray &passphrase)
{
    if (!_velkWizard || !_velkWizard->account())
        return false;
    QFile certFile(path);
    if (!certFile.open(QFile::ReadOnly))
        return false;
    QSslKey key;
    QSslCertificate certificate;
    QList<QSslCertificate> caCertificates;
    if (!QSslCertificate::importPkcs12(&certFile, &key, &certificate, &caCertificates, passphrase))
        return false;

    _velkWizard->_clientSslKey = key;
    _velkWizard->_clientSslCertificate = certificate;
    _velkWizard->_clientSslCaCertificates = caCertificates;

    AccountPtr account = _velkWizard->account();
    account->resetSslConfiguration();
    QSslConfiguration sslConfiguration = account->getOrCreateSslConfig();
    sslConfiguration.setLocalCertificate(certificate);
    sslConfiguration.setPrivateKey(key);
    sslConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + caCertificates);
    account->setSslConfiguration(sslConfiguration);
    // Connections made before carry no client certificate.    account->networkAccessManager()->clearAccessCache();
    return true;
}

} // namespace Brelo
