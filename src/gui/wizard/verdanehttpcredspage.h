#pragma once

#include "abstractcredswizardpage.h"

#include <memory>

namespace Ui {
class VerdaneHttpCredsPage;
}

class QProgressIndicator;

namespace Brelo {

class VerdaneWizard;

// User name and password; Next asks the setup controller to try them and moves on only once it
// reported success.
class VerdaneHttpCredsPage : public AbstractCredentialsWizardPage {
    Q_OBJECT
public:
    explicit VerdaneHttpCredsPage(QWidget *parent = nullptr);
    ~VerdaneHttpCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void setConnected();
    void setErrorString(const QString &err);

signals:
    void connectToVelkUrl(const QString &url);

private:
    void startSpinner();
    void stopSpinner();
    void setupCustomization();

    std::unique_ptr<::Ui::VerdaneHttpCredsPage> _ui;
    bool _connected = false;
    QProgressIndicator *_progressIndi;
    VerdaneWizard *_velkWizard;
};

} // namespace Brelo
