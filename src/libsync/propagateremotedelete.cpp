#include "propagateremotedelete.h"

#include "account.h"
#include "propagateremotedeleteencrypted.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace Brelo {

Q_LOGGING_CATEGORY(lcDeleteJob, "pellarin.sync.networkjob.delete", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "pellarin.sync.propagator.remotedelete", QtInfoMsg)

namespace {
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

    const QString decoded = target.path(QUrl::FullyDecoded);
    if (hasDotSegment(decoded)) {
        *why = QCoreApplication::translate("Brelo::DeleteJob", "The request path contains \".\" or \"..\"");
        return QUrl();
    }
    if (account) {
        const QString root = withoutTrailingSlashes(account->davUrl().path(QUrl::FullyDecoded));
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
    itemJob->propagator()->_activeJobList.removeOne(itemJob);
    Q_ASSERT(job);
    QNetworkReply *reply = job ? job->reply() : nullptr;
    if (!reply)
        return nullptr;
    *error = reply->error();
    *httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    itemJob->_item->_httpErrorCode = quint16(*httpStatus);
    return reply;
}

void doneWithReplyError(PropagateItemJob *itemJob, AbstractNetworkJob *job, QNetworkReply::NetworkError error, int httpStatus)
{
    const SyncFileItem::Status status =
        classifyReplyError(error, httpStatus, &itemJob->propagator()->_anotherSyncNeeded);
    itemJob->done(status, job->errorString());
}

void abortRequestOf(PropagatorJob *job, AbstractNetworkJob *networkJob, PropagatorJob::AbortType type)
{
    if (networkJob && networkJob->reply())
        networkJob->reply()->abort();
    if (type == PropagatorJob::Deferred)
        emit job->abortFinished();
}

DeleteJob::DeleteJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

DeleteJob::DeleteJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
    // An empty URL would otherwise fall back to the (empty) path.
    if (url.isEmpty())
        _url = QUrl(QStringLiteral("invalid:"));
}

void DeleteJob::start()
{
    const QUrl target = destructiveRequestUrl(account(), path(), _url, &_refusal);
    if (target.isEmpty()) {
        qCWarning(lcDeleteJob) << "DELETE not sent:" << _refusal << "path" << path() << "url" << _url;
        QTimer::singleShot(0, this, [this] {
            emit finishedSignal();
            deleteLater();
        });
        return;
    }

    QNetworkReply *r = sendRequest("DELETE", target, QNetworkRequest());
    if (r && r->error() != QNetworkReply::NoError)
        qCWarning(lcDeleteJob) << " Network error: " << r->errorString();
    AbstractNetworkJob::start();
}

bool DeleteJob::finished()
{
    qCInfo(lcDeleteJob) << "DELETE of" << (reply() ? reply()->request().url() : QUrl()) << "FINISHED WITH STATUS"
                        << replyStatusString();
    emit finishedSignal();
    return true;
}

void PropagateRemoteDelete::start()
{
    if (propagator()->_abortRequested.loadAcquire())
        return;
    if (_item->_encryptedFileName.isEmpty()) {
        createDeleteJob(_item->_file);
        return;
    }
    auto *helper = new PropagateRemoteDeleteEncrypted(propagator(), _item, this);
    connect(helper, &PropagateRemoteDeleteEncrypted::finished, this, [this](bool success) {
        if (!success) {
            // Deleting the body while the metadata still names it would leave an entry without
            // a file; the next run tries again.
            done(SyncFileItem::ItemFailure,
                tr("The file %1 could not be removed from the metadata of its end-to-end encrypted folder.")
                    .arg(QDir::toNativeSeparators(_item->_file)));
            return;
        }
        createDeleteJob(_item->_encryptedFileName);
    });
    helper->start();
}

void PropagateRemoteDelete::createDeleteJob(const QString &name)
{
    VerdanePropagator *p = propagator();
    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->_file << "remote" << name;

    // An empty name would address the sync folder itself.
    const QString path = name.isEmpty() ? QString() : p->_remoteFolder + name;
    _job = new DeleteJob(p->account(), path, this);
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    VerdanePropagator *p = propagator();
    QNetworkReply::NetworkError err = QNetworkReply::NoError;
    int httpStatus = 0;
    QNetworkReply *reply = takeFinishedReply(this, _job, &err, &httpStatus);
    if (!reply) {
        done(SyncFileItem::ItemFailure, _job->refusalReason());
        return;
    }

    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        doneWithReplyError(this, _job, err, httpStatus);
        return;
    }

    _item->_responseTimeStamp = _job->responseTimestamp();

    if (httpStatus != 204 && httpStatus != 404) {
        done(SyncFileItem::ItemFailure,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }

    if (!p->_journal->deleteFileRecord(journalPathOf(*_item), _item->isDirectory())) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    if (!commitJournalOrFail(QStringLiteral("Remote Remove")))
        return;
    done(SyncFileItem::Succeeded);
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    abortRequestOf(this, _job, abortType);
}

}
