/*
 * Turns the sync folders of one account into a tree for a view: root rows with sync state, below
 * them the server's subfolders with check boxes for selective sync. Opening a row leads to
 * fetchMore(), whose network job answers into slotUpdateDirectories() or
 * slotLscolFinishedWithError(), which fill the node or show an error label. Ticks made through
 * setData() stay in the nodes until slotApplySelectiveSync() writes them to the journal and
 * rebuilds the tree. Signals of the folder manager and the folders feed the state and progress
 * shown on root rows. An index carries a pointer to its parent's node, so the node vectors may
 * change only between the matching begin and end calls.
 */
#include "folderstatusmodel.h"

#include "accountstate.h"
#include "asserts.h"
#include "clientsideencryption.h"
#include "faldraconstants.h"
#include "folder.h"
#include "folderman.h"
#include "lscoljob.h"
#include "progressdispatcher.h"
#include "theme.h"
#include "utility.h"

#include <QColor>
#include <QIcon>
#include <QNetworkReply>
#include <QTimer>
#include <QVarLengthArray>
#include <QWidget>

#include <cmath>
#include <optional>
#include <set>

// The lock icon sits among the wizard's resources.
static void initLockIconResources()
{
    // The macro declares an external function, which has to happen in the global namespace; that
    // is why this helper stands outside Brelo.
    Q_INIT_RESOURCE(wizard);
}

namespace Brelo {

Q_LOGGING_CATEGORY(lcFolderStatus, "pellarin.gui.folder.model", QtInfoMsg)

namespace {

    using namespace std::chrono_literals;
    // The timer interval is longer than the age a listing must reach, so a listing's own check
    // finds it old enough. A listing started 850 ms before another one's check gets its label
    // then; one started 700 ms before waits for its own.
    std::chrono::milliseconds s_fetchCheckAfter = 1000ms;
    std::chrono::milliseconds s_fetchLabelMinAge = 800ms;

    constexpr int kListingTimeoutMs = 60000;
    // Dynamic properties on the listing job. They carry the row that asked and the permissions
    // gathered so far, so several listings can run at once without mixing.
    const char kParentIndexProperty[] = "velk_parentIndex";
    const char kPermissionMapProperty[] = "velk_permissionMap";

    // Transfers of these change bytes on disk; they are the ones worth a byte count.
    bool isSizeDependent(const SyncFileItem &item)
    {
        // Directories and instructions such as removals or renames are left out, since their
        // progress cannot be told in bytes.
        return !item.isDirectory()
            && (item._instruction == INST_NEW || item._instruction == INST_CONFLICT || item._instruction == INST_SYNC
                || item._instruction == INST_TYPE_CHANGE);
    }

    bool hasConflicts(const SyncResult &result)
    {
        // Old conflicts count too, so the hint stays on the row after later runs that found no new
        // ones.
        return result.numNewConflictItems() + result.numOldConflictItems() > 0;
    }

    QStringList readList(Folder *f, SyncJournalDb::SelectiveSyncListType type, bool *ok)
    {
        // An empty list with ok set means there are no entries, while an empty list with ok
        // cleared means the read failed. Callers that write a list back must tell the two apart.
        return f->journalDatabase().getSelectiveSyncList(type, ok);
    }

    // A list the selective-sync decisions must not go on without.
    std::optional<QStringList> readListOrWarn(Folder *f, SyncJournalDb::SelectiveSyncListType type)
    {
        bool ok = false;
        QStringList list = readList(f, type, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            // nullopt stands for the failed read only; a list without entries comes back as an
            // engaged, empty value.
            return std::nullopt;
        }
        return list;
    }

    void writeList(Folder *f, SyncJournalDb::SelectiveSyncListType type, const QStringList &list)
    {
        f->journalDatabase().setSelectiveSyncList(type, list);
    }

    // Aborts a running run, marks the changed paths for rediscovery and queues the folder.
    void resyncPaths(Folder *f, const QSet<QString> &paths)
    {
        // The run is stopped first, because it was started with the old lists. The paths are
        // marked before the folder is queued, so the next run already finds them marked.
        if (f->isBusy())
            f->slotTerminateSync();
        for (const QString &path : paths)
            f->journalDatabase().avoidReadFromDbOnNextSync(path.toUtf8());
        if (FolderMan *man = FolderMan::instance())
            man->scheduleFolder(f);
    }

