/*
 * Creates and lists shares through OCS jobs and turns the JSON replies into Share and LinkShare
 * objects. Calls return at once; results come later as sharesFetched, shareCreated,
 * linkShareCreated or linkShareRequiresPassword, and errors as serverError. After a share has been
 * created, updateFolder() finds the sync folders of the same account that hold its path and
 * schedules them, so that they read the item's state from the server again. The folders come from
 * a source that setUpdateFolderSource() installs for the whole program.
 */
#include "sharemanager.h"

#include "folder.h"
#include "ocssharejob.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

namespace Brelo {

namespace {

    // A reply without these keys gives an undefined value, which toArray() and toObject() turn
    // into an empty array or object, so callers need no test of their own.
    QJsonValue ocsData(const QJsonDocument &reply)
    {
        return reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data"));
    }

    // Ids and owners may arrive as numbers.
    QString anyToText(const QJsonValue &value)
    {
        return value.toVariant().toString();
    }

    // Returned by reference so that setUpdateFolderSource() can assign to it. It is created on
    // first use and stays empty until a source is set.
    SyncFolderMapSource &folderSource()
    {
        static SyncFolderMapSource source;
        return source;
    }

}

ShareManager::ShareManager(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // Queued connections can carry these argument types only once they are registered.
    qRegisterMetaType<QSharedPointer<Share>>();
    qRegisterMetaType<QSharedPointer<LinkShare>>();
    qRegisterMetaType<QList<QSharedPointer<Share>>>();
}

void ShareManager::fetchShares(const QString &path)
{
    auto *job = newShareJob(_account, this, &ShareManager::slotSharesFetched, &ShareManager::slotOcsError);
    job->getShares(path);
}

void ShareManager::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = newShareJob(_account, this, &ShareManager::slotLinkShareCreated, &ShareManager::slotOcsError);
    job->createLinkShare(path, name, password);
}

// Works in two requests: it first reads what others have shared with this user, then creates the
// share with permissions limited by that answer. The arguments are captured by value because the
// reply arrives after this method has returned.
void ShareManager::createShare(
    const QString &path, Share::ShareType shareType, const QString shareWith, SharePermissions desiredPermissions)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    connect(job, &OcsShareJob::shareJobFinished, this,
        [this, path, shareType, shareWith, desiredPermissions](const QJsonDocument &reply) {
            // Never ask for more than the path was shared to this user with; the last match wins.
            SharePermissions existing = ShareDefaultPermissions;
            const QJsonArray received = ocsData(reply).toArray();
            for (const auto &element : received) {
                const QJsonObject object = element.toObject();
                // An entry without file_target gives an undefined value, which never equals a
                // string, so it is passed over.
                if (object.value(QLatin1String("file_target")) == QJsonValue(path))
                    existing = SharePermissions(object.value(QLatin1String("permissions")).toInt());
            }
            // With no preference given, the share gets the permissions the path was received with,
            // or the default if it was not received. A stated wish is cut down to the bits held on
            // both sides: 5 (4+1) asked for against 19 (16+2+1) received leaves 1.
            SharePermissions permissions = desiredPermissions;
            if (permissions == ShareDefaultPermissions)
                permissions = existing;
            if (existing != ShareDefaultPermissions)
                permissions &= existing;

            auto *createJob = newShareJob(_account, this, &ShareManager::slotShareCreated, &ShareManager::slotOcsError);
            createJob->createShare(path, shareType, shareWith, permissions);
        });
    job->getSharedWithMe();
}

void ShareManager::slotShareCreated(const QJsonDocument &reply)
{
    const QSharedPointer<Share> share = parseShare(ocsData(reply).toObject());
    emit shareCreated(share);
    // The path is taken from the server's reply and not from the request.
    updateFolder(_account, share->path());
}

void ShareManager::slotLinkShareCreated(const QJsonDocument &reply)
{
    QString message;
    const int code = OcsJob::getJsonReturnCode(reply, message);
    // This code can come in through the normal reply slot and is taken as a demand for a password.
    // Returning here keeps a reply without a new link from being parsed, announced and followed by
    // a folder refresh.
    if (code == 403) {
        emit linkShareRequiresPassword(message);
        return;
    }
    const QSharedPointer<LinkShare> share = parseLinkShare(ocsData(reply).toObject());
    emit linkShareCreated(share);
    updateFolder(_account, share->path());
}

