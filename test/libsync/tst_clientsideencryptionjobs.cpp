#include "account.h"
#include "basicauthcredentials.h"
#include "clientsideencryptionjobs.h"
#include "fakecredentials.h"
#include "networkjobs.h"
#include "testserver.h"

#include <QJsonObject>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

const QString apiPath = QStringLiteral("/sub/ocs/v2.php/apps/end_to_end_encryption/api/v1/");

AbstractNetworkJob *makeJob(const QString &kind, const AccountPtr &account)
{
    const QByteArray id("42");
    if (kind == QLatin1String("csr")) {
        auto job = new SignPublicKeyApiJob(account, baseUrl() + QStringLiteral("public-key"));
        job->setCsr(QByteArray("-----BEGIN X+Y/=\n~a-b.c_") + '\0' + "after NUL");
        return job;
    }
    if (kind == QLatin1String("private key")) {
        auto job = new StorePrivateKeyApiJob(account, baseUrl() + QStringLiteral("private-key"));
        job->setPrivateKey("c2VjcmV0fA==aXY=fA==c2FsdA==");
        return job;
    }
    if (kind == QLatin1String("flag"))
        return new SetEncryptionFlagApiJob(account, id);
    if (kind == QLatin1String("lock"))
        return new LockEncryptFolderApiJob(account, id);
    if (kind == QLatin1String("unlock"))
        return new UnlockEncryptFolderApiJob(account, id, "tok/1");
    if (kind == QLatin1String("store"))
        return new StoreMetaDataApiJob(account, id, "{\"m\":\"a b\"}");
    if (kind == QLatin1String("update"))
        return new UpdateMetadataApiJob(account, id, "{\"m\":1}", "tok/1");
    if (kind == QLatin1String("get"))
        return new GetMetadataApiJob(account, id);
    if (kind == QLatin1String("delete"))
        return new DeleteMetadataApiJob(account, id);
    return nullptr;
}

// Every signal the job's own class declares, each with a spy.
struct SignalRecorder {
    explicit SignalRecorder(QObject *job)
    {
        const QMetaObject *meta = job->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                spies.emplace_back(QString::fromLatin1(m.name()), std::make_unique<QSignalSpy>(job, m));
        }
    }

    // "name(arg, arg)" for each emission, in a fixed order of signals.
    QStringList emitted() const
    {
        QStringList out;
        for (const auto &s : spies) {
            for (const QList<QVariant> &args : *s.second) {
                QStringList texts;
                for (const QVariant &a : args) {
                    if (a.userType() == qMetaTypeId<QJsonDocument>())
                        texts << QString::fromUtf8(a.value<QJsonDocument>().toJson(QJsonDocument::Compact));
                    else
                        texts << a.toString();
                }
                out << s.first + QLatin1Char('(') + texts.join(QStringLiteral(", ")) + QLatin1Char(')');
            }
        }
        return out;
    }

    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
};

QStringList s_logLines;

void collectLog(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    s_logLines << msg;
}

}

