// A GET into memory without a reply object, against the loopback server: what it hands back,
// what it sends, and that a cancelled one stays silent.

#include "account.h"
#include "basicauthcredentials.h"
#include "curlmulti.h"
#include "localhttpserver.h"
#include "memoryget.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using namespace Brelo;

namespace {

const qint64 kLimit = 1024 * 1024;

struct Fetch {
    std::optional<MemoryGet::Result> result;
    int calls = 0;
    std::unique_ptr<MemoryGet> get;

    // The request the account would send for path, started.
    bool start(const AccountPtr &account, const LocalHttpServer &server, const QString &path, qint64 limit = kLimit,
        long inactivitySecs = 30)
    {
        QNetworkRequest request;
        request.setAttribute(AccessManager::FileTransferAttribute, true);
        QNetworkRequest prepared;
        QNetworkCookieJar *jar = nullptr;
        if (!account->prepareCurlGet(server.url(path), request, &prepared, &jar))
            return false;
        get = std::make_unique<MemoryGet>(prepared, jar, limit, inactivitySecs, [this](MemoryGet::Result &&r) {
            ++calls;
            result = std::move(r);
        });
        return true;
    }

    bool wait(int ms = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!result && timer.elapsed() < ms)
            QTest::qWait(5);
        return bool(result);
    }
};

AccountPtr accountFor(const LocalHttpServer &server, const QByteArray &authorization = "Basic YWxpY2U6c2VjcmV0")
{
    AccountPtr account = Account::create();
    account->setUrl(server.url(QStringLiteral("/")));
    account->setCredentials(new BasicAuthCredentials(authorization));
    return account;
}

}

class TestMemoryGet : public QObject {
    Q_OBJECT

private slots:
    void bodyAndHeaders()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        const QByteArray body(5000, 'x');
        HttpResponse r = HttpResponse::ok(body);
        r.header("ETag", "W/\"abc-gzip\"")
            .header("Last-Modified", "Sun, 06 Nov 2022 08:49:37 GMT")
            .header("Date", "Mon, 07 Nov 2022 10:00:00 GMT")
            .header(
                "Velk-Checksum", "MD5:0123456789abcdef0123456789abcdef SHA1:0123456789012345678901234567890123456789")
            .header("Velk-Conflict", "1")
            .header("Velk-ConflictBaseFileId", "f1")
            .header("Velk-ConflictBaseEtag", "be")
            .header("Velk-ConflictBaseMtime", "1234");
        server.on("GET", QStringLiteral("/a"), r);
        AccountPtr account = accountFor(server);

