#pragma once

#include "activitydata.h"

#include <QIcon>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QPointer>

namespace Brelo {

class AccountState;
class JsonApiJob;

// Below the account URL.
extern const QString notificationsPath;

/**
 * Fetches one account's server notifications once (with the stored ETag as If-None-Match),
 * emits them as ServerNotification rows with their action links and "Dismiss", starts the
 * icon downloads and deletes itself.
 */
class ServerNotificationHandler : public QObject {
    Q_OBJECT
public:
    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);
    ~ServerNotificationHandler() override;

    // Notification icons of the whole process, by notification id and account name; never cleared.
    static QMap<Activity::Identifier, QIcon> iconCache;

    // A server link made usable: a relative link is put on the account's scheme, host and port;
    // any other link is kept as it is.
    static QUrl completeLink(const QUrl &link, const QUrl &accountUrl);

signals:
    void newNotificationList(ActivityList);

public slots:
    void slotFetchNotifications();

private slots:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    // Stores from outside the handler, which is gone when icons arrive.
    static void storeIcon(const Activity::Identifier &key, const QByteArray &iconData);

    QPointer<JsonApiJob> _notificationJob;
    QPointer<AccountState> _accountState;
};

}
