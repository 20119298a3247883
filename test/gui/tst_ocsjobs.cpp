// The OCS request job and the sharing, sharee and navigation-apps requests, against the loopback
// test server: what goes on the wire, and how the OCS envelope of the answer decides the outcome.

#include "ocsjob.h"
#include "ocsnavigationappsjob.h"
#include "ocsshareejob.h"
#include "ocssharejob.h"

#include "basicauthcredentials.h"
#include "sharingserver.h"

#include <QtTest>

#include <functional>

using namespace Brelo;

using Starter = std::function<OcsJob *(const AccountPtr &)>;
Q_DECLARE_METATYPE(Starter)

namespace {

const QString sharesPath = QStringLiteral("/ocs/v1.php/apps/files_sharing/api/v1/shares");

template <typename Job, typename Call> Starter make(Call call)
{
    return [call](const AccountPtr &account) -> OcsJob * {
        auto *job = new Job(account);
        call(job);
        return job;
    };
}

// What one job reported.
struct Outcome {
    bool finished = false;
    bool failed = false;
    int code = -1;
    QString message;
    QJsonDocument reply;
    QByteArrayList etags;
};

Outcome runJob(OcsJob *job)
{
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(job, &OcsJob::jobFinished, [outcome](const QJsonDocument &reply, int code) {
        outcome->finished = true;
        outcome->code = code;
        outcome->reply = reply;
    });
    QObject::connect(job, &OcsJob::ocsError, [outcome](int code, const QString &message) {
        outcome->failed = true;
        outcome->code = code;
        outcome->message = message;
    });
    QObject::connect(
        job, &OcsJob::etagResponseHeaderReceived, [outcome](const QByteArray &value, int) { outcome->etags << value; });
    QSignalSpy gone(job, &QObject::destroyed);
    if (!gone.wait(30000))
        qWarning() << "the job did not end";
    return *outcome;
}

}

class TestOcsJobs : public QObject {
    Q_OBJECT

    SharingServer _server;

private slots:
    void initTestCase() { QVERIFY(_server.start()); }

    void init()
    {
        QVERIFY(_server.server().clearLog());
        QVERIFY(_server.server().clearFaults());
    }

