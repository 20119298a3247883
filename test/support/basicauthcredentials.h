#pragma once

#include "accessmanager.h"
#include "dummycredentials.h"

#include <QByteArray>

// Credentials that send a fixed Authorization header with every request, e.g. the password of a
// TestServer, without a keychain round trip: for tests of what comes after the login.
class BasicAuthCredentials : public Brelo::DummyCredentials
{
    Q_OBJECT
public:
    explicit BasicAuthCredentials(const QByteArray &authorization);
    QNetworkAccessManager *createQNAM() const override;

private:
    QByteArray _authorization;
};
