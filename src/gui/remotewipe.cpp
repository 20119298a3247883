#include "remotewipe.h"

#include "accountmanager.h"
#include "folderman.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace Brelo {

Q_LOGGING_CATEGORY(lcRemoteWipe, "pellarin.gui.remotewipe", QtInfoMsg)

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // Only the removal of this checker's own account counts: the success notice must never
    // follow another account's removal.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this](AccountState *removed) {
        if (removed && removed->account() == _account)
            _accountRemoved = true;
    });
    // The folder manager removes the wiped account's folders on authorized() and answers with
    // wipeDone(AccountState*, bool), which goes to notifyServerSuccessJob.
    if (FolderMan *folderMan = FolderMan::instance()) {
        connect(this, &RemoteWipe::authorized, folderMan, &FolderMan::slotWipeFolderForAccount);
        connect(folderMan, &FolderMan::wipeDone, this, &RemoteWipe::notifyServerSuccessJob);
    } else {
        qCInfo(lcRemoteWipe) << "No folder manager: a wipe order removes the account, not its local folders";
    }
    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
}

QNetworkReply *RemoteWipe::post(const QString &path)
{
    const QUrl requestUrl = Utility::concatUrlPath(_account->url(), path, QUrlQuery());
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setUrl(requestUrl);
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    const QByteArray body = QByteArrayLiteral("token=") + QUrl::toPercentEncoding(_appPassword);
    return _networkManager.post(request, body);
}

void RemoteWipe::startCheckJobWithAppPassword(QString pwd)
{
    if (pwd.isEmpty())
        return;

    _appPassword = pwd;
    _networkReplyCheck = post(QStringLiteral("/index.php/core/wipe/check"));
    connect(&_networkManager, &QNetworkAccessManager::sslErrors, _account.data(), &Account::slotHandleSslErrors,
        Qt::UniqueConnection);
    connect(_networkReplyCheck.data(), &QNetworkReply::finished, this, &RemoteWipe::checkJobSlot);
}

bool RemoteWipe::replyIsUsable(QNetworkReply *reply, const QString &endpoint, QJsonObject *json)
{
    QJsonParseError jsonParseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &jsonParseError);
    *json = document.object();
    // Only a plain success counts: a redirect or any other answer orders nothing.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool httpOk = status >= 200 && status < 300;

    if (reply->error() == QNetworkReply::NoError && httpOk && jsonParseError.error == QJsonParseError::NoError)
        return true;

    const QString errorFromJson = json->value(QLatin1String("error")).toString();
    if (!errorFromJson.isEmpty()) {
        qCWarning(lcRemoteWipe)
            << QStringLiteral("Error returned from the server: <em>%1</em>").arg(errorFromJson.toHtmlEscaped());
    } else if (reply->error() != QNetworkReply::NoError || !httpOk) {
        const QString error
            = reply->error() != QNetworkReply::NoError ? reply->errorString() : QStringLiteral("HTTP %1").arg(status);
        qCWarning(lcRemoteWipe) << QStringLiteral("There was an error accessing the '%1' endpoint: <br><em>%2</em>")
                                       .arg(endpoint, error.toHtmlEscaped());
    } else {
        qCWarning(lcRemoteWipe) << QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
                                       .arg(jsonParseError.errorString());
    }
    return false;
}

AccountStatePtr RemoteWipe::ownAccountState() const
{
    // By identity: another registered account may well have the same user on the same host.
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        if (state->account() == _account)
            return state;
    }
    return AccountStatePtr();
}

void RemoteWipe::checkJobSlot()
{
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    QJsonObject json;
    bool wipe = false;
    if (replyIsUsable(reply, QStringLiteral("token"), &json))
        wipe = json.value(QLatin1String("wipe")).toBool(false);

    const AccountStatePtr accountState = ownAccountState();
    if (!accountState) {
        qCInfo(lcRemoteWipe) << "The account" << _account->displayName() << "is no longer registered";
        return;
    }

    if (wipe) {
        qCInfo(lcRemoteWipe) << "The server ordered this device to wipe" << _account->displayName();
        _account->_isRemoteWipeRequested = true;
        _wipedState = accountState;
        AccountManager *manager = AccountManager::instance();
        manager->deleteAccount(accountState.data());
        manager->save(true);
        emit authorized(accountState.data());
    } else {
        accountState->handleInvalidCredentials();
    }
}

void RemoteWipe::notifyServerSuccessJob(AccountState *accountState, bool dataWiped)
{
    // Compared by pointer only: the state may be gone unless it is the one kept here.
    if (!_accountRemoved || !dataWiped || !_wipedState || accountState != _wipedState.data())
        return;
    _wipedState.reset();

    _networkReplySuccess = post(QStringLiteral("/index.php/core/wipe/success"));
    connect(_networkReplySuccess.data(), &QNetworkReply::finished, this, &RemoteWipe::notifyServerSuccessJobSlot);
}

void RemoteWipe::notifyServerSuccessJobSlot()
{
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    QJsonObject json;
    if (replyIsUsable(reply, QStringLiteral("success"), &json))
        qCInfo(lcRemoteWipe) << "The server was told that" << _account->displayName() << "was wiped";
}

}
