#pragma once

#include "ocsjob.h"
#include "share.h"

#include <QDate>
#include <QVariant>

namespace Brelo {

/**
 * One request of the server's file-sharing API: list, create, change or delete shares. Each
 * operation sends at once; a change carries the new value back with the reply, so the caller
 * applies exactly what it asked for once the server has confirmed it.
 */
class OcsShareJob : public OcsJob {
    Q_OBJECT
public:
    explicit OcsShareJob(AccountPtr account);

    void getShares(const QString &path = QString());
    void getSharedWithMe();
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createShare(
        const QString &path, Share::ShareType shareType, const QString &shareWith, SharePermissions permissions);
    void deleteShare(const QString &shareId);
    void setPermissions(const QString &shareId, SharePermissions permissions);
    void setExpireDate(const QString &shareId, const QDate &date);
    void setPassword(const QString &shareId, const QString &password);
    void setNote(const QString &shareId, const QString &note);
    void setName(const QString &shareId, const QString &name);
    void setPublicUpload(const QString &shareId, bool publicUpload);

signals:
    void shareJobFinished(const QJsonDocument &reply, const QVariant &value);

private slots:
    void jobDone(const QJsonDocument &reply);

private:
    // A change of one attribute of an existing share.
    void change(const QString &shareId, const QString &name, const QString &text, const QVariant &value);

    QVariant _value;
};

// A share job for the account whose answer goes to done and whose failure goes to error, both
// on the receiver: the job's reply reaches nobody once the receiver is gone.
template <typename Receiver, typename Done, typename Error>
OcsShareJob *newShareJob(const AccountPtr &account, const Receiver *receiver, Done done, Error error)
{
    auto *job = new OcsShareJob(account);
    QObject::connect(job, &OcsShareJob::shareJobFinished, receiver, done);
    QObject::connect(job, &OcsJob::ocsError, receiver, error);
    return job;
}

}
