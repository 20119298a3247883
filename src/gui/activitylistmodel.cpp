/*
 * Gathers an account's errors, ignored files, notifications, synchronised files and server
 * activities in separate lists and joins them into the rows a view reads. Changes go to a source
 * list first; combineActivityLists then rebuilds _combinedList, so row numbers do not outlive a
 * merge. Synchronised files wait for a timer before they are merged. Server rows come in pages:
 * startFetchJob asks for one, slotActivitiesReceived stores it, and fetchMore asks for the next
 * until an empty or failed page sets _fetchDone. _fetchRound ties a reply to the refresh that
 * asked for it.
 */
#include "activitylistmodel.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "capabilities.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "servernotificationhandler.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <algorithm>

// Stands outside the namespace because Q_INIT_RESOURCE declares a global function and fails to
// link when expanded inside one.
static void initActivityResources()
{
    Q_INIT_RESOURCE(activity);
}

namespace Brelo {

Q_LOGGING_CATEGORY(lcActivity, "pellarin.gui.activity", QtInfoMsg)

namespace {
    const char fetchRoundC[] = "activityFetchRound";
    // The wait before synchronised files show: at least this, and ten times what the last merge
    // took, up to the upper bound.
    const int kSyncRowsMergeMinMs = 100;
    const int kSyncRowsMergeMaxMs = 2000;

    QString iconForStatus(int status)
    {
        switch (status) {
        case 3: // SoftFailure
        case 5: // Conflicted
        case 7: // Locked
        case 8: // Restored
            return QStringLiteral(":/client/resources/state-warning.svg");
        case 1: // FatalFailure
        case 2: // NormalError
        case 9: // DetailError
        case 10: // BlacklistedError
            return QStringLiteral(":/client/resources/state-error.svg");
        case 6: // FileIgnored
            return QStringLiteral(":/client/resources/state-info.svg");
        default:
            return QStringLiteral(":/client/resources/state-sync.svg");
        }
    }
}

ActivityListModel::ActivityListModel(AccountState *accountState, QWidget *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
    initActivityResources();
    _syncRowsMerge.setSingleShot(true);
    connect(&_syncRowsMerge, &QTimer::timeout, this, &ActivityListModel::combineActivityLists);
}

int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: no row has children.
    return parent.isValid() ? 0 : _combinedList.size();
}

bool ActivityListModel::canFetchActivities() const
{
    return _accountState && _accountState->isConnected() && _accountState->account()
        && _accountState->account()->capabilities().hasActivities();
}

// Does not test the activities capability, so an account without it is still offered one
// fetchMore, which then merges the local lists instead of requesting a page. _fetching keeps a
// second request from starting while a page is on its way.
bool ActivityListModel::canFetchMore(const QModelIndex &parent) const
{
    if (parent.isValid())
        return false;
    return _accountState && _accountState->isConnected() && !_fetchDone && !_fetching;
}

void ActivityListModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    if (canFetchActivities()) {
        startFetchJob();
        return;
    }
    // Views ask from inside their own model signal handlers: merge once they have returned.
    _fetchDone = true;
    // _fetchDone is set before the merge is queued, so a view that asks again in the meantime
    // queues no second one.
    QMetaObject::invokeMethod(this, &ActivityListModel::combineActivityLists, Qt::QueuedConnection);
}

void ActivityListModel::fetchOrMerge()
{
    if (canFetchActivities()) {
        startFetchJob();
    } else {
        _fetchDone = true;
        combineActivityLists();
    }
}

// Starts the stream over from offset 0. _combinedList is left alone, so the old rows stay on
// screen until a merge replaces them. The round has to rise before fetchOrMerge, since
// startFetchJob stamps the current number on its job.
void ActivityListModel::slotRefreshActivity()
{
    _serverActivities.clear();
    _fetchDone = false;
    _fetchedCount = 0;
    // A page still on its way belongs to the old round and is dropped when it arrives.
    ++_fetchRound;
    // The dropped page will not clear this flag. Left set, it would block canFetchMore if no new
    // request starts.
    _fetching = false;
    fetchOrMerge();
}

void ActivityListModel::slotRemoveAccount()
{
    ++_fetchRound;
    beginResetModel();
    _combinedList.clear();
    _serverActivities.clear();
    endResetModel();
    _fetching = false;
    _fetchDone = false;
    _fetchedCount = 0;
}

void ActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected())
        return;
    auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v2.php/cloud/activity"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::slotActivitiesReceived);
    job->setProperty(fetchRoundC, _fetchRound);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("start"), QString::number(_fetchedCount));
    params.addQueryItem(QStringLiteral("count"), QString::number(pageSize));
    job->addQueryParams(params);
    _fetching = true;
    qCInfo(lcActivity) << "Start fetching activities for " << _accountState->account()->displayName();
    job->start();
}

