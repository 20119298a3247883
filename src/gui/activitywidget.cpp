/*
 * Shows the activity list of one account, feeds it and acts on its buttons. Sync events from
 * ProgressDispatcher become Activity rows in the list model, and fetched notifications replace the
 * earlier ones. A button click can open a web page, reveal a local file or send a
 * NotificationConfirmJob. _pendingActions maps each running job to its activity and
 * _runningRequests counts them; both must change together, because notifications are not fetched
 * while the count is above zero. A successful reply removes the row from the model.
 */
#include "activitywidget.h"
#include "ui_activitywidget.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "activityclock.h"
#include "activityitemdelegate.h"
#include "activitylistmodel.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "notificationconfirmjob.h"
#include "servernotificationhandler.h"
#include "syncengine.h"
#include "syncresult.h"
#include "verdanegui.h"

#include <QCursor>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMenu>
#include <QNetworkReply>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    // Notification ids are announced again once this long passed without a new one.
    constexpr qint64 announceWindowMsecs = 3600000;

    std::function<void(const QString &)> &revealer()
    {
        static std::function<void(const QString &)> s_revealer;
        return s_revealer;
    }

    std::function<int(const QStringList &)> &menuChooser()
    {
        static std::function<int(const QStringList &)> s_chooser;
        return s_chooser;
    }

    // The host test matters next to the scheme: http:/notes has a web scheme but names no server
    // and is refused, as is a file: or custom scheme.
    bool isWebLink(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        return url.isValid() && !url.host().isEmpty()
            && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    }

    QVector<ActivityLink> linksOf(const QModelIndex &index)
    {
        QVector<ActivityLink> links;
        const QVariantList list = index.data(ActivityListModel::LinkListRole).toList();
        for (const QVariant &v : list)
            links.append(v.value<ActivityLink>());
        return links;
    }
}

void ActivityWidget::setRevealerForTesting(std::function<void(const QString &)> revealer_)
{
    revealer() = std::move(revealer_);
}

void ActivityWidget::setMenuChooserForTesting(std::function<int(const QStringList &)> chooser)
{
    menuChooser() = std::move(chooser);
}

