#include "faldraconstants.h"

#include <QtTest>

class TestConstants : public QObject {
    Q_OBJECT
private slots:
    void privateNamespaceIsFixed()
    {
        // The test server and the client must agree on the namespace byte for byte.
        QCOMPARE(QByteArray(Brelo::kPrivateDavNamespace), QByteArray("http://velk.org/ns"));
        QCOMPARE(QByteArray(Brelo::kInvalidEtag), QByteArray("_invalid_"));
    }
};

QTEST_GUILESS_MAIN(TestConstants)
#include "tst_constants.moc"
