/*
 * Converts permissions between the server's letters and a bit set, using one table for both
 * directions. It also provides debug output and registers the types with Qt's meta-type system
 * when the application object is created.
 */
#include "remotepermissions.h"

#include <QCoreApplication>
#include <QMap>

namespace Brelo {

namespace {
    // Server letter for each bit; bits 0 and 10 have none.
    struct Letter {
        char letter;
        RemotePermissions::Permissions bit;
    };
    const Letter kLetters[] = {
        { 'W', RemotePermissions::CanWrite },
        { 'D', RemotePermissions::CanDelete },
        { 'N', RemotePermissions::CanRename },
        { 'V', RemotePermissions::CanMove },
        { 'C', RemotePermissions::CanAddFile },
        { 'K', RemotePermissions::CanAddSubDirectories },
        { 'R', RemotePermissions::CanReshare },
        { 'S', RemotePermissions::IsShared },
        { 'M', RemotePermissions::IsMounted },
    };
}

// The presence bit is set even for an empty text, which thus means "nothing allowed" and not
// "unknown". Unknown letters are ignored. "WD" gives 1 + 2 + 4 = 7.
RemotePermissions::RemotePermissions(const QString &serverText)
{
    _value = 1 << IsPresent;
    for (const QChar c : serverText) {
        for (const auto &l : kLetters) {
            if (c == QLatin1Char(l.letter))
                _value |= quint16(1 << l.bit);
        }
    }
}

// Letters come out in table order, so "DW" returns as "WD". A null set and an empty one both give
// an empty string.
QString RemotePermissions::toString() const
{
    QString out;
    for (const auto &l : kLetters) {
        if (hasPermission(l.bit))
            out += QLatin1Char(l.letter);
    }
    return out;
}

// Takes the bits unchanged, so unlike the text form it keeps IsMountedSub and the null state.
RemotePermissions RemotePermissions::fromValue(quint16 value)
{
    RemotePermissions p;
    p._value = value;
    return p;
}

QDebug operator<<(QDebug dbg, const RemotePermissions &p)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace() << (p.isNull() ? QStringLiteral("null") : p.toString());
    return dbg;
}

}

// Listing results carry permissions through queued connections.
static void registerRemotePermissionsTypes()
{
    qRegisterMetaType<Brelo::RemotePermissions>("Brelo::RemotePermissions");
    qRegisterMetaType<QMap<QString, Brelo::RemotePermissions>>("QMap<QString,Brelo::RemotePermissions>");
}
Q_COREAPP_STARTUP_FUNCTION(registerRemotePermissionsTypes)
