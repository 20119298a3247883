/*
 * Packs an entry's permissions into 16 bits, with one bit telling a known set from an unknown one.
 * Callers need to test isNull() before hasPermission(), which answers false for a null set.
 */
#pragma once

#include "faldraexport.h"

#include <QDebug>
#include <QMetaType>
#include <QString>

namespace Brelo {

// The server's permissions of one entry, as bits; a null set means "unknown": nothing is checked.
class FALDRA_EXPORT RemotePermissions {
public:
    // These are bit positions, not masks; renumbering them changes the meaning of value() and
    // fromValue().
    enum Permissions {
        IsPresent = 0,
        CanWrite = 1,
        CanDelete = 2,
        CanRename = 3,
        CanMove = 4,
        CanAddFile = 5,
        CanAddSubDirectories = 6,
        CanReshare = 7,
        IsShared = 8,
        IsMounted = 9,
        IsMountedSub = 10,
    };

    RemotePermissions() = default;
    explicit RemotePermissions(const QString &serverText);

    bool isNull() const { return !(_value & (1 << IsPresent)); }
    bool hasPermission(Permissions p) const { return _value & (1 << p); }
    // Also marks the set as present, so a null set becomes a known one.
    void setPermission(Permissions p) { _value |= quint16(1 << p) | quint16(1 << IsPresent); }
    // Removing the last permission leaves the presence bit, so the set is empty but not null.
    void unsetPermission(Permissions p) { _value &= ~quint16(1 << p); }

    QString toString() const;
    quint16 value() const { return _value; }
    static RemotePermissions fromValue(quint16 value);

    bool operator==(const RemotePermissions &other) const { return _value == other._value; }
    bool operator!=(const RemotePermissions &other) const { return _value != other._value; }

private:
    quint16 _value = 0;
};

FALDRA_EXPORT QDebug operator<<(QDebug dbg, const RemotePermissions &p);

}

Q_DECLARE_METATYPE(Brelo::RemotePermissions)
