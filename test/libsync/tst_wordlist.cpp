/*
 * Checks the fixed mnemonic word list and the random draws made from it. The list is pinned by
 * size, order, spelling and hash, and the draws are then checked against that same list. The slots
 * share no state, so each can run alone.
 */
#include "wordlist.h"

#include <QCryptographicHash>
#include <QSet>
#include <QtTest>

using namespace Brelo;

class TestWordList : public QObject {
    Q_OBJECT

private slots:
    // The BIP-39 English list itself: a typo would give mnemonics other clients cannot read.
    void theStandardList()
    {
        const QStringList words = WordList::getWordList();
        QCOMPARE(words.size(), 2048);
        QCOMPARE(words.first(), QStringLiteral("abandon"));
        QCOMPARE(words.last(), QStringLiteral("zoo"));
        QStringList sorted = words;
        sorted.sort();
        QCOMPARE(sorted, words);
        // Four letters must identify a word: a shared start such as "abcd" in two words would
        // leave 2047 entries. A three-letter word goes in whole.
        QSet<QString> prefixes;
        for (const QString &w : words) {
            QVERIFY2(w.size() >= 3 && w.size() <= 8, qPrintable(w));
            QVERIFY2(QRegularExpression(QStringLiteral("^[a-z]+$")).match(w).hasMatch(), qPrintable(w));
            prefixes.insert(w.left(4));
        }
        QCOMPARE(prefixes.size(), 2048);
        // SHA-256 of the published english.txt (one word a line).
        const QByteArray text = words.join(QLatin1Char('\n')).toLatin1() + '\n';
        QCOMPARE(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex(),
            QByteArray("2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda"));
    }

    void randomWords_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("none") << 0;
        QTest::newRow("a mnemonic") << 12;
        // Drawing 2048 distinct words from 2048 must return every word once, in whatever order.
        // One more cannot be met without a repeat, so 2049 expects an empty list.
        QTest::newRow("the whole list") << 2048;
        QTest::newRow("more than the list") << 2049;
    }

    void randomWords()
    {
        QFETCH(int, count);
        const QStringList words = WordList::getRandomWords(count);
        const QStringList all = WordList::getWordList();
        QCOMPARE(words.size(), count > 2048 ? 0 : count);
        // A set drops duplicates, so equal sizes prove that no word was drawn twice.
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), words.size());
        for (const QString &w : words)
            QVERIFY(all.contains(w));
    }

    void mnemonicsDiffer()
    {
        QSet<QString> seen;
        for (int i = 0; i < 20; ++i)
            seen.insert(WordList::getRandomWords(12).join(QLatin1Char(' ')));
        QCOMPARE(seen.size(), 20);
    }

    void numbersAndJoining()
    {
        // The upper bound is exclusive: 7 allows 0 to 6. Bound 1 leaves only 0, and bound 0 leaves
        // nothing, which is reported as -1.
        for (int i = 0; i < 200; ++i) {
            const int n = WordList::getRandomNumber(7);
            QVERIFY(n >= 0 && n < 7);
        }
        QCOMPARE(WordList::getRandomNumber(1), 0);
        QCOMPARE(WordList::getRandomNumber(0), -1);
        QCOMPARE(WordList::getUnifiedString({}), QString());
        QCOMPARE(WordList::getUnifiedString({ QStringLiteral("Abandon"), QStringLiteral("zoo") }),
            QStringLiteral("Abandonzoo"));
    }
};

QTEST_GUILESS_MAIN(TestWordList)
#include "tst_wordlist.moc"
