/*
 * Sends changes of one share to the server as OCS jobs and reports the outcome by signal; the
 * object's own state follows in the success slots.
 */
#include "share.h"

#include "ocssharejob.h"
#include "sharemanager.h"

namespace Brelo {

// Shared with the sharing dialog. The QtInfoMsg threshold keeps debug output off unless logging
// rules turn it on.
Q_LOGGING_CATEGORY(lcSharing, "pellarin.gui.sharing", QtInfoMsg)

Share::Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, ShareType shareType, SharePermissions permissions, const QSharedPointer<Sharee> &shareWith)
    : _account(account)
    , _id(id)
    , _uidOwner(uidOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _permissions(permissions)
    , _shareWith(shareWith)
{
}

void Share::setPermissions(SharePermissions permissions)
{
    // getPermissions() returns the old value until the success slot has run; after an error it
    // stays unchanged.
    auto *job = newShareJob(_account, this, &Share::slotPermissionsSet, &Share::slotOcsError);
    job->setPermissions(getId(), permissions);
}

void Share::slotPermissionsSet(const QJsonDocument &, const QVariant &value)
{
    _permissions = SharePermissions(value.toInt());
    emit permissionsSet();
}

void Share::deleteShare()
{
    auto *job = newShareJob(_account, this, &Share::slotDeleted, &Share::slotOcsError);
    job->deleteShare(getId());
}

void Share::slotDeleted()
{
    // A receiver may drop the last pointer to this share: nothing of it is touched afterwards.
    const AccountPtr account = _account;
    // Copied, because updateFolder() needs both after the signal.
    const QString path = _path;
    emit shareDeleted();
    updateFolder(account, path);
}

void Share::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

}