    QSet<QString> toSet(const QStringList &list)
    {
        return QSet<QString>(list.begin(), list.end());
    }

} // namespace

void FolderStatusModel::SubFolderInfo::Progress::reset()
{
    // The warned items go together with the count. If they stayed, a file that warns again in the
    // next run would not be counted.
    _itemText.clear();
    _overallText.clear();
    _warningCount = 0;
    _overallPercent = 0;
    _warnedItems.clear();
}

// Brings a node back to the unlisted state, dropping its rows and a running listing. The index
// must belong to this node, as the row removal is announced under it.
void FolderStatusModel::SubFolderInfo::resetSubs(FolderStatusModel *model, QModelIndex index)
{
    // With the flag cleared, canFetchMore() can answer yes again and the next expansion asks the
    // server anew.
    _listed = false;
    if (_fetchingJob) {
        // Nothing of its answer may arrive any more; the job may be inside its own emission.
        LsColJob *job = _fetchingJob.data();
        // The node lets go of the job before the job is cut off, so from here on the node counts
        // as having no listing under way.
        _fetchingJob.clear();
        job->disconnect(model);
        job->deleteLater();
    }
    model->removeChildRows(this, index);
}

// A node shows either one label row or its subfolders, and rowCount() reports 1 while a label is
// there. The label is therefore checked first, and one removal takes away whichever of the two the
// view knows about.
void FolderStatusModel::removeChildRows(SubFolderInfo *info, const QModelIndex &index)
{
    if (info->hasLabel()) {
        beginRemoveRows(index, 0, 0);
        info->_listingFailed = false;
        info->_showsFetchingLabel = false;
        endRemoveRows();
    } else if (!info->_subs.isEmpty()) {
        // Clearing _subs destroys the nodes below as well. The begin call must come first, while
        // the old rows can still be reached, and it needs a last row of at least 0, hence the
        // check for an empty list.
        beginRemoveRows(index, 0, info->_subs.count() - 1);
        info->_subs.clear();
        endRemoveRows();
    }
}

FolderStatusModel::FolderStatusModel(QObject *parent)
    : QAbstractItemModel(parent)
{
    initLockIconResources();
}

FolderStatusModel::~FolderStatusModel() = default;

void FolderStatusModel::setFetchLabelTimingForTesting(
    std::chrono::milliseconds checkAfter, std::chrono::milliseconds minAge)
{
    // Both values are shared by all models in the process, and a changed delay applies to listings
    // started afterwards.
    s_fetchCheckAfter = checkAfter;
    s_fetchLabelMinAge = minAge;
}

static bool sortByFolderHeader(const FolderStatusModel::SubFolderInfo &lhs, const FolderStatusModel::SubFolderInfo &rhs)
{
    return QString::compare(lhs._folder->shortGuiRemotePathOrAppName(), rhs._folder->shortGuiRemotePathOrAppName(),
               Qt::CaseInsensitive)
        < 0;
}

// Rebuilds the tree from the folder manager's map inside one model reset. Ticks that were not
// applied are lost, which is why the apply and pending-folder slots write the journal before they
// come here through resetFolders(). With a null account state the list ends up without folders.
void FolderStatusModel::setAccountState(const AccountState *accountState)
{
    beginResetModel();
    _dirty = false;
    // Listings of the old rows must not answer into the new ones.
    for (LsColJob *job : findChildren<LsColJob *>(QString(), Qt::FindDirectChildrenOnly)) {
        job->disconnect(this);
        job->deleteLater();
    }
    _folders.clear();
    _fetchStartTimes.clear();
    _accountState = accountState;

    FolderMan *man = FolderMan::instance();
    if (man) {
        // This method runs again on each resetFolders(). A unique connection keeps one signal from
        // reaching the slot several times after a few resets.
        connect(man, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange,
            Qt::UniqueConnection);
        connect(man, &FolderMan::scheduleQueueChanged, this, &FolderStatusModel::slotFolderScheduleQueueChanged,
            Qt::UniqueConnection);
    }

    if (man && accountState) {
        const Folder::Map folders = man->map();
        for (Folder *f : folders) {
            if (f->accountState() != accountState)
                continue;
            SubFolderInfo info;
            info._name = f->alias();
            info._path = QStringLiteral("/");
            info._folder = f;
            // A root starts partially checked so that its first listing consults the black list. A
            // checked or unchecked root would pass its own state down to the children instead.
            info._checkState = Qt::PartiallyChecked;
            _folders.append(info);

            connect(f, &Folder::progressInfo, this, &FolderStatusModel::slotSetProgress, Qt::UniqueConnection);
            connect(
                f, &Folder::newBigFolderDiscovered, this, &FolderStatusModel::slotNewBigFolder, Qt::UniqueConnection);
        }
    }

    // Sorting has to precede the path indexes, as each root's index is its row after the sort.
    std::sort(_folders.begin(), _folders.end(), sortByFolderHeader);
    for (int i = 0; i < _folders.size(); ++i)
        _folders[i]._pathIndex = { i };

    endResetModel();
    // Sent after the reset has ended, so a listener that asks the model back sees the new rows and
    // the cleared dirty flag.
    emit dirtyChanged();
}

void FolderStatusModel::resetFolders()
{
    setAccountState(_accountState);
}

// ---------------------------------------------------------------------------------------------
// Node access

FolderStatusModel::ItemKind FolderStatusModel::classify(const QModelIndex &index) const
{
    // The internal pointer is the node of the parent row, not of the row itself. It is null for
    // top-level rows, where the row number alone separates the folders from the add button behind
    // them.
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer()))
        return parentInfo->hasLabel() ? LabelItem : SubFolderItem;
    return index.row() < _folders.count() ? RootFolderItem : AddButtonItem;
}

FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    // Null is the normal answer for an invalid index, a label row or the add button, so callers
    // have to test for it. The pointer stays good only until the vector holding the node changes.
    if (!index.isValid())
        return nullptr;
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (parentInfo->hasLabel() || index.row() >= parentInfo->_subs.size())
            return nullptr;
        return &parentInfo->_subs[index.row()];
    }
    if (index.row() >= _folders.size())
        return nullptr;
    return const_cast<SubFolderInfo *>(&_folders[index.row()]);
}

FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForFileId(const QByteArray &fileId, SubFolderInfo *info) const
{
    // Depth-first search, starting at the roots when no node is given. Only nodes already listed
    // can be found; nothing is fetched.
    auto &subs = info ? info->_subs : const_cast<QVector<SubFolderInfo> &>(_folders);
    for (SubFolderInfo &sub : subs) {
        if (sub._fileId == fileId)
            return &sub;
        if (!sub._subs.isEmpty()) {
            if (SubFolderInfo *found = infoForFileId(fileId, &sub))
                return found;
        }
    }
    return nullptr;
}

// Resolves a path from the right by recursion. "A/B/" drops its trailing slash and becomes "A/B",
// whose parent "A" is looked up among the root's children, and then "B" among those of "A". A part
// that has not been listed yet gives an invalid index.
QModelIndex FolderStatusModel::indexForPath(Folder *f, const QString &path) const
{
    if (!f)
        return QModelIndex();

    const int slashPos = path.lastIndexOf(QLatin1Char('/'));
    if (slashPos == -1) {
        const int row = rootRowOf(f);
        if (row < 0)
            return QModelIndex();
        // The empty path means the root row. "/" gets here as well, since the part to the left of
        // its slash is empty.
        if (path.isEmpty())
            return index(row, 0);
        const auto &subs = _folders.at(row)._subs;
        for (int j = 0; j < subs.size(); ++j) {
            if (subs.at(j)._name == path)
                return index(j, 0, index(row, 0));
        }
        return QModelIndex();
    }

    const QModelIndex parent = indexForPath(f, path.left(slashPos));
    if (!parent.isValid())
        return parent;
    // The path ended in a slash, so what was found for the part before it is already the answer.
    if (slashPos == path.size() - 1)
        return parent;

    SubFolderInfo *parentInfo = infoForIndex(parent);
    if (!parentInfo)
        return QModelIndex();
    const QString name = path.mid(slashPos + 1);
    for (int j = 0; j < parentInfo->_subs.size(); ++j) {
        if (parentInfo->_subs.at(j)._name == name)
            return index(j, 0, parent);
    }
    return QModelIndex();
}

int FolderStatusModel::rootRowOf(const Folder *folder) const
{
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == folder)
            return i;
    }
    // -1 is an expected result: signals also arrive for folders of other accounts, which have no
    // row here.
    return -1;
}

// ---------------------------------------------------------------------------------------------
// QAbstractItemModel

QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!parent.isValid())
        return createIndex(row, column, nullptr);

    // The node of the parent row is looked up here because it becomes the internal pointer of the
    // new index. For a parent that is itself a root the pointer is null, so the node comes from
    // _folders.
    SubFolderInfo *info = nullptr;
    if (auto *parentInfo = static_cast<SubFolderInfo *>(parent.internalPointer())) {
        if (parentInfo->hasLabel() || parent.row() >= parentInfo->_subs.size())
            return QModelIndex();
        info = &parentInfo->_subs[parent.row()];
    } else {
        if (parent.row() >= _folders.size())
            return QModelIndex(); // the add-folder row has no children
        info = const_cast<SubFolderInfo *>(&_folders[parent.row()]);
    }
    if (info->hasLabel() || row < info->_subs.size())
        return createIndex(row, column, info);
    return QModelIndex();
}

