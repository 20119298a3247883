#include "pathset.h"

#include <QSet>
#include <QTest>

#include <algorithm>

using namespace Brelo;

class TestPathSet : public QObject {
    Q_OBJECT

private slots:
    // Membership is by the exact bytes: near names, prefixes and parents are other paths.
    void exactMembership_data()
    {
        QTest::addColumn<QByteArrayList>("inserted");
        QTest::addColumn<QByteArray>("probe");
        QTest::addColumn<bool>("contained");

        const QByteArrayList tree { "dir", "dir/f1", "dir/sub/f2", "Ärger/ß.txt" };
        QTest::newRow("itself") << tree << QByteArray("dir/f1") << true;
        QTest::newRow("deep") << tree << QByteArray("dir/sub/f2") << true;
        QTest::newRow("longer name") << tree << QByteArray("dir/f10") << false;
        QTest::newRow("shorter name") << tree << QByteArray("dir/f") << false;
        QTest::newRow("parent not inserted") << tree << QByteArray("dir/sub") << false;
        QTest::newRow("one byte differs") << tree << QByteArray("dir/f2") << false;
        QTest::newRow("case differs") << tree << QByteArray("Dir/f1") << false;
        QTest::newRow("non-ASCII") << tree << QByteArray("Ärger/ß.txt") << true;
        QTest::newRow("empty not inserted") << tree << QByteArray() << false;
        QTest::newRow("root") << QByteArrayList { "" } << QByteArray() << true;
        QTest::newRow("trailing slash dropped") << QByteArrayList { "dir/" } << QByteArray("dir") << true;
        QTest::newRow("empty set") << QByteArrayList {} << QByteArray("dir") << false;
    }
    void exactMembership()
    {
        QFETCH(QByteArrayList, inserted);
        QFETCH(QByteArray, probe);
        QFETCH(bool, contained);

        PathSet set;
        for (const QByteArray &path : inserted)
            QVERIFY(set.insert(path));
        QCOMPARE(set.contains(probe), contained);
        QCOMPARE(set.size(), inserted.size());
    }

    // Many paths, through every growth of the table: each is found, a second insertion adds
    // nothing, a path never inserted is not found, and the walk over the set yields each once.
    void manyPaths()
    {
        PathSet set;
        QSet<QByteArray> expected;
        for (int d = 0; d < 300; ++d) {
            for (int f = 0; f < 100; ++f) {
                const QByteArray path = "d" + QByteArray::number(d) + "/f" + QByteArray::number(f) + ".bin";
                QVERIFY(set.insert(path));
                expected.insert(path);
            }
        }
        QCOMPARE(set.size(), expected.size());
        for (const QByteArray &path : qAsConst(expected)) {
            QVERIFY(set.contains(path));
            QVERIFY(!set.insert(path));
            QVERIFY(!set.contains(path + "x"));
        }
        QCOMPARE(set.size(), expected.size());
        QVERIFY(!set.contains(QByteArray("d300/f0.bin")));

        QSet<QByteArray> visited;
        set.forEach([&](const char *data, int size) { visited.insert(QByteArray(data, size)); });
        QCOMPARE(visited, expected);

        set.clear();
        QVERIFY(set.isEmpty());
        QVERIFY(!set.contains(QByteArray("d0/f0.bin")));
        QVERIFY(set.insert(QByteArray("d0/f0.bin")));
    }

    // Paths whose bytes end exactly at, just before or just after 64 KiB, and paths longer than
    // that, between short ones: every one is found whole, a shorter or longer neighbour is not,
    // and the walk yields each once.
    void pathsAroundBlockEnds_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        // A path costs its length and 4 bytes.
        QTest::newRow("fills a block exactly") << QList<int> { 65532, 1, 2 };
        QTest::newRow("one byte too long for a block") << QList<int> { 65533, 3 };
        QTest::newRow("longer than a block after short ones") << QList<int> { 10, 20, 200000, 30, 40 };
        QTest::newRow("ends where the next begins") << QList<int> { 32764, 32764, 5, 32764, 32764 };
        QTest::newRow("does not fit the rest of a block") << QList<int> { 60000, 6000, 7, 65532 };
        QTest::newRow("empty and long") << QList<int> { 0, 70000, 1 };
        // The first block starts small and grows in place: what it held stays where it was.
        QTest::newRow("first block grows past its start") << QList<int> { 600, 500, 3000, 20000, 40000 };
        QTest::newRow("first path longer than the first block's start") << QList<int> { 5000, 1, 2 };
        QTest::newRow("longer than a block first") << QList<int> { 140000, 8, 65532, 9 };
        QTest::newRow("two long ones in a row") << QList<int> { 65533, 131072, 4 };
    }
    void pathsAroundBlockEnds()
    {
        QFETCH(QList<int>, sizes);
        PathSet set;
        QList<QByteArray> paths;
        for (int i = 0; i < sizes.size(); ++i) {
            // Distinct in their first and last bytes, so that a wrong start or end shows.
            QByteArray path(sizes[i], char('a' + i));
            if (!path.isEmpty())
                path[0] = char('A' + i);
            paths << path;
            QVERIFY(set.insert(path));
        }
        QCOMPARE(set.size(), paths.size());
        QList<QByteArray> visited;
        set.forEach([&](const char *data, int size) { visited << QByteArray(data, size); });
        std::sort(visited.begin(), visited.end());
        std::sort(paths.begin(), paths.end());
        QCOMPARE(visited, paths);
        for (const QByteArray &path : qAsConst(paths)) {
            QVERIFY(set.contains(path));
            QVERIFY(!set.insert(path));
            QVERIFY(!set.contains(path + "x"));
            if (path.size() > 1)
                QVERIFY(!set.contains(path.left(path.size() - 1)));
        }
    }

    // A QString is held as its UTF-8.
    void stringsAsUtf8()
    {
        PathSet set;
        QVERIFY(set.insert(QStringLiteral("Ärger/ß.txt")));
        QVERIFY(set.contains(QStringLiteral("Ärger/ß.txt").toUtf8()));
        QVERIFY(!set.insert(QByteArray("Ärger/ß.txt")));
    }
};

QTEST_GUILESS_MAIN(TestPathSet)
#include "tst_pathset.moc"
