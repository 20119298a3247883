#include "proxyauthdialog.h"

#include "ui_proxyauthdialog.h"

namespace Brelo {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::ProxyAuthDialog)
{
    _ui->setupUi(this);
}

ProxyAuthDialog::~ProxyAuthDialog()
{
    delete _ui;
}

void ProxyAuthDialog::setProxyAddress(const QString &address)
{
    _ui->proxyAddress->setText(address);
}

QString ProxyAuthDialog::username() const
{
    return _ui->usernameEdit->text();
}

QString ProxyAuthDialog::password() const
{
    return _ui->passwordEdit->text();
}

void ProxyAuthDialog::reset()
{
    _ui->usernameEdit->setFocus(Qt::OtherFocusReason);
    _ui->usernameEdit->clear();
    _ui->passwordEdit->clear();
}

}
