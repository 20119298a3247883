#pragma once

#include "obrisksynclib.h"

#include "account.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QObject>

class QNetworkReply;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcDetermineAuthTypeJob)

/**
 * Finds out which login method a server wants: probes it anonymously with GET and PROPFIND on
 * the WebDAV URL and asks its capabilities, all at once, then decides from the answers and the
 * server version. Reports once through authType() and deletes itself.
 */
class OBRISKSYNC_EXPORT DetermineAuthTypeJob : public QObject {
    Q_OBJECT
public:
    enum AuthType {
        HttpBasic = 0,
        OAuth2 = 1,
        // 2 is reserved.
        WebViewLogin = 3,
        LoginFlow2 = 4,
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);

    void start();

    // Milliseconds each probe may take.
    static constexpr int probeTimeoutMs = 30000;

signals:
    void authType(Brelo::DetermineAuthTypeJob::AuthType type);

private:
    void propfindFinished(QNetworkReply *reply);
    void capabilitiesReceived(const QJsonDocument &json, int statusCode);
    void checkAllDone();

    AccountPtr _account;
    AuthType _resultPropfind = HttpBasic;
    AuthType _resultCapabilities = HttpBasic;
    bool _getDone = false;
    bool _propfindDone = false;
    bool _capabilitiesDone = false;
    bool _reported = false;
};

}

Q_DECLARE_METATYPE(Brelo::DetermineAuthTypeJob::AuthType)
