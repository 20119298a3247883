#pragma once

#include "obrisksynclib.h"

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Brelo {

class Account;

/**
 * How an account authenticates its requests and where its secrets are kept.
 * The account owns exactly one credentials object and is bound to it for its whole life.
 */
class OBRISKSYNC_EXPORT AbstractCredentials : public QObject {
    Q_OBJECT
public:
    AbstractCredentials();

    // Binds these credentials to their account; a second call is a programming error.
    virtual void setAccount(Account *account);

    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    // A new access manager, owned by the caller, that authenticates every request it sends.
    virtual QNetworkAccessManager *createQNAM() const = 0;
    virtual bool ready() const = 0;
    // Emits fetched() exactly once when done, also on failure.
    virtual void fetchFromKeychain() = 0;
    virtual void askFromUser() = 0;
    // False when this finished reply shows that the server refused the credentials.
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;

    bool isFetched() const { return _wasFetched; }

    // The keychain entry name for a user (or user plus suffix) of the account at url; an empty
    // accountId gives the legacy form. Empty when url or user is empty: there is then no entry.
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId);

signals:
    void fetched();
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

}
