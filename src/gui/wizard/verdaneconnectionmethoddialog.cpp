#include "verdaneconnectionmethoddialog.h"
#include "ui_verdaneconnectionmethoddialog.h"

namespace Brelo {

VerdaneConnectionMethodDialog::VerdaneConnectionMethodDialog(QWidget *parent)
    : QDialog(parent,
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , _ui(new Ui::VerdaneConnectionMethodDialog)
{
    _ui->setupUi(this);
    connect(_ui->btnNoTLS, &QAbstractButton::clicked, this, &VerdaneConnectionMethodDialog::returnNoTLS);
    connect(
        _ui->btnClientSideTLS, &QAbstractButton::clicked, this, &VerdaneConnectionMethodDialog::returnClientSideTLS);
    connect(_ui->btnBack, &QAbstractButton::clicked, this, &VerdaneConnectionMethodDialog::returnBack);
}

VerdaneConnectionMethodDialog::~VerdaneConnectionMethodDialog() = default;

void VerdaneConnectionMethodDialog::setUrl(const QUrl &url)
{
    _ui->label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do "
                           "you wish to proceed?</p></body></html>")
                            .arg(url.toDisplayString().toHtmlEscaped()));
}

void VerdaneConnectionMethodDialog::returnNoTLS()
{
    done(ResultNoTls);
}

void VerdaneConnectionMethodDialog::returnClientSideTLS()
{
    done(ResultClientSideTls);
}

void VerdaneConnectionMethodDialog::returnBack()
{
    done(ResultBack);
}

} // namespace Brelo
