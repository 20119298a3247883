#pragma once

#include <QByteArray>
#include <QString>

#include <qt5keychain/keychain.h>

// Synchronous access to the test session's real keychain, under the program's service name.
namespace TestKeychain {

bool write(const QString &key, const QString &text);
// The entry's text in *text; EntryNotFound when there is none.
QKeychain::Error read(const QString &key, QString *text = nullptr);
void remove(const QString &key);

}

// An entry as stored, text or binary, with the job's error (EntryNotFound when there is none).
struct KeychainEntry {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Keychain jobs run one after another, so a read issued after a write or delete sees its effect.
KeychainEntry readKeychainEntry(const QString &key);
bool writeKeychainEntry(const QString &key, const QByteArray &data, bool binary);
