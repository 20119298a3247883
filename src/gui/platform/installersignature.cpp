#include "installersignature.h"

#include <QLoggingCategory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcInstallerSignature, "pellarin.gui.updater.signature", QtInfoMsg)

namespace {
    InstallerSignature::Check &overrideCheck()
    {
        static InstallerSignature::Check check;
        return check;
    }
}

bool InstallerSignature::accepted(const QString &path)
{
    if (overrideCheck())
        return overrideCheck()(path);
    return platformAccepted(path);
}

void InstallerSignature::setCheck(Check check)
{
    overrideCheck() = std::move(check);
}

bool InstallerSignature::platformAccepted(const QString &path)
{
    // Linux has no publisher code signature to verify an installer against, and the feed carries
    // no signature of its own: refusing is the only safe answer.
    qCWarning(lcInstallerSignature) << "No installer signature verification on this platform, refusing" << path;
    return false;
}

}
