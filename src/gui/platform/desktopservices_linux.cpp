/*
 * Talks to the desktop over the D-Bus session bus: one call shows a notification, another has the
 * file manager select an item. Both method calls are sent without waiting for an answer, so a true
 * result means the message was queued, not that anything appeared on screen.
 */
#include "desktopservices_linux.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcDesktopServices, "pellarin.gui.platform.desktopservices", QtInfoMsg)

namespace Brelo {
namespace DesktopServices {

    namespace {
        const char notificationsService[] = "org.freedesktop.Notifications";
        const char fileManagerService[] = "org.freedesktop.FileManager1";

        // Asks the bus daemon and waits for its answer. A service that could be started on demand
        // but is not running counts as absent. If the query itself fails, value() is a
        // default-constructed bool, so the result is false.
        bool serviceRegistered(const QString &name)
        {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (!bus.isConnected() || !bus.interface())
                return false;
            return bus.interface()->isServiceRegistered(name).value();
        }
    }

    bool canSendUserNotification()
    {
        return serviceRegistered(QLatin1String(notificationsService));
    }

    bool sendUserNotification(const QString &appName, const QString &title, const QString &message)
    {
        // D-Bus checks argument types, hence the explicit uint and int. The 0 asks for a new
        // notification instead of replacing an earlier one, the empty string names no icon, and -1
        // leaves the display time to the server.
        QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(notificationsService),
            QStringLiteral("/org/freedesktop/Notifications"), QLatin1String(notificationsService),
            QStringLiteral("Notify"));
        // Servers may read the body as markup; server-sent texts must show as they are.
        call << appName << uint(0) << QString() << title << message.toHtmlEscaped() << QStringList() << QVariantMap()
             << int(-1);
        if (!QDBusConnection::sessionBus().send(call)) {
            qCWarning(lcDesktopServices) << "Could not send the notification:"
                                         << QDBusConnection::sessionBus().lastError().message();
            return false;
        }
        return true;
    }

    bool revealWithFileManager(const QString &localPath)
    {
        if (!serviceRegistered(QLatin1String(fileManagerService)))
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(fileManagerService),
            QStringLiteral("/org/freedesktop/FileManager1"), QLatin1String(fileManagerService),
            QStringLiteral("ShowItems"));
        call << QStringList { QUrl::fromLocalFile(localPath).toString(QUrl::FullyEncoded) } << QString();
        return QDBusConnection::sessionBus().send(call);
    }

}
}
