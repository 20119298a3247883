#include "credentialsfactory.h"

#include "dummycredentials.h"
#include "httpcredentials.h"

#include <QLoggingCategory>
#include <QTimer>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCredentialsFactory, "pellarin.gui.credentials.factory", QtInfoMsg)

namespace {

    // Keychain-backed credentials for "http" and "webflow" until the login dialogs of the setup
    // wizard exist: they keep the stored auth type, so a save writes back what was read, and
    // asking the user only reports that no dialog is there.
    class KeychainOnlyCredentials : public HttpCredentials
    {
    public:
        explicit KeychainOnlyCredentials(const QString &type)
            : _type(type)
        {
        }

        QString authType() const override { return _type; }

        void askFromUser() override
        {
            qCInfo(lcCredentialsFactory) << "No login dialog for" << _type << "credentials yet; not asking the user";
            QTimer::singleShot(0, this, &AbstractCredentials::asked);
        }

    private:
        QString _type;
    };

}

AbstractCredentials *CredentialsFactory::create(const QString &type)
{
    if (type.isEmpty() || type == QLatin1String("http"))
        return new KeychainOnlyCredentials(QStringLiteral("http"));
    if (type == QLatin1String("webflow"))
        return new KeychainOnlyCredentials(type);
    if (type != QLatin1String("dummy"))
        qCWarning(lcCredentialsFactory, "Unknown credentials type: %s", qPrintable(type));
    return new DummyCredentials;
}

}
