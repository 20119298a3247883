#include "webflowcredentialsdialog.h"

#include "abstractwebview.h"
#include "flow2auth.h"
#include "utility.h"
#include "webviewloader.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

namespace Brelo {

Q_LOGGING_CATEGORY(lcWebFlowCredentialsDialog, "pellarin.gui.credentials.webflow.dialog", QtInfoMsg)

WebFlowCredentialsDialog::WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
    , _useFlow2(useFlow2)
    , _errorLabel(new QLabel)
    , _infoLabel(new QLabel)
    , _layout(new QVBoxLayout(this))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("webFlowCredentialsDialog"));

    _infoLabel->setObjectName(QStringLiteral("infoLabel"));
    _infoLabel->setWordWrap(true);
    _infoLabel->setTextFormat(Qt::PlainText);
    _layout->addWidget(_infoLabel);

    if (_useFlow2) {
        _flow2 = new Flow2Auth(account, this);
        _flow2->setExistingAccount(true);
        connect(_flow2.data(), &Flow2Auth::result, this,
            [this](Flow2Auth::Result result, const QString &user, const QString &appPassword) {
                slotFlow2Result(result, user, appPassword);
            });
        _openBrowserButton = new QPushButton(tr("Open Browser"));
        _openBrowserButton->setObjectName(QStringLiteral("openBrowserButton"));
        connect(_openBrowserButton, &QPushButton::clicked, this, [this] {
            setError(QString());
            if (_flow2)
                _flow2->openBrowser();
        });
        _layout->addWidget(_openBrowserButton);
        _flow2->start();
    }

    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: "
                                              "3px;background-color: #f2dede; color: #b94a48;"));
    _errorLabel->setWordWrap(true);
    _errorLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _errorLabel->setOpenExternalLinks(true);
    QSizePolicy keepSize = _errorLabel->sizePolicy();
    keepSize.setRetainSizeWhenHidden(true);
    _errorLabel->setSizePolicy(keepSize);
    _errorLabel->hide();
    _layout->addWidget(_errorLabel);
}

WebFlowCredentialsDialog::~WebFlowCredentialsDialog() = default;

Flow2Auth *WebFlowCredentialsDialog::flow() const
{
    return _flow2.data();
}

void WebFlowCredentialsDialog::setUrl(const QUrl &url)
{
    if (_useFlow2)
        return;
    if (_loginDropped) {
        qCInfo(lcWebFlowCredentialsDialog) << "Window closed; not loading" << url.toString(QUrl::RemoveUserInfo);
        return;
    }
    // Made on first use, so a window that never loads a page starts no web engine.
    if (!_webView) {
        QString error;
        _webView = WebViewLoader::create(this, &error);
        if (!_webView) {
            setError(error);
            return;
        }
        _layout->insertWidget(1, _webView);
        connect(_webView.data(), &AbstractWebView::urlCatched, this, &WebFlowCredentialsDialog::urlCatched);
    }
    _webView->setUrl(url);
}

void WebFlowCredentialsDialog::setInfo(const QString &text)
{
    _infoLabel->setText(text);
}

void WebFlowCredentialsDialog::setError(const QString &error)
{
    if (error.isEmpty()) {
        _errorLabel->hide();
        return;
    }
    _errorLabel->setText(error);
    _errorLabel->show();
}

void WebFlowCredentialsDialog::slotFlow2Result(int result, const QString &user, const QString &appPassword)
{
    switch (result) {
    case Flow2Auth::LoggedIn:
        setError(QString());
        emit urlCatched(user, appPassword, QString());
        return;
    case Flow2Auth::NotSupported: {
        const QString link = _flow2 ? QString::fromUtf8(_flow2->authorisationLink().toEncoded()) : QString();
        setError(tr("The browser could not be opened. Please open this address to log in: %1")
                     .arg(QStringLiteral("<a href=\"%1\">%1</a>").arg(Utility::escape(link))));
        return;
    }
    default:
        setError(tr("The login did not succeed. Click \"Open Browser\" to try again."));
        return;
    }
}

void WebFlowCredentialsDialog::dropLogin()
{
    // Ending the flow ends its polling; through the event loop, as it may be the one emitting.
    if (_flow2) {
        _flow2->stop();
        _flow2->disconnect(this);
        _flow2->deleteLater();
        _flow2.clear();
    }
    if (_webView) {
        _webView->hide();
        _webView->disconnect(this);
        _webView->deleteLater();
        _webView.clear();
    }
    _loginDropped = true;
    if (_openBrowserButton) {
        _openBrowserButton->hide();
        _openBrowserButton->deleteLater();
        _openBrowserButton = nullptr;
    }
}

void WebFlowCredentialsDialog::closeEvent(QCloseEvent *event)
{
    dropLogin();
    QDialog::closeEvent(event);
}

void WebFlowCredentialsDialog::reject()
{
    dropLogin();
    QDialog::reject();
    if (!_closedSignalled) {
        _closedSignalled = true;
        emit closed();
    }
}

}
