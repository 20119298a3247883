#pragma once

#include <QString>

#include <qt5keychain/keychain.h>

// Synchronous access to the test session's real keychain, under the program's service name.
namespace TestKeychain {

bool write(const QString &key, const QString &text);
// The entry's text in *text; EntryNotFound when there is none.
QKeychain::Error read(const QString &key, QString *text = nullptr);
void remove(const QString &key);

}