ActivityWidget::ActivityWidget(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _form(new Ui::ActivityWidget)
    , _accountState(accountState)
    , _acceptLabel(tr("Accept"))
    , _remoteShareType(QStringLiteral("remote_share"))
{
    _form->setupUi(this);
    _listModel = new ActivityListModel(accountState, this);
    auto *delegate = new ActivityItemDelegate(this);
    _form->_activityList->setMinimumWidth(400);
    _form->_activityList->setItemDelegate(delegate);
    _form->_activityList->setAlternatingRowColors(true);
    _form->_activityList->setModel(_listModel);
    showLabels();

    connect(_listModel, &ActivityListModel::activityJobStatusCode, this, &ActivityWidget::slotAccountActivityStatus);
    connect(_listModel, &QAbstractItemModel::rowsInserted, this, &ActivityWidget::rowsInserted);
    connect(delegate, &ActivityItemDelegate::primaryButtonClickedOnItemView, this,
        &ActivityWidget::slotPrimaryButtonClickedOnListView);
    connect(delegate, &ActivityItemDelegate::secondaryButtonClickedOnItemView, this,
        &ActivityWidget::slotSecondaryButtonClickedOnListView);
    connect(_form->_activityList, &QAbstractItemView::activated, this, &ActivityWidget::slotOpenFile);

    // The dispatcher is shared by the whole program, so each widget hears of other accounts'
    // folders too; addError and slotItemCompleted compare the account before adding a row.
    ProgressDispatcher *dispatcher = ProgressDispatcher::instance();
    connect(dispatcher, &ProgressDispatcher::progressInfo, this, &ActivityWidget::slotProgressInfo);
    connect(dispatcher, &ProgressDispatcher::itemCompleted, this, &ActivityWidget::slotItemCompleted);
    connect(dispatcher, &ProgressDispatcher::syncError, this, &ActivityWidget::addError);
}

ActivityWidget::~ActivityWidget()
{
    delete _form;
}

// Returns a copy, which stays usable after the model rebuilds its rows. A row outside the list
// gives a default Activity.
Activity ActivityWidget::activityAt(const QModelIndex &index) const
{
    return _listModel->activityList().value(index.row());
}

void ActivityWidget::slotRefreshActivities()
{
    _listModel->slotRefreshActivity();
}

void ActivityWidget::slotRemoveAccount()
{
    _listModel->slotRemoveAccount();
}

// 999 marks the account as lacking activities; another code, even that of a failure, takes the
// mark off again.
void ActivityWidget::slotAccountActivityStatus(int statusCode)
{
    if (!_accountState || !_accountState->account())
        return;
    const QString name = _accountState->account()->displayName();
    if (statusCode == 999)
        _accountsLackingActivities.insert(name);
    else
        _accountsLackingActivities.remove(name);
    checkActivityWidgetVisibility();
    showLabels();
}

void ActivityWidget::checkActivityWidgetVisibility()
{
    // With no accounts the bound stays at 1, so an empty set of lacking accounts does not hide the
    // list.
    const int accounts = qMax(1, AccountManager::instance()->accounts().size());
    const bool hidden = _accountsLackingActivities.size() >= accounts;
    _form->_activityList->setVisible(!hidden);
    emit hideActivityTab(hidden);
}

void ActivityWidget::showLabels()
{
    _form->_bottomLabel->hide();
    QString text;
    for (const QString &name : qAsConst(_accountsLackingActivities))
        text += tr("<br/>Account %1 does not have activities enabled.").arg(name);
    if (!text.isEmpty()) {
        _form->_bottomLabel->setTextFormat(Qt::RichText);
        _form->_bottomLabel->setText(text);
        _form->_bottomLabel->show();
    }
}

// Skips this round while a button's request is unanswered: the fetched list would replace the
// notifications, and one just being acted on could return to view.
void ActivityWidget::slotRefreshNotifications()
{
    if (_runningRequests != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    auto *handler = new ServerNotificationHandler(_accountState.data());
    connect(
        handler, &ServerNotificationHandler::newNotificationList, this, &ActivityWidget::slotBuildNotificationDisplay);
    handler->slotFetchNotifications();
}

// Rebuilds the notification rows from the fetched list. Clearing comes first, so a notification
// the server no longer sends disappears, and an empty list leaves none.
void ActivityWidget::slotBuildNotificationDisplay(const ActivityList &list)
{
    _listModel->clearNotifications();
    bool newNotificationShown = false;
    const qint64 now = ActivityClock::nowMsecs();
    for (const Activity &activity : list) {
        if (_suppressedNotifications.contains(activity)) {
            qCInfo(lcActivity) << "Activity in blacklist, skip";
            continue;
        }
        if (_announcedAt >= 0 && now - _announcedAt > announceWindowMsecs)
            _announcedIds.clear();
        const int id = int(activity._id);
        // The id is noted even when the setting is off: the setting governs the guiLog message,
        // not the row, which is added below either way. With a single account, the account name is
        // left out of the message.
        if (!_announcedIds.contains(id)) {
            _announcedIds.insert(id);
            newNotificationShown = true;
            if (ConfigFile().optionalServerNotifications()) {
                const QString text
                    = AccountManager::instance()->accounts().size() == 1 ? QString() : activity._accountName;
                emit guiLog(activity._subject, text);
            }
        }
        _listModel->addNotificationToActivityList(activity);
    }
    if (newNotificationShown)
        _announcedAt = now;
}

// A URL takes precedence over the row's kind, so accepting a share is reached with an empty URL
// and the kind remote_share. The accept link must then be the first one; with another label there,
// nothing is sent.
void ActivityWidget::slotPrimaryButtonClickedOnListView(const QModelIndex &index)
{
    const QUrl url = index.data(ActivityListModel::UrlRole).toUrl();
    const QString kind = index.data(ActivityListModel::ObjectKindRole).toString();
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    if (!url.isEmpty()) {
        // Only web pages leave the program; a server could name anything here.
        if (!isWebLink(url)) {
            qCWarning(lcActivity) << "Not opening a link that is not a web address:" << url.toDisplayString()
                                  << "for Notification/Activity" << subject;
            return;
        }
        qCWarning(lcActivity) << "Opening" << url.toDisplayString() << "in browser for Notification/Activity"
                              << subject;
        Utility::openBrowser(url, this);
        return;
    }
    if (kind != _remoteShareType)
        return;
    const QVector<ActivityLink> links = linksOf(index);
    if (links.isEmpty())
        return;
    const ActivityLink &link = links.first();
    if (link._label == _acceptLabel) {
        qCWarning(lcActivity) << kind << "action" << link._label << "for" << subject;
        slotSendNotificationRequest(activityAt(index), link._link, link._verb);
    } else {
        qCWarning(lcActivity) << "Failed: " << kind << "action" << link._label << "for" << subject;
    }
}

void ActivityWidget::slotSecondaryButtonClickedOnListView(const QModelIndex &index)
{
    QVector<ActivityLink> links = linksOf(index);
    const QString kind = index.data(ActivityListModel::ObjectKindRole).toString();
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    // Accept belongs to the primary button, so it is taken from this local copy of the links
    // before they are counted. Accept plus one DELETE link leaves one, sent without asking; Accept
    // plus two others leaves two and opens the menu.
    if (kind == _remoteShareType && !links.isEmpty() && links.first()._label == _acceptLabel)
        links.removeFirst();

    const QVariant typeValue = index.data(ActivityListModel::RowTypeRole);
    // data() gives no type for a row whose account cannot be found; it then counts as
    // ServerActivity, and the type check further down ends the click.
    const Activity::Type type = typeValue.isValid() ? typeValue.value<Activity::Type>() : Activity::ServerActivity;
    if (type == Activity::SyncError || type == Activity::SyncFileEntry) {
        slotOpenFile(index);
        return;
    }
    if (type != Activity::ServerNotification || links.isEmpty())
        return;

    // Copied before the menu opens, because QMenu::exec runs its own event loop, in which a sync
    // or a reply can rebuild the model and leave the index stale.
    const Activity activity = activityAt(index);
    if (links.size() == 1) {
        if (links.first()._verb == "DELETE") {
            qCWarning(lcActivity) << "Dismissing Notification/Activity" << subject;
            slotSendNotificationRequest(activity, links.first()._link, links.first()._verb);
        }
        return;
    }

    qCWarning(lcActivity) << "Displaying menu for Notification/Activity" << subject;
    QStringList labels;
    for (const ActivityLink &link : qAsConst(links))
        labels.append(link._label);
    // Stays -1 when the menu is closed without a choice. Otherwise it is the position in links,
    // carried in the action's data, so two equal labels still lead to different links.
    int chosen = -1;
    if (menuChooser()) {
        chosen = menuChooser()(labels);
    } else {
        QMenu menu(this);
        for (int i = 0; i < labels.size(); ++i)
            menu.addAction(labels.at(i))->setData(i);
        if (QAction *action = menu.exec(QCursor::pos()))
            chosen = action->data().toInt();
    }
    if (chosen >= 0 && chosen < links.size())
        slotSendNotificationRequest(activity, links.at(chosen)._link, links.at(chosen)._verb);
}

// LocalPathRole is empty for rows without a file or folder and for files that are gone, so such
// rows do nothing on a click or activation.
void ActivityWidget::slotOpenFile(const QModelIndex &index)
{
    const QString path = index.data(ActivityListModel::LocalPathRole).toString();
    const bool exists = !path.isEmpty() && QFileInfo::exists(path);
    qCDebug(lcActivity) << index.isValid() << path << exists;
    if (!index.isValid() || !exists)
        return;
    if (revealer())
        revealer()(path);
    else
        showInFileManager(path);
}

// Sends a notification's action on the account named in the activity. The verb must match exactly:
// DELETE passes, while delete or an empty verb is logged and dropped before a job is made.
void ActivityWidget::slotSendNotificationRequest(const Activity &activity, const QString &link, const QByteArray &verb)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << link << "on account" << activity._accountName;
    static const QList<QByteArray> validVerbs { "GET", "PUT", "POST", "DELETE" };
    if (!validVerbs.contains(verb)) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    AccountState *state = nullptr;
    if (_accountState && _accountState->account() && _accountState->account()->displayName() == activity._accountName)
        state = _accountState.data();
    else
        state = AccountManager::instance()->account(activity._accountName).data();
    if (!state || !state->account())
        return;

    auto *job = new NotificationConfirmJob(state->account());
    job->setLinkAndVerb(QUrl(link), verb);
    _pendingActions.insert(job, activity);
    connect(job, &AbstractNetworkJob::networkError, this, &ActivityWidget::slotNotifyNetworkError);
    connect(job, &NotificationConfirmJob::jobFinished, this, &ActivityWidget::slotNotifyServerFinished);
    // The pointer serves as a key alone, since the job is already being destroyed. jobFinished may
    // have removed the entry first; remove() then returns 0 and the count is not lowered twice.
    connect(job, &QObject::destroyed, this, [this, job] {
        // A job that went without reporting must not keep fetches blocked.
        if (_pendingActions.remove(job))
            --_runningRequests;
    });
    ++_runningRequests;
    job->start();
}

// Leaves the entry and the count to jobFinished or the job's destruction. With no reply or no HTTP
// status the code becomes 0, which notificationRequestFinished treats as a failure.
void ActivityWidget::slotNotifyNetworkError(QNetworkReply *reply)
{
    if (!qobject_cast<NotificationConfirmJob *>(sender()))
        return;
    const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    notificationRequestFinished(sender(), code);
    qCWarning(lcActivity) << "Server notify job failed with code " << code;
}

void ActivityWidget::slotNotifyServerFinished(const QString &reply, int replyCode)
{
    QObject *job = qobject_cast<NotificationConfirmJob *>(sender());
    if (!job)
        return;
    // Has to run before the entry is removed: it finds the row to delete through _pendingActions.
    notificationRequestFinished(job, replyCode);
    if (_pendingActions.remove(job))
        --_runningRequests;
    qCInfo(lcActivity) << "Server Notification reply code" << replyCode << reply;
}

// On 100 or 200 the activity leaves the model; otherwise its row and buttons stay, so the user can
// try again. The entry in _pendingActions is not touched here.
void ActivityWidget::notificationRequestFinished(QObject *job, int statusCode)
{
    const auto it = _pendingActions.constFind(job);
    if (it == _pendingActions.constEnd())
        return;
    if (statusCode == 100 || statusCode == 200) {
        qCWarning(lcActivity) << "Notification Request to Server successed, rebuilding list.";
        _listModel->removeActivityFromActivityList(it.value());
    } else {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
    }
}

void ActivityWidget::addError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
    if (!folder || !_accountState || folder->accountState() != _accountState.data())
        return;
    qCWarning(lcActivity).noquote() << "Item " + folder->shortGuiLocalPath() + " retrieved resulted in " + message;

    Activity a;
    a._type = Activity::SyncError;
    a._id = Activity::newLocalId();
    a._status = SyncResult::Error;
    a._dateText = QDateTime::currentDateTime().toString(Qt::TextDate);
    a._subject = message;
    a._message = folder->shortGuiLocalPath();
    a._link = QUrl(folder->shortGuiLocalPath());
    a._accountName = folder->accountState()->account()->displayName();
    // Lets slotProgressInfo find this error when the folder next syncs. _file is left empty, so
    // the row has no local file to open.
    a._folder = folderAlias;
    if (category == RemoteStorageFull) {
        ActivityLink link;
        link._label = tr("Retry all uploads");
        link._link = folder->path();
        link._verb = QByteArray();
        link._primary = true;
        a._links.append(link);
    }
    _listModel->addErrorToActivityList(a);
}

