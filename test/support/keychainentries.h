#pragma once

// Direct reads and writes of the test session's keychain (service: the theme's application name),
// for tests that check what the credentials stored or prepare what they will find.

#include <QByteArray>
#include <QString>

#include <qt5keychain/keychain.h>

struct KeychainEntry
{
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Keychain jobs run one after another, so a read issued after a write or delete sees its effect.
KeychainEntry readKeychainEntry(const QString &key);
bool writeKeychainEntry(const QString &key, const QByteArray &data, bool binary);
