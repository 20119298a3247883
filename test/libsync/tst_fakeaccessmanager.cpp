// The fake server is the ground every later network test stands on: check that it behaves like
// Qt's HTTP layer where the jobs can tell the difference.

#include "fakeaccessmanager.h"

#include <QBuffer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestFakeAccessManager : public QObject {
    Q_OBJECT

    static QUrl url(const QString &path) { return QUrl(QStringLiteral("https://fake.example") + path); }

private slots:
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }

    void bodyInPiecesWithHeaders()
    {
        FakeServer server;
        HttpResponse r = HttpResponse::ok();
        r.header("ETag", "\"abc\"").body("one,").body("two,").body("three");
        r.chunkDelayMs = 10;
        server.on("GET", QStringLiteral("/file"), r);
        FakeAccessManager am(&server);

        std::unique_ptr<QNetworkReply> reply(am.get(QNetworkRequest(url(QStringLiteral("/file")))));
        QSignalSpy readyRead(reply.get(), &QNetworkReply::readyRead);
        QSignalSpy managerFinished(&am, &QNetworkAccessManager::finished);
        QByteArray got;
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] { got += reply->readAll(); });
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(got, QByteArray("one,two,three"));
        QCOMPARE(readyRead.count(), 3);
        QCOMPARE(managerFinished.count(), 1);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(reply->rawHeader("etag"), QByteArray("\"abc\""));
    }

    void statusesMapToQtErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("207") << 207 << int(QNetworkReply::NoError);
        QTest::newRow("302") << 302 << int(QNetworkReply::NoError);
        QTest::newRow("401") << 401 << int(QNetworkReply::AuthenticationRequiredError);
        QTest::newRow("404") << 404 << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("423") << 423 << int(QNetworkReply::UnknownContentError);
        QTest::newRow("503") << 503 << int(QNetworkReply::ServiceUnavailableError);
        QTest::newRow("507") << 507 << int(QNetworkReply::UnknownServerError);
    }

    void statusesMapToQtErrors()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        FakeServer server;
        server.on("", QStringLiteral("/x"), HttpResponse::withStatus(status, "body"));
        FakeAccessManager am(&server);
        std::unique_ptr<QNetworkReply> reply(
            am.sendCustomRequest(QNetworkRequest(url(QStringLiteral("/x"))), "PROPFIND"));
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(int(reply->error()), error);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->readAll(), QByteArray("body"));
        if (error != QNetworkReply::NoError)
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
        QVERIFY(!down->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());

        std::unique_ptr<QNetworkReply> hang(am.get(QNetworkRequest(url(QStringLiteral("/hang")))));
        QSignalSpy finished(hang.get(), &QNetworkReply::finished);
        QVERIFY(!finished.wait(200));
        hang->abort();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(hang->error(), QNetworkReply::OperationCanceledError);
    }

    void rulesInOrderWithUseCounts()
    {
        FakeServer server;
        server.on("PUT", QStringLiteral("/f"), HttpResponse::withStatus(503), 1);
        server.on("PUT", QStringLiteral("/f"), HttpResponse::withStatus(201));
        FakeAccessManager am(&server);
        QBuffer body;
        body.setData("payload");
        body.open(QIODevice::ReadOnly);
        QNetworkRequest req(url(QStringLiteral("/f")));
        req.setRawHeader("X-Test", "1");
        std::unique_ptr<QNetworkReply> first(am.put(req, &body));
        QVERIFY(QSignalSpy(first.get(), &QNetworkReply::finished).wait(5000));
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
        server.on("GET", QStringLiteral("/old"), HttpResponse::redirect(url(QStringLiteral("/new")), 301));
        FakeAccessManager am(&server);
        std::unique_ptr<QNetworkReply> reply(am.get(QNetworkRequest(url(QStringLiteral("/old")))));
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), url(QStringLiteral("/new")));
    }
};

QTEST_GUILESS_MAIN(TestFakeAccessManager)
#include "tst_fakeaccessmanager.moc"
