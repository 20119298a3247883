#pragma once

#include <QDialog>
#include <QString>

namespace Brelo {

namespace Ui {
    class AddCertificateDialog;
}

// Asks for a PKCS#12 client certificate file and its password; the caller imports the file.
class AddCertificateDialog : public QDialog {
    Q_OBJECT
public:
    explicit AddCertificateDialog(QWidget *parent = nullptr);
    ~AddCertificateDialog() override;

    QString getCertificatePath();
    QString getCertificatePasswd();
    void showErrorMessage(const QString &message);
    void reinit();

private slots:
    void on_pushButtonBrowseCertificate_clicked();

private:
    Ui::AddCertificateDialog *_ui;
};

}
