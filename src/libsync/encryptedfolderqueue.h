#pragma once

#include "obrisksynclib.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace Brelo {

class VerdanePropagator;

/**
 * Serialises the operations of this client on one end-to-end encrypted folder. The server grants
 * a folder's lock to one holder at a time; uploads and deletes of the same run would otherwise
 * refuse each other instead of taking turns.
 */
class OBRISKSYNC_EXPORT EncryptedFolderQueue {
public:
    /** Runs go now when the folder is free, else once every earlier holder has released it.
     *  A waiter whose owner is gone by then is skipped. */
    static void acquire(const QString &key, QObject *owner, std::function<void()> go);
    static void release(const QString &key);

    /** The key of a server folder of the propagator's account. */
    static QString keyFor(VerdanePropagator *propagator, const QString &folderPath);

    /** The item's parent folder relative to the WebDAV root, without leading or trailing "/". */
    static QString folderPath(const QString &remoteFolder, const QString &itemPath);

    /** Asks the server whether folderPath is encrypted. Only an explicit answer for that folder
     *  reaches onStatus; a missing one, like a failed request, reaches onError. */
    static void askIsEncrypted(VerdanePropagator *propagator, const QString &folderPath, QObject *receiver,
        std::function<void(bool)> onStatus, std::function<void(int)> onError);

    /** Lists folderPath for its server file id and the number of entries in it (the listing is
     *  a child of receiver); an empty id or a failed listing reaches onError. */
    static void fetchFolderId(VerdanePropagator *propagator, const QString &folderPath, QObject *receiver,
        std::function<void(const QByteArray &, int)> onId, std::function<void()> onError);

    /** Number of folders held at present; for tests. */
    static int heldCount();
};

}
