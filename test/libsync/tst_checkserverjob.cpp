// The status.php check against a local HTTP(S) server and the loopback test server.

#include "account.h"
#include "checkserverjob.h"
#include "dummycredentials.h"
#include "localhttpserver.h"
#include "testcertificate.h"
#include "testserver.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCipher>
#include <QSslSocket>
#include <QtTest>

using namespace Brelo;

namespace {

using Script = QMap<QString, HttpResponse>; // request path -> answer

// What run() saw. One of the three flags is expected to be set; all of them stay false if the
// safety timer ended the wait.
struct Outcome {
    bool found = false;
    bool notFound = false;
    bool timedOut = false;
    // Depends on the flag: for found it is the server's base URL, for timedOut the URL of the
    // request itself. It stays empty for notFound.
    QUrl url;
    QJsonObject info;
    // Filled in for notFound only, and 0 as well when the reply carried no HTTP status. A found
    // result therefore leaves 0 here, not 200.
    int httpStatus = 0;
    // True if the job destroyed itself within the waiting time after the event loop ended.
    bool jobDeleted = false;
};

}

// The alias matters: the comma in QMap<QString, HttpResponse> would split the macro's argument in
// two. The declaration lets the map be a test data column.
Q_DECLARE_METATYPE(Script)

class TestCheckServerJob : public QObject {
    Q_OBJECT

    static AccountPtr makeAccount(const QUrl &url)
    {
        // The URL set here is the address the check starts from; status() later confirms that a
        // run leaves it unchanged.
        AccountPtr account = Account::create();
        account->setUrl(url);
        account->setCredentials(new DummyCredentials);
        return account;
    }

