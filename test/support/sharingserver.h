#pragma once

#include "account.h"
#include "testserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The loopback test server with its user's account ready for OCS requests, more users on demand,
// and the request log read back for the sharing API.
class SharingServer {
public:
    bool start();

    TestServer &server() { return _server; }
    Brelo::AccountPtr account() const { return _account; }

    // Adds a user to the server and answers an account logged in as that user.
    Brelo::AccountPtr addUser(const QString &login, const QString &password);
    // Makes a folder (with its parents) in a user's files; the main user by default.
    bool mkdir(const QString &path, const QString &login = QString());
    // The requests received whose path contains the text, oldest first.
    QJsonArray requestsTo(const QString &pathPart);
    // One request header of a logged request, or a null string.
    static QString header(const QJsonObject &request, const QString &name);

private:
    TestServer _server;
    Brelo::AccountPtr _account;
};