    void requests_data()
    {
        QTest::addColumn<Starter>("starter");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("body");

        QTest::newRow("shares of a path")
            << make<OcsShareJob>([](OcsShareJob *j) { j->getShares(QStringLiteral("/A B")); }) << "GET" << sharesPath
            << "path=%2FA%20B&reshares=true&format=json"
            << "";
        QTest::newRow("shared with me") << make<OcsShareJob>([](OcsShareJob *j) { j->getSharedWithMe(); }) << "GET"
                                        << sharesPath << "shared_with_me=true&format=json"
                                        << "";
        QTest::newRow("link, no name or password") << make<OcsShareJob>([](OcsShareJob *j) {
            j->createLinkShare(QStringLiteral("/A B"), QString(), QString());
        }) << "POST" << sharesPath << "format=json"
                                                   << "path=%2FA%20B&shareType=3";
        QTest::newRow("link, name and password keep & and = as data")
            << make<OcsShareJob>([](OcsShareJob *j) {
                   j->createLinkShare(QStringLiteral("/Docs"), QStringLiteral("a&b=c"), QStringLiteral("p w+~"));
               })
            << "POST" << sharesPath << "format=json"
            << "path=%2FDocs&shareType=3&name=a%26b%3Dc&password=p%20w%2B~";
        QTest::newRow("user share, server's permissions") << make<OcsShareJob>([](OcsShareJob *j) {
            j->createShare(
                QStringLiteral("/Docs"), Share::ShareWithUser, QStringLiteral("bob"), ShareDefaultPermissions);
        }) << "POST" << sharesPath << "format=json"
                                                          << "path=%2FDocs&shareType=0&shareWith=bob";
        QTest::newRow("group share, permissions 19") << make<OcsShareJob>([](OcsShareJob *j) {
            j->createShare(QStringLiteral("/Docs"), Share::ShareWithGroup, QStringLiteral("sales"),
                ShareCanRead | ShareCanUpdate | ShareCanReshare);
        }) << "POST" << sharesPath << "format=json"
                                                     << "path=%2FDocs&shareType=1&shareWith=sales&permissions=19";
        QTest::newRow("delete sends no parameters")
            << make<OcsShareJob>([](OcsShareJob *j) { j->deleteShare(QStringLiteral("7")); }) << "DELETE"
            << sharesPath + "/7"
            << "format=json"
            << "";
        QTest::newRow("permissions") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setPermissions(QStringLiteral("7"), ShareCanRead | ShareCanUpdate | ShareCanReshare);
        }) << "PUT" << sharesPath + "/7"
                                     << "format=json"
                                     << "permissions=19";
        QTest::newRow("expiry removed") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setExpireDate(QStringLiteral("7"), QDate());
        }) << "PUT" << sharesPath + "/7"
                                        << "format=json"
                                        << "expireDate=";
        QTest::newRow("expiry") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setExpireDate(QStringLiteral("7"), QDate(2030, 5, 31));
        }) << "PUT" << sharesPath + "/7"
                                << "format=json"
                                << "expireDate=2030-05-31";
        QTest::newRow("password") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setPassword(QStringLiteral("7"), QStringLiteral("s&cret"));
        }) << "PUT" << sharesPath + "/7"
                                  << "format=json"
                                  << "password=s%26cret";
        QTest::newRow("password removed")
            << make<OcsShareJob>([](OcsShareJob *j) { j->setPassword(QStringLiteral("7"), QString()); }) << "PUT"
            << sharesPath + "/7"
            << "format=json"
            << "password=";
        QTest::newRow("note") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setNote(QStringLiteral("7"), QStringLiteral("x y"));
        }) << "PUT" << sharesPath + "/7"
                              << "format=json"
                              << "note=x%20y";
        QTest::newRow("name") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setName(QStringLiteral("7"), QStringLiteral("Team"));
        }) << "PUT" << sharesPath + "/7"
                              << "format=json"
                              << "name=Team";
        QTest::newRow("public upload") << make<OcsShareJob>([](OcsShareJob *j) {
            j->setPublicUpload(QStringLiteral("7"), true);
        }) << "PUT" << sharesPath + "/7"
                                       << "format=json"
                                       << "publicUpload=true";
        QTest::newRow("sharees") << make<OcsShareeJob>([](OcsShareeJob *j) {
            j->getSharees(QStringLiteral("a b"), QStringLiteral("file"), 1, 50);
        }) << "GET"
                                 << "/ocs/v2.php/apps/files_sharing/api/v1/sharees"
                                 << "search=a%20b&itemType=file&page=1&perPage=50&format=json"
                                 << "";
        QTest::newRow("navigation apps") << make<OcsNavigationAppsJob>([](OcsNavigationAppsJob *j) {
            j->getNavigationApps();
        }) << "GET"
                                         << "/ocs/v2.php/core/navigation/apps"
                                         << "absolute=true&format=json"
                                         << "";
    }

    void requests()
    {
        QFETCH(Starter, starter);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, body);

        runJob(starter(_server.account()));
        const QJsonArray log = _server.requestsTo(QStringLiteral("/ocs/"));
        QCOMPARE(log.size(), 1);
        const QJsonObject request = log.at(0).toObject();
        QCOMPARE(request.value("method").toString(), method);
        QCOMPARE(request.value("path").toString(), path);
        QCOMPARE(request.value("query").toString(), query);
        QCOMPARE(request.value("body").toString(), body);
        QCOMPARE(SharingServer::header(request, "Ocs-APIREQUEST"), QStringLiteral("true"));
        QCOMPARE(SharingServer::header(request, "Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
        QVERIFY(!SharingServer::header(request, "Authorization").isEmpty());
    }

    void envelope_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArrayList>("etags");

        auto answer = [](int status, const QString &body, const QJsonObject &headers = QJsonObject()) {
            return QJsonObject { { "status", status }, { "body", body }, { "headers", headers } };
        };
        const QString ok100 = R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":"OK"},"data":[]}})";
        QTest::newRow("v1 success") << answer(200, ok100) << true << 100 << "" << QByteArrayList();
        QTest::newRow("OCS error in an HTTP 200")
            << answer(200, R"({"ocs":{"meta":{"status":"failure","statuscode":404,"message":"Not here"},"data":[]}})")
            << false << 404 << "Not here" << QByteArrayList();
        QTest::newRow("HTTP error with an envelope: the envelope decides")
            << answer(404, R"({"ocs":{"meta":{"status":"failure","statuscode":998,"message":"Gone"},"data":[]}})")
            << false << 998 << "Gone" << QByteArrayList();
        QTest::newRow("HTTP 200 error code in the envelope")
            << answer(500, R"({"ocs":{"meta":{"status":"ok","statuscode":200,"message":""},"data":[]}})") << true << 200
            << "" << QByteArrayList();
        QTest::newRow("not modified") << answer(304, "", { { "ETag", "\"abc\"" } }) << true << 304 << ""
                                      << QByteArrayList { "\"abc\"" };
        QTest::newRow("lower-case etag") << answer(200, ok100, { { "etag", "xyz" } }) << true << 100 << ""
                                         << QByteArrayList { "xyz" };
        QTest::newRow("JSON array") << answer(200, "[1,2]") << false << 0 << "" << QByteArrayList();
        QTest::newRow("JSON without envelope") << answer(200, R"({"ocs":{}})") << false << 0 << "" << QByteArrayList();
        QTest::newRow("HTML error page") << answer(500, "<html>oops</html>") << false << 500 << "" << QByteArrayList();
        QTest::newRow("no answer at all")
            << QJsonObject { { "close", true }, { "count", 0 } } << false << 0 << "" << QByteArrayList();
    }

    void envelope()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, finished);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QByteArrayList, etags);

        fault["method"] = "GET";
        fault["path"] = "navigation/apps";
        QVERIFY(_server.server().addFault(fault));
        auto *job = new OcsNavigationAppsJob(_server.account());
        QSignalSpy apps(job, &OcsNavigationAppsJob::appsJobFinished);
        job->getNavigationApps();
        const Outcome outcome = runJob(job);
        QCOMPARE(outcome.finished, finished);
        QCOMPARE(outcome.failed, !finished);
        QCOMPARE(outcome.code, code);
        QCOMPARE(outcome.message, message);
        QCOMPARE(outcome.etags, etags);
        QCOMPARE(apps.size(), finished ? 1 : 0);
        if (code == 304)
            QVERIFY(outcome.reply.isNull());
    }

    // Answers the sharing API gives as results rather than errors, per request.
    void extraAcceptedCodes_data()
    {
        QTest::addColumn<Starter>("starter");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("finished");

        QTest::newRow("a path without shares")
            << make<OcsShareJob>([](OcsShareJob *j) { j->getShares(QStringLiteral("/x")); }) << 404 << true;
        QTest::newRow("link needs a password")
            << make<OcsShareJob>([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/x"), QString(), QString()); })
            << 403 << true;
        QTest::newRow("shared with me has no extra code")
            << make<OcsShareJob>([](OcsShareJob *j) { j->getSharedWithMe(); }) << 404 << false;
        QTest::newRow("a user share has no extra code") << make<OcsShareJob>([](OcsShareJob *j) {
            j->createShare(QStringLiteral("/x"), Share::ShareWithUser, QStringLiteral("bob"), ShareCanRead);
        }) << 403 << false;
    }

    void extraAcceptedCodes()
    {
        QFETCH(Starter, starter);
        QFETCH(int, code);
        QFETCH(bool, finished);

        const QString body
            = QStringLiteral(R"({"ocs":{"meta":{"status":"failure","statuscode":%1,"message":"m"},"data":[]}})")
                  .arg(code);
        QVERIFY(_server.server().addFault({ { "path", "files_sharing" }, { "status", 200 }, { "body", body } }));
        auto *job = qobject_cast<OcsShareJob *>(starter(_server.account()));
        QVERIFY(job);
        QSignalSpy results(job, &OcsShareJob::shareJobFinished);
        const Outcome outcome = runJob(job);
        QCOMPARE(outcome.finished, finished);
        QCOMPARE(outcome.code, code);
        QCOMPARE(results.size(), finished ? 1 : 0);
    }

    // The change requests hand back the value they sent, so the caller applies what it asked for.
    void valueCarriedBack()
    {
        QVERIFY(_server.server().addFault({ { "path", "files_sharing" }, { "status", 200 },
            { "body", R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":""},"data":{}}})" } }));
        auto *job = new OcsShareJob(_server.account());
        QSignalSpy results(job, &OcsShareJob::shareJobFinished);
        job->setExpireDate(QStringLiteral("3"), QDate());
        QVERIFY(results.wait());
        const QVariant value = results.at(0).at(1).value<QVariant>();
        QCOMPARE(value.userType(), int(QMetaType::QDate));
        QVERIFY(value.toDate().isNull());
    }

    // The tray menu's conditional request: a header set before the start travels with it, set
    // twice it carries the last value.
    void rawHeader()
    {
        auto *job = new OcsNavigationAppsJob(_server.account());
        job->addRawHeader("If-None-Match", "\"old\"");
        job->addRawHeader("If-None-Match", "\"new\"");
        job->getNavigationApps();
        runJob(job);
        const QJsonArray log = _server.requestsTo(QStringLiteral("navigation/apps"));
        QCOMPARE(log.size(), 1);
        QCOMPARE(SharingServer::header(log.at(0).toObject(), "If-None-Match"), QStringLiteral("\"new\""));
        QCOMPARE(SharingServer::header(log.at(0).toObject(), "Ocs-APIREQUEST"), QStringLiteral("true"));
    }

    // A refused login is this job's result: the account is not sent to ask for credentials.
    void refusedCredentialsAreAResult()
    {
        auto *job = new OcsShareJob(_server.addUser(QStringLiteral("mallory"), QStringLiteral("right")));
        job->account()->setCredentials(new BasicAuthCredentials("Basic " + QByteArray("mallory:wrong").toBase64()));
        QSignalSpy invalid(job->account().data(), &Account::invalidCredentials);
        job->getSharedWithMe();
        const Outcome outcome = runJob(job);
        QVERIFY(outcome.failed);
        QCOMPARE(outcome.code, 997);
        QCOMPARE(invalid.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOcsJobs)
#include "tst_ocsjobs.moc"
