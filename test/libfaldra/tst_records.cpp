/*
 * Checks two small conversions of server values: permission letters to a RemotePermissions set and
 * back, and a file id to its numeric part. Both are table-driven, with each _data slot feeding
 * rows to the slot of the same name, and neither needs a database.
 */
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"

#include <QtTest>

using namespace Brelo;

class TestRecords : public QObject {
    Q_OBJECT
private slots:
    void permissionText_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("canWrite");
        QTest::addColumn<bool>("isShared");
        QTest::newRow("empty is present but grants nothing") << ""
                                                             << "" << false << false;
        // Output order is fixed and does not follow the input: "SRDNVCKWM" comes back as
        // "WDNVCKRSM".
        QTest::newRow("all letters, server order") << "SRDNVCKWM"
                                                   << "WDNVCKRSM" << true << true;
        QTest::newRow("unknown letters ignored") << "xWz"
                                                 << "W" << true << false;
        QTest::newRow("shared only") << "S"
                                     << "S" << false << true;
    }
    void permissionText()
    {
        QFETCH(QString, server);
        QFETCH(QString, text);
        QFETCH(bool, canWrite);
        QFETCH(bool, isShared);
        const RemotePermissions p(server);
        QVERIFY(!p.isNull());
        QCOMPARE(p.toString(), text);
        QCOMPARE(p.hasPermission(RemotePermissions::CanWrite), canWrite);
        QCOMPARE(p.hasPermission(RemotePermissions::IsShared), isShared);
        // The stored value brings back the same set, the client-only bit included.
        RemotePermissions q = p;
        // This bit has no letter, so it must survive value() and fromValue() while toString()
        // stays the same.
        q.setPermission(RemotePermissions::IsMountedSub);
        QCOMPARE(RemotePermissions::fromValue(q.value()), q);
        QCOMPARE(q.toString(), text);
    }

    void nullPermissions()
    {
        RemotePermissions p;
        QVERIFY(p.isNull());
        QCOMPARE(p.value(), quint16(0));
        // Even a null string builds a present, empty set, which differs from the
        // default-constructed null one.
        QVERIFY(p != RemotePermissions(QString()));
    }

    void numericFileId_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("numeric");
        // The leading digits "00000042" are taken and their zeros stripped, leaving "42". When all
        // of them are zeros a single "0" remains, and without leading digits the result is empty.
        QTest::newRow("server form") << QByteArray("00000042inst1") << QByteArray("42");
        QTest::newRow("all zeros") << QByteArray("0000oc") << QByteArray("0");
        QTest::newRow("no digits") << QByteArray("abc") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("plain") << QByteArray("1234") << QByteArray("1234");
    }
    void numericFileId()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, numeric);
        SyncJournalFileRecord rec;
        rec._fileId = fileId;
        QCOMPARE(rec.numericFileId(), numeric);
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
