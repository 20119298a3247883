/*
 * Declares the share object, its permission bits and its logging category. A caller starts a
 * change with setPermissions() or deleteShare() and learns the result from one of the three
 * signals, not from a return value.
 */
#pragma once

#include "account.h"
#include "sharee.h"

#include <QFlags>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcSharing)

enum SharePermission {
    // The values are single bits and combine by OR: read, update and reshare make 1 + 2 + 16 = 19,
    // and testing 19 against ShareCanReshare gives 16, so it is set.
    ShareCanRead = 1,
    ShareCanUpdate = 2,
    ShareCanCreate = 4,
    ShareCanDelete = 8,
    ShareCanReshare = 16,
    // Let the server choose; never sent.
    ShareDefaultPermissions = 1 << 30
};
Q_DECLARE_FLAGS(SharePermissions, SharePermission)
Q_DECLARE_OPERATORS_FOR_FLAGS(SharePermissions)

/**
 * One existing share of a server path, as the server last confirmed it. Always held through a
 * QSharedPointer. Changes are requested from the server and applied only when it agrees.
 */
class Share : public QObject {
    Q_OBJECT
public:
    // The numbers have gaps, so a value from outside is not certain to name a type here.
    enum ShareType { ShareWithUser = 0, ShareWithGroup = 1, PublicLink = 3, ShareWithRemote = 6 };

    Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, ShareType shareType, SharePermissions permissions = SharePermissions(),
        const QSharedPointer<Sharee> &shareWith = QSharedPointer<Sharee>());

    AccountPtr account() const { return _account; }
    QString path() const { return _path; }
    QString getId() const { return _id; }
    QString getUidOwner() const { return _uidOwner; }
    QString getOwnerDisplayName() const { return _ownerDisplayName; }
    ShareType getShareType() const { return _shareType; }
    QSharedPointer<Sharee> getShareWith() const { return _shareWith; }
    SharePermissions getPermissions() const { return _permissions; }

    void setPermissions(SharePermissions permissions);
    void deleteShare();

signals:
    // Emitted after the new value is stored, so a receiver can read it through getPermissions().
    void permissionsSet();
    void shareDeleted();
    void serverError(int code, const QString &message);

protected slots:
    void slotOcsError(int statusCode, const QString &message);

private slots:
    void slotDeleted();
    void slotPermissionsSet(const QJsonDocument &, const QVariant &value);

protected:
    AccountPtr _account;
    QString _id;
    QString _uidOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    SharePermissions _permissions;
    // Null unless the creator passes a sharee, so test it before use.
    QSharedPointer<Sharee> _shareWith;
};

}

// Lets the shared pointer be stored in a QVariant.
Q_DECLARE_METATYPE(QSharedPointer<Brelo::Share>)
