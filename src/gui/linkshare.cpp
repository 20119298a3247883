/*
 * Holds a public link's data and changes it through the server. Each setter only starts a job; the
 * matching slot stores the new value and emits its signal once the job reports success, so until
 * then, and after an error, the getters return the old value.
 */
#include "linkshare.h"

#include "ocssharejob.h"

#include <QJsonObject>

namespace Brelo {

// The note is not passed in: it stays empty until slotNoteSet() stores one.
LinkShare::LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, const QString &name, const QString &token, SharePermissions permissions, bool passwordSet,
    const QUrl &url, const QDate &expireDate)
    : Share(account, id, uidOwner, ownerDisplayName, path, PublicLink, permissions)
    , _name(name)
    , _token(token)
    , _passwordSet(passwordSet)
    , _expireDate(expireDate)
    , _url(url)
{
}

QUrl LinkShare::getDirectDownloadLink() const
{
    QUrl url = _url;
    // A path of /s/abc becomes /s/abc/download, and a query stays as it is. Reading and setting
    // the path both in decoded form keeps a literal percent sign from being taken for an escape.
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/download"), QUrl::DecodedMode);
    return url;
}

void LinkShare::setName(const QString &name)
{
    auto *job = newShareJob(_account, this, &LinkShare::slotNameSet, &LinkShare::slotOcsError);
    job->setName(getId(), name);
}

void LinkShare::slotNameSet(const QJsonDocument &, const QVariant &value)
{
    _name = value.toString();
    emit nameSet();
}

void LinkShare::setNote(const QString &note)
{
    auto *job = newShareJob(_account, this, &LinkShare::slotNoteSet, &LinkShare::slotOcsError);
    job->setNote(getId(), note);
}

void LinkShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void LinkShare::setPassword(const QString &password)
{
    auto *job = newShareJob(_account, this, &LinkShare::slotPasswordSet, &LinkShare::slotSetPasswordError);
    job->setPassword(getId(), password);
}

void LinkShare::slotPasswordSet(const QJsonDocument &, const QVariant &value)
{
    // What was sent decides: the server's reply does not reveal the password.
    _passwordSet = !value.toString().isEmpty();
    emit passwordSet();
}

void LinkShare::slotSetPasswordError(int statusCode, const QString &message)
{
    // Password errors get a signal of their own instead of going through slotOcsError like those
    // of the other setters.
    emit passwordSetError(statusCode, message);
}

void LinkShare::setExpireDate(const QDate &date)
{
    auto *job = newShareJob(_account, this, &LinkShare::slotExpireDateSet, &LinkShare::slotOcsError);
    job->setExpireDate(getId(), date);
}

void LinkShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    const QJsonValue expiration = reply.object()
                                      .value(QLatin1String("ocs"))
                                      .toObject()
                                      .value(QLatin1String("data"))
                                      .toObject()
                                      .value(QLatin1String("expiration"));
    // The date in the reply wins over the one sent. Missing keys yield a value that is not a
    // string, so the sent date is used then, including the null date that removes the expiry.
    _expireDate = expiration.isString() ? shareExpirationDate(expiration) : value.toDate();
    emit expireDateSet();
}

QDate shareExpirationDate(const QJsonValue &expiration)
{
    if (!expiration.isString())
        return QDate();
    // The zeros are literal text: "2030-03-01 00:00:00" gives 1 March 2030, while another time of
    // day or a bare date gives a null date.
    return QDate::fromString(expiration.toString(), QStringLiteral("yyyy-MM-dd 00:00:00"));
}

}
