#include "propagateremotedeleteencrypted.h"

#include "encryptedfolderqueue.h"
#include "encryptedmetadataedit.h"
#include "foldermetadata.h"
#include "verdanepropagator.h"

namespace Brelo {

Q_LOGGING_CATEGORY(PROPAGATE_REMOVE_ENCRYPTED, "pellarin.sync.propagator.remove.encrypted")

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(
    VerdanePropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{
}

void PropagateRemoteDeleteEncrypted::start()
{
    qCDebug(PROPAGATE_REMOVE_ENCRYPTED) << "Removing the metadata entry of" << _item->_file;
    // Found by its server name: plain names may repeat in a hostile document, server names not.
    const QString serverName
        = _item->encryptedFileName().mid(_item->encryptedFileName().lastIndexOf(QLatin1Char('/')) + 1);
    auto *edit = new EncryptedMetadataEdit(
        _propagator, EncryptedFolderQueue::folderPath(_propagator->_remoteFolder, _item->_file),
        [serverName](FolderMetadata &metadata) {
            return metadata.removeEncryptedFileNamed(serverName) ? EncryptedMetadataEdit::Changed
                                                                 : EncryptedMetadataEdit::Unchanged;
        },
        this);
    connect(edit, &EncryptedMetadataEdit::finished, this, &PropagateRemoteDeleteEncrypted::finished);
    edit->start();
}

}
