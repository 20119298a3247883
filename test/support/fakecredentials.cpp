#include "fakecredentials.h"

FakeCredentials::FakeCredentials(FakeServer *server, const QString &user)
    : _server(server)
{
    _user = user;
}

QNetworkAccessManager *FakeCredentials::createQNAM() const
{
    return new FakeAccessManager(_server);
}

Brelo::AccountPtr makeFakeAccount(FakeServer *server, const QUrl &url, const QString &user)
{
    Brelo::AccountPtr account = Brelo::Account::create();
    account->setUrl(url);
    account->setCredentials(new FakeCredentials(server, user));
    return account;
}
