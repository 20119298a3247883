#pragma once

#include <QString>

#include <functional>

namespace Brelo {

// Whether a downloaded installer comes from this program's publisher. An installer is run only
// when this says yes.
class InstallerSignature {
public:
    using Check = std::function<bool(const QString &path)>;

    static bool accepted(const QString &path);

    // Replaces the platform's verification (tests); an empty check puts it back.
    static void setCheck(Check check);

private:
    static bool platformAccepted(const QString &path);
};

}
