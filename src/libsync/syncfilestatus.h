#pragma once

#include "obrisksynclib.h"

#include <QMetaType>
#include <QString>

namespace Brelo {

// The badge of one file or folder as the file manager shows it.
class OBRISKSYNC_EXPORT SyncFileStatus {
public:
    enum SyncFileStatusTag {
        TagNone = 0,
        TagSyncing = 1,
        TagWarning = 2,
        TagUpToDate = 3,
        TagError = 4,
    };

    SyncFileStatus() = default;
    SyncFileStatus(SyncFileStatusTag tag)
        : _tag(tag)
    {
    }

    void set(SyncFileStatusTag tag) { _tag = tag; }
    SyncFileStatusTag tag() const { return _tag; }

    void setShared(bool isShared) { _shared = isShared; }
    bool shared() const { return _shared; }

    // The word of a "STATUS:" line; "+SWM" marks a shared entry, never after "NOP".
    QString toSocketAPIString() const;

private:
    SyncFileStatusTag _tag = TagNone;
    bool _shared = false;
};

inline bool operator==(const SyncFileStatus &a, const SyncFileStatus &b)
{
    return a.tag() == b.tag() && a.shared() == b.shared();
}

inline bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b)
{
    return !(a == b);
}

}

Q_DECLARE_METATYPE(Brelo::SyncFileStatus)
