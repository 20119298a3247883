#pragma once

#include "activitydata.h"
#include "progressdispatcher.h"
#include "syncfileitem.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>

class QNetworkReply;

namespace Brelo {

class AccountState;
class ActivityListModel;

namespace Ui {
    class ActivityWidget;
}

/**
 * One account's activity list: turns the sync engine's reports into local rows, fetches the
 * server's notifications, announces new ones in the tray and carries out the actions clicked in
 * a row (links, notification actions, revealing files).
 */
class ActivityWidget : public QWidget {
    Q_OBJECT
public:
    explicit ActivityWidget(AccountState *accountState, QWidget *parent = nullptr);
    ~ActivityWidget() override;

    QSize sizeHint() const override { return QSize(800, 500); }

    ActivityListModel *model() const { return _listModel; }
    // Notification actions sent and not yet answered; fetches wait while it is not 0.
    int runningRequests() const { return _runningRequests; }

    void showLabels();
    void checkActivityWidgetVisibility();

    // Test seams: how a local path is revealed, and which entry of an action menu is chosen
    // (-1: none). Empty functions restore the desktop's file manager and a popup menu.
    static void setRevealerForTesting(std::function<void(const QString &)> revealer);
    static void setMenuChooserForTesting(std::function<int(const QStringList &labels)> chooser);

signals:
    void guiLog(const QString &title, const QString &message);
    void rowsInserted();
    void hideActivityTab(bool hidden);

public slots:
    void slotOpenFile(const QModelIndex &index);
    void slotRefreshActivities();
    void slotRefreshNotifications();
    void slotRemoveAccount();
    void slotAccountActivityStatus(int statusCode);
    void addError(const QString &folderAlias, const QString &message, Brelo::ErrorCategory category);
    void slotProgressInfo(const QString &folder, const Brelo::ProgressInfo &progress);
    void slotItemCompleted(const QString &folder, const Brelo::SyncFileItemPtr &item);
    void slotBuildNotificationDisplay(const Brelo::ActivityList &list);
    // The reply names the row by its record, so it removes that row wherever it is by then.
    void slotSendNotificationRequest(const Brelo::Activity &activity, const QString &link, const QByteArray &verb);
    void slotNotifyNetworkError(QNetworkReply *reply);
    void slotNotifyServerFinished(const QString &reply, int replyCode);
    void slotPrimaryButtonClickedOnListView(const QModelIndex &index);
    void slotSecondaryButtonClickedOnListView(const QModelIndex &index);

private:
    void notificationRequestFinished(QObject *job, int statusCode);
    Activity activityAt(const QModelIndex &index) const;

    Ui::ActivityWidget *_form;
    ActivityListModel *_listModel;
    QPointer<AccountState> _accountState;
    QSet<QString> _accountsLackingActivities;
    QSet<int> _announcedIds;
    // Start of the last batch that had a new notification; -1 before any.
    qint64 _announcedAt = -1;
    ActivityList _suppressedNotifications;
    int _runningRequests = 0;
    // The row each running action request is for.
    QHash<QObject *, Activity> _pendingActions;
    const QString _acceptLabel;
    const QString _remoteShareType;
};

}