// The child's internal pointer is its parent's node, and that node's _pathIndex tells where it
// sits. With {2, 0, 5} the parent is row 5 below _folders[2]._subs[0]; with {2} it is the root in
// row 2, which gets a null pointer.
QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return QModelIndex();
    auto *parentInfo = static_cast<const SubFolderInfo *>(child.internalPointer());
    if (!parentInfo)
        return QModelIndex();
    const QVector<int> &pathIdx = parentInfo->_pathIndex;
    if (pathIdx.isEmpty())
        return QModelIndex();
    if (pathIdx.size() == 1)
        return createIndex(pathIdx.at(0), 0, nullptr);

    // A wrong path index is a bug; it is logged, and no node outside a vector is read.
    ASSERT(pathIdx.at(0) < _folders.count());
    if (pathIdx.at(0) >= _folders.count())
        return QModelIndex();
    const SubFolderInfo *info = &_folders[pathIdx.at(0)];
    // The last element is left out of the walk. It is the row of the result, while the loop has to
    // end at the node that holds this row.
    for (int i = 1; i < pathIdx.size() - 1; ++i) {
        ASSERT(pathIdx.at(i) < info->_subs.count());
        if (pathIdx.at(i) >= info->_subs.count())
            return QModelIndex();
        info = &info->_subs[pathIdx.at(i)];
    }
    return createIndex(pathIdx.last(), 0, const_cast<SubFolderInfo *>(info));
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // With a single-folder theme the add button goes away once a folder exists. Otherwise it
        // takes one row more, so three folders give four rows.
        if (Theme::instance()->singleSyncFolder() && !_folders.isEmpty())
            return _folders.count();
        return _folders.count() + 1;
    }
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return 0;
    // The label is a row of its own without a node in _subs, so it has to be counted here.
    if (info->hasLabel())
        return 1;
    return info->_subs.count();
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return true;
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return false;
    // An unlisted node claims children so that the view offers to expand it, and expanding is what
    // starts the listing. Once listed, an empty folder loses its expander.
    if (!info->_listed)
        return true;
    return !info->_subs.isEmpty();
}

const AccountState *FolderStatusModel::accountState() const
{
    return _accountState.data();
}

bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    // Without a connection nothing is fetched and no error label appears; the node stays unlisted
    // and can be asked again later.
    if (!_accountState || _accountState->state() != AccountState::Connected)
        return false;
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info || info->_listed || info->_fetchingJob)
        return false;
    // A failed listing is not repeated on its own, or a view that keeps asking would start one
    // request after the other. resetSubs() clears the flag and allows a new try.
    return !info->_listingFailed;
}

Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    if (!_accountState || !index.isValid())
        return Qt::NoItemFlags;
    switch (classify(index)) {
    case LabelItem:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    case SubFolderItem: {
        const SubFolderInfo *info = infoForIndex(index);
        // Mounted folders get no flags at all, so the user can neither select nor tick them. They
        // still follow when a parent is ticked, since setData() does not look at the flags.
        if (info && info->_isMounted)
            return Qt::NoItemFlags;
        return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    }
    case RootFolderItem:
        return Qt::ItemIsEnabled;
    case AddButtonItem:
        if (_accountState->isConnected())
            return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
        return Qt::ItemNeverHasChildren;
    }
    return Qt::NoItemFlags;
}

QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role == Qt::EditRole)
        return QVariant();

    switch (classify(index)) {
    case AddButtonItem:
        if (role == Qt::ToolTipRole) {
            if (_accountState && _accountState->isConnected())
                return tr("Click this button to add a folder to synchronize.");
            return tr("You need to be connected to add a folder");
        }
        if (role == AddButtonRole)
            return true;
        return QVariant();

    case LabelItem: {
        if (role != Qt::DisplayRole)
            return QVariant();
        const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
        if (!parentInfo->_listingFailed)
            return tr("Fetching folder list from server ...");
        return tr("Error while loading the list of folders from the server.") + QLatin1Char('\n')
            + parentInfo->_errorText;
    }

    case SubFolderItem: {
        const SubFolderInfo *x = infoForIndex(index);
        if (!x)
            return QVariant();
        // A negative size means the listing gave none, and then the bare name is shown. A size of
        // 0 is a real value and is printed.
        const QString display
            = x->_size < 0 ? x->_name : tr("%1 (%2)").arg(x->_name, Utility::octetsToString(x->_size));
        switch (role) {
        case Qt::DisplayRole:
            return display;
        case Qt::DecorationRole: {
            if (_accountState) {
                const AccountPtr account = _accountState->account();
                // The first match decides the icon: encrypted, then mounted, then shared, then the
                // plain folder. A shared folder that is also encrypted shows the lock.
                if (account && account->e2e()->isFolderEncrypted(x->_path))
                    return QIcon(QStringLiteral(":/client/resources/lock-https.png"));
            }
            if (x->_isMounted)
                return Theme::instance()->externalFolderIcon();
            if (x->_permissions.hasPermission(RemotePermissions::IsShared)) {
                if (x->_owner == QLatin1String("admin"))
                    return Theme::instance()->systemsharedFolderIcon();
                return Theme::instance()->sharedFolderIcon();
            }
            return Theme::instance()->personFolderIcon();
        }
        case Qt::ToolTipRole:
            // The tag makes the tooltip rich text, so the name has to be escaped. A folder called
            // "a<b" would otherwise be read as markup.
            return QString(QStringLiteral("<qt>") + Utility::escape(display) + QStringLiteral("</qt>"));
        case Qt::ForegroundRole:
            if (x->_undecided)
                return QColor(Qt::red);
            return QVariant();
        case Qt::CheckStateRole:
            return int(x->_checkState);
        case SubFolderFileIdRole:
            return x->_fileId;
        case LocalPathRole:
            if (!x->_folder)
                return QVariant();
            return QString(x->_folder->path() + x->_path);
        }
        return QVariant();
    }

    case RootFolderItem:
        break;
    }

    // classify() returns the root kind only for rows below _folders.count(), so this access stays
    // in range.
    const SubFolderInfo &node = _folders.at(index.row());
    Folder *f = node._folder;
    if (!f)
        return QVariant();
    const bool accountConnected = _accountState && _accountState->isConnected();
    const SubFolderInfo::Progress &progress = node._progress;

    switch (role) {
    case Qt::ToolTipRole: {
        // While there is progress, the tooltip names the current item; otherwise it shows the
        // status and the local path.
        if (!progress.isNull())
            return progress._itemText;
        const QString header
            = accountConnected ? Theme::instance()->statusHeaderText(f->syncResult().status()) : tr("Signed out");
        return QString(header + QLatin1Char('\n') + f->path());
    }
    case AliasRole:
        return f->alias();
    case HeaderTextRole:
        return f->shortGuiRemotePathOrAppName();
    case LocalPathRole:
        return f->shortGuiLocalPath();
    case RemotePathRole:
        return f->remotePath();
    case ConflictTextsRole: {
        QStringList texts;
        if (hasConflicts(f->syncResult()))
            texts << tr("There are unresolved conflicts. Click for details.");
        return texts;
    }
    case ErrorTextsRole:
        return f->syncResult().errorStrings();
    case SyncPausedRole:
        return f->syncPaused();
    case StatusIconRole: {
        Theme *theme = Theme::instance();
        // Being offline outranks being paused, and both outrank the last sync result, which says
        // little while the folder cannot run.
        if (!accountConnected)
            return theme->folderOfflineIcon(false, false);
        if (f->syncPaused())
            return theme->folderDisabledIcon();
        const SyncResult result = f->syncResult();
        switch (result.status()) {
        case SyncResult::Undefined:
        case SyncResult::SyncPrepare:
            return theme->syncStateIcon(SyncResult::SyncRunning, false, false);
        case SyncResult::Success:
        // Conflicts, not the stored status, choose between these two icons. A run that only
        // ignored files shows plain success, while a successful run with an open conflict shows
        // the other icon.
        case SyncResult::SuccessWithIgnored:
            return theme->syncStateIcon(
                hasConflicts(result) ? SyncResult::SuccessWithIgnored : SyncResult::Success, false, false);
        default:
            return theme->syncStateIcon(result.status(), false, false);
        }
    }
    case AccountConnectedRole:
        return accountConnected;
    case OverallPercentRole:
        return progress._overallPercent;
    case OverallTextRole:
        return progress._overallText;
    case ItemTextRole:
        return progress._itemText;
    case WarningCountRole:
        return progress._warningCount;
    case SyncRunningRole:
        return f->syncResult().status() == SyncResult::SyncRunning;
    case SyncTimeRole:
        return f->syncResult().syncTime();
    }
    return QVariant();
}

