// Downloads: the GET job against scripted replies, and whole download items run through a
// propagator into a real temporary sync folder with a real journal.

#include "account.h"
#include "basicauthcredentials.h"
#include "checksums.h"
#include "curlmulti.h"
#include "downloadfilework.h"
#include "downloadtmpfileindex.h"
#include "fakeaccessmanager.h"
#include "fakecredentials.h"
#include "filesystem.h"
#include "journalsnapshot.h"
#include "localhttpserver.h"
#include "progressdispatcher.h"
#include "propagatedownload.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"
#include "transferitems.h"
#include "verdanepropagator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

#include <csignal>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace Brelo;

namespace {

// Set in the child process that runs one free-space case (the limits are read once per process).
const char kFreeSpaceCase[] = "OBRISK_TEST_FREE_SPACE_CASE";
// The path under which the tests register their files on the servers. It starts with "/sub", the
// path the loopback account's URL has, so an account rooted elsewhere would ask for paths no
// handler knows. directDownload() also uses the prefix to tell a WebDAV request from a direct one.
const QString kDavPrefix = QStringLiteral("/sub/remote.php/webdav/");
const QByteArray kLastModified = "Sun, 06 Nov 2022 08:49:37 GMT";
// The same instant as kLastModified in seconds since 1970: the start of that day, 1667692800, plus
// 8 h 49 min 37 s, which is 31777. Change the two together, since tests compare a file's
// modification time and its record with this number.
const time_t kLastModifiedTime = 1667724577;

// Makes a body that is the same for the same arguments, so a _data() function and its test can
// each build it. The bytes run through 23 values from the seed and shift by one step every 251
// bytes, so a block that is lost, repeated or misplaced changes the content. With seed 'a' it
// starts "ahov" and stays within 'a' to 'w'. Tests rely on '#' and 'x' not occurring.
QByteArray pattern(int size, char seed = 'a')
{
    // Left uninitialised because the loop writes every byte. A size of 0 gives an empty array and
    // no pass of the loop.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + (i * 7 + i / 251) % 23);
    return data;
}

// Gives type, colon and lower-case hex. The same text is sent in Velk-Checksum, set on items as
// the sum known beforehand and compared with the record's _checksumHeader, so the format must suit
// all three.
QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// A complete 200 reply for a file. An empty etag leaves the header out altogether instead of
// sending an empty one, which is how tests get a reply without an ETag. The default keeps the
// quotes a server sends; items carry the bare e1.
HttpResponse fileResponse(const QByteArray &body, const QByteArray &etag = "\"e1\"")
{
    HttpResponse r = HttpResponse::ok(body);
    if (!etag.isEmpty())
        r.header("ETag", etag);
    r.header("Last-Modified", kLastModified);
    // This must stay the last header added: bandwidthQuota() and abortKeepsPartialForResume() take
    // it off with headers.removeLast() and then announce the size of a body they send in pieces.
    r.header("Content-Length", QByteArray::number(body.size()));
    return r;
}

// Everything one download case needs: server, account, folder, journal.
struct Env {
    // Members go in reverse order of declaration, and the order here matters: the account holds a
    // pointer to the server and so must go first, and the journal must be closed before dbDir
    // removes the directory its database lies in.
    FakeServer server;
    AccountPtr account;
    SyncFolderFixture folder;
    // The journal lies outside the sync folder, so its database files do not show up in
    // folder.tree(), which several tests count or search.
    QTemporaryDir dbDir;
    std::unique_ptr<SyncJournalDb> journal;

    // The account is made in the body, from the address of the server member, which is already
    // constructed by then.
    Env()
    {
        account = makeFakeAccount(&server);
        journal.reset(new SyncJournalDb(dbDir.filePath(QStringLiteral("journal.db"))));
    }

    // With an account of another server (the fake one then stays unused).
    explicit Env(const AccountPtr &other)
        : account(other)
    {
        journal.reset(new SyncJournalDb(dbDir.filePath(QStringLiteral("journal.db"))));
    }

    // Describes the remote file as discovery would have found it. Size and etag are what the run
    // expects, not what the server will send, so a test can let the two differ. The default etag
    // is the unquoted form of the one fileResponse() sends.
    SyncFileItemPtr item(
        const QString &path, quint64 size, const QByteArray &etag = "e1", trevl_instructions_e instruction = INST_NEW)
    {
        return makeDownloadItem(path, size, etag, instruction);
    }

    // What run() saw of one item. The defaults mean that nothing happened: a status still Unset
    // says the item was never reported, and ranToEnd stays false when the run did not finish
    // within the waiting time. Check ranToEnd first, as the other fields say little without it.
    struct Result {
        SyncFileItem::Status status = SyncFileItem::Unset;
        QString error;
        bool anotherSyncNeeded = false;
        bool ranToEnd = false;
        QStringList lockedFiles;
        QByteArray checksumHeader; // the completed item's
        quint16 httpErrorCode = 0;
    };

    // whileRunning, when given, is called once the run has started.
    Result run(const SyncFileItemPtr &item, const std::function<void(VerdanePropagator &)> &whileRunning = {})
    {
        // Declared before the propagator and so destroyed after it: the lambdas connected below
        // write into it by reference for as long as the propagator can emit.
        Result result;
        VerdanePropagator propagator(account, folder.localPath(), QStringLiteral("/"), journal.get());
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &done) {
            // Compares the pointers, so only a report of the very item passed in counts. The
            // values are copied at that moment and show the item as it was reported.
            if (done == item) {
                result.status = done->_status;
                result.error = done->errorString();
                result.checksumHeader = done->checksumHeader();
                result.httpErrorCode = done->_httpErrorCode;
            }
        });
        QObject::connect(
            &propagator, &VerdanePropagator::seenLockedFile, [&](const QString &f) { result.lockedFiles.append(f); });
        // Set up before start(), so that the spy is connected before the run can emit anything.
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(SyncFileItemVector { item });
        if (whileRunning)
            whileRunning(propagator);
        // wait() returns true only for a signal that arrives while it is waiting, not for one
        // counted earlier. whileRunning must therefore return before the run has ended, otherwise
        // a finished run would look like a timeout after 20 seconds.
        result.ranToEnd = finished.wait(20000);
        // Read after the wait, because an item may ask for another sync as late as its own
        // completion.
        result.anotherSyncNeeded = propagator._anotherSyncNeeded;
        return result;
    }

    // Counts every GET the fake server received, whatever the path, so a retry, a followed
    // redirect or a fallback request counts as well. It says nothing about a loopback server,
    // which keeps its own list.
    int getCount() const
    {
        int n = 0;
        // The comparison gives a bool, which adds 1 for a GET and 0 for any other verb.
        for (const HttpRequest &r : server.requests())
            n += r.verb == "GET";
        return n;
    }

    // Hidden download temporaries left in the folder.
    QStringList temporaries() const
    {
        // Goes by the ".~" that createDownloadTmpFileName() puts into the last segment of a name.
        // Only the file name is searched, so a folder with such a name would not make its content
        // count. The paths found are relative to the sync folder, as keys of the tree.
        QStringList found;
        const auto tree = folder.tree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (QFileInfo(it.key()).fileName().contains(QLatin1String(".~")))
                found.append(it.key());
        }
        return found;
    }

    // A partial temporary with a resume record, as an interrupted run leaves it.
    QString prepareResume(const QString &path, const QByteArray &partial, const QByteArray &etag)
    {
        // The name gets its random part here, so callers that look for the file later need the
        // returned path. An empty return means the file could not be created, in which case no
        // record is written either.
        const QString tmp = createDownloadTmpFileName(path);
        if (!folder.createFile(tmp, partial))
            return QString();
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmp;
        // This etag decides whether the run resumes: with the item's own etag it asks for the rest
        // of the file, with another one it fetches the whole, as wholeFileInsteadOfResume() shows.
        // It is stored without quotes.
        info._etag = etag;
        info._valid = true;
        journal->setDownloadInfo(path, info);
        return tmp;
    }
};

}

// An account of the loopback server, whose real access manager lets the request layer take its
// light path for a new small file.
AccountPtr loopbackAccount(const LocalHttpServer &server)
{
    // Sets the URL with "/sub" at its end, so that the requests arrive under kDavPrefix.
    AccountPtr account = Account::create();
    account->setUrl(server.url(QStringLiteral("/sub")));
    account->setCredentials(new BasicAuthCredentials("Basic YWxpY2U6c2VjcmV0"));
    return account;
}

// What one new file's download left: the item's end, the folder and the journal.
struct LoopbackDownload {
    // The default of every field stands for a download that left nothing. If the server could not
    // start, run() returns this untouched, and the test notices because result.ranToEnd is false.
    Env::Result result;
    // Kept apart from content, because an empty file and a missing one would both give an empty
    // array.
    bool fileExists = false;
    QByteArray content;
    bool temporariesLeft = false;
    SyncJournalFileRecord record;
    // Counts GETs of the file's own path only. The request that follows a redirect to another path
    // is left out, so the number tells how often the download started: once, or twice when the
    // light path handed over to the job.
    int gets = 0;

    // Downloads "a.bin" once from a server that gives this answer, either by the light path or by
    // the job. Server, folder and journal are new each time, so two calls differ in nothing but
    // the switch and the server's port.
    static LoopbackDownload run(const HttpResponse &answer, bool light)
    {
        // A static switch: it holds for every download of the process, not just for this one.
        PropagateDownloadFile::setMemoryGetEnabled(light);
        LoopbackDownload out;
        LocalHttpServer server;
        if (!server.start())
            return out;
        const QString path = kDavPrefix + QStringLiteral("a.bin");
        server.on([path](const HttpRequest &r) { return r.verb == "GET" && r.path() == path; },
            [answer](const HttpRequest &) { return answer; });
        // The target of the redirect row, registered for the other rows too, which never ask for
        // it. Its body is 4000 bytes although the item announces 10000, and that row still expects
        // success.
        server.on("GET", kDavPrefix + QStringLiteral("moved.bin"), fileResponse(pattern(4000)));
        Env env(loopbackAccount(server));
        // The 10000 bytes match the body most rows answer with. Rows with another length test what
        // happens when the announced size is wrong.
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 10000);
        out.result = env.run(item);
        // Back to the default, so that the tests that run later use the light path again.
        PropagateDownloadFile::setMemoryGetEnabled(true);
        // Each run has a server of its own.
        out.result.error.replace(server.url().authority(), QLatin1String("server"));
        out.fileExists = env.folder.exists(QStringLiteral("a.bin"));
        out.content = out.fileExists ? env.folder.read(QStringLiteral("a.bin")) : QByteArray();
        out.temporariesLeft = !env.temporaries().isEmpty();
        // The record stays invalid when the journal has none for the path; that is the expected
        // outcome of a failed download, not an error of this helper.
        env.journal->getFileRecord(item->_file, &out.record);
        for (const HttpRequest &r : server.requests())
            out.gets += r.verb == "GET" && r.path() == path;
        return out;
    }
};

// Qt Test calls each private slot in the order written, and a slot with a twin named "_data" once
// for each row of that twin. The tests go from the name and etag helpers to the GET job alone,
// then to whole downloads through a propagator, and end with recall lists. A QVERIFY or QCOMPARE
// that fails leaves just the function it stands in, which matters in the helpers and lambdas here.
class TestPropagateDownload : public QObject {
    Q_OBJECT

    std::unique_ptr<TestUtils::ScopedEnv> _freeSpace;
    // Held as a member like _freeSpace, so that both settings last from initTestCase() to
    // cleanupTestCase() instead of ending with the function that makes them.
    std::unique_ptr<TestUtils::ScopedEnv> _criticalSpace;

    // One GET job with its target file and a copy of what it reported. The job deletes itself some
    // time after finishing, hence the QPointer and the copied values: tests read the copies and
    // never the job once it is done. The file is declared after its directory and so is closed
    // before the directory is removed.
    struct GetRun {
        std::unique_ptr<QTemporaryDir> dir;
        std::unique_ptr<QFile> file;
        QPointer<GETFileJob> job;
        SyncFileItem::Status status = SyncFileItem::Unset;
        QString error;
        QByteArray etag;
        quint64 resumeStart = 0;
        time_t lastModified = 0;
        // A count and not a flag, so that a job that reports its end twice is caught.
        int finishedCount = 0;
    };

    // The download target, already holding `existing`, opened as the download opens it.
    static void openTarget(GetRun &run, const QByteArray &existing)
    {
        // Creates the target in two steps, because opening with WriteOnly empties the file and the
        // job needs the old bytes in place. The checks here return from this helper alone, so
        // callers must ask QTest::currentTestFailed() before going on.
        run.dir.reset(new QTemporaryDir);
        run.file.reset(new QFile(run.dir->filePath(QStringLiteral("tmp"))));
        QVERIFY(run.file->open(QIODevice::WriteOnly));
        run.file->write(existing);
        run.file->close();
        // Append puts the rest of a resumed body behind the bytes already there. Unbuffered makes
        // each write show at once in the file's size, which the rate limit tests read while the
        // job is still running.
        QVERIFY(run.file->open(QIODevice::Append | QIODevice::Unbuffered));
    }

    // Starts a GET of "a.txt" into a file that already holds `existing`.
    void startGet(GetRun &run, AccountPtr account, const QByteArray &existing, const QByteArray &expectedEtag,
        const QUrl &directUrl = QUrl())
    {
        // The results land in run through a lambda that holds a reference to it, so run must
        // outlive the job's end. The job starts before this returns, but the tests that change its
        // limits right afterwards still do so before the event loop has delivered any of the body.
        openTarget(run, existing);
        if (QTest::currentTestFailed())
            return;
        const QMap<QByteArray, QByteArray> headers;
        // Without a direct URL the job gets a path relative to the account, with one the absolute
        // address. In both cases the size of the existing content is the offset to resume from: 4
        // bytes present make the job ask for "bytes=4-", none make it send no Range.
        if (directUrl.isEmpty())
            run.job = new GETFileJob(
                account, QStringLiteral("a.txt"), run.file.get(), headers, expectedEtag, quint64(existing.size()));
        else
            run.job
                = new GETFileJob(account, directUrl, run.file.get(), headers, expectedEtag, quint64(existing.size()));
        GETFileJob *job = run.job;
        // The connection is made before start(). The raw pointer is captured because it is used
        // only inside the job's own signal, when the job still exists.
        connect(job, &GETFileJob::finishedSignal, this, [&run, job] {
            ++run.finishedCount;
            run.status = job->errorStatus();
            run.error = job->errorString();
            run.etag = job->etag();
            run.resumeStart = job->resumeStart();
            run.lastModified = job->lastModified();
        });
        job->start();
    }

    // The server's answer in a case of a failing download of the 10000-byte "a.bin".
    static HttpResponse failedReply(int status, const QByteArray &body, const QByteArray &contentLength,
        const QByteArray &checksum, int partial = 0)
    {
        // Builds a reply whose announced length is free of the real one: "10000" with 9990 bytes
        // of body is a transfer that broke off. An empty contentLength or checksum leaves that
        // header out.
        HttpResponse r = HttpResponse::withStatus(status, body);
        r.header("ETag", "\"e1\"");
        // A 206 must say which part it sends. With partial = 4000 the header is "bytes
        // 4000-9999/10000", the rest of the 10000-byte file.
        if (status == 206)
            r.header("Content-Range", "bytes " + QByteArray::number(partial) + "-9999/10000");
        if (!contentLength.isEmpty())
            r.header("Content-Length", contentLength);
        if (!checksum.isEmpty())
            r.header("Velk-Checksum", checksum);
        return r;
    }

    // Closes the target before reading it by name, so call it only after the job has finished; a
    // job still running would find its file closed.
    static QByteArray fileContent(GetRun &run)
    {
        run.file->close();
        return TestUtils::readFile(run.file->fileName());
    }

private slots:
    // Qt Test calls this once, before the first test and so before any propagator exists. The
    // child started by freeSpace() skips the settings, since it must run with the limits its
    // parent put into the environment.
    void initTestCase()
    {
        // The free-space limits are read once per process: keep them out of the way of tests
        // running on a nearly full disk.
        if (!qEnvironmentVariableIsSet(kFreeSpaceCase)) {
            // With both limits at 0 no download is refused for lack of space. That holds for the
            // whole process, which is why the cases with real limits need a process of their own.
            _freeSpace.reset(new TestUtils::ScopedEnv("VERDANE_FREE_SPACE_BYTES", "0"));
            _criticalSpace.reset(new TestUtils::ScopedEnv("VERDANE_CRITICAL_FREE_SPACE_BYTES", "0"));
        }
        // Lets signals that carry a SyncFileItemPtr be queued and recorded by QSignalSpy, both of
        // which need a registered type.
        qRegisterMetaType<SyncFileItemPtr>();
    }

    // Gives up the two settings at a fixed point, after the last test, instead of when the test
    // object is destroyed.
    void cleanupTestCase()
    {
        _freeSpace.reset();
        _criticalSpace.reset();
    }

