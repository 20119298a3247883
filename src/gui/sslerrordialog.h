#pragma once

#include "account.h"

#include <QDialog>
#include <QList>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcSslErrorDialog)

namespace Ui {
    class SslErrorDialog;
}

namespace Utility {
    // The list joined with ";", HTML-escaped.
    QString escape(const QStringList &list);
}

// Asks the user about certificates the account has not approved yet; answers at once when
// every failing certificate is known.
class SslDialogErrorHandler : public AbstractSslErrorHandler {
public:
    ~SslDialogErrorHandler() override;
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

// The "Untrusted Certificate" dialog: one block per unapproved certificate with its errors and
// details, and a check box the user must tick before OK is enabled.
class SslErrorDialog : public QDialog {
    Q_OBJECT
public:
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    // True when there is nothing to ask; otherwise the page for the unapproved certificates
    // is put into the text browser.
    bool checkFailingCertsKnown(const QList<QSslError> &errors);
    bool trustConnection();
    QList<QSslCertificate> unknownCerts() const { return _unknownCerts; }
    QString styleSheet() const;

private:
    QString certDiv(QSslCertificate cert) const;

    bool _allTrusted = false;
    QList<QSslCertificate> _unknownCerts;
    Ui::SslErrorDialog *_ui;
    AccountPtr _account;
};

}