// Stores a tick and carries it both up and down the tree by calling itself for the neighbouring
// rows. Nothing reaches the journal here.
bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);

    const auto checked = static_cast<Qt::CheckState>(value.toInt());
    SubFolderInfo *info = infoForIndex(index);
    // This comparison ends the recursion. A parent calls back into its children and the other way
    // round, and a row that already has the wanted state goes no further.
    if (info && info->_checkState != checked) {
        info->_checkState = checked;
        const QModelIndex parentIdx = index.parent();
        SubFolderInfo *parentInfo = infoForIndex(parentIdx);
        // Children are reached through indexes, which stay valid: no rows change here.
        const int childCount = info->_subs.count();
        switch (checked) {
        case Qt::Checked:
            // Ticking the last open child ticks the parent. With A checked and B just checked, the
            // parent becomes checked, and its own pass over the children finds nothing left to
            // change. If another child is still off, an unchecked parent only rises to partially
            // checked.
            if (parentInfo && parentInfo->_checkState != Qt::Checked) {
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &s) { return s._checkState == Qt::Checked; });
                if (allChecked)
                    setData(parentIdx, Qt::Checked, Qt::CheckStateRole);
                else if (parentInfo->_checkState == Qt::Unchecked)
                    setData(parentIdx, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            for (int i = 0; i < childCount; ++i) {
                const QModelIndex child = this->index(i, 0, index);
                if (infoForIndex(child) && infoForIndex(child)->_checkState != Qt::Checked)
                    setData(child, Qt::Checked, Qt::CheckStateRole);
            }
            break;
        case Qt::Unchecked:
            // A checked parent drops to partially checked and stays so even when its last child is
            // switched off. The black list then names the children one by one instead of the
            // parent.
            if (parentInfo && parentInfo->_checkState == Qt::Checked)
                setData(parentIdx, Qt::PartiallyChecked, Qt::CheckStateRole);
            for (int i = 0; i < childCount; ++i) {
                const QModelIndex child = this->index(i, 0, index);
                if (infoForIndex(child) && infoForIndex(child)->_checkState != Qt::Unchecked)
                    setData(child, Qt::Unchecked, Qt::CheckStateRole);
            }
            break;
        case Qt::PartiallyChecked:
            // A partial state only moves upwards. The children caused it and keep their own
            // states.
            if (parentInfo && parentInfo->_checkState != Qt::PartiallyChecked)
                setData(parentIdx, Qt::PartiallyChecked, Qt::CheckStateRole);
            break;
        }
    }
    _dirty = true;
    emit dirtyChanged();
    // Only this row is reported, because each parent or child changed on the way sent its own
    // signal from the nested call.
    emit dataChanged(index, index, { role });
    return true;
}

// ---------------------------------------------------------------------------------------------
// Listing

void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    SubFolderInfo *info = infoForIndex(parent);
    if (!info || info->_listed || info->_fetchingJob || !_accountState)
        return;
    // Takes away the error label of an earlier failure, so the new answer meets a node without
    // rows.
    info->resetSubs(this, parent);

    QString path = info->_folder->remotePath();
    if (info->_path != QLatin1String("/")) {
        // Joins the two parts with exactly one slash: "/Docs" and "A/B/" give "/Docs/A/B/". The
        // root's own path "/" is not appended.
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += info->_path;
    }

    const AccountPtr account = _accountState->account();
    if (account->capabilities().clientSideEncryptionAvaliable())
        account->e2e()->fetchFolderEncryptedStatus();

    auto *job = new LsColJob(account, path, this);
    // From here on canFetchMore() answers no, so a view asking again does not start a second
    // listing for the same node.
    info->_fetchingJob = job;
    const QByteArray ns(kPrivateDavNamespace);
    job->setProperties({ QByteArrayLiteral("resourcetype"), ns + ":size", ns + ":permissions", ns + ":fileid" });
    job->setTimeout(kListingTimeoutMs);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderStatusModel::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderStatusModel::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherPermissions);
    job->start();

    // Rows may come and go before the answer arrives. The persistent index follows its row, and it
    // turns invalid when the row is removed, which makes the answering slots return without
    // touching a node.
    const QPersistentModelIndex persistentIndex(parent);
    job->setProperty(kParentIndexProperty, QVariant::fromValue(persistentIndex));

    _fetchStartTimes[persistentIndex].start();
    // There is one single shot for each listing, but the slot looks at all recorded start times,
    // so a later shot may find nothing left to do.
    QTimer::singleShot(s_fetchCheckAfter, this, &FolderStatusModel::slotShowFetchProgress);
}