    // Each row shows one step of the clean-up. In W/"abc-gzip" the weak mark goes, then the
    // quotes, then "-gzip", leaving abc. "-gzip" goes from the middle too: ab-gzipcd becomes abcd.
    // Quotes go only as a pair, so a single one stays as it is while two with nothing between them
    // give an empty etag.
    void parseEtag_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("quoted gzip") << QByteArray("\"5e8c-gzip\"") << QByteArray("5e8c");
        QTest::newRow("weak") << QByteArray("W/\"x\"") << QByteArray("x");
        QTest::newRow("weak gzip") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("gzip inside") << QByteArray("ab-gzipcd") << QByteArray("abcd");
        QTest::newRow("two quotes") << QByteArray("\"\"") << QByteArray("");
        QTest::newRow("one quote") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray("abc");
    }

    void parseEtag()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, expected);
        QCOMPARE(Brelo::parseEtag(raw.constData()), expected);
        // A null pointer is valid input and gives an empty etag, so a caller need not check for a
        // missing value first.
        QCOMPARE(Brelo::parseEtag(nullptr), QByteArray());
    }

    // The server's own Velk-ETag goes before the standard ETag, and either alone is enough. Both
    // pass through the same clean-up: W/"e" arrives as e. With neither header the result is empty,
    // which the GET job reports as an error of its own.
    void etagFromReply_data()
    {
        QTest::addColumn<QByteArray>("velkEtag");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("velk wins") << QByteArray("\"v\"") << QByteArray("\"e\"") << QByteArray("v");
        QTest::newRow("etag alone") << QByteArray() << QByteArray("W/\"e\"") << QByteArray("e");
        QTest::newRow("velk alone") << QByteArray("\"v\"") << QByteArray() << QByteArray("v");
        QTest::newRow("none") << QByteArray() << QByteArray() << QByteArray();
    }

    // Uses a real reply object from the access manager, because getEtagFromReply() reads the
    // headers from a QNetworkReply. An empty column means the header is not sent at all.
    void etagFromReply()
    {
        QFETCH(QByteArray, velkEtag);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, expected);
        FakeServer server;
        HttpResponse r = HttpResponse::ok("x");
        if (!velkEtag.isEmpty())
            r.header("Velk-ETag", velkEtag);
        if (!etag.isEmpty())
            r.header("ETag", etag);
        server.on("GET", QStringLiteral("/f"), r);
        FakeAccessManager am(&server);
        std::unique_ptr<QNetworkReply> reply(am.get(QNetworkRequest(QUrl(QStringLiteral("https://fake.example/f")))));
        // The headers can be relied on once the reply has finished. The spy is created right after
        // the request, before the event loop runs, so the signal cannot come too early for it.
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(5000));
        QCOMPARE(getEtagFromReply(reply.get()), expected);
    }

    // The hidden name is a dot, the file's name, ".~" and a random number, in the file's own
    // folder. A leading slash is dropped. The 300-character name is cut to 242: with the dot, the
    // ".~" and at most 8 digits that makes 1 + 242 + 2 + 8 = 253, within the usual limit of 255
    // bytes for a name.
    void tmpFileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("nested") << QStringLiteral("a/b/report.pdf") << QStringLiteral("a/b/.report.pdf.~");
        QTest::newRow("top") << QStringLiteral("report.pdf") << QStringLiteral(".report.pdf.~");
        QTest::newRow("leading slash") << QStringLiteral("/x") << QStringLiteral(".x.~");
        QTest::newRow("300 ascii") << QString(300, QLatin1Char('n'))
                                   << QLatin1Char('.') + QString(242, QLatin1Char('n')) + QStringLiteral(".~");
    }

    // Checks the fixed part by its prefix and the random part by its form. That form is a
    // contract: removeStaleDownloadTmpFiles() recognises leftovers by it, so a change here must be
    // made there as well.
    void tmpFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, prefix);
        const QString name = createDownloadTmpFileName(path);
        QVERIFY2(name.startsWith(prefix), qPrintable(name));
        const QString random = name.mid(prefix.size());
        // One to eight digits, as much as a 32-bit number needs in hexadecimal.
        QVERIFY(!random.isEmpty() && random.size() <= 8);
        // The number is not padded: a zero may lead only when it is the whole number.
        QVERIFY(!random.startsWith(QLatin1Char('0')) || random == QLatin1String("0"));
        bool ok = false;
        random.toUInt(&ok, 16);
        QVERIFY(ok);
        QCOMPARE(random, random.toLower());
    }

    // Names of multi-byte characters must still fit the file system's 255-byte limit, and a cut
    // never leaves half a character.
    void tmpFileNameFitsByteLimit()
    {
        // The first name is 200 two-byte and 40 four-byte characters, 560 bytes in UTF-8; the
        // second is 300 three-byte ones, 900 bytes. Counting characters is not enough: the first
        // 242 UTF-16 units of the first name would still take 400 + 84 = 484 bytes.
        const QString longName = QString(200, QChar(0x00e9)) + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(40);
        for (const QString &name : { longName, QString(300, QChar(0x4e2d)) }) {
            const QString tmp = createDownloadTmpFileName(QStringLiteral("dir/") + name);
            // Drops "dir/", as the limit applies to a single path segment and not to the whole
            // path.
            const QString segment = tmp.mid(4);
            QVERIFY2(segment.toUtf8().size() <= 255, qPrintable(QString::number(segment.toUtf8().size())));
            QVERIFY(!segment.isEmpty());
            // Half of a surrogate pair has no UTF-8 form and would not survive the way there and
            // back, so a cut inside a character makes the two strings differ.
            QCOMPARE(QString::fromUtf8(segment.toUtf8()), segment); // no broken surrogate pair
            QTemporaryDir dir;
            QFile f(dir.filePath(segment));
            // Lets the real file system judge as well, since its limit is the one that counts.
            QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
        }
    }

    // The reply checks of the GET job, one scripted reply each.
    void getJobReplies_data()
    {
        // A row gives the bytes already on disk, the reply, and what the job should make of them.
        // expectedResumeStart is where the received body begins in the file: 4 for a continued
        // file, 0 when the server sent the whole. The failing resume rows expect the first four
        // bytes untouched, so that nothing wrong is ever appended.
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<QByteArray>("expectedEtag");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QByteArray>("expectedContent");
        QTest::addColumn<quint64>("expectedResumeStart");

        // The status columns are ints, so the enum values are converted once here.
        const int unset = SyncFileItem::Unset;
        const int itemFailure = SyncFileItem::ItemFailure;
        QTest::newRow("fresh") << QByteArray() << QByteArray() << 200 << QByteArray("\"e1\"") << QByteArray()
                               << QByteArray("hello") << unset << QString() << QByteArray("hello") << quint64(0);
        QTest::newRow("resume with range")
            << QByteArray("0123") << QByteArray("e1") << 206 << QByteArray("\"e1\"") << QByteArray("bytes 4-9/10")
            << QByteArray("456789") << unset << QString() << QByteArray("0123456789") << quint64(4);
        // A server may ignore Range and answer 200 with everything. The job must then empty the
        // file first; appending would give "0123" followed by the whole body.
        QTest::newRow("resume answered whole")
            << QByteArray("0123") << QByteArray("e1") << 200 << QByteArray("\"e1\"") << QByteArray()
            << QByteArray("0123456789") << unset << QString() << QByteArray("0123456789") << quint64(0);
        // Asked for bytes from 4 on, the server sends a part that starts at 0. The body is not
        // written and the old content stays.
        QTest::newRow("wrong range") << QByteArray("0123") << QByteArray("e1") << 206 << QByteArray("\"e1\"")
                                     << QByteArray("bytes 0-9/10") << QByteArray("0123456789") << itemFailure
                                     << QStringLiteral("Server returned wrong content-range") << QByteArray("0123")
                                     << quint64(4);
        // A 206 is no error by itself: its range starts at 0, which is where an empty file needs
        // it.
        QTest::newRow("fresh with range at 0")
            << QByteArray() << QByteArray() << 206 << QByteArray("\"e1\"") << QByteArray("bytes 0-4/5")
            << QByteArray("hello") << unset << QString() << QByteArray("hello") << quint64(0);
        // Without an etag nothing could tell later which version was received, so the job refuses
        // the reply before it writes a byte.
        QTest::newRow("missing etag") << QByteArray() << QByteArray() << 200 << QByteArray() << QByteArray()
                                      << QByteArray("hello") << itemFailure
                                      << QStringLiteral("No E-Tag received from server, check Proxy/Gateway")
                                      << QByteArray() << quint64(0);
        // The file changed between the two attempts. Joining bytes of version e1 with bytes of e2
        // would make a file that never existed on the server.
        QTest::newRow("other etag on resume")
            << QByteArray("0123") << QByteArray("e1") << 206 << QByteArray("\"e2\"") << QByteArray("bytes 4-9/10")
            << QByteArray("456789") << itemFailure
            << QStringLiteral("We received a different E-Tag for resuming. Retrying next time.") << QByteArray("0123")
            << quint64(4);
        // The job leaves its own status unset on an HTTP error and lets its caller judge the
        // reply. What it must do itself is keep the error page out of the target file.
        QTest::newRow("404") << QByteArray() << QByteArray() << 404 << QByteArray("\"e1\"") << QByteArray()
                             << QByteArray("<error page>") << unset << QString() << QByteArray() << quint64(0);
    }

    // Runs the bare job against one scripted reply. The request it sent is checked too, since a
    // wrong Range could otherwise hide behind a reply that was fixed in advance.
    void getJobReplies()
    {
        QFETCH(QByteArray, existing);
        QFETCH(QByteArray, expectedEtag);
        QFETCH(int, status);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedError);
        QFETCH(QByteArray, expectedContent);
        QFETCH(quint64, expectedResumeStart);

        FakeServer server;
        HttpResponse r = HttpResponse::withStatus(status, body);
        if (!etag.isEmpty())
            r.header("ETag", etag);
        if (!contentRange.isEmpty())
            r.header("Content-Range", contentRange);
        r.header("Last-Modified", kLastModified);
        server.on("GET", kDavPrefix + QStringLiteral("a.txt"), r);
        AccountPtr account = makeFakeAccount(&server);

        GetRun run;
        startGet(run, account, existing, expectedEtag);
        // A failure is reported through the same signal as a success, so every row waits for
        // exactly one end.
        QTRY_COMPARE_WITH_TIMEOUT(run.finishedCount, 1, 5000);
        QCOMPARE(int(run.status), expectedStatus);
        if (!expectedError.isEmpty())
            QCOMPARE(run.error, expectedError);
        QCOMPARE(fileContent(run), expectedContent);
        QCOMPARE(run.resumeStart, expectedResumeStart);
        // The etag and time are meaningful only for an accepted reply. The server sent "e1" in
        // quotes and the job reports it without.
        if (expectedStatus == SyncFileItem::Unset && status / 100 == 2) {
            QCOMPARE(run.etag, QByteArray("e1"));
            QCOMPARE(run.lastModified, kLastModifiedTime);
        }
        const HttpRequest request = server.lastRequest();
        // Downloads go out at low priority, so that other requests of the access manager can pass
        // them.
        QCOMPARE(request.request.priority(), QNetworkRequest::LowPriority);
        if (existing.isEmpty()) {
            QVERIFY(!request.hasHeader("Range"));
        } else {
            // For the four bytes "0123" the header is "bytes=4-": open-ended, so the server sends
            // all that follows.
            QCOMPARE(request.header("Range"), "bytes=" + QByteArray::number(existing.size()) + '-');
            QCOMPARE(request.header("Accept-Ranges"), QByteArray("bytes"));
        }
        // Gives the event loop one more turn, in which a second finished signal would arrive.
        QTest::qWait(0);
        QCOMPARE(run.finishedCount, 1);
        // The job deletes itself through the event loop after reporting, so this is waited for and
        // not expected at once.
        QTRY_VERIFY(run.job.isNull());
    }

    // What the job hashed while writing equals what reading the finished file gives, for every
    // type it hashes; where it did not see the whole file it gives nothing, so the file is read.
    void streamedChecksums_data()
    {
        // streamed tells whether the job saw the file from its first byte to the last. It is false
        // in a single row, the resumed one: there the first 4000 bytes were written by an earlier
        // job and could not be hashed by this one.
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<QList<HttpResponse>>("replies");
        QTest::addColumn<QByteArray>("transmissionType");
        QTest::addColumn<bool>("streamed");

        const QByteArray body = pattern(70000);
        HttpResponse chunked = fileResponse(QByteArray());
        // Pieces of 1, 40000 and 29999 bytes, together the 70000 of the body. The hash must not
        // depend on how the body was divided.
        chunked.bodyChunks = { body.left(1), body.mid(1, 40000), body.mid(40001) };
        HttpResponse sha1 = fileResponse(body);
        sha1.header("Velk-Checksum", sha1Header(body));
        HttpResponse md5 = fileResponse(body);
        // Content-MD5 carries the sum in base64, unlike Velk-Checksum, which uses hexadecimal
        // after the type. Both must lead the job to hash with MD5 as well.
        md5.header("Content-MD5", QCryptographicHash::hash(body, QCryptographicHash::Md5).toBase64());
        HttpResponse adler = fileResponse(body);
        adler.header("Velk-Checksum", "Adler32:0123abcd"); // any well-formed value: only its type counts here
        // The body from byte 4000 on, 66000 bytes, to go with a target that already holds the
        // first 4000.
        HttpResponse rest = HttpResponse::withStatus(206, body.mid(4000));
        rest.header("ETag", "\"e1\"").header("Content-Range", "bytes 4000-69999/70000");
        // Sends the job on to "b.txt". With two replies in a row's list the test registers the
        // first for "a.txt" and the last for "b.txt".
        const HttpResponse moved = HttpResponse::redirect(
            QUrl(QStringLiteral("https://fake.example") + kDavPrefix + QStringLiteral("b.txt")));

        QTest::newRow("plain") << QByteArray() << QList<HttpResponse> { fileResponse(body) } << QByteArray() << true;
        QTest::newRow("in pieces") << QByteArray() << QList<HttpResponse> { chunked } << QByteArray() << true;
        // Small pieces are read through a buffer on the stack, larger ones through the job's own:
        // pieces on both sides of that size, one after the other, make up the file in order.
        const QByteArray mixedBody = pattern(16385 + 16384 + 3 + 40000);
        HttpResponse mixed = fileResponse(QByteArray());
        // The pieces start at 0, 16385, 32769 and 32772, so the sizes are 16385, 16384, 3 and
        // 40000. If a change from one buffer to the other dropped or swapped bytes, both the
        // content and the sum would differ.
        mixed.bodyChunks
            = { mixedBody.left(16385), mixedBody.mid(16385, 16384), mixedBody.mid(32769, 3), mixedBody.mid(32772) };
        QTest::newRow("pieces either side of the stack buffer")
            << QByteArray() << QList<HttpResponse> { mixed } << QByteArray() << true;
        QTest::newRow("sha1 sent") << QByteArray() << QList<HttpResponse> { sha1 } << QByteArray("SHA1") << true;
        QTest::newRow("md5 sent") << QByteArray() << QList<HttpResponse> { md5 } << QByteArray("MD5") << true;
        QTest::newRow("adler32 sent") << QByteArray() << QList<HttpResponse> { adler } << QByteArray("Adler32") << true;
        QTest::newRow("redirected") << QByteArray() << QList<HttpResponse> { moved, fileResponse(body) } << QByteArray()
                                    << true;
        // The target holds 4000 bytes, but the server sends everything and the file is started
        // over. The job therefore writes from byte 0 and its sum is valid, in contrast to the row
        // below.
        QTest::newRow("range ignored") << body.left(4000) << QList<HttpResponse> { fileResponse(body) } << QByteArray()
                                       << true;
        QTest::newRow("resumed") << body.left(4000) << QList<HttpResponse> { rest } << QByteArray() << false;
        QTest::newRow("empty file") << QByteArray() << QList<HttpResponse> { fileResponse(QByteArray()) }
                                    << QByteArray() << true;
        // Big enough that most of it is hashed on the worker beside the writer.
        const QByteArray big = pattern(6 * 1024 * 1024 + 17);
        HttpResponse bigSha1 = fileResponse(big);
        bigSha1.header("Velk-Checksum", sha1Header(big));
        QTest::newRow("large body") << QByteArray() << QList<HttpResponse> { bigSha1 } << QByteArray("SHA1") << true;
        HttpResponse bigMd5 = fileResponse(big);
        bigMd5.header("Content-MD5", QCryptographicHash::hash(big, QCryptographicHash::Md5).toBase64());
        QTest::newRow("large body, md5 sent")
            << QByteArray() << QList<HttpResponse> { bigMd5 } << QByteArray("MD5") << true;
    }

    // Compares the job's own sums with those computed from the finished file. A sum the job gives
    // out saves reading the file again, so a wrong one would go unnoticed in use; an empty one
    // merely costs that reading.
    void streamedChecksums()
    {
        QFETCH(QByteArray, existing);
        QFETCH(QList<HttpResponse>, replies);
        QFETCH(QByteArray, transmissionType);
        QFETCH(bool, streamed);

        FakeServer server;
        server.on("GET", kDavPrefix + QStringLiteral("a.txt"), replies.first());
        if (replies.size() > 1)
            server.on("GET", kDavPrefix + QStringLiteral("b.txt"), replies.last());
        AccountPtr account = makeFakeAccount(&server);

        GetRun run;
        openTarget(run, existing);
        if (QTest::currentTestFailed())
            return;
        // Not made through startGet(), because the checksum type is set before the job starts and
        // the job is asked for its sums after it has finished.
        GETFileJob job(account, QStringLiteral("a.txt"), run.file.get(), {}, "e1", quint64(existing.size()));
        job.setHashWhileWriting("SHA1");
        QSignalSpy finished(&job, &GETFileJob::finishedSignal);
        job.start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(int(job.errorStatus()), int(SyncFileItem::Unset));
        // Closed first, so that the size and the content read by name below are final.
        run.file->close();
        const QString name = run.file->fileName();
        const qint64 size = QFileInfo(name).size();
        const HttpResponse &last = replies.last();
        // After a 206 the file is the old bytes followed by the new ones; after any other reply it
        // is the body alone, even if the file held something before.
        QCOMPARE(TestUtils::readFile(name), last.status == 206 ? existing + last.wholeBody() : last.wholeBody());

        // SHA1 was asked for by the caller. The type announced by the server is hashed in
        // addition, unless it is SHA1 too; asking twice for the same type does no harm here.
        QByteArrayList types { "SHA1" };
        if (!transmissionType.isEmpty())
            types.append(transmissionType);
        for (const QByteArray &type : types) {
            const QByteArray reread = ComputeChecksum::computeNow(name, type);
            QVERIFY(!reread.isEmpty());
            // The caller passes the size the file has now. If it is the size the job wrote, the
            // sum is given; otherwise, or when the job did not see everything, the answer is
            // empty.
            QCOMPARE(job.streamedChecksum(type, size), streamed ? reread : QByteArray());
            // A file that is not the one the job wrote (one byte more or less) is read again.
            QCOMPARE(job.streamedChecksum(type, size + 1), QByteArray());
        }
        // A type the job was not asked for is never made up.
        if (transmissionType != "MD5")
            QCOMPARE(job.streamedChecksum("MD5", size), QByteArray());
    }

    // The reply's etag is "other" while the job expects e1, and the download still succeeds: what
    // a direct URL points to has etags of its own, which say nothing about the account's file. The
    // job therefore reports no etag at all.
    void directDownloadIgnoresEtag()
    {
        FakeServer server;
        server.on("GET", QStringLiteral("/blob"), fileResponse("content", "\"other\""));
        AccountPtr account = makeFakeAccount(&server);
        GetRun run;
        startGet(run, account, QByteArray(), QByteArray("e1"), QUrl(QStringLiteral("https://cdn.example/blob")));
        QTRY_COMPARE_WITH_TIMEOUT(run.finishedCount, 1, 5000);
        QCOMPARE(int(run.status), int(SyncFileItem::Unset));
        QVERIFY(run.etag.isEmpty());
        QCOMPARE(fileContent(run), QByteArray("content"));
    }

    // The server accepts the request and never answers. The timeout is shortened after start(), so
    // it has to take effect on a job that is already running.
    void getJobTimesOut()
    {
        FakeServer server;
        server.on("GET", kDavPrefix + QStringLiteral("a.txt"), HttpResponse::silence());
        AccountPtr account = makeFakeAccount(&server);
        GetRun run;
        startGet(run, account, QByteArray(), QByteArray());
        run.job->setTimeout(100);
        QTRY_COMPARE_WITH_TIMEOUT(run.finishedCount, 1, 10000);
        // A fatal status and not a failure of the item alone: a server that does not answer would
        // let the following items wait just as long.
        QCOMPARE(int(run.status), int(SyncFileItem::FatalFailure));
        QCOMPARE(run.error, QStringLiteral("Connection Timeout"));
    }

    // Bytes held back by a rate limit are read only as the quota allows, and the job completes
    // only once the last of them has been read.
    void bandwidthQuota()
    {
        // Follows one body of 20000 bytes through the limits: nothing read at first, 5000 after
        // the first quota, still 5000 while choked, then everything. File sizes can be read on the
        // way because openTarget() opens the file unbuffered.
        FakeServer server;
        const QByteArray body = pattern(20000);
        HttpResponse r = fileResponse(QByteArray());
        r.bodyChunks = { body.left(10000), body.mid(10000) };
        // Takes off the "Content-Length: 0" that the empty body gave, so that the header added
        // next is the only one and fits the pieces.
        r.headers.removeLast();
        r.header("Content-Length", QByteArray::number(body.size()));
        server.on("GET", kDavPrefix + QStringLiteral("a.txt"), r);
        AccountPtr account = makeFakeAccount(&server);

        GetRun run;
        startGet(run, account, QByteArray(), QByteArray());
        GETFileJob *job = run.job;
        // Set before the event loop runs for the first time, so no byte can have been read without
        // a quota.
        job->setBandwidthLimited(true);
        QVERIFY(job->reply());
        QSignalSpy replyFinished(job->reply(), &QNetworkReply::finished);
        // The reply has finished, meaning all bytes have arrived, yet the job must not report its
        // end: they still wait in the reply's buffer.
        QVERIFY(replyFinished.wait(5000));
        QTest::qWait(20);
        QCOMPARE(run.file->size(), qint64(0));
        QCOMPARE(run.finishedCount, 0);

        // Allows 5000 of the 20000 bytes. The short wait after the size is reached would show a
        // job that reads beyond its quota.
        job->giveBandwidthQuota(5000);
        QTRY_COMPARE_WITH_TIMEOUT(run.file->size(), qint64(5000), 5000);
        QTest::qWait(20);
        QCOMPARE(run.file->size(), qint64(5000));
        QCOMPARE(run.finishedCount, 0);
        QCOMPARE(job->currentDownloadPosition(), qint64(5000));

        // A choke goes before any quota: the 100000 bytes granted next move nothing while it is
        // set.
        job->setChoked(true);
        job->giveBandwidthQuota(100000);
        QTest::qWait(20);
        QCOMPARE(run.file->size(), qint64(5000));

        // Nothing more is granted here. The quota given during the choke still counts and covers
        // the remaining 15000 bytes, so lifting the choke alone must start the reading again. No
        // further network event would do it, as the reply has already finished.
        job->setChoked(false);
        QTRY_COMPARE_WITH_TIMEOUT(run.finishedCount, 1, 5000);
        QCOMPARE(fileContent(run), body);
        // Time for a second finished signal, which could come if both the reading and the end of
        // the reply completed the job.
        QTest::qWait(10);
        QCOMPARE(run.finishedCount, 1);
    }

    // Setting a limit or a choke that is already in force lets nothing through; lifting one
    // reads what waits and completes the job, whichever was in force.
    void liftedLimitReadsHeldBytes_data()
    {
        // The two switches hold back bytes in the same way but are set separately, so each gets a
        // row.
        QTest::addColumn<bool>("choke");
        QTest::newRow("rate limit") << false;
        QTest::newRow("choke") << true;
    }

    void liftedLimitReadsHeldBytes()
    {
        QFETCH(bool, choke);
        FakeServer server;
        const QByteArray body = pattern(20000);
        server.on("GET", kDavPrefix + QStringLiteral("a.txt"), fileResponse(body));
        AccountPtr account = makeFakeAccount(&server);

        GetRun run;
        startGet(run, account, QByteArray(), QByteArray());
        GETFileJob *job = run.job;
        // Works the switch the row is about, so that the steps below read the same for both.
        const auto hold = [job, choke](bool on) { choke ? job->setChoked(on) : job->setBandwidthLimited(on); };
        hold(true);
        QVERIFY(job->reply());
        QSignalSpy replyFinished(job->reply(), &QNetworkReply::finished);
        QVERIFY(replyFinished.wait(5000));
        // The switch is already on, and setting it again must not be taken for a change that
        // starts a read.
        hold(true);
        QTest::qWait(20);
        QCOMPARE(run.file->size(), qint64(0));
        QCOMPARE(run.finishedCount, 0);

        // The other switch set to what it already is changes nothing either.
        choke ? job->setBandwidthLimited(false) : job->setChoked(false);
        QTest::qWait(20);
        QCOMPARE(run.finishedCount, 0);

        // By now the reply has finished and will not signal again. The job must read the waiting
        // bytes and complete because of this call, or it would hang for ever.
        hold(false);
        QTRY_COMPARE_WITH_TIMEOUT(run.finishedCount, 1, 5000);
        QCOMPARE(fileContent(run), body);
    }

    // ---- whole downloads -------------------------------------------------------------------

    void newFile()
    {
        // The plain case from end to end: body, modification time, record and the absence of
        // leftovers.
        Env env;
        const QByteArray body = pattern(3000);
        HttpResponse r = fileResponse(body);
        r.header("Velk-Checksum", sha1Header(body));
        env.server.on("GET", kDavPrefix + QStringLiteral("dir/a.bin"), r);
        // The folder is made beforehand, because the run contains the file's item alone and
        // nothing that would create its parent.
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        SyncFileItemPtr item = env.item(QStringLiteral("dir/a.bin"), quint64(body.size()));

        const Env::Result result = env.run(item);
        QVERIFY(result.ranToEnd);
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.folder.read(QStringLiteral("dir/a.bin")), body);
        // The file gets the server's time and not the time of the download. If it had the latter,
        // the next discovery would take it for a local change.
        QCOMPARE(env.folder.modTime(QStringLiteral("dir/a.bin")), kLastModifiedTime);
        QVERIFY(env.temporaries().isEmpty());
        // The resume record must go together with the temporary; one that stayed would name a file
        // that no longer exists.
        QVERIFY(!env.journal->getDownloadInfo(item->_file)._valid);

        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(item->_file, &record));
        QVERIFY(record.isValid());
        QCOMPARE(record._etag, QByteArray("e1"));
        QCOMPARE(record._fileSize, qint64(body.size()));
        QCOMPARE(record._modtime, qint64(kLastModifiedTime));
        QCOMPARE(record._checksumHeader, sha1Header(body));
        // The inode is recorded from the file in its final place. A rename keeps the inode, which
        // is how a later discovery can follow a file that was moved.
        QCOMPARE(record._inode, env.folder.inode(item->_file));
        QVERIFY(QFileInfo(env.folder.absolute(item->_file)).isWritable());
    }

    // Records of finished downloads are committed in groups, yet no item is reported done
    // before its record is on disk: at every report the journal's files, read as a crash would
    // leave them, hold the record. With a failing commit see journalCommitFails (end to end).
    void recordOnDiskWhenReported_data() { addGroupCommitRows(); }

    // The two columns bound a group by number of records and by time. A group that is still open
    // when an item is reported would break the promise, whichever of the bounds is the larger.
    void recordOnDiskWhenReported()
    {
        QFETCH(int, groupRecords);
        QFETCH(int, groupMsec);
        Env env;
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        SyncFileItemVector items;
        for (int i = 0; i < 9; ++i) {
            const QString path = QStringLiteral("dir/f%1.bin").arg(i);
            const QByteArray body = pattern(100 + i, char('a' + i));
            // The replies carry e0 to e8 while every item expects e1. For a fresh download that is
            // no failure: there are no older bytes that the new ones could fail to match.
            env.server.on("GET", kDavPrefix + path, fileResponse(body, "\"e" + QByteArray::number(i) + "\""));
            items.append(env.item(path, quint64(body.size())));
        }

        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        // The function passed last accepts any record, so what counts here is that a record is
        // there at the time of the report and not what it contains.
        const RecordsAtReports run = recordsAtReports(&propagator, env.journal.get(), items, groupRecords, groupMsec,
            [](const SyncJournalFileRecord &) { return true; });
        QVERIFY(run.finished);
        QVERIFY(run.succeeded);
        QVERIFY2(run.notSucceeded.isEmpty(), qPrintable(run.notSucceeded.join(QLatin1Char(' '))));
        QCOMPARE(run.reported.size(), items.size());
        QVERIFY2(run.unrecorded.isEmpty(), qPrintable(run.unrecorded.join(QLatin1Char(' '))));
        // Nothing may be left in an open group once the run has finished.
        QCOMPARE(propagator.groupCommitWaiting(), 0);
    }

    // A batch of new small files, each put in place and recorded by the file work thread. Every
    // item reported done has its file and a record that matches it; one failure among them
    // costs only its own item (a refused record stops the run, as any journal failure does),
    // and the failed one leaves neither a record nor a stray temporary.
    void batchOfNewFiles_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("all succeed") << QString();
        QTest::newRow("one GET fails") << QStringLiteral("get");
        QTest::newRow("one record refused") << QStringLiteral("record");
    }

    void batchOfNewFiles()
    {
        QFETCH(QString, failure);
        Env env;
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        // More files than are transferred at once, so that some are being placed while others are
        // still on their way. Each has its own size, 1000 to 1023 bytes, and its own seed where
        // possible, so a mix-up between items shows.
        const int count = 24;
        const QString failing = QStringLiteral("dir/f5.bin");
        SyncFileItemVector items;
        QHash<QString, QByteArray> bodies;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("dir/f%1.bin").arg(i);
            const QByteArray body = pattern(1000 + i, char('a' + i % 20));
            bodies.insert(path, body);
            if (failure == QLatin1String("get") && path == failing)
                env.server.on("GET", kDavPrefix + path, HttpResponse::withStatus(500, "broken"));
            else
                env.server.on("GET", kDavPrefix + path, fileResponse(body, "\"e" + QByteArray::number(i) + "\""));
            items.append(env.item(path, quint64(body.size()), "e" + QByteArray::number(i)));
        }
        // Makes the journal fail for one path only. A trigger does this without touching the code
        // under test: the insert of "dir/f5.bin" is refused by the database, all others go
        // through.
        if (failure == QLatin1String("record")) {
            // The journal refuses this one path's record, from another connection.
            SyncJournalFileRecord none;
            QVERIFY(env.journal->getFileRecord(QStringLiteral("none"), &none)); // opens it, with its tables
            // Committed so that the second connection sees the tables and is not kept out by an
            // open transaction.
            QVERIFY(env.journal->commit(QStringLiteral("schema"), false));
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(env.journal->databaseFilePath().toUtf8().constData(), &db), SQLITE_OK);
            // The path is cast to text, because SQLite never treats a BLOB as equal to a TEXT
            // value, and without the cast a path stored as bytes would not match. RAISE(ABORT)
            // undoes the one statement and returns an error to whoever ran it.
            const QByteArray sql = "CREATE TRIGGER refuse BEFORE INSERT ON file_record WHEN CAST(NEW.path AS TEXT) = '"
                + failing.toUtf8() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
            char *error = nullptr;
            const int rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error);
            // The message is copied before it is freed below. On success the pointer stays null,
            // hence the empty text.
            const QString message = QString::fromUtf8(error ? error : "");
            sqlite3_free(error);
            sqlite3_close(db);
            QVERIFY2(rc == SQLITE_OK, qPrintable(message));
        }

        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        // Keeps the status from the report itself. An item missing here was never reported, which
        // is expected for items the run did not reach.
        QHash<QString, SyncFileItem::Status> reported;
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted,
            [&](const SyncFileItemPtr &done) { reported.insert(done->_file, done->_status); });
        QVERIFY(env.journal->commit(QStringLiteral("before propagation"), true));
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(items);
        QVERIFY(finished.wait(20000));
        // The argument of finished() tells whether the whole run went well, so one failed item is
        // enough to make it false.
        QCOMPARE(finished.first().first().toBool(), failure.isEmpty());
        QVERIFY(env.temporaries().isEmpty());

        int succeeded = 0;
        for (const SyncFileItemPtr &item : qAsConst(items)) {
            SyncJournalFileRecord record;
            QVERIFY(env.journal->getFileRecord(item->_file, &record));
            // The failed item must have no record: with one, the next sync would believe the file
            // was already there in this version and never fetch it.
            if (item->_file == failing && !failure.isEmpty()) {
                QVERIFY2(!record.isValid(), qPrintable(item->_file));
                if (failure == QLatin1String("get")) {
                    // After a failed GET there is nothing to place. In the other case the file's
                    // presence is not checked, because the record is refused only when the work on
                    // the file is under way.
                    QVERIFY(!QFileInfo::exists(env.folder.absolute(item->_file)));
                } else {
                    // A journal that cannot be written is fatal for the run, since what it
                    // downloads from then on could not be remembered.
                    QCOMPARE(int(reported.value(item->_file)), int(SyncFileItem::FatalFailure));
                    QCOMPARE(item->errorString(), QStringLiteral("Error writing metadata to the database"));
                }
                continue;
            }
            if (reported.value(item->_file) != SyncFileItem::Succeeded)
                continue; // not started before a fatal failure stopped the run
            ++succeeded;
            QCOMPARE(env.folder.read(item->_file), bodies.value(item->_file));
            QVERIFY2(record.isValid(), qPrintable(item->_file));
            QCOMPARE(item->etag(), record._etag);
            QCOMPARE(record._fileSize, qint64(bodies.value(item->_file).size()));
            QCOMPARE(record._modtime, qint64(kLastModifiedTime));
            // Record and file must agree, not only with the expected value but with each other:
            // the next discovery compares exactly these two.
            QCOMPARE(record._modtime, qint64(env.folder.modTime(item->_file)));
            QCOMPARE(record._inode, env.folder.inode(item->_file));
        }
        // Only a refused record stops the run early, so the other cases have exact counts: 24
        // files, or 23 when one GET fails. In the third case the number depends on how far the run
        // got, and at least one success is asked for.
        if (failure != QLatin1String("record"))
            QCOMPARE(succeeded, failure.isEmpty() ? count : count - 1);
        else
            QVERIFY(succeeded > 0);
    }

    // A finished transfer frees its slot at once: the next transfers do not wait until the file
    // work thread has put the finished files in place. Those files are reported done only after.
    void transfersGoOnWhileFilesArePlaced()
    {
        Env env;
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        SyncFileItemVector items;
        // With more files than transfer slots, the later ones can go out only if a finished
        // transfer gives up its slot before its file has been placed.
        const int count = 12; // twice the transfers in flight
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("dir/t%1.bin").arg(i);
            // The body takes a moment, so that all transfer slots are taken when one finishes.
            const QByteArray body = pattern(700 + i);
            HttpResponse r = fileResponse(body);
            // The first 100 bytes and then, after 30 ms, the rest.
            r.bodyChunks = { body.left(100), body.mid(100) };
            r.chunkDelayMs = 30;
            env.server.on("GET", kDavPrefix + path, r);
            items.append(env.item(path, quint64(body.size())));
        }
        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        DownloadFileWork *work = propagator.downloadFileWork();
        // Holds the file work thread, so that its tasks queue up and none is carried out. It is
        // set before start(), so no file can slip through.
        work->setHeld(true);
        int reported = 0;
        // The check for the file stands inside the report, because at the end of the run it would
        // hold anyway: what matters is that the file is there at the moment the item is called
        // done.
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &done) {
            QCOMPARE(int(done->_status), int(SyncFileItem::Succeeded));
            QVERIFY(QFileInfo::exists(env.folder.absolute(done->_file)));
            ++reported;
        });
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(items);
        // All 12 requests are out and all 12 placements are queued, though none has been done. If
        // a slot were freed only by placing, the count would stop at the number of slots and this
        // would time out.
        QTRY_VERIFY_WITH_TIMEOUT(env.getCount() == count && work->queuedTasks() == count, 10000);
        // Nothing has been reported so far, and the run has not ended: a download is not complete
        // while its file still waits to be placed.
        QCOMPARE(reported, 0);
        QCOMPARE(finished.count(), 0);

        // Lets the thread work through the queue, after which the reports and the end of the run
        // must follow by themselves.
        work->setHeld(false);
        QVERIFY(finished.wait(10000));
        QVERIFY(finished.first().first().toBool());
        QCOMPARE(reported, count);
        QCOMPARE(work->unfinished(), 0);
    }

    // Thousands of small files a second do not each report their progress; yet the totals end
    // exact, and nothing is still counted as in transfer at the end.
    void progressCoalesced()
    {
        // Feeds a ProgressInfo as a user of the signals would. The sizes grow from 500 to 790
        // bytes, 19350 in all, so a file left out or counted twice changes the sum.
        Env env;
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        SyncFileItemVector items;
        ProgressInfo info;
        for (int i = 0; i < 30; ++i) {
            const QString path = QStringLiteral("dir/p%1.bin").arg(i);
            const QByteArray body = pattern(500 + 10 * i);
            env.server.on("GET", kDavPrefix + path, fileResponse(body));
            items.append(env.item(path, quint64(body.size())));
            // The totals are fixed before the run; progress and completion are then measured
            // against them.
            info.adjustTotalsForFile(*items.last());
        }
        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        int reports = 0;
        QObject::connect(&propagator, &VerdanePropagator::progress, [&](const SyncFileItem &item, quint64 bytes) {
            ++reports;
            // Progress beyond the item's own size would push the sum above the total.
            QVERIFY(bytes <= item._size);
            info.setProgressItem(item, bytes);
        });
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &done) {
            QCOMPARE(int(done->_status), int(SyncFileItem::Succeeded));
            // Completion counts the item's full size, so the total is exact even for a file that
            // never reported progress.
            info.setProgressComplete(*done);
        });
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(items);
        QVERIFY(finished.wait(20000));
        QVERIFY(finished.first().first().toBool());
        // Fewer reports than files proves that they were merged: with one report per file there
        // would be at least 30.
        QVERIFY2(reports < items.size(), qPrintable(QString::number(reports)));
        QCOMPARE(info.completedFiles(), info.totalFiles());
        QCOMPARE(info.completedSize(), info.totalSize());
        QCOMPARE(info.totalFiles(), quint64(items.size()));
    }

    // A run killed after it made a temporary but before it recorded it leaves a partial file
    // that no record names; the next download of the path, under another name, removes it once
    // the file is complete. Nothing else is touched.
    void staleTemporariesRemoved()
    {
        Env env;
        const QByteArray body = pattern(3000);
        env.server.on("GET", kDavPrefix + QStringLiteral("dir/a.bin"), fileResponse(body));
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        // Both match what createDownloadTmpFileName() could have made for "a.bin": one to eight
        // lower-case hexadecimal digits after the ".~".
        const QStringList stale { QStringLiteral("dir/.a.bin.~1234"), QStringLiteral("dir/.a.bin.~ffffffff") };
        // Each differs from a temporary of "dir/a.bin" in one point: no hexadecimal digits, nine
        // digits, another file's name twice, another folder, no digits at all, a capital letter.
        // Deleting any of them would be deleting something that may belong to the user or to
        // another download.
        const QStringList kept { QStringLiteral("dir/.a.bin.~zz"), QStringLiteral("dir/.a.bin.~123456789"),
            QStringLiteral("dir/.a.bin.x.~12"), QStringLiteral("dir/.b.bin.~12"), QStringLiteral(".a.bin.~12"),
            QStringLiteral("dir/.a.bin.~"), QStringLiteral("dir/.A.bin.~12") };
        for (const QString &name : stale + kept)
            QVERIFY(env.folder.createFile(name, "partial"));
        // The link is named like a leftover of "a.bin", but a download writes plain files. Neither
        // the link nor the file it points to may be removed.
        QVERIFY(env.folder.createFile(QStringLiteral("outside.txt"), "keep me"));
        QVERIFY(
            env.folder.symlink(env.folder.absolute(QStringLiteral("outside.txt")), QStringLiteral("dir/.a.bin.~abc")));

        // The stale names are gone only after this download has succeeded, and its own temporary,
        // under yet another name, became the file.
        const Env::Result result = env.run(env.item(QStringLiteral("dir/a.bin"), quint64(body.size())));
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.folder.read(QStringLiteral("dir/a.bin")), body);
        for (const QString &name : stale)
            QVERIFY2(!env.folder.exists(name), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(env.folder.exists(name), qPrintable(name));
        QVERIFY(QFileInfo(env.folder.absolute(QStringLiteral("dir/.a.bin.~abc"))).isSymLink());
        QCOMPARE(env.folder.read(QStringLiteral("outside.txt")), QByteArray("keep me"));
    }

    // Through the run's index a folder is read once, however many of its files complete, and
    // each file still loses exactly its own stale temporaries.
    void staleTemporariesThroughIndex()
    {
        // Calls the clean-up directly with one index for several files. The return value is the
        // number of files removed.
        QTemporaryDir dir;
        const QStringList names { QStringLiteral(".a.bin.~12"), QStringLiteral(".a.bin.x.~12"),
            QStringLiteral(".b.bin.~ab"), QStringLiteral(".b.bin.~zz"), QStringLiteral("c.bin") };
        for (const QString &name : names)
            QVERIFY(TestUtils::writeFile(dir.filePath(name), "partial"));
        DownloadTmpFileIndex index;
        // The first call reads the folder into the index. ".a.bin.x.~12" begins like a temporary
        // of "a.bin" but belongs to "a.bin.x", which is why the next lines look for both.
        QCOMPARE(removeStaleDownloadTmpFiles(dir.path(), QStringLiteral("a.bin"), QString(), &index), 1);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral(".a.bin.~12"))));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral(".a.bin.x.~12"))));
        QCOMPARE(removeStaleDownloadTmpFiles(dir.path(), QStringLiteral("b.bin"), QString(), &index), 1);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral(".b.bin.~ab"))));
        // The file kept by the first call is now asked for under its proper name and goes. It must
        // have stayed in the index until then.
        QCOMPARE(removeStaleDownloadTmpFiles(dir.path(), QStringLiteral("a.bin.x"), QString(), &index), 1);
        for (const QString &name : { QStringLiteral(".b.bin.~zz"), QStringLiteral("c.bin") })
            QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
        // Three calls, one folder read.
        QCOMPARE(index.folderCount(), 1);
        // A name handed out once is not handed out again.
        QVERIFY(index.take(QDir::cleanPath(dir.path()), QStringLiteral(".a.bin.~")).isEmpty());
    }

    // Once a folder's temporaries are gone, the files after it are answered without a look; the
    // answer must not reach another folder, nor the same folder of another sync folder.
    void staleTemporariesAfterAFolderEmptied()
    {
        QTemporaryDir dir;
        const QString other = dir.filePath(QStringLiteral("other"));
        // Names chosen to be confused: "dx" begins with "d", ".d.~3" is the temporary of a file
        // called like the folder "d", and "other/d" is the same relative folder under another
        // root.
        const QStringList names { QStringLiteral("root/d/.a.bin.~1"), QStringLiteral("root/dx/.a.bin.~2"),
            QStringLiteral("root/.d.~3"), QStringLiteral("other/d/.a.bin.~4") };
        for (const QString &name : names) {
            QVERIFY(QDir(dir.path()).mkpath(QFileInfo(dir.filePath(name)).path()));
            QVERIFY(TestUtils::writeFile(dir.filePath(name), "partial"));
        }
        const QString root = dir.filePath(QStringLiteral("root"));
        DownloadTmpFileIndex index;
        // Removes the one leftover in "root/d", so the index now knows that folder to be empty.
        QCOMPARE(removeStaleDownloadTmpFiles(root, QStringLiteral("d/a.bin"), QString(), &index), 1);
        // Answered from that knowledge: zero removed, and below still one folder read.
        QCOMPARE(removeStaleDownloadTmpFiles(root, QStringLiteral("d/b.bin"), QString(), &index), 0);
        QCOMPARE(index.folderCount(), 1);
        // The same relative path as before under another root. An index that kept only relative
        // paths would answer zero here and leave the file.
        QCOMPARE(removeStaleDownloadTmpFiles(other, QStringLiteral("d/a.bin"), QString(), &index), 1);
        // A comparison by the beginning of the path would take "dx" for "d" and skip it.
        QCOMPARE(removeStaleDownloadTmpFiles(root, QStringLiteral("dx/a.bin"), QString(), &index), 1);
        // Here "d" is a file at the top, so its folder is the root itself, which has not been read
        // so far.
        QCOMPARE(removeStaleDownloadTmpFiles(root, QStringLiteral("d"), QString(), &index), 1);
        for (const QString &name : names)
            QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
    }

    // The disk fills in the middle of the body: the write comes up short without an error of its
    // own, and the item must still say what happened, and where. A file-size limit stands in for
    // the full disk.
    void diskFillsDuringDownload()
    {
        // A body of 2 MiB against a limit a little above 1 MiB, so the failure comes in the
        // middle, when a good part has already been written.
        Env env;
        const QByteArray body = pattern(2 * 1024 * 1024);
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), fileResponse(body));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), quint64(body.size()));

        struct rlimit before;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored,
        // it lets the write fail with EFBIG instead, whose text is "File too large". The limit and
        // the handler are process-wide, so both are put back right after the run and before any
        // check can leave the function.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        // The odd 100 bytes make the limit fall inside a block: the write that crosses it succeeds
        // in part, and only the one after it returns an error.
        small.rlim_cur = 1024 * 1024 + 100;
        // Lowers the soft limit alone. The hard one stays as it was, so the old value can be set
        // again without privileges.
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const Env::Result result = env.run(item);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, oldHandler);

        QVERIFY(result.ranToEnd);
        QVERIFY(result.status != SyncFileItem::Succeeded);
        // The text must carry the system's reason and the place. A short write sets no error by
        // itself, and a message made at that point would say "Unknown error".
        QVERIFY2(!item->errorString().contains(QLatin1String("Unknown error")), qPrintable(item->errorString()));
        QVERIFY2(item->errorString().contains(QLatin1String("File too large")), qPrintable(item->errorString()));
        QVERIFY2(item->errorString().contains(env.folder.path()), qPrintable(item->errorString()));
        QVERIFY(!env.folder.exists(QStringLiteral("a.bin")));
    }

    // A new small file's body waits in memory until it is complete and checked: whatever goes
    // wrong leaves neither the file, nor a temporary, nor a resume record behind.
    // A new small file fetched without a job ends exactly as the job's fetch of it: the same
    // item status and text, file, temporaries and record, for clean answers and for every kind
    // the light path hands back to the job.
    void lightPathMatchesJob_data()
    {
        // The answer, whether the light path gives it up, and the end both must come to. When it
        // gives up, the job asks again, so the server sees two GETs for the file. The light path
        // keeps to answers it can settle on its own, among them a wrong checksum and an empty
        // body.
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<bool>("fallsBack");
        // -1: any failure (what the job makes of it is not the point here)
        QTest::addColumn<int>("expectedStatus");

        const QByteArray body = pattern(10000);
        HttpResponse clean = fileResponse(body);
        QTest::newRow("200") << clean << false << int(SyncFileItem::Succeeded);
        HttpResponse withSum = fileResponse(body);
        withSum.header("Velk-Checksum", sha1Header(body));
        QTest::newRow("200 with checksum") << withSum << false << int(SyncFileItem::Succeeded);
        HttpResponse badSum = fileResponse(body);
        badSum.header("Velk-Checksum", "SHA1:0123456789012345678901234567890123456789");
        // The body arrived whole, so asking again would tell nothing new: the light path reports
        // the mismatch itself.
        QTest::newRow("checksum mismatch") << badSum << false << int(SyncFileItem::SoftFailure);
        HttpResponse conflict = fileResponse(body);
        conflict.header("Velk-Conflict", "1").header("Velk-ConflictBaseFileId", "id1");
        QTest::newRow("conflict headers") << conflict << false << int(SyncFileItem::Succeeded);
        QTest::newRow("empty body") << fileResponse(QByteArray()) << false << int(SyncFileItem::ItemFailure);
        // No etag, and here the light path leaves it to the job to find the words for the failure.
        QTest::newRow("no etag") << fileResponse(body, QByteArray()) << true << int(SyncFileItem::ItemFailure);
        QTest::newRow("404") << HttpResponse::withStatus(404, "gone") << true << int(SyncFileItem::SoftFailure);
        QTest::newRow("401") << HttpResponse::withStatus(401) << true << -1;
        QTest::newRow("503") << HttpResponse::withStatus(503) << true << int(SyncFileItem::FatalFailure);
        HttpResponse shortBody = HttpResponse::ok(body.left(9000));
        // Announces 10000 bytes, sends 9000 and closes the connection, so that the client sees the
        // end of the stream instead of waiting for the rest.
        shortBody.header("ETag", "\"e1\"").header("Content-Length", "10000");
        shortBody.closeConnection = true;
        QTest::newRow("short body") << shortBody << true << -1;
        HttpResponse range = fileResponse(body);
        // A 200 with a Content-Range is unusual but harmless: the range covers the whole file. The
        // light path does not judge it, the job accepts it.
        range.header("Content-Range", "bytes 0-9999/10000");
        QTest::newRow("content range") << range << true << int(SyncFileItem::Succeeded);
        // 3 MiB, for an item announced with 10000 bytes: more than the light path takes into
        // memory.
        HttpResponse grown = fileResponse(pattern(3 * 1024 * 1024));
        QTest::newRow("grew past the limit") << grown << true << int(SyncFileItem::SoftFailure);
        // The target is given as a path without a host, as the server's port is not known when the
        // row is made.
        QTest::newRow("redirect") << HttpResponse::redirect(QByteArray("/sub/remote.php/webdav/moved.bin")) << true
                                  << int(SyncFileItem::Succeeded);
    }

    // Runs each answer twice, by the job and by the light path, and compares everything the two
    // left. The job's result is the measure: it is checked against the expected status first, then
    // the light one against the job's.
    void lightPathMatchesJob()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(bool, fallsBack);
        QFETCH(int, expectedStatus);

        const LoopbackDownload job = LoopbackDownload::run(answer, false);
        const LoopbackDownload light = LoopbackDownload::run(answer, true);
        QVERIFY(job.result.ranToEnd);
        QVERIFY(light.result.ranToEnd);
        if (expectedStatus != -1)
            QCOMPARE(int(job.result.status), expectedStatus);
        else
            QVERIFY(job.result.status != SyncFileItem::Succeeded && job.result.status != SyncFileItem::Unset);
        // One request for the job and, for the light path, a second one exactly when it falls
        // back. This count is what proves that the intended way was taken.
        QCOMPARE(job.gets, 1);
        QCOMPARE(light.gets, fallsBack ? 2 : 1);

        QCOMPARE(int(light.result.status), int(job.result.status));
        // The texts can be compared because run() has replaced the server's address, port
        // included, by a fixed word.
        QCOMPARE(light.result.error, job.result.error);
        QCOMPARE(light.result.anotherSyncNeeded, job.result.anotherSyncNeeded);
        QCOMPARE(light.result.httpErrorCode, job.result.httpErrorCode);
        QCOMPARE(light.result.checksumHeader, job.result.checksumHeader);
        QCOMPARE(light.fileExists, job.fileExists);
        QCOMPARE(light.content, job.content);
        QVERIFY(!job.temporariesLeft);
        QVERIFY(!light.temporariesLeft);
        QCOMPARE(light.record.isValid(), job.record.isValid());
        QCOMPARE(light.record._etag, job.record._etag);
        QCOMPARE(light.record._fileSize, job.record._fileSize);
        QCOMPARE(light.record._modtime, job.record._modtime);
        QCOMPARE(light.record._checksumHeader, job.record._checksumHeader);
        // There is a record if and only if the download succeeded.
        QCOMPARE(job.record.isValid(), job.result.status == SyncFileItem::Succeeded);
    }

    // Small downloads past the limit of jobs in flight wait at the transfer thread, so that one
    // ending lets the next go out at once; the server still never sees more connections than
    // jobs run in parallel (one, when parallel requests are off), and every file arrives whole.
    void smallDownloadsQueueForConnections_data()
    {
        QTest::addColumn<bool>("parallel");
        QTest::addColumn<int>("expectedPeakJobs");
        QTest::addColumn<int>("maxConnections");
        // Both bounds come from the constants of the code under test, so they follow when those
        // change. Several jobs share one connection, hence more jobs than connections.
        QTest::newRow("parallel") << true << VerdanePropagator::kJobsPerSharedSlot * CurlMulti::sharedSlots()
                                  << CurlMulti::sharedSlots();
        // With parallel requests off there is one job at a time, and so one connection is enough.
        QTest::newRow("one at a time") << false << 1 << 1;
    }

    void smallDownloadsQueueForConnections()
    {
        QFETCH(bool, parallel);
        QFETCH(int, expectedPeakJobs);
        QFETCH(int, maxConnections);
        LocalHttpServer server;
        QVERIFY(server.start());
        Env env(loopbackAccount(server));
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        // More than may be in flight at once, so that the bound shows.
        const int count = VerdanePropagator::kJobsPerSharedSlot * CurlMulti::sharedSlots() + 12;
        SyncFileItemVector items;
        QHash<QString, QByteArray> bodies;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("dir/q%1.bin").arg(i);
            const QByteArray body = pattern(500 + i, char('a' + i % 20));
            bodies.insert(path, body);
            HttpResponse answer = fileResponse(body, "\"q" + QByteArray::number(i) + "\"");
            answer.delayMs = 50; // the jobs pile up before the first answer
            server.on("GET", kDavPrefix + path, answer);
            items.append(env.item(path, quint64(body.size()), "q" + QByteArray::number(i)));
        }

        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        SyncOptions options;
        // Must be set before start(), when the propagator decides how many jobs it may run.
        options._parallelNetworkJobs = parallel;
        propagator.setSyncOptions(options);
        int peakJobs = 0;
        QTimer sampler;
        // Looks at the number of active jobs every millisecond from the event loop of the test.
        // The 50 ms delay of each answer keeps the jobs waiting long enough for the peak to be
        // seen.
        QObject::connect(
            &sampler, &QTimer::timeout, [&] { peakJobs = qMax(peakJobs, int(propagator._activeJobList.count())); });
        sampler.start(1);
        QHash<QString, SyncFileItem::Status> reported;
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted,
            [&](const SyncFileItemPtr &done) { reported.insert(done->_file, done->_status); });
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(items);
        QVERIFY(finished.wait(30000));
        QVERIFY(finished.first().first().toBool());

        // An exact comparison: fewer jobs would mean that downloads wait for no reason, more that
        // the bound is not kept.
        QCOMPARE(peakJobs, expectedPeakJobs);
        // An upper bound only, because the server sees fewer connections when they are reused
        // quickly.
        QVERIFY2(server.connectionCount() <= maxConnections, qPrintable(QString::number(server.connectionCount())));
        QCOMPARE(reported.size(), count);
        for (auto it = bodies.cbegin(); it != bodies.cend(); ++it) {
            QCOMPARE(int(reported.value(it.key())), int(SyncFileItem::Succeeded));
            // Each body differs in length and seed, so an answer delivered to the wrong download
            // would be noticed.
            QCOMPARE(env.folder.read(it.key()), it.value());
        }
        QVERIFY(env.temporaries().isEmpty());
    }

    // An abort while the light fetch waits for the server ends the run at once, as with the job:
    // the same status and text, no file, no record, and nothing arrives afterwards.
    void abortDuringLightPath()
    {
        // One aborted run by either way. A default Result, with ranToEnd false, stands for every
        // failure inside, so the checks below catch a server that did not start as well as a file
        // that appeared.
        auto run = [](bool light) {
            PropagateDownloadFile::setMemoryGetEnabled(light);
            LocalHttpServer server;
            if (!server.start())
                return Env::Result();
            server.on("GET", kDavPrefix + QStringLiteral("a.bin"), HttpResponse::silence());
            Env env(loopbackAccount(server));
            const Env::Result result = env.run(env.item(QStringLiteral("a.bin"), 100), [&](VerdanePropagator &p) {
                QElapsedTimer waited;
                waited.start();
                // Waits until the request has reached the server, so that the abort meets a fetch
                // in progress and not one still queued. qWait() keeps the event loop running,
                // without which nothing would be sent. After 10 seconds it aborts anyway.
                while (server.requests().isEmpty() && waited.elapsed() < 10000)
                    QTest::qWait(5);
                p.abort();
            });
            // Time for a late answer to do harm after the end of the run, before the folder is
            // looked at.
            QTest::qWait(50);
            PropagateDownloadFile::setMemoryGetEnabled(true);
            return env.folder.exists(QStringLiteral("a.bin")) ? Env::Result() : result;
        };
        const Env::Result job = run(false);
        const Env::Result light = run(true);
        QVERIFY(job.ranToEnd);
        QVERIFY(light.ranToEnd);
        QVERIFY(job.status != SyncFileItem::Unset && job.status != SyncFileItem::Succeeded);
        QCOMPARE(int(light.status), int(job.status));
        QCOMPARE(light.error, job.error);
    }

    // The same kinds of failure as in failedReplies_data(), but for a file that does not exist
    // yet. There a short body leaves a temporary and a resume record; here it must leave neither,
    // whatever the row.
    void newSmallFileFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<bool>("anotherSync");

        const QByteArray full = pattern(10000);
        // Ten bytes short of the announced 10000. Another sync is asked for, as a new attempt may
        // well succeed.
        QTest::newRow("short body") << 200 << QByteArray("10000") << full.left(9990) << QByteArray()
                                    << int(SyncFileItem::SoftFailure)
                                    << QStringLiteral("The file could not be downloaded completely.") << true;
        // The size in the message is the item's: 10000 / 1024 is 9.77, shown as 9.8 KB. No further
        // sync is asked for.
        QTest::newRow("empty body") << 200 << QByteArray("0") << QByteArray() << QByteArray()
                                    << int(SyncFileItem::ItemFailure)
                                    << QStringLiteral("The downloaded file is empty despite that the server announced "
                                                      "it should have been 9.8 KB.")
                                    << false;
        QTest::newRow("checksum mismatch")
            << 200 << QByteArray("10000") << full << QByteArray("SHA1:0123456789012345678901234567890123456789")
            << int(SyncFileItem::SoftFailure) << QString() << true;
        // A second checksum type, so that the check does not hold for SHA1 alone.
        QTest::newRow("adler32 mismatch") << 200 << QByteArray("10000") << full << QByteArray("Adler32:0badbad0")
                                          << int(SyncFileItem::SoftFailure) << QString() << true;
        QTest::newRow("404") << 404 << QByteArray() << QByteArray("gone") << QByteArray()
                             << int(SyncFileItem::SoftFailure) << QStringLiteral("File was deleted from server")
                             << false;
        // The reply is complete and consistent in itself, but 3 MiB instead of the 10000 bytes
        // discovered. It is refused as changed, and another sync is asked for to discover the new
        // version.
        const QByteArray grown = pattern(3 * 1024 * 1024);
        QTest::newRow("grew on the server")
            << 200 << QByteArray::number(grown.size()) << grown << QByteArray() << int(SyncFileItem::SoftFailure)
            << QStringLiteral("The file changed on the server during the download") << true;
    }

    void newSmallFileFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, checksum);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedError);
        QFETCH(bool, anotherSync);

        Env env;
        // Uses the fake account and its access manager, not a real connection as
        // lightPathMatchesJob() does.
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), failedReply(status, body, contentLength, checksum));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 10000);

        const Env::Result result = env.run(item);
        QVERIFY(result.ranToEnd);
        QCOMPARE(int(result.status), expectedStatus);
        if (!expectedError.isEmpty())
            QCOMPARE(result.error, expectedError);
        QCOMPARE(result.anotherSyncNeeded, anotherSync);
        QVERIFY(!env.folder.exists(QStringLiteral("a.bin")));
        QVERIFY(env.temporaries().isEmpty());
        // A resume record without a temporary would be of no use, and the body was never on disk.
        QVERIFY(!env.journal->getDownloadInfo(item->_file)._valid);
        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(item->_file, &record));
        QVERIFY(!record.isValid());
    }

    // A body held in memory takes its place whole, with its time, write permission and inode
    // told as the file has them, whether through a file without a name or a named temporary;
    // a file that took the name meanwhile is never replaced; no temporary stays.
    void placedFromMemory_data()
    {
        QTest::addColumn<bool>("unnamed");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("existing");
        // Both ways of writing are combined with three situations, six rows in all. The last one
        // of each way has a file already at the target.
        for (bool unnamed : { true, false }) {
            const char *way = unnamed ? "unnamed file" : "named temporary";
            QTest::addRow("%s", way) << unnamed << false << false;
            QTest::addRow("%s, read-only", way) << unnamed << true << false;
            QTest::addRow("%s, target appeared", way) << unnamed << false << true;
        }
    }

    void placedFromMemory()
    {
        QFETCH(bool, unnamed);
        QFETCH(bool, readOnly);
        QFETCH(bool, existing);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("f.bin"));
        if (existing)
            QVERIFY(TestUtils::writeFile(target, "old"));
        // A time in the past, so that it cannot be mistaken for the time at which the file was
        // written.
        const time_t modtime = 1600000000;
        // A static switch, hence the reset further down. Where it is off, the body goes through a
        // hidden temporary with a name.
        DownloadFileWork::setUnnamedFilesEnabled(unnamed);
        // Empty until the callback has run, which tells a missing answer from one whose values are
        // all zero.
        std::optional<DownloadFileWork::NewFileResult> got;
        {
            DownloadFileWork work;
            QObject context;
            work.finishNewFileFromMemory("body", target, modtime, readOnly, &context,
                [&](const DownloadFileWork::NewFileResult &result) { got = result; });
            // The work is done on another thread and the answer comes through the event loop, so
            // the test must keep that running while it waits.
            QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        }
        DownloadFileWork::setUnnamedFilesEnabled(true);

        // Hidden entries are listed too, so a temporary left behind would appear next to "f.bin".
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("f.bin") });
        QVERIFY(!got->writeFailed);
        if (existing) {
            // A rename would silently replace what stands at the target. The result must say that
            // the file was not placed and why, and the old content must remain.
            QVERIFY(!got->renamed);
            QVERIFY(got->targetExists);
            QCOMPARE(TestUtils::readFile(target), QByteArray("old"));
            return;
        }
        QVERIFY(got->renamed);
        QVERIFY(got->haveStat);
        QCOMPARE(TestUtils::readFile(target), QByteArray("body"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The values in the result go into the journal without a second look at the file, so they
        // are compared with what stat() says about the file in its place.
        QCOMPARE(got->modtime, qint64(modtime));
        QCOMPARE(qint64(st.st_mtime), qint64(modtime));
        QCOMPARE(got->inode, quint64(st.st_ino));
        // The four bytes of "body".
        QCOMPARE(got->size, quint64(4));
        // A read-only file must end without the owner's write permission, even though its content
        // had to be written first.
        QCOMPARE(bool(st.st_mode & S_IWUSR), !readOnly);
    }

    // The body held in memory meets a full disk when it is written out: the item fails with the
    // reason, and no partial file stays, under the real name or a hidden one.
    void newSmallFileDiskFull()
    {
        // A body of 100000 bytes for a new file. The limit must lie between two sizes: above the
        // journal's files, which the run writes as well, and below the body.
        Env env;
        const QByteArray body = pattern(100 * 1000);
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), fileResponse(body));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), quint64(body.size()));
        // The journal must stay writable below the limit.
        QVERIFY(env.journal->commit(QStringLiteral("open"), true));
        // The largest of the three files the database may consist of, as the limit applies to each
        // file and not to their sum. A file that does not exist counts as 0.
        qint64 journalBytes = 0;
        for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") })
            journalBytes = qMax(journalBytes, QFileInfo(env.journal->databaseFilePath() + suffix).size());
        // 8 KiB of room for what the journal writes during the run. With a largest file of 32768
        // bytes the limit would be 40960, well below the 100000 of the body.
        const qint64 limit = journalBytes + 8 * 1024;
        if (limit >= body.size())
            QSKIP(qPrintable(QStringLiteral("the journal (%1 bytes) is too large for a file size limit below the body")
                                 .arg(journalBytes)));

        struct rlimit before;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // As in diskFillsDuringDownload(): ignoring the signal turns a write past the limit into
        // an error instead of the end of the process.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = rlim_t(limit);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const Env::Result result = env.run(item);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, oldHandler);

        QVERIFY(result.ranToEnd);
        QCOMPARE(int(result.status), int(SyncFileItem::ItemFailure));
        QVERIFY2(result.error.contains(QLatin1String("File too large")), qPrintable(result.error));
        // The message names the folder although the write began from memory, so that the user can
        // tell which disk is meant.
        QVERIFY2(result.error.contains(env.folder.path()), qPrintable(result.error));
        QVERIFY(!env.folder.exists(QStringLiteral("a.bin")));
        QVERIFY(env.temporaries().isEmpty());
    }

    // A disk of a given capacity, filled by what the downloads write: one look at it serves
    // several small downloads, yet no download is admitted that the disk could not hold, and
    // those refused are reported as such.
    void freeSpaceLooksShared_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<qint64>("reserve");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("fitting");
        QTest::addColumn<int>("maxLooks");
        // 60 files of 4000 bytes are 240000 bytes on a disk of 100 million: all fit, and four
        // looks must be enough for all of them.
        QTest::newRow("plenty") << qint64(100 * 1000 * 1000) << qint64(100 * 1000) << 60 << 60 << 4;
        // Seven files take 28000 of the 30000 bytes and an eighth would need 32000, so seven fit.
        // With little room left a look may be needed for each download, hence up to ten.
        QTest::newRow("fills up") << qint64(30000) << qint64(8000) << 10 << 7 << 10;
        // The same disk with a reserve of 0. The number of files that fit stays the same, since
        // the bound that counts is the capacity.
        QTest::newRow("no reserve") << qint64(30000) << qint64(0) << 10 << 7 << 10;
    }

    void freeSpaceLooksShared()
    {
        QFETCH(qint64, capacity);
        QFETCH(qint64, reserve);
        QFETCH(int, files);
        QFETCH(int, fitting);
        QFETCH(int, maxLooks);
        Env env;
        QVERIFY(env.folder.mkdir(QStringLiteral("dir")));
        SyncFileItemVector items;
        for (int i = 0; i < files; ++i) {
            const QString path = QStringLiteral("dir/f%1.bin").arg(i);
            const QByteArray body = pattern(4000, char('a' + i % 20));
            env.server.on("GET", kDavPrefix + path, fileResponse(body, "\"e" + QByteArray::number(i) + "\""));
            items.append(env.item(path, quint64(body.size())));
        }
        const QString dir = env.folder.absolute(QStringLiteral("dir"));
        // Adds up what the folder holds now, temporaries included. It refers to dir and items, so
        // both must outlive every call, and the propagator calls it through the probe during the
        // run.
        auto used = [&dir, &items] {
            qint64 bytes = 0;
            QSet<QString> seen;
            const auto entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
            for (const QFileInfo &entry : entries) {
                const QString name = entry.fileName();
                // Gives a temporary the name of its file. For ".f3.bin.~1a" the ".~" stands at 7,
                // so 6 characters from position 1 are taken, which is "f3.bin".
                const QString file
                    = name.startsWith(QLatin1Char('.')) ? name.mid(1, name.indexOf(QLatin1String(".~")) - 1) : name;
                // Renamed while listed, a file can show under both names: it fills the disk once.
                if (!seen.contains(file))
                    bytes += entry.size();
                seen.insert(file);
            }
            // The file work thread renames while the folder is listed: a file the listing
            // missed under both its names is looked at under its own.
            for (const SyncFileItemPtr &item : items) {
                const QString name = QFileInfo(item->_file).fileName();
                const QFileInfo target(dir + QLatin1Char('/') + name);
                if (!seen.contains(name) && target.exists())
                    bytes += target.size();
            }
            return bytes;
        };
        int looks = 0;
        qint64 mostUsed = 0;
        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        // Takes the place of the real query and counts how often it is asked. The space left is
        // the capacity less what the folder holds, so the disk fills up as the downloads write.
        propagator.setFreeSpaceProbe([&] {
            ++looks;
            return capacity - used();
        });
        propagator.setDiskSpaceRecheck(reserve, 60000);
        int succeeded = 0;
        int refused = 0;
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &done) {
            // Measured at every report and not just at the end, to catch a moment at which the
            // disk was overfull.
            mostUsed = qMax(mostUsed, used());
            if (done->_status == SyncFileItem::Succeeded)
                ++succeeded;
            else if (done->_status == SyncFileItem::DetailFailure
                && done->errorString()
                    == QLatin1String("The download would reduce free local disk space below the limit"))
                ++refused;
        });
        // One signal is expected for each refused file, so that the user is told about every one.
        QSignalSpy insufficient(&propagator, &VerdanePropagator::insufficientLocalStorage);
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(items);
        QVERIFY(finished.wait(20000));

        // A look taken while the file work thread writes counts those bytes twice (never not at
        // all), so on a busy machine one file that would have fit can be refused: never more
        // files than fit, and every refusal reported.
        QVERIFY2(succeeded <= fitting && succeeded >= fitting - 1, qPrintable(QString::number(succeeded)));
        QCOMPARE(refused, files - succeeded);
        QCOMPARE(insufficient.count(), files - succeeded);
        // The main promise: at no report, and not at the end, do the files take more than the disk
        // holds.
        QVERIFY2(used() <= capacity && mostUsed <= capacity, qPrintable(QString::number(mostUsed)));
        QVERIFY2(looks <= maxLooks, qPrintable(QString::number(looks)));
        QVERIFY(env.temporaries().isEmpty());
    }

    // A shortened temporary name can be another long-named file's: none is removed then.
    void staleTemporariesOfShortenedNamesKept()
    {
        // The name has 250 characters and its temporary keeps the first 242. Any other file whose
        // name begins with the same 242 characters would have temporaries that look alike, so a
        // match proves nothing about whose it is.
        QTemporaryDir dir;
        const QString name = QString(250, QLatin1Char('n'));
        const QString tmp = QLatin1Char('.') + QString(242, QLatin1Char('n')) + QStringLiteral(".~12");
        QVERIFY(TestUtils::writeFile(dir.filePath(tmp), "partial"));
        QCOMPARE(removeStaleDownloadTmpFiles(dir.path(), name, QString()), 0);
        QVERIFY(QFile::exists(dir.filePath(tmp)));
        // A path that would lead outside the folder is never looked into.
        QCOMPARE(removeStaleDownloadTmpFiles(
                     dir.path() + QStringLiteral("/sub"), QStringLiteral("../") + tmp.mid(1, 242), QString()),
            0);
    }

    void resumeFromRecord()
    {
        Env env;
        const QByteArray body = pattern(10000);
        // Puts 4000 of the 10000 bytes on disk and a record with the item's etag, which is what
        // makes the run resume.
        const QString tmp = env.prepareResume(QStringLiteral("a.bin"), body.left(4000), "e1");
        QVERIFY(!tmp.isEmpty());
        HttpResponse r = HttpResponse::withStatus(206, body.mid(4000));
        r.header("ETag", "\"e1\"").header("Content-Range", "bytes 4000-9999/10000");
        r.header("Content-Length", "6000");
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), r);

        const Env::Result result = env.run(env.item(QStringLiteral("a.bin"), 10000));
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        // The offset in the request comes from the size of the temporary. Its 4000 bytes plus the
        // 6000 received give the whole file.
        QCOMPARE(env.server.lastRequest().header("Range"), QByteArray("bytes=4000-"));
        QCOMPARE(env.folder.read(QStringLiteral("a.bin")), body);
        QVERIFY(!env.folder.exists(tmp));
    }

    // The content checksum recorded for a download is the one of the file on disk, however the
    // body arrived.
    void recordedChecksum_data()
    {
        // partial is the number of bytes already on disk, with 0 for a fresh download;
        // transmission is the checksum the server sends. In every row the record must end up with
        // the SHA1 of the whole file, even where the server sent an MD5 or nothing.
        QTest::addColumn<int>("partial");
        QTest::addColumn<QByteArray>("transmission");
        QTest::addColumn<bool>("redirected");

        const QByteArray full = pattern(100000);
        const QByteArray md5 = "MD5:" + QCryptographicHash::hash(full, QCryptographicHash::Md5).toHex();
        QTest::newRow("plain") << 0 << QByteArray() << false;
        QTest::newRow("sha1 sent") << 0 << sha1Header(full) << false;
        QTest::newRow("md5 sent") << 0 << md5 << false;
        QTest::newRow("resumed") << 40000 << sha1Header(full) << false;
        QTest::newRow("resumed, md5 sent") << 40000 << md5 << false;
        QTest::newRow("redirected") << 0 << sha1Header(full) << true;
    }

    void recordedChecksum()
    {
        QFETCH(int, partial);
        QFETCH(QByteArray, transmission);
        QFETCH(bool, redirected);
        Env env;
        const QByteArray full = pattern(100000);
        if (partial)
            QVERIFY(!env.prepareResume(QStringLiteral("a.bin"), full.left(partial), "e1").isEmpty());
        // On a resume the server sends the rest from partial on, but a checksum header always
        // covers the whole file.
        HttpResponse r = partial ? HttpResponse::withStatus(206, full.mid(partial)) : fileResponse(full);
        if (partial)
            r.header("ETag", "\"e1\"")
                .header("Content-Range", "bytes " + QByteArray::number(partial) + "-99999/100000");
        if (!transmission.isEmpty())
            r.header("Velk-Checksum", transmission);
        // The checksum stands on the final reply and not on the redirect, so it must be taken from
        // the reply that brought the body.
        if (redirected) {
            env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"),
                HttpResponse::redirect(
                    QUrl(QStringLiteral("https://fake.example") + kDavPrefix + QStringLiteral("b"))));
            env.server.on("GET", kDavPrefix + QStringLiteral("b"), r);
        } else {
            env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), r);
        }

        const Env::Result result = env.run(env.item(QStringLiteral("a.bin"), 100000));
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.folder.read(QStringLiteral("a.bin")), full);
        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(QStringLiteral("a.bin"), &record));
        // When resuming, the sum cannot come from hashing the received part alone. It has to cover
        // the first 40000 bytes as well.
        QCOMPARE(record._checksumHeader, sha1Header(full));
        // The item reports the sum it was recorded with.
        QCOMPARE(result.checksumHeader, sha1Header(full));
    }

    // The whole file comes back instead of the rest: after a resume the server ignored (the file
    // is started over, not appended to), and after a record of an older version (never resumed).
    void wholeFileInsteadOfResume_data()
    {
        // rangeAsked is the difference between the rows: with a matching record the run asks for
        // the rest and gets everything, with an older etag it does not ask at all.
        QTest::addColumn<QByteArray>("recordEtag");
        QTest::addColumn<bool>("rangeAsked");
        QTest::newRow("range ignored by server") << QByteArray("e1") << true;
        QTest::newRow("record of an older version") << QByteArray("old") << false;
    }

    void wholeFileInsteadOfResume()
    {
        QFETCH(QByteArray, recordEtag);
        QFETCH(bool, rangeAsked);
        Env env;
        const QByteArray body = pattern(10000);
        // The partial consists of 'x', which pattern() never produces with its default seed. If
        // any old byte survived in the file, the comparison at the end would fail.
        const QString tmp = env.prepareResume(QStringLiteral("a.bin"), QByteArray(4000, 'x'), recordEtag);
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), fileResponse(body));

        const Env::Result result = env.run(env.item(QStringLiteral("a.bin"), 10000));
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.server.lastRequest().hasHeader("Range"), rangeAsked);
        QVERIFY(!env.folder.exists(tmp));
        QCOMPARE(env.folder.read(QStringLiteral("a.bin")), body);
    }

    // A complete temporary needs no request; but one whose bytes do not match the checksum known
    // from discovery must not take the file's place.
    void alreadyComplete_data()
    {
        // The temporary has the full 2000 bytes in both rows, so its size alone cannot tell a good
        // one from a damaged one.
        QTest::addColumn<bool>("corrupt");
        QTest::newRow("matching") << false;
        QTest::newRow("corrupt") << true;
    }

    void alreadyComplete()
    {
        QFETCH(bool, corrupt);
        Env env;
        const QByteArray body = pattern(2000);
        // Starts from the right content and changes a single byte to '#', which does not occur in
        // the pattern, so that it is certain to differ.
        QByteArray onDisk = body;
        if (corrupt)
            onDisk[100] = '#';
        const QString tmp = env.prepareResume(QStringLiteral("a.bin"), onDisk, "e1");
        QVERIFY(env.folder.createFile(QStringLiteral("a.bin"), "old local"));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 2000, "e1", INST_SYNC);
        // This is the sum the temporary is checked against. As no request is made, no reply could
        // bring one.
        item->setChecksumHeader(sha1Header(body));
        // Nine is the length of "old local". With size and time as discovered, the local file
        // counts as unchanged and may be replaced.
        item->setPreviousSize(9);
        item->setPreviousModtime(env.folder.modTime(QStringLiteral("a.bin")));

        const Env::Result result = env.run(item);
        // All bytes are there, so no request may go out, not even in the corrupt case: that ends
        // with an error and leaves a new download to the next sync.
        QCOMPARE(env.getCount(), 0);
        if (corrupt) {
            QCOMPARE(int(result.status), int(SyncFileItem::SoftFailure));
            QCOMPARE(env.folder.read(QStringLiteral("a.bin")), QByteArray("old local"));
            QVERIFY(result.anotherSyncNeeded);
        } else {
            QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
            QCOMPARE(env.folder.read(QStringLiteral("a.bin")), body);
            QVERIFY(!env.folder.exists(tmp));
        }
    }

    // Failed and incomplete replies: what the item reports, and whether the partial data and
    // the resume record survive for the next run.
    void failedReplies_data()
    {
        // All rows update an existing file, so the body goes to a temporary on disk and may
        // survive. tmpKept and recordValid are separate columns because the two do not always go
        // together.
        QTest::addColumn<int>("partial");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<bool>("tmpKept");
        QTest::addColumn<bool>("anotherSync");
        QTest::addColumn<bool>("recordValid");

        const QByteArray full = pattern(10000);
        // The server cannot serve the range asked for, so the partial is useless. Temporary and
        // record both go, and the next sync starts afresh.
        QTest::newRow("416 on resume") << 4000 << 416 << QByteArray() << QByteArray() << QByteArray()
                                       << int(SyncFileItem::SoftFailure) << QString() << false << true << false;
        QTest::newRow("404") << 0 << 404 << QByteArray() << QByteArray("gone") << QByteArray()
                             << int(SyncFileItem::SoftFailure) << QStringLiteral("File was deleted from server")
                             << false << false << false;
        // The server is unavailable, which says nothing against the bytes already fetched: they
        // stay, with their record, for a later run. The fatal status ends this run.
        QTest::newRow("503") << 4000 << 503 << QByteArray() << QByteArray() << QByteArray()
                             << int(SyncFileItem::FatalFailure) << QString() << true << false << true;
        // A locked file will be free again at some time, so the partial stays and another sync is
        // asked for.
        QTest::newRow("423") << 4000 << 423 << QByteArray() << QByteArray() << QByteArray() << int(SyncFileItem::Locked)
                             << QString() << true << true << true;
        // The 9990 bytes received are good as far as they go and are kept for a resume, unlike for
        // a new small file in newSmallFileFailures_data().
        QTest::newRow("short body") << 0 << 200 << QByteArray("10000") << full.left(9990) << QByteArray()
                                    << int(SyncFileItem::SoftFailure)
                                    << QStringLiteral("The file could not be downloaded completely.") << true << true
                                    << true;
        // A 206 with no content while 6000 bytes are missing: a resume would meet the same answer
        // each time, so the temporary is removed. Its record stays.
        QTest::newRow("empty length on resume")
            << 4000 << 206 << QByteArray("0") << QByteArray() << QByteArray() << int(SyncFileItem::SoftFailure)
            << QStringLiteral("Broken webserver returning empty content length for non-empty file on resume") << false
            << false << true;
        QTest::newRow("empty body") << 0 << 200 << QByteArray("0") << QByteArray() << QByteArray()
                                    << int(SyncFileItem::ItemFailure)
                                    << QStringLiteral("The downloaded file is empty despite that the server announced "
                                                      "it should have been 9.8 KB.")
                                    << false << false << false;
        // Every byte arrived but the content is wrong, so continuing from it makes no sense. The
        // temporary goes and another sync fetches the file again.
        QTest::newRow("checksum mismatch")
            << 0 << 200 << QByteArray("10000") << full << QByteArray("SHA1:0123456789012345678901234567890123456789")
            << int(SyncFileItem::SoftFailure) << QString() << false << true << false;
        QTest::newRow("md5 mismatch") << 0 << 200 << QByteArray("10000") << full
                                      << QByteArray("MD5:0123456789abcdef0123456789abcdef")
                                      << int(SyncFileItem::SoftFailure) << QString() << false << true << false;
        // Flips the lowest bit of byte 3000 of the rest, which is byte 7000 of the file. Length
        // and range are right, so only the checksum over the whole file can reveal it.
        QByteArray corruptRest = full.mid(4000);
        corruptRest[3000] = char(corruptRest[3000] ^ 1);
        QTest::newRow("corrupt resumed body") << 4000 << 206 << QByteArray("6000") << corruptRest << sha1Header(full)
                                              << int(SyncFileItem::SoftFailure) << QString() << false << true << true;
    }

    void failedReplies()
    {
        QFETCH(int, partial);
        QFETCH(int, status);
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, checksum);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedError);
        QFETCH(bool, tmpKept);
        QFETCH(bool, anotherSync);
        QFETCH(bool, recordValid);

        Env env;
        const QByteArray full = pattern(10000);
        QString tmp;
        // Rows with partial 0 have neither temporary nor record at the start, so whatever is found
        // afterwards was made by this run.
        if (partial)
            tmp = env.prepareResume(QStringLiteral("a.bin"), full.left(partial), "e1");
        env.server.on(
            "GET", kDavPrefix + QStringLiteral("a.bin"), failedReply(status, body, contentLength, checksum, partial));
        QVERIFY(env.folder.createFile(QStringLiteral("a.bin"), "local"));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 10000, "e1", INST_SYNC);
        // Five is the length of "local". If size or time differed from the file, the run could
        // stop for a local change and never reach the failure the row is about.
        item->setPreviousSize(5);
        item->setPreviousModtime(env.folder.modTime(QStringLiteral("a.bin")));

        const Env::Result result = env.run(item);
        QVERIFY(result.ranToEnd);
        QCOMPARE(int(result.status), expectedStatus);
        if (!expectedError.isEmpty())
            QCOMPARE(result.error, expectedError);
        QCOMPARE(result.anotherSyncNeeded, anotherSync);
        // Whatever the reply, the file the user already has must stay as it was.
        QCOMPARE(env.folder.read(QStringLiteral("a.bin")), QByteArray("local"));
        QCOMPARE(!env.temporaries().isEmpty(), tmpKept);
        // A record may outlive its removed temporary; the next run then just starts a new one. A
        // small download that breaks off gets its record only then.
        QCOMPARE(env.journal->getDownloadInfo(item->_file)._valid, recordValid);
        // The code reaches the item, so that later steps can tell a file missing on the server
        // from other failures.
        if (status == 404)
            QCOMPARE(item->_httpErrorCode, quint16(404));
    }

    // A redirect the request layer refuses (https to http) reaches the download as a 3xx reply
    // without an error; the partial temporary must not replace the file.
    void refusedRedirectKeepsTarget()
    {
        // Starts with a partial, because that is where the danger lies: a reply that has no error,
        // but no body either, must not make 4000 bytes pass for the whole file.
        Env env;
        const QByteArray full = pattern(10000);
        env.prepareResume(QStringLiteral("a.bin"), full.left(4000), "e1");
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"),
            HttpResponse::redirect(QUrl(QStringLiteral("http://fake.example/elsewhere"))));
        QVERIFY(env.folder.createFile(QStringLiteral("a.bin"), "local"));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 10000, "e1", INST_SYNC);
        item->setPreviousSize(5);
        item->setPreviousModtime(env.folder.modTime(QStringLiteral("a.bin")));

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::ItemFailure));
        QCOMPARE(env.folder.read(QStringLiteral("a.bin")), QByteArray("local"));
        // The partial is still good and stays for a resume.
        QCOMPARE(env.temporaries().size(), 1);
    }

    // A resumed body that is complete by its own length but short of the size in Content-Range
    // does not take the file's place.
    void incompleteByContentRange()
    {
        Env env;
        const QByteArray full = pattern(10000);
        env.prepareResume(QStringLiteral("a.bin"), full.left(4000), "e1");
        // The header promises bytes 4000 to 9999, but the body has 3000. With the 4000 on disk
        // that makes 7000 of 10000, which can be noticed only by comparing with the total behind
        // the slash.
        HttpResponse r = HttpResponse::withStatus(206, full.mid(4000, 3000));
        r.header("ETag", "\"e1\"").header("Content-Range", "bytes 4000-9999/10000");
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), r);

        const Env::Result result = env.run(env.item(QStringLiteral("a.bin"), 10000));
        QCOMPARE(int(result.status), int(SyncFileItem::SoftFailure));
        QVERIFY(!env.folder.exists(QStringLiteral("a.bin")));
        QVERIFY(result.anotherSyncNeeded);
    }

    void conflicts_data()
    {
        // The local file and the server's version are in conflict in every row. Whether a GET is
        // needed depends on what is known: equal content shown by a checksum needs none, while
        // without a checksum the file must be fetched to be compared.
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<bool>("withChecksum");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<int>("expectedGets");
        const QByteArray server = pattern(500);
        QTest::newRow("byte-equal") << server << false << int(SyncFileItem::Succeeded) << 1;
        QTest::newRow("byte-equal by checksum") << server << true << int(SyncFileItem::Succeeded) << 0;
        QTest::newRow("different") << QByteArray("my local edit") << false << int(SyncFileItem::Conflicted) << 1;
        // 500 bytes as on the server but with another seed, so that size alone does not tell the
        // two apart.
        QTest::newRow("different, checksum") << pattern(500, 'b') << true << int(SyncFileItem::Conflicted) << 1;
    }

    void conflicts()
    {
        QFETCH(QByteArray, local);
        QFETCH(bool, withChecksum);
        QFETCH(int, expectedStatus);
        QFETCH(int, expectedGets);

        Env env;
        const QByteArray server = pattern(500);
        env.server.on("GET", kDavPrefix + QStringLiteral("c.txt"), fileResponse(server));
        // The time given here is repeated as the item's previous time, so that the run does not
        // take the file for one changed since discovery.
        QVERIFY(env.folder.createFile(QStringLiteral("c.txt"), local, 1500000000));
        SyncFileItemPtr item = env.item(QStringLiteral("c.txt"), quint64(server.size()), "e1", INST_CONFLICT);
        item->setPreviousSize(quint64(local.size()));
        item->setPreviousModtime(1500000000);
        // The checksum stands for the server's version. Compared with the local file, it can
        // settle the conflict before anything is requested.
        if (withChecksum)
            item->setChecksumHeader(sha1Header(server));

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), expectedStatus);
        QCOMPARE(env.getCount(), expectedGets);
        // In all cases the server's version ends up under the name. What differs is whether the
        // local one had to be put aside first.
        QCOMPARE(env.folder.read(QStringLiteral("c.txt")), server);

        QStringList conflictFiles;
        const auto tree = env.folder.tree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (it.key().contains(QLatin1String("(conflicted copy")))
                conflictFiles.append(it.key());
        }
        if (expectedStatus == SyncFileItem::Conflicted) {
            // Exactly one copy, with the user's bytes unchanged: this is what keeps a local edit
            // from being lost.
            QCOMPARE(conflictFiles.size(), 1);
            QCOMPARE(env.folder.read(conflictFiles.first()), local);
        } else {
            QVERIFY(conflictFiles.isEmpty());
        }
        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(item->_file, &record));
        QVERIFY(record.isValid());
    }

    // The local file changes while the body is on its way: it is kept, and the run defers. The
    // same for a file the user makes at a new download's place: the download does not replace it.
    void localChangeDuringDownload_data()
    {
        QTest::addColumn<bool>("existed");
        QTest::newRow("changed file") << true;
        QTest::newRow("file made at a new file's place") << false;
    }

    void localChangeDuringDownload()
    {
        QFETCH(bool, existed);
        Env env;
        if (existed)
            QVERIFY(env.folder.createFile(QStringLiteral("a.txt"), "as discovered", 1500000000));
        const QString local = env.folder.absolute(QStringLiteral("a.txt"));
        // The handler writes the local file at the moment it answers, which is after the item was
        // made and before the body can be placed. A timer could not hit that gap reliably.
        env.server.on([](const HttpRequest &r) { return r.verb == "GET"; },
            [&](const HttpRequest &) {
                TestUtils::writeFile(local, "edited meanwhile by the user");
                return fileResponse("server content");
            });
        // 14 is the length of "server content", so the transfer itself is complete and the item
        // can fail for the local change alone.
        SyncFileItemPtr item = env.item(QStringLiteral("a.txt"), 14, "e1", existed ? INST_SYNC : INST_NEW);
        if (existed) {
            // The 13 bytes of "as discovered". The edit made by the handler has another size and
            // time, which is how the run notices it.
            item->setPreviousSize(13);
            item->setPreviousModtime(1500000000);
        }

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::SoftFailure));
        QCOMPARE(result.error, QStringLiteral("File has changed since discovery"));
        QVERIFY(result.anotherSyncNeeded);
        QCOMPARE(env.folder.read(QStringLiteral("a.txt")), QByteArray("edited meanwhile by the user"));
        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(item->_file, &record));
        // A record would claim that the server's version is in place and hide the user's edit from
        // the next sync.
        QVERIFY(!record.isValid());
    }

    // New files are put in place on the file work thread while other downloads go on: what
    // that thread finds (something made at the place since discovery) fails that item alone,
    // and what was made there stays.
    void fileWorkFailureOnItsItem_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("file made at its place") << false;
        QTest::newRow("folder made at its place") << true;
    }

    void fileWorkFailureOnItsItem()
    {
        QFETCH(bool, folder);
        Env env;
        const QStringList names { QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("c.bin") };
        SyncFileItemVector items;
        for (const QString &name : names) {
            // The seed is the first letter of the name, so the three files have different content.
            const QByteArray body = pattern(2000, name.at(0).toLatin1());
            env.server.on([name](const HttpRequest &r) { return r.verb == "GET" && r.url.path().endsWith(name); },
                [&env, name, body, folder](const HttpRequest &) {
                    if (name == QLatin1String("b.bin")) {
                        // Creating a file inside "b.bin" makes a folder of that name. It is not
                        // empty, so it could not give way without losing what is in it.
                        if (folder)
                            env.folder.createFile(QStringLiteral("b.bin/inside.txt"), "made meanwhile");
                        else
                            env.folder.createFile(QStringLiteral("b.bin"), "made meanwhile");
                    }
                    return fileResponse(body);
                });
            items.append(env.item(name, quint64(body.size())));
        }

        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        // Collected per file, since the reports come in no fixed order. Each keeps status and text
        // as they were at that time.
        QMap<QString, QPair<int, QString>> completed;
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &done) {
            completed.insert(done->_file, qMakePair(int(done->_status), done->errorString()));
        });
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(items);
        QVERIFY(finished.wait(20000));

        // All three are reported: one item's trouble neither stops the others nor swallows its own
        // report.
        QCOMPARE(completed.size(), 3);
        QCOMPARE(completed.value(QStringLiteral("b.bin")).first, int(SyncFileItem::SoftFailure));
        QCOMPARE(completed.value(QStringLiteral("b.bin")).second, QStringLiteral("File has changed since discovery"));
        QVERIFY(propagator._anotherSyncNeeded);
        const QString made = folder ? QStringLiteral("b.bin/inside.txt") : QStringLiteral("b.bin");
        QCOMPARE(env.folder.read(made), QByteArray("made meanwhile"));
        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(QStringLiteral("b.bin"), &record));
        QVERIFY(!record.isValid());
        // The neighbours must be complete in every way, with content and record.
        for (const QString &name : { QStringLiteral("a.bin"), QStringLiteral("c.bin") }) {
            QCOMPARE(completed.value(name).first, int(SyncFileItem::Succeeded));
            QCOMPARE(env.folder.read(name), pattern(2000, name.at(0).toLatin1()));
            QVERIFY(env.journal->getFileRecord(name, &record));
            QVERIFY(record.isValid());
        }
    }

    // An abort while the file work thread puts a download's file in place: the run ends only
    // once that task is back, and the file, already in place, keeps it and gets its record.
    void abortWhileFileWorkPending()
    {
        Env env;
        const QByteArray body = pattern(3000);
        // Made before the handler is registered, because the handler needs the propagator's file
        // work object.
        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        DownloadFileWork *work = propagator.downloadFileWork();
        bool sent = false;
        env.server.on([](const HttpRequest &r) { return r.verb == "GET"; },
            [&](const HttpRequest &) {
                sent = true;
                // Held from within the answer, after the request has gone out. The only task that
                // can be queued from then on is the placing of this file.
                work->setHeld(true);
                return fileResponse(body);
            });
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), quint64(body.size()));
        int reported = 0;
        QObject::connect(&propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &) { ++reported; });
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(SyncFileItemVector { item });
        // Held after the request: the file's placing.
        QTRY_VERIFY_WITH_TIMEOUT(sent && work->queuedTasks() == 1, 10000);

        // The transfer is over, so the abort finds a download that waits for nothing but the other
        // thread.
        propagator.abort();
        // Twenty rounds of events are enough for a run that would end right away. It must not: the
        // task still refers to this download.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 0);
        // The file is not there yet, which shows that the task really was held back.
        QVERIFY(!QFileInfo::exists(env.folder.absolute(item->_file)));

        // The queued task is carried out despite the abort and its result is still taken in. The
        // item ends as succeeded, with a record, and so the journal matches the folder.
        work->setHeld(false);
        QVERIFY(finished.wait(10000));
        // The one item was done after all: its file is in place.
        QVERIFY(finished.first().first().toBool());
        QVERIFY(env.temporaries().isEmpty());
        SyncJournalFileRecord record;
        QVERIFY(env.journal->getFileRecord(item->_file, &record));
        // The abort must not lead to a second download, nor to a second report of the same item.
        QCOMPARE(env.getCount(), 1);
        QCOMPARE(reported, 1);
        QCOMPARE(int(item->_status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.folder.read(item->_file), body);
        QVERIFY(record.isValid());
        QCOMPARE(record._inode, env.folder.inode(item->_file));
    }

    void readOnlyWithoutWritePermission_data()
    {
        // Three cases: permissions without W, permissions with W, and none known. Unknown
        // permissions leave the file writable.
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<bool>("writable");
        QTest::newRow("no W") << QStringLiteral("DNV") << false;
        QTest::newRow("W") << QStringLiteral("WDNV") << true;
        QTest::newRow("none known") << QString() << true;
    }

    void readOnlyWithoutWritePermission()
    {
        QFETCH(QString, permissions);
        QFETCH(bool, writable);
        Env env;
        env.server.on("GET", kDavPrefix + QStringLiteral("r.txt"), fileResponse("read me"));
        SyncFileItemPtr item = env.item(QStringLiteral("r.txt"), 7);
        // Asks for null and not for empty, so a row with no permissions leaves the item as item()
        // made it.
        if (!permissions.isNull())
            item->_remotePerm = RemotePermissions(permissions);

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        const QFileInfo info(env.folder.absolute(QStringLiteral("r.txt")));
        QCOMPARE(bool(info.permissions() & QFileDevice::WriteOwner), writable);
        QCOMPARE(env.folder.read(QStringLiteral("r.txt")), QByteArray("read me"));
    }

    void typeChangeReplacesEmptyFolder()
    {
        // The item has the name of a folder that exists locally. The folder is empty, so it can go
        // without losing anything, and the file of 10 bytes takes its place.
        Env env;
        env.server.on("GET", kDavPrefix + QStringLiteral("t"), fileResponse("now a file"));
        QVERIFY(env.folder.mkdir(QStringLiteral("t")));
        SyncFileItemPtr item = env.item(QStringLiteral("t"), 10, "e1", INST_TYPE_CHANGE);

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.folder.read(QStringLiteral("t")), QByteArray("now a file"));
    }

    // Direct-download links: only http and https are fetched directly, another origin gets no
    // account credentials, and a failure falls back to WebDAV once.
    void directDownload_data()
    {
        // expectedHosts lists the hosts in the order of the requests, so it shows both where the
        // first went and whether a second followed. anonymous describes the first request only.
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("directFails");
        QTest::addColumn<QStringList>("expectedHosts");
        QTest::addColumn<bool>("anonymous");
        QTest::newRow("other origin") << QStringLiteral("https://cdn.example/blob?sig=1") << false
                                      << QStringList { QStringLiteral("cdn.example") } << true;
        // Same scheme, host and port as the account, so the request may go out with its
        // credentials.
        QTest::newRow("own origin") << QStringLiteral("https://fake.example/sub/direct/blob") << false
                                    << QStringList { QStringLiteral("fake.example") } << false;
        // The host is the account's but the port is not. That is another origin, and it gets no
        // credentials.
        QTest::newRow("other port") << QStringLiteral("https://fake.example:8443/blob") << false
                                    << QStringList { QStringLiteral("fake.example") } << true;
        // For this scheme, and for the one in the next row, the link is passed over without a try:
        // the first and only request is the normal one to the account.
        QTest::newRow("ftp") << QStringLiteral("ftp://cdn.example/blob") << false
                             << QStringList { QStringLiteral("fake.example") } << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false
                              << QStringList { QStringLiteral("fake.example") } << false;
        QTest::newRow("fails, then WebDAV")
            << QStringLiteral("https://cdn.example/blob") << true
            << QStringList { QStringLiteral("cdn.example"), QStringLiteral("fake.example") } << true;
    }

    void directDownload()
    {
        QFETCH(QString, url);
        QFETCH(bool, directFails);
        QFETCH(QStringList, expectedHosts);
        QFETCH(bool, anonymous);

        Env env;
        const QByteArray body = pattern(700);
        env.server.on("GET", kDavPrefix + QStringLiteral("d.bin"), fileResponse(body));
        // Serves every path outside WebDAV, whatever the host. The successful reply has no ETag,
        // which a direct download must accept.
        env.server.on([](const HttpRequest &r) { return !r.url.path().startsWith(kDavPrefix); },
            [&](const HttpRequest &) {
                return directFails ? HttpResponse::withStatus(500, "no") : fileResponse(body, QByteArray());
            });
        SyncFileItemPtr item = env.item(QStringLiteral("d.bin"), 700);
        item->setDirectDownloadUrl(url);
        item->setDirectDownloadCookies(QStringLiteral("session=abc"));

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        QCOMPARE(env.folder.read(QStringLiteral("d.bin")), body);
        QStringList hosts;
        for (const HttpRequest &r : env.server.requests())
            hosts.append(r.url.host());
        QCOMPARE(hosts, expectedHosts);
        const HttpRequest first = env.server.requests().first();
        // Tells from the request alone whether it was the direct one: another host, the "direct"
        // in the path, or the special port.
        const bool direct = first.url.host() != QLatin1String("fake.example") || first.url.path().contains("direct")
            || first.url.port() == 8443;
        // The request's User attribute is what marks it as one to be sent without the account's
        // credentials.
        QCOMPARE(first.request.attribute(QNetworkRequest::User).toBool(), anonymous);
        // The cookies came with the link and belong to it. They must go with the direct request
        // and must not be sent with the WebDAV one.
        QCOMPARE(first.header("Cookie").contains("session=abc"), direct);
        if (!direct)
            QVERIFY(first.url.path().startsWith(kDavPrefix));
        // The fallback through WebDAV is the account's own request again.
        if (directFails)
            QVERIFY(!env.server.requests().last().request.attribute(QNetworkRequest::User).toBool());
    }

    // An aborted run leaves what arrived on disk with its resume record, and the target alone.
    void abortKeepsPartialForResume()
    {
        Env env;
        const QByteArray body = pattern(6000);
        HttpResponse r = fileResponse(QByteArray());
        r.bodyChunks = { body.left(2000), body.mid(2000) };
        // The second piece would come after 60 seconds, longer than any wait in this test, so the
        // transfer is certain to be in the middle when it is aborted.
        r.chunkDelayMs = 60000;
        r.headers.removeLast();
        r.header("Content-Length", "6000");
        env.server.on("GET", kDavPrefix + QStringLiteral("a.bin"), r);
        QVERIFY(env.folder.createFile(QStringLiteral("a.bin"), "local"));
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 6000, "e1", INST_SYNC);

        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        QSignalSpy progress(&propagator, &VerdanePropagator::progress);
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(SyncFileItemVector { item });
        // The second argument of progress() is the number of bytes received. At exactly 2000 the
        // first piece has arrived, and the abort below meets a known state.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(1).toULongLong() == 2000, 10000);
        // While the body is on its way the transfer is under the run's rate limiter, and only then.
        QCOMPARE(propagator._bandwidthManager.downloadJobCount(), 1);
        propagator.abort();
        QVERIFY(finished.wait(10000));
        // An aborted run does not count as successful.
        QCOMPARE(finished.first().first().toBool(), false);
        // Waited for, because the job leaves the limiter when it is deleted or ends, which may
        // take another turn of the event loop.
        QTRY_COMPARE(propagator._bandwidthManager.downloadJobCount(), 0);

        QCOMPARE(env.folder.read(QStringLiteral("a.bin")), QByteArray("local"));
        const SyncJournalDb::DownloadInfo record = env.journal->getDownloadInfo(item->_file);
        QVERIFY(record._valid);
        // The name comes from the record and not from a search, which proves that record and
        // temporary belong together and that the next run will find the 2000 bytes.
        QCOMPARE(env.folder.read(record._tmpfile), body.left(2000));
    }

    void encryptedItemRefused()
    {
        Env env;
        env.server.on("GET", QString(), fileResponse("cipher text"));
        // The item has an encrypted name but none of the information needed to decrypt it. Storing
        // the cipher text under that name would give the user an unreadable file, so the item
        // fails before any request.
        SyncFileItemPtr item = env.item(QStringLiteral("e2e/0123456789abcdef0123456789abcdef"), 11);
        item->setEncryptedFileName(item->_file);
        QVERIFY(env.folder.mkdir(QStringLiteral("e2e")));

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::ItemFailure));
        QVERIFY(result.error.contains(QLatin1String("encryption information is missing")));
        QCOMPARE(env.getCount(), 0);
        // The folder made above is all there is: no file and no temporary.
        QVERIFY(env.folder.tree().size() == 1);
    }

    // Low disk space refuses the transfer; a new, empty temporary goes, a partial one stays for
    // later. Each case runs this test binary again with its own limits.
    void freeSpace_data()
    {
        QTest::addColumn<QString>("caseName");
        QTest::addColumn<QByteArray>("freeLimit");
        QTest::addColumn<QByteArray>("criticalLimit");
        // 4 * 10^18 bytes, more than any disk has free, yet below 9.2 * 10^18, the largest signed
        // 64-bit number.
        const QByteArray huge = "4000000000000000000";
        // A huge reserve with a critical limit of 0 refuses the single download. With both huge,
        // as in the last row, the critical limit goes first and stops the run.
        QTest::newRow("below reserve, new") << QStringLiteral("reserve-new") << huge << QByteArray("0");
        QTest::newRow("below reserve, partial") << QStringLiteral("reserve-partial") << huge << QByteArray("0");
        QTest::newRow("critical, new") << QStringLiteral("critical-new") << huge << huge;
    }

    void freeSpace()
    {
        QFETCH(QString, caseName);
        QFETCH(QByteArray, freeLimit);
        QFETCH(QByteArray, criticalLimit);
        QProcess child;
        // Starts from the whole environment of this process and replaces what the case needs, so
        // paths and library settings reach the child as well.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kFreeSpaceCase), caseName);
        environment.insert(QStringLiteral("VERDANE_FREE_SPACE_BYTES"), QString::fromLatin1(freeLimit));
        environment.insert(QStringLiteral("VERDANE_CRITICAL_FREE_SPACE_BYTES"), QString::fromLatin1(criticalLimit));
        child.setProcessEnvironment(environment);
        // Names the one test function to run. The child still calls initTestCase(), which sees the
        // case variable and leaves the limits alone.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("freeSpaceCase") });
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput();
        // The exit code of a Qt test is the number of failures. The child's output goes into the
        // message, as it is the only trace of what failed there.
        QVERIFY2(child.exitCode() == 0, output.constData());
        // The exit code alone is not enough: a child that skipped the case would also return 0.
        // The PASS line shows that the checks really ran.
        QVERIFY(output.contains("PASS   : TestPropagateDownload::freeSpaceCase()"));
    }

    // Does its work only in the child process. In a normal run the variable is not set and the
    // case is skipped.
    void freeSpaceCase()
    {
        const QString caseName = qEnvironmentVariable(kFreeSpaceCase);
        if (caseName.isEmpty())
            QSKIP("runs only in the child process of freeSpace()");
        Env env;
        env.server.on("GET", QString(), fileResponse("never fetched"));
        const bool partial = caseName.endsWith(QLatin1String("partial"));
        // Four bytes of a file of ten, with the item's etag, so the download could be resumed.
        if (partial)
            QVERIFY(!env.prepareResume(QStringLiteral("a.bin"), "part", "e1").isEmpty());
        SyncFileItemPtr item = env.item(QStringLiteral("a.bin"), 10);

        VerdanePropagator propagator(env.account, env.folder.localPath(), QStringLiteral("/"), env.journal.get());
        QSignalSpy insufficient(&propagator, &VerdanePropagator::insufficientLocalStorage);
        QSignalSpy finished(&propagator, &VerdanePropagator::finished);
        propagator.start(SyncFileItemVector { item });
        QVERIFY(finished.wait(20000));

        // Space is checked before the request, so nothing may have been fetched.
        QCOMPARE(env.getCount(), 0);
        // The partial one holds data worth keeping and stays. A new one would be empty and must
        // not be left behind.
        QCOMPARE(env.temporaries().size(), partial ? 1 : 0);
        if (caseName.startsWith(QLatin1String("critical"))) {
            QCOMPARE(int(item->_status), int(SyncFileItem::FatalFailure));
            // The critical case is fatal and is not announced by insufficientLocalStorage(); its
            // text says how little space is left. Below the reserve it is the other way round: one
            // item fails and the signal comes once.
            QVERIFY(item->errorString().startsWith(QLatin1String("Free space on disk is less than ")));
            QCOMPARE(insufficient.count(), 0);
        } else {
            QCOMPARE(int(item->_status), int(SyncFileItem::DetailFailure));
            QCOMPARE(
                item->errorString(), QStringLiteral("The download would reduce free local disk space below the limit"));
            QCOMPARE(insufficient.count(), 1);
        }
    }

    // A multi-megabyte download cut off in the middle by the server: the next run asks only for
    // the missing part and ends with the whole file.
    void resumeAfterInterruption()
    {
        // Uses the test server instead of the scripted one, since the connection must really break
        // in the middle of a body.
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // 3 MiB and 123 bytes, 3145851 in all, so that neither the cut nor the end falls on a
        // round block.
        const QByteArray body = pattern(3 * 1024 * 1024 + 123, 'k');
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("big.bin")), body));
        const QJsonObject info = server.item(QStringLiteral("big.bin"));
        // The etag is the server's own for this file. It must be the same in both runs, or the
        // second would not resume.
        const QByteArray etag = info.value(QStringLiteral("etag")).toString().toUtf8();
        QVERIFY(!etag.isEmpty());
        const int cut = 1300 * 1000;
        // The path is a regular expression, hence the escaped dot. The server breaks off the GET
        // after 1300000 bytes.
        QVERIFY(server.addFault({ { QStringLiteral("method"), QStringLiteral("GET") },
            { QStringLiteral("path"), QStringLiteral("big\\.bin$") }, { QStringLiteral("drop_after"), cut } }));

        Env env;
        // Replaces the account of the fake server that Env() made. This happens before the first
        // run, so no propagator has seen the other one.
        env.account = Account::create();
        env.account->setUrl(server.url());
        env.account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));

        const Env::Result first = env.run(env.item(QStringLiteral("big.bin"), quint64(body.size()), etag));
        QVERIFY(first.ranToEnd);
        QVERIFY(first.status != SyncFileItem::Succeeded);
        QVERIFY(!env.folder.exists(QStringLiteral("big.bin")));
        const SyncJournalDb::DownloadInfo record = env.journal->getDownloadInfo(QStringLiteral("big.bin"));
        QVERIFY(record._valid);
        // How much reached the disk is not fixed: what was still on its way when the connection
        // broke is lost. It must be more than nothing and at most what the server sent.
        const qint64 partial = QFileInfo(env.folder.absolute(record._tmpfile)).size();
        QVERIFY2(partial > 0 && partial <= cut, qPrintable(QString::number(partial)));
        // Fewer bytes are fine, but they must be the right ones from the start, because the second
        // run builds on them.
        QCOMPARE(env.folder.read(record._tmpfile), body.left(int(partial)));

        // Clears the first run's requests, so that the log afterwards shows what the second one
        // asked for.
        QVERIFY(server.clearLog());
        const Env::Result second = env.run(env.item(QStringLiteral("big.bin"), quint64(body.size()), etag));
        QCOMPARE(int(second.status), int(SyncFileItem::Succeeded));
        // Compared with QVERIFY and not QCOMPARE, so that a failure does not print megabytes of
        // content.
        QVERIFY(env.folder.read(QStringLiteral("big.bin")) == body);
        QVERIFY(env.temporaries().isEmpty());

        QStringList ranges;
        const QJsonArray log = server.requestLog();
        for (const QJsonValue &entry : log) {
            const QJsonObject e = entry.toObject();
            if (e.value(QStringLiteral("method")).toString() != QLatin1String("GET"))
                continue;
            const QJsonArray headers = e.value(QStringLiteral("headers")).toArray();
            for (const QJsonValue &h : headers) {
                const QJsonArray pair = h.toArray();
                // Header names are not case-sensitive, and the log has them as they came over the
                // wire.
                if (pair.at(0).toString().compare(QLatin1String("Range"), Qt::CaseInsensitive) == 0)
                    ranges.append(pair.at(1).toString());
            }
        }
        // Exactly one Range header, starting where the temporary ended: no byte is asked for
        // twice, and there was no second attempt.
        QCOMPARE(ranges, QStringList { QStringLiteral("bytes=%1-").arg(partial) });
    }

    // ---- recall files ----------------------------------------------------------------------

    // Only a file named exactly so, at the top or in a folder, is a recall list.
    void isRecallFile_data()
    {
        // Only the last path segment counts, and it must match in full. A name that merely ends
        // this way, or a folder called so, must not make an ordinary file act as a recall list.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("recall");
        QTest::newRow("top") << QStringLiteral(".sys.admin#recall#") << true;
        QTest::newRow("in a folder") << QStringLiteral("a/b/.sys.admin#recall#") << true;
        QTest::newRow("name ending so") << QStringLiteral("x.sys.admin#recall#") << false;
        QTest::newRow("name ending so in a folder") << QStringLiteral("a/x.sys.admin#recall#") << false;
        QTest::newRow("folder named so") << QStringLiteral(".sys.admin#recall#/x") << false;
        QTest::newRow("shorter") << QStringLiteral("#recall#") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void isRecallFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, recall);
        QCOMPARE(PropagateDownloadFile::isRecallFile(path), recall);
    }

    // The mark goes between the name and its extension, so the copy still opens with the same
    // program. A leading dot does not start an extension, and neither does a dot in a folder's
    // name.
    void recallFileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("extension") << QStringLiteral("a/report.pdf") << QStringLiteral("a/report")
                                   << QStringLiteral(".pdf");
        QTest::newRow("dot file") << QStringLiteral("a/.profile") << QStringLiteral("a/.profile") << QString();
        QTest::newRow("no extension") << QStringLiteral("a.d/readme") << QStringLiteral("a.d/readme") << QString();
    }

    void recallFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const QString name = PropagateDownloadFile::makeRecallFileName(path);
        // The mark "_.sys.admin#recall#-" is 20 characters long, which is where the 20 in the next
        // steps comes from.
        QVERIFY2(name.startsWith(before + QStringLiteral("_.sys.admin#recall#-")), qPrintable(name));
        QVERIFY(name.endsWith(after));
        // The time is 8 digits for the day, a dash and 6 for the time of day, 15 characters right
        // behind the mark.
        const QString stamp = name.mid(before.size() + 20, 15);
        QVERIFY2(QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd-hhmmss")).isValid(), qPrintable(stamp));
        // The parts add up to the whole name, so nothing else has been slipped in. For
        // "a/report.pdf" that is 8 + 20 + 15 + 4 = 47.
        QCOMPARE(name.size(), before.size() + 20 + 15 + after.size());
    }

    // A recall list may only name files of its own folder: lines that climb out, are absolute,
    // or go through a symbolic link are ignored.
    void recallFileConfined()
    {
        Env env;
        QTemporaryDir outside;
        QVERIFY(TestUtils::writeFile(outside.filePath(QStringLiteral("secret.txt")), "secret"));
        QVERIFY(env.folder.createFile(QStringLiteral("a/report.pdf"), "report"));
        QVERIFY(env.folder.createFile(QStringLiteral("a/unknown.txt"), "no record"));
        QVERIFY(env.folder.createFile(QStringLiteral("b/other.txt"), "other folder"));
        QVERIFY(env.folder.symlink(outside.path(), QStringLiteral("a/link")));
        // The three files get a record, two of them although they must not be copied. That way
        // they can be turned down only for where they lie, and not because the journal does not
        // know them.
        for (const QString &known :
            { QStringLiteral("a/report.pdf"), QStringLiteral("b/other.txt"), QStringLiteral("a/link/secret.txt") }) {
            SyncJournalFileRecord rec;
            rec._path = known.toUtf8();
            rec._type = 0;
            rec._etag = "x";
            QVERIFY(env.journal->setFileRecord(rec));
        }

        // In order: a valid name, a path that climbs out of the sync folder, one into a
        // neighbouring folder, an absolute path, one through the link, a file without a record,
        // and the valid name again without a line end. The paths are relative to "a", the folder
        // the list lies in.
        const QByteArray list = "report.pdf\n../../outside\n../b/other.txt\n" + outside.path().toUtf8()
            + "/secret.txt\nlink/secret.txt\nunknown.txt\nreport.pdf";
        env.server.on("GET", kDavPrefix + QStringLiteral("a/.sys.admin#recall#"), fileResponse(list));
        // The list is an ordinary download; the copies are made as a consequence of its arrival.
        SyncFileItemPtr item = env.item(QStringLiteral("a/.sys.admin#recall#"), quint64(list.size()));

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));

        QStringList copies;
        const auto tree = env.folder.tree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (it.key().contains(QLatin1String("_.sys.admin#recall#-")))
                copies.append(it.key());
        }
        // Only report.pdf is copied. Its second line (no line end) makes a copy of the same name,
        // which replaces the first, unless the clock's second turned between the two (the name
        // holds the time): then there are two.
        QVERIFY2(copies.size() == 1 || copies.size() == 2, qPrintable(copies.join(QLatin1Char(' '))));
        for (const QString &copy : qAsConst(copies)) {
            // Every copy must be of "report.pdf" and lie in its folder. One from another line
            // would have another beginning.
            QVERIFY2(copy.startsWith(QLatin1String("a/report_.sys.admin#recall#-")), qPrintable(copy));
            QCOMPARE(env.folder.read(copy), QByteArray("report"));
        }
        // Nothing was written next to the outside file, which would happen if a copy were made
        // through the link or the absolute path.
        QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList { QStringLiteral("secret.txt") });
    }

    void sharedRecallFileIgnored()
    {
        Env env;
        QVERIFY(env.folder.createFile(QStringLiteral("report.pdf"), "report"));
        SyncJournalFileRecord rec;
        rec._path = "report.pdf";
        rec._etag = "x";
        QVERIFY(env.journal->setFileRecord(rec));
        env.server.on("GET", kDavPrefix + QStringLiteral(".sys.admin#recall#"), fileResponse("report.pdf\n"));
        SyncFileItemPtr item = env.item(QStringLiteral(".sys.admin#recall#"), 11);
        // The S marks the item as shared. Someone else could have put the list there, so it is
        // stored like any file but not acted upon.
        item->_remotePerm = RemotePermissions(QStringLiteral("WDNVS"));

        const Env::Result result = env.run(item);
        QCOMPARE(int(result.status), int(SyncFileItem::Succeeded));
        // The file and the list and nothing else: with a copy there would be three.
        QCOMPARE(env.folder.tree().size(), 2);
    }
};

// Provides main() with a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code, which has to be compiled here because the class is declared in this source
// and not in a header.
QTEST_GUILESS_MAIN(TestPropagateDownload)
#include "tst_propagatedownload.moc"
