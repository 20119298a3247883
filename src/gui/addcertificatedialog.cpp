#include "addcertificatedialog.h"
#include "ui_addcertificatedialog.h"

#include "guiprompter.h"

namespace Brelo {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::AddCertificateDialog)
{
    _ui->setupUi(this);
    _ui->labelErrorCertif->setText(QString());
}

AddCertificateDialog::~AddCertificateDialog()
{
    delete _ui;
}

void AddCertificateDialog::on_pushButtonBrowseCertificate_clicked()
{
    // A cancelled chooser empties the field too: the old path is not silently kept.
    const QString fileName = GuiPrompter::instance()->openFileName(
        this, tr("Select a certificate"), QString(), tr("Certificate files (*.p12 *.pfx)"));
    _ui->lineEditCertificatePath->setText(fileName);
}

QString AddCertificateDialog::getCertificatePath()
{
    return _ui->lineEditCertificatePath->text();
}

QString AddCertificateDialog::getCertificatePasswd()
{
    return _ui->lineEditPWDCertificate->text();
}

void AddCertificateDialog::showErrorMessage(const QString &message)
{
    _ui->labelErrorCertif->setText(message);
}

void AddCertificateDialog::reinit()
{
    _ui->labelErrorCertif->clear();
    _ui->lineEditCertificatePath->clear();
    _ui->lineEditPWDCertificate->clear();
}

}
