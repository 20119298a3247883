#pragma once

#include "filesystembase.h"
#include "obrisksynclib.h"

#include <QString>

#include <ctime>

namespace Brelo {

// The metadata helpers the propagator runs around a transfer; the other file helpers come from
// filesystembase.h.
namespace FileSystem {

    // Both files open and hold the same bytes.
    OBRISKSYNC_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);

    // 0 for a path that does not exist.
    OBRISKSYNC_EXPORT qint64 getSize(const QString &filename);

    OBRISKSYNC_EXPORT time_t getModTime(const QString &filename);

    // Sets access and modification time to modTime; true on success.
    OBRISKSYNC_EXPORT bool setModTime(const QString &filename, time_t modTime);

    // Size or modification time differ from the previous ones (the time is read only when the
    // sizes agree).
    OBRISKSYNC_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

    // Both size and modification time still match; a mismatch is logged.
    OBRISKSYNC_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

}

}
