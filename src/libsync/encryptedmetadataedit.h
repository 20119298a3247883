#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QString>

#include <functional>

namespace Brelo {

class FolderMetadata;
class VerdanePropagator;

/**
 * One change of an encrypted folder's metadata under the folder's lock: waits its turn among this
 * client's operations on the folder, finds the folder's id, locks it, reads the metadata, lets
 * the caller edit it, stores it when changed and unlocks. finished(true) when the metadata is as
 * the caller wants it (stored, or already so); the object is a child of its caller.
 */
class OBRISKSYNC_EXPORT EncryptedMetadataEdit : public QObject {
    Q_OBJECT
public:
    enum Outcome { Unchanged, Changed, Refused };
    using Edit = std::function<Outcome(FolderMetadata &)>;

    EncryptedMetadataEdit(VerdanePropagator *propagator, const QString &folderPath, Edit edit, QObject *parent);
    ~EncryptedMetadataEdit() override;

    void start();

    /** Unlock attempts before giving up. */
    static const int kUnlockAttempts = 3;

signals:
    void finished(bool success);

private:
    void slotTryLock(const QByteArray &folderId);
    void slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token);
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode);
    void unlockFolder();
    void taskFailed();
    void end(bool success);
    void releaseQueue();

    VerdanePropagator *_propagator;
    QString _folderPath;
    Edit _edit;
    QByteArray _folderToken;
    QByteArray _folderId;
    bool _folderLocked = false;
    bool _metadataInLine = false;
    bool _ended = false;
    bool _queueHeld = false;
    int _unlockAttempts = 0;
    QString _queueKey;
};

}
