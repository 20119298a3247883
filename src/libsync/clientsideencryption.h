#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QWeakPointer>

namespace Brelo {

class Account;
using AccountPtr = QSharedPointer<Account>;

/**
 * The per-account end-to-end encryption state, held by value inside the account.
 * It refers to its account weakly: the account owns it, and a strong reference back would keep
 * every account alive for the life of the process.
 */
class OBRISKSYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();
    ~ClientSideEncryption() override;

    void setAccount(AccountPtr account);
    // The account, or null once it is being destroyed.
    AccountPtr account() const;

private:
    QWeakPointer<Account> _account;
    QMap<QByteArray, QByteArray> _folder2token;
    QMap<QString, bool> _folder2encryptedStatus;
    QByteArray _privateKey; // PEM text
    QSslKey _publicKey;
    QSslCertificate _certificate;
    QString _mnemonic;
    bool _newMnemonicGenerated = false;
};

}
