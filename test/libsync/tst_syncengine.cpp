#include "account.h"
#include "basicauthcredentials.h"
#include "configfile.h"
#include "fakecredentials.h"
#include "fakeremotetree.h"
#include "recordingjobfactory.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"

#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// One core record as a walk hands it over.
struct Rec {
    QByteArray path;
    int instruction = -1; // -1: no record on this side
    int type = TREVL_FTW_TYPE_FILE;
    qint64 modtime = 0;
    qint64 size = 0;
    QByteArray etag;
    QByteArray fileId;
    QString perms;
    int errorStatus = 0;
    QByteArray renamePath;

    bool exists() const { return instruction >= 0; }
    std::unique_ptr<trevl_file_stat_t> make() const
    {
        if (!exists())
            return nullptr;
        std::unique_ptr<trevl_file_stat_t> r(new trevl_file_stat_t);
        r->path = path;
        r->instruction = instruction;
        r->type = type;
        r->modtime = modtime;
        r->size = size;
        r->etag = etag;
        r->file_id = fileId;
        if (!perms.isNull())
            r->remote_perm = RemotePermissions(perms);
        r->error_status = errorStatus;
        r->set_rename_path(renamePath);
        return r;
    }
};

Rec rec(const QByteArray &path, int instruction, int type = TREVL_FTW_TYPE_FILE)
{
    Rec r;
    r.path = path;
    r.instruction = instruction;
    r.type = type;
    return r;
}

// An engine with its journal and local folder.
class EngineFixture {
public:
    explicit EngineFixture(const QString &localPath = QString(), AccountPtr account = AccountPtr())
    {
        if (account)
            _account = account;
        const QString path = localPath.isEmpty() ? _folder.localPath() : localPath;
        _journal.reset(new SyncJournalDb(_folder.path() + QStringLiteral("/.sync_test.db")));
        _engine.reset(new SyncEngine(_account, path, QStringLiteral("/"), _journal.get()));
        // Most tests drive single steps of a run.
        _engine->beginRunForTesting();
        QObject::connect(_engine.get(), &SyncEngine::syncError,
            [this](const QString &message, ErrorCategory category) { _errors << qMakePair(message, category); });
        QObject::connect(_engine.get(), &SyncEngine::finished, [this](bool success) {
            _finished << success;
            _runningInFinished = _engine->isSyncRunning();
        });
        QObject::connect(_engine.get(), &SyncEngine::aboutToPropagate, [this](SyncFileItemVector &items) {
            _propagated = items;
            // Unless asked, nothing reaches the propagator: most tests look at the list only.
            if (_clearPlanned)
                items.clear();
        });
    }

