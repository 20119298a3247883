/*
 * Keeps the file manager's badges in step with the sync engine. The engine's signals update three
 * stores: the count of pending work per path, the problems of the latest run, and the paths
 * touched since. fileStatus and resolveSyncAndErrorStatus work out a badge from them, and
 * fileStatusChanged announces it with the absolute path. The stores must be updated before a badge
 * is announced, because it is computed from their current content. A run goes from
 * slotAboutToPropagate, which counts the work, through slotItemCompleted, which takes it off, to
 * slotSyncFinished, which clears what is left.
 */
#include "syncfilestatustracker.h"

#include "asserts.h"
#include "excludedfiles.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

namespace Brelo {

Q_LOGGING_CATEGORY(lcStatusTracker, "pellarin.sync.statustracker", QtInfoMsg)

namespace {

    bool hasErrorStatus(const SyncFileItem &item)
    {
        const auto status = item._status;
        // SoftFailure is missing here and in hasExcludedStatus, so an item with that status alone,
        // and no INST_ERROR, counts as having no problem.
        return item._hasBlacklistEntry || item._instruction == INST_ERROR || status == SyncFileItem::FatalFailure
            || status == SyncFileItem::ItemFailure || status == SyncFileItem::DetailFailure
            || status == SyncFileItem::Blacklisted;
    }

    bool hasExcludedStatus(const SyncFileItem &item)
    {
        const auto status = item._status;
        return item._instruction == INST_IGNORE || status == SyncFileItem::Conflicted || status == SyncFileItem::Ignored
            || status == SyncFileItem::Locked || status == SyncFileItem::Restored;
    }

    SyncFileStatusTracker::SharedFlag sharedFlagOf(const SyncFileItem &item)
    {
        // Taken from the item at hand, which saves the journal lookup that fileStatus would need.
        return item._remotePerm.hasPermission(RemotePermissions::IsShared) ? SyncFileStatusTracker::KnownShared
                                                                           : SyncFileStatusTracker::KnownUnshared;
    }

    // The parent folder of a relative path; the root ("") has none.
    bool parentPath(const QString &relativePath, QString *parent)
    {
        if (relativePath.isEmpty())
            return false;
        const int lastSlash = relativePath.lastIndexOf(QLatin1Char('/'));
        *parent = lastSlash == -1 ? QString() : relativePath.left(lastSlash);
        return true;
    }

}

SyncFileStatusTracker::SyncFileStatusTracker(SyncEngine *syncEngine)
    : _syncEngine(syncEngine)
    , _syncProblems(PathComparator { Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive })
{
    connect(syncEngine, &SyncEngine::aboutToPropagate, this, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(syncEngine, &SyncEngine::itemCompleted, this, &SyncFileStatusTracker::slotItemCompleted);
    // Qt calls slots in the order they were connected, so on finished the counts are cleared here
    // before slotSyncEngineRunningChanged works out the root's badge.
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncFinished);
    connect(syncEngine, &SyncEngine::started, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

// Finds the badge that recorded problems give a path: its own severity if it has an entry, a
// warning if an error lies below it, else TagNone. A warning below a folder does not show on the
// folder.
SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(
    const QString &pathToMatch, const ProblemsMap &problemMap)
{
    const Qt::CaseSensitivity cs = problemMap.key_comp()._cs;
    // The map is ordered by path, so the search starts at the path itself and meets what begins
    // with it next. For "a", an entry "a.txt" begins with it but lies outside the folder; it is
    // passed over and the search goes on.
    for (auto it = problemMap.lower_bound(pathToMatch); it != problemMap.cend(); ++it) {
        const QString &problemPath = it->first;
        const SyncFileStatus::SyncFileStatusTag severity = it->second;

        if (problemPath.compare(pathToMatch, cs) == 0)
            return severity;
        const bool below = problemPath.startsWith(pathToMatch, cs);
        // The length check behind at() holds because an entry as long as the path would have been
        // equal and returned above. The root has no slash to look for, so an empty path accepts an
        // error anywhere.
        if (severity == SyncFileStatus::TagError && below
            && (pathToMatch.isEmpty() || problemPath.at(pathToMatch.size()) == QLatin1Char('/'))) {
            // An error somewhere below shows as a warning on every folder above it.
            return SyncFileStatus::TagWarning;
        }
        if (!below)
            break; // the entries in order past this one are outside pathToMatch
    }
    return SyncFileStatus::TagNone;
}

SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    ASSERT(!relativePath.endsWith(QLatin1Char('/')));

    // The root is answered without the exclude list or the journal, and it counts as not shared.
    if (relativePath.isEmpty())
        return resolveSyncAndErrorStatus(QString(), KnownUnshared, KnownPath);

    const QString folderPath = _syncEngine->localPath();
    // Excluded paths are settled first, so they show a warning even when they are also in
    // _dirtyPaths.
    if (_syncEngine->excludedFiles().isExcluded(
            folderPath + relativePath, folderPath, _syncEngine->ignoreHiddenFiles())) {
        return SyncFileStatus(SyncFileStatus::TagWarning);
    }

    if (_dirtyPaths.contains(relativePath))
        return SyncFileStatus(SyncFileStatus::TagSyncing);

    SyncJournalFileRecord rec;
    if (_syncEngine->journal()->getFileRecord(relativePath.toUtf8(), &rec) && rec.isValid()) {
        return resolveSyncAndErrorStatus(relativePath,
            rec._remotePerm.hasPermission(RemotePermissions::IsShared) ? KnownShared : KnownUnshared, KnownPath);
    }

    // Neither in the journal nor in a run: no badge until a run takes it up.
    return resolveSyncAndErrorStatus(relativePath, KnownUnshared, NewPath);
}

QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath)
{
    QString systemPath = _syncEngine->localPath() + relativePath;
    // The root's relative path is empty, which leaves the folder path with its trailing slash; the
    // badge is announced without it.
    if (systemPath.endsWith(QLatin1Char('/')))
        systemPath.chop(1);
    return systemPath;
}

// Counts one more piece of work on the path. The step from 0 to 1 is the one that announces a
// badge and goes on to the parent, so a folder counts its own item and its busy children, not all
// entries below it. With "a/x" and then "a/y", "a" reaches 2 while the root stays at 1.
void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    // Raised before the badge is announced, so that a parent's fileStatus already finds it
    // syncing.
    if (_syncCount[relativePath]++ != 0)
        return;
    QString parent;
    if (emitCountChange(relativePath, sharedFlag, &parent))
        incSyncCountAndEmitStatusChanged(parent, UnknownShared);
}

