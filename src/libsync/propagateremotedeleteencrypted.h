#pragma once

#include "obrisksynclib.h"

#include "syncfileitem.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(PROPAGATE_REMOVE_ENCRYPTED)

    class VerdanePropagator;

/**
 * Takes the entry of an encrypted file out of its folder's metadata, under the folder's lock,
 * before the remote delete job removes the file's body. finished(true) means the metadata no
 * longer names the file (updated, or it never did); with false the metadata could not be
 * brought in line and the body must stay.
 */
class OBRISKSYNC_EXPORT PropagateRemoteDeleteEncrypted : public QObject {
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(VerdanePropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start();

signals:
    void finished(bool success);

private:
    VerdanePropagator *_propagator;
    SyncFileItemPtr _item;
};

}
