#pragma once

// The loopback test server with one connected account for the activity tests, the control
// calls that seed its notifications and activities, and reads of its request log.

#include "accountstate.h"
#include "registryaccountid.h"
#include "sharingserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>
#include <QtTest>

class ConnectedAccountState : public Brelo::AccountState {
public:
    using Brelo::AccountState::AccountState;
    void setConnected() { slotConnectionValidatorResult(Brelo::ConnectionValidator::Connected, QStringList()); }
};

struct ActivityServer {
    SharingServer sharing;
    TestServer &server = sharing.server();
    Brelo::AccountPtr account;
    Brelo::AccountStatePtr state;

    // capabilities: what the account believes the server offers.
    bool start(const QVariantMap &capabilities = defaultCapabilities())
    {
        if (!sharing.start())
            return false;
        account = sharing.account();
        takeRegistryId(account, false);
        account->setCapabilities(capabilities);
        auto *s = new ConnectedAccountState(account);
        s->setConnected();
        state = Brelo::AccountStatePtr(s);
        return state->isConnected();
    }

    static QVariantMap defaultCapabilities()
    {
        return { { "notifications", QVariantMap { { "ocs-endpoints", QVariantList { "list", "get", "delete" } } } },
            { "activity", QVariantMap { { "apiv2", QVariantList { "filters", "previews" } } } } };
    }

    bool seed(const QJsonObject &args)
    {
        const QJsonValue answer = server.control(QStringLiteral("activity"), args);
        if (answer.isUndefined())
            qWarning() << server.errorString();
        return !answer.isUndefined();
    }

    // The requests received whose path contains the text, oldest first.
    QJsonArray requestsTo(const QString &pathPart) { return sharing.requestsTo(pathPart); }

    static QString header(const QJsonObject &request, const QString &name)
    {
        return SharingServer::header(request, name);
    }

    static QString queryItem(const QJsonObject &request, const QString &name)
    {
        return QUrlQuery(request.value(QLatin1String("query")).toString()).queryItemValue(name);
    }

    // A URL of the server as the notifications name it: the account URL joined with the path.
    QString link(const QString &path) { return server.url(path).toString(); }
};

inline QJsonObject notificationJson(int id, const QString &subject, const QString &date,
    const QJsonArray &actions = QJsonArray(), const QString &objectType = QString(), const QString &link = QString())
{
    return { { "notification_id", id }, { "subject", subject }, { "message", subject + QStringLiteral(" text") },
        { "datetime", date }, { "object_type", objectType }, { "link", link }, { "actions", actions } };
}

inline QJsonObject actionJson(const QString &label, const QString &link, const QString &verb, bool primary = false)
{
    return { { "label", label }, { "link", link }, { "type", verb }, { "primary", primary } };
}
