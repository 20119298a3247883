#pragma once

#include "accessmanager.h"

#include <QPointer>

namespace Brelo {

class WebFlowCredentials;

/**
 * The access manager of a web-flow account: adds the app password and the TLS client certificate
 * to requests for the account's own scheme, host and port, and to nothing else.
 */
class WebFlowCredentialsAccessManager : public AccessManager {
public:
    explicit WebFlowCredentialsAccessManager(const WebFlowCredentials *credentials, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    // Null once the credentials are gone; requests then leave without them.
    QPointer<const WebFlowCredentials> _credentials;
};

}
