// The C++ side of the loopback test server harness: TestServer starts the server, and plain
// QNetworkAccessManager requests see the protocol answers the client's jobs will rely on.

#include "testserver.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QXmlStreamReader>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// One response element of a listing. Properties are keyed by local name alone, so two with the
// same name in different namespaces would overwrite each other.
struct Entry {
    QString href;
    QMap<QString, QString> props; // local name -> text, from 200 propstats only
};

// Reads the answer in one pass. Inside a propstat the status comes after the properties, so they
// wait in pending until it is known whether they count. Broken XML ends the loop too, since
// atEnd() is then true, and the entries read so far are returned.
QList<Entry> parseMultistatus(const QByteArray &body)
{
    QList<Entry> out;
    QXmlStreamReader xml(body);
    bool okPropstat = false;
    QMap<QString, QString> pending;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QStringRef name = xml.name();
            if (xml.namespaceUri() == QLatin1String("DAV:") && name == QLatin1String("response")) {
                // The entry is added at the start tag, because the branches below write to
                // out.last().
                out.append(Entry());
            } else if (xml.namespaceUri() == QLatin1String("DAV:") && name == QLatin1String("href")) {
                out.last().href = xml.readElementText();
            } else if (xml.namespaceUri() == QLatin1String("DAV:") && name == QLatin1String("propstat")) {
                pending.clear();
            } else if (xml.namespaceUri() == QLatin1String("DAV:") && name == QLatin1String("status")) {
                // Only a 200 status copies the waiting properties. After "HTTP/1.1 404 Not Found"
                // they stay in pending and the next propstat clears them.
                okPropstat = xml.readElementText().startsWith(QLatin1String("HTTP/1.1 200"));
                if (okPropstat) {
                    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
                        out.last().props.insert(it.key(), it.value());
                }
            } else if (xml.namespaceUri() == QLatin1String("DAV:") && name == QLatin1String("prop")) {
                // properties follow
            } else if (!out.isEmpty() && name != QLatin1String("multistatus")) {
                // Any other element inside a response is taken as a property. The empty prop
                // branch above matters: without it, the container would be read here as one text
                // and its children lost.
                const QString key = name.toString();
                // Child elements are allowed because a property may hold markup; by default
                // readElementText() treats a child element as an error. The call also moves the
                // reader to the end tag of the property.
                pending.insert(key, xml.readElementText(QXmlStreamReader::IncludeChildElements));
                if (key == QLatin1String("resourcetype") && pending.value(key).isEmpty())
                    pending.insert(key, QString());
            }
        }
    }
    return out;
}

}

// One server serves the whole class. init() clears faults and the log between tests, but uploaded
// files stay, so tests must use their own names or accept that a file exists.
class TestTestServer : public QObject {
    Q_OBJECT

    TestServer _server;
    // Declared after _server, so it is destroyed first, while the server object still exists.
    QNetworkAccessManager _nam;

    // Sends the credentials up front instead of waiting for a 401 challenge. An empty depth leaves
    // the Depth header out.
    QNetworkRequest request(const QUrl &url, const QByteArray &depth = QByteArray())
    {
        QNetworkRequest req(url);
        req.setRawHeader("Authorization", _server.basicAuthorization());
        if (!depth.isEmpty())
            req.setRawHeader("Depth", depth);
        return req;
    }

    // Sends and waits; the reply is owned by the caller's QScopedPointer.
    QNetworkReply *send(const QNetworkRequest &req, const QByteArray &verb, const QByteArray &body = QByteArray())
    {
        // The manager reads the body while it sends, so the buffer must outlive this function. It
        // becomes a child of the reply as soon as that exists and is deleted with it.
        auto *buffer = new QBuffer;
        buffer->setData(body);
        buffer->open(QIODevice::ReadOnly);
        QNetworkReply *reply = _nam.sendCustomRequest(req, verb, buffer);
        buffer->setParent(reply);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that is already finished would not signal again, and the wait would last the
        // full 30 seconds. After a time-out the unfinished reply is returned.
        if (!reply->isFinished())
            finished.wait(30000);
        return reply;
    }