class TestClientSideEncryptionJobs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QJsonDocument>();
        qRegisterMetaType<QMap<QString, bool>>();
    }

    // Request and outcome of each API job, with scripted replies.
    void requestsAndReplies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("tokenHeader");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("emitted");

        const QByteArray tokenJson = R"({"ocs":{"meta":{"statuscode":200},"data":{"token":"t0k"}}})";
        const QByteArray json = R"({"ocs":{"data":{"x":1}}})";
        const QByteArray csrBody = "csr=-----BEGIN%20X%2BY%2F%3D%0A~a-b.c_";
        const QByteArray keyBody = "privateKey=c2VjcmV0fA%3D%3DaXY%3DfA%3D%3Dc2FsdA%3D%3D";
        const QByteArray storeBody = "metaData=%7B%22m%22%3A%22a%20b%22%7D";
        const QByteArray updateBody = "metaData=%7B%22m%22%3A1%7D&token=tok%2F1";
        const auto timeout = HttpResponse::networkFailure(QNetworkReply::TimeoutError);

        auto row = [](const char *name, const QString &kind, const HttpResponse &reply, const QByteArray &verb,
                       const QString &endpoint, const QString &query, const QByteArray &token, const QByteArray &body,
                       const QStringList &emitted) {
            QTest::newRow(name) << kind << reply << verb << endpoint << query << token << body << emitted;
        };
        row("csr 200", "csr", HttpResponse::ok(json), "POST", "public-key", "format=json", {}, csrBody,
            { "jsonReceived(" + QString::fromUtf8(json) + ", 200)" });
        row("csr 500 not JSON", "csr", HttpResponse::withStatus(500, "oops"), "POST", "public-key", "format=json", {},
            csrBody, { "jsonReceived(, 500)" });
        row("csr time-out", "csr", timeout, "POST", "public-key", "format=json", {}, csrBody, { "jsonReceived(, 0)" });
        row("private key 200", "private key", HttpResponse::ok("{}"), "POST", "private-key", "format=json", {}, keyBody,
            { "jsonReceived({}, 200)" });
        row("private key 409", "private key", HttpResponse::withStatus(409, "{}"), "POST", "private-key", "format=json",
            {}, keyBody, { "jsonReceived({}, 409)" });
        row("flag 200", "flag", HttpResponse::ok(), "PUT", "encrypted/42", "", {}, "", { "success(42)" });
        row("flag 204", "flag", HttpResponse::withStatus(204), "PUT", "encrypted/42", "", {}, "", { "error(42, 204)" });
        row("lock 200", "lock", HttpResponse::ok(tokenJson), "POST", "lock/42", "format=json", {}, "",
            { "success(42, t0k)" });
        row("lock 200 without token", "lock", HttpResponse::ok(R"({"ocs":{"data":{}}})"), "POST", "lock/42",
            "format=json", {}, "", { "error(42, 200)" });
        row("lock 201", "lock", HttpResponse::withStatus(201, tokenJson), "POST", "lock/42", "format=json", {}, "",
            { "error(42, 201)" });
        row("lock 423", "lock", HttpResponse::withStatus(423), "POST", "lock/42", "format=json", {}, "",
            { "error(42, 423)" });
        row("lock time-out", "lock", timeout, "POST", "lock/42", "format=json", {}, "", { "error(42, 0)" });
        row("unlock 200", "unlock", HttpResponse::ok(), "DELETE", "lock/42", "", "tok/1", "", { "success(42)" });
        row("unlock 423", "unlock", HttpResponse::withStatus(423), "DELETE", "lock/42", "", "tok/1", "",
            { "error(42, 423)" });
        row("store 200", "store", HttpResponse::ok(), "POST", "meta-data/42", "format=json", {}, storeBody,
            { "success(42)" });
        row("store 403", "store", HttpResponse::withStatus(403), "POST", "meta-data/42", "format=json", {}, storeBody,
            { "error(42, 403)" });
        row("update 200", "update", HttpResponse::ok(), "PUT", "meta-data/42", "format=json&token=tok/1", {},
            updateBody, { "success(42)" });
        row("update 403", "update", HttpResponse::withStatus(403), "PUT", "meta-data/42", "format=json&token=tok/1", {},
            updateBody, { "error(42, 403)" });
        row("get 200", "get", HttpResponse::ok(json), "GET", "meta-data/42", "format=json", {}, "",
            { "jsonReceived(" + QString::fromUtf8(json) + ", 200)" });
        row("get 404", "get", HttpResponse::withStatus(404), "GET", "meta-data/42", "format=json", {}, "",
            { "error(42, 404)" });
        row("delete 200", "delete", HttpResponse::ok(), "DELETE", "meta-data/42", "", {}, "", { "success(42)" });
        row("delete 500", "delete", HttpResponse::withStatus(500), "DELETE", "meta-data/42", "", {}, "",
            { "error(42, 500)" });
    }

    void requestsAndReplies()
    {
        QFETCH(QString, kind);
        QFETCH(HttpResponse, reply);
        QFETCH(QByteArray, verb);
        QFETCH(QString, endpoint);
        QFETCH(QString, query);
        QFETCH(QByteArray, tokenHeader);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, emitted);

        FakeServer server;
        server.on(QByteArray(), apiPath + endpoint, reply);
        AccountPtr account = makeFakeAccount(&server, QUrl(QStringLiteral("https://fake.example/sub?x=1")));
        QPointer<AbstractNetworkJob> job = makeJob(kind, account);
        SignalRecorder recorder(job);
        s_logLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectLog);
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(job.isNull(), 10000);
        qInstallMessageHandler(previous);

        // Lock tokens and the key blob stay out of the log, whatever the outcome.
        const QString logged = s_logLines.join(QLatin1Char('\n'));
        QVERIFY(!logged.isEmpty());
        for (const char *secret : { "t0k", "tok/1", "tok%2F1", "c2VjcmV0", "aXY" })
            QVERIFY2(!logged.contains(QLatin1String(secret)), secret);

        QCOMPARE(recorder.emitted(), emitted);
        QCOMPARE(server.requests().size(), 1);
        const HttpRequest req = server.requests().first();
        QCOMPARE(req.verb, verb);
        QCOMPARE(req.url.path(), apiPath + endpoint);
        QCOMPARE(QUrlQuery(req.url).toString(QUrl::FullyDecoded), query);
        QCOMPARE(req.header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(req.header("token"), tokenHeader);
        QCOMPARE(req.body, body);
        const bool isForm = !body.isEmpty();
        QCOMPARE(req.request.header(QNetworkRequest::ContentTypeHeader).toByteArray(),
            isForm ? QByteArray("application/x-www-form-urlencoded") : QByteArray());
    }

    void statusReply_data()
    {
        QTest::addColumn<QString>("accountPath");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariantMap>("expected");

        auto response = [](const QByteArray &href, const QByteArray &value) {
            return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><velk:is-encrypted>" + value
                + "</velk:is-encrypted></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        auto doc = [](const QByteArray &responses) {
            return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">"
                + responses + "</d:multistatus>";
        };
        QTest::newRow("account path, decoded keys")
            << "/cloud"
            << doc(response("/cloud/remote.php/webdav/", "0") + response("/cloud/remote.php/webdav/Photos/", "1")
                   + response("/cloud/remote.php/webdav/Photos/a.jpg", "1")
                   + response("/cloud/remote.php/webdav/My%20Docs/", "0"))
            << QVariantMap { { "Photos/", true }, { "My Docs/", false } };
        QTest::newRow("no account path; odd values")
            << ""
            << doc(response("/remote.php/webdav/A/", "") + response("/remote.php/webdav/B/", "x")
                   + response("/remote.php/webdav/C/", "2"))
            << QVariantMap { { "A/", false }, { "B/", false }, { "C/", true } };
        QTest::newRow("broken off: what came before counts")
            << "" << doc(response("/remote.php/webdav/A/", "1")).left(200) + "<d:response><d:href>/remote"
            << QVariantMap { { "A/", true } };
    }

    void statusReply()
    {
        QFETCH(QString, accountPath);
        QFETCH(QByteArray, body);
        QFETCH(QVariantMap, expected);
        const QMap<QString, bool> parsed = GetFolderEncryptStatusJob::parseReply(body, accountPath);
        QVariantMap got;
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            got.insert(it.key(), it.value());
        QCOMPARE(got, expected);
    }

    void statusRequest_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<bool>("folderFlag");
        QTest::newRow("root: its folders, never the whole tree")
            << ""
            << "/sub/remote.php/webdav" << QByteArray("1") << false;
        QTest::newRow("one folder: itself") << "My Docs"
                                            << "/sub/remote.php/webdav/My Docs" << QByteArray("0") << true;
    }

    void statusRequest()
    {
        QFETCH(QString, folder);
        QFETCH(QString, path);
        QFETCH(QByteArray, depth);
        QFETCH(bool, folderFlag);
        FakeServer server;
        const QByteArray reply
            = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
              "<d:href>/sub/remote.php/webdav/My%20Docs/</d:href><d:propstat><d:prop>"
              "<x:is-encrypted xmlns:x=\"http://velk.org/ns\">1</x:is-encrypted></d:prop>"
              "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response></d:multistatus>";
        server.on("PROPFIND", path, HttpResponse::withStatus(207, reply));
        server.on("PROPFIND", path + QStringLiteral("/x"), HttpResponse::withStatus(302).header("Location", "/y"));
        AccountPtr account = makeFakeAccount(&server);
        auto job = new GetFolderEncryptStatusJob(account, folder);
        QSignalSpy all(job, &GetFolderEncryptStatusJob::encryptStatusReceived);
        QSignalSpy one(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived);
        job->start();
        QVERIFY(one.wait(10000));
        QCOMPARE(all.size(), 1);
        QCOMPARE(one.first().at(0).toString(), folder);
        QCOMPARE(one.first().at(1).toBool(), folderFlag);
        const HttpRequest req = server.lastRequest();
        QCOMPARE(req.header("Depth"), depth);
        QCOMPARE(req.header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(req.request.priority(), QNetworkRequest::HighPriority);
        QCOMPARE(req.body,
            QByteArray("<d:propfind xmlns:d=\"DAV:\"> <d:prop xmlns:pel=\"http://velk.org/ns\"> <pel:is-encrypted/> "
                       "</d:prop> </d:propfind>"));

        auto failing = new GetFolderEncryptStatusJob(
            account, folder.isEmpty() ? QStringLiteral("x") : folder + QStringLiteral("/x"));
        failing->setFollowRedirects(false);
        QSignalSpy error(failing, &GetFolderEncryptStatusJob::encryptStatusError);
        failing->start();
        QVERIFY(error.wait(10000));
        QCOMPARE(error.first().at(0).toInt(), 302);
    }

    // The jobs together against the loopback server: flag, lock, metadata, unlock.
    void flowAgainstTestServer()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("Secret"))));
        const QJsonObject item = server.item(QStringLiteral("Secret"));
        const QByteArray fileId = QByteArray::number(item.value(QLatin1String("fileid")).toInt());
        QVERIFY(fileId.toInt() > 0);

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        account->setDavUser(server.login());

        auto run = [](AbstractNetworkJob *job, const char *signal) {
            QSignalSpy spy(job, signal);
            job->start();
            return spy.wait(10000) ? spy.first() : QList<QVariant>();
        };
        QCOMPARE(run(new SetEncryptionFlagApiJob(account, fileId), SIGNAL(success(QByteArray))).value(0).toByteArray(),
            fileId);
        const QByteArray token
            = run(new LockEncryptFolderApiJob(account, fileId), SIGNAL(success(QByteArray, QByteArray)))
                  .value(1)
                  .toByteArray();
        QVERIFY(!token.isEmpty());
        QCOMPARE(
            run(new LockEncryptFolderApiJob(account, fileId), SIGNAL(error(QByteArray, int))).value(1).toInt(), 423);
        QVERIFY(
            !run(new StoreMetaDataApiJob(account, fileId, "{\"v\":\"1+1\"}"), SIGNAL(success(QByteArray))).isEmpty());
        QCOMPARE(run(new UpdateMetadataApiJob(account, fileId, "{}", "wrong"), SIGNAL(error(QByteArray, int)))
                     .value(1)
                     .toInt(),
            423);
        QVERIFY(!run(new UpdateMetadataApiJob(account, fileId, "{\"v\":\"2&=\"}", token), SIGNAL(success(QByteArray)))
                     .isEmpty());
        const QJsonDocument doc = run(new GetMetadataApiJob(account, fileId), SIGNAL(jsonReceived(QJsonDocument, int)))
                                      .value(0)
                                      .value<QJsonDocument>();
        QCOMPARE(doc.object().value("ocs").toObject().value("data").toObject().value("meta-data").toString(),
            QStringLiteral("{\"v\":\"2&=\"}"));
        QCOMPARE(run(new UnlockEncryptFolderApiJob(account, fileId, "wrong"), SIGNAL(error(QByteArray, int)))
                     .value(1)
                     .toInt(),
            423);
        QVERIFY(!run(new UnlockEncryptFolderApiJob(account, fileId, token), SIGNAL(success(QByteArray))).isEmpty());
        QVERIFY(!run(new DeleteMetadataApiJob(account, fileId), SIGNAL(success(QByteArray))).isEmpty());
        QCOMPARE(run(new GetMetadataApiJob(account, fileId), SIGNAL(error(QByteArray, int))).value(1).toInt(), 404);

        const QList<QVariant> status = run(
            new GetFolderEncryptStatusJob(account, QString()), SIGNAL(encryptStatusReceived(QMap<QString, bool>)));
        const auto map = status.value(0).value<QMap<QString, bool>>();
        QCOMPARE(map.value(QStringLiteral("Secret/")), true);
        const QList<QVariant> one = run(new GetFolderEncryptStatusJob(account, QStringLiteral("Secret")),
            SIGNAL(encryptStatusFolderReceived(QString, bool)));
        QCOMPARE(one.value(1).toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestClientSideEncryptionJobs)
#include "tst_clientsideencryptionjobs.moc"
