#include "propagateremotemove.h"

#include "account.h"
#include "propagateremotedelete.h"
#include "propagatorjobs.h"
#include "remotejobhelpers.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QDir>

namespace Brelo {

Q_LOGGING_CATEGORY(lcMoveJob, "pellarin.sync.networkjob.move", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "pellarin.sync.propagator.remotemove", QtInfoMsg)

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{
}

MoveJob::MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _destination(destination)
    , _url(url.isEmpty() ? QUrl(QStringLiteral("invalid:")) : url)
    , _extraHeaders(extraHeaders)
{
}

QByteArray MoveJob::encodedDestination(const QString &destination)
{
    return QUrl::toPercentEncoding(destination, "/");
}

void MoveJob::start()
{
    const QUrl target = destructiveRequestUrl(account(), path(), _url, &_refusal);
    if (!target.isEmpty() && (!_destination.startsWith(QLatin1Char('/')) || QDir::cleanPath(_destination) == QLatin1String("/")))
        _refusal = tr("The destination of the move is not a valid server path");
    if (target.isEmpty() || !_refusal.isEmpty()) {
        qCWarning(lcPropagateRemoteMove) << "MOVE not sent:" << _refusal << "path" << path() << "url" << _url
                                         << "destination" << _destination;
        finishUnsentLater(this);
        return;
    }

    QNetworkRequest req;
    req.setRawHeader("Destination", encodedDestination(_destination));
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    QNetworkReply *r = sendRequest("MOVE", target, req);
    if (r && r->error() != QNetworkReply::NoError)
        qCWarning(lcPropagateRemoteMove) << " Network error: " << r->errorString();
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << (reply() ? reply()->request().url() : QUrl()) << "FINISHED WITH STATUS"
                      << replyStatusString();
    emit finishedSignal();
    return true;
}

QString PropagateRemoteMove::serverPath(const AccountPtr &account, const QString &remoteFolder, const QString &path)
{
    return QDir::cleanPath(account->url().path(QUrl::FullyDecoded) + QLatin1Char('/') + account->davPath()
        + remoteFolder + path);
}

void PropagateRemoteMove::start()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadAcquire())
        return;

    qCDebug(lcPropagateRemoteMove) << _item->_file << _item->_renameTarget;
    if (_item->_file == _item->_renameTarget) {
        finalize();
        return;
    }

    // Empty names would address the sync folder itself.
    const QString source = _item->_file.isEmpty() ? QString() : p->_remoteFolder + _item->_file;
    const QString destination = _item->_renameTarget.isEmpty()
        ? QString()
        : serverPath(p->account(), p->_remoteFolder, _item->_renameTarget);

    _job = new MoveJob(p->account(), source, destination, this);
    // A rename never replaces what already stands at the target on the server.
    _job->setExtraHeaders({ { QByteArrayLiteral("Overwrite"), QByteArrayLiteral("F") } });
    connect(_job.data(), &MoveJob::finishedSignal, this, &PropagateRemoteMove::slotMoveJobFinished);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    abortRequestOf(this, _job, abortType);
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    VerdanePropagator *p = propagator();
    QNetworkReply::NetworkError err = QNetworkReply::NoError;
    int httpStatus = 0;
    QNetworkReply *reply = takeFinishedReply(this, _job, &err, &httpStatus);
    if (!reply) {
        done(SyncFileItem::ItemFailure, _job->refusalReason());
        return;
    }

    if (err != QNetworkReply::NoError) {
        if (httpStatus == 412) {
            // "Overwrite: F" refused: the target exists on the server. Both entries stay as
            // they are; the next run sees them and settles it as a conflict.
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftFailure,
                tr("Could not rename %1 to %2: an item of that name already exists on the server")
                    .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(_item->_renameTarget)));
            return;
        }
        doneWithReplyError(this, _job, err, httpStatus);
        return;
    }

    _item->_responseTimeStamp = _job->responseTimestamp();

    if (httpStatus != 201) {
        done(SyncFileItem::ItemFailure,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(httpStatus)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }
    finalize();
}

void PropagateRemoteMove::finalize()
{
    VerdanePropagator *p = propagator();
    const QString recordPath = journalPathOf(*_item);
    SyncJournalFileRecord oldRecord;
    p->_journal->getFileRecord(recordPath, &oldRecord);
    p->_journal->deleteFileRecord(recordPath);

    SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(p->getFilePath(_item->_renameTarget));
    record._path = _item->_renameTarget.toUtf8();
    if (!oldRecord._path.isEmpty()) {
        record._checksumHeader = oldRecord._checksumHeader;
        if (record._fileSize != oldRecord._fileSize) {
            qCWarning(lcPropagateRemoteMove) << "File sizes differ on server vs sync journal: " << record._fileSize
                                             << oldRecord._fileSize;
            record._fileSize = oldRecord._fileSize;
        }
    }

    if (!p->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    if (_item->isDirectory() && !adjustSelectiveSync(p->_journal, _item->_file, _item->_renameTarget)) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }

    if (!commitJournalOrFail(QStringLiteral("Remote Rename")))
        return;
    done(SyncFileItem::Succeeded);
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_)
{
    bool ok = false;
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return false;

    Q_ASSERT(!from_.endsWith(QLatin1Char('/')));
    Q_ASSERT(!to_.endsWith(QLatin1Char('/')));
    const QString from = from_ + QLatin1Char('/');
    const QString to = to_ + QLatin1Char('/');

    bool changed = false;
    for (auto &entry : list) {
        if (entry.startsWith(from)) {
            entry.replace(0, from.size(), to);
            changed = true;
        }
    }
    if (changed)
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, list);
    return true;
}

}
