#pragma once

#include <QString>

namespace Brelo {

class Account;

namespace SettingsDialogCommon {
    // "user\nhost[:port]" for an account button, each line elided to width pixels when width > 0.
    QString shortDisplayNameForSettings(Account *account, int width);
}

} // namespace Brelo
