#include "propagateremotemove.h"

#include "account.h"
#include "encryptedfolderqueue.h"
#include "encryptedmetadataedit.h"
#include "foldermetadata.h"
#include "propagateremotedelete.h"
#include "propagatorjobs.h"
#include "remotejobhelpers.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QDir>
#include <QFileInfo>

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
    if (!target.isEmpty()
        && (!_destination.startsWith(QLatin1Char('/')) || QDir::cleanPath(_destination) == QLatin1String("/")))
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
    return QDir::cleanPath(
        account->url().path(QUrl::FullyDecoded) + QLatin1Char('/') + account->davPath() + remoteFolder + path);
}

void PropagateRemoteMove::start()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadAcquire())
        return;

    qCDebug(lcPropagateRemoteMove) << _item->_file << _item->renameTarget();
    if (_item->_file == _item->renameTarget()) {
        finalize();
        return;
    }

    if (p->account()->capabilities().clientSideEncryptionAvaliable() || !_item->encryptedFileName().isEmpty()) {
        startEncryptionAware();
        return;
    }
    startMove();
}

void PropagateRemoteMove::startEncryptionAware()
{
    VerdanePropagator *p = propagator();
    const QString sourceDir = QFileInfo(_item->_file).path();
    const QString targetDir = QFileInfo(_item->renameTarget()).path();
    const auto refuse = [this]() {
        // A plain MOVE would put plain text into an encrypted folder, or leave an encrypted
        // body without its metadata; nothing is moved on the server.
        done(SyncFileItem::ItemFailure,
            tr("%1 cannot be moved to %2: moving files into or out of an end-to-end encrypted folder is not "
               "supported. Copy the file instead.")
                .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(_item->renameTarget())));
    };
    if (!_item->encryptedFileName().isEmpty()) {
        if (sourceDir != targetDir || _item->isDirectory()) {
            refuse();
            return;
        }
        // Within its folder an encrypted file keeps its server name; only its entry changes.
        const QString serverName
            = _item->encryptedFileName().mid(_item->encryptedFileName().lastIndexOf(QLatin1Char('/')) + 1);
        const QString newName = QFileInfo(_item->renameTarget()).fileName();
        auto *edit = new EncryptedMetadataEdit(
            p, EncryptedFolderQueue::folderPath(p->_remoteFolder, _item->_file),
            [serverName, newName](FolderMetadata &metadata) {
                EncryptedFile renamed;
                bool found = false;
                for (const EncryptedFile &f : metadata.files()) {
                    if (f.encryptedFilename == serverName) {
                        renamed = f;
                        found = true;
                    } else if (f.originalFilename == newName) {
                        return EncryptedMetadataEdit::Refused; // the target's entry would go
                    }
                }
                if (!found || !FolderMetadata::isSafePlainName(newName))
                    return EncryptedMetadataEdit::Refused;
                metadata.removeEncryptedFileNamed(serverName);
                renamed.originalFilename = newName;
                metadata.addEncryptedFile(renamed);
                return EncryptedMetadataEdit::Changed;
            },
            this);
        connect(edit, &EncryptedMetadataEdit::finished, this, [this](bool ok) {
            if (!ok) {
                done(SyncFileItem::ItemFailure,
                    tr("The metadata of the end-to-end encrypted folder of %1 could not be updated for its new name.")
                        .arg(QDir::toNativeSeparators(_item->_file)));
                return;
            }
            finalize();
        });
        edit->start();
        return;
    }
    if (sourceDir == targetDir) {
        startMove();
        return;
    }
    // A plain item may only go where the server says plainly that nothing is encrypted.
    const QString folder = EncryptedFolderQueue::folderPath(p->_remoteFolder, _item->renameTarget());
    EncryptedFolderQueue::askIsEncrypted(
        p, folder, this,
        [this, refuse](bool encrypted) {
            if (encrypted)
                refuse();
            else
                startMove();
        },
        [this](int status) {
            done(SyncFileItem::ItemFailure,
                tr("%1 was not moved: the server did not say whether its new folder is end-to-end encrypted (%2).")
                    .arg(QDir::toNativeSeparators(_item->_file))
                    .arg(status));
        });
}

void PropagateRemoteMove::startMove()
{
    VerdanePropagator *p = propagator();
    // Empty names would address the sync folder itself.
    const QString source = _item->_file.isEmpty() ? QString() : p->_remoteFolder + _item->_file;
    const QString destination = _item->renameTarget().isEmpty()
        ? QString()
        : serverPath(p->account(), p->_remoteFolder, _item->renameTarget());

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
                    .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(_item->renameTarget())));
            return;
        }
        doneWithReplyError(this, _job, err, httpStatus);
        return;
    }

    _item->setResponseTimeStamp(_job->responseTimestamp());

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

    SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(p->getFilePath(_item->renameTarget()));
    record._path = _item->renameTarget().toUtf8();
    if (!oldRecord._path.isEmpty()) {
        record._checksumHeader = oldRecord._checksumHeader;
        if (record._fileSize != oldRecord._fileSize) {
            qCWarning(lcPropagateRemoteMove)
                << "File sizes differ on server vs sync journal: " << record._fileSize << oldRecord._fileSize;
            record._fileSize = oldRecord._fileSize;
        }
    }

    if (!p->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    if (_item->isDirectory() && !adjustSelectiveSync(p->_journal, _item->_file, _item->renameTarget())) {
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