// Puts the fetching label below nodes whose listing takes long. Quick listings never show it,
// which avoids a label flashing up for a moment.
void FolderStatusModel::slotShowFetchProgress()
{
    for (auto it = _fetchStartTimes.begin(); it != _fetchStartTimes.end();) {
        if (!it.value().hasExpired(s_fetchLabelMinAge.count())) {
            // Too young for now. The entry is kept for a later check, at the latest the one set up
            // by its own listing.
            ++it;
            continue;
        }
        const QModelIndex idx = it.key();
        SubFolderInfo *info = infoForIndex(idx);
        // The listing may have ended or its row may be gone. The entry is then simply dropped
        // below, as finished listings do not remove it themselves.
        if (info && info->_fetchingJob) {
            if (!info->hasLabel()) {
                beginInsertRows(idx, 0, 0);
                info->_showsFetchingLabel = true;
                endInsertRows();
            } else {
                // The label row already exists and the count stays at 1, so announcing an
                // insertion would give the view a row too many.
                info->_showsFetchingLabel = true;
            }
        }
        it = _fetchStartTimes.erase(it);
    }
}

void FolderStatusModel::slotGatherPermissions(const QString &href, const QMap<QString, QString> &properties)
{
    // Called once per listed entry, before the whole list is handed over. Entries without this
    // property leave no trace, and slotUpdateDirectories() then treats them as not mounted.
    const auto it = properties.find(QStringLiteral("permissions"));
    if (it == properties.end())
        return;
    QObject *job = sender();
    if (!job)
        return;
    QVariantMap permissionMap = job->property(kPermissionMapProperty).toMap();
    job->setProperty(kPermissionMapProperty, QVariant()); // avoid a copy of the map
    ASSERT(
        !href.endsWith(QLatin1Char('/')), "LsColXMLParser::parse should remove the trailing slash before calling us.");
    // The keys have no trailing slash, so the reader has to cut the slash off its own paths before
    // it looks them up.
    permissionMap[href] = *it;
    job->setProperty(kPermissionMapProperty, permissionMap);
}

// Turns a finished listing into child nodes: filters the entries, derives their check states from
// the parent and the journal, inserts them in one go, and then tidies the undecided list.
void FolderStatusModel::slotUpdateDirectories(const QStringList &list,
    const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    const QModelIndex idx = qvariant_cast<QPersistentModelIndex>(job->property(kParentIndexProperty));
    SubFolderInfo *parentInfo = infoForIndex(idx);
    if (!parentInfo)
        return;
    ASSERT(parentInfo->_fetchingJob == job);
    ASSERT(parentInfo->_subs.isEmpty());

    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_listingFailed = false;
        parentInfo->_showsFetchingLabel = false;
        endRemoveRows();
    }
    parentInfo->_errorText.clear();
    // Job and flag are settled before rows are inserted. A view that calls canFetchMore() during
    // the insertion is then told that this node is done.
    parentInfo->_fetchingJob.clear();
    parentInfo->_listed = true;

    // The slash at the end keeps a sibling with a longer name from matching. With "/r/" removed,
    // "/r/Docs/A/" leaves "Docs/A/", while "/r2/x/" is turned away.
    QString pathToRemove = parentInfo->_folder->remoteUrl().path(QUrl::FullyDecoded);
    if (!pathToRemove.endsWith(QLatin1Char('/')))
        pathToRemove += QLatin1Char('/');

    Folder *folder = parentInfo->_folder;
    bool ok1 = true;
    bool ok2 = true;
    QStringList selectiveSyncBlackList;
    // Only a partially checked parent needs the black list; in the other two cases the children
    // take over the parent's state. ok1 then keeps its initial true.
    if (parentInfo->_checkState == Qt::PartiallyChecked)
        selectiveSyncBlackList = readList(folder, SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList selectiveSyncUndecidedList = readList(folder, SyncJournalDb::SelectiveSyncUndecidedList, &ok2);
    if (!(ok1 && ok2)) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        return;
    }

    std::set<QString> selectiveSyncUndecidedSet;
    for (const QString &entry : qAsConst(selectiveSyncUndecidedList)) {
        // Keeps the entries below this node. The root needs its own test, because the entries are
        // relative paths without a leading slash and would not match "/".
        if (entry.startsWith(parentInfo->_path) || parentInfo->_path == QLatin1String("/"))
            selectiveSyncUndecidedSet.insert(entry);
    }
    const QVariantMap permissionMap = job->property(kPermissionMapProperty).toMap();

    QStringList sortedSubfolders = list;
    if (!sortedSubfolders.isEmpty())
        sortedSubfolders.removeFirst(); // the listed folder itself
    Utility::sortFilenames(sortedSubfolders);

    QVarLengthArray<int, 10> undecidedIndexes;
    QVector<SubFolderInfo> newSubs;
    newSubs.reserve(sortedSubfolders.size());

    for (const QString &path : qAsConst(sortedSubfolders)) {
        // Only the leading prefix goes: a folder may repeat the names of the path above it.
        if (!path.startsWith(pathToRemove)) {
            qCWarning(lcFolderStatus) << "Listing entry" << path << "is not below" << pathToRemove;
            continue;
        }
        const QString relativePath = path.mid(pathToRemove.size());
        if (folder->isFileExcludedRelative(relativePath))
            continue;

        SubFolderInfo newInfo;
        newInfo._folder = folder;
        // The last element is the position in newSubs, not in the server's list. Skipped entries
        // take no row, so below {1}, with two children kept so far, the next one gets {1, 2}.
        // parent() depends on this.
        newInfo._pathIndex = parentInfo->_pathIndex;
        newInfo._pathIndex << newSubs.size();
        QString permKey = path;
        if (permKey.endsWith(QLatin1Char('/')))
            permKey.chop(1);
        newInfo._isMounted = permissionMap.value(permKey).toString().contains(QLatin1Char('M'));
        newInfo._path = relativePath;
        QString name = relativePath;
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        // The last part of the path without its slash: "Docs/A/" becomes "Docs/A" and then "A".
        // For a top-level folder lastIndexOf() gives -1, so the whole name is taken.
        newInfo._name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
        newInfo._permissions = mapPermissions.value(path);
        newInfo._owner = mapOwners.value(path);

        const auto extra = job->_folderInfos.constFind(path);
        if (extra != job->_folderInfos.constEnd()) {
            newInfo._size = extra->size;
            newInfo._fileId = extra->fileId;
        } else {
            // Marks the size as unknown, which data() answers by leaving it out of the text.
            newInfo._size = -1;
        }
        if (relativePath.isEmpty())
            continue;

        if (parentInfo->_checkState == Qt::Unchecked) {
            newInfo._checkState = Qt::Unchecked;
        } else if (parentInfo->_checkState == Qt::Checked) {
            newInfo._checkState = Qt::Checked;
        } else {
            // Below a partially checked parent a child counts as wanted until the black list says
            // otherwise. An entry for the child itself clears it, and an entry further down makes
            // it partial: "A/x/" leaves "A/" partially checked.
            newInfo._checkState = Qt::Checked;
            for (const QString &entry : qAsConst(selectiveSyncBlackList)) {
                if (entry == relativePath || entry == QLatin1String("/")) {
                    newInfo._checkState = Qt::Unchecked;
                    break;
                }
                // The loop goes on after this, since a later entry may name the folder itself and
                // must win over the partial state.
                if (entry.startsWith(relativePath))
                    newInfo._checkState = Qt::PartiallyChecked;
            }
        }

        // The set is sorted, so the first entry not less than this path is either the path itself
        // or, if there is one, the first entry inside it. One lookup covers both cases.
        auto it = selectiveSyncUndecidedSet.lower_bound(relativePath);
        if (it != selectiveSyncUndecidedSet.end()) {
            if (*it == relativePath) {
                newInfo._undecided = true;
                selectiveSyncUndecidedSet.erase(it);
            } else if (it->startsWith(relativePath)) {
                // Only the row number is kept for now, because an index for it cannot be made
                // before the rows are inserted.
                undecidedIndexes.append(newSubs.size());
                // Every entry inside this child: up to the first one not below "rel" + 1.
                QString relativePathNext = relativePath;
                relativePathNext[relativePathNext.size() - 1] = QChar(relativePathNext.back().unicode() + 1);
                // For "A/" the bound is "A0", as '0' follows '/'. From "A/x/", "A/y/" and "B/" the
                // first two are erased and "B/" stays for its own folder. What is left after the
                // loop belongs to no listed child.
                const auto it2 = selectiveSyncUndecidedSet.lower_bound(relativePathNext);
                selectiveSyncUndecidedSet.erase(it, it2);
            }
        }
        newSubs.append(newInfo);
    }

    // An empty result must not be announced, because the last row would be -1.
    if (!newSubs.isEmpty()) {
        beginInsertRows(idx, 0, newSubs.size() - 1);
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }

    // Done after the insertion, when index() can find the rows. Expanding such a child lists it in
    // turn, which leads the view step by step down to the undecided folder.
    for (int row : undecidedIndexes)
        emit suggestExpand(index(row, 0, idx));

    // Undecided folders the server no longer has below this node.
    if (!selectiveSyncUndecidedSet.empty()) {
        const int before = selectiveSyncUndecidedList.size();
        // If the undecided list holds "A/x/" and "Gone/" and only "A/" was listed, "Gone/" is
        // still in the set and is removed here. Entries outside this node never entered the set
        // and are kept.
        selectiveSyncUndecidedList.erase(
            std::remove_if(selectiveSyncUndecidedList.begin(), selectiveSyncUndecidedList.end(),
                [&](const QString &s) { return selectiveSyncUndecidedSet.count(s) > 0; }),
            selectiveSyncUndecidedList.end());
        if (selectiveSyncUndecidedList.size() != before) {
            writeList(folder, SyncJournalDb::SelectiveSyncUndecidedList, selectiveSyncUndecidedList);
            emit dirtyChanged();
        }
    }
}

