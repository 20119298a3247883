#include "webflowcredentialsaccessmanager.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "webflowcredentials.h"

#include <QNetworkRequest>
#include <QSslConfiguration>

namespace Brelo {

WebFlowCredentialsAccessManager::WebFlowCredentialsAccessManager(const WebFlowCredentials *credentials, QObject *parent)
    : AccessManager(parent)
    , _credentials(credentials)
{
}

QNetworkReply *WebFlowCredentialsAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);

    const bool ownOrigin
        = _credentials && _credentials->_account && isSameOrigin(req.url(), _credentials->_account->url());

    if (ownOrigin && !req.attribute(QNetworkRequest::User).toBool() && !_credentials->_password.isEmpty()) {
        req.setRawHeader("Authorization",
            "Basic " + (_credentials->_user.toUtf8() + ':' + _credentials->_password.toUtf8()).toBase64());
    }

    if (ownOrigin && !_credentials->_clientSslKey.isNull() && !_credentials->_clientSslCertificate.isNull()) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_credentials->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_credentials->_clientSslKey);
        // Added to what the account trusts already (the system's roots and the certificates the
        // user approved); an empty list would mean the roots load on demand, which setting stops.
        QList<QSslCertificate> cas = sslConfiguration.caCertificates();
        if (cas.isEmpty())
            cas = QSslConfiguration::systemCaCertificates();
        for (const QSslCertificate &ca : qAsConst(_credentials->_clientSslCaCertificates)) {
            if (!cas.contains(ca))
                cas.append(ca);
        }
        sslConfiguration.setCaCertificates(cas);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

}
