// The engine's permission checks: what the server's permissions allow of each item before
// propagation, and what is restored or refused where they do not.

#include "syncengine.h"

#include "asserts.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

namespace Brelo {

namespace {

    // The folder holding path, "" (the root) when there is no "/" after the first character.
    QString parentFolderOf(const QString &path)
    {
        // In "a/b/c.txt" the last slash is at index 3, which gives "a/b"; "c.txt" has none, so -1
        // gives the root.
        const int slashPos = path.lastIndexOf(QLatin1Char('/'));
        return slashPos <= 0 ? QString() : path.left(slashPos);
    }

}

// ---------------------------------------------------------------------------------------------
// Remote permission checks

RemotePermissions SyncEngine::getPermissions(const QString &file) const
{
    // Read once per process, on the first call. Unset, zero or a value that is not a number leaves
    // the test branch off.
    static const bool isTest = qEnvironmentVariableIntValue("VERDANE_TEST_PERMISSIONS");
    if (isTest) {
        // Lets a test put the permissions into the name itself: "docs/a_PERM_WD_.txt" gives "WD".
        // A name without the marker falls through to the real lookup.
        static const QRegularExpression rx(QStringLiteral("_PERM_([^_]*)_[^/]*$"));
        const QRegularExpressionMatch m = rx.match(file);
        if (m.hasMatch())
            return RemotePermissions(m.captured(1));
    }

    // The lookups below read the remote tree of the current run, so this must be called while the
    // trees are still held.
    ASSERT(_trevl_ctx->treesAvailable());
    if (file.isEmpty())
        return _trevl_ctx->remote_root_permissions;

    // A path without a remote record gives null permissions, which checkForPermission takes as
    // unknown and lets pass.
    const trevl_file_stat_t *rec = _trevl_ctx->remoteTreeRecord(file.toUtf8());
    return rec ? rec->remote_perm : RemotePermissions();
}

// Turns downward removals and renames into errors where the server still has the body under the
// mangled name kept in the journal. Left as they are, they would delete the local file or give it
// the server's name.
void SyncEngine::keepFilesWithUnreadableEncryptedNames(SyncFileItemVector &syncItems)
{
    for (const SyncFileItemPtr &item : syncItems) {
        const bool removal = item->_instruction == INST_REMOVE;
        const bool rename = item->_instruction == INST_RENAME;
        if ((!removal && !rename) || item->_direction != SyncFileItem::Down)
            continue;
        SyncJournalFileRecord record;
        // Without a mangled name in the journal there is no server name to compare with, so the
        // item keeps its instruction.
        if (!_journal->getFileRecord(item->_file, &record) || record._e2eMangledName.isEmpty())
            continue;
        // The server still holds the body under its encrypted name; only the metadata no longer
        // gives it a plain name this client accepts. That is neither a removal nor a rename to
        // the server's random name.
        const QByteArray serverName = record._e2eMangledName;
        // A removal is stopped when the remote tree has an entry under the mangled name, a rename
        // when its target is exactly that name. A rename to another target goes ahead.
        const bool bodyThere = removal ? _trevl_ctx->remoteTreeRecord(serverName) != nullptr
                                       : item->renameTarget().toUtf8() == serverName;
        if (!bodyThere)
            continue;
        qCWarning(lcEngine) << "Keeping" << item->_file << ": its encrypted name has no usable plain name";
        // An INST_ERROR item gives the propagator no work (see needsPropagation), and that is what
        // leaves the local file in place.
        item->setOutcome(INST_ERROR, SyncFileItem::ItemFailure,
            tr("%1 is kept: the metadata of its end-to-end encrypted folder no longer gives it a usable name.")
                .arg(QDir::toNativeSeparators(item->_file)));
    }
}

// Goes through the upward items once and rewrites those that may not be sent into ignores, errors
// or restorations from the server. The items must be sorted by operator<, so that a folder's
// contents follow it directly. A decision on a folder is applied to the items after it that share
// its prefix, and the iterator is moved on to the last of them so that the outer loop does not
// judge them again.
void SyncEngine::checkForPermission(SyncFileItemVector &syncItems)
{
    bool selectiveListOk = false;
    QStringList selectiveSyncBlackList
        = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &selectiveListOk);
    // binary_search below compares in this same order; on an unsorted list it could miss an entry.
    std::sort(selectiveSyncBlackList.begin(), selectiveSyncBlackList.end());

