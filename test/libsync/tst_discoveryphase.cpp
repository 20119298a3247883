// The hand-off between the discovery thread and the GUI thread: a thread plays the sync core and
// calls the hooks, the GUI thread answers through the fake server. Aborts must release the
// discovery thread within a watchdog limit, also while the GUI thread itself waits for it.

#include "account.h"
#include "basicauthcredentials.h"
#include "discoveryphase.h"
#include "fakecredentials.h"
#include "faldraconstants.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testserver.h"
#include "testutils.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <cerrno>

using namespace Brelo;

namespace {

// Generous: an abort that works answers at once; only a deadlock comes near this.
const int kWatchdogMs = 10000;

// One entry of a listing, with all its properties under a single 200 status. The arguments go in
// unescaped and must be well-formed XML that uses only the prefixes d and velk, which
// listingReply() declares.
QByteArray response(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// Wraps entries made by response() into a whole reply. The two namespace declarations sit on the
// outer element, so an entry is not valid XML without this wrapper.
HttpResponse listingReply(const QByteArray &responses)
{
    return HttpResponse::xml("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">"
        + responses + "</d:multistatus>");
}

// The folder itself comes first, then its two children. Tests rely on the details: a.txt has size
// 3 and a checksum, sub has neither, and the S in the permissions of sub marks it as shared. The
// "broken off" row also relies on sub being the last entry.
const QByteArray kDocsListing = response("/remote.php/webdav/Docs/",
                                    "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag>"
                                    "<velk:id>1</velk:id><velk:permissions>CK</velk:permissions>")
    + response("/remote.php/webdav/Docs/a.txt",
        "<d:resourcetype/><d:getcontentlength>3</d:getcontentlength><d:getetag>\"a\"</d:getetag>"
        "<velk:id>2</velk:id><velk:permissions>WD</velk:permissions>"
        "<velk:checksums>SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d</velk:checksums>")
    + response("/remote.php/webdav/Docs/sub/",
        "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"s\"</d:getetag>"
        "<velk:id>3</velk:id><velk:permissions>CKS</velk:permissions>");

// Matches on the verb alone, so every path gets the same reply. The handler holds its own copy of
// the answer, which may therefore be a temporary of the caller.
void answerEveryPropfind(FakeServer &server, const HttpResponse &answer)
{
    server.on(
        [](const HttpRequest &r) { return r.verb == "PROPFIND"; }, [answer](const HttpRequest &) { return answer; });
}

// What the core saw of one opendir/readdir/closedir round.
struct Listing {
    // Set only when opendir returned a handle. In that case errnoValue and errorString keep their
    // defaults; otherwise the lists below stay empty.
    bool handle = false;
    int errnoValue = 0;
    QByteArray errorString;
    // This list and the ones for permissions, ETags, file ids, checksums and sizes run in
    // parallel: the same index means the same record.
    QList<QByteArray> names;
    QList<RemotePermissions> permissions;
    QList<QByteArray> etags, fileIds, checksums;
    QList<qint64> sizes;
    // Strings of the records taken that still borrowed from the listing's store.
    int borrowedStrings = 0;
};

/**
 * One discovery run without the core's update phase: the context, a DiscoveryJob that is never
 * started (its hooks are called directly) and the GUI thread's DiscoveryMainThread.
 */
struct Run {
    // Declared first and so destroyed last: the account is built on a pointer to this server, and
    // mainThread on the account.
    FakeServer server;
    AccountPtr account;
    SyncFolderFixture folder;
    std::unique_ptr<trevl_s> ctx;
    // Owned by hand, because it has to be deleted after mainThread and before ctx; see the
    // destructor.
    DiscoveryJob *job = nullptr;
    std::unique_ptr<DiscoveryMainThread> mainThread;
    // Gains one permit for each opendir or size request the discovery thread emits. A test can
    // block on it to learn that a request is posted without serving events, which would already
    // answer the request.
    QSemaphore requestPosted;

    explicit Run(const QString &remotePath = QStringLiteral("/Docs/"))
    {
        account = makeFakeAccount(&server, QUrl(QStringLiteral("https://fake.example")));
        // There is no journal here. Tests that need one use UpdatePhase.
        ctx.reset(new trevl_s(folder.localPath().toUtf8().constData(), nullptr));
        job = new DiscoveryJob(ctx.get());
        mainThread.reset(new DiscoveryMainThread(account));
        mainThread->setupHooks(job, remotePath);
        // Runs on the discovery thread, before it starts waiting.
        QObject::connect(
            job, &DiscoveryJob::doOpendirSignal, job, [this] { requestPosted.release(); }, Qt::DirectConnection);
        // Size requests count in the same semaphore as opendir requests.
        QObject::connect(
            job, &DiscoveryJob::doGetSizeSignal, job, [this] { requestPosted.release(); }, Qt::DirectConnection);
    }
    ~Run()
    {
        // The hooks object goes first, while the job it was set up with still exists. A test may
        // have deleted it already, and then this does nothing. ctx is a member and follows after
        // this body, so the job never outlives its context.
        mainThread.reset();
        delete job;
    }

    // Starts a thread that lists path through the hooks, as the core does.
    QThread *listOnThread(const char *path, Listing *out)
    {
        // The thread works on its own copy of the path. The Listing is not copied: it must live
        // until the thread has finished, and must not be read before that. The caller also has to
        // delete the returned thread.
        const QByteArray p(path);
        QThread *t = QThread::create([this, p, out] {
            trevl_vio_handle_t *h = DiscoveryJob::remote_vio_opendir_hook(p.constData(), job);
            if (!h) {
                // errno belongs to the thread that set it, so it has to be read here and not by
                // the test, and before another call can change it.
                out->errnoValue = errno;
                // Copied out of the context, since a later listing may set another error. A null
                // pointer becomes an empty array, which the tests read as "no message".
                out->errorString = ctx->error_string ? QByteArray(ctx->error_string) : QByteArray();
                return;
            }
            out->handle = true;
            // Read only once the handle, and the listing's store with it, is gone: the core keeps
            // the records it took for the whole run.
            std::deque<trevl_file_stat_t> taken;
            trevl_file_stat_t r;
            while (DiscoveryJob::remote_vio_readdir_hook(h, &r, job)) {
                // Moved as the core would take it. If a string still pointed into the listing's
                // store, the move would keep that link, and the count below would show it.
                taken.push_back(std::move(r));
                // A moved-from record has unspecified contents, so the hook gets a fresh one for
                // the next entry.
                r = trevl_file_stat_t();
            }
            // From here on the records have to stand on their own; they are read only after this
            // call.
            DiscoveryJob::remote_vio_closedir_hook(h, job);
            for (const trevl_file_stat_t &rec : taken) {
                out->names << rec.path;
                out->permissions << rec.remote_perm;
                out->etags << rec.etag;
                out->fileIds << rec.file_id;
                out->checksums << rec.checksum_header;
                out->sizes << rec.size;
                // Looks at the four string fields of each record, so a listing of two entries adds
                // at most 8. The expected sum is 0.
                for (const TrevlString *s : { &rec.path, &rec.etag, &rec.file_id, &rec.checksum_header })
                    out->borrowedStrings += s->isBorrowed() ? 1 : 0;
            }
        });
        t->start();
        return t;
    }
};

/**
 * A whole update phase as the engine runs it: the DiscoveryJob on its own thread, started through
 * the event loop, and the core listing through the hooks.
 */
struct UpdatePhase {
    // The order of the members matters. The journal file lies in this folder and the context holds
    // a pointer to the journal, so each is declared before what uses it and destroyed after it.
    SyncFolderFixture folder;
    SyncJournalDb journal;
    std::unique_ptr<trevl_s> ctx;
    QThread thread;
    DiscoveryJob *job = nullptr;
    std::unique_ptr<DiscoveryMainThread> mainThread;
    // Lives on the GUI thread and gives the finished connection its context. Because the job emits
    // from another thread, the slot is queued to the GUI thread, and the two result fields are
    // touched by that thread alone.
    QObject receiver;
    QSemaphore requestPosted;
    bool finished = false;
    // Starts at a value that no test expects: a good run reports 0, a failed or aborted one -1.
    int result = 1;

    // Starts the run at once; there is no separate start call. The caller only has to serve events
    // until finished is set. The optional seedJournal fills the journal with what an earlier run
    // would have left there.
    UpdatePhase(const AccountPtr &account, const QString &remotePath, const QStringList &blackList = QStringList(),
        const std::function<void(SyncJournalDb &)> &seedJournal = nullptr)
        : journal(folder.path() + QStringLiteral("/.sync_test.db"))
    {
        // Done before the context exists and before the thread starts, so the core finds the
        // records on its first look and nobody else uses the journal meanwhile.
        if (seedJournal)
            seedJournal(journal);
        ctx.reset(new trevl_s(folder.localPath().toUtf8().constData(), &journal));
        job = new DiscoveryJob(ctx.get());
        // Plain field access without a lock, possible only because the discovery thread is not
        // running yet.
        job->_selectiveSyncBlackList = blackList;
        QObject::connect(
            job, &DiscoveryJob::doOpendirSignal, job, [this] { requestPosted.release(); }, Qt::DirectConnection);
        // Queued to the GUI thread by way of receiver. A test that joins the thread without
        // serving events therefore sees finished turn true only once it serves them again.
        QObject::connect(job, &DiscoveryJob::finished, &receiver, [this](int r) {
            finished = true;
            result = r;
        });
        // The job is still on the thread that created it, the only one that may move it away. From
        // now on its slots run on the discovery thread.
        job->moveToThread(&thread);
        mainThread.reset(new DiscoveryMainThread(account));
        mainThread->setupHooks(job, remotePath);
        thread.start();
        // Only posts the call. It runs when the thread's event loop comes up, and the constructor
        // returns without waiting for it.
        QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
    }
    ~UpdatePhase()
    {
        // As the engine ends a run: abort, then wait for the thread without a limit.
        trevl_request_abort(ctx.get());
        // Lets go a discovery thread that waits for an answer. This destructor serves no events,
        // so without it such a thread would never get one, and the wait below would not end.
        mainThread->abort();
        // Ends the event loop only after the running slot has returned, so the aborts have to come
        // first.
        thread.quit();
        thread.wait();
    }
};

// Waits for the thread without serving any event: the GUI thread is busy waiting for it, as the
// engine's destructor and finalize do.
bool joinWithoutEvents(QThread *t)
{
    // QThread::wait() blocks without handling events. A thread that still needs an answer from
    // this one therefore stays stuck, and the call returns false after 10 seconds.
    const bool done = t->wait(kWatchdogMs);
    if (!done) {
        // Deadlocked: do not hang the suite.
        t->terminate();
        // terminate() may return before the thread has really stopped, and the caller deletes the
        // thread object next.
        t->wait();
    }
    return done;
}

}

// Tests built on Run call single hooks and decide step by step when the GUI thread serves events;
// those built on UpdatePhase let the core drive a whole update phase. Except where a join without
// events is the point, waiting is done with the QTRY macros, because the discovery thread gets its
// answers only while this thread's event loop runs.
class TestDiscoveryPhase : public QObject {
    Q_OBJECT

private slots:
    void pathLists_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");