    QByteArray listingBody()
    {
        return "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">\n"
               "  <d:prop>\n    <d:resourcetype />\n    <d:getcontentlength />\n    <d:getetag />\n"
               "    <velk:id />\n    <velk:permissions />\n    <velk:checksums />\n  </d:prop>\n</d:propfind>";
    }

    // Gives 0 when no HTTP answer arrived, so a comparison with an expected code fails.
    int status(QNetworkReply *reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

private slots:
    // Runs once before the tests. If it fails, QTest skips the test functions, so none of them
    // runs without a server.
    void initTestCase()
    {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QCOMPARE(_server.url().host(), QStringLiteral("127.0.0.1"));
    }

    // Runs before each test function and each data row. The exact log size in
    // injectedFaultAndRequestLog() depends on it.
    void init()
    {
        QVERIFY(_server.clearFaults());
        QVERIFY(_server.clearLog());
    }

    void statusDocument()
    {
        // Built without request(), so this also shows that the status document needs no
        // credentials.
        QScopedPointer<QNetworkReply> reply(send(QNetworkRequest(_server.url(QStringLiteral("status.php"))), "GET"));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const QJsonObject doc = QJsonDocument::fromJson(reply->readAll()).object();
        QVERIFY(doc.contains(QStringLiteral("installed")));
        QCOMPARE(doc.value(QStringLiteral("maintenance")).toBool(), false);

        QVERIFY(_server.setMaintenance(true));
        reply.reset(send(QNetworkRequest(_server.url(QStringLiteral("status.php"))), "GET"));
        QCOMPARE(
            QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("maintenance")).toBool(), true);
        // Maintenance blocks the DAV side with 503, while status.php above still answers and
        // reports the mode.
        reply.reset(send(request(_server.davUrl()), "PROPFIND"));
        QCOMPARE(status(reply.data()), 503);
        // init() does not touch this mode, so it must be switched off here or later tests would
        // get 503.
        QVERIFY(_server.setMaintenance(false));
    }

    void uploadThenList()
    {
        // Both names contain a space, so that percent-encoding is covered in the request and in
        // the listing.
        QNetworkRequest put = request(_server.davUrl(QStringLiteral("Docs dir/a b.txt")));
        QScopedPointer<QNetworkReply> reply(send(request(_server.davUrl(QStringLiteral("Docs dir"))), "MKCOL"));
        QCOMPARE(status(reply.data()), 201);
        put.setRawHeader("X-Velk-Mtime", "1700000000");
        put.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        reply.reset(send(put, "PUT", "hello"));
        QCOMPARE(status(reply.data()), 201);
        QCOMPARE(reply->rawHeader("X-Velk-MTime"), QByteArray("accepted"));
        // Kept from the upload answer, to check below that the listing reports the same id and
        // etag.
        const QByteArray fileId = reply->rawHeader("Velk-FileID");
        const QByteArray etag = reply->rawHeader("ETag");
        QVERIFY(!fileId.isEmpty());
        // Looks at the file on disk: the time sent in the header must really be applied, not just
        // acknowledged.
        QCOMPARE(QFileInfo(_server.filesPath(QStringLiteral("Docs dir/a b.txt"))).lastModified().toSecsSinceEpoch(),
            qint64(1700000000));

        QNetworkRequest propfind = request(_server.davUrl(QStringLiteral("Docs dir")), "1");
        propfind.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
        reply.reset(send(propfind, "PROPFIND", listingBody()));
        QCOMPARE(status(reply.data()), 207);
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
            QStringLiteral("application/xml; charset=utf-8"));
        const QList<Entry> entries = parseMultistatus(reply->readAll());
        // Depth 1 covers the folder itself and its direct children: one folder and one file make
        // two entries, folder first.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).href, QStringLiteral("/remote.php/webdav/Docs%20dir/"));
        QCOMPARE(entries.at(1).href, QStringLiteral("/remote.php/webdav/Docs%20dir/a%20b.txt"));
        const auto &file = entries.at(1).props;
        QCOMPARE(file.value(QStringLiteral("getcontentlength")), QStringLiteral("5"));
        QCOMPARE(file.value(QStringLiteral("getetag")).toUtf8(), etag);
        QCOMPARE(file.value(QStringLiteral("id")).toUtf8(), fileId);
        QCOMPARE(file.value(QStringLiteral("permissions")), QStringLiteral("WDNV"));
        // Looks for the SHA1 entry inside the text, so the property may hold more than that.
        QVERIFY(file.value(QStringLiteral("checksums"))
                    .contains(QLatin1String("SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d")));
        // Holds whether the server leaves the length out for a folder or lists it under another
        // status than 200.
        QVERIFY(!entries.at(0).props.contains(QStringLiteral("getcontentlength")));

