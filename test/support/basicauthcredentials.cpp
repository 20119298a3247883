/*
 * Builds the Authorization value once and lets the network manager made by createQNAM add it to
 * requests that match the account's origin.
 */
#include "basicauthcredentials.h"

#include "abstractnetworkjob.h"
#include "account.h"

#include <QPointer>

namespace {

class BasicAuthAccessManager : public Brelo::AccessManager {
public:
    explicit BasicAuthAccessManager(const BasicAuthCredentials *credentials)
        : _credentials(credentials)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        // The incoming request is const, so the header goes on a copy; a request that fails the
        // test is passed on without it.
        QNetworkRequest req(request);
        if (_credentials && !req.attribute(QNetworkRequest::User).toBool()
            && Brelo::isSameOrigin(req.url(), _credentials->origin()))
            req.setRawHeader("Authorization", _credentials->authorization());
        return Brelo::AccessManager::createRequest(op, req, outgoingData);
    }

private:
    // Turns null when the credentials are destroyed first; later requests then go out without the
    // header.
    QPointer<const BasicAuthCredentials> _credentials;
};

}

BasicAuthCredentials::BasicAuthCredentials(const QByteArray &authorization)
    : _authorization(authorization)
{
}

BasicAuthCredentials::BasicAuthCredentials(const QString &user, const QString &password)
    : _authorization("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
{
    // Only this constructor sets _user. User "a" with password "b" gives "Basic YTpi", the Base64
    // of "a:b".
    _user = user;
}

QUrl BasicAuthCredentials::origin() const
{
    return _account ? _account->url() : QUrl();
}

QNetworkAccessManager *BasicAuthCredentials::createQNAM() const
{
    return new BasicAuthAccessManager(this);
}
