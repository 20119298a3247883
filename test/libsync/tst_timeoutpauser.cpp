/*
 * Checks NetworkJobTimeoutPauser, whose lifetime marks a pause: it stops the timer it finds in the
 * "timer" property of a reply when it is created, and starts it again when it is destroyed. The
 * replies come from a fake server that stays silent, so none finishes by itself. Inner blocks end
 * the pauser early, so that the state after the pause can be checked.
 */
#include "abstractnetworkjob.h"
#include "fakeaccessmanager.h"

#include <QNetworkReply>
#include <QTimer>
#include <QtTest>

Q_DECLARE_METATYPE(QTimer *)

using namespace Brelo;

class TestTimeoutPauser : public QObject {
    Q_OBJECT

    FakeServer _server;
    FakeAccessManager *_am = nullptr;

    // The caller owns the reply and wraps it in a unique_ptr.
    QNetworkReply *pendingReply()
    {
        return _am->get(QNetworkRequest(QUrl(QStringLiteral("http://fake.example/slow"))));
    }

private slots:
    void initTestCase()
    {
        _server.on("GET", QStringLiteral("/slow"), HttpResponse::silence());
        _am = new FakeAccessManager(&_server, this);
    }

    void replyWithoutTimer()
    {
        std::unique_ptr<QNetworkReply> reply(pendingReply());
        QTimer unrelated;
        unrelated.start(1000);
        {
            NetworkJobTimeoutPauser pauser(reply.get());
            QVERIFY(unrelated.isActive());
        }
        QVERIFY(unrelated.isActive());
        QCOMPARE(unrelated.interval(), 1000);
    }

    void holdsAndRestartsTimer_data()
    {
        QTest::addColumn<bool>("asQObject");
        QTest::newRow("stored as QTimer pointer") << false;
        QTest::newRow("stored as QObject pointer") << true;
    }

    void holdsAndRestartsTimer()
    {
        QFETCH(bool, asQObject);
        std::unique_ptr<QNetworkReply> reply(pendingReply());
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(300000);
        // QVariant keeps the declared pointer type, so the pauser must recognise the same timer
        // under either of the two.
        reply->setProperty("timer", asQObject ? QVariant::fromValue<QObject *>(&timer) : QVariant::fromValue(&timer));
        {
            NetworkJobTimeoutPauser pauser(reply.get());
            QVERIFY(!timer.isActive());
            // A nested event loop, as the certificate dialog runs one.
            QTest::qWait(50);
            QVERIFY(!timer.isActive());
        }
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), 300000);
        QVERIFY(timer.remainingTime() > 299000);
    }

    void shortTimerDoesNotFireWhilePaused()
    {
        std::unique_ptr<QNetworkReply> reply(pendingReply());
        QTimer timer;
        timer.setSingleShot(true);
        QSignalSpy fired(&timer, &QTimer::timeout);
        // Unpaused, a timer of 20 ms would fire within the 200 ms wait below.
        timer.start(20);
        reply->setProperty("timer", QVariant::fromValue(&timer));
        {
            NetworkJobTimeoutPauser pauser(reply.get());
            QTest::qWait(200);
            QCOMPARE(fired.count(), 0);
        }
        QVERIFY(fired.wait(5000));
    }

    void timerDeletedWhilePaused()
    {
        std::unique_ptr<QNetworkReply> reply(pendingReply());
        auto timer = new QTimer;
        timer->start(300000);
        reply->setProperty("timer", QVariant::fromValue(timer));
        {
            NetworkJobTimeoutPauser pauser(reply.get());
            // The pauser outlives the timer here: its destructor runs at the closing brace and
            // must notice that the object is gone.
            delete timer;
        }
        // Nothing to restart, and nothing touched the dead timer.
    }

    void propertyHoldingSomethingElse()
    {
        std::unique_ptr<QNetworkReply> reply(pendingReply());
        QObject notATimer;
        reply->setProperty("timer", QVariant::fromValue(&notATimer));
        // The property holds a plain QObject. The test passes if creating and destroying the
        // pauser leaves it alone.
        NetworkJobTimeoutPauser pauser(reply.get());
    }
};

QTEST_GUILESS_MAIN(TestTimeoutPauser)
#include "tst_timeoutpauser.moc"