    // Runs one check and waits for whichever signal ends it.
    static Outcome run(const AccountPtr &account, qint64 timeoutMs = 20000)
    {
        Outcome out;
        auto job = new CheckServerJob(account);
        // Becomes null when the job is destroyed, so its end can be observed without touching a
        // deleted object.
        QPointer<CheckServerJob> guard(job);
        job->setTimeout(timeoutMs);
        QEventLoop loop;
        // Passing loop as the context ties the connections to its lifetime. It is destroyed before
        // out, so a late signal cannot write into a dead result.
        QObject::connect(job, &CheckServerJob::instanceFound, &loop, [&](const QUrl &url, const QJsonObject &info) {
            out.found = true;
            out.url = url;
            out.info = info;
            loop.quit();
        });
        // The status is copied out inside the handler because the reply may not outlive the job,
        // which goes away soon after.
        QObject::connect(job, &CheckServerJob::instanceNotFound, &loop, [&](QNetworkReply *reply) {
            out.notFound = true;
            out.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            loop.quit();
        });
        QObject::connect(job, &CheckServerJob::timeout, &loop, [&](const QUrl &url) {
            out.timedOut = true;
            out.url = url;
            loop.quit();
        });
        // Safety net for a job that reports nothing: after 30 s the wait ends with no flag set. It
        // is longer than the default 20 s job timeout, so that timeout gets the chance to fire
        // first.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        // Started after the handlers and the timeout are in place, so that no report is missed.
        job->start();
        loop.exec();
        // The job goes away by itself once it has reported.
        out.jobDeleted = QTest::qWaitFor([&guard] { return guard.isNull(); }, 20000);
        return out;
    }

private slots:
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }

    // Each row scripts the server's answers per path and lists, in order, the paths the job must
    // request. The account URL ends in /sub throughout, so the first request goes to
    // /sub/status.php.
    void status_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("expect"); // "found", "notfound"
        // Left empty in the "notfound" rows, where status() does not look at it.
        QTest::addColumn<QString>("expectPath"); // path of the reported server URL
        QTest::addColumn<QStringList>("requested");

        const QByteArray ok = R"({"installed":true,"maintenance":false,"version":"10.0.3.3","versionstring":"10.0.3"})";
        const QString st = QStringLiteral("/sub/status.php");
        // The second place to look. The rows expect it to be requested after a 404 from the first,
        // but not after a 500, a 401 or an unusable body.
        const QString subSt = QStringLiteral("/sub/pellarin/status.php");

        QTest::newRow("installed") << Script { { st, HttpResponse::json(ok) } } << "found"
                                   << "/sub" << QStringList { st };
        // Having the key "installed" is what counts, not its value: false is still found, while
        // the "not installed" row lacks the key and is not.
        QTest::newRow("installed false counts")
            << Script { { st, HttpResponse::json(R"({"installed":false})") } } << "found"
            << "/sub" << QStringList { st };
        QTest::newRow("maintenance") << Script { { st,
            HttpResponse::json(R"({"installed":true,"maintenance":true})") } }
                                     << "found"
                                     << "/sub" << QStringList { st };
        QTest::newRow("not installed") << Script { { st, HttpResponse::json(R"({"version":"10.0.3.3"})") } }
                                       << "notfound"
                                       << "" << QStringList { st };
        QTest::newRow("not JSON") << Script { { st, HttpResponse::ok("<html>hello</html>", "text/html") } }
                                  << "notfound"
                                  << "" << QStringList { st };
        // Valid JSON, but not an object, so it has no place for the "installed" key.
        QTest::newRow("JSON array") << Script { { st, HttpResponse::json("[1,2]") } } << "notfound"
                                    << "" << QStringList { st };
        QTest::newRow("empty body") << Script { { st, HttpResponse::json("") } } << "notfound"
                                    << "" << QStringList { st };
        // The body is a good status document; the HTTP status alone must make this fail.
        QTest::newRow("server error") << Script { { st, HttpResponse::json(ok, 500) } } << "notfound"
                                      << "" << QStringList { st };
        // Expects a single request: the challenge ends the check and does not lead to another try
        // at either path.
        QTest::newRow("401") << Script { { st,
            HttpResponse::json(ok, 401).header("WWW-Authenticate", "Basic realm=\"x\"") } }
                             << "notfound"
                             << "" << QStringList { st };
        // Larger than the old 4096-byte window, well within the cap.
        const QByteArray padded = "{\"installed\":true,\"padding\":\"" + QByteArray(6000, 'x') + "\"}";
        // The body is 6031 bytes: 29 before the padding, 6000 of padding and 2 to close it.
        QTest::newRow("long status document") << Script { { st, HttpResponse::json(padded) } } << "found"
                                              << "/sub" << QStringList { st };
        const QByteArray huge
            = "{\"installed\":true,\"padding\":\"" + QByteArray(CheckServerJob::maxStatusBodySize, 'x') + "\"}";
        // The padding alone is as long as the cap, so the body exceeds it by the 31 bytes around
        // it. The document is otherwise valid, which leaves its size as the reason for refusal.
        QTest::newRow("status document over the cap") << Script { { st, HttpResponse::json(huge) } } << "notfound"
                                                      << "" << QStringList { st };

        // The reported URL is the redirect target without its /status.php ending, hence /moved.
        QTest::newRow("301 recorded") << Script { { st, HttpResponse::redirect("/moved/status.php", 301) },
            { "/moved/status.php", HttpResponse::json(ok) } }
                                      << "found"
                                      << "/moved" << QStringList { st, "/moved/status.php" };
        // The Location header carries %20, while the script keys, the requested paths and
        // QUrl::path() use the decoded form with a space.
        QTest::newRow("308 recorded") << Script { { st, HttpResponse::redirect("/a%20b/status.php", 308) },
            { "/a b/status.php", HttpResponse::json(ok) } }
                                      << "found"
                                      << "/a b" << QStringList { st, "/a b/status.php" };
        QTest::newRow("two 301 recorded") << Script { { st, HttpResponse::redirect("/one/status.php", 301) },
            { "/one/status.php", HttpResponse::redirect("/two/status.php", 301) },
            { "/two/status.php", HttpResponse::json(ok) } }
                                          << "found"
                                          << "/two" << QStringList { st, "/one/status.php", "/two/status.php" };
        // A temporary redirect is followed to get the document, but the server keeps its old
        // address, so /sub is reported.
        QTest::newRow("302 followed, not recorded")
            << Script { { st, HttpResponse::redirect("/moved/status.php", 302) },
                   { "/moved/status.php", HttpResponse::json(ok) } }
            << "found"
            << "/sub" << QStringList { st, "/moved/status.php" };
        // Once a temporary hop has been taken, a later 301 no longer changes the reported URL,
        // since it is reached only by way of an address that may change.
        QTest::newRow("302 then 301, nothing recorded")
            << Script { { st, HttpResponse::redirect("/one/status.php", 302) },
                   { "/one/status.php", HttpResponse::redirect("/two/status.php", 301) },
                   { "/two/status.php", HttpResponse::json(ok) } }
            << "found"
            << "/sub" << QStringList { st, "/one/status.php", "/two/status.php" };
        // The first target does not end in /status.php, so no base URL can be cut from it. The
        // following 301 would qualify by its form, yet recording has already stopped.
        QTest::newRow("301 elsewhere stops recording")
            << Script { { st, HttpResponse::redirect("/one/other.php", 301) },
                   { "/one/other.php", HttpResponse::redirect("/two/status.php", 301) },
                   { "/two/status.php", HttpResponse::json(ok) } }
            << "found"
            << "/sub" << QStringList { st, "/one/other.php", "/two/status.php" };
        QTest::newRow("found only under the sub-path")
            << Script { { st, HttpResponse::json("nope", 404) }, { subSt, HttpResponse::json(ok) } } << "found"
            << "/sub/pellarin" << QStringList { st, subSt };
        // Recording works for the second place too: the move of the sub-path's status.php replaces
        // /sub/pellarin with /new.
        QTest::newRow("sub-path moved permanently") << Script { { st, HttpResponse::json("nope", 404) },
            { subSt, HttpResponse::redirect("/new/status.php", 301) }, { "/new/status.php", HttpResponse::json(ok) } }
                                                    << "found"
                                                    << "/new" << QStringList { st, subSt, "/new/status.php" };
        QTest::newRow("not found under either")
            << Script { { st, HttpResponse::json("nope", 404) }, { subSt, HttpResponse::json("nope", 404) } }
            << "notfound"
            << "" << QStringList { st, subSt };
    }

    void status()
    {
        QFETCH(Script, script);
        QFETCH(QString, expect);
        QFETCH(QString, expectPath);
        QFETCH(QStringList, requested);

        LocalHttpServer server;
        QVERIFY(server.start());
        // The script is captured by value, so the handler keeps its own copy. A path missing from
        // the script gets a 404; such a stray request still fails the row through the list of
        // paths.
        server.on(HttpScript::anyRequest, [script](const HttpRequest &req) {
            return script.value(req.path(), HttpResponse::withStatus(404, "unscripted"));
        });
        AccountPtr account = makeAccount(server.url(QStringLiteral("/sub")));

        const Outcome out = run(account);
        QVERIFY(out.jobDeleted);
        // Checking both flags also rules out a timeout, which would leave both false and fail one
        // of the two lines.
        QCOMPARE(out.found, expect == QLatin1String("found"));
        QCOMPARE(out.notFound, expect == QLatin1String("notfound"));
        if (out.found) {
            QCOMPARE(out.url.path(), expectPath);
            QCOMPARE(out.url.host(), QStringLiteral("127.0.0.1"));
            // The scripted redirects are bare paths, so the reported URL has to keep the host and
            // port of the account.
            QCOMPARE(out.url.port(), account->url().port());
            QVERIFY(out.info.contains(QStringLiteral("installed")));
        }
        QStringList paths;
        for (const HttpRequest &req : server.requests()) {
            QCOMPARE(req.verb, QByteArray("GET"));
            paths << req.path();
        }
        // Compares order and count as well, so an extra, missing or repeated request fails the
        // row.
        QCOMPARE(paths, requested);
        // The account itself is left alone: moving it is the caller's decision.
        QCOMPARE(account->url(), server.url(QStringLiteral("/sub")));
    }

    void versionReaders()
    {
        const QJsonObject info { { "installed", true }, { "version", "10.0.3.3" }, { "versionstring", "10.0.3" } };
        QCOMPARE(CheckServerJob::version(info), QStringLiteral("10.0.3.3"));
        QCOMPARE(CheckServerJob::versionString(info), QStringLiteral("10.0.3"));
        QVERIFY(CheckServerJob::installed(info));
        // installed() reads the value, so false gives false here, although a document with that
        // same value counts as found in the status() rows.
        QVERIFY(!CheckServerJob::installed(QJsonObject { { "installed", false } }));
    }

    // Over TLS the connection's details reach the account for the settings window; a move to
    // plain HTTP is neither followed nor recorded.
    void https_data()
    {
        QTest::addColumn<bool>("downgrade");
        QTest::newRow("found") << false;
        QTest::newRow("redirect to http refused") << true;
    }

    void https()
    {
        QFETCH(bool, downgrade);
        // Without TLS support the test fails and is not skipped.
        QVERIFY(QSslSocket::supportsSsl());
        LocalHttpServer plain;
        QVERIFY(plain.start());
        // The plain server would give a perfectly good answer, so a job that followed the
        // downgrade would report found and fail the test.
        plain.on(HttpScript::anyRequest,
            [](const HttpRequest &) { return HttpResponse::ok(R"({"installed":true})", "application/json"); });
        LocalHttpServer server(LocalHttpServer::Https);
        QVERIFY(server.start());
        const QByteArray target = plain.url(QStringLiteral("/x/status.php")).toEncoded();
        server.on(HttpScript::anyRequest, [&](const HttpRequest &) {
            if (downgrade)
                return HttpResponse::redirect(target, 301);
            return HttpResponse::ok(R"({"installed":true})", "application/json");
        });
        AccountPtr account = makeAccount(server.url(QStringLiteral("/")));
        // Has to happen before run(), which opens the connection: the handshake must get past the
        // test server's own certificate.
        account->addApprovedCerts({ server.certificate().certificate });

        const Outcome out = run(account);
        QCOMPARE(out.found, !downgrade);
        QCOMPARE(out.notFound, downgrade);
        // The status is that of the redirect itself, which shows that the job stopped at it and
        // did not fail somewhere later.
        if (downgrade)
            QCOMPARE(out.httpStatus, 301);
        // Holds in both rows, and for the downgrade it proves that not even an unreported request
        // left over plain HTTP.
        QCOMPARE(plain.requests().size(), 0);
        // Checked for both rows: the TLS details have to reach the account even when the check
        // ends in notFound.
        QVERIFY(account->_peerCertificateChain.contains(server.certificate().certificate));
        QVERIFY(!account->_sessionCipher.isNull());
    }

    void mergeKeepsEarlierDetails()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://example.invalid")));
        const QList<QSslCertificate> chain = { TestCertificate::shared().certificate };
        account->_peerCertificateChain = chain;
        account->_sessionTicket = "ticket";
        const QSslCipher cipher(QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256"));
        account->_sessionCipher = cipher;

        // A default-constructed configuration has no chain, no ticket and no cipher. Merging it
        // must leave the values set above in place, not overwrite them with empty ones.
        mergeSslConfigurationForSslButton(QSslConfiguration(), account);
        QCOMPARE(account->_peerCertificateChain, chain);
        QCOMPARE(account->_sessionTicket, QByteArray("ticket"));
        QCOMPARE(account->_sessionCipher, cipher);
        mergeSslConfigurationForSslButton(QSslConfiguration(), AccountPtr()); // no account: nothing to do
    }

    // A server that does not answer in time: timeout(url) while the request still runs, then
    // the job goes away with its reply.
    void timeout()
    {
        LocalHttpServer server;
        QVERIFY(server.start());
        // The answer comes after 10 s, far beyond the 200 ms given to the job. It would still
        // arrive before run()'s 30 s limit, so a timeout that did not work would show up as found.
        server.on(HttpScript::anyRequest, [](const HttpRequest &) {
            HttpResponse r = HttpResponse::ok(R"({"installed":true})", "application/json");
            r.delayMs = 10000;
            return r;
        });
        AccountPtr account = makeAccount(server.url(QStringLiteral("/sub")));
        const Outcome out = run(account, 200);
        QVERIFY(out.timedOut);
        QVERIFY(out.jobDeleted);
        QVERIFY(!out.found && !out.notFound);
        // The timeout reports the full request URL including status.php, unlike instanceFound,
        // which reports the base URL.
        QCOMPARE(out.url, server.url(QStringLiteral("/sub/status.php")));
    }

    // The loopback test server, under an account path prefix, in and out of maintenance.
    void againstTestServer()
    {
        TestServer server;
        TestServer::Options options;
        options.prefix = QStringLiteral("/cloud");
        QVERIFY2(server.start(options), qPrintable(server.errorString()));
        AccountPtr account = makeAccount(server.url());

        Outcome out = run(account);
        QVERIFY(out.found);
        // Nothing redirects here, so the reported URL must equal the account's, prefix included.
        QCOMPARE(out.url, server.url());
        QCOMPARE(out.info.value(QStringLiteral("maintenance")).toBool(), false);
        QVERIFY(!CheckServerJob::version(out.info).isEmpty());

        QVERIFY(server.setMaintenance(true));
        // The same account is checked again with a new job. run() returns a fresh Outcome, so
        // found cannot be left over from the first check.
        out = run(account);
        QVERIFY(out.found);
        QCOMPARE(out.info.value(QStringLiteral("maintenance")).toBool(), true);
    }
};

// The QCoreApplication created here is what lets run() spin an event loop for the sockets and
// timers.
QTEST_GUILESS_MAIN(TestCheckServerJob)
#include "tst_checkserverjob.moc"
