#pragma once

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QUrl>

namespace Brelo {

/**
 * Sends one notification action (GET, PUT, POST or DELETE to the action's link) and reports the
 * OCS status code found in the XML reply. The account's credentials go with the request, so it
 * is sent only to a link on the account's own scheme, host and port, below the account's path;
 * any other link ends the job with jobFinished("", 0) and nothing is sent.
 */
class NotificationConfirmJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit NotificationConfirmJob(AccountPtr account);

    void setLinkAndVerb(const QUrl &link, const QByteArray &verb);

    void start() override;

    // Whether the link may carry the account's credentials: same origin, path below the account's.
    static bool isAccountLink(const QUrl &link, const QUrl &accountUrl);

signals:
    void jobFinished(QString reply, int replyCode);

private slots:
    bool finished() override;

private:
    void endWithoutRequest();

    QUrl _link;
    QByteArray _verb;
};

}
