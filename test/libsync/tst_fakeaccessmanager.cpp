// The fake server is the ground every later network test stands on: check that it behaves like
// Qt's HTTP layer where the jobs can tell the difference, and that one script means the same
// through the fake as through the loopback server and Qt's real HTTP stack.

#include "fakeaccessmanager.h"
#include "localhttpserver.h"
#include "testutils.h"

#include <QBuffer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Tests of the fake alone come first, then those that use BothWays to compare it with real HTTP,
// then two of the loopback server by itself. Within a test the server is declared before its
// manager and the manager before its replies. Destruction runs the other way round, so a reply is
// gone before the manager, its QObject parent, could delete it a second time.
class TestFakeAccessManager : public QObject {
    Q_OBJECT

    static QUrl url(const QString &path) { return QUrl(QStringLiteral("https://fake.example") + path); }

    // One request with the same script through the fake and through the loopback server.
    struct BothWays {
        // The order of the members matters. fakeManager is given the address of fake, so fake must
        // exist first. The two replies come last and are therefore destroyed first, while their
        // managers still live.
        FakeServer fake;
        FakeAccessManager fakeManager { &fake };
        LocalHttpServer loopback;
        Brelo::AccessManager realManager;
        std::unique_ptr<QNetworkReply> viaFake;
        std::unique_ptr<QNetworkReply> viaLoopback;

        // Has to succeed before send(), since the loopback server must be listening when the real
        // request goes out. The fake needs no start. The empty verb lets one rule answer whatever
        // verb the test sends.
        bool start(const HttpResponse &response)
        {
            fake.on("", QStringLiteral("/x"), response);
            loopback.on("", QStringLiteral("/x"), response);
            return loopback.start();
        }
        static QNetworkRequest request(const QUrl &u)
        {
            QNetworkRequest r(u);
            // The 3xx answer itself is compared, not where it leads.
            r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            // sameScriptBothWays() looks for this header on both servers, to see that request
            // headers get through.
            r.setRawHeader("X-Test", "both");
            return r;
        }
        // Sends the same request to both sides and returns without waiting. Just the scheme, host
        // and port differ, so path, query, header and body can be compared later.
        void send(const QByteArray &verb, const QByteArray &body)
        {
            const QString path = QStringLiteral("/x");
            QUrl fakeUrl = url(path);
            QUrl realUrl = loopback.url(path);
            // The query is added after the path and is not part of the rule, so "/x" has to match
            // with a query present.
            fakeUrl.setQuery(QStringLiteral("a=1&b=two"));
            realUrl.setQuery(QStringLiteral("a=1&b=two"));
            // Qt reads a body after a custom "HEAD" verb; only head() knows there is none.
            if (verb == "HEAD") {
                viaFake.reset(fakeManager.head(request(fakeUrl)));
                viaLoopback.reset(realManager.head(request(realUrl)));
            } else {
                viaFake.reset(fakeManager.sendCustomRequest(request(fakeUrl), verb, body));
                viaLoopback.reset(realManager.sendCustomRequest(request(realUrl), verb, body));
            }
        }
        bool finish()
        {
            for (QNetworkReply *reply : { viaFake.get(), viaLoopback.get() }) {
                // The second reply may have finished while the first was being waited for. A spy
                // created afterwards would miss that signal and wait the full ten seconds, hence
                // the look at isFinished() first.
                if (!reply->isFinished() && !QSignalSpy(reply, &QNetworkReply::finished).wait(10000))
                    return false;
            }
            return true;
        }
    };