    const QString blacklistText = tr("Ignored because of the \"choose what to sync\" blacklist");

    // A server file that this run replaces by a folder still has its record in the remote tree, but
    // the file's permissions say nothing about the folder that takes its place: entries going into
    // it are treated as going into a new folder, whose permissions are not known yet. Whether the
    // folder itself may be made is checked against its own parent.
    QSet<QString> foldersReplacingFiles;
    // Collected in a pass of its own, because the main loop rewrites instructions and a refused
    // folder would no longer show as a type change.
    for (const SyncFileItemPtr &item : qAsConst(syncItems)) {
        if (item->_direction == SyncFileItem::Up && item->_instruction == INST_TYPE_CHANGE && item->isDirectory())
            foldersReplacingFiles.insert(item->destination());
    }
    auto folderPermissions = [&](const QString &folder) {
        return foldersReplacingFiles.contains(folder) ? RemotePermissions() : getPermissions(folder);
    };

    for (auto it = syncItems.begin(); it != syncItems.end(); ++it) {
        // Items skipped here can still be changed by the inner loops below, when they lie under a
        // folder that is excluded or refused.
        if ((*it)->_direction != SyncFileItem::Up || !SyncFileItem::instructionChangesServer((*it)->_instruction))
            continue;

        // The slash keeps the prefix tests to real contents: "a/b/" matches "a/b/c" but not
        // "a/bc". Blacklist entries must end in a slash as well to be found. Built from the
        // destination, so a moved item is judged by where it goes.
        const QString path = (*it)->destination() + QLatin1Char('/');

        // An unreadable list counts as excluding everything: no upload into a folder the user left out.
        const bool excluded = !selectiveListOk
            || std::binary_search(selectiveSyncBlackList.cbegin(), selectiveSyncBlackList.cend(), path);
        if (excluded) {
            (*it)->setOutcome(INST_IGNORE, SyncFileItem::Ignored, blacklistText);
            if ((*it)->isDirectory()) {
                const auto itBase = it;
                // What lies below the excluded folder is ignored along with it, whatever its
                // direction, except for removals going down, which stay as they are.
                for (auto itNext = it + 1; itNext != syncItems.end() && (*itNext)->_file.startsWith(path); ++itNext) {
                    it = itNext;
                    if ((*it)->_direction == SyncFileItem::Down && (*it)->_instruction == INST_REMOVE) {
                        // A local deletion that follows the server: its folders must not stay ignored.
                        QString parentDir = (*it)->_file;
                        // Climbs from the removal towards the excluded folder. With path "a/" and
                        // a removal of "a/b/c/d", the folders "a/b/c" and "a/b" are switched to
                        // INST_METADATA; then "a" does not start with "a/" and the climb ends.
                        for (;;) {
                            const int slash = parentDir.lastIndexOf(QLatin1Char('/'));
                            parentDir = slash == -1 ? QStringLiteral(".") : parentDir.left(slash);
                            if (parentDir.isEmpty() || !parentDir.startsWith(path))
                                break;
                            SyncFileItem probe;
                            probe._file = parentDir;
                            // A parent sorts before its contents, so the range from the excluded
                            // folder up to the removal is enough. The probe needs just _file,
                            // since operator< compares destinations and without a rename target
                            // that is _file.
                            auto found = std::lower_bound(itBase, it, probe,
                                [](const SyncFileItemPtr &a, const SyncFileItem &b) { return *a < b; });
                            if (found == it || (*found)->destination() != parentDir)
                                break;
                            ASSERT((*found)->isDirectory());
                            // Such a folder was switched for an earlier removal or is itself a
                            // removal. Either way the folders above it were dealt with at that
                            // time.
                            if ((*found)->_instruction != INST_IGNORE)
                                break;
                            (*found)->_instruction = INST_METADATA;
                            (*found)->_status = SyncFileItem::Unset;
                            (*found)->setErrorString(QString());
                        }
                    } else {
                        (*it)->setOutcome(INST_IGNORE, SyncFileItem::Ignored, blacklistText);
                    }
                }
            }
            continue;
        }

        switch ((*it)->_instruction) {
        case INST_TYPE_CHANGE:
        case INST_NEW: {
            // The question is whether the parent accepts a new entry of this kind, so a file that
            // became a folder needs CanAddSubDirectories, just like a new folder.
            const RemotePermissions perms = folderPermissions(parentFolderOf((*it)->_file));
            if (perms.isNull())
                break; // unknown permissions never block
            if ((*it)->isDirectory() && !perms.hasPermission(RemotePermissions::CanAddSubDirectories)) {
                qCWarning(lcEngine) << "checkForPermission: ERROR" << (*it)->_file;
                (*it)->setOutcome(INST_ERROR, SyncFileItem::ItemFailure,
                    tr("Not allowed because you don't have permission to add subfolders to that folder"));
                // Contents cannot be sent into a folder that is not made, so they fail with it.
                // Matching by destination also takes in entries that were moved here from
                // elsewhere.
                for (auto itNext = it + 1; itNext != syncItems.end() && (*itNext)->destination().startsWith(path);
                     ++itNext) {
                    it = itNext;
                    if ((*it)->_instruction == INST_RENAME) {
                        // The next run sees a removal and a new entry instead of this move.
                        _journal->avoidRenamesOnNextSync((*it)->_file);
                        _anotherSyncNeeded = FollowUpSoon;
                        qCWarning(lcEngine)
                            << "Moving of " << (*it)->_file << " canceled because no permission to add parent folder";
                    }
                    (*it)->setOutcome(INST_ERROR, SyncFileItem::SoftFailure,
                        tr("Not allowed because you don't have permission to add parent folder"));
                }
            } else if (!(*it)->isDirectory() && !perms.hasPermission(RemotePermissions::CanAddFile)) {
                qCWarning(lcEngine) << "checkForPermission: ERROR" << (*it)->_file;
                (*it)->setOutcome(INST_ERROR, SyncFileItem::ItemFailure,
                    tr("Not allowed because you don't have permission to add files in that folder"));
            }
            break;
        }
        case INST_SYNC: {
            const RemotePermissions perms = getPermissions((*it)->_file);
            // The upload is turned into a download marked as a conflict, and the item takes its
            // time, size, id and ETag from the server's record if there is one. _size is unsigned,
            // so a negative size such as -1 is stored as 0 instead of wrapping to a huge number.
            if (!perms.isNull() && !perms.hasPermission(RemotePermissions::CanWrite)) {
                qCWarning(lcEngine) << "checkForPermission: RESTORING" << (*it)->_file;
                (*it)->_instruction = INST_CONFLICT;
                (*it)->_direction = SyncFileItem::Down;
                (*it)->_isRestoration = true;
                // The server copy is what gets written.
                if (const trevl_file_stat_t *rec = _trevl_ctx->remoteTreeRecord((*it)->_file.toUtf8())) {
                    (*it)->_modtime = rec->modtime;
                    (*it)->_size = rec->size < 0 ? 0 : static_cast<quint64>(rec->size);
                    (*it)->setFileId(rec->file_id);
                    (*it)->setEtag(rec->etag);
                }
                (*it)->setErrorString(
                    tr("Not allowed to upload this file because it is read-only on the server, restoring"));
            }
            break;
        }
        case INST_REMOVE: {
            const RemotePermissions perms = getPermissions((*it)->_file);
            if (perms.isNull())
                break;
            if (!perms.hasPermission(RemotePermissions::CanDelete)) {
                // Turns the removal round: as a new entry going down, it is fetched from the
                // server again.
                const auto restore = [](SyncFileItem &item) {
                    qCWarning(lcEngine) << "checkForPermission: RESTORING" << item._file;
                    item._instruction = INST_NEW;
                    item._direction = SyncFileItem::Down;
                    item._isRestoration = true;
                    item.setErrorString(tr("Not allowed to remove, restoring"));
                };
                restore(**it);
                if ((*it)->isDirectory()) {
                    // The contents come back with their folder, without a look at their own
                    // permissions. An entry with another instruction keeps it and is just logged.
                    for (auto itNext = it + 1; itNext != syncItems.end() && (*itNext)->_file.startsWith(path);
                         ++itNext) {
                        it = itNext;
                        if ((*it)->_instruction == INST_REMOVE) {
                            restore(**it);
                        } else {
                            qCWarning(lcEngine) << "non-removed job within a removed folder" << (*it)->_file
                                                << trevl_instruction_str((*it)->_instruction);
                        }
                    }
                }
            } else if (perms.hasPermission(RemotePermissions::IsShared) && (*it)->isDirectory()) {
                // Removing a shared folder unshares it: its content goes whatever its own permissions.
                if (it == syncItems.begin() || !path.startsWith((*(it - 1))->_file))
                    (*it)->setErrorString(tr("Local files and share folder removed."));
                // Moving the iterator past the contents keeps the outer loop from checking
                // CanDelete on them; one entry without it would otherwise be restored into a
                // folder that is going away.
                for (auto itNext = it + 1; itNext != syncItems.end() && (*itNext)->_file.startsWith(path); ++itNext)
                    it = itNext;
            }
            break;
        }
        case INST_RENAME: {
            const int slashPos = (*it)->renameTarget().lastIndexOf(QLatin1Char('/'));
            const QString parentDir = slashPos <= 0 ? QString() : (*it)->renameTarget().left(slashPos);
            const RemotePermissions destPerms = folderPermissions(parentDir);
            const RemotePermissions filePerms = getPermissions((*it)->_file);

            // True when the entry stays in its folder: "a/x" to "a/y" has the parent "a" and the
            // last slash at 1 on both sides. "a/x" to "y" is a move, since the slash positions are
            // 1 and -1.
            const bool isRename
                = (*it)->_file.startsWith(parentDir) && (*it)->_file.lastIndexOf(QLatin1Char('/')) == slashPos;

            bool destinationOK = true;
            // Renaming in place adds nothing to the folder, so the destination's permissions
            // matter for a real move alone. Files and folders need different ones.
            if (!isRename && !destPerms.isNull()) {
                destinationOK = (*it)->isDirectory() ? destPerms.hasPermission(RemotePermissions::CanAddSubDirectories)
                                                     : destPerms.hasPermission(RemotePermissions::CanAddFile);
            }
            bool sourceOK = true;
            // The entry's own permissions tell renaming and moving apart, so one may be allowed
            // where the other is refused.
            if (!filePerms.isNull()) {
                sourceOK = isRename ? filePerms.hasPermission(RemotePermissions::CanRename)
                                    : filePerms.hasPermission(RemotePermissions::CanMove);
            }

            if (!sourceOK || !destinationOK) {
                // When both sides refuse, the message names the source.
                const QString errorString = tr("Move not allowed because %1 is read-only")
                                                .arg(sourceOK ? tr("the destination") : tr("the source"));
                (*it)->setOutcome(INST_ERROR, SyncFileItem::ItemFailure, errorString);
                qCWarning(lcEngine) << "checkForPermission: ERROR MOVING" << (*it)->_file << errorString;

                // The next run sees a removal and a new entry instead.
                _journal->avoidRenamesOnNextSync((*it)->_file);
                _anotherSyncNeeded = FollowUpSoon;

                if ((*it)->isDirectory()) {
                    // Entries whose destination lies below the refused target would have no folder
                    // to arrive in, so they get the same error.
                    for (auto itNext = it + 1; itNext != syncItems.end() && (*itNext)->destination().startsWith(path);
                         ++itNext) {
                        it = itNext;
                        (*it)->setOutcome(INST_ERROR, SyncFileItem::ItemFailure, errorString);
                        qCWarning(lcEngine) << "checkForPermission: ERROR MOVING" << (*it)->_file;
                    }
                }
            }
            break;
        }
        default:
            break;
        }
    }
}

}
