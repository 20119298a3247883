#pragma once

#include "activitydata.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace Brelo {

class AccountState;

/**
 * One account's activity list: sync errors and failed files, the ignored-files summary, server
 * notifications, synchronised files and the server's activity stream (paged in 100 at a time),
 * each sub-list sorted newest first and merged into the rows the view shows.
 */
class ActivityListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum DataRole {
        IconRole = Qt::UserRole + 1,
        AccountNameRole = Qt::UserRole + 3,
        ObjectKindRole,
        LinkListRole,
        SubjectRole,
        RowTypeRole,
        MessageTextRole,
        LocalPathRole,
        UrlRole,
        DateTextRole,
        AccountOnlineRole,
    };

    explicit ActivityListModel(AccountState *accountState, QWidget *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    void fetchMore(const QModelIndex &parent) override;
    bool canFetchMore(const QModelIndex &parent) const override;

    void addErrorToActivityList(const Activity &activity);
    void addIgnoredFileToList(const Activity &activity);
    void addNotificationToActivityList(const Activity &activity);
    void addSyncFileItemToActivityList(const Activity &activity);
    void clearNotifications();
    void removeActivityFromActivityList(const Activity &activity);
    void removeActivityFromActivityList(int row);

    ActivityList errorsList() const { return _errors; }
    // The rows as shown.
    ActivityList activityList() const { return _combinedList; }

    bool canFetchActivities() const;
    void startFetchJob();
    void combineActivityLists();

    // Rows asked for in one page of the server's activity stream.
    static constexpr int pageSize = 100;

signals:
    void activityJobStatusCode(int statusCode);

public slots:
    void slotRefreshActivity();
    void slotRemoveAccount();
    void slotActivitiesReceived(const QJsonDocument &json, int statusCode);

private:
    void fetchOrMerge();

    QPointer<AccountState> _accountState;
    ActivityList _serverActivities;
    ActivityList _syncFileEntries;
    ActivityList _notifications;
    ActivityList _errors;
    ActivityList _ignoredFiles;
    Activity _ignoredFilesSummary;
    ActivityList _combinedList;
    bool _fetching = false;
    bool _fetchDone = false;
    int _fetchedCount = 0;
    // Raised by every refresh; a page reply of an older round is dropped.
    int _fetchRound = 0;
    // Synchronised files are merged a moment after they arrive, all of a burst at once.
    QTimer _syncRowsMerge;
    qint64 _lastMergeMsecs = 0;
};

}
