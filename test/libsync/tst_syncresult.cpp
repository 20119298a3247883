#include "syncresult.h"

#include <QtTest>

using Brelo::SyncResult;

class TestSyncResult : public QObject
{
    Q_OBJECT

private slots:
    void statusString_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Undefined";
        QTest::newRow("1") << 1 << "Not yet Started";
        QTest::newRow("2") << 2 << "SyncPrepare";
        QTest::newRow("3") << 3 << "Sync Running";
        QTest::newRow("4") << 4 << "Sync Request aborted by user";
        QTest::newRow("5") << 5 << "Success";
        QTest::newRow("6") << 6 << "Success, some files were ignored.";
        QTest::newRow("7") << 7 << "Error";
        QTest::newRow("8") << 8 << "SetupError";
        QTest::newRow("9") << 9 << "Sync Paused";
        QTest::newRow("10") << 10 << QString();
    }

    void statusString()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        SyncResult r;
        r.setStatus(SyncResult::Status(status));
        QCOMPARE(r.statusString(), text);
    }

    void setStatusStampsTime()
    {
        SyncResult r;
        QCOMPARE(r.status(), SyncResult::Undefined);
        QVERIFY(r.syncTime().isNull());
        const QDateTime before = QDateTime::currentDateTimeUtc();
        r.setStatus(SyncResult::Success);
        const QDateTime first = r.syncTime();
        QVERIFY(first >= before);
        QCOMPARE(first.timeSpec(), Qt::UTC);
        // The same status again still moves the time on.
        QTest::qWait(5);
        r.setStatus(SyncResult::Success);
        QVERIFY(r.syncTime() > first);
    }

    void errors()
    {
        SyncResult r;
        QCOMPARE(r.errorString(), QString());
        r.appendErrorString(QStringLiteral("first"));
        r.appendErrorString(QStringLiteral("second"));
        QCOMPARE(r.errorString(), QStringLiteral("first"));
        QCOMPARE(r.errorStrings(), QStringList({ "first", "second" }));
        r.clearErrors();
        QVERIFY(r.errorStrings().isEmpty());
        QCOMPARE(r.errorString(), QString());
    }

    void resetClearsEverything()
    {
        SyncResult r;
        r.setFolder(QStringLiteral("docs"));
        r.setStatus(SyncResult::Error);
        r.appendErrorString(QStringLiteral("x"));
        const SyncResult copy = r;
        r.reset();
        QCOMPARE(r.folder(), QString());
        QCOMPARE(r.status(), SyncResult::Undefined);
        QVERIFY(r.syncTime().isNull());
        QVERIFY(r.errorStrings().isEmpty());
        // Copies are values: the copy kept what it had.
        QCOMPARE(copy.folder(), QStringLiteral("docs"));
        QCOMPARE(copy.errorString(), QStringLiteral("x"));
    }
};

QTEST_GUILESS_MAIN(TestSyncResult)
#include "tst_syncresult.moc"
