#pragma once

#include "share.h"

#include <QDate>
#include <QUrl>

namespace Brelo {

// A public-link share: a share with a URL, token, name, password flag, note and expiry date.
class LinkShare : public Share {
    Q_OBJECT
public:
    LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, const QString &name, const QString &token, SharePermissions permissions, bool passwordSet,
        const QUrl &url, const QDate &expireDate);

    QUrl getLink() const { return _url; }
    QUrl getDirectDownloadLink() const;
    QDate getExpireDate() const { return _expireDate; }
    bool isPasswordSet() const { return _passwordSet; }
    bool getPublicUpload() const { return _permissions.testFlag(ShareCanCreate); }
    bool getShowFileListing() const { return _permissions.testFlag(ShareCanRead); }
    QString getName() const { return _name; }
    QString getNote() const { return _note; }
    QString getToken() const { return _token; }

    void setName(const QString &name);
    void setNote(const QString &note);
    // An empty text removes the password.
    void setPassword(const QString &password);
    // A null date removes the expiry date.
    void setExpireDate(const QDate &date);

signals:
    void expireDateSet();
    void passwordSet();
    void noteSet();
    void passwordSetError(int statusCode, const QString &message);
    void nameSet();

private slots:
    void slotPasswordSet(const QJsonDocument &, const QVariant &value);
    void slotNoteSet(const QJsonDocument &, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);
    void slotSetPasswordError(int statusCode, const QString &message);
    void slotNameSet(const QJsonDocument &, const QVariant &value);

private:
    QString _name;
    QString _token;
    bool _passwordSet;
    QString _note;
    QDate _expireDate;
    QUrl _url;
};

// The expiry date of a share object: its "expiration" text, or a null date.
QDate shareExpirationDate(const QJsonValue &expiration);

}

Q_DECLARE_METATYPE(QSharedPointer<Brelo::LinkShare>)