void FolderStatusModel::slotLscolFinishedWithError(QNetworkReply *reply)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    ASSERT(job);
    if (!job || !reply)
        return;
    const QModelIndex idx = qvariant_cast<QPersistentModelIndex>(job->property(kParentIndexProperty));
    SubFolderInfo *parentInfo = infoForIndex(idx);
    // The parser's message is preferred, since in that case the network reply itself reports no
    // error worth showing.
    if (!parentInfo)
        return;
    // An answer that arrived but could not be read has no network error text of its own.
    const QString errorText = job->parseErrorString().isEmpty() ? reply->errorString() : job->parseErrorString();
    qCDebug(lcFolderStatus) << errorText;
    parentInfo->_errorText = errorText;
    // The job stays the node's listing until the row shows the outcome: a view asking canFetchMore
    // while rows change must not start another listing. It deletes itself when this returns.
    parentInfo->_listed = false;
    removeChildRows(parentInfo, idx);
    // The folder does not exist on the server, so the node is treated as listed and empty. Any
    // other error leaves it unlisted with an error label, which canFetchMore() does not retry by
    // itself.
    if (reply->error() == QNetworkReply::ContentNotFoundError) {
        parentInfo->_listed = true;
    } else {
        ASSERT(!parentInfo->hasLabel());
        beginInsertRows(idx, 0, 0);
        parentInfo->_listingFailed = true;
        endInsertRows();
    }
    parentInfo->_fetchingJob.clear();
}

// ---------------------------------------------------------------------------------------------
// Selective sync

QStringList FolderStatusModel::createBlackList(const SubFolderInfo *root, const QStringList &oldBlackList) const
{
    // Collects the shortest list that describes the ticks. An unchecked folder stands for
    // everything inside it and a checked one adds nothing, so only partial folders are searched
    // further. With A/ off, B/ partial with B/x/ off, and C/ on, the result is A/ and B/x/.
    if (!root)
        return {};
    switch (root->_checkState) {
    case Qt::Unchecked:
        return { root->_path };
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root->_listed) {
        for (const SubFolderInfo &sub : root->_subs)
            result += createBlackList(&sub, oldBlackList);
    } else {
        // Choices inside folders the user did not open survive; below a root that is all of them.
        const bool isRoot = root->_path == QLatin1String("/");
        for (const QString &entry : oldBlackList) {
            if (isRoot || entry.startsWith(root->_path))
                result += entry;
        }
    }
    return result;
}

