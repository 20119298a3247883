/*
 * Runs the login inside an embedded browser that is created when the page is first entered.
 * initializePage loads the login address, urlCatched stores the user and password handed over by
 * the browser and emits connectToVelkUrl, and getCredentials builds credentials from them. A
 * rejected login comes back through setErrorString, which loads the login page anew.
 */
#include "webviewpage.h"

#include "abstractwebview.h"
#include "account.h"
#include "verdanewizard.h"
#include "webflowcredentials.h"
#include "webviewloader.h"
#include "wizardcommon.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Brelo {

Q_LOGGING_CATEGORY(lcWizardWebiewPage, "gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _velkWizard(qobject_cast<VerdaneWizard *>(parent))
    , _errorLabel(new QLabel(this))
{
    WizardCommon::initErrorLabel(_errorLabel);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _layout = new QVBoxLayout(this);
    _layout->setMargin(0);
    _layout->addWidget(_errorLabel);
    setLayout(_layout);
}

bool WebViewPage::ensureWebView()
{
    // Made on first use: the web engine is loaded and starts a process of its own, which a
    // password or browser login never needs.
    if (_webView)
        return true;
    qCInfo(lcWizardWebiewPage) << "Time for a webview!";
    QString error;
    // A failure leaves _webView null, so the next visit to the page tries again.
    _webView = WebViewLoader::create(this, &error);
    if (!_webView) {
        WizardCommon::setErrorText(_errorLabel, error);
        return false;
    }
    _layout->addWidget(_webView);
    connect(_webView, &AbstractWebView::urlCatched, this, &WebViewPage::urlCatched);
    return true;
}

WebViewPage::~WebViewPage() = default;

QUrl WebViewPage::loginUrl() const
{
    QString url = _velkWizard ? _velkWizard->velkUrl() : QString();
    // The slash is added only when missing, so an address ending in "/cloud" and one ending in
    // "/cloud/" give the same login URL.
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return QUrl(url + QStringLiteral("index.php/login/flow"));
}

void WebViewPage::initializePage()
{
    _errorLabel->hide();
    if (!ensureWebView())
        return;
    const QUrl url = loginUrl();
    // User info is removed because an address can contain a password, which would land in the log.
    qCInfo(lcWizardWebiewPage) << "Url to auth at:" << url.toString(QUrl::RemoveUserInfo);
    _webView->setUrl(url);
}

int WebViewPage::nextId() const
{
    return WizardCommon::PageAdvancedSetup;
}

bool WebViewPage::isComplete() const
{
    // Keeps Next disabled for the user. A call of next() from code does not check this, so the
    // wizard's successfulStep can still leave the page.
    return false;
}

AbstractCredentials *WebViewPage::getCredentials() const
{
    if (!_velkWizard)
        return new WebFlowCredentials(_user, _pass);
    return new WebFlowCredentials(_user, _pass, _velkWizard->_clientSslCertificate, _velkWizard->_clientSslKey);
}

void WebViewPage::setConnected()
{
    qCInfo(lcWizardWebiewPage) << "YAY! we are connected!";
}

void WebViewPage::setErrorString(const QString &err)
{
    WizardCommon::setErrorText(_errorLabel, err);
    // An empty text only clears the message and leaves a login in progress alone.
    if (err.isEmpty())
        return;
    // The app password handed over was not accepted; a new login makes a new one.
    if (_webView)
        _webView->setUrl(loginUrl());
}

void WebViewPage::urlCatched(const QString &user, const QString &pass, const QString &host)
{
    qCInfo(lcWizardWebiewPage) << "Got user:" << user << ", server:" << QUrl(host).toString(QUrl::RemoveUserInfo);

    // Stored before the signal goes out, since a receiver may call getCredentials at once.
    _user = user;
    _pass = pass;
    _errorLabel->hide();

    if (_velkWizard && _velkWizard->account()) {
        _velkWizard->account()->setUrl(QUrl(host, QUrl::TolerantMode));
        qCInfo(lcWizardWebiewPage) << "URL:"
                                   << QUrl(field(QStringLiteral("VelkUrl")).toString()).toString(QUrl::RemoveUserInfo);
    }
    emit connectToVelkUrl(host);
}

} // namespace Brelo
