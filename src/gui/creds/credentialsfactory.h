#pragma once

#include <QString>

namespace Brelo {

class AbstractCredentials;

// Empty credentials of the kind saved with an account; the caller owns the result.
namespace CredentialsFactory {
    AbstractCredentials *create(const QString &type);
}

}
