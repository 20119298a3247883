#pragma once

#include "accessmanager.h"
#include "dummycredentials.h"

#include <QByteArray>

// Credentials that send a fixed Authorization header, e.g. the password of a TestServer, without
// a keychain round trip: for tests of what comes after the login. As the real credentials do,
// they go only to the account's own origin (scheme, host and port) and never with a request the
// jobs mark as anonymous, so that a test sees a credential leak on a redirect to another host.
class BasicAuthCredentials : public Brelo::DummyCredentials {
    Q_OBJECT
public:
    explicit BasicAuthCredentials(const QByteArray &authorization);
    BasicAuthCredentials(const QString &user, const QString &password);

    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override { return true; }

    QByteArray authorization() const { return _authorization; }
    // The account's URL, or an empty one before the account has taken the credentials.
    QUrl origin() const;

private:
    QByteArray _authorization;
};
