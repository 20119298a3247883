/*
 * Carries out sync items on the local disk: removing or trashing an entry, creating a folder,
 * renaming. Each start() gives up early on an abort, guards against name clashes, changes the
 * disk, then updates and commits the journal, and only after that reports success through done().
 * The disk comes before the journal, so a failed disk step leaves the item's own record in place.
 * Disk paths come from the item's current path, while existing records are looked up through
 * journalPathOf(), because the two differ below a renamed folder.
 */
#include "propagatorjobs.h"

#include "filesystem.h"
#include "propagateremotemove.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPropagateLocalRemove, "pellarin.sync.propagator.localremove", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalMkdir, "pellarin.sync.propagator.localmkdir", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalRename, "pellarin.sync.propagator.localrename", QtInfoMsg)

QString journalPathOf(const SyncFileItem &item)
{
    // When folder A was renamed to B, the engine rewrites the item A/x to B/x but leaves
    // _originalFile at A/x, which is still the journal's key. An item without _originalFile uses
    // its current path.
    return item._originalFile.isEmpty() ? item._file : item._originalFile;
}

// Works depth first, one folder level per call, and returns true only when the folder itself is
// gone too. start() passes an empty path for the item's folder; each nested call appends a slash
// and a name, so item docs with relative "/sub" handles docs/sub. A failed entry does not end the
// loop: the remaining entries are still tried, and the error texts collect in _error.
bool PropagateLocalRemove::removeRecursively(const QString &relative)
{
    VerdanePropagator *p = propagator();
    const QString absolute = p->_localDir + _item->_file + relative;
    const QString recordBase = journalPathOf(*_item);

    // Hidden and system entries must be listed as well, since rmdir() below removes only an empty
    // folder.
    QDirIterator it(absolute, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Entries removed so far; their records go only if something further on stays.
    QVector<QPair<QString, bool>> removed;
    bool success = true;

    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        // Symbolic links and junctions count as files, so the link itself is removed and the loop
        // never descends into its target, which may lie outside the sync folder.
        const bool isDir = fi.isDir() && !fi.isSymLink() && !FileSystem::isJunction(path);
        bool ok;
        if (isDir) {
            ok = removeRecursively(relative + QLatin1Char('/') + fi.fileName());
        } else {
            QString reason;
            ok = FileSystem::remove(path, &reason);
            if (!ok) {
                _error += tr("Error removing '%1': %2;").arg(QDir::toNativeSeparators(path), reason) + QLatin1Char(' ');
                qCWarning(lcPropagateLocalRemove) << "Error removing " << path << ':' << reason;
            }
        }
        // The first failure at this level settles the records held back so far. With a, b and c
        // where b fails, the record of a is deleted here, that of b stays, and that of c goes
        // further down as soon as c is removed. Without any failure nothing is deleted here,
        // because start() drops the records with one call for the whole folder.
        if (success && !ok) {
            for (const auto &entry : qAsConst(removed))
                p->_journal->deleteFileRecord(recordBase + relative + QLatin1Char('/') + entry.first, entry.second);
            removed.clear();
            success = false;
        }
        if (success)
            removed.append(qMakePair(fi.fileName(), isDir));
        if (!success && ok)
            p->_journal->deleteFileRecord(recordBase + relative + QLatin1Char('/') + fi.fileName(), isDir);
    }

    if (success) {
        if (!QDir().rmdir(absolute)) {
            _error += tr("Could not remove folder '%1'").arg(QDir::toNativeSeparators(absolute)) + QLatin1Char(' ');
            qCWarning(lcPropagateLocalRemove) << "Error removing folder" << absolute;
            return false;
        }
    }
    return success;
}

void PropagateLocalRemove::start()
{
    VerdanePropagator *p = propagator();
    _moveToTrash = p->syncOptions()._moveFilesToTrash;
    if (p->_abortRequested.loadAcquire())
        return;

    const QString filename = p->_localDir + _item->_file;
    qCDebug(lcPropagateLocalRemove) << filename;

    // Where the file system ignores case, this path could reach an entry whose name differs only
    // in case, so nothing is removed.
    if (p->localFileNameClash(_item->_file)) {
        done(SyncFileItem::ItemFailure,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)));
        return;
    }

    // The decision to remove was made from what discovery saw; a file written to since then
    // holds data the server never had, so it stays and the next run looks at it again.
    if (!_item->isDirectory() && _item->_modtime != 0 && FileSystem::fileExists(filename)
        && !QFileInfo(filename).isDir()
        && !FileSystem::verifyFileUnchanged(filename, qint64(_item->_size), time_t(_item->_modtime))) {
        // SyncEngine::slotFinished() reads this flag and asks for a follow-up run soon, unless one
        // is already planned.
        p->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftFailure,
            tr("The file %1 changed since it was last checked and was not removed")
                .arg(QDir::toNativeSeparators(filename)));
        return;
    }

    QString reason;
    if (_moveToTrash) {
        // An entry that is already missing is no error in any of the three branches: the goal is
        // reached and only the record remains to be dropped.
        if (QDir(filename).exists() || FileSystem::fileExists(filename)) {
            if (!FileSystem::moveToTrash(filename, &reason)) {
                done(SyncFileItem::ItemFailure, reason);
                return;
            }
        }
    } else if (_item->isDirectory()) {
        if (QDir(filename).exists() && !removeRecursively(QString())) {
            done(SyncFileItem::ItemFailure, _error);
            return;
        }
    } else {
        if (FileSystem::fileExists(filename) && !FileSystem::remove(filename, &reason)) {
            done(SyncFileItem::ItemFailure, reason);
            return;
        }
    }

    p->reportProgress(*_item, 0);
    const QString recordPath = journalPathOf(*_item);
    // The entry has left the disk by now, so a record that cannot be deleted would describe
    // something that no longer exists; hence the fatal status rather than an item failure.
    if (!p->_journal->deleteFileRecord(recordPath, _item->isDirectory())) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    if (!commitJournalOrFail(QStringLiteral("Local remove")))
        return;
    done(SyncFileItem::Succeeded);
}

