#include "systray.h"

#include "desktopservices_linux.h"
#include "theme.h"

namespace Brelo {

void Systray::showMessage(
    const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon, int millisecondsTimeoutHint)
{
    if (DesktopServices::canSendUserNotification()
        && DesktopServices::sendUserNotification(Theme::instance()->appNameGUI(), title, message))
        return;
    QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
}

void Systray::setToolTip(const QString &tip)
{
    QSystemTrayIcon::setToolTip(tr("%1: %2").arg(Theme::instance()->appNameGUI(), tip));
}

}
