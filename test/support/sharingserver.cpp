/*
 * Wraps the test server for sharing tests: start() launches it and builds the main user's account,
 * and addUser() registers further logins through the control channel. Folders are made directly on
 * disk, without a request. The log helpers filter the server's JSON request log and pick headers
 * out of its entries. Call start() before the rest.
 */
#include "sharingserver.h"

#include "basicauthcredentials.h"

#include <QDir>

using namespace Brelo;

namespace {

// The credentials take a complete Basic header value: login "a" and password "b" give "Basic
// YTpi", the Base64 form of "a:b".
AccountPtr accountAt(const QUrl &url, const QString &login, const QString &password)
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setCredentials(
        new BasicAuthCredentials("Basic " + (login + QLatin1Char(':') + password).toUtf8().toBase64()));
    account->setDavUser(login);
    return account;
}

}

bool SharingServer::start()
{
    if (!_server.start()) {
        qWarning() << _server.errorString();
        return false;
    }
    _account = accountAt(_server.url(), _server.login(), _server.password());
    return true;
}

AccountPtr SharingServer::addUser(const QString &login, const QString &password)
{
    const QJsonValue answer = _server.control(QStringLiteral("user"),
        QJsonObject { { QStringLiteral("login"), login }, { QStringLiteral("password"), password } });
    // A failed request is only logged; the account is returned either way.
    if (answer.isUndefined())
        qWarning() << _server.errorString();
    return accountAt(_server.url(), login, password);
}

bool SharingServer::mkdir(const QString &path, const QString &login)
{
    // The files of every user lie beside each other: <root>/<user>/files.
    const QString base = QDir::cleanPath(_server.filesPath() + QStringLiteral("/../.."));
    // With filesPath() "/r/ann/files" the base is "/r", so path "a/b" for login "bob" makes
    // "/r/bob/files/a/b".
    const QString user = login.isEmpty() ? _server.login() : login;
    return QDir().mkpath(base + QLatin1Char('/') + user + QStringLiteral("/files/") + path);
}

QJsonArray SharingServer::requestsTo(const QString &pathPart)
{
    QJsonArray out;
    const QJsonArray log = _server.requestLog();
    for (const auto &entry : log) {
        if (entry.toObject().value(QLatin1String("path")).toString().contains(pathPart))
            out.append(entry);
    }
    return out;
}

QString SharingServer::header(const QJsonObject &request, const QString &name)
{
    const QJsonArray headers = request.value(QLatin1String("headers")).toArray();
    for (const auto &h : headers) {
        const QJsonArray pair = h.toArray();
        // Each header is a [name, value] pair. HTTP header names ignore case, and the first match
        // wins.
        if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair.at(1).toString();
    }
    return QString();
}
