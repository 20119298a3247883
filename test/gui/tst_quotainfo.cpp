// The quota poller against scripted PROPFIND answers: the numbers it reports, the retry after
// a failure, and when it polls at all.

#include "accountstate.h"
#include "configfile.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "quotainfo.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <deque>

using namespace Brelo;

namespace {

QByteArray quotaAnswer(const QByteArray &available, const QByteArray &used)
{
    QByteArray props;
    if (!available.isNull())
        props += "<d:quota-available-bytes>" + available + "</d:quota-available-bytes>";
    if (!used.isNull())
        props += "<d:quota-used-bytes>" + used + "</d:quota-used-bytes>";
    return "<?xml version=\"1.0\"?>\n<d:multistatus "
           "xmlns:d=\"DAV:\"><d:response><d:href>/sub/remote.php/webdav/</d:href>"
           "<d:propstat><d:prop>"
        + props + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// An account state made Connected the way a connection check does it, its quota requests
// answered from a queue.
struct Fixture {
    FakeServer server;
    std::deque<HttpResponse> answers;
    AccountPtr account = makeFakeAccount(&server);
    AccountState state { account };
    QuotaInfo quota { &state };
    QSignalSpy updated { &quota, &QuotaInfo::quotaUpdated };

    Fixture()
    {
        server.on([](const HttpRequest &r) { return r.verb == "PROPFIND"; },
            [this](const HttpRequest &) {
                if (answers.empty())
                    return HttpResponse::silence();
                HttpResponse next = answers.front();
                answers.pop_front();
                return next;
            });
        setConnected(true);
    }

    void setConnected(bool connected)
    {
        QMetaObject::invokeMethod(&state, "slotConnectionValidatorResult",
            Q_ARG(
                ConnectionValidator::Status, connected ? ConnectionValidator::Connected : ConnectionValidator::Timeout),
            Q_ARG(QStringList, QStringList()));
    }

    int propfinds() const
    {
        int n = 0;
        for (const HttpRequest &r : server.requests())
            n += r.verb == "PROPFIND";
        return n;
    }
};

}

class TestQuotaInfo : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void cleanup() { QuotaInfo::setIntervals(30000, 5000); }

    void testReportedNumbers_data()
    {
        QTest::addColumn<QByteArray>("available");
        QTest::addColumn<QByteArray>("used");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("usedBytes");

        QTest::newRow("whole") << QByteArray("1000") << QByteArray("24") << qint64(1024) << qint64(24);
        QTest::newRow("fractional") << QByteArray("1000.7") << QByteArray("24.2") << qint64(1024) << qint64(24);
        QTest::newRow("negative available") << QByteArray("-3") << QByteArray("500") << qint64(-3) << qint64(500);
        QTest::newRow("beyond 32 bits") << QByteArray("6442450944") << QByteArray("2147483648") << qint64(8589934592LL)
                                        << qint64(2147483648LL);
        QTest::newRow("missing values") << QByteArray() << QByteArray("7") << qint64(7) << qint64(7);
    }

    void testReportedNumbers()
    {
        QFETCH(QByteArray, available);
        QFETCH(QByteArray, used);
        QFETCH(qint64, total);
        QFETCH(qint64, usedBytes);

        Fixture f;
        QVERIFY(f.state.isConnected());
        f.answers.push_back(HttpResponse::xml(quotaAnswer(available, used)));
        f.quota.setActive(true);
        QVERIFY(f.updated.wait(10000));
        QCOMPARE(f.updated.first(), (QVariantList { total, usedBytes }));
        QCOMPARE(f.quota.lastQuotaTotalBytes(), total);
        QCOMPARE(f.quota.lastQuotaUsedBytes(), usedBytes);
        const HttpRequest request = f.server.requests().last();
        QCOMPARE(request.header("Depth"), QByteArray("0"));
        QVERIFY(request.url.path().endsWith(QLatin1String("/remote.php/webdav/")));
        QVERIFY(request.body.contains("quota-available-bytes"));
        QVERIFY(request.body.contains("quota-used-bytes"));
    }

    // A failed request clears the numbers and is retried after the short interval; a success
    // is asked again after the long one.
    void testFailureThenRetry()
    {
        QuotaInfo::setIntervals(300, 50);
        Fixture f;
        f.answers.push_back(HttpResponse::xml(quotaAnswer("10", "5")));
        f.answers.push_back(HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError));
        f.answers.push_back(HttpResponse::xml(quotaAnswer("20", "6")));
        f.quota.setActive(true);
        QVERIFY(f.updated.wait(10000));
        QCOMPARE(f.updated.last(), (QVariantList { qint64(15), qint64(5) }));

        // After the success interval the failure; no signal, numbers cleared, quick retry.
        QTRY_COMPARE_WITH_TIMEOUT(f.updated.count(), 2, 10000);
        QCOMPARE(f.propfinds(), 3);
        QCOMPARE(f.updated.last(), (QVariantList { qint64(26), qint64(6) }));
    }

    void testPollsOnlyWhenActiveAndConnected()
    {
        QuotaInfo::setIntervals(100, 50);
        Fixture f;
        f.setConnected(false);
        f.quota.setActive(true);
        QCOMPARE(f.propfinds(), 0);

        f.answers.push_back(HttpResponse::xml(quotaAnswer("1", "1")));
        f.setConnected(true);
        QTRY_COMPARE_WITH_TIMEOUT(f.updated.count(), 1, 10000);

        // Shortly after a success, becoming active again waits out the rest of the interval.
        QuotaInfo::setIntervals(60000, 50);
        f.quota.setActive(false);
        f.quota.setActive(true);
        QCOMPARE(f.propfinds(), 1);

        // Inactive: nothing more.
        QuotaInfo::setIntervals(100, 50);
        f.quota.setActive(false);
        f.answers.push_back(HttpResponse::xml(quotaAnswer("2", "2")));
        QTest::qWait(300);
        QCOMPARE(f.propfinds(), 1);

        // Disconnected: the timer stops at the state change.
        f.quota.setActive(true);
        QTRY_COMPARE_WITH_TIMEOUT(f.updated.count(), 2, 10000);
        f.setConnected(false);
        f.answers.push_back(HttpResponse::xml(quotaAnswer("3", "3")));
        QTest::qWait(300);
        QCOMPARE(f.propfinds(), 2);
    }
};

QTEST_MAIN(TestQuotaInfo)
#include "tst_quotainfo.moc"