// Mirrors the increment: the parent is told when the path's last piece of work is gone. With "a/x"
// and "a/y" pending, finishing "a/x" takes "a" from 2 to 1 and the root is not touched.
void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    if (--_syncCount[relativePath] != 0)
        return; // a count below 0 stays, for slotSyncFinished to clear
    // Removed before the announcement, so that the new badge is no longer the syncing one. It also
    // leaves the map empty after a balanced run, which slotAboutToPropagate asserts.
    _syncCount.remove(relativePath);
    QString parent;
    if (emitCountChange(relativePath, sharedFlag, &parent))
        decSyncCountAndEmitStatusChanged(parent, UnknownShared);
}

bool SyncFileStatusTracker::emitCountChange(const QString &relativePath, SharedFlag sharedFlag, QString *parent)
{
    // Parents arrive with UnknownShared, as there is no item at hand for them; fileStatus then
    // reads the flag from the journal.
    const SyncFileStatus status = sharedFlag == UnknownShared
        ? fileStatus(relativePath)
        : resolveSyncAndErrorStatus(relativePath, sharedFlag, KnownPath);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    return parentPath(relativePath, parent);
}

// Rebuilds the problems from the planned items and counts their work, then refreshes the badges of
// touched paths and of problems that did not come back.
void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    ASSERT(_syncCount.isEmpty());

    // Built with the same comparator, because swapping maps swaps their comparators too and
    // _syncProblems must keep its case sensitivity.
    ProblemsMap oldProblems(_syncProblems.key_comp());
    std::swap(_syncProblems, oldProblems);

    for (const SyncFileItemPtr &item : qAsConst(items)) {
        const QString destination = item->destination();
        qCDebug(lcStatusTracker) << "Investigating" << destination << item->_status << item->_instruction;
        // The run has taken this path up, so its badge now comes from the item and the loop over
        // old touched paths leaves it out.
        _dirtyPaths.remove(destination);

        if (hasErrorStatus(*item)) {
            _syncProblems[item->_file] = SyncFileStatus::TagError;
            invalidateParentPaths(destination);
        } else if (hasExcludedStatus(*item)) {
            _syncProblems[item->_file] = SyncFileStatus::TagWarning;
        }

        const SharedFlag sharedFlag = sharedFlagOf(*item);
        // slotItemCompleted makes the same test. An item counted here but no longer passing it on
        // completion would keep its count until slotSyncFinished.
        if (item->needsPropagation()) {
            incSyncCountAndEmitStatusChanged(destination, sharedFlag);
        } else {
            emit fileStatusChanged(
                getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag, KnownPath));
        }
    }

    // Emptied first, so that fileStatus no longer reports them as syncing.
    const QSet<QString> oldDirtyPaths = std::exchange(_dirtyPaths, QSet<QString>());
    for (const QString &oldDirtyPath : oldDirtyPaths)
        emit fileStatusChanged(getSystemDestination(oldDirtyPath), fileStatus(oldDirtyPath));

    // Problems of the last run that are gone now: clear their badges.
    for (auto it = oldProblems.begin(); it != oldProblems.end();) {
        if (_syncProblems.count(it->first))
            it = oldProblems.erase(it);
        else
            ++it;
    }
    // This comes after all items were entered, so the badges are worked out from the new problems
    // alone. Parents are refreshed for errors, since warnings do not show on them.
    for (const auto &oldProblem : oldProblems) {
        if (oldProblem.second == SyncFileStatus::TagError)
            invalidateParentPaths(oldProblem.first);
        emit fileStatusChanged(getSystemDestination(oldProblem.first), fileStatus(oldProblem.first));
    }
}

