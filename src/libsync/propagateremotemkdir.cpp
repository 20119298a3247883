#include "propagateremotemkdir.h"

#include "account.h"
#include "encryptedfolderqueue.h"
#include "faldraconstants.h"
#include "networkjobs.h"
#include "propagateremotedelete.h"
#include "remotejobhelpers.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QDir>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "pellarin.sync.propagator.remotemkdir", QtInfoMsg)

void PropagateRemoteMkdir::start()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadAcquire())
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->_file;
    if (p->account()->capabilities().clientSideEncryptionAvaliable()) {
        // Folders inside an encrypted folder are not encrypted by this client: their names, and
        // the files put into them, would reach the server in plain text.
        EncryptedFolderQueue::askIsEncrypted(
            p, EncryptedFolderQueue::folderPath(p->_remoteFolder, _item->_file), this,
            [this](bool encrypted) {
                if (!encrypted) {
                    startAfterEncryptionCheck();
                    return;
                }
                done(SyncFileItem::ItemFailure,
                    tr("The folder %1 is not created on the server: folders inside an end-to-end encrypted folder "
                       "are not supported.")
                        .arg(QDir::toNativeSeparators(_item->_file)));
            },
            [this](int status) {
                done(SyncFileItem::ItemFailure,
                    tr("The folder %1 is not created: the server did not say whether its parent is end-to-end "
                       "encrypted (%2).")
                        .arg(QDir::toNativeSeparators(_item->_file))
                        .arg(status));
            });
        return;
    }
    startAfterEncryptionCheck();
}

void PropagateRemoteMkdir::startAfterEncryptionCheck()
{
    VerdanePropagator *p = propagator();
    p->_activeJobList.append(this);

    if (!_deleteExisting) {
        slotStartMkcolJob();
        return;
    }

    // Whatever the DELETE answers, the MKCOL decides: a 404 for an empty path is fine. A path
    // that cannot be addressed safely is refused by the job and the MKCOL fails on its own.
    auto *job = new DeleteJob(p->account(), _item->_file.isEmpty() ? QString() : p->_remoteFolder + _item->_file, this);
    _job = job;
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteMkdir::slotStartMkcolJob);
    job->start();
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadAcquire())
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->_file;
    auto *job = new MkColJob(p->account(), p->_remoteFolder + _item->_file, this);
    _job = job;
    connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this,
        &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    VerdanePropagator *p = propagator();
    QNetworkReply::NetworkError err = QNetworkReply::NoError;
    int httpStatus = 0;
    QNetworkReply *reply = takeFinishedReply(this, _job, &err, &httpStatus);
    if (!reply) {
        done(SyncFileItem::ItemFailure, _job->errorString());
        return;
    }

    if (httpStatus != 405) {
        if (err != QNetworkReply::NoError) {
            doneWithReplyError(this, _job, err, httpStatus);
            return;
        }
        if (httpStatus != 201) {
            done(SyncFileItem::ItemFailure,
                tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                    .arg(httpStatus)
                    .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
            return;
        }
    }

    _item->setResponseTimeStamp(_job->responseTimestamp());
    _item->setFileId(reply->rawHeader("Velk-FileId"));

    if (!_item->fileId().isEmpty()) {
        success();
        return;
    }

    // No file id in the reply: ask for it.
    p->_activeJobList.append(this);
    auto *propfind = new PropfindJob(_job->account(), _job->path(), this);
    propfind->setProperties({ "getetag", QByteArray(kPrivateDavNamespace) + ":id" });
    connect(propfind, &PropfindJob::result, this, &PropagateRemoteMkdir::propfindResult);
    connect(propfind, &PropfindJob::finishedWithError, this, &PropagateRemoteMkdir::propfindError);
    propfind->start();
    _job = propfind;
}

void PropagateRemoteMkdir::propfindResult(const QVariantMap &result)
{
    propagator()->_activeJobList.removeOne(this);
    if (result.contains(QStringLiteral("getetag")))
        _item->setEtag(result.value(QStringLiteral("getetag")).toByteArray());
    if (result.contains(QStringLiteral("id")))
        _item->setFileId(result.value(QStringLiteral("id")).toByteArray());
    success();
}

void PropagateRemoteMkdir::propfindError()
{
    // The folder exists but without its file id no record may be written: a soft error, and the
    // next run's discovery reads the id.
    VerdanePropagator *p = propagator();
    p->_activeJobList.removeOne(this);
    p->_anotherSyncNeeded = true;
    done(SyncFileItem::SoftFailure,
        tr("The folder was created on the server, but its file id could not be read: %1")
            .arg(_job ? _job->errorString() : QString()));
}

void PropagateRemoteMkdir::success()
{
    VerdanePropagator *p = propagator();
    const SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(p->_localDir + _item->destination());
    if (!p->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    if (!commitJournalOrFail(QStringLiteral("Remote Mkdir")))
        return;
    done(SyncFileItem::Succeeded);
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    abortRequestOf(this, _job, abortType);
}

}