void ShareManager::slotSharesFetched(const QJsonDocument &reply)
{
    const QJsonArray shareArray = ocsData(reply).toArray();
    qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << shareArray.count() << "shares";

    QList<QSharedPointer<Share>> shares;
    for (const auto &element : shareArray) {
        const QJsonObject data = element.toObject();
        // A link is stored as a LinkShare behind the base pointer, so receivers can cast it back.
        // An entry without share_type reads as 0 and goes to parseShare().
        if (data.value(QLatin1String("share_type")).toInt() == Share::PublicLink)
            shares.append(parseLinkShare(data));
        else
            shares.append(parseShare(data));
    }
    qCDebug(lcSharing) << "Sending " << shares.count() << "shares";
    emit sharesFetched(shares);
}

void ShareManager::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &data)
{
    QUrl url;
    // The server's own address for the link is preferred. Without one it is built from the token:
    // for "abc", a server older than 8.0.0 gets public.php?service=files&t=abc and a newer one
    // index.php/s/abc, both below the account's URL.
    if (data.contains(QLatin1String("url"))) {
        url = QUrl(data.value(QLatin1String("url")).toString());
    } else {
        const QString token = data.value(QLatin1String("token")).toString();
        QUrl joined;
        if (_account->serverVersionInt() < Account::makeServerVersion(8, 0, 0)) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
            query.addQueryItem(QStringLiteral("t"), token);
            joined = Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query);
        } else {
            joined = Utility::concatUrlPath(_account->url(), QStringLiteral("index.php/s/") + token);
        }
        url = QUrl(joined.toString());
    }

    // share_with is reduced to whether it holds a string; its text is not kept. Null or a missing
    // key gives false.
    return QSharedPointer<LinkShare>(new LinkShare(_account, anyToText(data.value(QLatin1String("id"))),
        data.value(QLatin1String("uid_owner")).toString(), data.value(QLatin1String("displayname_owner")).toString(),
        data.value(QLatin1String("path")).toString(), data.value(QLatin1String("name")).toString(),
        data.value(QLatin1String("token")).toString(),
        SharePermissions(data.value(QLatin1String("permissions")).toInt()),
        data.value(QLatin1String("share_with")).isString(), url,
        shareExpirationDate(data.value(QLatin1String("expiration")))));
}

QSharedPointer<Share> ShareManager::parseShare(const QJsonObject &data)
{
    // The number serves as both share type and sharee type, so the two enums must keep the same
    // values: 6 makes the recipient a remote user. Other numbers are not rejected, and
    // Sharee::format() then shows the bare name.
    const auto type = static_cast<Share::ShareType>(data.value(QLatin1String("share_type")).toInt());
    QSharedPointer<Sharee> sharee(new Sharee(data.value(QLatin1String("share_with")).toString(),
        data.value(QLatin1String("share_with_displayname")).toString(), static_cast<Sharee::Type>(type)));

    return QSharedPointer<Share>(new Share(_account, anyToText(data.value(QLatin1String("id"))),
        anyToText(data.value(QLatin1String("uid_owner"))), anyToText(data.value(QLatin1String("displayname_owner"))),
        data.value(QLatin1String("path")).toString(), type,
        SharePermissions(data.value(QLatin1String("permissions")).toInt()), sharee));
}

void setUpdateFolderSource(SyncFolderMapSource source)
{
    folderSource() = std::move(source);
}

void updateFolder(const AccountPtr &account, const QString &path)
{
    if (!folderSource()) {
        qCInfo(lcSharing) << "No folder manager yet: the sync folders holding" << path << "are not refreshed";
        return;
    }
    // The source is called anew for each update, so folders added or removed since the last one
    // are taken into account.
    updateFolder(account, path, folderSource()());
}

void updateFolder(const AccountPtr &account, const QString &path, const QMap<QString, Folder *> &folders)
{
    for (Folder *folder : folders) {
        if (!folder || !folder->accountState() || folder->accountState()->account() != account)
            continue;
        const QString remotePath = folder->remotePath();
        // A common prefix alone is not enough: for the remote path "/Docs", "/Docs2/a" passes this
        // test but is skipped below, because the character after the prefix is "2" and not a
        // slash. The sizes are compared first, as a path equal to the remote path has no such
        // character. A remote path ending in a slash, such as "/", needs no further test.
        if (!path.startsWith(remotePath))
            continue;
        if (path.size() != remotePath.size() && !remotePath.endsWith(QLatin1Char('/'))
            && path.at(remotePath.size()) != QLatin1Char('/'))
            continue;
        // The journal takes paths relative to the sync folder, without a leading slash:
        // "/Docs/a.txt" in "/Docs" becomes "a.txt", and "/Docs" itself becomes an empty path.
        QString relative = path.mid(remotePath.size());
        if (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        // The journal is marked before the sync is scheduled, so that the coming run already finds
        // the mark. The loop then goes on, since several folders can hold the same path.
        folder->journalDatabase().avoidReadFromDbOnNextSync(relative.toUtf8());
        folder->scheduleThisFolderSoon();
    }
}

}