        // List entries end in a slash, the paths looked up do not.
        const QStringList a { QStringLiteral("a/") };
        QTest::newRow("empty") << QStringList() << QStringLiteral("a") << false;
        // A lone slash stands for the whole tree and matches any path.
        QTest::newRow("everything") << QStringList { QStringLiteral("/") } << QStringLiteral("x/y") << true;
        QTest::newRow("the folder") << a << QStringLiteral("a") << true;
        QTest::newRow("below it") << a << QStringLiteral("a/b/c") << true;
        QTest::newRow("shared prefix") << a << QStringLiteral("ab") << false;
        QTest::newRow("other case") << a << QStringLiteral("A") << false;
        // A match goes downwards only: "a/b/" covers a/b and what is below it, not the folder that
        // contains it.
        QTest::newRow("parent of an entry") << QStringList { QStringLiteral("a/b/") } << QStringLiteral("a") << false;
        QTest::newRow("among others") << QStringList { QStringLiteral("a/"), QStringLiteral("b/"),
            QStringLiteral("c/d/") } << QStringLiteral("c/d/e")
                                      << true;
        // An entry that sorts between the ancestor and the path must not hide the ancestor.
        QTest::newRow("ancestor before a sibling with a low character")
            << QStringList { QStringLiteral("Photos/"), QStringLiteral("Photos/2020 trip/") }
            << QStringLiteral("Photos/2020/x") << true;
        // Counterpart of the row above: without "Photos/" the same path is not found. A space
        // (0x20) sorts before a slash (0x2F), so "Photos/2020 trip/" comes directly before the
        // path although it is no ancestor of it.
        QTest::newRow("sibling with a low character alone")
            << QStringList { QStringLiteral("Photos/2020 trip/") } << QStringLiteral("Photos/2020/x") << false;
    }
    void pathLists()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, found);
        // Hands the list over in sorted order, however the row wrote it.
        std::sort(list.begin(), list.end());
        QCOMPARE(findPathInList(list, path), found);
    }

    // Much the same cases as pathLists_data(), but asked through the core's callback, which takes
    // the path as bytes and the list from the job.
    void blackList_data()
    {
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("empty list") << QStringList() << QByteArray("a") << false;
        QTest::newRow("everything") << QStringList { QStringLiteral("/") } << QByteArray("a/b") << true;
        QTest::newRow("folder") << QStringList { QStringLiteral("a/") } << QByteArray("a") << true;
        QTest::newRow("inside") << QStringList { QStringLiteral("a/") } << QByteArray("a/b") << true;
        QTest::newRow("prefix only") << QStringList { QStringLiteral("a/") } << QByteArray("ab") << false;
        QTest::newRow("other case") << QStringList { QStringLiteral("a/") } << QByteArray("A") << false;
    }
    void blackList()
    {
        QFETCH(QStringList, blackList);
        QFETCH(QByteArray, path);
        QFETCH(bool, excluded);
        // The callback runs on the test's own thread with no events served, so the answer has to
        // come from the list alone.
        Run run;
        run.job->_selectiveSyncBlackList = blackList;
        QCOMPARE(DiscoveryJob::isInSelectiveSyncBlackListCallback(run.job, path), excluded);
    }

    void listingReachesTheCore()
    {
        Run run;
        // The run's remote path is "/Docs/", while the request is expected without the trailing
        // slash.
        run.server.on("PROPFIND", QStringLiteral("/remote.php/webdav/Docs"), listingReply(kDocsListing));
        // In place before the thread starts, so no ETag report can be missed.
        QSignalSpy etags(run.mainThread.get(), &DiscoveryMainThread::etag);
        Listing out;
        QThread *t = run.listOnThread("", &out);
        // Waiting this way serves events, and that is what makes the listing happen: the request
        // is posted to this thread, which sends it and hands the result back.
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
        delete t;

        QVERIFY(out.handle);
        // The entry for the listed folder itself is not passed on, and sub arrives without its
        // trailing slash.
        QCOMPARE(out.names, QList<QByteArray>({ "a.txt", "sub" }));
        QVERIFY(out.permissions.at(1).hasPermission(RemotePermissions::IsShared));
        // Every record arrives whole through the hook, in the listing's order.
        QCOMPARE(out.etags, QList<QByteArray>({ "a", "s" }));
        QCOMPARE(out.fileIds, QList<QByteArray>({ "2", "3" }));
        // The server gave no checksum for sub; its record carries an empty one, not that of the
        // previous entry.
        QCOMPARE(out.checksums, QList<QByteArray>({ "SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", "" }));
        // The folder has no content length and so reports 0.
        QCOMPARE(out.sizes, QList<qint64>({ 3, 0 }));
        QCOMPARE(out.borrowedStrings, 0);
        // The root listing gives the root permissions, asks for the fingerprint, reports the ETag.
        QCOMPARE(run.ctx->remote_root_permissions.toString(), QStringLiteral("CK"));
        QVERIFY(run.server.requests().first().body.contains("data-fingerprint"));
        QCOMPARE(etags.count(), 1);
        // The signal keeps the quotes of the ETag as the server sent them, while the records above
        // carry "a" and "s" without quotes.
        QCOMPARE(etags.first().first().toString(), QStringLiteral("\"root\""));

        // Later listings keep the root permissions and no longer ask for the fingerprint.
        run.server.on("PROPFIND", QStringLiteral("/remote.php/webdav/Docs/sub"),
            listingReply(response("/remote.php/webdav/Docs/sub/",
                "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"s\"</d:getetag>"
                "<velk:id>3</velk:id><velk:permissions>W</velk:permissions>")));
        Listing sub;
        t = run.listOnThread("sub", &sub);
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
        delete t;
        QVERIFY(sub.handle);
        // The reply holds only the folder's own entry: an empty folder opens normally and yields
        // no names.
        QVERIFY(sub.names.isEmpty());
        // This reply said W. Had it been taken for the root, the value would have changed from CK.
        QCOMPARE(run.ctx->remote_root_permissions.toString(), QStringLiteral("CK"));
        QVERIFY(!run.server.requests().last().body.contains("data-fingerprint"));
    }

    // The root of an account-wide folder ("/" on the server) is listed ahead while the core still
    // reads its journal; on a slow machine that listing is done before the core asks. It must
    // reach the core then, fetched once and with its data fingerprint: a second listing would not
    // ask for the fingerprint, and the engine would take the server for restored from a backup.
    void rootListedBeforeTheCoreAsks()
    {
        // With "/" as remote path the root of the run is the root of the whole account.
        Run run(QStringLiteral("/"));
        answerEveryPropfind(run.server,
            listingReply(response("/remote.php/webdav/",
                             "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag>"
                             "<velk:id>1</velk:id><velk:permissions>CK</velk:permissions>"
                             "<velk:data-fingerprint>fp1</velk:data-fingerprint>")
                + response("/remote.php/webdav/a.txt",
                    "<d:resourcetype/><d:getcontentlength>3</d:getcontentlength><d:getetag>\"a\"</d:getetag>"
                    "<velk:id>2</velk:id><velk:permissions>W</velk:permissions>")));
        QSignalSpy etags(run.mainThread.get(), &DiscoveryMainThread::etag);
        // The empty path names the root. The flag set to true marks a folder the journal knows, so
        // its size is not asked first. The hook is called on the GUI thread here; the requests go
        // out as events are served.
        DiscoveryJob::remote_prefetch_hook({ trevl_prefetch_candidate { QByteArray(), true, {}, {} } }, run.job);
        // Both conditions are needed: one request has arrived, and none is still running. Only
        // then is the listing complete before the core asks, which is the case under test.
        QTRY_VERIFY_WITH_TIMEOUT(run.server.requests().size() == 1 && run.mainThread->listingsInFlight() == 0, 30000);
        // Done, and kept for the core; nothing is told before it asks.
        QCOMPARE(run.mainThread->listingsStarted(), 1);
        // An ETag reported now would announce a root the core has not read yet.
        QCOMPARE(etags.count(), 0);

        Listing out;
        QThread *t = run.listOnThread("", &out);
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
        delete t;
        QVERIFY(out.handle);
        QCOMPARE(out.names, QList<QByteArray>({ "a.txt" }));
        // Still the one request from before: opendir was answered from the listing already held.
        QCOMPARE(run.server.requests().size(), 1);
        QCOMPARE(run.mainThread->dataFingerprint(), QByteArray("fp1"));
        QCOMPARE(etags.count(), 1);
        QCOMPARE(etags.first().first().toString(), QStringLiteral("\"root\""));
    }

    void listingErrorReachesTheCore_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<int>("errnoValue");
        QTest::addColumn<QByteArray>("message");
        // An empty message means that the text is not compared; the test then only requires that
        // there is some text.
        QTest::newRow("forbidden") << HttpResponse::withStatus(403) << int(TREVL_ERRNO_FORBIDDEN) << QByteArray();
        QTest::newRow("not found") << HttpResponse::withStatus(404) << int(ENOENT) << QByteArray();
        // The status is that of a good listing, but the content type is not XML, which gives an
        // errno and a message of its own.
        QTest::newRow("not XML") << HttpResponse::withStatus(207, "<html/>").header("Content-Type", "text/html")
                                 << int(TREVL_ERRNO_BAD_REPLY)
                                 << QByteArray("Server error: PROPFIND reply is not XML formatted!");
        // Entries that were read before the reply broke off never reach the core as a listing.
        QTest::newRow("broken off") << HttpResponse::xml("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                                                         "xmlns:velk=\"http://velk.org/ns\">"
            + kDocsListing.left(kDocsListing.lastIndexOf("<d:response>")))
                                    << int(EIO) << QByteArray();
    }
    // In the last row the reply is cut at its final response element. The entries for the folder
    // and for a.txt are whole, but the outer element is never closed, and the result has to be EIO
    // instead of a listing with one file.
    void listingErrorReachesTheCore()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(int, errnoValue);
        QFETCH(QByteArray, message);
        Run run;
        run.server.on("PROPFIND", QStringLiteral("/remote.php/webdav/Docs"), answer);
        Listing out;
        QThread *t = run.listOnThread("", &out);
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
        delete t;
        // The failure already shows at opendir, so the core never starts reading entries.
        QVERIFY(!out.handle);
        QCOMPARE(out.errnoValue, errnoValue);
        QVERIFY(!out.errorString.isEmpty());
        if (!message.isEmpty())
            QCOMPARE(out.errorString, message);
    }

    // The request is posted to the GUI thread, which lets the discovery thread go before it ever
    // serves the request and then waits for it: by aborting, by deleting its side, or (the core's
    // flag alone) by serving nothing at all.
    void releaseWhileQueued_data()
    {
        // Names the way of release. All three have to end with the same errno and the same
        // message.
        QTest::addColumn<QString>("how");
        QTest::newRow("abort") << QStringLiteral("abort");
        QTest::newRow("main-thread object deleted") << QStringLiteral("delete");
        QTest::newRow("core abort flag alone") << QStringLiteral("core");
    }
    void releaseWhileQueued()
    {
        QFETCH(QString, how);
        Run run;
        // The server would give a good listing. That makes the count of zero requests further down
        // meaningful: nothing was sent, not merely nothing answered.
        answerEveryPropfind(run.server, listingReply(kDocsListing));
        Listing out;
        QThread *t = run.listOnThread("", &out);
        // Blocks without serving events, so the posted request stays in the queue while the
        // discovery thread goes on to wait for it.
        QVERIFY(run.requestPosted.tryAcquire(1, kWatchdogMs));
        if (how == QLatin1String("abort"))
            run.mainThread->abort();
        else if (how == QLatin1String("delete"))
            run.mainThread.reset();
        else
            run.ctx->abort_requested = true;
        // No event is served here either, so the thread can come back only through the release
        // itself and not through an answer.
        QVERIFY(joinWithoutEvents(t));
        delete t;
        QVERIFY(!out.handle);
        QCOMPARE(out.errnoValue, int(EIO));
        QCOMPARE(out.errorString, QByteArray("Aborted by the user"));

        // The queued request arrives now: nothing is listed, and nothing touches its result.
        QCoreApplication::processEvents();
        // A second round picks up events that were posted while the first was being handled.
        QCoreApplication::processEvents();
        QCOMPARE(run.server.requests().size(), 0);

        // Any later request is answered at once, without being posted.
        Listing later;
        // In the "delete" case there is no main-thread object left to answer, so the refusal has
        // to come from the discovery side.
        t = run.listOnThread("sub", &later);
        QVERIFY(joinWithoutEvents(t));
        delete t;
        QCOMPARE(later.errnoValue, int(EIO));
        // The one permit was taken above. Zero here shows that the second opendir emitted no
        // request.
        QCOMPARE(run.requestPosted.available(), 0);
    }

    void abortWhileInFlight()
    {
        Run run;
        // The reply never comes, so only the abort can end the wait.
        answerEveryPropfind(run.server, HttpResponse::silence());
        Listing out;
        QThread *t = run.listOnThread("", &out);
        // Serves events until the request has reached the server. The abort then meets a running
        // reply instead of a queued request.
        QTRY_COMPARE_WITH_TIMEOUT(run.server.requests().size(), 1, 30000);
        run.mainThread->abort();
        QVERIFY(joinWithoutEvents(t));
        delete t;
        QVERIFY(!out.handle);
        QCOMPARE(out.errnoValue, int(EIO));
        QCOMPARE(out.errorString, QByteArray("Aborted by the user"));
        // The aborted reply's late signals change nothing.
        TestUtils::drainEventLoop();
        // The root permissions are taken from a root listing, and the only one here was aborted
        // before it had an answer.
        QVERIFY(run.ctx->remote_root_permissions.isNull());
    }

    // The progress signal of a remote folder reaches a receiver that aborts the run right away.
    void abortFromProgressReceiver()
    {
        Run run;
        answerEveryPropfind(run.server, listingReply(kDocsListing));
        // With mainThread as context the slot is queued to the GUI thread, although the signal
        // comes from the discovery thread. The abort thus happens between two events of this
        // thread.
        QObject::connect(
            run.job, &DiscoveryJob::folderDiscovered, run.mainThread.get(), [&run] { run.mainThread->abort(); });
        Listing out;
        // Two levels deep on purpose: progressThrottle() shows that a top-level folder emits no
        // progress signal, and then nothing would abort.
        QThread *t = run.listOnThread("sub/deeper", &out);
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), kWatchdogMs);
        delete t;
        QCOMPARE(out.errnoValue, int(EIO));
        // The abort is handled before the listing could go out, so the server is never asked.
        QCOMPARE(run.server.requests().size(), 0);
    }

    // Each row is one new folder on the server and what should become of it: let in or left out,
    // which signal is sent, and whether the server is asked for its size.
    void newFolder_data()
    {
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<QByteArray>("owner");
        QTest::addColumn<QByteArray>("path");
        // Folders of this size or larger are left out; -1 switches the test off, and 0 makes any
        // known size too large.
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QByteArray>("serverSize"); // empty: the size query fails
        // The callback's answer: true keeps the folder out of the sync.
        QTest::addColumn<bool>("leftOut");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<bool>("sizeAsked");

        // A mounted folder is reported as external and let in. Its 99 bytes are over the limit of
        // 10 but are never asked for.
        QTest::newRow("mounted") << QStringLiteral("M") << QByteArray() << QByteArray("ext") << qint64(10)
                                 << QByteArray("99") << false << QStringLiteral("external") << false;
        // Being white-listed does not silence the report for a mounted folder.
        QTest::newRow("mounted and white-listed")
            << QStringLiteral("M") << QByteArray() << QByteArray("ok/ext") << qint64(10) << QByteArray("99") << false
            << QStringLiteral("external") << false;
        // Below the entry "ok/", so it is let in without a question or a signal.
        QTest::newRow("white-listed") << QStringLiteral("CK") << QByteArray() << QByteArray("ok/inner") << qint64(10)
                                      << QByteArray("99") << false << QString() << false;
        // A share counts as a system share only at the top level and with the owner written
        // exactly "admin". The next two rows each miss one of these conditions and fall back to
        // the size test.
        QTest::newRow("system share") << QStringLiteral("S") << QByteArray("admin") << QByteArray("share") << qint64(10)
                                      << QByteArray("99") << false << QStringLiteral("system") << false;
        QTest::newRow("admin share deeper") << QStringLiteral("S") << QByteArray("admin") << QByteArray("x/share")
                                            << qint64(10) << QByteArray("99") << true << QStringLiteral("big") << true;
        QTest::newRow("owner Admin") << QStringLiteral("S") << QByteArray("Admin") << QByteArray("share") << qint64(10)
                                     << QByteArray("99") << true << QStringLiteral("big") << true;
        QTest::newRow("no limit") << QStringLiteral("CK") << QByteArray() << QByteArray("big") << qint64(-1)
                                  << QByteArray("99") << false << QString() << false;
        // The limit itself is already too big: 99 against 99 leaves the folder out, 99 against 100
        // in the next row lets it in.
        QTest::newRow("equal to the limit") << QStringLiteral("CK") << QByteArray() << QByteArray("big") << qint64(99)
                                            << QByteArray("99") << true << QStringLiteral("big") << true;
        QTest::newRow("below the limit") << QStringLiteral("CK") << QByteArray() << QByteArray("small") << qint64(100)
                                         << QByteArray("99") << false << QString() << true;
        // A size that cannot be found out counts as small. With a limit of 0 any answer from the
        // server would have left the folder out, so the result can only come from the failure.
        QTest::newRow("size query fails") << QStringLiteral("CK") << QByteArray() << QByteArray("big") << qint64(0)
                                          << QByteArray() << false << QString() << true;
    }
    void newFolder()
    {
        QFETCH(QString, permissions);
        QFETCH(QByteArray, owner);
        QFETCH(QByteArray, path);
        QFETCH(qint64, limit);
        QFETCH(QByteArray, serverSize);
        QFETCH(bool, leftOut);
        QFETCH(QString, signal);
        QFETCH(bool, sizeAsked);

        Run run(QStringLiteral("/"));
        if (serverSize.isEmpty()) {
            answerEveryPropfind(run.server, HttpResponse::withStatus(500));
        } else {
            // Also carries the quota, which differs: only the property asked for counts.
            answerEveryPropfind(run.server,
                HttpResponse::withStatus(207,
                    "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/remote.php/webdav/"
                        + path
                        + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
                          "<size xmlns=\"http://velk.org/ns\">"
                        + serverSize
                        + "</size><d:quota-used-bytes>1</d:quota-used-bytes></d:prop>"
                          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")
                    .header("Content-Type", "application/xml; charset=utf-8"));
        }
        // Not part of the table: the "ok/" rows depend on this entry being there.
        run.job->_selectiveSyncWhiteList = QStringList { QStringLiteral("ok/") };
        run.job->_syncOptions._newBigFolderSizeLimit = limit;
        QSignalSpy external(run.job, &DiscoveryJob::newExternalFolder);
        QSignalSpy system(run.job, &DiscoveryJob::newSystemShareFolder);
        QSignalSpy big(run.job, &DiscoveryJob::newBigFolder);

        bool answer = false;
        // The callback blocks until the size has arrived through the GUI thread, so it needs a
        // thread of its own while this one serves events. The variables captured by reference are
        // read again only after the thread has finished.
        QThread *t = QThread::create([&] {
            answer = DiscoveryJob::checkSelectiveSyncNewFolderCallback(
                run.job, path, RemotePermissions(permissions), owner);
        });
        t->start();
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
        delete t;

        QCOMPARE(answer, leftOut);
        // Exactly the signal named in the row is sent once and the other two not at all; an empty
        // name means none of the three.
        QCOMPARE(external.count(), signal == QLatin1String("external") ? 1 : 0);
        QCOMPARE(system.count(), signal == QLatin1String("system") ? 1 : 0);
        QCOMPARE(big.count(), signal == QLatin1String("big") ? 1 : 0);
        if (big.count()) {
            QCOMPARE(big.first().at(0).toString(), QString::fromUtf8(path));
            // The second argument stays false for a folder reported because of its size.
            QCOMPARE(big.first().at(1).toBool(), false);
        }
        QCOMPARE(run.server.requests().size(), sizeAsked ? 1 : 0);
        if (sizeAsked) {
            const HttpRequest request = run.server.requests().first();
            QCOMPARE(request.url.path(), QStringLiteral("/remote.php/webdav/") + QString::fromUtf8(path));
            // Depth 0 asks about the folder itself and not about its children.
            QCOMPARE(request.header("Depth"), QByteArray("0"));
            QVERIFY(request.body.contains("size"));
        }
        // A folder that passed the test is white-listed, so its sub-folders are not asked again.
        if (sizeAsked && !leftOut)
            QVERIFY(run.job->_selectiveSyncWhiteList.contains(QString::fromUtf8(path) + QLatin1Char('/')));

        // Fetched ahead only when the question is sure to let it in without asking anyone, or
        // by its size alone (then sized first, against the limit); a folder the journal knows
        // is never asked about.
        run.job->_selectiveSyncWhiteList = QStringList { QStringLiteral("ok/") };
        // The white list was just set back because a folder that passed the test above has been
        // added to it. Left there, it would be let in without its size, and the prefetch would
        // look different.
        QSignalSpy ahead(run.job, &DiscoveryJob::doPrefetchSignal);
        DiscoveryJob::remote_prefetch_hook({ { path, false, RemotePermissions(permissions), owner } }, run.job);
        // In these rows the core's question sends a signal about the folder, so it must not be
        // listed before that question is asked.
        const bool byQuestion = signal == QLatin1String("external") || signal == QLatin1String("system");
        QCOMPARE(ahead.count(), byQuestion ? 0 : 1);
        if (!byQuestion) {
            // The first list names the folders to fetch, the second those among them whose size
            // has to be known first. A white-listed folder and one without a limit appear only in
            // the first.
            QCOMPARE(ahead.last().at(0).toStringList(), QStringList { QString::fromUtf8(path) });
            QCOMPARE(
                ahead.last().at(1).toStringList(), sizeAsked ? QStringList { QString::fromUtf8(path) } : QStringList());
            QCOMPARE(ahead.last().at(2).toLongLong(), limit);
        }
        // The same folder, now marked as known to the journal: it is fetched ahead whatever its
        // permissions and owner say, and without a size query.
        DiscoveryJob::remote_prefetch_hook({ { path, true, RemotePermissions(permissions), owner } }, run.job);
        // This call adds one signal in every row, on top of the one from the call before where
        // there was one.
        QCOMPARE(ahead.count(), byQuestion ? 1 : 2);
        QCOMPARE(ahead.last().at(0).toStringList(), QStringList { QString::fromUtf8(path) });
        QCOMPARE(ahead.last().at(1).toStringList(), QStringList());
    }

    void abortDuringSizeQuery()
    {
        Run run(QStringLiteral("/"));
        // The size query is sent but never answered.
        answerEveryPropfind(run.server, HttpResponse::silence());
        // Switches the size test on, so that the callback really asks the server.
        run.job->_syncOptions._newBigFolderSizeLimit = 0;
        // Starts as the opposite of the expected answer, so a callback that never returned a value
        // would be noticed.
        bool answer = true;
        QThread *t = QThread::create([&] {
            answer = DiscoveryJob::checkSelectiveSyncNewFolderCallback(
                run.job, "f", RemotePermissions(QString()), QByteArray());
        });
        t->start();
        QTRY_COMPARE_WITH_TIMEOUT(run.server.requests().size(), 1, 30000);
        run.mainThread->abort();
        QVERIFY(joinWithoutEvents(t));
        delete t;
        QCOMPARE(answer, false); // unknown size: the folder counts as small
    }

    void updatePhaseAgainstTestServer()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Other lies beside the synced folder and Docs/skip is black-listed; both must stay
        // unlisted for different reasons.
        for (const char *dir : { "Docs/sub", "Docs/skip", "Other" })
            QVERIFY(QDir().mkpath(server.filesPath(QString::fromLatin1(dir))));
        // Each file holds its own path as content. "Docs/a.txt" has 10 characters, which is the
        // size compared below.
        for (const char *file : { "Docs/a.txt", "Docs/sub/b.txt", "Docs/skip/c.txt", "Other/o.txt" })
            QVERIFY(TestUtils::writeFile(server.filesPath(QString::fromLatin1(file)), file));
        QVERIFY(server.touch(QString()));
        // The log is compared as a whole at the end, so it must not hold requests from before the
        // run.
        QVERIFY(server.clearLog());

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));

        // Black-list entries are relative to the synced remote folder: "skip/" and not
        // "Docs/skip/".
        UpdatePhase phase(account, QStringLiteral("/Docs/"), { QStringLiteral("skip/") });
        QSignalSpy etags(phase.mainThread.get(), &DiscoveryMainThread::etag);
        QTRY_VERIFY_WITH_TIMEOUT(phase.finished, 60000);
        QCOMPARE(phase.result, 0);

        QVERIFY(phase.ctx->remoteTreeRecord("a.txt"));
        QCOMPARE(phase.ctx->remoteTreeRecord("a.txt")->size, qint64(10));
        QVERIFY(phase.ctx->remoteTreeRecord("sub/b.txt"));
        // The black-listed folder itself is still recorded, since its parent's listing names it.
        // Only its contents are missing.
        QVERIFY(phase.ctx->remoteTreeRecord("skip"));
        QVERIFY(!phase.ctx->remoteTreeRecord("skip/c.txt"));
        QVERIFY(!phase.ctx->remoteTreeRecord("Other"));
        QVERIFY(!phase.ctx->remote_root_permissions.isNull());
        QVERIFY(etags.count() >= 1);

        // Only the listed folder and the folders below it that are not black-listed were asked.
        QStringList listed;
        for (const QJsonValue &entry : server.requestLog()) {
            const QJsonObject o = entry.toObject();
            if (o.value(QStringLiteral("method")).toString() == QLatin1String("PROPFIND"))
                listed << QUrl::fromPercentEncoding(o.value(QStringLiteral("path")).toString().toUtf8());
        }
        // Compared as an ordered list: the synced folder first, then sub, each asked once, and
        // nothing for skip or Other.
        QCOMPARE(listed,
            QStringList({ QStringLiteral("/remote.php/webdav/Docs"), QStringLiteral("/remote.php/webdav/Docs/sub") }));
    }

    // Every folder changed on the server: the core reads them one after the other in its own
    // order, while the listings it announced are fetched ahead, a few at a time. Each reaches it
    // as if fetched when asked, a failed one only when it asks for that folder.
    void listingsFetchedAhead_data()
    {
        QTest::addColumn<int>("failStatus"); // of folder f3; 0: none fails
        QTest::addColumn<int>("result");
        QTest::newRow("all listed") << 0 << 0;
        // A forbidden folder is marked as an error and the run still succeeds, unlike the server
        // error in the next row, which ends it.
        QTest::newRow("forbidden folder: the run goes on") << 403 << 0;
        QTest::newRow("server error: the run stops there") << 500 << -1;
    }
    void listingsFetchedAhead()
    {
        QFETCH(int, failStatus);
        QFETCH(int, result);
        const int folders = 10;
        // Entry of a folder. The ETag is a parameter because its difference from the journal's
        // value is what makes the core list a folder again.
        const auto dir = [](const QByteArray &href, const QByteArray &etag, const QByteArray &id) {
            return response(href,
                "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"" + etag + "\"</d:getetag><velk:id>" + id
                    + "</velk:id><velk:permissions>CK</velk:permissions>");
        };
        const auto file = [](const QByteArray &href, const QByteArray &id) {
            return response(href,
                "<d:resourcetype/><d:getcontentlength>1</d:getcontentlength><d:getetag>\"e" + id
                    + "\"</d:getetag>"
                      "<velk:id>"
                    + id + "</velk:id><velk:permissions>W</velk:permissions>");
        };
        // Keyed by path without a trailing slash, the form the handler below brings each request
        // into.
        QMap<QString, HttpResponse> replies;
        // The root listing grows in the loop: first its own entry, then one for each of the ten
        // folders.
        QByteArray root = dir("/remote.php/webdav/", "r", "R");
        for (int i = 0; i < folders; ++i) {
            const QByteArray name = "f" + QByteArray::number(i);
            const QByteArray href = "/remote.php/webdav/" + name + "/";
            root += dir(href, "new", "F" + QByteArray::number(i));
            QByteArray listing
                = dir(href, "new", "F" + QByteArray::number(i)) + file(href + "x.txt", "X" + QByteArray::number(i));
            // Only f0 has a sub-folder, so the run also has to list below the first level and
            // return to f1 afterwards.
            if (i == 0)
                listing += dir(href + "s/", "new", "S");
            replies.insert(QString::fromLatin1("/remote.php/webdav/" + name), listingReply(listing));
        }
        replies.insert(QStringLiteral("/remote.php/webdav/f0/s"),
            listingReply(dir("/remote.php/webdav/f0/s/", "new", "S") + file("/remote.php/webdav/f0/s/y.txt", "Y")));
        replies.insert(QStringLiteral("/remote.php/webdav"), listingReply(root));
        // Replaces the good listing stored for f3 in the loop.
        if (failStatus)
            replies.insert(QStringLiteral("/remote.php/webdav/f3"), HttpResponse::withStatus(failStatus));

        // The handler needs the phase, but the phase needs the account and the account this
        // server, so the pointer is filled in later. It must be set before any event is served, as
        // no request reaches the handler earlier.
        UpdatePhase *phasePtr = nullptr;
        int mostAhead = 0;
        // Counts requests by path; a value of 2 would mean a listing was fetched ahead and then
        // once more when the core asked.
        QMap<QString, int> listed;
        FakeServer fake;
        fake.on([](const HttpRequest &r) { return r.verb == "PROPFIND"; },
            [&](const HttpRequest &r) {
                QString path = r.url.path();
                while (path.endsWith(QLatin1Char('/')))
                    path.chop(1);
                listed[path]++;
                // The current request is already counted. The semaphore is never acquired in this
                // test, so its permits are the number of folders the core has asked for. With 5
                // requests received and 2 asked for, 3 listings are ahead.
                int received = 0;
                for (int n : qAsConst(listed))
                    received += n;
                // The core asks for the next folder only once it has the previous one.
                mostAhead = qMax(mostAhead, received - phasePtr->requestPosted.available());
                HttpResponse reply = replies.value(path, HttpResponse::withStatus(404));
                // The short delay keeps several listings under way at the same time; without any
                // overlap the count of listings ahead would say little.
                reply.delayMs = 5;
                return reply;
            });
        AccountPtr account = makeFakeAccount(&fake, QUrl(QStringLiteral("https://fake.example")));

        // The journal knows every folder with an older ETag: all of them are to be listed.
        UpdatePhase phase(account, QStringLiteral("/"), QStringList(), [&](SyncJournalDb &journal) {
            QList<QByteArray> known { "f0/s" };
            for (int i = 0; i < folders; ++i)
                known << "f" + QByteArray::number(i);
            for (const QByteArray &path : qAsConst(known)) {
                SyncJournalFileRecord rec;
                rec._path = path;
                rec._type = TREVL_FTW_TYPE_DIR;
                rec._etag = "old";
                // The ids match those in the server's listings, for example "f3" gives "F3". A
                // different id would make the folders look like other ones instead of changed
                // ones.
                rec._fileId = path == "f0/s" ? QByteArray("S") : "F" + path.mid(1);
                rec._remotePerm = RemotePermissions(QStringLiteral("CK"));
                // Inside a lambda a failed QVERIFY leaves only the lambda. The failure is
                // recorded, but the test function itself goes on.
                QVERIFY(journal.setFileRecord(rec));
            }
        });
        // The constructor has served no events, so no request has been handled yet and the pointer
        // is in time.
        phasePtr = &phase;
        QTRY_VERIFY_WITH_TIMEOUT(phase.finished, 60000);
        QCOMPARE(phase.result, result);

        // The lower bound proves that listings really run ahead of the core, the upper one that
        // their number stays limited.
        QVERIFY(mostAhead >= 3);
        QVERIFY(mostAhead <= DiscoveryMainThread::s_maxListingsHeld + 1);
        // Covers the runs with a failure too: a failed listing fetched ahead is not asked for a
        // second time.
        for (auto it = listed.cbegin(); it != listed.cend(); ++it)
            QVERIFY2(it.value() == 1, qPrintable(it.key()));
        QVERIFY(phase.ctx->remoteTreeRecord("f0/s/y.txt"));
        for (int i = 0; i < folders; ++i) {
            const QByteArray path = "f" + QByteArray::number(i) + "/x.txt";
            // The core reads f0 to f9 in order. Status 403 leaves out only f3; status 500 keeps f0
            // to f2 and loses f3 to f9, although some of those may already have been fetched
            // ahead.
            const bool expected = failStatus == 0 || i < 3 || (i > 3 && result == 0);
            QVERIFY2((phase.ctx->remoteTreeRecord(path) != nullptr) == expected, path.constData());
        }
        // The folder keeps its record, marked with an error, so its missing contents are not
        // mistaken for an empty folder.
        if (failStatus == 403)
            QCOMPARE(phase.ctx->remoteTreeRecord("f3")->instruction, int(INST_ERROR));
        if (result != 0)
            QCOMPARE(trevl_get_status(phase.ctx.get()), TREVL_ERR_HTTP);
    }

    // Listings run ahead only up to the limit of requests in flight; those the core passes over
    // are dropped when it asks for a later one, so they hold neither a connection nor memory.
    void skippedListingsAreDropped()
    {
        Run run(QStringLiteral("/"));
        QStringList names;
        for (int i = 0; i < 8; ++i)
            names << QStringLiteral("g%1").arg(i);
        // Registered before the general answer below, which is meant for g6 alone. The others
        // never finish and so hold their places until they are dropped.
        run.server.on(
            [](const HttpRequest &r) { return r.verb == "PROPFIND" && !r.url.path().endsWith(QLatin1String("g6")); },
            [](const HttpRequest &) { return HttpResponse::silence(); });
        answerEveryPropfind(run.server,
            listingReply(response("/remote.php/webdav/g6/",
                "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"g\"</d:getetag>"
                "<velk:id>6</velk:id><velk:permissions>CK</velk:permissions>")));
        // All marked as known to the journal, so they can be listed without a size query before.
        std::vector<trevl_prefetch_candidate> announced;
        for (const QString &n : qAsConst(names))
            announced.push_back({ n.toUtf8(), true, RemotePermissions(QStringLiteral("CK")), QByteArray() });
        DiscoveryJob::remote_prefetch_hook(announced, run.job);
        // Eight were announced but only as many as the limit go out, since none of them ever
        // finishes.
        QTRY_COMPARE_WITH_TIMEOUT(run.server.requests().size(), DiscoveryMainThread::s_maxListingsInFlight, 30000);
        QCOMPARE(run.mainThread->listingsInFlight(), DiscoveryMainThread::s_maxListingsInFlight);

        Listing out;
        // Asks for g6 directly, as if the core had found nothing to do in g0 to g5.
        QThread *t = run.listOnThread("g6", &out);
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
        delete t;
        QVERIFY(out.handle);
        // g0 to g5 dropped, g6 answered, g7 now fetched ahead: each asked once.
        QCOMPARE(run.mainThread->listingsStarted(), 1);
        QStringList asked;
        for (const HttpRequest &r : run.server.requests()) {
            QString path = r.url.path();
            while (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            asked << path.section(QLatin1Char('/'), -1);
        }
        // Equal lists mean that each folder was asked exactly once and in the order announced.
        QCOMPARE(asked, names);
    }

    // New folders that the core lets in by their size: the sizes are asked ahead, and the small
    // folders listed ahead as soon as their size is in. The core's own questions are answered
    // from those answers, each folder asked once, and a big folder is never listed.
    void newFoldersSizedAhead()
    {
        // Against the limit of 100 set below, n0 with 5 and n2 with 99 are small, and n1 with 500
        // is big.
        Run run(QStringLiteral("/"));
        const QMap<QString, QByteArray> sizes { { QStringLiteral("n0"), "5" }, { QStringLiteral("n1"), "500" },
            { QStringLiteral("n2"), "99" } };
        run.server.on([](const HttpRequest &r) { return r.verb == "PROPFIND"; },
            [&sizes](const HttpRequest &r) {
                const QString name = r.url.path().section(QLatin1Char('/'), -1);
                const QByteArray href = "/remote.php/webdav/" + name.toUtf8() + "/";
                // The Depth header tells the two kinds of request apart: 0 is the size query,
                // anything else the listing.
                if (r.header("Depth") == "0")
                    return HttpResponse::withStatus(207,
                        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + href
                            + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
                              "<size xmlns=\"http://velk.org/ns\">"
                            + sizes.value(name)
                            + "</size></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                              "</d:multistatus>")
                        .header("Content-Type", "application/xml; charset=utf-8");
                return listingReply(response(href,
                                        "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"e\"</d:getetag>"
                                        "<velk:id>"
                                            + name.toUtf8() + "</velk:id><velk:permissions>CK</velk:permissions>")
                    + response(href + "x.txt",
                        "<d:resourcetype/><d:getcontentlength>1</d:getcontentlength><d:getetag>\"x\"</d:getetag>"
                        "<velk:id>x"
                            + name.toUtf8() + "</velk:id><velk:permissions>W</velk:permissions>"));
            });
        // Gives each request as name and depth, "n0:0" for a size and "n0:1" for a listing.
        // Sorted, because the order in which sizes and listings overlap is not fixed.
        const auto asked = [&run] {
            QStringList out;
            for (const HttpRequest &r : run.server.requests())
                out << r.url.path().section(QLatin1Char('/'), -1) + QLatin1Char(':')
                        + QString::fromLatin1(r.header("Depth"));
            out.sort();
            return out;
        };
        // n1 appears with its size query only: 500 is over the limit, so its listing must never be
        // fetched.
        const QStringList expected { QStringLiteral("n0:0"), QStringLiteral("n0:1"), QStringLiteral("n1:0"),
            QStringLiteral("n2:0"), QStringLiteral("n2:1") };

        // Set before the hook is called, because the limit travels with the prefetch request.
        run.job->_syncOptions._newBigFolderSizeLimit = 100;
        std::vector<trevl_prefetch_candidate> announced;
        for (const char *n : { "n0", "n1", "n2" })
            announced.push_back({ n, false, RemotePermissions(QStringLiteral("CK")), QByteArray() });
        DiscoveryJob::remote_prefetch_hook(announced, run.job);
        QTRY_COMPARE_WITH_TIMEOUT(asked(), expected, 30000);
        // The list of requests is complete as soon as the last one is sent. This also waits for
        // the answers, so that the core's questions below meet finished results.
        QTRY_COMPARE_WITH_TIMEOUT(run.mainThread->listingsInFlight() + run.mainThread->sizesInFlight(), 0, 30000);

        // Created after the prefetch, so it counts only what the core's own questions report.
        QSignalSpy big(run.job, &DiscoveryJob::newBigFolder);
        for (const char *n : { "n0", "n1", "n2" }) {
            const QByteArray name(n);
            bool leftOut = false;
            // Asks about each folder the way the core does, on a thread, and reads the answer once
            // it has finished.
            QThread *t = QThread::create([&] {
                leftOut = DiscoveryJob::checkSelectiveSyncNewFolderCallback(
                    run.job, name, RemotePermissions(QStringLiteral("CK")), QByteArray());
            });
            t->start();
            QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
            delete t;
            QCOMPARE(leftOut, name == "n1");
            // The core does not open a folder it leaves out, so n1 is not listed here either.
            if (leftOut)
                continue;
            Listing out;
            t = run.listOnThread(n, &out);
            QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 30000);
            delete t;
            QVERIFY(out.handle);
            QCOMPARE(out.names, QList<QByteArray> { "x.txt" });
        }
        QCOMPARE(big.count(), 1);
        QCOMPARE(big.first().at(0).toString(), QStringLiteral("n1"));
        // Unchanged since before the core's questions: sizes and listings all came from what had
        // been fetched ahead.
        QCOMPARE(asked(), expected);
        // Both listings were taken by the core and none remains held.
        QCOMPARE(run.mainThread->listingsStarted(), 0);
    }

    // Done listings the core has not asked for yet free their connection for the next one, but
    // no more than a bounded number is held in memory.
    void heldListingsAreBounded()
    {
        Run run(QStringLiteral("/"));
        run.server.on([](const HttpRequest &r) { return r.verb == "PROPFIND"; },
            [](const HttpRequest &r) {
                // Every folder is answered as empty, with an entry built from the path that was
                // asked for.
                return listingReply(response(r.url.path().toUtf8() + "/",
                    "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"h\"</d:getetag>"
                    "<velk:id>h</velk:id><velk:permissions>CK</velk:permissions>"));
            });
        std::vector<trevl_prefetch_candidate> announced;
        // Three times the limit, so plenty of folders are left waiting when the limit is reached.
        for (int i = 0; i < 3 * DiscoveryMainThread::s_maxListingsHeld; ++i)
            announced.push_back(
                { "h" + QByteArray::number(i), true, RemotePermissions(QStringLiteral("CK")), QByteArray() });
        DiscoveryJob::remote_prefetch_hook(announced, run.job);
        QTRY_COMPARE_WITH_TIMEOUT(run.server.requests().size(), DiscoveryMainThread::s_maxListingsHeld, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(run.mainThread->listingsInFlight(), 0, 30000);
        // Finished listings still count until the core takes them; otherwise more would have been
        // started in their place.
        QCOMPARE(run.mainThread->listingsStarted(), DiscoveryMainThread::s_maxListingsHeld);
        for (int i = 0; i < 20; ++i) // nothing more starts while none is asked for
            QCoreApplication::processEvents();
        QCOMPARE(run.server.requests().size(), DiscoveryMainThread::s_maxListingsHeld);
    }

    // The server renamed the black-listed folder "old" to "new": the new name stays excluded.
    void blackListFollowsServerRename_data()
    {
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<bool>("listed");
        QTest::newRow("old name black-listed") << QStringList { QStringLiteral("old/") } << false;
        // Counterpart of the first row: with the black-list entry elsewhere, the renamed folder
        // has to be listed. This shows that the first row excludes it because of its old name and
        // not because of the rename.
        QTest::newRow("other folder black-listed") << QStringList { QStringLiteral("other/") } << true;
    }
    void blackListFollowsServerRename()
    {
        QFETCH(QStringList, blackList);
        QFETCH(bool, listed);
        const QByteArray dirProps
            = "<d:resourcetype><d:collection/></d:resourcetype><velk:permissions>CK</velk:permissions>";
        FakeServer fake;
        // Registered before the answer for all other PROPFIND requests, so that it serves "new"
        // and what lies below it. It gives a full listing, so contents would show up if the folder
        // were listed by mistake.
        fake.on([](const HttpRequest &r) { return r.url.path().startsWith(QLatin1String("/remote.php/webdav/new")); },
            [&](const HttpRequest &) {
                return listingReply(
                    response("/remote.php/webdav/new/", dirProps + "<d:getetag>\"n\"</d:getetag><velk:id>X</velk:id>")
                    + response("/remote.php/webdav/new/inner.txt",
                        "<d:resourcetype/><d:getcontentlength>1</d:getcontentlength><d:getetag>\"i\"</d:getetag>"
                        "<velk:id>I</velk:id><velk:permissions>W</velk:permissions>"));
            });
        fake.on([](const HttpRequest &r) { return r.verb == "PROPFIND"; },
            [&](const HttpRequest &) {
                return listingReply(
                    response("/remote.php/webdav/", dirProps + "<d:getetag>\"r\"</d:getetag><velk:id>R</velk:id>")
                    + response(
                        "/remote.php/webdav/new/", dirProps + "<d:getetag>\"n\"</d:getetag><velk:id>X</velk:id>"));
            });
        AccountPtr account = makeFakeAccount(&fake, QUrl(QStringLiteral("https://fake.example")));

        // The journal knows the folder under its old name and file id.
        std::unique_ptr<UpdatePhase> phase(
            new UpdatePhase(account, QStringLiteral("/"), blackList, [](SyncJournalDb &journal) {
                SyncJournalFileRecord old;
                old._path = "old";
                old._type = TREVL_FTW_TYPE_DIR;
                old._etag = "o";
                // The same id as that of "new" in the server's listing. This is the only link
                // between the two names.
                old._fileId = "X";
                old._remotePerm = RemotePermissions(QStringLiteral("CK"));
                QVERIFY(journal.setFileRecord(old));
            }));
        QTRY_VERIFY_WITH_TIMEOUT(phase->finished, 60000);
        QCOMPARE(phase->result, 0);
        QVERIFY(phase->ctx->remoteTreeRecord("new"));
        // Looks at the requests themselves: a listing that was fetched and then thrown away would
        // count as a failure too.
        bool newListed = false;
        for (const HttpRequest &r : fake.requests())
            newListed |= r.url.path().startsWith(QLatin1String("/remote.php/webdav/new"));
        QCOMPARE(newListed, listed);
        // The folder itself is recorded in both rows, as checked above; only its contents depend
        // on the black list.
        QCOMPARE(phase->ctx->remoteTreeRecord("new/inner.txt") != nullptr, listed);
    }

    // The engine aborts and then waits for the thread without serving events, once with a request
    // still queued to the GUI thread and once with its listing in flight.
    void abortRunningUpdatePhase_data()
    {
        QTest::addColumn<bool>("served");
        QTest::newRow("request queued") << false;
        QTest::newRow("listing in flight") << true;
    }
    void abortRunningUpdatePhase()
    {
        QFETCH(bool, served);
        FakeServer fake;
        // No listing is ever answered, so the run cannot end by itself before the abort.
        answerEveryPropfind(fake, HttpResponse::silence());
        AccountPtr account = makeFakeAccount(&fake, QUrl(QStringLiteral("https://fake.example")));
        UpdatePhase phase(account, QStringLiteral("/"));
        // Returns once the first opendir is posted. No event has been served, so the request is
        // still in the queue.
        QVERIFY(phase.requestPosted.tryAcquire(1, kWatchdogMs));
        if (served)
            QTRY_COMPARE_WITH_TIMEOUT(fake.requests().size(), 1, 30000);

        // The same order as in the destructor of UpdatePhase. The destructor repeats these calls
        // at the end of the test, when the thread has already stopped.
        trevl_request_abort(phase.ctx.get());
        phase.mainThread->abort();
        phase.thread.quit();
        // The run has to wind down completely, including its return to the event loop, without any
        // help from this thread.
        QVERIFY(joinWithoutEvents(&phase.thread));
        QCOMPARE(trevl_get_status(phase.ctx.get()), TREVL_ERR_ABORTED);
        // The finished signal was queued to this thread, which served no events during the join,
        // so it arrives only now.
        QTRY_VERIFY_WITH_TIMEOUT(phase.finished, 30000);
        QCOMPARE(phase.result, -1);
    }

    void progressThrottle()
    {
        // A clock moved by hand keeps the test free of real waiting. It is declared before both
        // runs because their jobs refer to it.
        qint64 now = 1000;
        Run run;
        run.job->setProgressClockForTesting([&now] { return now; });
        QSignalSpy discovered(run.job, &DiscoveryJob::folderDiscovered);
        // The first report, at 1000. Only the last part of the path is passed on, with its percent
        // encoding resolved: "a/b%20c" becomes "b c".
        DiscoveryJob::update_job_update_callback(true, "a/b%20c", run.job);
        now += 199;
        // At 1199, which is 199 ms after the last report, this is dropped.
        DiscoveryJob::update_job_update_callback(false, "a/d", run.job);
        QCOMPARE(discovered.count(), 1);
        QCOMPARE(discovered.first().at(0).toBool(), true);
        QCOMPARE(discovered.first().at(1).toString(), QStringLiteral("b c"));
        // 200 ms after the last report the next folder is reported again.
        now += 1;
        // At 1200 the full 200 ms have passed since 1000. The dropped call at 1199 did not restart
        // the wait, or this one would be dropped as well.
        DiscoveryJob::update_job_update_callback(false, "a/d", run.job);
        QCOMPARE(discovered.count(), 2);
        QCOMPARE(discovered.last().at(0).toBool(), false);
        QCOMPARE(discovered.last().at(1).toString(), QStringLiteral("d"));

        // A top-level folder emits nothing but still restarts the throttle.
        Run other;
        other.job->setProgressClockForTesting([&now] { return now; });
        QSignalSpy top(other.job, &DiscoveryJob::folderDiscovered);
        DiscoveryJob::update_job_update_callback(true, "top", other.job);
        now += 100;
        // At 1300 only 100 ms have passed since "top", so nothing is sent although this path has
        // two levels. Had "top" left the throttle alone, this would be the first report and go
        // out.
        DiscoveryJob::update_job_update_callback(true, "top/x", other.job);
        QCOMPARE(top.count(), 0);
        // Without a job the callback has to return quietly; reaching the end of the test is the
        // whole check.
        DiscoveryJob::update_job_update_callback(true, "a/b", nullptr);
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryPhase)
#include "tst_discoveryphase.moc"
