/*
 * Turns a badge into its word for the socket, for example "SYNC+SWM" for a shared entry that is
 * syncing.
 */
#include "syncfilestatus.h"

namespace Brelo {

QString SyncFileStatus::toSocketAPIString() const
{
    QString statusString;
    switch (_tag) {
    case TagNone:
        // Returns at once, which skips the suffix for shared entries further down.
        return QStringLiteral("NOP");
    case TagSyncing:
        statusString = QStringLiteral("SYNC");
        break;
    case TagWarning:
        statusString = QStringLiteral("IGNORE");
        break;
    case TagUpToDate:
        statusString = QStringLiteral("OK");
        break;
    case TagError:
        statusString = QStringLiteral("ERROR");
        break;
    }
    if (_shared)
        statusString += QLatin1String("+SWM");
    return statusString;
}

}