void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const QString destination = item->destination();
    qCDebug(lcStatusTracker) << "Item completed" << destination << item->_status << item->_instruction;

    // The problem is recorded or erased before the count goes down, because the badge announced at
    // count zero is looked up in _syncProblems.
    if (hasErrorStatus(*item)) {
        _syncProblems[item->_file] = SyncFileStatus::TagError;
        invalidateParentPaths(destination);
    } else if (hasExcludedStatus(*item)) {
        _syncProblems[item->_file] = SyncFileStatus::TagWarning;
    } else {
        _syncProblems.erase(item->_file);
    }

    const SharedFlag sharedFlag = sharedFlagOf(*item);
    if (item->needsPropagation()) {
        decSyncCountAndEmitStatusChanged(destination, sharedFlag);
    } else {
        emit fileStatusChanged(
            getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag, KnownPath));
    }
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Counts left by an aborted run or by unbalanced reports.
    const QHash<QString, int> oldSyncCount = std::exchange(_syncCount, QHash<QString, int>());
    // The counts were emptied first, so fileStatus falls back to problems and the journal instead
    // of reporting these paths as syncing.
    for (auto it = oldSyncCount.cbegin(); it != oldSyncCount.cend(); ++it)
        emit fileStatusChanged(getSystemDestination(it.key()), fileStatus(it.key()));
}

void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    emit fileStatusChanged(getSystemDestination(QString()), resolveSyncAndErrorStatus(QString(), KnownUnshared));
}

void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    const QString folderPath = _syncEngine->localPath();
    ASSERT(fileName.startsWith(folderPath));

    // localPath() is expected to end in a slash: with "/s/" the file "/s/a/b" is stored as "a/b",
    // the same form as an item's destination.
    const QString localPath = fileName.mid(folderPath.size());
    _dirtyPaths.insert(localPath);

    emit fileStatusChanged(fileName, SyncFileStatus(SyncFileStatus::TagSyncing));
}

// Pending work wins over a recorded problem, and a problem wins over the default badge. The shared
// mark is added to whichever results.
SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(
    const QString &relativePath, SharedFlag sharedFlag, PathKnownFlag isPathKnown)
{
    // A new file shows no badge until a run takes it up.
    SyncFileStatus status(isPathKnown == KnownPath ? SyncFileStatus::TagUpToDate : SyncFileStatus::TagNone);
    // value() does not insert a zero for an unknown path, as operator[] would, so asking for a
    // badge leaves _syncCount as it is.
    if (_syncCount.value(relativePath)) {
        status.set(SyncFileStatus::TagSyncing);
    } else {
        const SyncFileStatus::SyncFileStatusTag problemStatus = lookupProblem(relativePath, _syncProblems);
        if (problemStatus != SyncFileStatus::TagNone)
            status.set(problemStatus);
    }

    ASSERT(sharedFlag != UnknownShared,
        "The shared status needs to have been fetched from a SyncFileItem or the DB at this point.");
    if (sharedFlag == KnownShared)
        status.setShared(true);

    return status;
}

// Announces the folders above the path from the root down, but not the path itself: "a/b/c" gives
// "", "a" and "a/b". Each badge is looked up afresh, so the problem must be recorded or dropped
// before the call.
void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const QStringList splitPath = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < splitPath.size(); ++i) {
        const QString parentPath = QStringList(splitPath.mid(0, i)).join(QLatin1Char('/'));
        emit fileStatusChanged(getSystemDestination(parentPath), fileStatus(parentPath));
    }
}

}
