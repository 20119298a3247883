/*
 * Drives an AccessManager against a local HTTP server and checks what reaches the wire, the log
 * and the cookie jar, plus the TCP options that LowDelaySockets sets. Most tests share one server,
 * started once with a rule that answers every request with "hello"; a test that counts requests
 * clears the server's record first, and one that needs other answers swaps the rule and puts it
 * back. Functions ending in _data supply rows to the test of the same name. Replies complete only
 * while the event loop runs, so each test waits on the finished signal before it reads results.
 */
#include "accessmanager.h"
#include "cookiejar.h"
#include "localhttpserver.h"
#include "lowdelaysockets.h"
#include "utility.h"

#include <QBuffer>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace Brelo;

namespace {

// The descriptors of this process's TCP sockets connected to 127.0.0.1:port.
QList<int> socketsTo(quint16 port)
{
    QList<int> found;
    // On Linux this directory has one entry per open descriptor of the process, named by its
    // number. If it can't be opened the list stays empty, which the caller treats as a failure.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent *entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in peer {};
        // getpeername overwrites the length, so it is set afresh for each entry.
        socklen_t len = sizeof(peer);
        // The digit test drops "." and "..", which atoi turns into 0, the number of standard
        // input. The directory's own descriptor is skipped too. getpeername fails on files and on
        // listening sockets, so those fall out. The accepted end of a connection has the client's
        // own port as its peer, so it is the client's end that matches.
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd != dirfd(dir)
            && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port)
            found << fd;
    }
    closedir(dir);
    return found;
}

}

class TestAccessManager : public QObject {
    Q_OBJECT

    LocalHttpServer _server;

    // Picks the manager call that fits the verb. The body is ignored for GET, HEAD and DELETE; for
    // the others it has to stay alive until the reply has finished, since it is read while the
    // request is being sent.
    QNetworkReply *send(AccessManager &am, const QByteArray &verb, QNetworkRequest request, QIODevice *body)
    {
        if (verb == "GET")
            return am.get(request);
        if (verb == "HEAD")
            return am.head(request);
        if (verb == "DELETE")
            return am.deleteResource(request);
        if (verb == "PUT")
            return am.put(request, body);
        if (verb == "POST")
            return am.post(request, body);
        // The comparisons above are case-sensitive, so "propfind" and "PROPFIND" both land here
        // with their spelling intact.
        return am.sendCustomRequest(request, verb, body);
    }

private slots:
    void initTestCase()
    {
        // If this check fails, Qt Test runs none of the test functions.
        QVERIFY(_server.start());
        _server.on(HttpScript::anyRequest, [](const HttpRequest &) { return HttpResponse::ok("hello"); });
    }

    void commonHeaders_data()
    {
        // An empty callerContentType means the test sets no such header; an empty
        // expectedContentType means the server must see none or an empty one.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("callerContentType");
        QTest::addColumn<QByteArray>("expectedContentType");

        QTest::newRow("GET") << QByteArray("GET") << QByteArray() << QByteArray();
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << QByteArray();
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray() << QByteArray();
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("application/octet-stream")
                             << QByteArray("application/octet-stream");
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("application/x-www-form-urlencoded")
                              << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("PROPFIND replaces the caller's type")
            << QByteArray("PROPFIND") << QByteArray("application/xml") << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("PROPFIND without a type")
            << QByteArray("PROPFIND") << QByteArray() << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("MKCOL keeps the caller's type")
            << QByteArray("MKCOL") << QByteArray("application/xml") << QByteArray("application/xml");
        QTest::newRow("lower-case propfind is not PROPFIND")
            << QByteArray("propfind") << QByteArray("application/xml") << QByteArray("application/xml");
    }

