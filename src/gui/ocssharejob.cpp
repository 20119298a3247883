/*
 * Builds the file-sharing requests on top of OcsJob: an operation sets verb, path and parameters
 * and ends in start(), so whatever the request needs has to be in place before that call. The
 * attribute setters share change(), which keeps the new value in _value until jobDone() passes it
 * on with the reply. An object serves one request, as path and parameters add up in it.
 */
#include "ocssharejob.h"

namespace Brelo {

OcsShareJob::OcsShareJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v1.php/apps/files_sharing/api/v1/shares"));
    connect(this, &OcsJob::jobFinished, this, &OcsShareJob::jobDone);
}

void OcsShareJob::getShares(const QString &path)
{
    setVerb("GET");
    // Added even when it is the empty default, unlike the optional name and password in
    // createLinkShare().
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("reshares"), QStringLiteral("true"));
    // The server answers 404 for a path without shares.
    addPassStatusCode(404);
    start();
}

void OcsShareJob::getSharedWithMe()
{
    setVerb("GET");
    addParam(QStringLiteral("shared_with_me"), QStringLiteral("true"));
    start();
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(Share::PublicLink));
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    // 403 means a password is required: the caller asks for one.
    addPassStatusCode(403);
    start();
}

void OcsShareJob::createShare(
    const QString &path, Share::ShareType shareType, const QString &shareWith, SharePermissions permissions)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(shareType));
    addParam(QStringLiteral("shareWith"), shareWith);
    // With the default flag set, no permissions parameter goes out at all; otherwise the flags
    // travel as one decimal number.
    if (!permissions.testFlag(ShareDefaultPermissions))
        addParam(QStringLiteral("permissions"), QString::number(static_cast<uint>(permissions)));
    start();
}

void OcsShareJob::deleteShare(const QString &shareId)
{
    appendPath(shareId);
    setVerb("DELETE");
    start();
}

void OcsShareJob::change(const QString &shareId, const QString &name, const QString &text, const QVariant &value)
{
    appendPath(shareId);
    setVerb("PUT");
    addParam(name, text);
    // Stored before start(), so it is there whenever the reply arrives. Operations that bypass
    // change() leave it an invalid QVariant.
    _value = value;
    start();
}

void OcsShareJob::setPermissions(const QString &shareId, SharePermissions permissions)
{
    const uint flags = static_cast<uint>(permissions);
    // Flags of 17 are sent as the text "17" and come back to the receiver as the int 17.
    change(shareId, QStringLiteral("permissions"), QString::number(flags), static_cast<int>(flags));
}

void OcsShareJob::setExpireDate(const QString &shareId, const QDate &date)
{
    // An invalid date becomes empty text; the parameter is still sent, and the receiver gets the
    // invalid QDate back.
    const QString text = date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
    change(shareId, QStringLiteral("expireDate"), text, date);
}

void OcsShareJob::setPassword(const QString &shareId, const QString &password)
{
    change(shareId, QStringLiteral("password"), password, password);
}

void OcsShareJob::setNote(const QString &shareId, const QString &note)
{
    change(shareId, QStringLiteral("note"), note, note);
}

void OcsShareJob::setName(const QString &shareId, const QString &name)
{
    change(shareId, QStringLiteral("name"), name, name);
}

void OcsShareJob::setPublicUpload(const QString &shareId, bool publicUpload)
{
    change(shareId, QStringLiteral("publicUpload"), publicUpload ? QStringLiteral("true") : QStringLiteral("false"),
        publicUpload);
}

void OcsShareJob::jobDone(const QJsonDocument &reply)
{
    // The status code of jobFinished is dropped here; a receiver that must tell a passed 404 or
    // 403 from success reads it from the reply.
    emit shareJobFinished(reply, _value);
}

}