void ActivityListModel::slotActivitiesReceived(const QJsonDocument &json, int statusCode)
{
    if (!_accountState || !_accountState->account())
        return;
    const QVariant round = sender() ? sender()->property(fetchRoundC) : QVariant();
    // _fetching is left as it is here, since it now belongs to the newer round's request. A call
    // that does not come from a stamped job has no round to compare and is accepted.
    if (round.isValid() && round.toInt() != _fetchRound) {
        qCInfo(lcActivity) << "Dropping an activity page of an earlier refresh";
        return;
    }
    _fetching = false;

    const QJsonValue data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data"));
    // Only an answer with the OCS envelope's success code carries activities; anything else
    // ends the paging of this round.
    const bool ok = (statusCode == 100 || statusCode == 200) && data.isArray();
    const QJsonArray activities = ok ? data.toArray() : QJsonArray();
    if (!ok)
        qCInfo(lcActivity) << "Activity page failed with status code" << statusCode;
    // A short page does not end the paging, an empty one does. Pages of 100, 30 and 0 rows are
    // asked for at offsets 0, 100 and 130, and the third sets _fetchDone. A failed page counts as
    // empty.
    if (activities.isEmpty())
        _fetchDone = true;
    _fetchedCount += activities.size();

    const QString accountName = _accountState->account()->displayName();
    for (const QJsonValue &value : activities) {
        const QJsonObject json = value.toObject();
        Activity a;
        a._type = Activity::ServerActivity;
        a._accountName = accountName;
        a._id = json.value(QLatin1String("id")).toInt();
        a._subject = json.value(QLatin1String("subject")).toString();
        a._message = json.value(QLatin1String("message")).toString();
        a._file = json.value(QLatin1String("file")).toString();
        a._link = QUrl(json.value(QLatin1String("link")).toString());
        a._dateText = json.value(QLatin1String("date")).toString();
        _serverActivities.append(a);
    }

    emit activityJobStatusCode(statusCode);
    combineActivityLists();
}

// Rebuilds the rows in a fixed order of groups. With 2 errors, the summary, 1 notification, 4
// synchronised files and 3 server rows, the errors take rows 0 and 1, the summary 2, the
// notification 3, the files 4 to 7 and the server rows 8 to 10. Callers must not keep a
// QModelIndex across a call.
void ActivityListModel::combineActivityLists()
{
    // This merge shows whatever synchronised files were waiting for theirs.
    _syncRowsMerge.stop();
    QElapsedTimer spent;
    spent.start();
    ActivityList resultList;

    std::sort(_errors.begin(), _errors.end());
    resultList.append(_errors);
    resultList.append(_ignoredFilesSummary);
    std::sort(_notifications.begin(), _notifications.end());
    resultList.append(_notifications);
    std::sort(_syncFileEntries.begin(), _syncFileEntries.end());
    resultList.append(_syncFileEntries);
    std::sort(_serverActivities.begin(), _serverActivities.end());
    resultList.append(_serverActivities);

    // The list is emptied in a reset and refilled as an insertion because a reset alone emits no
    // rowsInserted, the signal the widget passes on to stop the spinner. The reset also brings the
    // row count to 0, where the inserted range starts.
    beginResetModel();
    _combinedList.clear();
    endResetModel();

    beginInsertRows(QModelIndex(), 0, resultList.size() - 1);
    _combinedList = resultList;
    endInsertRows();
    // Direct handlers of the reset and the insertion run inside the measured time, so the next
    // wait reflects the view's work too.
    _lastMergeMsecs = spent.elapsed();
}

void ActivityListModel::addErrorToActivityList(const Activity &activity)
{
    qCInfo(lcActivity) << "Error successfully added to the notification list: " << activity._subject;
    _errors.prepend(activity);
    combineActivityLists();
}

// Folds ignored files into one summary row. _ignoredFiles serves to recognise repeats by path and
// is not shown itself. The first file lends the row its account, folder and message; later paths
// are appended, so a first message a.tmp followed by the file b.tmp reads "a.tmp, b.tmp".
void ActivityListModel::addIgnoredFileToList(const Activity &newActivity)
{
    qCInfo(lcActivity) << "First checking for duplicates then add file to the notification list of ignored files: "
                       << newActivity._file;
    if (_ignoredFiles.isEmpty()) {
        _ignoredFilesSummary = newActivity;
        _ignoredFilesSummary._subject
            = tr("Files from the ignore list as well as symbolic links are not synced. This includes:");
        _ignoredFiles.append(newActivity);
        combineActivityLists();
        return;
    }
    const bool duplicate = std::any_of(
        _ignoredFiles.cbegin(), _ignoredFiles.cend(), [&](const Activity &a) { return a._file == newActivity._file; });
    if (duplicate)
        return;
    _ignoredFiles.append(newActivity);
    _ignoredFilesSummary._message += QStringLiteral(", ") + newActivity._file;
    // Shown now, not only with whatever row comes next.
    combineActivityLists();
}