        // Permissions set by the test show in the next listing.
        QVERIFY(_server.setPermissions(QStringLiteral("Docs dir/a b.txt"), QStringLiteral("DNV")));
        reply.reset(send(propfind, "PROPFIND", listingBody()));
        QCOMPARE(
            parseMultistatus(reply->readAll()).at(1).props.value(QStringLiteral("permissions")), QStringLiteral("DNV"));
        // The id seen through the harness matches the one from the upload, also after the
        // permissions changed.
        QCOMPARE(
            _server.item(QStringLiteral("Docs dir/a b.txt")).value(QStringLiteral("id")).toString().toUtf8(), fileId);
    }

    void getWithRange_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("whole file") << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
        // The ten bytes have offsets 0 to 9, so starting at 4 leaves the six bytes 4 to 9. Offset
        // 10 in the next row is the first one past the end.
        QTest::newRow("resume from 4") << QByteArray("bytes=4-") << 206 << QByteArray("456789")
                                       << QByteArray("bytes 4-9/10");
        QTest::newRow("past the end") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
    }
    void getWithRange()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        QScopedPointer<QNetworkReply> reply(
            send(request(_server.davUrl(QStringLiteral("digits.txt"))), "PUT", "0123456789"));
        // The local status from QFETCH hides the method, hence this->. The file outlives a row:
        // creating it gives 201, and overwriting it in a later row may give 204.
        QVERIFY(this->status(reply.data()) == 201 || this->status(reply.data()) == 204);
        QNetworkRequest get = request(_server.davUrl(QStringLiteral("digits.txt")));
        if (!range.isEmpty())
            get.setRawHeader("Range", range);
        reply.reset(send(get, "GET"));
        QCOMPARE(this->status(reply.data()), status);
        // A missing header reads as an empty array, which is what the whole-file row expects.
        QCOMPARE(reply->rawHeader("Content-Range"), contentRange);
        // The 416 answer may carry an error text, so body, etag and checksum are checked on
        // success only.
        if (status < 400) {
            QCOMPARE(reply->readAll(), body);
            QVERIFY(!reply->rawHeader("ETag").isEmpty());
            QVERIFY(reply->rawHeader("Velk-Checksum").startsWith("SHA1:"));
        }
    }

    void injectedFaultAndRequestLog()
    {
        // The fault is bound to GET, so the upload of the same path passes. It is used up by one
        // request: the first GET gets 503 and the second the content.
        QVERIFY(_server.failRequests(QStringLiteral("GET"), QStringLiteral("/webdav/flaky\\.txt$"), 503));
        QScopedPointer<QNetworkReply> reply(send(request(_server.davUrl(QStringLiteral("flaky.txt"))), "PUT", "x"));
        QCOMPARE(status(reply.data()), 201);
        QNetworkRequest get = request(_server.davUrl(QStringLiteral("flaky.txt")));
        get.setRawHeader("X-Request-ID", "0b8a4b52-1d2c-4a77-9d1b-6b5d1f6e2a10");
        reply.reset(send(get, "GET"));
        QCOMPARE(status(reply.data()), 503);
        QCOMPARE(reply->error(), QNetworkReply::ServiceUnavailableError);
        reply.reset(send(get, "GET"));
        QCOMPARE(reply->readAll(), QByteArray("x"));

        const QJsonArray log = _server.requestLog();
        // The upload, the failed GET and the repeated GET make three entries, oldest first, so
        // index 1 is the injected failure.
        QCOMPARE(log.size(), 3);
        const QJsonObject first = log.at(1).toObject();
        QCOMPARE(first.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
        QCOMPARE(first.value(QStringLiteral("path")).toString(), QStringLiteral("/remote.php/webdav/flaky.txt"));
        QCOMPARE(first.value(QStringLiteral("status")).toInt(), 503);
        bool sawId = false;
        for (const QJsonValue &h : first.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray pair = h.toArray();
            // Headers are logged as pairs of name and value. Names compare without case, as HTTP
            // ignores case there.
            if (pair.at(0).toString().compare(QLatin1String("X-Request-ID"), Qt::CaseInsensitive) == 0)
                sawId = pair.at(1).toString() == QLatin1String("0b8a4b52-1d2c-4a77-9d1b-6b5d1f6e2a10");
        }
        QVERIFY(sawId);
    }

    void refusesWrongCredentials()
    {
        // Built by hand, because request() would add the valid credentials.
        QNetworkRequest req(_server.davUrl());
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:wrong").toBase64());
        QScopedPointer<QNetworkReply> reply(send(req, "PROPFIND"));
        QCOMPARE(status(reply.data()), 401);
    }

    void stopsOnDestruction()
    {
        qint64 pid = 0;
        {
            TestServer second;
            QVERIFY2(second.start(), qPrintable(second.errorString()));
            pid = second.processId();
            QVERIFY(pid > 0);
            // Signal 0 delivers nothing and only tells whether the process exists.
            QCOMPARE(::kill(pid_t(pid), 0), 0);
        }
        // A process that has ended but was not reaped would still be found, so the destructor must
        // have waited for it.
        QVERIFY(::kill(pid_t(pid), 0) != 0);
    }

    // A test that aborts cannot stop its server: the server must die with it, or it would hold
    // the test runner's output pipe until the runner's time-out.
    void diesWithAnAbortingTest()
    {
        QProcess child;
        // Starts this same executable; main() sees the flag and takes the crashing branch instead
        // of running tests.
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--abort-with-server") });
        child.start();
        QVERIFY(child.waitForStarted(30000));
        QByteArray out;
        // Output may arrive in pieces, so it is collected until the line is complete.
        while (!out.contains('\n')) {
            if (!child.waitForReadyRead(60000))
                QFAIL("the child never reported its server");
            out += child.readAllStandardOutput();
        }
        // "<pid> <folder>": the crashed child cannot remove its server's folder itself.
        const QByteArray line = out.left(out.indexOf('\n'));
        const int space = line.indexOf(' ');
        QVERIFY(space > 0);
        const pid_t server = pid_t(line.left(space).toLongLong());
        QVERIFY(server > 0);
        // Splitting at the first space keeps a folder path with spaces whole: "4242 /tmp/a b"
        // gives 4242 and "/tmp/a b".
        const QString folder = QString::fromLocal8Bit(line.mid(space + 1));
        // Runs on every way out, including a failed check, which returns early. The prefix test
        // with its slash limits the recursive removal to folders below the temporary path.
        auto removeFolder = qScopeGuard([folder] {
            if (folder.startsWith(QDir::tempPath() + QLatin1Char('/')))
                QDir(folder).removeRecursively();
        });
        QVERIFY(child.waitForFinished(30000));
        // abort() is reported as a crash. A child that failed to start its server would return 2
        // and end normally.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Gone, or a zombie waiting for its new parent to reap it.
        auto alive = [server] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(server));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = stat.readAll();
            // The state letter follows the command name in parentheses. That name may itself
            // contain ")", so the last one counts: in "4242 (srv) Z 1" two characters further
            // stands the "Z".
            return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
        };
        QDeadlineTimer deadline(10000);
        while (alive() && !deadline.hasExpired())
            QTest::qWait(50);
        // Asked again because the loop also ends at the deadline. A survivor is killed before the
        // check below, which would return first.
        const bool survived = alive();
        if (survived)
            ::kill(server, SIGKILL);
        QVERIFY2(!survived, "the server outlived its test");
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Handled before QTest, which would reject the unknown option.
    if (argc == 2 && qstrcmp(argv[1], "--abort-with-server") == 0) {
        // Stands for a test that crashes while its server runs.
        auto *server = new TestServer;
        if (!server->start())
            return 2;
        printf("%lld %s\n", server->processId(), qPrintable(server->folder()));
        // Output to a pipe is buffered and abort() need not flush it, so the parent might
        // otherwise never see the line.
        fflush(stdout);
        // No destructors run after this, so nothing in this process stops the server.
        abort();
    }
    // Created after the application object, which its network members need, and destroyed before
    // it.
    TestTestServer tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_testserver.moc"