// Saves the ticks of one root and queues a sync if the black list changed. False means the old
// black list could not be read, and then nothing has been written.
bool FolderStatusModel::applyOneFolder(SubFolderInfo &root)
{
    Folder *f = root._folder;
    const auto readBlackList = readListOrWarn(f, SyncJournalDb::SelectiveSyncBlackList);
    if (!readBlackList)
        return false;
    const QStringList &oldBlackList = *readBlackList;
    // An unexpanded root keeps its black list as it is (createBlackList carries it over), while
    // its undecided folders are decided like those of an expanded one.
    const QStringList blackList = createBlackList(&root, oldBlackList);
    writeList(f, SyncJournalDb::SelectiveSyncBlackList, blackList);

    bool undecidedOk = false;
    const QStringList undecided = readList(f, SyncJournalDb::SelectiveSyncUndecidedList, &undecidedOk);

    const QSet<QString> blackListSet = toSet(blackList);
    const QSet<QString> oldBlackListSet = toSet(oldBlackList);
    // Folders that were held back or undecided and are now allowed go on the white list. With A/,
    // B/ and C/ black, C/ also undecided, and only B/ still unticked, A/ and C/ are added.
    const QSet<QString> toAddToWhiteList = (oldBlackListSet + toSet(undecided)) - blackListSet;
    if (!toAddToWhiteList.isEmpty()) {
        bool whiteOk = false;
        QStringList whiteList = readList(f, SyncJournalDb::SelectiveSyncWhiteList, &whiteOk);
        // After a failed read the white list is not written, as that would replace the stored
        // entries with just the new ones.
        if (whiteOk) {
            whiteList += toAddToWhiteList.values();
            writeList(f, SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        }
    }
    // Each undecided folder has now ended up on one side or the other, so none is left waiting.
    writeList(f, SyncJournalDb::SelectiveSyncUndecidedList, {});

    // The entries found in just one of the two lists, in other words folders newly dropped or
    // newly wanted. Unchanged ones need no rediscovery, and without any change no sync is queued.
    const QSet<QString> changes = (oldBlackListSet - blackListSet) + (blackListSet - oldBlackListSet);
    if (!changes.isEmpty())
        resyncPaths(f, changes);
    return true;
}

void FolderStatusModel::slotApplySelectiveSync()
{
    for (SubFolderInfo &root : _folders) {
        // Stops at the first root that fails and skips the reset, so the ticks remain on screen.
        // Roots handled before it are already saved.
        if (!applyOneFolder(root))
            return;
    }
    resetFolders();
}

// Accepts the undecided folders of one root: off the black list, onto the white list, and no
// longer undecided. Ticks in the tree play no part here.
bool FolderStatusModel::syncAllUndecidedOf(SubFolderInfo &root)
{
    Folder *f = root._folder;
    const auto undecided = readListOrWarn(f, SyncJournalDb::SelectiveSyncUndecidedList);
    if (!undecided)
        return false;
    // Nothing was waiting, which counts as success, and the folder is not sent into a needless
    // sync.
    if (undecided->isEmpty())
        return true;

    auto blackList = readListOrWarn(f, SyncJournalDb::SelectiveSyncBlackList);
    if (!blackList)
        return false;
    for (const QString &entry : *undecided)
        blackList->removeAll(entry);
    writeList(f, SyncJournalDb::SelectiveSyncBlackList, *blackList);

    auto whiteList = readListOrWarn(f, SyncJournalDb::SelectiveSyncWhiteList);
    if (!whiteList)
        return false;
    *whiteList += *undecided;
    writeList(f, SyncJournalDb::SelectiveSyncWhiteList, *whiteList);
    writeList(f, SyncJournalDb::SelectiveSyncUndecidedList, {});

    resyncPaths(f, toSet(*undecided));
    return true;
}

void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    // Also for roots never expanded: their undecided folders are wanted as much as the others.
    for (SubFolderInfo &root : _folders) {
        if (!syncAllUndecidedOf(root))
            return;
    }
    resetFolders();
}

void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    // Only the question is withdrawn. The black and white lists stay as they are, and no sync is
    // queued.
    for (const SubFolderInfo &root : qAsConst(_folders))
        writeList(root._folder, SyncJournalDb::SelectiveSyncUndecidedList, {});
    resetFolders();
}

void FolderStatusModel::slotNewBigFolder()
{
    auto *f = qobject_cast<Folder *>(sender());
    ASSERT(f);
    const int row = rootRowOf(f);
    if (!f || row < 0)
        return;
    const QModelIndex idx = index(row, 0);
    // The rows were built before the new folder was known and lack its mark. They are dropped
    // before the expansion is suggested, so that expanding fetches a new listing that reads the
    // current undecided list.
    _folders[row].resetSubs(this, idx);
    emit suggestExpand(idx);
    emit dirtyChanged();
}

// ---------------------------------------------------------------------------------------------
// State and progress

void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    // Repaints the folder's root row. No roles are named, so the view has to assume that all of
    // them changed.
    if (!folder)
        return;
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == folder)
            emit dataChanged(index(i, 0), index(i, 0));
    }
}

void FolderStatusModel::slotFolderSyncStateChange(Folder *f)
{
    if (!f)
        return;
    const int row = rootRowOf(f);
    if (row < 0)
        return;
    SubFolderInfo::Progress &pi = _folders[row]._progress;
    const SyncResult::Status state = f->syncResult().status();

    // A folder that cannot sync has nothing to wait for, so texts left from an earlier run are
    // removed.
    if (!f->canSync()) {
        pi.reset();
    } else {
        switch (state) {
        case SyncResult::NotYetStarted: {
            FolderMan *man = FolderMan::instance();
            // The position in the queue equals the number of folders ahead, and a running folder
            // adds one. First in the queue while another one runs gives 1. A folder that is not
            // queued gives -1 or 0, and both end in the plain waiting text.
            int pos = man ? man->scheduleQueue().indexOf(f) : -1;
            if (man && man->currentSyncFolder() && man->currentSyncFolder() != f)
                pos += 1;
            pi.reset();
            pi._overallText = pos > 0 ? tr("Waiting for %n other folder(s) ...", "", pos) : tr("Waiting ...");
            break;
        }
        case SyncResult::SyncPrepare:
            pi.reset();
            pi._overallText = tr("Preparing to sync ...");
            break;
        case SyncResult::Success:
        case SyncResult::SuccessWithIgnored:
        case SyncResult::Error:
            pi.reset();
            break;
        // Other states, among them a running sync, keep what slotSetProgress() has filled in.
        default:
            break;
        }
    }

    slotUpdateFolderState(f);

    // The subfolders on the server may differ from the rows, so the node is emptied and listed
    // again when next needed. This waits for a successful end, since the structure may still
    // change during a run.
    if (f->syncResult().folderStructureWasChanged()
        && (state == SyncResult::Success || state == SyncResult::SuccessWithIgnored)) {
        _folders[row].resetSubs(this, index(row, 0));
    }
}

void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    FolderMan *man = FolderMan::instance();
    if (!man)
        return;
    const Folder::Map folders = man->map();
    // The map holds the folders of all accounts; those without a row here are passed over by the
    // callee. Each one shown is updated, because a change in the queue can shift the waiting count
    // of several.
    for (Folder *f : folders)
        slotFolderSyncStateChange(f);
}

