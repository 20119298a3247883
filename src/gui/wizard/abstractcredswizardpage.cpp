#include "abstractcredswizardpage.h"

#include "account.h"
#include "credentialsfactory.h"
#include "dummycredentials.h"
#include "verdanewizard.h"

namespace Brelo {

void AbstractCredentialsWizardPage::cleanupPage()
{
    auto verdaneWizard = qobject_cast<VerdaneWizard *>(wizard());
    if (!verdaneWizard)
        return;
    const AccountPtr account = verdaneWizard->account();
    if (!account)
        return;
    AbstractCredentials *creds = account->credentials();
    if (creds && !creds->inherits("Brelo::DummyCredentials"))
        account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
}

} // namespace Brelo
