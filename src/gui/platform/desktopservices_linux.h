#pragma once

#include <QString>

namespace Brelo {

// The desktop's notification and file-manager services on the session bus.
namespace DesktopServices {

    // Whether a notification server runs on the session bus.
    bool canSendUserNotification();
    // One notification through org.freedesktop.Notifications; false when the bus refused it.
    bool sendUserNotification(const QString &appName, const QString &title, const QString &message);

    // Asks org.freedesktop.FileManager1 to show the item selected in its folder; false when no
    // such service runs. The path travels as D-Bus data only.
    bool revealWithFileManager(const QString &localPath);
}

}