    // The error text with the reply's own URL taken out, so the two can be compared.
    static QString errorTextOf(QNetworkReply *reply)
    {
        // Qt puts the request's URL into many of its error texts, and the two URLs differ in host
        // and port. errorString() returns a copy, so the reply itself isn't changed.
        return reply->errorString().replace(reply->url().toString(), QStringLiteral("<url>"));
    }

private slots:
    // Runs before the other tests. QSignalSpy records the arguments of a signal as variants and
    // needs this type registered to spy on the manager's finished(QNetworkReply *).
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }

    void bodyInPiecesWithHeaders()
    {
        FakeServer server;
        HttpResponse r = HttpResponse::ok();
        r.header("ETag", "\"abc\"").body("one,").body("two,").body("three");
        // The pause keeps the three pieces apart, so that each gets its own readyRead.
        r.chunkDelayMs = 10;
        server.on("GET", QStringLiteral("/file"), r);
        FakeAccessManager am(&server);

        std::unique_ptr<QNetworkReply> reply(am.get(QNetworkRequest(url(QStringLiteral("/file")))));
        // The spies and the reading slot are attached after get() has returned. The test therefore
        // also requires that the fake delivers nothing from inside that call, or the first piece
        // would go uncounted.
        QSignalSpy readyRead(reply.get(), &QNetworkReply::readyRead);
        QSignalSpy managerFinished(&am, &QNetworkAccessManager::finished);
        QByteArray got;
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] { got += reply->readAll(); });
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(got, QByteArray("one,two,three"));
        // One signal per piece. The joined text alone would also be right if the fake delivered
        // the whole body at once.
        QCOMPARE(readyRead.count(), 3);
        QCOMPARE(managerFinished.count(), 1);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // Set as "ETag" and asked for as "etag": header names are compared without regard to case.
        QCOMPARE(reply->rawHeader("etag"), QByteArray("\"abc\""));
    }

    // The jobs send through sendRequest(); a file transfer's fake reply is still made once, by
    // Qt's call, which relays its signals.
    void fileTransferThroughSendRequest()
    {
        FakeServer server;
        server.on("GET", QStringLiteral("/file"), HttpResponse::ok("body"));
        FakeAccessManager am(&server);
        QSignalSpy managerFinished(&am, &QNetworkAccessManager::finished);
        QNetworkRequest request(url(QStringLiteral("/file")));
        request.setAttribute(Brelo::AccessManager::FileTransferAttribute, true);

        std::unique_ptr<QNetworkReply> reply(am.sendRequest("GET", request, nullptr));
        QCOMPARE(reply->manager(), &am);
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(reply->readAll(), QByteArray("body"));
        // One signal from the manager and one recorded request together rule out a second reply
        // made behind the first.
        QCOMPARE(managerFinished.count(), 1);
        QCOMPARE(server.requests().size(), 1);
    }

    void statusesMapToQtErrors_data()
    {
        QTest::addColumn<int>("status");
        // The expected error is kept as a plain int, so the column needs no type registered for
        // Qt's enum.
        QTest::addColumn<int>("error");
        QTest::newRow("207") << 207 << int(QNetworkReply::NoError);
        QTest::newRow("302") << 302 << int(QNetworkReply::NoError);
        QTest::newRow("401") << 401 << int(QNetworkReply::AuthenticationRequiredError);
        QTest::newRow("404") << 404 << int(QNetworkReply::ContentNotFoundError);
        // Qt has no error of its own for 423 and none for 507. Such codes fall back to the general
        // error of their class, one for 4xx and another for 5xx.
        QTest::newRow("423") << 423 << int(QNetworkReply::UnknownContentError);
        QTest::newRow("503") << 503 << int(QNetworkReply::ServiceUnavailableError);
        QTest::newRow("507") << 507 << int(QNetworkReply::UnknownServerError);
    }

    void statusesMapToQtErrors()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        FakeServer server;
        // The empty verb matches the PROPFIND sent below.
        server.on("", QStringLiteral("/x"), HttpResponse::withStatus(status, "body"));
        FakeAccessManager am(&server);
        std::unique_ptr<QNetworkReply> reply(
            am.sendCustomRequest(QNetworkRequest(url(QStringLiteral("/x"))), "PROPFIND"));
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(int(reply->error()), error);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        // The body must stay readable on an error status too, since a server can explain the
        // failure there.
        QCOMPARE(reply->readAll(), QByteArray("body"));
        // Qt words a 401 as its own failed login (sameScriptBothWays holds this against the wire).
        if (error == QNetworkReply::AuthenticationRequiredError)
            QCOMPARE(reply->errorString(), QStringLiteral("Host requires authentication"));
        else if (error != QNetworkReply::NoError)
            QVERIFY2(
                reply->errorString().contains(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
                qPrintable(reply->errorString()));
    }

    void networkFailureAndSilence()
    {
        FakeServer server;
        server.on("GET", QStringLiteral("/down"), HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError));
        server.on("GET", QStringLiteral("/hang"), HttpResponse::silence());
        FakeAccessManager am(&server);

        std::unique_ptr<QNetworkReply> down(am.get(QNetworkRequest(url(QStringLiteral("/down")))));
        QVERIFY(QSignalSpy(down.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(down->error(), QNetworkReply::ConnectionRefusedError);
        // A failure below HTTP has no status line, so the attribute must be absent, not 0. Code
        // that tells a server's refusal from a lost connection can rely on this.
        QVERIFY(!down->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());

        std::unique_ptr<QNetworkReply> hang(am.get(QNetworkRequest(url(QStringLiteral("/hang")))));
        QSignalSpy finished(hang.get(), &QNetworkReply::finished);
        // wait() returns false when the time runs out, so this passes if 200 ms go by without
        // finished.
        QVERIFY(!finished.wait(200));
        hang->abort();
        // The count is read with no event loop in between: abort() has to emit finished before it
        // returns, as Qt's own replies do.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(hang->error(), QNetworkReply::OperationCanceledError);
    }

    void rulesInOrderWithUseCounts()
    {
        FakeServer server;
        // The last argument is the number of uses. The first PUT takes this rule and uses it up,
        // so the second falls through to the 201 below. In the opposite order the unlimited rule
        // would answer both.
        server.on("PUT", QStringLiteral("/f"), HttpResponse::withStatus(503), 1);
        server.on("PUT", QStringLiteral("/f"), HttpResponse::withStatus(201));
        FakeAccessManager am(&server);
        // put() reads from the device and doesn't own it, so the buffer is declared before the
        // replies and outlives them.
        QBuffer body;
        body.setData("payload");
        body.open(QIODevice::ReadOnly);
        QNetworkRequest req(url(QStringLiteral("/f")));
        req.setRawHeader("X-Test", "1");
        std::unique_ptr<QNetworkReply> first(am.put(req, &body));
        QVERIFY(QSignalSpy(first.get(), &QNetworkReply::finished).wait(5000));
        // The first upload has moved the read position. Without the rewind the second would start
        // from there and the body check below, which looks at the last request, would find no
        // "payload".
        body.seek(0);
        std::unique_ptr<QNetworkReply> second(am.put(req, &body));
        QVERIFY(QSignalSpy(second.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
        QCOMPARE(second->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);

        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.lastRequest().verb, QByteArray("PUT"));
        QCOMPARE(server.lastRequest().body, QByteArray("payload"));
        QCOMPARE(server.lastRequest().header("X-Test"), QByteArray("1"));
    }

    void redirectTargetAttribute()
    {
        FakeServer server;
        // "/new" has no rule, and the reply is expected to be the 301 itself with its target as an
        // attribute.
        server.on("GET", QStringLiteral("/old"), HttpResponse::redirect(url(QStringLiteral("/new")), 301));
        FakeAccessManager am(&server);
        std::unique_ptr<QNetworkReply> reply(am.get(QNetworkRequest(url(QStringLiteral("/old")))));
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), url(QStringLiteral("/new")));
    }

    void sameScriptBothWays_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<HttpResponse>("response");
        // The body and X-Answer are scripted for each status, including 204 and 304, which carry
        // no body in HTTP. There the fake has to drop the text just as it is lost on the real
        // path.
        const auto typed = [](int status) {
            return HttpResponse::withStatus(status, "body of " + QByteArray::number(status))
                .header("Content-Type", "text/plain")
                .header("X-Answer", "yes");
        };
        for (int status : { 200, 201, 202, 204, 206, 207, 302, 304, 400, 401, 403, 404, 405, 409, 410, 412, 423, 500,
                 501, 502, 503, 507 })
            QTest::addRow("GET %d", status) << QByteArray("GET") << typed(status);
        // Each body() call adds a piece, so this answer consists of three.
        QTest::newRow("PROPFIND 207 in pieces") << QByteArray(
            "PROPFIND") << HttpResponse::xml("<d:multistatus/>").body("<!-- more -->").body("<!-- end -->");
        QTest::newRow("PUT 201 with an ETag")
            << QByteArray("PUT") << HttpResponse::withStatus(201).header("ETag", "\"e1\"");
        QTest::newRow("HEAD has no body") << QByteArray("HEAD") << typed(200);
        // The reason is set as a plain field, so a lambda builds the response and is called on the
        // spot.
        QTest::newRow("own reason phrase") << QByteArray("GET") << [] {
            HttpResponse r = HttpResponse::withStatus(503, "later");
            r.reason = "Come Back Later";
            return r;
        }();
        QTest::newRow("JSON") << QByteArray("POST") << HttpResponse::json(R"({"ocs":{}})");
        // The target is given without a host. What matters is that both sides report the same URL
        // for it, whatever form that takes.
        QTest::newRow("relative redirect") << QByteArray("GET") << HttpResponse::redirect("/elsewhere?q=1", 301);
        QTest::newRow("redirect 307") << QByteArray("PUT") << HttpResponse::redirect("/again", 307);
        // The timing must not show in the outcome: both replies have to end with "first,second".
        HttpResponse paced = HttpResponse::ok().body("first,").body("second");
        paced.chunkDelayMs = 5;
        paced.delayMs = 5;
        QTest::newRow("paced pieces") << QByteArray("GET") << paced;
    }

    // Whatever a test scripts, the client must not be able to tell the fake from the wire.
    void sameScriptBothWays()
    {
        QFETCH(QByteArray, verb);
        QFETCH(HttpResponse, response);
        BothWays both;
        QVERIFY(both.start(response));
        // GET and HEAD go out with an empty body and the other verbs with a text, so that both
        // servers also have a request body to compare.
        both.send(verb, verb == "GET" || verb == "HEAD" ? QByteArray() : QByteArray("sent body"));
        QVERIFY(both.finish());

        // The fake's side is the actual value and Qt's real stack the expected one. If a row
        // fails, it is the fake that needs adapting.
        QNetworkReply *fake = both.viaFake.get();
        QNetworkReply *real = both.viaLoopback.get();
        QCOMPARE(fake->error(), real->error());
        QCOMPARE(errorTextOf(fake), errorTextOf(real));
        for (auto attribute : { QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute })
            QCOMPARE(fake->attribute(attribute), real->attribute(attribute));
        // Without a redirect the attribute is missing and toUrl() gives an empty URL on both
        // sides, so rows that don't redirect pass through the same check.
        QCOMPARE(fake->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
            real->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        // These are headers that the rows script. One that a row leaves out must come back empty
        // from both.
        for (const QByteArray &name : { QByteArray("Content-Type"), QByteArray("X-Answer"), QByteArray("ETag") })
            QCOMPARE(fake->rawHeader(name), real->rawHeader(name));
        QCOMPARE(fake->readAll(), real->readAll());

        // And both servers saw the same request.
        QCOMPARE(both.fake.requests().size(), 1);
        QCOMPARE(both.loopback.requests().size(), 1);
        const HttpRequest seenByFake = both.fake.lastRequest();
        const HttpRequest seenByLoopback = both.loopback.lastRequest();
        QCOMPARE(seenByFake.verb, verb);
        QCOMPARE(seenByLoopback.verb, verb);
        // Path and query are compared separately because the full URLs differ in host and port.
        QCOMPARE(seenByFake.path(), seenByLoopback.path());
        QCOMPARE(seenByFake.url.query(), seenByLoopback.url.query());
        QCOMPARE(seenByFake.header("x-test"), QByteArray("both"));
        QCOMPARE(seenByLoopback.header("x-test"), QByteArray("both"));
        QCOMPARE(seenByFake.body, seenByLoopback.body);
    }

    void unfinishedReplyBothWays_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QByteArray>("delivered");
        HttpResponse open = HttpResponse::ok("partial", "text/plain");
        // The body is sent but the answer is never completed. The client sees a status and data,
        // and then nothing more.
        open.finishes = false;
        QTest::newRow("body, then open") << open << QByteArray("partial");
        QTest::newRow("silence") << HttpResponse::silence() << QByteArray();
    }

    // A reply that never finishes delivers what it has, stays open and ends only when aborted.
    void unfinishedReplyBothWays()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QByteArray, delivered);
        BothWays both;
        QVERIFY(both.start(response));
        both.send("GET", QByteArray());
        // finish() can't be used, as it would wait in vain for these replies. The loopback request
        // arrives some time later through a real socket, so its arrival is what the test waits
        // for; by then the fake must have recorded its own.
        QTRY_COMPARE_WITH_TIMEOUT(both.loopback.requests().size(), 1, 10000);
        QCOMPARE(both.fake.requests().size(), 1);
        for (QNetworkReply *reply : { both.viaFake.get(), both.viaLoopback.get() }) {
            QByteArray got = reply->readAll(); // what came while the other side was waited for
            // got lives for a single pass of the loop and is captured by reference, which is why
            // the connection is removed at the end of the pass.
            connect(reply, &QNetworkReply::readyRead, this, [&got, reply] { got += reply->readAll(); });
            QTRY_COMPARE_WITH_TIMEOUT(got, delivered, 10000);
            // Gives a wrongly sent finished the chance to arrive before the next line checks for
            // it.
            TestUtils::drainEventLoop();
            QVERIFY(!reply->isFinished());
            // With a partial body the status line has arrived, so a status is known. Silence sends
            // no status line, and the attribute must then be missing.
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(), !delivered.isEmpty());
            QSignalSpy finished(reply, &QNetworkReply::finished);
            reply->abort();
            // Exactly one finished, emitted inside abort(), from the fake and from Qt alike.
            QCOMPARE(finished.count(), 1);
            QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
            // Later signals of this reply, for instance while the other one is handled, would
            // otherwise write to a got that no longer exists.
            disconnect(reply, &QNetworkReply::readyRead, this, nullptr);
        }
    }

    // A network failure gives no status on either side; through the loopback server the client
    // sees the connection dropped, whatever error the script names.
    void networkFailureOverTheWire()
    {
        BothWays both;
        QVERIFY(both.start(HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError)));
        both.send("GET", QByteArray());
        QVERIFY(both.finish());
        QCOMPARE(both.viaFake->error(), QNetworkReply::ConnectionRefusedError);
        // The loopback server has accepted the connection by the time it reads the script, so it
        // can't produce a refusal any more. Closing the connection is the failure it can show.
        QCOMPARE(both.viaLoopback->error(), QNetworkReply::RemoteHostClosedError);
        for (QNetworkReply *reply : { both.viaFake.get(), both.viaLoopback.get() })
            QVERIFY(!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    }

    // A scripted body on a 204 never reaches the wire, where it would spoil the kept-alive
    // connection (Qt finds stray bytes before the next answer and drops it).
    void noBodyStatusOnKeptConnection()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        // Rules may be added after start(), as long as they are in place before the matching
        // request is sent.
        server.on("DELETE", QStringLiteral("/a"), HttpResponse::withStatus(204, "stray"));
        server.on("GET", QStringLiteral("/b"), HttpResponse::ok("next"));
        Brelo::AccessManager am;
        std::unique_ptr<QNetworkReply> first(am.deleteResource(QNetworkRequest(server.url(QStringLiteral("/a")))));
        QVERIFY(QSignalSpy(first.get(), &QNetworkReply::finished).wait(10000));
        // Sent as a custom verb so that it travels on the same stack (and connection) as the DELETE:
        // plain GETs take another transfer path with connections of its own.
        std::unique_ptr<QNetworkReply> second(
            am.sendCustomRequest(QNetworkRequest(server.url(QStringLiteral("/b"))), "GET"));
        QVERIFY(second->isFinished() || QSignalSpy(second.get(), &QNetworkReply::finished).wait(10000));
        QCOMPARE(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
        QCOMPARE(second->error(), QNetworkReply::NoError);
        QCOMPARE(second->readAll(), QByteArray("next"));
        // The count is the real proof. Had the stray text been sent, Qt could still have fetched
        // "next" over a second connection, and the checks above would pass.
        QCOMPARE(server.connectionCount(), 1);
    }

    // Rules are shared: the loopback server keeps order and use counts like the fake.
    void loopbackRulesInOrderWithUseCounts()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("GET", QStringLiteral("/f"), HttpResponse::withStatus(503), 1);
        // A catch-all behind the counted rule. It answers with the path it was asked for, which
        // shows that the function is given the actual request.
        server.on(HttpScript::anyRequest, [](const HttpRequest &r) { return HttpResponse::ok(r.path().toUtf8()); });
        Brelo::AccessManager am;
        QList<QPair<int, QByteArray>> seen;
        // Each reply is finished before the next request is made, so the requests reach the server
        // in a fixed order and the use count is predictable.
        for (const QString &path : { QStringLiteral("/f"), QStringLiteral("/f"), QStringLiteral("/g") }) {
            std::unique_ptr<QNetworkReply> reply(am.get(QNetworkRequest(server.url(path))));
            QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(10000));
            seen.append({ reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll() });
        }
        // The first "/f" uses up the 503, which has no body. The second "/f" and "/g" fall through
        // to the catch-all and get their own paths back.
        const QList<QPair<int, QByteArray>> expected { { 503, QByteArray() }, { 200, "/f" }, { 200, "/g" } };
        QCOMPARE(seen, expected);
        QCOMPARE(server.requests().size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestFakeAccessManager)
#include "tst_fakeaccessmanager.moc"
