#include "propagateremotedelete.h"

#include "account.h"
#include "propagateremotedeleteencrypted.h"
#include "propagatorjobs.h"
#include "remotejobhelpers.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QDir>

namespace Brelo {

Q_LOGGING_CATEGORY(lcDeleteJob, "pellarin.sync.networkjob.delete", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "pellarin.sync.propagator.remotedelete", QtInfoMsg)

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
        finishUnsentLater(this);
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
    if (_item->encryptedFileName().isEmpty()) {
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
        createDeleteJob(_item->encryptedFileName());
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

    _item->setResponseTimeStamp(_job->responseTimestamp());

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
