#pragma once

#include "account.h"
#include "accountstate.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>

class QNetworkReply;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcRemoteWipe)

/**
 * Asks the server, when it refused the account's credentials, whether this device is to be wiped
 * (the app password is the token). On a wipe order the account is deleted and its folders are
 * handed to the folder manager for removal; once that succeeded the server is told.
 * One per account state; it outlives the state and keeps its account.
 */
class RemoteWipe : public QObject {
    Q_OBJECT
public:
    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);

signals:
    // The server ordered the wipe and the account was deleted; its folders are to go now.
    void authorized(AccountState *accountState);
    void askUserCredentials();

public slots:
    void startCheckJobWithAppPassword(QString pwd);

private slots:
    void checkJobSlot();
    void notifyServerSuccessJob(AccountState *accountState, bool dataWiped);
    void notifyServerSuccessJobSlot();

private:
    QNetworkReply *post(const QString &path);
    // Null when the reply may not be trusted; the warning is logged.
    bool replyIsUsable(QNetworkReply *reply, const QString &endpoint, QJsonObject *json);
    AccountStatePtr ownAccountState() const;

    AccountPtr _account;
    QString _appPassword;
    bool _accountRemoved = false;
    QNetworkAccessManager _networkManager;
    QPointer<QNetworkReply> _networkReplyCheck;
    QPointer<QNetworkReply> _networkReplySuccess;
    // Kept from the wipe order until the folder manager reports, so that its report is matched
    // with this account by identity even if nothing else holds the state any more.
    AccountStatePtr _wipedState;
};

}
