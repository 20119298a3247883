#pragma once

#include "obrisksynclib.h"

#include <QString>
#include <QStringList>

namespace Brelo {

/**
 * The words of the mnemonic that protects an account's private key: the BIP-39 English list,
 * drawn with the cryptographic random generator.
 */
namespace WordList {
    // The 2048 words in their standard order.
    OBRISKSYNC_EXPORT QStringList getWordList();
    // count distinct words in the order drawn; empty when the random generator fails.
    OBRISKSYNC_EXPORT QStringList getRandomWords(int count);
    // A number from 0 to max - 1, or -1 when the random generator fails.
    OBRISKSYNC_EXPORT int getRandomNumber(int max);
    OBRISKSYNC_EXPORT QString getUnifiedString(const QStringList &words);
}

}
