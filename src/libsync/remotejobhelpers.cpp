/*
 * Builds the target address for requests that delete or move things on the server, and handles the
 * end of such requests for the item jobs. destructiveRequestUrl() comes before sending and refuses
 * by returning an empty URL. Once a request ends, takeFinishedReply() fetches its result, and
 * doneWithReplyError() turns a failure into the item's status.
 */
#include "remotejobhelpers.h"

#include "account.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QCoreApplication>

namespace Brelo {

namespace {
    // Compares whole segments: "a/../b" matches, while "a..b" and ".hidden" do not.
    bool hasDotSegment(const QString &path)
    {
        const auto segments = path.splitRef(QLatin1Char('/'));
        for (const auto &segment : segments) {
            if (segment == QLatin1String(".") || segment == QLatin1String(".."))
                return true;
        }
        return false;
    }

    QString withoutTrailingSlashes(QString path)
    {
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    }
}

QUrl destructiveRequestUrl(const AccountPtr &account, const QString &path, const QUrl &url, QString *why)
{
    QUrl target;
    if (!url.isEmpty()) {
        if (!url.isValid() || url.isRelative()) {
            *why = QCoreApplication::translate("Brelo::DeleteJob", "The server address of the request is not valid");
            return QUrl();
        }
        target = url;
    } else {
        QString relative = path;
        while (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        // Paths such as "" or "//" have nothing left here; joined to the WebDAV URL they would
        // address the root.
        if (withoutTrailingSlashes(relative).isEmpty()) {
            *why = QCoreApplication::translate("Brelo::DeleteJob", "The request names no file or folder");
            return QUrl();
        }
        if (!account) {
            *why = QCoreApplication::translate("Brelo::DeleteJob", "The request has no account");
            return QUrl();
        }
        target = Utility::concatUrlPath(account->davUrl(), relative);
        if (!target.isValid()) {
            *why = QCoreApplication::translate("Brelo::DeleteJob", "The server address of the request is not valid");
            return QUrl();
        }
    }

    // Checked in decoded form, so that "%2e%2e" is recognised as "..".
    const QString decoded = target.path(QUrl::FullyDecoded);
    if (hasDotSegment(decoded)) {
        *why = QCoreApplication::translate("Brelo::DeleteJob", "The request path contains \".\" or \"..\"");
        return QUrl();
    }
    if (account) {
        const QString root = withoutTrailingSlashes(account->davUrl().path(QUrl::FullyDecoded));
        // Slashes at the end are cut on both sides, so ".../files/" and ".../files" count as the
        // same root. The origin is compared too, since an equal path on another host is not this
        // root.
        if (isSameOrigin(target, account->url()) && withoutTrailingSlashes(decoded) == root) {
            *why = QCoreApplication::translate("Brelo::DeleteJob", "The request would address the root folder");
            return QUrl();
        }
    }
    return target;
}

QNetworkReply *takeFinishedReply(
    PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError *error, int *httpStatus)
{
    // Done before the reply is looked at, so the job leaves the list even when there is no reply.
    itemJob->propagator()->_activeJobList.removeOne(itemJob);
    Q_ASSERT(job);
    QNetworkReply *reply = job ? job->reply() : nullptr;
    // *error and *httpStatus stay unwritten here; callers must test the returned pointer first.
    if (!reply)
        return nullptr;
    *error = reply->error();
    *httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    itemJob->_item->_httpErrorCode = quint16(*httpStatus);
    return reply;
}

void doneWithReplyError(
    PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError error, int httpStatus)
{
    // The flag is passed by address so that the classification can also request another run.
    const SyncFileItem::Status status
        = classifyReplyError(error, httpStatus, &itemJob->propagator()->_anotherSyncNeeded);
    itemJob->done(status, job->errorString());
}

void abortRequestOf(PropagatorJob *job, AbstractNetworkJob *networkJob, PropagatorJob::AbortType type)
{
    if (networkJob && networkJob->reply())
        networkJob->reply()->abort();
    // Sent even when no reply was running, because a deferred abort waits for this signal.
    if (type == PropagatorJob::Deferred)
        emit job->abortFinished();
}

}
