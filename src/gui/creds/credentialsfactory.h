#pragma once

#include <QString>

namespace Brelo {

class AbstractCredentials;

namespace CredentialsFactory {

    // New credentials of the stored auth type, owned by the caller. An unknown type gives
    // credentials without a secret, so that the account still loads.
    AbstractCredentials *create(const QString &type);

}

}