// The folder is taken from the signal's sender, so this only works as a connected slot. Calling it
// directly would find no folder and do nothing.
void FolderStatusModel::slotSetProgress(const ProgressInfo &progress)
{
    auto *par = qobject_cast<QWidget *>(QObject::parent());
    if (!par || !par->isVisible())
        return; // nobody sees it; the next report after showing fills it in

    auto *f = qobject_cast<Folder *>(sender());
    if (!f)
        return;
    const int row = rootRowOf(f);
    if (row < 0)
        return;
    computeProgress(progress, &_folders[row]._progress);
    const QModelIndex idx = index(row, 0);
    emit dataChanged(idx, idx, { ItemTextRole, WarningCountRole, Qt::ToolTipRole });
}

// Translates an engine report into the texts and the percentage of a root row. The discovery and
// reconciling phases set only the overall text and return, leaving the other fields alone.
void FolderStatusModel::computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi)
{
    if (progress.status() == ProgressInfo::Discovering) {
        // The remote folder is named in preference to the local one. If neither is known, the
        // report is handled like an ordinary one below.
        if (!progress._currentDiscoveredRemoteFolder.isEmpty()) {
            pi->_overallText = tr("Checking for changes in remote '%1'").arg(progress._currentDiscoveredRemoteFolder);
            return;
        }
        if (!progress._currentDiscoveredLocalFolder.isEmpty()) {
            pi->_overallText = tr("Checking for changes in local '%1'").arg(progress._currentDiscoveredLocalFolder);
            return;
        }
    }
    if (progress.status() == ProgressInfo::Reconciling) {
        pi->_overallText = tr("Reconciling changes");
        return;
    }

    // The engine names the last completed item in every later report too: count it once.
    const SyncFileItem &last = progress._lastCompletedItem;
    if (!last._file.isEmpty() && Progress::isWarningKind(last._status) && !pi->_warnedItems.contains(last._file)) {
        pi->_warnedItems.insert(last._file);
        pi->_warningCount++;
    }

    // Used when nothing is in transfer: the last completed item is then shown, with its full size
    // as progress.
    SyncFileItem curItem = progress._lastCompletedItem;
    qint64 curItemProgress = -1;
    quint64 biggerItemSize = std::numeric_limits<quint64>::max();
    quint64 estimatedUpBw = 0;
    quint64 estimatedDownBw = 0;
    QString allFilenames;
    for (const ProgressInfo::ProgressItem &citm : progress._currentItems) {
        // The first item is always taken, which is what the -1 is for. After that only a larger
        // transfer replaces it. For a removal followed by uploads of 5 MB and 2 MB, the 5 MB
        // upload is the one shown.
        if (curItemProgress == -1 || (isSizeDependent(citm._item) && biggerItemSize < citm._item._size)) {
            curItemProgress = qint64(citm._progress.completed());
            curItem = citm._item;
            biggerItemSize = citm._item._size;
        }
        // Anything that is not an upload is added to the download side.
        if (citm._item._direction == SyncFileItem::Up)
            estimatedUpBw += progress.fileProgress(citm._item).estimatedBandwidth;
        else
            estimatedDownBw += progress.fileProgress(citm._item).estimatedBandwidth;
        const QString fileName = citm._item._file.mid(citm._item._file.lastIndexOf(QLatin1Char('/')) + 1);
        if (allFilenames.isEmpty())
            allFilenames = tr("'%1'").arg(fileName);
        else
            allFilenames += tr(", '%1'").arg(fileName);
    }
    if (curItemProgress == -1)
        curItemProgress = qint64(curItem._size);

    const QString itemFileName = curItem._file;
    const QString kindString = Progress::asActionString(curItem);

    QString fileProgressString;
    if (isSizeDependent(curItem)) {
        const QString s1 = Utility::octetsToString(curItemProgress);
        const QString s2 = Utility::octetsToString(qint64(curItem._size));
        // With a known speed the text lists the names of all current items and the summed rates.
        // Without one it falls back to the single chosen item and its byte count.
        if (estimatedUpBw || estimatedDownBw) {
            fileProgressString = tr("Syncing %1").arg(allFilenames);
            if (estimatedDownBw > 0) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("\u2193 %1/s").arg(Utility::octetsToString(qint64(estimatedDownBw))));
            }
            if (estimatedUpBw > 0) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("\u2191 %1/s").arg(Utility::octetsToString(qint64(estimatedUpBw))));
            }
        } else {
            fileProgressString = tr("%1 %2 (%3 of %4)").arg(kindString, itemFileName, s1, s2);
        }
    } else if (!kindString.isEmpty()) {
        fileProgressString = tr("%1 %2").arg(kindString, itemFileName);
    }
    // This becomes empty when the item has no byte count and no action text, so an old item does
    // not linger on the row.
    pi->_itemText = fileProgressString;

    const quint64 completedSize = progress.completedSize();
    const quint64 completedFile = progress.completedFiles();
    // The largest value stands for "no current file" and would otherwise be shown as an enormous
    // number.
    const quint64 currentFile = progress.currentFile() == quint64(-1) ? 0 : progress.currentFile();
    // The totals can lag behind what is already done. Raising them keeps the text sensible: 120 MB
    // done of an estimated 100 MB reads as 120 of 120.
    const quint64 totalSize = qMax(completedSize, progress.totalSize());
    const quint64 totalFileCount = qMax(currentFile, progress.totalFiles());

    QString overallSyncString;
    if (totalSize > 0) {
        const QString s1 = Utility::octetsToString(qint64(completedSize));
        const QString s2 = Utility::octetsToString(qint64(totalSize));
        if (progress.trustEta()) {
            // arg() fills the lowest remaining number first, so the time comes last in the chain
            // although %5 stands first in the text.
            overallSyncString = tr("%5 left, %1 of %2, file %3 of %4")
                                    .arg(s1, s2)
                                    .arg(currentFile)
                                    .arg(totalFileCount)
                                    .arg(Utility::durationToDescriptiveString1(progress.totalProgress().estimatedEta));
        } else {
            overallSyncString = tr("%1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount);
        }
    } else if (totalFileCount > 0) {
        overallSyncString = tr("file %1 of %2").arg(currentFile).arg(totalFileCount);
    }
    pi->_overallText = overallSyncString;

    int overallPercent = 0;
    if (totalFileCount > 0) {
        // Bytes and files are added up, so runs without bytes advance too: 0 bytes and 1 of 4
        // files give 25. In a run of 100 bytes and 2 files, 50 bytes and 1 file give 51 of 102, or
        // 50. The check above keeps the divisor from being 0.
        const double q = double(completedSize + completedFile) / double(totalSize + totalFileCount) * 100.0;
        // The number of completed files is not capped by the total, so 5 of 4 would give 125; the
        // bound holds it at 100.
        overallPercent = qBound(0, int(std::lround(q)), 100);
    }
    pi->_overallPercent = overallPercent;
}

}
