#include "servernotificationhandler.h"

#include "abstractcredentials.h"
#include "accountstate.h"
#include "capabilities.h"
#include "iconjob.h"
#include "networkjobs.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPixmap>

namespace Brelo {

Q_LOGGING_CATEGORY(lcServerNotification, "pellarin.gui.servernotification", QtInfoMsg)

const QString notificationsPath = QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications");

QMap<Activity::Identifier, QIcon> ServerNotificationHandler::iconCache;

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
}

ServerNotificationHandler::~ServerNotificationHandler() = default;

QUrl ServerNotificationHandler::completeLink(const QUrl &link, const QUrl &accountUrl)
{
    if (link.isEmpty() || !link.isRelative() || !link.host().isEmpty())
        return link;
    QUrl out = link;
    // With a host in front, the path must be absolute for the URL to stay valid.
    if (!out.path().startsWith(QLatin1Char('/')))
        out.setPath(QLatin1Char('/') + out.path());
    out.setScheme(accountUrl.scheme());
    out.setHost(accountUrl.host());
    out.setPort(accountUrl.port());
    return out;
}

void ServerNotificationHandler::slotFetchNotifications()
{
    AccountState *state = _accountState.data();
    if (!state || !state->isConnected() || !state->account() || !state->account()->credentials()
        || !state->account()->credentials()->ready()) {
        deleteLater();
        return;
    }
    const AccountPtr account = state->account();
    if (account->capabilities().isValid() && !account->capabilities().notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << account->displayName() << "does not have notifications enabled.";
        deleteLater();
        return;
    }

    _notificationJob = new JsonApiJob(account, notificationsPath, this);
    connect(_notificationJob.data(), &JsonApiJob::jsonReceived, this,
        &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob.data(), &JsonApiJob::etagResponseHeaderReceived, this,
        &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    _notificationJob->setProperty("velk_account_state", QVariant::fromValue<QObject *>(state));
    _notificationJob->addRawHeader("If-None-Match", state->notificationsEtagResponseHeader());
    _notificationJob->start();
}

void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    if (statusCode != 200)
        return;
    qCWarning(lcServerNotification) << "New Notification ETag Response Header received " << value;
    if (_accountState)
        _accountState->setNotificationsEtagResponseHeader(value);
}

void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    deleteLater();
    if (statusCode == 304) {
        qCWarning(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        return;
    }
    const QJsonValue data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data"));
    if (statusCode != 200 || !data.isArray()) {
        // A reply without the envelope and its list is no list: the rows shown stay.
        qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        return;
    }
    if (!_accountState || !_accountState->account())
        return;
    const AccountPtr account = _accountState->account();
    const QUrl accountUrl = account->url();

    ActivityList list;
    const QJsonArray notifies = data.toArray();
    for (const QJsonValue &element : notifies) {
        const QJsonObject json = element.toObject();
        Activity a;
        a._type = Activity::ServerNotification;
        a._accountName = account->displayName();
        a._id = json.value(QLatin1String("notification_id")).toInt();
        a._objectType = json.value(QLatin1String("object_type")).toString();
        a._status = 0;
        a._subject = json.value(QLatin1String("subject")).toString();
        a._message = json.value(QLatin1String("message")).toString();
        a._link = completeLink(QUrl(json.value(QLatin1String("link")).toString()), accountUrl);
        a._dateText = json.value(QLatin1String("datetime")).toString();

        const QString icon = json.value(QLatin1String("icon")).toString();
        if (!icon.isEmpty()) {
            auto *iconJob = new IconJob(QUrl(icon));
            iconJob->setProperty("activityId", a._id);
            const Activity::Identifier key = a.ident();
            connect(iconJob, &IconJob::jobFinished, iconJob,
                [key](const QByteArray &iconData) { storeIcon(key, iconData); });
        }

        const QJsonArray actions = json.value(QLatin1String("actions")).toArray();
        for (const QJsonValue &actionValue : actions) {
            const QJsonObject action = actionValue.toObject();
            ActivityLink link;
            link._label = QUrl::fromPercentEncoding(action.value(QLatin1String("label")).toString().toUtf8());
            link._link = action.value(QLatin1String("link")).toString();
            link._verb = action.value(QLatin1String("type")).toString().toUtf8();
            link._primary = action.value(QLatin1String("primary")).toBool();
            a._links.append(link);
        }

        ActivityLink dismiss;
        dismiss._label = tr("Dismiss");
        dismiss._link
            = Utility::concatUrlPath(accountUrl, notificationsPath + QLatin1Char('/') + QString::number(a._id))
                  .toString();
        dismiss._verb = "DELETE";
        dismiss._primary = false;
        a._links.append(dismiss);

        list.append(a);
    }
    emit newNotificationList(list);
}

void ServerNotificationHandler::storeIcon(const Activity::Identifier &key, const QByteArray &iconData)
{
    QPixmap pixmap;
    pixmap.loadFromData(iconData);
    iconCache.insert(key, QIcon(pixmap));
}

}