    // What actually leaves the client, as the server reads it off the wire.
    void commonHeaders()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, callerContentType);
        QFETCH(QByteArray, expectedContentType);

        AccessManager am;
        QNetworkRequest request(_server.url(QStringLiteral("/remote.php/webdav/a")));
        request.setRawHeader("User-Agent", "caller-agent");
        request.setRawHeader("Accept", "text/html");
        if (!callerContentType.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, callerContentType);
        QBuffer body;
        body.setData("<d:propfind/>");
        const bool withBody = verb != "GET" && verb != "HEAD" && verb != "DELETE";

        // Forgets requests from earlier rows, so that a count of 1 below shows this call sent
        // exactly one.
        _server.clearRequests();
        QNetworkReply *reply = send(am, verb, request, withBody ? &body : nullptr);
        // No event loop has run since the request was made, so the spy is attached before the
        // signal can be emitted.
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(done.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);

        QCOMPARE(_server.requests().size(), 1);
        const HttpRequest sent = _server.lastRequest();
        QCOMPARE(sent.verb, verb);
        QCOMPARE(sent.header("User-Agent"), Utility::userAgentString());
        QCOMPARE(sent.header("Accept"), QByteArray("*/*"));
        QCOMPARE(sent.header("Content-Type"), expectedContentType);
        // A random (version 4, RFC 4122 variant) UUID.
        const QRegularExpression uuid(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        // The pattern is anchored and lower-case, so an id in braces, as QUuid writes it by
        // default, would fail. The third group must start with 4 (the version) and the fourth with
        // 8, 9, a or b (the variant bits).
        QVERIFY2(uuid.match(QString::fromLatin1(sent.header("X-Request-ID"))).hasMatch(), sent.header("X-Request-ID"));
        if (withBody)
            QCOMPARE(sent.body, QByteArray("<d:propfind/>"));
        reply->deleteLater();
    }

    // Only connected TCP sockets are changed, each once; listening sockets are left alone.
    void lowDelayOnConnectedSockets()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        // The kernel completes the handshake from the listen queue, so the client can connect
        // before the listener accepts, all in one thread.
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(client.waitForConnected(10000));
        QVERIFY(listener.waitForNewConnection(10000));
        QTcpSocket *accepted = listener.nextPendingConnection();
        QVERIFY(accepted);

        // Establishes the starting state; without it the checks after apply() could pass on
        // sockets that had the option all along.
        QVERIFY(!LowDelaySockets::isLowDelay(int(client.socketDescriptor())));
        // At least two, for the client and accepted ends; connections left open by other tests in
        // this process may add to the count.
        QVERIFY(LowDelaySockets::apply() >= 2);
        QVERIFY(LowDelaySockets::isLowDelay(int(client.socketDescriptor())));
        QVERIFY(LowDelaySockets::isLowDelay(int(accepted->socketDescriptor())));
        QVERIFY(!LowDelaySockets::isLowDelay(int(listener.socketDescriptor())));
        // A second pass finds nothing left to change, so the result counts changed sockets, not
        // inspected ones.
        QCOMPARE(LowDelaySockets::apply(), 0);
        delete accepted;
    }

    // A request with a body leaves its connection with Nagle's algorithm off, so the body Qt
    // writes after the header is not held back for the server's acknowledgement; over TLS too.
    void bodyRequestsGetLowDelay_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }
    void bodyRequestsGetLowDelay()
    {
        QFETCH(bool, tls);
        // A server of its own gives this row its own port, which socketsTo() uses to tell these
        // connections from others.
        LocalHttpServer server(tls ? LocalHttpServer::Https : LocalHttpServer::Http);
        QVERIFY(server.start());
        server.on(HttpScript::anyRequest, [](const HttpRequest &r) { return HttpResponse::ok(r.body); });
        AccessManager am;
        for (int i = 0; i < 3; ++i) {
            QBuffer body;
            // Each body differs and the server echoes it, so the comparison below catches a body
            // that was lost or mixed up.
            body.setData("body " + QByteArray::number(i));
            QNetworkRequest request(server.url(QStringLiteral("/f%1").arg(i)));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
            QNetworkReply *reply = am.put(request, &body);
            // Errors must be ignored from within the signal, while the handshake is still waiting
            // for a decision; otherwise the request fails.
            if (tls)
                connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(finished.wait(10000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), body.data());
            delete reply;
        }
        // Looked up while the manager is still alive, because it keeps idle connections open after
        // their replies are deleted.
        const QList<int> sockets = socketsTo(server.serverPort());
        // With an empty list the loop below would check nothing and the test would pass.
        QVERIFY(!sockets.isEmpty());
        for (int fd : sockets)
            QVERIFY(LowDelaySockets::isLowDelay(fd));
    }

    void requestIdsAreUnique()
    {
        AccessManager am;
        _server.clearRequests();
        QList<QNetworkReply *> replies;
        for (int i = 0; i < 20; ++i)
            replies.append(am.get(QNetworkRequest(_server.url(QStringLiteral("/n/%1").arg(i)))));
        for (QNetworkReply *r : qAsConst(replies)) {
            // Waiting for one reply also lets others finish. A spy on a reply that is already done
            // would see no further signal and time out.
            if (!r->isFinished())
                QVERIFY(QSignalSpy(r, &QNetworkReply::finished).wait(10000));
        }
        // The set drops duplicates, so 20 requests with one repeated id would give 19 entries.
        QSet<QByteArray> ids;
        for (const HttpRequest &r : _server.requests())
            ids.insert(r.header("X-Request-ID"));
        QCOMPARE(ids.size(), 20);
        qDeleteAll(replies);
    }

    void requestLineIsLogged_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("loggedPath");

        QTest::newRow("GET") << QByteArray("GET") << int(QNetworkAccessManager::GetOperation)
                             << QStringLiteral("/remote.php/dav/files/u/a.txt")
                             << QStringLiteral("/remote.php/dav/files/u/a.txt");
        QTest::newRow("PROPFIND") << QByteArray("PROPFIND") << int(QNetworkAccessManager::CustomOperation)
                                  << QStringLiteral("/remote.php/dav/files/u/")
                                  << QStringLiteral("/remote.php/dav/files/u/");
        // A decoded %0A would break the log entry in two.
        QTest::newRow("a line break in the name stays encoded")
            << QByteArray("GET") << int(QNetworkAccessManager::GetOperation) << QStringLiteral("/d/a%0Ab")
            << QStringLiteral("/d/a%0Ab");
    }

    // One info line per request: operation number, verb, URL in display form without the
    // password, and the id the server received.
    void requestLineIsLogged()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, operation);
        QFETCH(QString, path);
        QFETCH(QString, loggedPath);

        // Static, because a message handler is a plain function pointer: the lambda can't capture
        // a local but can use a static. Rows share the list, hence the clear.
        static QStringList s_lines;
        s_lines.clear();
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
                  if (type == QtInfoMsg && qstrcmp(context.category, "pellarin.sync.accessmanager") == 0)
                      s_lines << message;
              });

        AccessManager am;
        QUrl url = _server.url(QString());
        // TolerantMode reads %0A as an encoded line break. The default mode would take the percent
        // sign literally and encode it as %250A.
        url.setPath(path, QUrl::TolerantMode);
        url.setUserInfo(QStringLiteral("user:secret"));
        QBuffer body;
        body.setData("<d:propfind/>");
        _server.clearRequests();
        QNetworkReply *reply = send(am, verb, QNetworkRequest(url), verb == "GET" ? nullptr : &body);
        // Restored right after the call, so only what is logged while the request is being created
        // is captured, and a failing check below can't leave the handler installed.
        qInstallMessageHandler(previous);
        if (!reply->isFinished())
            QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(10000));
        reply->deleteLater();

        QCOMPARE(s_lines.size(), 1);
        QCOMPARE(_server.requests().size(), 1);
        const QString id = QString::fromLatin1(_server.lastRequest().header("X-Request-ID"));
        QUrl shown = url;
        shown.setPassword(QString());
        const QString line = s_lines.first();
        // The verb is logged only for custom requests: GET gives 2 and "", PROPFIND gives 6 and
        // "PROPFIND". The last three values go into one arg() call, which fills them in a single
        // pass, so percent sequences in the URL aren't mistaken for placeholders.
        QCOMPARE(line,
            QStringLiteral("%1 \"%2\" \"%3\" has X-Request-ID \"%4\"")
                .arg(operation)
                .arg(verb == "GET" ? QString() : QString::fromLatin1(verb), shown.toDisplayString(), id));
        QVERIFY2(!line.contains(QLatin1String("secret")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
        QVERIFY2(line.contains(loggedPath), qPrintable(line));
    }

    void http2OnlyForHttps_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        // Nothing needs to answer at this address, since the test reads the request's attribute at
        // once and then aborts.
        QTest::newRow("https") << QStringLiteral("https://127.0.0.1:1/x") << true;
        QTest::newRow("http") << QStringLiteral("http://127.0.0.1:1/x") << false;
    }

    void http2OnlyForHttps()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        AccessManager am;
        QNetworkReply *reply = am.get(QNetworkRequest(QUrl(url)));
        // Read from the reply's copy of the request, which shows what the manager set; the
        // caller's request left the attribute alone.
        QCOMPARE(reply->request().attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), allowed);
        reply->abort();
        delete reply;
    }

    void rawCookieHeaderEntersJar_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("one cookie") << QByteArray("sid=abc") << QByteArray("sid") << QByteArray("abc");
        // The header is taken as one cookie: everything after the first equals sign, including ";
        // b=2", becomes the value of "a".
        QTest::newRow("split at the first equals sign")
            << QByteArray("a=1; b=2") << QByteArray("a") << QByteArray("1; b=2");
    }

    void rawCookieHeaderEntersJar()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);

        AccessManager am;
        QVERIFY(qobject_cast<CookieJar *>(am.cookieJar()));
        QNetworkRequest request(_server.url(QStringLiteral("/dl/file")));
        // The odd capitals check that the header name is matched without regard to case.
        request.setRawHeader("cOOkie", raw);
        QNetworkReply *reply = am.get(request);
        QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(10000));

        const QList<QNetworkCookie> cookies = am.cookieJar()->cookiesForUrl(_server.url(QStringLiteral("/dl/file")));
        QCOMPARE(cookies.size(), 1);
        QCOMPARE(cookies.first().name(), name);
        QCOMPARE(cookies.first().value(), value);
        // A raw Cookie header has no expiry, so the cookie lasts for the session; its domain is
        // the host of the request.
        QVERIFY(cookies.first().isSessionCookie());
        QCOMPARE(cookies.first().domain(), QStringLiteral("127.0.0.1"));
        delete reply;
    }

    // Cookies the server sets come back on the next request.
    void serverCookiesAreSentBack()
    {
        AccessManager am;
        // cookieJar() returns the base class, which lacks this signal, so it is named as a string
        // and looked up on the actual object at run time.
        QSignalSpy newCookies(am.cookieJar(), SIGNAL(newCookiesForUrl(QList<QNetworkCookie>, QUrl)));
        _server.clearRules();
        _server.on(HttpScript::anyRequest, [](const HttpRequest &r) {
            if (r.path() == QLatin1String("/login"))
                return HttpResponse::ok("in").header("Set-Cookie", "session=s3cr3t; Path=/");
            return HttpResponse::ok("ok");
        });
        QNetworkReply *first = am.get(QNetworkRequest(_server.url(QStringLiteral("/login"))));
        QVERIFY(QSignalSpy(first, &QNetworkReply::finished).wait(10000));
        QCOMPARE(newCookies.count(), 1);
        // Sent only after the first reply has finished, as the jar has no cookie until then.
        // Path=/ makes the cookie apply to /next, and only name and value go back, not the path.
        QNetworkReply *second = am.get(QNetworkRequest(_server.url(QStringLiteral("/next"))));
        QVERIFY(QSignalSpy(second, &QNetworkReply::finished).wait(10000));
        QCOMPARE(_server.lastRequest().header("Cookie"), QByteArray("session=s3cr3t"));
        // The server outlives this test, so the common rule is put back for whatever runs next.
        _server.clearRules();
        _server.on(HttpScript::anyRequest, [](const HttpRequest &) { return HttpResponse::ok("hello"); });
        delete first;
        delete second;
    }
};

// Uses QCoreApplication, which provides the event loop the replies need without requiring a
// display.
QTEST_GUILESS_MAIN(TestAccessManager)
#include "tst_accessmanager.moc"