// Turns a finished item into a row and picks its list by status: Unset and Succeeded go to the
// synchronised files, which merge with a delay, Ignored goes to the summary row, and the rest,
// Conflicted included, go to the errors.
void ActivityWidget::slotItemCompleted(const QString &folderAlias, const SyncFileItemPtr &item)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
    if (!folder || !item || !_accountState || folder->accountState() != _accountState.data())
        return;
    qCWarning(lcActivity).noquote() << "Item " + item->_file + " retrieved resulted in " + item->errorString();

    Activity a;
    a._type = Activity::SyncFileEntry;
    a._id = Activity::newLocalId();
    a._status = item->_status;
    a._dateText = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    a._message = item->_originalFile;
    a._link = folder->accountState()->account()->url();
    a._accountName = folder->accountState()->account()->displayName();
    a._file = item->_file;
    a._folder = folderAlias;

    if (item->_status == SyncFileItem::Unset || item->_status == SyncFileItem::Succeeded) {
        qCWarning(lcActivity) << "Item " << item->_file << " retrieved successfully.";
        a._message = tr("Synced") + QLatin1Char(' ') + item->_originalFile;
        _listModel->addSyncFileItemToActivityList(a);
        return;
    }
    qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in error " << item->errorString();
    a._subject = item->errorString();
    if (item->_status == SyncFileItem::Ignored)
        _listModel->addIgnoredFileToList(a);
    else
        _listModel->addErrorToActivityList(a);
}