void ActivityListModel::addNotificationToActivityList(const Activity &activity)
{
    qCInfo(lcActivity) << "Notification successfully added to the notification list: " << activity._subject;
    _notifications.prepend(activity);
    combineActivityLists();
}

// A last merge of 3 ms gives a wait of 30, raised to 100; one of 40 ms gives 400; one of 500 ms
// gives 5000, cut to 2000. A running timer is not restarted, so a steady stream of files cannot
// keep putting the merge off.
void ActivityListModel::addSyncFileItemToActivityList(const Activity &activity)
{
    qCInfo(lcActivity) << "Successfully added to the activity list: " << activity._subject;
    _syncFileEntries.prepend(activity);
    // A run completes files by the thousand, and a merge sorts and copies every row: merged one
    // by one, the rows of a large first sync cost more than the sync itself. They are merged a
    // moment later, all that came meanwhile at once, and the wait grows with what a merge costs.
    if (!_syncRowsMerge.isActive())
        _syncRowsMerge.start(int(qBound<qint64>(kSyncRowsMergeMinMs, 10 * _lastMergeMsecs, kSyncRowsMergeMaxMs)));
}

void ActivityListModel::clearNotifications()
{
    qCInfo(lcActivity) << "Clear the notifications";
    _notifications.clear();
    combineActivityLists();
}

void ActivityListModel::removeActivityFromActivityList(const Activity &activity)
{
    qCInfo(lcActivity) << "Activity/Notification/Error successfully dismissed: " << activity._subject;
    qCInfo(lcActivity) << "Trying to remove Activity/Notification/Error from view... ";
    ActivityList *list = nullptr;
    switch (activity._type) {
    case Activity::ServerActivity:
        list = &_serverActivities;
        break;
    case Activity::ServerNotification:
        list = &_notifications;
        break;
    case Activity::SyncError:
    // Failed files carry the type SyncFileEntry yet are kept in _errors. A synchronised file has
    // the same type but sits in _syncFileEntries, so it is not found here and its row stays.
    case Activity::SyncFileEntry:
        list = &_errors;
        break;
    }
    const int index = list ? list->indexOf(activity) : -1;
    if (index < 0)
        return;
    list->removeAt(index);
    qCInfo(lcActivity) << "Activity/Notification/Error successfully removed from the list.";
    qCInfo(lcActivity) << "Updating Activity/Notification/Error view.";
    // From here on activity may no longer be read: the row overload passes a reference into
    // _combinedList, which the merge replaces.
    combineActivityLists();
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (row < 0 || row >= _combinedList.size())
        return;
    removeActivityFromActivityList(_combinedList.at(row));
}

QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _combinedList.size())
        return QVariant();
    const Activity &a = _combinedList.at(index.row());

    // Resolved before the roles because a row whose account cannot be found answers no role at
    // all. The model's own account is tried first, by display name, then AccountManager.
    AccountState *state = nullptr;
    if (_accountState && _accountState->account() && _accountState->account()->displayName() == a._accountName)
        state = _accountState.data();
    else if (AccountManager::instance())
        state = AccountManager::instance()->account(a._accountName).data();
    if (!state)
        return QVariant();

    switch (role) {
    case IconRole:
        switch (a._type) {
        case Activity::ServerNotification: {
            const QIcon cached = ServerNotificationHandler::iconCache.value(a.ident());
            return cached.isNull() ? QIcon(QStringLiteral(":/client/resources/bell.svg")) : cached;
        }
        case Activity::SyncError:
            return QIcon(QStringLiteral(":/client/resources/state-error.svg"));
        case Activity::SyncFileEntry:
            return QIcon(iconForStatus(a._status));
        case Activity::ServerActivity:
            return QIcon(QStringLiteral(":/client/resources/activity.png"));
        }
        return QVariant();
    case AccountNameRole:
        return a._accountName;
    case ObjectKindRole:
        return a._objectType;
    case LinkListRole: {
        QVariantList links;
        for (const ActivityLink &link : a._links)
            links.append(QVariant::fromValue(link));
        return links;
    }
    case SubjectRole:
        return a._subject;
    case RowTypeRole:
        return QVariant::fromValue(a._type);
    case MessageTextRole:
        return a._message;
    case LocalPathRole: {
        // The row's own file inside its sync folder; server rows belong to no folder.
        if (a._file.isEmpty() || a._folder.isEmpty() || !FolderMan::instance())
            return QVariant();
        Folder *folder = FolderMan::instance()->folder(a._folder);
        if (!folder)
            return QVariant();
        // Joined with no separator, so this relies on path() ending in a slash. The disk is asked
        // at each request.
        const QString path = folder->path() + a._file;
        if (!QFileInfo::exists(path))
            return QVariant();
        return path;
    }
    case UrlRole:
        return a._link;
    case DateTextRole:
        return a._dateText;
    case AccountOnlineRole:
        return state->isConnected();
    default:
        return QVariant();
    }
}

}
