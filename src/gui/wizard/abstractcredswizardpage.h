#pragma once

#include <QWizardPage>

namespace Brelo {

class AbstractCredentials;

// Base of the wizard pages that collect a login. Leaving such a page backwards takes the real
// credentials off the account being set up again.
class AbstractCredentialsWizardPage : public QWizardPage {
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;

    void cleanupPage() override;
    // A new credentials object for the login made on the page, owned by the caller.
    virtual AbstractCredentials *getCredentials() const = 0;
};

} // namespace Brelo