void PropagateLocalMkdir::start()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadAcquire())
        return;

    const QString target = QDir::toNativeSeparators(QDir(p->getFilePath(_item->_file)).path());

    const QFileInfo fi(target);
    // A file in the way is deleted for a type change or set aside as a conflict. In the remaining
    // case it stays, and mkpath() below fails on it.
    if (fi.exists() && fi.isFile()) {
        if (_deleteExistingFile) {
            QString reason;
            if (!FileSystem::remove(target, &reason)) {
                done(SyncFileItem::ItemFailure, tr("could not delete file %1, error: %2").arg(target, reason));
                return;
            }
        } else if (_item->_instruction == INST_CONFLICT) {
            QString error;
            if (!p->createConflict(_item, _associatedComposite, &error)) {
                done(SyncFileItem::SoftFailure, error);
                return;
            }
        }
    }

    // With Docs on disk and docs to be created, such a file system would treat both as one folder
    // and mkpath() would report success without creating anything.
    if (Utility::fsCasePreserving() && p->localFileNameClash(_item->_file)) {
        qCWarning(lcPropagateLocalMkdir) << "New folder to create locally already exists with different case:"
                                         << _item->_file;
        done(SyncFileItem::ItemFailure, tr("Attention, possible case sensitivity clash with %1").arg(target));
        return;
    }

    // Announced before the change, so that the engine's wasFileTouched() already knows the path
    // when a notification about it arrives.
    emit p->touchedFile(target);
    if (!QDir(p->_localDir).mkpath(_item->_file)) {
        done(SyncFileItem::ItemFailure, tr("could not create folder %1").arg(target));
        return;
    }

    SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(target);
    // This job creates only the folder, not its contents, so the record must not carry the
    // server's ETag as if the folder were up to date.
    record._etag = "_invalid_";
    if (!p->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }
    if (!commitJournalOrFail(QStringLiteral("localMkdir")))
        return;
    done(_item->_instruction == INST_CONFLICT ? SyncFileItem::Conflicted : SyncFileItem::Succeeded);
}

void PropagateLocalRename::start()
{
    VerdanePropagator *p = propagator();
    if (p->_abortRequested.loadAcquire())
        return;

    const QString existing = p->getFilePath(_item->_file);
    const QString target = p->getFilePath(_item->renameTarget());

    // Both paths are equal when a renamed parent already carried the entry along: with A renamed
    // to B, item A/x with target B/x has had its path rewritten to B/x. Then only the journal has
    // work left.
    if (_item->_file != _item->renameTarget()) {
        p->reportProgress(*_item, 0);
        qCDebug(lcPropagateLocalRename) << "MOVE " + existing + " => " + target;

        // A change of case alone, such as Foo to foo, skips the clash check, which could otherwise
        // take the entry itself for the clash.
        if (QString::compare(_item->_file, _item->renameTarget(), Qt::CaseInsensitive) != 0
            && p->localFileNameClash(_item->renameTarget())) {
            done(SyncFileItem::ItemFailure,
                tr("File %1 can not be renamed to %2 because of a local file name clash")
                    .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(_item->renameTarget())));
            return;
        }

        emit p->touchedFile(existing);
        emit p->touchedFile(target);
        QString reason;
        if (!FileSystem::rename(existing, target, &reason)) {
            done(SyncFileItem::ItemFailure, reason);
            return;
        }
    }

    const QString recordPath = journalPathOf(*_item);
    SyncJournalFileRecord oldRecord;
    // Read before the deletion: renaming leaves the content alone, so the old checksum is carried
    // over to the new record.
    p->_journal->getFileRecord(recordPath, &oldRecord);
    p->_journal->deleteFileRecord(recordPath);

    const QString oldFile = _item->_file;
    // recordPath and oldFile must be taken before this assignment, which makes the item, and
    // whatever done() reports, use the new path.
    _item->_file = _item->renameTarget();

    SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(target);
    record._path = _item->renameTarget().toUtf8();
    if (!oldRecord._path.isEmpty())
        record._checksumHeader = oldRecord._checksumHeader;

    // Only a file's new record is written in this method; a folder hands its old and new path to
    // adjustSelectiveSync() instead.
    if (_item->isDirectory()) {
        if (!PropagateRemoteMove::adjustSelectiveSync(p->_journal, oldFile, _item->renameTarget())) {
            done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
            return;
        }
    } else if (!p->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
        return;
    }

    if (!commitJournalOrFail(QStringLiteral("localRename")))
        return;
    done(SyncFileItem::Succeeded);
}

}