        Fetch fetch;
        QVERIFY(fetch.start(account, server, QStringLiteral("/a")));
        QVERIFY(fetch.wait());
        const MemoryGet::Result &got = *fetch.result;
        QCOMPARE(int(got.curlResult), int(CURLE_OK));
        QCOMPARE(got.status, 200);
        QCOMPARE(got.body, body);
        QVERIFY(!got.tooLarge);
        QCOMPARE(got.etag, QByteArray("abc"));
        QCOMPARE(qint64(got.lastModified), qint64(1667724577));
        QCOMPARE(got.date, QByteArray("Mon, 07 Nov 2022 10:00:00 GMT"));
        QVERIFY(got.hasContentLength);
        QCOMPARE(got.contentLength, QByteArray("5000"));
        QVERIFY(got.contentRange.isEmpty());
        QCOMPARE(got.checksumHeader, QByteArray("SHA1:0123456789012345678901234567890123456789"));
        QCOMPARE(got.conflict, QByteArray("1"));
        QCOMPARE(got.conflictBaseFileId, QByteArray("f1"));
        QCOMPARE(got.conflictBaseEtag, QByteArray("be"));
        QCOMPARE(got.conflictBaseMtime, QByteArray("1234"));
        QCOMPARE(fetch.calls, 1);
    }

    // Dates in the other forms HTTP allows are read as Qt reads them; a Velk-ETag wins.
    void otherDateFormAndVelkEtag()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        HttpResponse r = HttpResponse::ok("x");
        r.header("ETag", "\"plain\"").header("Velk-ETag", "\"velk\"").header("Content-MD5", "abcd");
        r.header("Last-Modified", "Sunday, 06-Nov-22 08:49:37 GMT");
        server.on("GET", QStringLiteral("/a"), r);
        AccountPtr account = accountFor(server);
        Fetch fetch;
        QVERIFY(fetch.start(account, server, QStringLiteral("/a")));
        QVERIFY(fetch.wait());
        QCOMPARE(fetch.result->etag, QByteArray("velk"));
        QCOMPARE(fetch.result->checksumHeader, QByteArray("MD5:abcd"));
        QNetworkRequest probe;
        probe.setRawHeader("Last-Modified", "Sunday, 06-Nov-22 08:49:37 GMT");
        QCOMPARE(qint64(fetch.result->lastModified),
            probe.header(QNetworkRequest::LastModifiedHeader).toDateTime().toSecsSinceEpoch());
    }

    // The request carries what the normal path sends: the credentials' header, the client's
    // identification, a fresh id each time; and after the credentials changed, only the new ones.
    void requestHeaders()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/a"), HttpResponse::ok("body"));
        AccountPtr account = accountFor(server);

        Fetch first, second;
        QVERIFY(first.start(account, server, QStringLiteral("/a")));
        QVERIFY(first.wait());
        QVERIFY(second.start(account, server, QStringLiteral("/a")));
        QVERIFY(second.wait());
        account->setCredentials(new BasicAuthCredentials("Basic bmV3OnNlY3JldA=="));
        Fetch third;
        QVERIFY(third.start(account, server, QStringLiteral("/a")));
        QVERIFY(third.wait());

        const QList<HttpRequest> requests = server.requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Basic YWxpY2U6c2VjcmV0"));
        QCOMPARE(requests[1].header("Authorization"), QByteArray("Basic YWxpY2U6c2VjcmV0"));
        QCOMPARE(requests[2].header("Authorization"), QByteArray("Basic bmV3OnNlY3JldA=="));
        QCOMPARE(requests[0].header("Accept"), QByteArray("*/*"));
        QVERIFY(!requests[0].header("User-Agent").isEmpty());
        QVERIFY(!requests[0].header("X-Request-ID").isEmpty());
        QVERIFY(requests[0].header("X-Request-ID") != requests[1].header("X-Request-ID"));
        QVERIFY(requests[1].header("X-Request-ID") != requests[2].header("X-Request-ID"));
        QVERIFY(!requests[0].hasHeader("Accept-Encoding"));
    }

    // Cookies travel both ways through the account's jar, as with the normal path.
    void cookies()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        HttpResponse r = HttpResponse::ok("x");
        r.header("Set-Cookie", "session=s1; Path=/");
        server.on("GET", QStringLiteral("/a"), r);
        AccountPtr account = accountFor(server);
        Fetch first;
        QVERIFY(first.start(account, server, QStringLiteral("/a")));
        QVERIFY(first.wait());
        Fetch second;
        QVERIFY(second.start(account, server, QStringLiteral("/a")));
        QVERIFY(second.wait());
        QCOMPARE(server.requests().size(), 2);
        QVERIFY(!server.requests()[0].hasHeader("Cookie"));
        QCOMPARE(server.requests()[1].header("Cookie"), QByteArray("session=s1"));
    }

    // A body that grows past the limit stops the transfer there and is reported, not handed over.
    void tooLarge()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        HttpResponse r = HttpResponse::ok();
        for (int i = 0; i < 64; ++i)
            r.body(QByteArray(64 * 1024, char('a' + i % 26)));
        server.on("GET", QStringLiteral("/big"), r);
        AccountPtr account = accountFor(server);
        Fetch fetch;
        QVERIFY(fetch.start(account, server, QStringLiteral("/big"), 100 * 1024));
        QVERIFY(fetch.wait());
        QVERIFY(fetch.result->tooLarge);
        QVERIFY(fetch.result->curlResult != CURLE_OK);
        QVERIFY(fetch.result->body.size() <= 100 * 1024);

        // Exactly the limit is still whole.
        server.on("GET", QStringLiteral("/exact"), HttpResponse::ok(QByteArray(100 * 1024, 'e')));
        Fetch exact;
        QVERIFY(exact.start(account, server, QStringLiteral("/exact"), 100 * 1024));
        QVERIFY(exact.wait());
        QVERIFY(!exact.result->tooLarge);
        QCOMPARE(exact.result->body.size(), 100 * 1024);
    }

    // A server that goes quiet ends the request after the inactivity limit instead of never.
    void inactivityTimesOut()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/quiet"), HttpResponse::silence());
        AccountPtr account = accountFor(server);
        Fetch fetch;
        QVERIFY(fetch.start(account, server, QStringLiteral("/quiet"), kLimit, 1));
        QVERIFY(fetch.wait(20000));
        QCOMPARE(int(fetch.result->curlResult), int(CURLE_OPERATION_TIMEDOUT));
        QCOMPARE(fetch.result->status, 0);
    }

    // Cancelled before it went out, while the answer comes, or by destroying it: no callback
    // afterwards. A later request on the same transfer thread is the fence.
    void cancel_data()
    {
        QTest::addColumn<int>("when");
        QTest::newRow("at once") << 0;
        QTest::newRow("in flight") << 1;
        QTest::newRow("destroyed in flight") << 2;
    }

    void cancel()
    {
        QFETCH(int, when);
        LocalHttpServer server;
        QVERIFY(server.start());
        HttpResponse slow = HttpResponse::ok();
        for (int i = 0; i < 5; ++i)
            slow.body(QByteArray(1000, 's'));
        slow.chunkDelayMs = 100;
        server.on("GET", QStringLiteral("/slow"), slow);
        server.on("GET", QStringLiteral("/fence"), HttpResponse::ok("f"));
        AccountPtr account = accountFor(server);

        Fetch cancelled;
        QVERIFY(cancelled.start(account, server, QStringLiteral("/slow")));
        if (when > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 10000);
            QTest::qWait(150);
        }
        if (when == 2)
            cancelled.get.reset();
        else
            cancelled.get->cancel();
        QVERIFY(!cancelled.get || !cancelled.get->isPending());

        Fetch fence;
        QVERIFY(fence.start(account, server, QStringLiteral("/fence")));
        QVERIFY(fence.wait());
        QTest::qWait(700); // the slow answer would have ended meanwhile
        QCOMPARE(cancelled.calls, 0);
        cancelled.get.reset();
    }

    // Past the shared slots a fetch waits in the transfer thread. Cancelling a waiting one
    // leaves no trace and takes no slot; a slot freed by a cancel goes to the next waiting one,
    // in the order they came; the cancelled never call back.
    void waitsForASharedSlot()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/held"), HttpResponse::silence());
        server.on("GET", QStringLiteral("/next"), HttpResponse::ok("next"));
        AccountPtr account = accountFor(server);
        const int slotCount = CurlMulti::sharedSlots();

        std::vector<std::unique_ptr<Fetch>> held;
        for (int i = 0; i < slotCount; ++i) {
            held.push_back(std::make_unique<Fetch>());
            QVERIFY(held.back()->start(account, server, QStringLiteral("/held")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), slotCount, 10000);
        Fetch cancelledWhileWaiting;
        QVERIFY(cancelledWhileWaiting.start(account, server, QStringLiteral("/next")));
        Fetch waiting;
        QVERIFY(waiting.start(account, server, QStringLiteral("/next")));
        QTest::qWait(200);
        QCOMPARE(server.requests().size(), slotCount); // both wait
        QVERIFY(waiting.get->isPending());

        cancelledWhileWaiting.get->cancel();
        held.front()->get->cancel();
        QVERIFY(waiting.wait());
        QCOMPARE(waiting.result->status, 200);
        QCOMPARE(waiting.result->body, QByteArray("next"));
        QCOMPARE(server.requests().size(), slotCount + 1); // the cancelled waiting one never went out
        QCOMPARE(cancelledWhileWaiting.calls, 0);
        QCOMPARE(held.front()->calls, 0);
        held.clear();
    }
};

QTEST_GUILESS_MAIN(TestMemoryGet)
#include "tst_memoryget.moc"