    // Runs the pass after discovery with the given records as the two trees.
    void runPostDiscovery(
        const QVector<QPair<Rec, Rec>> &pairs, int failingLocalWalk = 0, const std::function<void()> &beforeResult = {})
    {
        auto holders = std::make_shared<std::vector<std::unique_ptr<trevl_file_stat_t>>>();
        QVector<QPair<trevl_file_stat_t *, trevl_file_stat_t *>> trees;
        for (const auto &p : pairs) {
            holders->push_back(p.first.make());
            trevl_file_stat_t *l = holders->back().get();
            holders->push_back(p.second.make());
            trevl_file_stat_t *r = holders->back().get();
            trees << qMakePair(l, r);
        }
        _engine->setTreeWalkersForTesting(
            [trees, failingLocalWalk, holders](trevl_s *, const trevl_treewalk_fn &fn) {
                int result = 0;
                for (const auto &t : trees) {
                    if (t.first && fn(t.first, t.second) < 0)
                        result = -1;
                }
                return failingLocalWalk ? -1 : result;
            },
            [trees, holders](trevl_s *, const trevl_treewalk_fn &fn) {
                int result = 0;
                for (const auto &t : trees) {
                    if (t.second && fn(t.second, t.first) < 0)
                        result = -1;
                }
                return result;
            });
        _engine->beginRunForTesting();
        // Real (empty) trees for reconcile; the records come from the walkers above.
        _remote.install(_engine->trevlContext());
        QCOMPARE(trevl_update(_engine->trevlContext()), 0);
        if (beforeResult)
            beforeResult();
        QVERIFY(QMetaObject::invokeMethod(_engine.get(), "slotDiscoveryJobFinished", Q_ARG(int, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(_finished.size(), 1, 10000);
    }

    AccountPtr _account = Account::create();
    FakeRemoteTree _remote;
    SyncFolderFixture _folder;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;
    QVector<QPair<QString, ErrorCategory>> _errors;
    QVector<bool> _finished;
    bool _runningInFinished = true;
    bool _clearPlanned = true;
    SyncFileItemVector _propagated;
};

struct PermItem {
    QString file;
    QString renameTarget;
    bool isDir;
    trevl_instructions_e instruction;
    SyncFileItem::Direction direction;
    // expected
    trevl_instructions_e expInstruction;
    SyncFileItem::Direction expDirection;
    SyncFileItem::Status expStatus;
    QString expError;
};

}

Q_DECLARE_METATYPE(Rec)
typedef QVector<QPair<Rec, Rec>> RecTrees;
Q_DECLARE_METATYPE(RecTrees)
Q_DECLARE_METATYPE(QVector<PermItem>)

class TestSyncEngine : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;

private slots:
    void initTestCase()
    {
        // Read once per process, before the first permission look-up.
        qputenv("VERDANE_TEST_PERMISSIONS", "1");
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
    }

    void cleanup() { SyncEngine::s_anySyncRunning = false; }

    // ---- run control

    void coreErrors_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("detail");
        QTest::addColumn<QString>("expected"); // empty: no syncError
        QTest::addColumn<bool>("unavailable");

        QTest::newRow("not found with detail")
            << 1031 << QByteArray("/some/path") << "File or directory not found: /some/path" << false;
        QTest::newRow("invalid characters")
            << 1047 << QByteArray("bad\xe9name")
            << QString::fromLatin1("Invalid characters, please rename \"bad\xe9name\"") << false;
        QTest::newRow("aborted") << 1040 << QByteArray() << QString() << false;
        QTest::newRow("service unavailable") << 1034 << QByteArray("down") << QString() << true;
        QTest::newRow("internal number") << 1044 << QByteArray() << "An internal error number 1044 occurred." << false;
        QTest::newRow("timeout without detail")
            << 1028 << QByteArray() << "A network connection timeout happened." << false;
        QTest::newRow("product schemes become http") << 1029 << QByteArray("at verdanes://h/x and verdane://h/y")
                                                     << "A HTTP transmission error happened. at https://h/x and "
                                                        "http://h/y"
                                                     << false;
        QTest::newRow("forbidden") << 1049 << QByteArray("d") << "Access is forbidden d" << false;
    }
    void coreErrors()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, detail);
        QFETCH(QString, expected);
        QFETCH(bool, unavailable);

        EngineFixture f;
        QSignalSpy unavailableSpy(f._engine.get(), &SyncEngine::trevlUnavailable);
        trevl_s *ctx = f._engine->trevlContext();
        ctx->status = static_cast<trevl_status_codes_e>(code);
        trevl_set_error_string(ctx, detail.isNull() ? nullptr : detail.constData());
        QVERIFY(QMetaObject::invokeMethod(f._engine.get(), "slotDiscoveryJobFinished", Q_ARG(int, -1)));

        QCOMPARE(f._finished, QVector<bool> { false });
        QCOMPARE(unavailableSpy.size(), unavailable ? 1 : 0);
        if (expected.isEmpty()) {
            QVERIFY(f._errors.isEmpty());
        } else {
            QCOMPARE(f._errors.size(), 1);
            QCOMPARE(f._errors.first().first, expected);
            QCOMPARE(f._errors.first().second, General);
        }
    }

    void pendingPollsComeFirst()
    {
        EngineFixture f(QDir::tempPath() + QStringLiteral("/no-such-sync-folder-")
            + QString::number(QRandomGenerator::global()->generate()) + QLatin1Char('/'));
        SyncJournalDb::PollInfo poll;
        poll._file = QStringLiteral("p.txt"); // no file record: the poll is skipped
        poll._url = QStringLiteral("remote.php/poll/1");
        poll._modtime = 1;
        f._journal->setPollInfo(poll);
        QSignalSpy progress(f._engine.get(), &SyncEngine::transmissionProgress);

        f._engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(f._finished.size(), 1, 10000);
        // The run went on after the polls and met the missing folder; one end only.
        QCOMPARE(f._finished.first(), false);
        QCOMPARE(f._errors.size(), 1);
        QCOMPARE(f._errors.first().first, QStringLiteral("Unable to find local sync folder."));
        QCOMPARE(progress.size(), 0);
        QVERIFY(!SyncEngine::s_anySyncRunning);
    }

    void abortAfterDiscoveryEndedStopsTheRun()
    {
        EngineFixture f;
        f.runPostDiscovery({ { rec("new", INST_NEW), Rec() } }, 0, [&] { f._engine->abort(); });
        QCOMPARE(f._finished, QVector<bool> { false });
        QVERIFY(f._propagated.isEmpty());
        QVERIFY(f._errors.isEmpty());
    }

    // A run's rate estimates tick only while it runs: the idle program gets no wakeups from them.
    void finishedRunStopsItsEstimates()
    {
        EngineFixture f;
        const ProgressInfo *info = nullptr;
        QObject::connect(f._engine.get(), &SyncEngine::transmissionProgress,
            [&info](const ProgressInfo &progress) { info = &progress; });
        f.runPostDiscovery({ { rec("new", INST_NEW), Rec() } });
        QCOMPARE(f._finished, QVector<bool> { true });
        QVERIFY(info);
        QCOMPARE(info->status(), ProgressInfo::Done);
        QVERIFY(!info->isUpdatingEstimates());
    }

    void startFailures()
    {
        {
            // A missing folder fails before anything else, and asks to be retried later.
            EngineFixture f(QDir::tempPath() + QStringLiteral("/no-such-sync-folder-")
                + QString::number(QRandomGenerator::global()->generate()) + QLatin1Char('/'));
            f._engine->startSync();
            QCOMPARE(f._finished, QVector<bool> { false });
            QCOMPARE(f._errors.size(), 1);
            QCOMPARE(f._errors.first().first, QStringLiteral("Unable to find local sync folder."));
            QCOMPARE(f._engine->anotherSyncNeeded(), FollowUpLater);
            QVERIFY(!f._runningInFinished);
            QVERIFY(!SyncEngine::s_anySyncRunning);
            QVERIFY(!f._journal->exists());
        }
        {
            // A journal that cannot be made.
            EngineFixture f;
            f._journal.reset(new SyncJournalDb(f._folder.path() + QStringLiteral("/missing/dir/.sync.db")));
            EngineFixture g; // keeps the folder alive while the engine below uses it
            SyncEngine engine(f._account, f._folder.localPath(), QStringLiteral("/"), f._journal.get());
            QSignalSpy finished(&engine, &SyncEngine::finished);
            QSignalSpy errors(&engine, &SyncEngine::syncError);
            engine.startSync();
            QCOMPARE(finished.size(), 1);
            QCOMPARE(errors.size(), 1);
            QVERIFY(errors.first().first().toString().startsWith(QStringLiteral("Unable to open or create the local")));
        }
    }

    void refusedStartIsReported()
    {
        EngineFixture f;
        SyncEngine::s_anySyncRunning = true; // another engine runs
        f._engine->startSync();
        // Reported, so that no caller waits for ever, and nothing of the other run is touched.
        QCOMPARE(f._finished, QVector<bool> { false });
        QCOMPARE(f._errors.size(), 1);
        QVERIFY(SyncEngine::s_anySyncRunning);
        QVERIFY(!f._journal->exists());
        QVERIFY(!f._engine->isSyncRunning());
    }

    void reportedOncePerRun()
    {
        EngineFixture f;
        QSignalSpy rootEtag(f._engine.get(), &SyncEngine::rootEtag);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(QMetaObject::invokeMethod(f._engine.get(), "slotInsufficientRemoteStorage"));
            QVERIFY(QMetaObject::invokeMethod(
                f._engine.get(), "slotRootEtagReceived", Q_ARG(QString, QStringLiteral("etag%1").arg(i))));
        }
        QCOMPARE(f._errors.size(), 1);
        QCOMPARE(f._errors.first().second, RemoteStorageFull);
        QCOMPARE(rootEtag.size(), 1);
        QCOMPARE(rootEtag.first().first().toString(), QStringLiteral("etag0"));

        // The next run reports both again.
        QDir(f._folder.path()).removeRecursively();
        f._engine->startSync();
        QCOMPARE(f._finished.size(), 1);
        QVERIFY(QMetaObject::invokeMethod(f._engine.get(), "slotInsufficientRemoteStorage"));
        QVERIFY(QMetaObject::invokeMethod(
            f._engine.get(), "slotRootEtagReceived", Q_ARG(QString, QStringLiteral("etag2"))));
        QCOMPARE(f._errors.size(), 3);
        QCOMPARE(rootEtag.size(), 2);
    }

    void shouldDiscoverLocally_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QByteArrayList>("listed");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("expected");

        const QByteArrayList ab { "a/b" };
        QTest::newRow("full scan") << int(FullScan) << QByteArrayList() << QByteArray("x/y") << true;
        QTest::newRow("root") << int(ListedPathsOnly) << ab << QByteArray("") << true;
        QTest::newRow("ancestor") << int(ListedPathsOnly) << ab << QByteArray("a") << true;
        QTest::newRow("listed") << int(ListedPathsOnly) << ab << QByteArray("a/b") << true;
        QTest::newRow("content of listed") << int(ListedPathsOnly) << ab << QByteArray("a/b/c") << false;
        QTest::newRow("name prefix") << int(ListedPathsOnly) << ab << QByteArray("ab") << false;
        QTest::newRow("other") << int(ListedPathsOnly) << ab << QByteArray("b") << false;
        QTest::newRow("prefix sibling sorts first")
            << int(ListedPathsOnly) << QByteArrayList { "a-x", "a/b" } << QByteArray("a") << true;
        QTest::newRow("only a prefix sibling")
            << int(ListedPathsOnly) << QByteArrayList { "a-x" } << QByteArray("a") << false;
        QTest::newRow("empty list, root") << int(ListedPathsOnly) << QByteArrayList() << QByteArray("") << false;
    }
    void shouldDiscoverLocally()
    {
        QFETCH(int, style);
        QFETCH(QByteArrayList, listed);
        QFETCH(QByteArray, path);
        QFETCH(bool, expected);
        EngineFixture f;
        f._engine->setLocalDiscoveryOptions(
            static_cast<LocalDiscoveryStyle>(style), std::set<QByteArray>(listed.begin(), listed.end()));
        QCOMPARE(f._engine->shouldDiscoverLocally(path), expected);
    }

    // ---- tree walk

    void treewalk_data()
    {
        QTest::addColumn<Rec>("local");
        QTest::addColumn<Rec>("remote");
        QTest::addColumn<QString>("key"); // empty: nothing stored
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("remoteResult");

        Rec localSync = rec("a", INST_SYNC);
        localSync.modtime = 100;
        localSync.size = 5;
        Rec remoteNone = rec("a", INST_NONE);
        remoteNone.etag = "e1";
        remoteNone.fileId = "00000001inst1";
        remoteNone.perms = "WDNV";
        remoteNone.modtime = 50;
        QTest::newRow("changed locally") << localSync << remoteNone << "a" << int(INST_SYNC) << int(SyncFileItem::Up)
                                         << int(SyncFileItem::Unset) << QString() << 0;
        QTest::newRow("new on the server") << Rec() << rec("b", INST_NEW) << "b" << int(INST_NEW)
                                           << int(SyncFileItem::Down) << int(SyncFileItem::Unset) << QString() << 0;
        QTest::newRow("new locally") << rec("b", INST_NEW) << rec("b", INST_NONE) << "b" << int(INST_NEW)
                                     << int(SyncFileItem::Up) << int(SyncFileItem::Unset) << QString() << 0;
        QTest::newRow("removed on the server: remove locally")
            << rec("c", INST_REMOVE) << Rec() << "c" << int(INST_REMOVE) << int(SyncFileItem::Down)
            << int(SyncFileItem::Unset) << QString() << 0;
        QTest::newRow("removed locally: remove on the server")
            << Rec() << rec("c", INST_REMOVE) << "c" << int(INST_REMOVE) << int(SyncFileItem::Up)
            << int(SyncFileItem::Unset) << QString() << 0;
        Rec localRename = rec("old", INST_RENAME);
        localRename.renamePath = "new";
        QTest::newRow("renamed on the server: rename locally, keyed by the target")
            << localRename << Rec() << "new" << int(INST_RENAME) << int(SyncFileItem::Down) << int(SyncFileItem::Unset)
            << QString() << 0;
        Rec remoteRename = rec("old", INST_RENAME);
        remoteRename.renamePath = "new";
        QTest::newRow("renamed locally: rename on the server")
            << Rec() << remoteRename << "new" << int(INST_RENAME) << int(SyncFileItem::Up) << int(SyncFileItem::Unset)
            << QString() << 0;
        QTest::newRow("conflict") << rec("d", INST_NONE) << rec("d", INST_CONFLICT) << "d" << int(INST_CONFLICT)
                                  << int(SyncFileItem::None) << int(SyncFileItem::Unset) << QString() << 0;
        QTest::newRow("type change on the server")
            << rec("t", INST_NONE) << rec("t", INST_TYPE_CHANGE, TREVL_FTW_TYPE_DIR) << "t" << int(INST_TYPE_CHANGE)
            << int(SyncFileItem::Down) << int(SyncFileItem::Unset) << QString() << 0;
        Rec unavailable = rec("m", INST_ERROR, TREVL_FTW_TYPE_DIR);
        unavailable.errorStatus = TREVL_ERR_STORAGE_UNAVAILABLE;
        QTest::newRow("storage unavailable")
            << Rec() << unavailable << "m" << int(INST_ERROR) << int(SyncFileItem::None)
            << int(SyncFileItem::SoftFailure) << "Directory temporarily not available on server." << 0;
        Rec forbidden = rec("f", INST_ERROR, TREVL_FTW_TYPE_DIR);
        forbidden.errorStatus = TREVL_ERR_FORBIDDEN;
        QTest::newRow("forbidden") << Rec() << forbidden << "f" << int(INST_ERROR) << int(SyncFileItem::None)
                                   << int(SyncFileItem::SoftFailure) << "Access forbidden." << 0;
        // Every status with a fixed text.
        const struct {
            const char *name;
            int errorStatus;
            bool remoteError; // reported by the remote walk as an error, else by the local one as an ignore
            int status;
            const char *text;
        } fixedTexts[] = {
            { "local permission denied", TREVL_ERR_PERMISSION, true, SyncFileItem::SoftFailure,
                "Directory not accessible on client, permission denied." },
            { "service unavailable", TREVL_ERR_SERVICE_UNAVAILABLE, true, SyncFileItem::Unset,
                "Server temporarily unavailable." },
            { "symbolic link", TREVL_SKIP_SYMLINK, false, SyncFileItem::Unset,
                "Symbolic links are not supported in syncing." },
            { "ignore list", TREVL_SKIP_IGNORE_LIST, false, SyncFileItem::Unset, "File is listed on the ignore list." },
            { "trailing space", TREVL_SKIP_TRAILING_SPACE, false, SyncFileItem::Unset,
                "Filename contains trailing spaces." },
            { "name too long", TREVL_SKIP_NAME_TOO_LONG, false, SyncFileItem::Unset, "Filename is too long." },
            { "stat failed", TREVL_SKIP_STAT_FAILED, false, SyncFileItem::Unset, "Stat failed." },
            { "too deep", TREVL_SKIP_TOO_DEEP, false, SyncFileItem::Unset, "Folder hierarchy is too deep" },
            { "cannot encode", TREVL_SKIP_CANNOT_ENCODE, false, SyncFileItem::Unset,
                "The filename cannot be encoded on your file system." },
        };
        for (const auto &t : fixedTexts) {
            Rec r = rec("s", t.remoteError ? INST_ERROR : INST_IGNORE, TREVL_FTW_TYPE_DIR);
            r.errorStatus = t.errorStatus;
            QTest::newRow(t.name) << (t.remoteError ? Rec() : r) << (t.remoteError ? r : Rec()) << "s"
                                  << int(t.remoteError ? INST_ERROR : INST_IGNORE)
                                  << int(t.remoteError ? SyncFileItem::None : SyncFileItem::Up) << t.status
                                  << QString::fromLatin1(t.text) << 0;
        }
        Rec localIgnore = rec("g", INST_IGNORE);
        localIgnore.errorStatus = TREVL_SKIP_HIDDEN;
        Rec remoteNew = rec("g", INST_NEW);
        remoteNew.modtime = 777;
        QTest::newRow("an ignore yields to a real instruction")
            << localIgnore << remoteNew << "g" << int(INST_NEW) << int(SyncFileItem::Down) << int(SyncFileItem::Unset)
            << "File/Folder is ignored because it's hidden." << 0;
        QTest::newRow("both walks act: the second is refused")
            << localSync << rec("a", INST_NEW) << "a" << int(INST_NONE) << int(SyncFileItem::Up)
            << int(SyncFileItem::Unset) << QString() << -1;
        QTest::newRow("both walks act, even with an ignore second")
            << localSync << rec("a", INST_IGNORE) << "a" << int(INST_NONE) << int(SyncFileItem::Up)
            << int(SyncFileItem::Unset) << QString() << -1;
        Rec colon = rec("a/b:c", INST_IGNORE);
        colon.errorStatus = TREVL_SKIP_INVALID_NAME;
        QTest::newRow("invalid character")
            << colon << Rec() << "a/b:c" << int(INST_IGNORE) << int(SyncFileItem::Up) << int(SyncFileItem::Unset)
            << "File names containing the character ':' are not supported on this file "
               "system."
            << 0;
        Rec period = rec("a/b:c.", INST_IGNORE);
        period.errorStatus = TREVL_SKIP_INVALID_NAME;
        QTest::newRow("final period wins")
            << period << Rec() << "a/b:c." << int(INST_IGNORE) << int(SyncFileItem::Up) << int(SyncFileItem::Unset)
            << "File names ending with a period are not supported on this file system." << 0;
        Rec reserved = rec("con", INST_IGNORE);
        reserved.errorStatus = TREVL_SKIP_INVALID_NAME;
        QTest::newRow("reserved name") << reserved << Rec() << "con" << int(INST_IGNORE) << int(SyncFileItem::Up)
                                       << int(SyncFileItem::Unset)
                                       << "The file name is a reserved name on this file system." << 0;
        QTest::newRow("undecodable name")
            << rec("bad\xff", INST_NEW) << Rec() << QString::fromUtf8("bad\xff") << int(INST_IGNORE)
            << int(SyncFileItem::Up) << int(SyncFileItem::ItemFailure) << "Filename encoding is not valid" << 0;
        QTest::newRow("unchanged on both sides: nothing stored")
            << rec("u", INST_NONE) << rec("u", INST_NONE) << QString() << 0 << 0 << 0 << QString() << 0;
        QTest::newRow("a folder with metadata changes is stored")
            << rec("dir", INST_NONE, TREVL_FTW_TYPE_DIR) << rec("dir", INST_METADATA, TREVL_FTW_TYPE_DIR) << "dir"
            << int(INST_METADATA) << int(SyncFileItem::None) << int(SyncFileItem::Unset) << QString() << 0;
        Rec conflictFile = rec("x (conflicted copy 2020-01-01 101010).txt", INST_IGNORE);
        conflictFile.errorStatus = TREVL_SKIP_CONFLICT_FILE;
        QTest::newRow("conflict file without the upload capability")
            << conflictFile << Rec() << QString::fromLatin1(conflictFile.path) << int(INST_IGNORE)
            << int(SyncFileItem::Up) << int(SyncFileItem::Conflicted)
            << "Conflict: Server version downloaded, local copy renamed and not uploaded." << 0;
    }
    void treewalk()
    {
        QFETCH(Rec, local);
        QFETCH(Rec, remote);
        QFETCH(QString, key);
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(int, remoteResult);

        EngineFixture f;
        auto l = local.make();
        auto r = remote.make();
        if (l)
            QCOMPARE(f._engine->walkRecord(l.get(), r.get(), false), 0);
        if (r)
            QCOMPARE(f._engine->walkRecord(r.get(), l.get(), true), remoteResult);

        const SyncFileItemVector &items = f._engine->walkedItems();
        if (key.isEmpty()) {
            QVERIFY(items.isEmpty());
            return;
        }
        QCOMPARE(items.size(), 1);
        const SyncFileItemPtr item = items.first();
        QCOMPARE(item->destination(), key);
        QCOMPARE(int(item->_instruction), instruction);
        QCOMPARE(int(item->_direction), direction);
        QCOMPARE(int(item->_status), status);
        QCOMPARE(item->errorString(), error);

        if (QTest::currentDataTag() == QByteArray("changed locally")) {
            // Local time and size, the server's identity.
            QCOMPARE(item->_modtime, qint64(100));
            QCOMPARE(item->_size, quint64(5));
            QCOMPARE(item->etag(), QByteArray("e1"));
            QCOMPARE(item->fileId(), QByteArray("00000001inst1"));
            QCOMPARE(item->_remotePerm, RemotePermissions(QStringLiteral("WDNV")));
            QCOMPARE(item->previousModtime(), qint64(50));
        }
        if (QTest::currentDataTag() == QByteArray("an ignore yields to a real instruction"))
            QCOMPARE(item->_modtime, qint64(777));
        if (key == QLatin1String("new")) {
            QCOMPARE(item->_file, QStringLiteral("old"));
            QCOMPARE(item->renameTarget(), QStringLiteral("new"));
        }
    }

    // The walk step builds on the other walk's item without touching it; what the run learns
    // comes back with the result.
    void walkStepLeavesItsInputAlone()
    {
        Rec local = rec("a", INST_SYNC);
        local.modtime = 100;
        const auto l = local.make();
        QMap<QString, SyncFileItemPtr> items;
        const SyncEngine::ItemLookup lookup = [&items](const QString &key) { return items.value(key); };
        const SyncEngine::WalkedRecord first = SyncEngine::treewalkFile(*l, nullptr, false, lookup, false);
        QCOMPARE(first.outcome, SyncEngine::WalkedRecord::Propagate);
        QVERIFY(first.unchangedFile); // an upload over a server file that stayed
        QVERIFY(first.checkBlacklist);
        items.insert(first.key, first.item);

        Rec remote = rec("a", INST_NONE);
        remote.etag = "e1";
        remote.modtime = 50;
        remote.errorStatus = TREVL_ERR_FORBIDDEN;
        const auto r = remote.make();
        const SyncEngine::WalkedRecord second = SyncEngine::treewalkFile(*r, l.get(), true, lookup, false);
        QCOMPARE(second.outcome, SyncEngine::WalkedRecord::Unchanged);
        QVERIFY(second.temporarilyUnavailable);
        QCOMPARE(second.key, QStringLiteral("a"));
        QVERIFY(second.item != first.item);
        QCOMPARE(second.item->etag(), QByteArray("e1"));
        QCOMPARE(second.item->_instruction, INST_SYNC);
        QCOMPARE(second.item->_status, SyncFileItem::SoftFailure);
        // The stored item is as the first walk left it.
        QCOMPARE(items.value(QStringLiteral("a")), first.item);
        QVERIFY(first.item->etag().isEmpty());
        QCOMPARE(first.item->_status, SyncFileItem::Unset);
        QCOMPARE(r->instruction, int(INST_NONE));

        // Both walks acting on one path: refused, and the core's record is left to the caller.
        const auto again = rec("a", INST_NEW).make();
        const SyncEngine::WalkedRecord refused = SyncEngine::treewalkFile(*again, l.get(), true, lookup, false);
        QCOMPARE(refused.outcome, SyncEngine::WalkedRecord::Disagreement);
        QCOMPARE(refused.item->_instruction, INST_NONE);
        QCOMPARE(first.item->_instruction, INST_SYNC);
        QCOMPARE(again->instruction, int(INST_NEW));
    }

    // An unchanged entry no walk stored an item for gets none; anything else still gets one.
    void unchangedEntryNeedsNoItem_data()
    {
        QTest::addColumn<Rec>("record");
        QTest::addColumn<bool>("storedBefore");
        QTest::addColumn<bool>("itemBuilt");
        QTest::addColumn<QByteArray>("seenPath");
        QTest::addColumn<bool>("unchangedFile");

        QTest::newRow("unchanged file") << rec("d/a", INST_NONE) << false << false << QByteArray("d/a") << true;
        QTest::newRow("unchanged folder")
            << rec("d", INST_NONE, TREVL_FTW_TYPE_DIR) << false << false << QByteArray("d") << false;
        const QByteArray byteOrderMark("\xEF\xBB\xBF");
        // U+FEFF starting a name is part of it: the path seen keeps it.
        QTest::newRow("leading U+FEFF") << rec(byteOrderMark + "a", INST_NONE) << false << false << byteOrderMark + "a"
                                        << true;
        QTest::newRow("stored by the other walk") << rec("d/a", INST_NONE) << true << true << QByteArray() << true;
        Rec forbidden = rec("d/a", INST_NONE);
        forbidden.errorStatus = TREVL_ERR_FORBIDDEN;
        QTest::newRow("with an error status") << forbidden << false << true << QByteArray() << true;
        QTest::newRow("changed") << rec("d/a", INST_SYNC) << false << true << QByteArray() << false;
        QTest::newRow("invalid UTF-8") << rec("d/\xFF", INST_NONE) << false << true << QByteArray() << true;
    }
    void unchangedEntryNeedsNoItem()
    {
        QFETCH(Rec, record);
        QFETCH(bool, storedBefore);
        QFETCH(bool, itemBuilt);
        QFETCH(QByteArray, seenPath);
        QFETCH(bool, unchangedFile);

        QMap<QString, SyncFileItemPtr> items;
        const SyncEngine::ItemLookup lookup = [&items](const QString &key) { return items.value(key); };
        if (storedBefore) {
            const auto stored = SyncFileItemPtr::create();
            stored->_file = QString::fromUtf8(record.path);
            stored->_instruction = INST_NEW;
            items.insert(stored->_file, stored);
        }
        const auto file = record.make();
        const SyncEngine::WalkedRecord walked = SyncEngine::treewalkFile(*file, nullptr, true, lookup, false);
        QCOMPARE(bool(walked.item), itemBuilt);
        QCOMPARE(walked.unchangedFile, unchangedFile);
        if (!itemBuilt) {
            QCOMPARE(walked.outcome, SyncEngine::WalkedRecord::Unchanged);
            QCOMPARE(walked.seenPath, seenPath);
        }
    }

    // The end of a run deletes the journal records of every path no walk saw, and keeps exactly
    // those seen: a near name of a seen path is another path.
    void journalKeepsExactlyWhatTheWalksSaw()
    {
        EngineFixture f;
        const QByteArrayList recorded { "d", "d/f1", "d/f10", "d/f", "e", "e/g", "old", "new", "gone" };
        for (const QByteArray &path : recorded) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = 0;
            record._etag = "e";
            record._fileId = "id-" + path;
            QVERIFY(f._journal->setFileRecord(record));
        }
        Rec renamed = rec("old", INST_RENAME);
        renamed.renamePath = "new";
        Rec unavailable = rec("e", INST_NONE, TREVL_FTW_TYPE_DIR);
        unavailable.errorStatus = TREVL_ERR_STORAGE_UNAVAILABLE;
        f.runPostDiscovery({
            { rec("d", INST_NONE, TREVL_FTW_TYPE_DIR), rec("d", INST_NONE, TREVL_FTW_TYPE_DIR) },
            { rec("d/f1", INST_NONE), rec("d/f1", INST_NONE) },
            { renamed, Rec() },
            { Rec(), unavailable },
        });
        QCOMPARE(f._finished, QVector<bool> { true });

        const QByteArrayList kept { "d", "d/f1", "e", "e/g", "old", "new" };
        for (const QByteArray &path : recorded) {
            SyncJournalFileRecord record;
            QVERIFY(f._journal->getFileRecord(path, &record));
            QVERIFY2(record.isValid() == kept.contains(path), path.constData());
        }
    }

    // The blacklist is asked afresh in every run of an engine: one run with an empty blacklist
    // says nothing about the next.
    void blacklistSeenInEveryRun()
    {
        EngineFixture f;
        f._engine->setClockForTesting([] { return qint64(2000); });
        Rec remote = rec("f.txt", INST_NEW);
        remote.etag = "x";
        const auto plannedInstruction = [&f] {
            for (const SyncFileItemPtr &item : qAsConst(f._propagated)) {
                if (item->_file == QLatin1String("f.txt"))
                    return int(item->_instruction);
            }
            return -1;
        };
        f.runPostDiscovery({ { Rec(), remote } });
        QCOMPARE(plannedInstruction(), int(INST_NEW));

        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("f.txt");
        entry._errorString = QStringLiteral("Server said no");
        entry._lastTryTime = 1000;
        entry._ignoreDuration = 3600;
        entry._lastTryEtag = "x";
        entry._retryCount = 1;
        f._journal->setErrorBlacklistEntry(entry);
        f._finished.clear();
        f.runPostDiscovery({ { Rec(), remote } });
        QCOMPARE(plannedInstruction(), int(INST_IGNORE));

        f._journal->wipeErrorBlacklist();
        f._finished.clear();
        f.runPostDiscovery({ { Rec(), remote } });
        QCOMPARE(plannedInstruction(), int(INST_NEW));
    }

    void metadataOnlyFileGoesToTheJournal()
    {
        EngineFixture f;
        QVERIFY(f._folder.createFile(QStringLiteral("m.txt"), "12345"));
        SyncJournalFileRecord old;
        old._path = "m.txt";
        old._type = 0;
        old._modtime = 1;
        old._fileSize = 5;
        old._etag = "old";
        old._fileId = "00000009inst1";
        old._remotePerm = RemotePermissions(QStringLiteral("WD"));
        QVERIFY(f._journal->setFileRecord(old));

        Rec local = rec("m.txt", INST_NONE);
        local.modtime = 1600000000;
        local.size = 5;
        Rec remote = rec("m.txt", INST_METADATA);
        remote.modtime = 1500000000;
        remote.size = 5;
        remote.etag = "new";
        remote.fileId = "00000009inst1";
        remote.perms = "D"; // write taken away on the server
        auto l = local.make();
        auto r = remote.make();
        QSignalSpy completed(f._engine.get(), &SyncEngine::itemCompleted);
        QCOMPARE(f._engine->walkRecord(l.get(), r.get(), false), 0);
        QCOMPARE(f._engine->walkRecord(r.get(), l.get(), true), 0);

        QVERIFY(f._engine->walkedItems().isEmpty());
        QCOMPARE(completed.size(), 1);
        SyncJournalFileRecord now;
        QVERIFY(f._journal->getFileRecord(QByteArray("m.txt"), &now));
        QCOMPARE(now._etag, QByteArray("new"));
        QCOMPARE(now._modtime, qint64(1600000000)); // what the local file system says
        QVERIFY(!(QFileInfo(f._folder.absolute(QStringLiteral("m.txt"))).permissions() & QFile::WriteOwner));
    }

    void failedMetadataWriteIsAnError()
    {
        EngineFixture f;
        QVERIFY(f._journal->isConnected());
        f._journal->close();
        // Make the journal unusable: replace it by a folder.
        QFile::remove(f._journal->databaseFilePath());
        QVERIFY(QDir().mkpath(f._journal->databaseFilePath()));

        Rec remote = rec("m.txt", INST_METADATA);
        remote.etag = "new";
        auto r = remote.make();
        QSignalSpy completed(f._engine.get(), &SyncEngine::itemCompleted);
        QCOMPARE(f._engine->walkRecord(r.get(), nullptr, true), 0);
        QCOMPARE(completed.size(), 0);
        QCOMPARE(f._engine->walkedItems().size(), 1);
        const SyncFileItemPtr item = f._engine->walkedItems().first();
        QCOMPARE(item->_file, QStringLiteral("m.txt"));
        QCOMPARE(item->_instruction, INST_ERROR);
        QCOMPARE(item->_status, SyncFileItem::ItemFailure);
        QCOMPARE(item->errorString(), QStringLiteral("Error writing metadata to the database"));
    }

    void renamedPaths()
    {
        EngineFixture f;
        Rec a = rec("A", INST_RENAME, TREVL_FTW_TYPE_DIR);
        a.renamePath = "B";
        Rec ac = rec("A/C", INST_RENAME, TREVL_FTW_TYPE_DIR);
        ac.renamePath = "B/D";
        for (const Rec &x : { a, ac }) {
            auto r = x.make();
            QCOMPARE(f._engine->walkRecord(r.get(), nullptr, false), 0);
        }
        QCOMPARE(f._engine->adjustRenamedPath(QStringLiteral("A/C/x")), QStringLiteral("B/D/x"));
        QCOMPARE(f._engine->adjustRenamedPath(QStringLiteral("A/y")), QStringLiteral("B/y"));
        QCOMPARE(f._engine->adjustRenamedPath(QStringLiteral("A")), QStringLiteral("A"));
        QCOMPARE(f._engine->adjustRenamedPath(QStringLiteral("AB/y")), QStringLiteral("AB/y"));
    }

    // However many items the walks store, a path keeps one: what one walk stored for it is found
    // by the other and built on, for plain paths and for rename targets alike.
    void walksKeepOneItemPerPath_data()
    {
        QTest::addColumn<RecTrees>("trees");
        QTest::addColumn<QStringList>("expected"); // "destination instruction etag modtime", in order
        QTest::addColumn<bool>("success");

        Rec changedHere = rec("a", INST_SYNC);
        changedHere.modtime = 100;
        Rec thereUnchanged = rec("a", INST_NONE);
        thereUnchanged.etag = "e1";
        thereUnchanged.modtime = 50;
        QTest::newRow("changed here, among new files on both sides")
            << RecTrees { { Rec(), rec("n1", INST_NEW) }, { changedHere, thereUnchanged },
                   { Rec(), rec("n2", INST_NEW) }, { rec("z", INST_NEW), Rec() } }
            << QStringList { "a INST_SYNC e1 100", "n1 INST_NEW  0", "n2 INST_NEW  0", "z INST_NEW  0" } << true;

        Rec renamedThere = rec("old", INST_RENAME);
        renamedThere.renamePath = "new";
        renamedThere.modtime = 70;
        Rec target = rec("new", INST_NONE);
        target.etag = "e2";
        QTest::newRow("renamed on the server: the target's record completes the rename")
            << RecTrees { { Rec(), rec("m", INST_NEW) }, { renamedThere, target } }
            << QStringList { "m INST_NEW  0", "new INST_RENAME e2 70" } << true;

        Rec renamedHere = rec("c", INST_RENAME);
        renamedHere.renamePath = "b";
        QTest::newRow("a rename onto a path the same walk stored before")
            << RecTrees { { Rec(), rec("b", INST_NEW) }, { Rec(), renamedHere } } << QStringList() << false;
    }
    void walksKeepOneItemPerPath()
    {
        QFETCH(RecTrees, trees);
        QFETCH(QStringList, expected);
        QFETCH(bool, success);

        EngineFixture f;
        f.runPostDiscovery(trees);
        QCOMPARE(f._finished, QVector<bool> { success });
        QStringList items;
        for (const SyncFileItemPtr &item : qAsConst(f._propagated)) {
            items << QStringLiteral("%1 %2 %3 %4")
                         .arg(item->destination(), QLatin1String(trevl_instruction_str(item->_instruction)),
                             QString::fromUtf8(item->etag()), QString::number(item->_modtime));
        }
        QCOMPARE(items, expected);
    }

    // Records that own their strings, as a listing hands them over, give them up to the items
    // that need them; every item and journal record still gets the server's ETag, id and
    // checksum, also where the server's record is read again after the walks (an upload refused
    // as read-only takes the server's identity from it).
    void walksTakeOwnedStrings()
    {
        EngineFixture f;
        f._journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, QStringList());
        const qint64 base = 1500000000;
        const QByteArray sum1 = "SHA1:1111111111111111111111111111111111111111";
        const QByteArray sum2 = "SHA1:2222222222222222222222222222222222222222";
        const auto synced = [&](const QByteArray &path, const QByteArray &content) {
            QVERIFY(f._folder.createFile(QString::fromUtf8(path), content, base));
            f._remote.setFile(path, content.size(), base, "e-" + path, "id-" + path, sum1);
            SyncJournalFileRecord record;
            record._path = path;
            record._type = TREVL_FTW_TYPE_FILE;
            record._inode = f._folder.inode(QString::fromUtf8(path));
            record._modtime = base;
            record._fileSize = content.size();
            record._etag = "e-" + path;
            record._fileId = "id-" + path;
            record._remotePerm = RemotePermissions(QStringLiteral("WDNV"));
            record._checksumHeader = sum1;
            QVERIFY(f._journal->setFileRecord(record));
        };
        f._remote.setFile("new", 3, base, "e-new", "id-new", sum2);
        synced("ro_PERM_D_", "abc");
        QVERIFY(f._folder.createFile(QStringLiteral("ro_PERM_D_"), "changed here", base + 100));
        synced("both", "abc");
        QVERIFY(f._folder.createFile(QStringLiteral("both"), "changed here", base + 100));
        f._remote.setFile("both", 14, base + 200, "e-both-2", "id-both", sum2);
        synced("old", "abc");
        f._remote.rename("old", "moved");
        synced("meta", "abc");
        f._remote.setFile("meta", 3, base, "e-meta-2", "id-meta", sum1);

        // What each record holds once its own walk has been at it.
        QMap<QByteArray, QByteArray> left;
        const auto own = [](trevl_file_stat_t *r) {
            if (!r)
                return;
            r->etag = TrevlString(r->etag.toByteArray());
            r->file_id = TrevlString(r->file_id.toByteArray());
            r->checksum_header = TrevlString(r->checksum_header.toByteArray());
        };
        const auto walker = [&](bool remote) {
            return [&, remote](trevl_s *ctx, const trevl_treewalk_fn &fn) {
                const trevl_treewalk_fn visit = [&, remote](trevl_file_stat_t *r, trevl_file_stat_t *other) {
                    own(r);
                    own(other);
                    const int result = fn(r, other);
                    left.insert((remote ? "R:" : "L:") + r->path.toByteArray(),
                        r->etag + "|" + r->file_id.toByteArray() + "|" + r->checksum_header.toByteArray());
                    return result;
                };
                return remote ? trevl_walk_remote_tree(ctx, visit) : trevl_walk_local_tree(ctx, visit);
            };
        };
        f._engine->setTreeWalkersForTesting(walker(false), walker(true));
        f._engine->beginRunForTesting();
        f._remote.install(f._engine->trevlContext());
        QCOMPARE(trevl_update(f._engine->trevlContext()), 0);
        QVERIFY(QMetaObject::invokeMethod(f._engine.get(), "slotDiscoveryJobFinished", Q_ARG(int, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(f._finished.size(), 1, 10000);
        QCOMPARE(f._finished, QVector<bool> { true });

        QStringList items;
        for (const SyncFileItemPtr &item : qAsConst(f._propagated)) {
            items << QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(item->destination(), QLatin1String(trevl_instruction_str(item->_instruction)),
                             QString::number(item->_direction), QString::fromUtf8(item->etag()),
                             QString::fromUtf8(item->fileId()), QString::fromUtf8(item->checksumHeader()));
        }
        const QString s1 = QString::fromLatin1(sum1);
        const QString s2 = QString::fromLatin1(sum2);
        QCOMPARE(items,
            QStringList({
                "both INST_CONFLICT 0 e-both-2 id-both " + s2,
                "moved INST_RENAME 2 e-old id-old " + s1,
                "new INST_NEW 2 e-new id-new " + s2,
                // Restored from the server: its identity, read from its record after the walks.
                "ro_PERM_D_ INST_CONFLICT 2 e-ro_PERM_D_ id-ro_PERM_D_ ",
            }));
        // The records that decided an item gave their strings up; the one read again kept them.
        QCOMPARE(left.value("R:new"), QByteArray("||"));
        QCOMPARE(left.value("R:both"), QByteArray("||"));
        QCOMPARE(left.value("R:ro_PERM_D_"), "e-ro_PERM_D_|id-ro_PERM_D_|" + sum1);

        // Only the journal record changes where the content stayed: with the server's values.
        SyncJournalFileRecord meta;
        QVERIFY(f._journal->getFileRecord(QByteArray("meta"), &meta));
        QCOMPARE(meta._etag, QByteArray("e-meta-2"));
        QCOMPARE(meta._fileId, QByteArray("id-meta"));
        QCOMPARE(meta._checksumHeader, sum1);
    }

    // The question before removing everything names the direction of the first path, whichever
    // walk stored it.
    void removeAllQuestionTakesTheFirstPath()
    {
        ConfigFile().setPromptDeleteFiles(true);
        EngineFixture f;
        QVector<SyncFileItem::Direction> directions;
        QObject::connect(f._engine.get(), &SyncEngine::aboutToRemoveAllFiles,
            [&](SyncFileItem::Direction direction, bool *) { directions << direction; });
        // The local walk removes b here (down), the remote walk removes a on the server (up).
        f.runPostDiscovery({ { rec("b", INST_REMOVE), Rec() }, { Rec(), rec("a", INST_REMOVE) } });
        ConfigFile().setPromptDeleteFiles(false);
        QCOMPARE(directions, QVector<SyncFileItem::Direction> { SyncFileItem::Up });
    }

    void blacklist_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("itemModtime");
        QTest::addColumn<QByteArray>("itemEtag");
        QTest::addColumn<bool>("applies");

        // The entry: last try at 1000, ignored for 60 s, modification time 500, ETag "x".
        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        QTest::newRow("up, one second before expiry") << up << qint64(1059) << qint64(500) << QByteArray() << true;
        QTest::newRow("up, at expiry") << up << qint64(1060) << qint64(500) << QByteArray() << false;
        QTest::newRow("up, changed since") << up << qint64(1010) << qint64(501) << QByteArray() << false;
        QTest::newRow("up, no time") << up << qint64(1010) << qint64(0) << QByteArray() << false;
        QTest::newRow("down, same etag") << down << qint64(1010) << qint64(0) << QByteArray("x") << true;
        QTest::newRow("down, other etag") << down << qint64(1010) << qint64(0) << QByteArray("y") << false;
        QTest::newRow("down, no etag") << down << qint64(1010) << qint64(0) << QByteArray() << false;
        QTest::newRow("none, no change test")
            << int(SyncFileItem::None) << qint64(1010) << qint64(9) << QByteArray() << true;
    }
    void blacklist()
    {
        QFETCH(int, direction);
        QFETCH(qint64, now);
        QFETCH(qint64, itemModtime);
        QFETCH(QByteArray, itemEtag);
        QFETCH(bool, applies);

        EngineFixture f;
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("f.txt");
        entry._errorString = QStringLiteral("Server said no");
        entry._lastTryTime = 1000;
        entry._ignoreDuration = 60;
        entry._lastTryModtime = 500;
        entry._lastTryEtag = "x";
        entry._retryCount = 2;
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        f._journal->setErrorBlacklistEntry(entry);
        f._engine->setClockForTesting([now] { return now; });

        SyncFileItem item;
        item._file = QStringLiteral("f.txt");
        item._instruction = INST_SYNC;
        item._direction = static_cast<SyncFileItem::Direction>(direction);
        item._modtime = itemModtime;
        item.setEtag(itemEtag);
        QCOMPARE(f._engine->checkErrorBlacklisting(item), applies);
        QVERIFY(item._hasBlacklistEntry);
        QCOMPARE(item._instruction, applies ? INST_IGNORE : INST_SYNC);
        QCOMPARE(item._status, applies ? SyncFileItem::Blacklisted : SyncFileItem::Unset);
        if (applies) {
            QVERIFY(item.errorString().startsWith(QStringLiteral("Server said no (skipped due to earlier error, trying "
                                                                 "again in ")));
            // An entry for lack of server space is reported as such.
            QCOMPARE(f._errors.size(), 1);
            QCOMPARE(f._errors.first().second, RemoteStorageFull);
        }
    }

    // ---- permission checks (permissions come from "_PERM_<letters>_" in the names)

    void permissions_data()
    {
        QTest::addColumn<QVector<PermItem>>("items");
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<bool>("followUp");

        const auto Up = SyncFileItem::Up;
        const auto Down = SyncFileItem::Down;
        const auto Unset = SyncFileItem::Unset;
        const QString addFiles = "Not allowed because you don't have permission to add files in that folder";
        QTest::newRow("new file, folder without add-file") << QVector<PermItem> {
            { "d_PERM_K_/f", "", false, INST_NEW, Up, INST_ERROR, Up, SyncFileItem::ItemFailure, addFiles }
        } << QStringList() << false;
        QTest::newRow("new file, folder with add-file")
            << QVector<PermItem> { { "d_PERM_C_/f", "", false, INST_NEW, Up, INST_NEW, Up, Unset, "" } }
            << QStringList() << false;
        QTest::newRow("new file, unknown folder permissions")
            << QVector<PermItem> { { "plain/f", "", false, INST_NEW, Up, INST_NEW, Up, Unset, "" } } << QStringList()
            << false;
        // The old file's permissions (no add-file, no add-folder) are not those of the new folder.
        QTest::newRow("file replaced by a folder, with new entries and a move into it") << QVector<PermItem> {
            { "t_PERM_WDNV_", "", true, INST_TYPE_CHANGE, Up, INST_TYPE_CHANGE, Up, Unset, "" },
            { "t_PERM_WDNV_/f", "", false, INST_NEW, Up, INST_NEW, Up, Unset, "" },
            { "t_PERM_WDNV_/s", "", true, INST_NEW, Up, INST_NEW, Up, Unset, "" },
            { "x_PERM_V_", "t_PERM_WDNV_/x", false, INST_RENAME, Up, INST_RENAME, Up, Unset, "" },
        } << QStringList() << false;
        QTest::newRow("file replaced by a folder where folders may not be added") << QVector<PermItem> {
            { "d_PERM_C_/t", "", true, INST_TYPE_CHANGE, Up, INST_ERROR, Up, SyncFileItem::ItemFailure,
                "Not allowed because you don't have permission to add subfolders to that folder" },
            { "d_PERM_C_/t/f", "", false, INST_NEW, Up, INST_ERROR, Up, SyncFileItem::SoftFailure,
                "Not allowed because you don't have permission to add parent folder" },
        } << QStringList() << false;
        QTest::newRow("downloads are not checked")
            << QVector<PermItem> { { "d_PERM_K_/f", "", false, INST_NEW, Down, INST_NEW, Down, Unset, "" } }
            << QStringList() << false;
        QTest::newRow("new folder without add-folder, with its content") << QVector<PermItem> {
            { "d_PERM_C_/sub", "", true, INST_NEW, Up, INST_ERROR, Up, SyncFileItem::ItemFailure,
                "Not allowed because you don't have permission to add subfolders to that folder" },
            { "d_PERM_C_/sub/r", "d_PERM_C_/sub/r2", false, INST_RENAME, Up, INST_ERROR, Up, SyncFileItem::SoftFailure,
                "Not allowed because you don't have permission to add parent folder" },
            { "d_PERM_C_/sub/x", "", false, INST_NEW, Up, INST_ERROR, Up, SyncFileItem::SoftFailure,
                "Not allowed because you don't have permission to add parent folder" },
        } << QStringList() << true;
        QTest::newRow("changed read-only file is restored")
            << QVector<PermItem> { { "ro_PERM_D_", "", false, INST_SYNC, Up, INST_CONFLICT, Down, Unset,
                   "Not allowed to upload this file because it is read-only on the server, restoring" } }
            << QStringList() << false;
        QTest::newRow("removal without delete is restored, with what is inside") << QVector<PermItem> {
            { "nd_PERM_W_", "", true, INST_REMOVE, Up, INST_NEW, Down, Unset, "Not allowed to remove, restoring" },
            { "nd_PERM_W_/a", "", false, INST_REMOVE, Up, INST_NEW, Down, Unset, "Not allowed to remove, restoring" },
            { "nd_PERM_W_/b", "", false, INST_SYNC, Up, INST_SYNC, Up, Unset, "" },
        } << QStringList() << false;
        QTest::newRow("removal of a shared folder takes everything in it") << QVector<PermItem> {
            { "sh_PERM_DS_", "", true, INST_REMOVE, Up, INST_REMOVE, Up, Unset,
                "Local files and share folder removed." },
            { "sh_PERM_DS_/x_PERM_W_", "", false, INST_REMOVE, Up, INST_REMOVE, Up, Unset, "" },
        } << QStringList() << false;
        QTest::newRow("rename without rename permission") << QVector<PermItem> { { "x_PERM_W_", "y", false, INST_RENAME,
            Up, INST_ERROR, Up, SyncFileItem::ItemFailure, "Move not allowed because the source is read-only" } }
                                                          << QStringList() << true;
        QTest::newRow("rename with rename permission")
            << QVector<PermItem> { { "x_PERM_N_", "y", false, INST_RENAME, Up, INST_RENAME, Up, Unset, "" } }
            << QStringList() << false;
        QTest::newRow("move into a folder without add-file")
            << QVector<PermItem> { { "x_PERM_V_", "d_PERM_K_/x", false, INST_RENAME, Up, INST_ERROR, Up,
                   SyncFileItem::ItemFailure, "Move not allowed because the destination is read-only" } }
            << QStringList() << true;
        QTest::newRow("move allowed on both ends")
            << QVector<PermItem> { { "x_PERM_V_", "d_PERM_C_/x", false, INST_RENAME, Up, INST_RENAME, Up, Unset, "" } }
            << QStringList() << false;
        QTest::newRow("move without move permission")
            << QVector<PermItem> { { "x_PERM_N_", "d_PERM_C_/x", false, INST_RENAME, Up, INST_ERROR, Up,
                   SyncFileItem::ItemFailure, "Move not allowed because the source is read-only" } }
            << QStringList() << true;
        const QString blacklisted = "Ignored because of the \"choose what to sync\" blacklist";
        QTest::newRow("choose-what-to-sync list, with a deletion that follows the server") << QVector<PermItem> {
            { "a", "", true, INST_NEW, Up, INST_IGNORE, Up, SyncFileItem::Ignored, blacklisted },
            { "a/b", "", true, INST_NEW, Up, INST_METADATA, Up, Unset, "" },
            { "a/b/y", "", false, INST_REMOVE, Down, INST_REMOVE, Down, Unset, "" },
            { "a/x", "", false, INST_NEW, Up, INST_IGNORE, Up, SyncFileItem::Ignored, blacklisted },
            { "c", "", false, INST_NEW, Up, INST_NEW, Up, Unset, "" },
        } << QStringList { "a/" } << false;
    }
    void permissions()
    {
        QFETCH(QVector<PermItem>, items);
        QFETCH(QStringList, blackList);
        QFETCH(bool, followUp);

        EngineFixture f;
        f._journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
        SyncFileItemVector vector;
        for (const PermItem &p : items) {
            auto item = SyncFileItemPtr::create();
            item->_file = p.file;
            item->setRenameTarget(p.renameTarget);
            item->_type = p.isDir ? SyncFileItem::EntryDirectory : SyncFileItem::EntryFile;
            item->_instruction = p.instruction;
            item->_direction = p.direction;
            vector << item;
        }
        f._engine->checkForPermission(vector);
        for (int i = 0; i < items.size(); ++i) {
            const PermItem &p = items[i];
            const SyncFileItem &item = *vector[i];
            QCOMPARE(item._instruction, p.expInstruction);
            QCOMPARE(item._direction, p.expDirection);
            QCOMPARE(item._status, p.expStatus);
            QCOMPARE(item.errorString(), p.expError);
        }
        QCOMPARE(f._engine->anotherSyncNeeded() == FollowUpSoon, followUp);
    }

    void unreadableBlackListIgnoresEveryUpload()
    {
        EngineFixture f;
        f._journal->close();
        QFile::remove(f._journal->databaseFilePath());
        QVERIFY(QDir().mkpath(f._journal->databaseFilePath()));
        SyncFileItemVector vector;
        for (auto instruction : { INST_NEW, INST_REMOVE, INST_SYNC, INST_CONFLICT, INST_TYPE_CHANGE, INST_RENAME }) {
            for (auto direction : { SyncFileItem::Up, SyncFileItem::Down }) {
                auto item = SyncFileItemPtr::create();
                item->_file = QStringLiteral("f%1-%2").arg(int(instruction)).arg(int(direction));
                item->_instruction = instruction;
                item->_direction = direction;
                vector << item;
            }
        }
        f._engine->checkForPermission(vector);
        for (const SyncFileItemPtr &item : qAsConst(vector)) {
            if (item->_direction == SyncFileItem::Up)
                QCOMPARE(item->_instruction, INST_IGNORE);
            else
                QVERIFY(item->_instruction != INST_IGNORE);
        }
    }

    // ---- from discovery to propagation

    void ordering_data()
    {
        QTest::addColumn<QStringList>("input"); // "path:instruction"
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("hasTypeChange");
        QTest::addColumn<int>("typeChangeEnd");
        QTest::addColumn<bool>("hasRemoval");
        QTest::addColumn<int>("removalEnd");

        QTest::newRow("all groups") << QStringList { "b:new", "a:remove", "c:typechange", "d/x:remove", "e:sync" }
                                    << QStringList { "c", "a", "d/x", "b", "e" } << true << 1 << true << 3;
        QTest::newRow("no type change") << QStringList { "b:new", "a:remove", "d/x:remove", "e:sync" }
                                        << QStringList { "a", "d/x", "b", "e" } << false << 0 << true << 2;
        QTest::newRow("only type changes")
            << QStringList { "b:typechange", "a:typechange" } << QStringList { "a", "b" } << true << 2 << false << 0;
        QTest::newRow("item order only") << QStringList { "a b:new", "a/b:new", "a:sync", "a-b:new" }
                                         << QStringList { "a", "a/b", "a b", "a-b" } << false << 0 << false << 0;
        QTest::newRow("empty") << QStringList() << QStringList() << false << 0 << false << 0;
    }
    void ordering()
    {
        QFETCH(QStringList, input);
        QFETCH(QStringList, expected);
        QFETCH(bool, hasTypeChange);
        QFETCH(int, typeChangeEnd);
        QFETCH(bool, hasRemoval);
        QFETCH(int, removalEnd);

        const QMap<QString, trevl_instructions_e> names { { "new", INST_NEW }, { "remove", INST_REMOVE },
            { "typechange", INST_TYPE_CHANGE }, { "sync", INST_SYNC } };
        SyncFileItemVector items;
        for (const QString &s : input) {
            auto item = SyncFileItemPtr::create();
            item->_file = s.section(QLatin1Char(':'), 0, 0);
            item->_instruction = names.value(s.section(QLatin1Char(':'), 1));
            items << item;
        }
        bool tc = true, rm = true;
        int tcEnd = -1, rmEnd = -1;
        SyncEngine::orderItems(items, &tc, &tcEnd, &rm, &rmEnd);
        QStringList order;
        for (const auto &item : qAsConst(items))
            order << item->_file;
        QCOMPARE(order, expected);
        QCOMPARE(tc, hasTypeChange);
        QCOMPARE(tcEnd, typeChangeEnd);
        QCOMPARE(rm, hasRemoval);
        QCOMPARE(rmEnd, removalEnd);
    }

    void dataFingerprint_data()
    {
        QTest::addColumn<QByteArray>("journalFingerprint");
        QTest::addColumn<bool>("restore");
        QTest::newRow("never stored: no restore") << QByteArray() << false;
        QTest::newRow("stored, the server sends none: restore") << QByteArray("fp1") << true;
    }
    void dataFingerprint()
    {
        QFETCH(QByteArray, journalFingerprint);
        QFETCH(bool, restore);

        EngineFixture f;
        f._journal->setDataFingerprint(journalFingerprint);
        QSignalSpy asked(f._engine.get(), &SyncEngine::aboutToRestoreBackup);
        f.runPostDiscovery({ { Rec(), rec("gone", INST_REMOVE) }, { rec("gone2", INST_REMOVE), Rec() },
            { rec("changed", INST_NONE), rec("changed", INST_SYNC) } });
        QCOMPARE(f._finished, QVector<bool> { true });
        QCOMPARE(asked.size(), 0);

        QMap<QString, QString> result;
        for (const auto &item : qAsConst(f._propagated))
            result[item->_file]
                = QStringLiteral("%1 %2").arg(trevl_instruction_str(item->_instruction)).arg(item->_direction);
        if (restore) {
            // Downward removals become uploads, downward changes conflicts; nothing asked.
            QCOMPARE(result.value("gone2"), QStringLiteral("INST_NEW 1"));
            QCOMPARE(result.value("changed"), QStringLiteral("INST_CONFLICT 2"));
        } else {
            QCOMPARE(result.value("gone2"), QStringLiteral("INST_REMOVE 2"));
            QCOMPARE(result.value("changed"), QStringLiteral("INST_SYNC 2"));
        }
        QCOMPARE(result.value("gone"), QStringLiteral("INST_REMOVE 1"));
    }

    void removeAllQuestion_data()
    {
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<bool>("unchangedFile");
        QTest::addColumn<int>("answer"); // 0 go on, 1 cancel, 2 abort meanwhile
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("propagated");
        QTest::newRow("asked, go on") << true << false << 0 << true << true;
        QTest::newRow("asked, cancel") << true << false << 1 << true << false;
        QTest::newRow("asked, aborted while asking") << true << false << 2 << true << false;
        QTest::newRow("setting off") << false << false << 1 << false << true;
        QTest::newRow("a file stays") << true << true << 1 << false << true;
    }
    void removeAllQuestion()
    {
        QFETCH(bool, prompt);
        QFETCH(bool, unchangedFile);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, propagated);

        ConfigFile().setPromptDeleteFiles(prompt);
        EngineFixture f;
        QVector<SyncFileItem::Direction> directions;
        QObject::connect(
            f._engine.get(), &SyncEngine::aboutToRemoveAllFiles, [&](SyncFileItem::Direction direction, bool *cancel) {
                directions << direction;
                if (answer == 1)
                    *cancel = true;
                if (answer == 2)
                    f._engine->abort();
            });
        QVector<QPair<Rec, Rec>> trees { { Rec(), rec("a", INST_REMOVE) }, { Rec(), rec("b", INST_REMOVE) } };
        if (unchangedFile)
            trees << qMakePair(rec("c", INST_NONE), rec("c", INST_NONE));
        f.runPostDiscovery(trees);

        QCOMPARE(directions.size(), asked ? 1 : 0);
        if (asked)
            QCOMPARE(directions.first(), SyncFileItem::Up);
        QCOMPARE(f._finished, QVector<bool> { propagated });
        QCOMPARE(f._propagated.size(), propagated ? 2 : 0);
        QVERIFY(f._errors.isEmpty());
        ConfigFile().setPromptDeleteFiles(false);
    }

    // A server name over the length limit is not dropped without a word: the item says why.
    void overlongServerNameIsReported()
    {
        EngineFixture f;
        Rec longName = rec("d/" + QByteArray(300, 'n'), INST_IGNORE);
        longName.errorStatus = TREVL_SKIP_NAME_TOO_LONG;
        f._clearPlanned = false;
        QSignalSpy completed(f._engine.get(), &SyncEngine::itemCompleted);
        f.runPostDiscovery({ { Rec(), longName } });
        QTRY_VERIFY(!f._finished.isEmpty());
        bool reported = false;
        for (const QList<QVariant> &args : qAsConst(completed)) {
            const SyncFileItemPtr item = args.first().value<SyncFileItemPtr>();
            if (item->_file == QString::fromUtf8(longName.path))
                reported = item->errorString() == QLatin1String("Filename is too long.");
        }
        QVERIFY(reported);
    }

    void endOfRunCleanups()
    {
        FakeServer server;
        server.on("DELETE", QStringLiteral("/sub/remote.php/dav/uploads/alice/7"), HttpResponse());
        AccountPtr account = makeFakeAccount(&server);
        account->setCapabilities(QVariantMap { { "dav", QVariantMap { { "chunking", "1.0" } } } });
        EngineFixture f(QString(), account);

        // Resume data of transfers this run does not make.
        SyncJournalDb::UploadInfo plain;
        plain._valid = true;
        plain._transferid = 0;
        SyncJournalDb::UploadInfo chunked = plain;
        chunked._transferid = 7;
        f._journal->setUploadInfo(QStringLiteral("u0"), plain);
        f._journal->setUploadInfo(QStringLiteral("u7"), chunked);
        QVERIFY(f._folder.createFile(QStringLiteral(".d1.~tmp"), "partial"));
        SyncJournalDb::DownloadInfo download;
        download._valid = true;
        download._tmpfile = QStringLiteral(".d1.~tmp");
        download._etag = "e";
        f._journal->setDownloadInfo(QStringLiteral("d1"), download);

        // A conflict record whose file is gone, and a conflict file seen for the first time.
        ConflictRecord gone;
        gone.path = "gone (conflicted copy 2020-01-01 101010).txt";
        f._journal->setConflictRecord(gone);
        SyncJournalFileRecord base;
        base._path = "a.txt";
        base._type = 0;
        base._etag = "e";
        base._fileId = "00000005inst1";
        QVERIFY(f._journal->setFileRecord(base));
        const QByteArray conflictName = "a (conflicted copy 2020-01-01 101010).txt";
        Rec conflict = rec(conflictName, INST_IGNORE);
        conflict.errorStatus = TREVL_SKIP_CONFLICT_FILE;

        f.runPostDiscovery({ { conflict, Rec() }, { rec("a.txt", INST_NONE), rec("a.txt", INST_NONE) } });
        QCOMPARE(f._finished, QVector<bool> { true });

        QVERIFY(!f._journal->getUploadInfo(QStringLiteral("u7"))._valid);
        QVERIFY(!f._journal->getDownloadInfo(QStringLiteral("d1"))._valid);
        QVERIFY(!f._folder.exists(QStringLiteral(".d1.~tmp")));

        // One DELETE, for the chunk folder of transfer 7 only.
        QTRY_COMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().verb, QByteArray("DELETE"));
        QVERIFY2(server.requests().first().url.path().endsWith(QStringLiteral("/remote.php/dav/uploads/alice/7")),
            qPrintable(server.requests().first().url.toString()));

        QVERIFY(!f._journal->conflictRecord(gone.path).isValid());
        const ConflictRecord made = f._journal->conflictRecord(conflictName);
        QVERIFY(made.isValid());
        QCOMPARE(made.baseFileId, QByteArray("00000005inst1"));
        QCOMPARE(made.baseModtime, qint64(-1));
    }

    // One whole run: the real core, journal and discovery against the test server, with the
    // propagator's jobs recorded instead of run.
    void wholeRunAgainstTheTestServer()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("sub"))));
        QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("skipped"))));
        for (const char *file : { "a.txt", "sub/b.txt", "both.txt", "skipped/s.txt" })
            QVERIFY(TestUtils::writeFile(server.filesPath(QString::fromLatin1(file)), QByteArray("server ") + file));
        QVERIFY(server.touch(QString()));
        QVERIFY(server.setSettings(QJsonObject {
            { QStringLiteral("fingerprint"), QJsonObject { { QStringLiteral("alice"), QStringLiteral("fp-1") } } } }));

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        EngineFixture f(QString(), account);
        f._clearPlanned = false;
        QVERIFY(f._folder.createFile(QStringLiteral("local.txt"), "local"));
        QVERIFY(f._folder.mkdir(QStringLiteral("localdir")));
        QVERIFY(f._folder.createFile(QStringLiteral("both.txt"), "a different local version"));
        f._journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("skipped/") });

        RecordingJobFactory *factory = nullptr;
        QStringList started;
        f._engine->setPropagatorSetupForTesting([&](VerdanePropagator *propagator) {
            factory = new RecordingJobFactory;
            propagator->setJobFactory(factory);
        });
        QObject::connect(f._engine.get(), &SyncEngine::finished, [&] {
            if (factory)
                started = factory->_started;
        });
        QSignalSpy startedSignal(f._engine.get(), &SyncEngine::started);

        f._engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(f._finished.size(), 1, 60000);
        QCOMPARE(f._finished.first(), true);
        QVERIFY2(f._errors.isEmpty(), f._errors.isEmpty() ? "" : qPrintable(f._errors.first().first));
        QCOMPARE(startedSignal.size(), 1);

        // The scenario: what the run planned for each path, in propagation order.
        const QStringList expected {
            "a.txt INST_NEW down",
            "both.txt INST_CONFLICT none",
            "local.txt INST_NEW up",
            "localdir INST_NEW up",
            "sub INST_NEW down",
            "sub/b.txt INST_NEW down",
        };
        QStringList planned;
        for (const SyncFileItemPtr &item : qAsConst(f._propagated)) {
            static const char *const directions[] = { "none", "up", "down" };
            planned << QStringLiteral("%1 %2 %3")
                           .arg(item->_file, QString::fromLatin1(trevl_instruction_str(item->_instruction)),
                               QString::fromLatin1(directions[item->_direction]));
        }
        QCOMPARE(planned, expected);
        QCOMPARE(started.size(), expected.size());

        // A successful run keeps the server's data fingerprint for the next one.
        QCOMPARE(f._journal->dataFingerprint(), QByteArray("fp-1"));
        QVERIFY(!f._engine->isSyncRunning());
    }

    // An abort during discovery ends that run once and quietly; the next start runs normally.
    void abortDuringDiscoveryThenRunAgain()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("a.txt")), "a"));
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        EngineFixture f(QString(), account);
        f._engine->setPropagatorSetupForTesting(
            [](VerdanePropagator *propagator) { propagator->setJobFactory(new RecordingJobFactory); });

        f._engine->startSync();
        QVERIFY(f._engine->isSyncRunning());
        f._engine->abort();
        QTRY_COMPARE_WITH_TIMEOUT(f._finished.size(), 1, 60000);
        QCOMPARE(f._finished.first(), false);
        QVERIFY(f._errors.isEmpty());
        QVERIFY(!SyncEngine::s_anySyncRunning);

        f._engine->startSync();
        // A second start while this engine runs is refused quietly: the running run ends once.
        f._engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(f._finished.size(), 2, 60000);
        QVERIFY(f._errors.isEmpty());
        QCOMPARE(f._finished.last(), true);
        QCOMPARE(f._propagated.size(), 1);
        TestUtils::drainEventLoop();
        QCOMPARE(f._finished.size(), 2);
    }

    void invalidFileNames_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QVariant>("capability"); // invalid: absent
        QTest::addColumn<bool>("upIgnored");
        QTest::newRow("old server without the capability") << "8.0.9" << QVariant() << true;
        QTest::newRow("new server without the capability") << "8.1.0" << QVariant() << false;
        QTest::newRow("capability present but empty") << "8.0.9" << QVariant(QString("")) << false;
        QTest::newRow("capability with a pattern") << "10.0.0" << QVariant(QString("[:]")) << true;
    }
    void invalidFileNames()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QVariant, capability);
        QFETCH(bool, upIgnored);

        EngineFixture f;
        f._account->setServerVersion(serverVersion);
        if (capability.isValid())
            f._account->setCapabilities(
                QVariantMap { { "dav", QVariantMap { { "invalidFilenameRegex", capability } } } });
        f.runPostDiscovery({ { rec("up:load", INST_NEW), Rec() }, { Rec(), rec("down:load", INST_NEW) } });
        QCOMPARE(f._propagated.size(), 2);
        const SyncFileItemPtr down = f._propagated.at(0);
        const SyncFileItemPtr up = f._propagated.at(1);
        QCOMPARE(up->_file, QStringLiteral("up:load"));
        QCOMPARE(up->_instruction, upIgnored ? INST_IGNORE : INST_NEW);
        QCOMPARE(up->errorString(),
            upIgnored ? QStringLiteral("File name contains at least one invalid character") : QString());
        QCOMPARE(down->_instruction, INST_NEW); // downloads are not checked
    }

    void backInTime_data()
    {
        QTest::addColumn<QVector<qint64>>("serverMinusLocal"); // seconds, one changed server file each
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("asked");
        QTest::newRow("one file back in time") << QVector<qint64> { -7201 } << "9.0.0" << false;
        QTest::newRow("two files back in time") << QVector<qint64> { -7201, -9000 } << "9.0.0" << true;
        QTest::newRow("exactly two hours does not count") << QVector<qint64> { -7200, -9000 } << "9.0.0" << false;
        QTest::newRow("one file forward in time") << QVector<qint64> { -7201, -9000, 5 } << "9.0.0" << false;
        QTest::newRow("newer server") << QVector<qint64> { -7201, -9000 } << "9.1.0" << false;
    }
    void backInTime()
    {
        QFETCH(QVector<qint64>, serverMinusLocal);
        QFETCH(QString, serverVersion);
        QFETCH(bool, asked);

        EngineFixture f;
        f._account->setServerVersion(serverVersion);
        int questions = 0;
        QObject::connect(f._engine.get(), &SyncEngine::aboutToRestoreBackup, [&](bool *restore) {
            ++questions;
            *restore = true;
        });
        QVector<QPair<Rec, Rec>> trees;
        for (int i = 0; i < serverMinusLocal.size(); ++i) {
            const QByteArray path = "f" + QByteArray::number(i);
            Rec local = rec(path, INST_NONE);
            local.modtime = 1600000000;
            Rec remote = rec(path, INST_SYNC);
            remote.modtime = local.modtime + serverMinusLocal[i];
            trees << qMakePair(local, remote);
        }
        f.runPostDiscovery(trees);
        QCOMPARE(questions, asked ? 1 : 0);
        // Answered yes: the server's older versions do not overwrite, they come as conflicts.
        for (const SyncFileItemPtr &item : qAsConst(f._propagated))
            QCOMPARE(item->_instruction, asked ? INST_CONFLICT : INST_SYNC);
    }

    void failedWalkLeavesTheJournalAlone()
    {
        EngineFixture f;
        for (const QByteArray &path : { QByteArray("keep1"), QByteArray("keep2") }) {
            SyncJournalFileRecord r;
            r._path = path;
            r._type = 0;
            r._etag = "e";
            r._fileId = "00000001inst1";
            QVERIFY(f._journal->setFileRecord(r));
        }
        QSignalSpy started(f._engine.get(), &SyncEngine::started);
        f.runPostDiscovery({ { rec("new", INST_NEW), Rec() } }, /*failingLocalWalk*/ 1);

        QCOMPARE(f._finished, QVector<bool> { false });
        QCOMPARE(f._errors.size(), 1);
        QCOMPARE(started.size(), 0);
        QVERIFY(f._propagated.isEmpty());
        for (const QByteArray &path : { QByteArray("keep1"), QByteArray("keep2") }) {
            SyncJournalFileRecord r;
            QVERIFY(f._journal->getFileRecord(path, &r));
            QVERIFY2(r.isValid(), path.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "tst_syncengine.moc"
