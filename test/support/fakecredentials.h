#pragma once

#include "account.h"
#include "dummycredentials.h"
#include "fakeaccessmanager.h"

#include <QPointer>

// Credentials whose access managers are answered by a FakeServer: an account with them sends
// every request, through every manager it makes, to that server.
class FakeCredentials : public Brelo::DummyCredentials {
    Q_OBJECT
public:
    explicit FakeCredentials(FakeServer *server, const QString &user = QStringLiteral("alice"));
    QNetworkAccessManager *createQNAM() const override;

private:
    QPointer<FakeServer> _server;
};

// A new account at url (default https://fake.example/sub) with FakeCredentials for server.
Brelo::AccountPtr makeFakeAccount(FakeServer *server,
    const QUrl &url = QUrl(QStringLiteral("https://fake.example/sub")), const QString &user = QStringLiteral("alice"));
