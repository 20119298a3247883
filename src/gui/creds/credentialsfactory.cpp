/*
 * Turns the credentials type string saved with an account into a new, empty credentials object by
 * trying the known names in turn, with dummy credentials as the last resort.
 */
#include "credentialsfactory.h"

#include "dummycredentials.h"
#include "httpcredentialsgui.h"
#include "webflowcredentials.h"

#include <QLoggingCategory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcGuiCredentials, "pellarin.gui.credentials", QtInfoMsg)

namespace CredentialsFactory {

    AbstractCredentials *create(const QString &type)
    {
        // Accounts saved before the type was stored have none: they are password accounts.
        if (type == QLatin1String("http") || type.isEmpty())
            return new HttpCredentialsGui;
        if (type == QLatin1String("dummy"))
            return new DummyCredentials;
        if (type == QLatin1String("webflow"))
            return new WebFlowCredentials;
        qCWarning(lcGuiCredentials, "Unknown credentials type: %s", qPrintable(type));
        // An unknown name such as "foo" still yields an object, not null.
        return new DummyCredentials;
    }

}

}
