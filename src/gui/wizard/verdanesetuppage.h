#pragma once

#include "determineauthtypejob.h"

#include <QWizardPage>

#include <memory>

class QSslKey;

namespace Ui {
class VerdaneSetupPage;
}

class QProgressIndicator;

namespace Brelo {

class AddCertificateDialog;
class VerdaneWizard;
/**
 * The server address page: tidies the address while it is typed, completes a missing scheme and
 * asks the setup controller to check the server on Next. An unreachable https address offers
 * the connection-method dialog.
 */
class VerdaneSetupPage : public QWizardPage {
    Q_OBJECT
public:
    explicit VerdaneSetupPage(QWidget *parent);
    ~VerdaneSetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override;
    bool validatePage() override;

    void setServerUrl(const QString &url);
    QString url() const;
    void setAuthType(DetermineAuthTypeJob::AuthType
            type); // Loads a PKCS#12 client certificate into the wizard and the account's TLS configuration;
    // false (nothing changed) when the file cannot be read or the pass phrase is wrong.
    bool importClientCertificate(const QString &path, const QByteArray &passphrase);

public slots:
    void setErrorString(const QString &err, bool retryHTTPonly);
    void startSpinner();
    void stopSpinner();
    void slotCertificateAccepted();

protected slots:
    void slotUrlChanged(const QString &url);
    void slotUrlEditFinished();
    void setupCustomization();

signals:
    void determineAuthType(const QString &url);

private:
    std::unique_ptr<::Ui::VerdaneSetupPage> _ui;
    QString _velkUrl;
    QProgressIndicator *_progressIndi;
    AddCertificateDialog *_addCertDial;
    VerdaneWizard *_velkWizard;
    bool _authTypeKnown = false;
    bool _checking = false;
    DetermineAuthTypeJob::AuthType _authType = DetermineAuthTypeJob::HttpBasic;
};

} // namespace Brelo
