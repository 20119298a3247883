#include "flow2authwidget.h"
#include "ui_flow2authwidget.h"

#include "wizardcommon.h"

namespace Brelo {

Q_LOGGING_CATEGORY(lcFlow2AuthWidget, "gui.wizard.flow2authwidget", QtInfoMsg)

Flow2AuthWidget::Flow2AuthWidget(Account *account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
    , _ui(new ::Ui::Flow2AuthWidget)
{
    _ui->setupUi(this);
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
    WizardCommon::initErrorLabel(_ui->errorLabel);

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    _asyncAuth.reset(new Flow2Auth(_account, this));
    connect(_asyncAuth.get(), &Flow2Auth::result, this, &Flow2AuthWidget::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // The flow goes first, so that no result reaches a half-destroyed widget.
    _asyncAuth.reset();
    _appPassword.clear();
    _user.clear();
}

void Flow2AuthWidget::asyncAuthResult(Flow2Auth::Result result, const QString &user, const QString &appPassword)
{
    switch (result) {
    case Flow2Auth::NotSupported:
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::Error:
        _ui->errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _user = user;
        _appPassword = appPassword;
        qCInfo(lcFlow2AuthWidget) << "Logged in as" << user;
        emit urlCatched(_user, _appPassword, QString());
        break;
    }
}

void Flow2AuthWidget::setError(const QString &error)
{
    WizardCommon::setErrorText(_ui->errorLabel, error);
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    if (_asyncAuth)
        WizardCommon::copyLinkToClipboard(_asyncAuth->authorisationLink());
}

} // namespace Brelo