// Drops outdated errors while Reconciling and reports conflicts when Done. With a full scan the
// folder's errors go; with a partial one, an error goes if its file is gone or its directory is
// due for discovery, and the rest stay because this run does not look at them anew.
void ActivityWidget::slotProgressInfo(const QString &folderAlias, const ProgressInfo &progress)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
    if (!folder)
        return;
    if (progress.status() == ProgressInfo::Reconciling) {
        // A copy, since the removals below change the model's own list during the loop.
        const ActivityList errors = _listModel->errorsList();
        const LocalDiscoveryStyle style = folder->engine().lastLocalDiscoveryStyle();
        for (const Activity &activity : errors) {
            if (activity._folder != folderAlias)
                continue;
            if (style == FullScan) {
                _listModel->removeActivityFromActivityList(activity);
                continue;
            }
            const QString file = folder->path() + activity._file;
            const QFileInfo info(file);
            if (!info.exists()) {
                _listModel->removeActivityFromActivityList(activity);
                continue;
            }
            // The path docs/a.txt gives docs; a.txt at the top gives a single dot, which becomes
            // the empty path used for the folder's root.
            QString parent = QFileInfo(activity._file).path();
            if (parent == QLatin1String("."))
                parent.clear();
            if (folder->engine().shouldDiscoverLocally(parent.toUtf8()))
                _listModel->removeActivityFromActivityList(activity);
        }
    } else if (progress.status() == ProgressInfo::Done) {
        QStringList conflicts;
        const ActivityList errors = _listModel->errorsList();
        for (const Activity &activity : errors) {
            // Conflicted rows are found here because slotItemCompleted files them under errors.
            // Those outside the scanned directories survived the Reconciling step, so they are
            // reported again along with new ones.
            if (activity._folder == folderAlias && activity._status == SyncFileItem::Conflicted)
                conflicts.append(activity._file);
        }
        emit ProgressDispatcher::instance()->folderConflicts(folderAlias, conflicts);
    }
}

}
