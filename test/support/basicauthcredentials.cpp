#include "basicauthcredentials.h"

namespace {

class BasicAuthAccessManager : public Brelo::AccessManager
{
public:
    explicit BasicAuthAccessManager(const QByteArray &authorization)
        : _authorization(authorization)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        req.setRawHeader("Authorization", _authorization);
        return Brelo::AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QByteArray _authorization;
};

}

BasicAuthCredentials::BasicAuthCredentials(const QByteArray &authorization)
    : _authorization(authorization)
{
}

QNetworkAccessManager *BasicAuthCredentials::createQNAM() const
{
    return new BasicAuthAccessManager(_authorization);
}
