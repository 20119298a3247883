/*
 * Subscribes to NetworkManager's StateChanged signal on the system bus and turns states that are
 * at least locally connected into networkMayBeUsable().
 */
#include "networkchangewatcher.h"

#include <QDBusConnection>
#include <QLoggingCategory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcNetworkChange, "pellarin.gui.platform.networkchange", QtInfoMsg)

namespace {
    const char serviceC[] = "org.freedesktop.NetworkManager";
    const char pathC[] = "/org/freedesktop/NetworkManager";
    // NetworkManager's NM_STATE_CONNECTED_LOCAL: from here on a server may be reachable.
    const uint connectedLocalC = 50;
}

NetworkChangeWatcher::NetworkChangeWatcher(QObject *parent)
    : QObject(parent)
{
}

void NetworkChangeWatcher::start()
{
    // A second subscription would deliver each change twice. After a failed attempt _watching is
    // still false, so start() can be called again.
    if (_watching)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qCInfo(lcNetworkChange) << "No system bus; network changes are noticed by the periodic check only";
        return;
    }
    _watching = bus.connect(QLatin1String(serviceC), QLatin1String(pathC), QLatin1String(serviceC),
        QStringLiteral("StateChanged"), this, SLOT(slotStateChanged(uint)));
}

void NetworkChangeWatcher::slotStateChanged(uint state)
{
    qCInfo(lcNetworkChange) << "Network state changed to" << state;
    // State 40 emits nothing, 50 and 70 do; a step from 50 to 70 therefore emits twice.
    if (state >= connectedLocalC)
        emit networkMayBeUsable();
}

} // namespace Brelo
