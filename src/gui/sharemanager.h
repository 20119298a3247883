#pragma once

#include "linkshare.h"
#include "share.h"

#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>

#include <functional>

namespace Brelo {

class Folder;

/**
 * Fetches the shares of a server path, creates link shares and shares with users, groups and
 * remote users, and turns the server's share JSON into Share and LinkShare objects. Holds no
 * shares itself: every result travels in a signal.
 */
class ShareManager : public QObject {
    Q_OBJECT
public:
    explicit ShareManager(AccountPtr account, QObject *parent = nullptr);

    void fetchShares(const QString &path);
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    // The permissions are first narrowed to those the path was shared to this user with.
    void createShare(
        const QString &path, Share::ShareType shareType, const QString shareWith, SharePermissions desiredPermissions);

signals:
    void shareCreated(const QSharedPointer<Share> &share);
    void linkShareCreated(const QSharedPointer<LinkShare> &share);
    void sharesFetched(const QList<QSharedPointer<Share>> &shares);
    void serverError(int code, const QString &message);
    void linkShareRequiresPassword(const QString &message);

private slots:
    void slotSharesFetched(const QJsonDocument &reply);
    void slotLinkShareCreated(const QJsonDocument &reply);
    void slotShareCreated(const QJsonDocument &reply);
    void slotOcsError(int statusCode, const QString &message);

private:
    QSharedPointer<Share> parseShare(const QJsonObject &data);
    QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &data);

    AccountPtr _account;
};

// Where updateFolder finds the loaded sync folders (alias -> folder); the folder manager sets it.
using SyncFolderMapSource = std::function<QMap<QString, Folder *>()>;
void setUpdateFolderSource(SyncFolderMapSource source);

// After a share of path was created or deleted: every folder of the account holding the path
// re-reads it from the server on its next sync, which is scheduled.
void updateFolder(const AccountPtr &account, const QString &path);
void updateFolder(const AccountPtr &account, const QString &path, const QMap<QString, Folder *> &folders);

}

Q_DECLARE_METATYPE(QList<QSharedPointer<Brelo::Share>>)
