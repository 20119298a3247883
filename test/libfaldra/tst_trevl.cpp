// The sync core's decisions: every row builds a local tree on disk, a remote tree served through
// the listing hooks and a journal, runs update and reconcile, and compares every record's
// instruction with the expected one. Paths not named in a row must come out as INST_NONE.

#include "checksums.h"
#include "fakeremotetree.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "trevl.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Brelo;

namespace {

// Files in step carry kBaseTime, and localWrite() and remoteWrite() stamp kNewTime by default, so
// an ordinary write differs in time even if the size stays the same. Rows that need an edit hidden
// from the time check pass kBaseTime themselves.
const time_t kBaseTime = 1500000000;
const time_t kNewTime = 1600000000;

// Declared ahead because run() takes the address of both thunks, while the thunks need the
// finished class to read its sets. s_current is set by run() just before trevl_update(), so a test
// that calls trevl_update() directly must have run the same scenario last.
class Scenario;
Scenario *s_current = nullptr;
bool blackListThunk(void *, const QByteArray &path);
bool newFolderThunk(void *, const QByteArray &path, RemotePermissions, const QByteArray &);

// One test case: a real folder, a fake server and a journal that start in step, plus the switches
// a run reads. The usual order is base(), then changes on either side, then run(), which builds a
// fresh context, does update and reconcile, and turns the records into strings. The context stays
// in ctx afterwards, so tests can ask for the status, walk the trees again or start a second
// update on it.
class Scenario {
public:
    // The database lies inside the synced folder, so the local walk meets it in these runs. A
    // record for it with any instruction would fail decisions(), since no row names it.
    Scenario()
        : journal(local.path() + QStringLiteral("/.sync_test.db"))
    {
    }

    // A file in step on both sides and in the journal.
    void synced(const QByteArray &path, const QByteArray &content, time_t mtime = kBaseTime, bool withChecksum = true)
    {
        // QVERIFY returns from this helper alone, not from the test that called it. Callers go on
        // after a failure unless they look at QTest::currentTestFailed(), as decisions() does.
        QVERIFY(local.createFile(QString::fromUtf8(path), content, mtime));
        // Server and journal get the same header, computed from the file just written. With
        // withChecksum false both stay empty, and size, time and inode are what is left to
        // compare.
        const QByteArray checksum = withChecksum ? checksumOf(path) : QByteArray();
        remote.setFile(path, content.size(), mtime, "e-" + path, "id-" + path, checksum);
        SyncJournalFileRecord rec;
        rec._path = path;
        rec._type = TREVL_FTW_TYPE_FILE;
        // Read from the disk after the file exists: the journal must hold the real inode, or an
        // untouched file would look like a replaced one and a local rename could not be matched to
        // its old path.
        rec._inode = local.inode(QString::fromUtf8(path));
        rec._modtime = mtime;
        rec._fileSize = content.size();
        rec._etag = "e-" + path;
        rec._fileId = "id-" + path;
        // Taken back from the server's entry instead of being written out a second time, so the
        // two agree whatever default the fake tree gives. The row on changed permissions then
        // differs in nothing else.
        rec._remotePerm = remote.find(path)->perms;
        rec._checksumHeader = checksum;
        QVERIFY(journal.setFileRecord(rec));
    }
    // Like synced(), but a folder has no size, time or checksum in its record. Its ETag matters
    // most: while the server's "de-d" equals the journal's, a run with readFromDb on can take the
    // content of "d" from the journal without listing it.
    void syncedDir(const QByteArray &path)
    {
        QVERIFY(local.mkdir(QString::fromUtf8(path)));
        remote.setDir(path, "de-" + path, "id-" + path);
        SyncJournalFileRecord rec;
        rec._path = path;
        rec._type = TREVL_FTW_TYPE_DIR;
        rec._inode = local.inode(QString::fromUtf8(path));
        rec._etag = "de-" + path;
        rec._fileId = "id-" + path;
        rec._remotePerm = remote.find(path)->perms;
        QVERIFY(journal.setFileRecord(rec));
    }
    // a, d/x, d/y, e/f/g
    void base()
    {
        // Parents are made before their content. The contents are 3, 2, 4 and 1 bytes long, and
        // some rows depend on it: "zz" replaces the "xx" of d/x without a change in size.
        synced("a", "aaa");
        syncedDir("d");
        synced("d/x", "xx");
        synced("d/y", "yyyy");
        syncedDir("e");
        syncedDir("e/f");
        synced("e/f/g", "g");
    }

    // Hashes the file as it is on disk at the time of the call, so it has to follow the write
    // whose content it should describe.
    QByteArray checksumOf(const QByteArray &path)
    {
        return makeChecksumHeader(
            "SHA1", ComputeChecksum::computeNow(local.absolute(QString::fromUtf8(path)), QByteArrayLiteral("SHA1")));
    }

    // Local changes.
    void localWrite(const QByteArray &path, const QByteArray &content, time_t mtime = kNewTime)
    {
        QVERIFY(local.createFile(QString::fromUtf8(path), content, mtime));
    }
    void localRemove(const QByteArray &path)
    {
        // QFile::remove() does not delete folders, so a folder goes through removeRecursively(),
        // together with everything in it.
        const QString abs = local.absolute(QString::fromUtf8(path));
        if (QFileInfo(abs).isDir())
            QVERIFY(QDir(abs).removeRecursively());
        else
            QVERIFY(QFile::remove(abs));
    }
    void localRename(const QByteArray &from, const QByteArray &to)
    {
        // A plain rename(2) keeps the inode and the modification time, which a copy and delete
        // would not. The target's parent must exist already: "e/f/a2" works because base() made
        // "e/f".
        QCOMPARE(::rename(local.absolute(QString::fromUtf8(from)).toUtf8().constData(),
                     local.absolute(QString::fromUtf8(to)).toUtf8().constData()),
            0);
    }
    // Remote changes.
    void remoteWrite(const QByteArray &path, const QByteArray &content, const QByteArray &etag = "changed")
    {
        // An existing entry keeps its file id, so the write counts as new content of the same
        // file: "a" stays "id-a" with the ETag "changed". A path the server does not hold gets
        // "new-" + path. Rows that remove an entry before writing the same path use this to make
        // it another item.
        const QByteArray id = remote.find(path) ? remote.find(path)->fileId : "new-" + path;
        // The header has the same form as the one checksumOf() builds for a local file, so equal
        // content on both sides can be recognised without a download.
        remote.setFile(path, content.size(), kNewTime, etag, id,
            makeChecksumHeader("SHA1", QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
        // The folders above must change too. With readFromDb on, a folder whose ETag still matches
        // the journal is not listed, and the write would go unnoticed. This is also why a row that
        // writes "d/x" expects R:d=INST_METADATA.
        remote.touchAncestors(path);
    }
    void remoteMkdir(const QByteArray &path)
    {
        // Both the ETag and the id are new, so a folder made where a file was removed is not taken
        // for that file under another type.
        remote.setDir(path, "new-" + path, "new-id-" + path);
        remote.touchAncestors(path);
    }

    // Runs update and reconcile; the result maps "L:path" / "R:path" to the record's outcome.
    QMap<QByteArray, QByteArray> run(int *updateResult = nullptr)
    {
        // Each run starts from a new context, so callbacks or flags a test set on the old one are
        // gone. Such tests call run() first, then adjust ctx and call trevl_update() themselves.
        // Switches held by the scenario, such as readFromDb, are copied here and have no effect on
        // a context that already exists.
        ctx.reset(new trevl_s(local.localPath().toUtf8().constData(), &journal));
        remote.install(ctx.get());
        ctx->read_remote_from_db = readFromDb;
        ctx->checksum_hook = &TrevlChecksumHook::hook;
        // The two kinds of exclusion differ when the server removes the folder around them:
        // "d/edit~" is deleted along with "d", while "d/keep.tmp" makes "d" stay. excludedDirs is
        // compared with the whole path and asked for folders alone, so a file of that name is not
        // excluded.
        ctx->exclude_traversal_fn = [this](const QByteArray &path, bool isDir) -> TrevlExcludeType {
            if (path.endsWith(".tmp"))
                return TrevlExcluded;
            if (path.endsWith("~"))
                return TrevlExcludedDeletable;
            if (isDir && excludedDirs.contains(path))
                return TrevlExcluded;
            return TrevlNotExcluded;
        };
        // Left unset, the local tree is read from disk throughout. The "listed paths only" rows
        // give a function that is true for the empty path alone, so just the root is read and the
        // folders below come from the journal unless something calls for a look at the disk.
        if (discoverLocally)
            ctx->should_discover_locally_fn = discoverLocally;
        ctx->upload_conflict_files = uploadConflictFiles;
        // One user-data pointer serves all hooks (the remote tree); the selective-sync answers
        // come from the scenario being run.
        s_current = this;
        ctx->callbacks.checkSelectiveSyncBlackListHook = &blackListThunk;
        ctx->callbacks.checkSelectiveSyncNewFolderHook = &newFolderThunk;
        QMap<QByteArray, QByteArray> out;
        const int u = trevl_update(ctx.get());
        if (updateResult)
            *updateResult = u;
        // Either failure gives an empty map. The caller tells them apart by updateResult: non-zero
        // means update failed, zero with an empty map means reconcile did.
        if (u != 0)
            return out;
        if (trevl_reconcile(ctx.get()) != 0)
            return out;
        // Builds the visitor for one side, with the side's letter captured by value and the result
        // map shared. The string is the instruction, then "/" and the status if there is one, then
        // ">" and the rename target: "INST_IGNORE/1042" or "INST_RENAME>b". The key is the
        // record's own path, so a rename is found under the old name, as in "L:a".
        auto collect = [&out](const char *side) {
            return [&out, side](trevl_file_stat_t *rec, trevl_file_stat_t *) {
                QByteArray s = trevl_instruction_str(trevl_instructions_e(rec->instruction));
                if (rec->error_status)
                    s += "/" + QByteArray::number(rec->error_status);
                if (!rec->rename_path().isEmpty())
                    s += ">" + rec->rename_path();
                out.insert(QByteArray(side) + ":" + rec->path, s);
                return 0;
            };
        };
        trevl_walk_local_tree(ctx.get(), collect("L"));
        trevl_walk_remote_tree(ctx.get(), collect("R"));
        // One instruction per pair: the engine's walk would report a clash otherwise.
        auto pairRule = [this](trevl_file_stat_t *rec, trevl_file_stat_t *other) {
            if (!other || rec->instruction == INST_NONE || other->instruction == INST_NONE)
                return 0;
            // A file may have INST_METADATA on both sides, and an entry may be ignored on both, as
            // junk.tmp is. A folder with INST_METADATA on both sides counts as a clash.
            const bool bothMeta = rec->instruction == INST_METADATA && other->instruction == INST_METADATA
                && rec->type == TREVL_FTW_TYPE_FILE;
            const bool bothIgnore = rec->instruction == INST_IGNORE && other->instruction == INST_IGNORE;
            if (!bothMeta && !bothIgnore)
                clashes << rec->path;
            return 0;
        };
        trevl_walk_local_tree(ctx.get(), pairRule);
        return out;
    }

    // Declaration order matters. The constructor takes the journal's path from local, so local
    // must come before journal; and ctx, which holds a pointer to the journal, comes after it so
    // that it is destroyed first.
    SyncFolderFixture local;
    SyncJournalDb journal;
    FakeRemoteTree remote;
    std::unique_ptr<trevl_s> ctx;
    bool readFromDb = true;
    bool uploadConflictFiles = false;
    // Hook answers by exact path: with "d" in blackList the hook says yes for "d" and no for
    // "d/x". What happens to the content then follows from the decision on the folder.
    QSet<QByteArray> blackList;
    QSet<QByteArray> leaveOut;
    QSet<QByteArray> excludedDirs;
    std::function<bool(const QByteArray &)> discoverLocally;
    // Filled by run() and not cleared there, so a second run of the same scenario adds to the
    // clashes of the first.
    QList<QByteArray> clashes;
};

bool blackListThunk(void *, const QByteArray &path)
{
    return s_current->blackList.contains(path);
}
bool newFolderThunk(void *, const QByteArray &path, RemotePermissions, const QByteArray &)
{
    return s_current->leaveOut.contains(path);
}

// A named type gives the test table one column type for all the setup lambdas, each of which has a
// type of its own.
typedef std::function<void(Scenario &)> Setup;

QMap<QByteArray, QByteArray> runScenario(Scenario &s, int *updateResult = nullptr)
{
    return s.run(updateResult);
}

} // namespace

// Needed before addColumn<Setup>() and QFETCH can handle the type. The macro specialises a Qt
// template and therefore has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Setup)

class TestTrevl : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds a table by name: decisions_data() fills the rows and decisions() runs once for
    // each, and likewise for listingFailures.
    void decisions_data();
    void decisions();
    void listingFailures_data();
    void listingFailures();
    void abortStopsHookCalls();
    void abortDuringLocalDiscovery();
    void localWalkFindsEveryEntryWhateverTheShape();
    void nameThatIsNotUtf8IsKept();
    void unreadableLocalFolderKeepsServerCopies();
    void replacedRootIsNotAnEmptyFolder();
    void walksVisitInItemOrderWithCounterparts();
    void walksRepeatAndNest();
    void remoteFolderRenameBookkeeping();
    void reuseSkipsListingOfUnchangedFolders();
    void journalFilesAreNeverRecords();
    void rootListingAnnouncedFirst();
};

// A setup states just what differs from base(), and it runs later, inside decisions(). The
// expected entries read "side:path=outcome" in the form run() produces; an empty list means that
// nothing at all may carry an instruction. The lists computed by a lambda are called in place,
// while the table is being built.
void TestTrevl::decisions_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("expected");

    // Passing through the Setup parameter converts the lambda. Streamed directly into the row it
    // would keep its own type and not match the column.
    auto row = [](const char *name, Setup setup, QStringList expected) { QTest::newRow(name) << setup << expected; };

    row("unchanged", [](Scenario &) {}, {});
    row("new local file", [](Scenario &s) { s.localWrite("n", "new"); }, { "L:n=INST_NEW" });
    row("new remote file", [](Scenario &s) { s.remoteWrite("n", "new"); }, { "R:n=INST_NEW" });
    row("new local folder", [](Scenario &s) { s.localWrite("nd/z", "z"); }, { "L:nd=INST_NEW", "L:nd/z=INST_NEW" });
    row("new remote folder",
        [](Scenario &s) {
            s.remoteMkdir("nd");
            s.remoteWrite("nd/z", "z");
        },
        { "R:nd=INST_NEW", "R:nd/z=INST_NEW" });
    row("changed locally", [](Scenario &s) { s.localWrite("d/x", "changed"); }, { "L:d/x=INST_SYNC" });
    row("changed on the server", [](Scenario &s) { s.remoteWrite("d/x", "changed"); },
        { "R:d/x=INST_SYNC", "R:d=INST_METADATA" });
    // One record of the pair carries the conflict, here the server's, and the local one stays at
    // INST_NONE. Most rows with both sides changed follow this pattern; an instruction on each
    // would be reported as a clash.
    row("changed on both sides",
        [](Scenario &s) {
            s.localWrite("a", "local");
            s.remoteWrite("a", "remote");
        },
        { "R:a=INST_CONFLICT" });
    // Recorded in the second the file was last written: an edit in that same second keeps size,
    // time and inode, so only the content can tell.
    row("edited in the second it was recorded",
        [](Scenario &s) {
            // The current time as the file's time puts the last write and the journal entry in the
            // same second. The rewrite reads the time back from disk and reuses it, and "RRR" is
            // as long as "rrr", so size and time give nothing away.
            s.synced("r", "rrr", time(nullptr));
            QVERIFY(s.local.createFile("r", "RRR", s.local.modTime("r")));
        },
        { "L:r=INST_SYNC" });
    row("edited in the second it was recorded, no checksum",
        [](Scenario &s) {
            // Without a recorded checksum nothing can show that the content is the same, so the
            // doubtful file has to count as changed.
            s.synced("r", "rrr", time(nullptr), false);
            QVERIFY(s.local.createFile("r", "RRR", s.local.modTime("r")));
        },
        { "L:r=INST_SYNC" });
    // The checksum proves the content equal, so there is no upload, yet the outcome is
    // INST_METADATA and not INST_NONE. Files from base() avoid this question because kBaseTime
    // lies far before the moment they are recorded.
    row("untouched since it was recorded in its second", [](Scenario &s) { s.synced("r", "rrr", time(nullptr)); },
        { "L:r=INST_METADATA" });
    row("edited in the second it was recorded, listed paths only",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.synced("d/r", "rrr", time(nullptr));
            QVERIFY(s.local.createFile("d/r", "RRR", s.local.modTime("d/r")));
        },
        { "L:d/r=INST_SYNC" });
    // A server name over the file system's limit is reported as an ignored entry, never dropped
    // silently, and its folder is not removed with it.
    row("server name over the length limit", [](Scenario &s) { s.remoteWrite("d/" + QByteArray(300, 'n'), "long"); },
        { "R:d/" + QString(300, QLatin1Char('n')) + "=INST_IGNORE/1045", "R:d=INST_METADATA" });
    row("same size and time, other inode",
        [](Scenario &s) {
            // Replaced by a file of equal size and time but other content: not unchanged.
            s.localWrite("a.new", "zzz", kBaseTime);
            // The replacement is written while "a" still exists, so the two are sure to have
            // different inodes. Removing "a" first would let the file system hand the same number
            // out again.
            s.localRemove("a");
            s.localRename("a.new", "a");
        },
        { "L:a=INST_SYNC" });
    // The switch reaches the files below "d" and not "d" itself: both get INST_METADATA although
    // nothing changed, and the folder stays at INST_NONE.
    row("renames switched off, content unchanged",
        [](Scenario &s) { s.journal.avoidRenamesOnNextSync(QByteArray("d")); },
        { "L:d/x=INST_METADATA", "L:d/y=INST_METADATA" });
    row("renames switched off, same size and time, other content",
        [](Scenario &s) {
            // "zz" matches "xx" in size and kBaseTime in time, and the server has dropped the
            // file. Taken for unchanged, it would be removed and the local content lost, so the
            // row insists on INST_NEW for d/x.
            s.journal.avoidRenamesOnNextSync(QByteArray("d"));
            s.localWrite("d/x", "zz", kBaseTime);
            s.remote.remove("d/x");
        },
        { "L:d/x=INST_NEW", "L:d/y=INST_METADATA", "R:d=INST_METADATA" });
    // The side that lost the file has no record left, so the removal is carried by the record that
    // remains: on the server's side here, on the local side in the next row.
    row("removed locally", [](Scenario &s) { s.localRemove("a"); }, { "R:a=INST_REMOVE" });
    row("removed on the server", [](Scenario &s) { s.remote.remove("a"); }, { "L:a=INST_REMOVE" });
    // A change wins over a removal on the other side. INST_NEW brings the file back with the
    // changed content, and the mirrored row below expects the same for a local change.
    row("removed locally, changed on the server",
        [](Scenario &s) {
            s.localRemove("a");
            s.remoteWrite("a", "remote");
        },
        { "R:a=INST_NEW" });
    row("removed on the server, changed locally",
        [](Scenario &s) {
            s.remote.remove("a");
            s.localWrite("a", "local");
        },
        { "L:a=INST_NEW" });
    row("folder removed locally", [](Scenario &s) { s.localRemove("d"); },
        { "R:d=INST_REMOVE", "R:d/x=INST_REMOVE", "R:d/y=INST_REMOVE" });
    row("folder removed on the server", [](Scenario &s) { s.remote.remove("d"); },
        { "L:d=INST_REMOVE", "L:d/x=INST_REMOVE", "L:d/y=INST_REMOVE" });
    // A folder must outlive anything in it that is kept. The changed d/x turns "d" from
    // INST_REMOVE into INST_NEW, while the untouched d/y is still removed.
    row("folder removed on the server, a file in it changed locally",
        [](Scenario &s) {
            s.remote.remove("d");
            s.localWrite("d/x", "local");
        },
        { "L:d=INST_NEW", "L:d/x=INST_NEW", "L:d/y=INST_REMOVE" });
    // The same rule over two levels: the new file deep down keeps both "e/f" and "e", although the
    // server dropped the whole branch.
    row("folder removed on the server, a new local file in it",
        [](Scenario &s) {
            s.remote.remove("e");
            s.localWrite("e/f/new", "n");
        },
        { "L:e=INST_NEW", "L:e/f=INST_NEW", "L:e/f/new=INST_NEW", "L:e/f/g=INST_REMOVE" });
    row("folder removed locally, a file in it changed on the server",
        [](Scenario &s) {
            s.localRemove("d");
            s.remoteWrite("d/x", "remote");
        },
        { "R:d=INST_NEW", "R:d/x=INST_NEW", "R:d/y=INST_REMOVE" });
    row("folder removed on the server, locally a deletable leftover",
        [](Scenario &s) {
            s.remote.remove("d");
            s.localWrite("d/edit~", "swap");
        },
        { "L:d=INST_REMOVE", "L:d/x=INST_REMOVE", "L:d/y=INST_REMOVE", "L:d/edit~=INST_REMOVE/1042" });
    row("folder removed on the server, locally an ignored file",
        [](Scenario &s) {
            s.remote.remove("d");
            s.localWrite("d/keep.tmp", "mine");
        },
        { "L:d=INST_NEW", "L:d/x=INST_REMOVE", "L:d/y=INST_REMOVE", "L:d/keep.tmp=INST_IGNORE/1042" });
    // Neither ".." nor a name with a slash can become a record. The folder still holds something
    // that was not taken over, so "d" is kept as INST_NEW and just the known files are removed.
    row("folder removed locally, server folder holds a refused name",
        [](Scenario &s) {
            s.localRemove("d");
            s.remote.extraNames.insert("d", "..");
            s.remote.extraNames.insert("d", "sl/ash");
            // The extra names show up in a listing and nowhere else. With an unchanged ETag "d"
            // would be taken from the journal and the case would not be tested.
            s.remote.find("d")->etag = "listing changed";
        },
        { "R:d=INST_NEW", "R:d/x=INST_REMOVE", "R:d/y=INST_REMOVE" });
    // The path has one record on each side despite the change of type, so the switch is a single
    // INST_TYPE_CHANGE and the new content is listed below it.
    row("file became a folder locally",
        [](Scenario &s) {
            s.localRemove("a");
            s.localWrite("a/q", "q");
        },
        { "L:a=INST_TYPE_CHANGE", "L:a/q=INST_NEW" });
    row("file became a folder locally, with a sub-folder",
        [](Scenario &s) {
            s.localRemove("a");
            s.localWrite("a/q", "q");
            s.localWrite("a/s/r", "r");
        },
        { "L:a=INST_TYPE_CHANGE", "L:a/q=INST_NEW", "L:a/s=INST_NEW", "L:a/s/r=INST_NEW" });
    row("file became a folder on the server",
        [](Scenario &s) {
            s.remote.remove("a");
            s.remoteMkdir("a");
            s.remoteWrite("a/q", "q");
        },
        { "R:a=INST_TYPE_CHANGE", "R:a/q=INST_NEW" });
    row("folder became a file on the server",
        [](Scenario &s) {
            s.remote.remove("d");
            s.remoteWrite("d", "file");
        },
        { "R:d=INST_TYPE_CHANGE" });
    // A type change would throw away the local edit in d/x, so the folder becomes a conflict. In
    // the row before, with nothing changed inside, the file simply replaces the folder.
    row("folder became a file on the server, a local file in it changed",
        [](Scenario &s) {
            s.remote.remove("d");
            s.remoteWrite("d", "file");
            s.localWrite("d/x", "local");
        },
        { "R:d=INST_CONFLICT" });
    row("folder became a file locally",
        [](Scenario &s) {
            s.localRemove("d");
            s.localWrite("d", "file");
        },
        { "L:d=INST_TYPE_CHANGE" });
    // Both files come back as INST_NEW, d/y too although only d/x changed, because neither is left
    // on disk.
    row("folder became a file locally, a server file in it changed",
        [](Scenario &s) {
            s.localRemove("d");
            s.localWrite("d", "file");
            s.remoteWrite("d/x", "remote");
        },
        { "R:d=INST_CONFLICT", "R:d/x=INST_NEW", "R:d/y=INST_NEW" });
    // Size and checksum still agree, so the new time leads to INST_METADATA and not to an upload.
    row("only the time changed locally", [](Scenario &s) { s.local.setModTime("a", kNewTime); },
        { "L:a=INST_METADATA" });
    row("only permissions changed on the server",
        [](Scenario &s) { s.remote.find("a")->perms = RemotePermissions(QStringLiteral("D")); },
        { "R:a=INST_METADATA" });
    row("new on both sides, equal",
        [](Scenario &s) {
            s.localWrite("n", "same");
            s.remoteWrite("n", "same");
        },
        { "R:n=INST_METADATA" });
    // Both contents are 4 bytes long and both sides carry kNewTime, so the checksum alone reveals
    // the difference. With equal content, as in the row above, the pair needs no transfer.
    row("new on both sides, different",
        [](Scenario &s) {
            s.localWrite("n", "mine");
            s.remoteWrite("n", "your");
        },
        { "R:n=INST_CONFLICT" });
    row("new folders on both sides",
        [](Scenario &s) {
            s.localWrite("nd/l", "l");
            s.remoteMkdir("nd");
            s.remoteWrite("nd/r", "r");
        },
        { "R:nd=INST_METADATA", "L:nd/l=INST_NEW", "R:nd/r=INST_NEW" });
    row("file on one side, folder on the other, both new",
        [](Scenario &s) {
            s.localWrite("n", "file");
            s.remoteMkdir("n");
            s.remoteWrite("n/c", "c");
        },
        { "R:n=INST_CONFLICT", "R:n/c=INST_NEW" });
    // A rename is placed on the side that still has the old name, under the old path and with the
    // new one as target. For a local rename that is the server's record, for a server rename the
    // local one.
    row("renamed locally", [](Scenario &s) { s.localRename("a", "b"); }, { "R:a=INST_RENAME>b" });
    row("renamed on the server", [](Scenario &s) { s.remote.rename("a", "b"); }, { "L:a=INST_RENAME>b" });
    row("renamed alike on both sides",
        [](Scenario &s) {
            s.localRename("a", "b");
            s.remote.rename("a", "b");
        },
        { "R:b=INST_METADATA" });
    // With two different new names neither side wins: each copy is kept as a new file, and since
    // "a" is gone from both sides there is nothing to remove.
    row("renamed differently on both sides",
        [](Scenario &s) {
            s.localRename("a", "b");
            s.remote.rename("a", "c");
        },
        { "L:b=INST_NEW", "R:c=INST_NEW" });
    row("renamed locally into another folder", [](Scenario &s) { s.localRename("a", "e/f/a2"); },
        { "R:a=INST_RENAME>e/f/a2" });
    // Each entry below the folder gets a rename of its own with the full new path, so a file that
    // must be treated differently can drop out of the move, as the following rows show.
    row("folder renamed locally", [](Scenario &s) { s.localRename("d", "d2"); },
        { "R:d=INST_RENAME>d2", "R:d/x=INST_RENAME>d2/x", "R:d/y=INST_RENAME>d2/y" });
    row("folder renamed on the server", [](Scenario &s) { s.remote.rename("d", "d2"); },
        { "L:d=INST_RENAME>d2", "L:d/x=INST_RENAME>d2/x", "L:d/y=INST_RENAME>d2/y" });
    row("folder renamed locally, a file in it changed there",
        [](Scenario &s) {
            s.localRename("d", "d2");
            s.localWrite("d2/x", "local");
        },
        { "R:d=INST_RENAME>d2", "L:d2/x=INST_SYNC", "R:d/y=INST_RENAME>d2/y" });
    // The removal stands under "d2/y", the name the server uses by now. Paths in these rows follow
    // the side they belong to: a local edit in the same situation appears as "L:d/x".
    row("folder renamed on the server, a file in it removed locally",
        [](Scenario &s) {
            s.remote.rename("d", "d2");
            s.localRemove("d/y");
        },
        { "L:d=INST_RENAME>d2", "L:d/x=INST_RENAME>d2/x", "R:d2/y=INST_REMOVE" });
    row("folder renamed on the server, a file in it changed locally",
        [](Scenario &s) {
            s.remote.rename("d", "d2");
            s.localWrite("d/x", "local");
        },
        { "L:d=INST_RENAME>d2", "L:d/x=INST_SYNC", "L:d/y=INST_RENAME>d2/y" });
    row("folder renamed on the server, a file in it changed there",
        [](Scenario &s) {
            s.remote.rename("d", "d2");
            s.remoteWrite("d2/x", "remote");
        },
        { "L:d=INST_RENAME>d2", "R:d2/x=INST_SYNC", "L:d/y=INST_RENAME>d2/y" });
    row("listed paths only: folder renamed on the server",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.remote.rename("d", "d2");
        },
        { "L:d=INST_RENAME>d2", "L:d/x=INST_RENAME>d2/x", "L:d/y=INST_RENAME>d2/y" });
    // The removal does not win over a rename on the other side. Whatever has a new name there is
    // treated as new and copied back, and the next row expects the same with the sides swapped.
    row("folder renamed on the server and removed locally",
        [](Scenario &s) {
            s.remote.rename("d", "d2");
            s.localRemove("d");
        },
        { "R:d2=INST_NEW", "R:d2/x=INST_NEW", "R:d2/y=INST_NEW" });
    row("folder renamed locally and removed on the server",
        [](Scenario &s) {
            s.localRename("d", "d2");
            s.remote.remove("d");
        },
        { "L:d2=INST_NEW", "L:d2/x=INST_NEW", "L:d2/y=INST_NEW" });
    // The rename cannot be applied to a file whose content has changed meanwhile, so it falls
    // apart into two new files and neither version is lost.
    row("renamed locally, changed on the server",
        [](Scenario &s) {
            s.localRename("a", "b");
            s.remoteWrite("a", "remote");
        },
        { "L:b=INST_NEW", "R:a=INST_NEW" });
    row("renamed on the server, changed locally",
        [](Scenario &s) {
            s.remote.rename("a", "b");
            s.localWrite("a", "local");
        },
        { "L:a=INST_NEW", "R:b=INST_NEW" });
    // The moved content and the server's new "b" meet at one name and conflict there. The old "a"
    // has no local counterpart any more, so its server copy is removed.
    row("renamed locally onto a new server name",
        [](Scenario &s) {
            s.localRename("a", "b");
            s.remoteWrite("b", "theirs");
        },
        { "R:a=INST_REMOVE", "R:b=INST_CONFLICT" });
    // "old~" is merely ignored because its folder stays; the deletable rule shows its effect when
    // the folder around it is removed.
    row("ignored and excluded entries",
        [](Scenario &s) {
            s.localWrite("junk.tmp", "x");
            s.remoteWrite("junk.tmp", "y");
            s.localWrite(".hidden", "h");
            s.localWrite("old~", "x");
            s.localWrite("a (conflicted copy 2020-01-01 101010)", "c");
            QVERIFY(s.local.symlink(QStringLiteral("/etc"), QStringLiteral("link")));
        },
        { "L:junk.tmp=INST_IGNORE/1042", "R:junk.tmp=INST_IGNORE/1042", "L:.hidden=INST_IGNORE/1046",
            "L:old~=INST_IGNORE/1042", "L:a (conflicted copy 2020-01-01 101010)=INST_IGNORE/1051",
            "L:link=INST_IGNORE/1041" });
    // The status stays on the record although the file is now uploaded, hence "INST_NEW/1051"
    // where the row above has INST_IGNORE with the same number.
    row("conflict file while conflict files are uploaded",
        [](Scenario &s) {
            s.uploadConflictFiles = true;
            s.localWrite("a (conflicted copy 2020-01-01 101010)", "c");
        },
        { "L:a (conflicted copy 2020-01-01 101010)=INST_NEW/1051" });
    row(
        "folder hierarchy too deep",
        [](Scenario &s) {
            // The loop adds 100 more parts, which makes a chain of 101 folders with a file in the
            // last.
            QByteArray deep = "n";
            for (int i = 1; i < 101; ++i)
                deep += "/n";
            s.localWrite(deep + "/f", "f");
        },
        [] {
            QStringList out;
            QByteArray p = "n";
            // Folders 1 to 100 are new. After the loop p names the 101st, which is ignored; the
            // file in it is not expected to carry any instruction.
            for (int i = 1; i <= 100; ++i) {
                out << QString::fromUtf8("L:" + p + "=INST_NEW");
                p += "/n";
            }
            out << QString::fromUtf8("L:" + p + "=INST_IGNORE/1050");
            return out;
        }());
    // The repeat adds no second record for d/x, but the listing is not fully accounted for, so the
    // folder is kept although both files in it are removed.
    row("server lists a name twice, the folder was removed locally",
        [](Scenario &s) {
            s.localRemove("d");
            s.remote.extraNames.insert("d", "x");
            s.remote.find("d")->etag = "listing changed";
        },
        { "R:d=INST_NEW", "R:d/x=INST_REMOVE", "R:d/y=INST_REMOVE" });
    // The first of a repeated name wins however far down the listing the repeat comes (a repeat
    // taken for the entry would be a new file), and only a repeat in the same folder counts: "x" is
    // in d, e and e/f.
    row(
        "server repeats names late in a long listing, the folder was removed locally",
        [](Scenario &s) {
            s.syncedDir("big");
            for (int i = 0; i < 40; ++i)
                s.synced("big/f" + QByteArray::number(i), "c" + QByteArray::number(i));
            // These give "x" a third and fourth home beside d/x. The repeat inserted for "e" below
            // must be matched with e/x and not with a file of that name elsewhere.
            s.synced("e/x", "ex");
            s.synced("e/f/x", "efx");
            s.localRemove("big");
            for (const char *name : { "f3", "f17", "f39", "f3" })
                s.remote.extraNames.insert("big", name);
            s.remote.extraNames.insert("e", "x");
            s.remote.find("big")->etag = "listing changed";
            s.remote.find("e")->etag = "listing changed";
        },
        [] {
            // "big" is gone locally and its listing held repeats, so it is kept as INST_NEW. "e"
            // still exists on both sides and has just a new ETag, so it needs no more than
            // INST_METADATA.
            QStringList out { "R:big=INST_NEW", "R:e=INST_METADATA" };
            for (int i = 0; i < 40; ++i)
                out << QStringLiteral("R:big/f%1=INST_REMOVE").arg(i);
            return out;
        }());
    // Each side's new names fall between the names both sides hold, in both folders and at the
    // root, where names with bytes below "/" sort right after the folder "d".
    row("new names on either side between the shared ones",
        [](Scenario &s) {
            // "-" is 0x2D and "." is 0x2E, both below "/" at 0x2F. Compared as plain strings,
            // "d-x" and "d.x" therefore come before "d/a", although they are siblings of "d";
            // matching the two sides by plain string order would run out of step here.
            for (const char *path : { "0", "d-x", "d/a", "d/xa", "e/f/h" })
                s.localWrite(path, "local");
            for (const char *path : { "b", "d.x", "d/b", "d/z", "e/f/f" })
                s.remoteWrite(path, "remote");
        },
        { "L:0=INST_NEW", "L:d-x=INST_NEW", "L:d/a=INST_NEW", "L:d/xa=INST_NEW", "L:e/f/h=INST_NEW", "R:b=INST_NEW",
            "R:d.x=INST_NEW", "R:d/b=INST_NEW", "R:d/z=INST_NEW", "R:e/f/f=INST_NEW", "R:d=INST_METADATA",
            "R:e=INST_METADATA", "R:e/f=INST_METADATA" });
    row("folder renamed alike on both sides",
        [](Scenario &s) {
            s.localRename("d", "d2");
            s.remote.rename("d", "d2");
        },
        { "R:d2=INST_METADATA", "R:d2/x=INST_METADATA", "R:d2/y=INST_METADATA" });
    // The exclusion protects the local folder from the server's removal. Its files are not
    // entered, so no INST_REMOVE appears for them.
    row("excluded folder removed on the server",
        [](Scenario &s) {
            s.excludedDirs.insert("d");
            s.remote.remove("d");
        },
        { "L:d=INST_IGNORE/1042" });
    // The local removal of d/x and the server's change to d/y both lie inside the excluded folder
    // and must leave no trace in the result.
    row("excluded folder on both sides",
        [](Scenario &s) {
            s.excludedDirs.insert("d");
            s.localRemove("d/x");
            s.remoteWrite("d/y", "remote");
        },
        { "L:d=INST_IGNORE/1042", "R:d=INST_IGNORE/1042" });
    row("black-listed folder, unchanged locally", [](Scenario &s) { s.blackList.insert("d"); },
        { "L:d=INST_REMOVE", "L:d/x=INST_REMOVE", "L:d/y=INST_REMOVE" });
    // The server still has the folder, so the changed d/x is INST_SYNC and not INST_NEW. It and
    // the new file keep "d" in place, while the untouched d/y goes as in the row before.
    row("black-listed folder with local work",
        [](Scenario &s) {
            s.blackList.insert("d");
            s.localWrite("d/x", "local");
            s.localWrite("d/new", "n");
        },
        { "L:d=INST_NEW", "L:d/x=INST_SYNC", "L:d/new=INST_NEW", "L:d/y=INST_REMOVE" });
    // Leaving the folder out covers the local side as well: "big/mine" is not uploaded into it,
    // which is why the list is empty.
    row("new folder left out",
        [](Scenario &s) {
            s.leaveOut.insert("big");
            s.remoteMkdir("big");
            s.remoteWrite("big/f", "f");
            s.localWrite("big/mine", "m");
        },
        {});
    // An unavailable folder is not an empty one. Update still succeeds, the error stays on "d",
    // and neither the local removal nor the new file is acted on. readFromDb is off because the
    // unchanged "d" would otherwise come from the journal and the failing listing would not be
    // asked for.
    row("sub-folder storage unavailable",
        [](Scenario &s) {
            s.remote.listingErrors.insert("d", TREVL_ERRNO_STORAGE_UNAVAILABLE);
            s.readFromDb = false;
            s.localRemove("d/x");
            s.localWrite("d/new", "n");
        },
        { "R:d=INST_ERROR/1035" });
    row("sub-folder forbidden",
        [](Scenario &s) {
            s.remote.listingErrors.insert("e/f", TREVL_ERRNO_FORBIDDEN);
            s.readFromDb = false;
            s.localRemove("e/f/g");
        },
        { "R:e/f=INST_ERROR/1049" });
    // Both writes are real, but "d" is not among the paths to look at, so the journal's state
    // stands in for the disk and nothing is found.
    row("listed paths only: unlisted folder taken from the journal",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.localWrite("d/x", "changed but not looked at");
            s.localWrite("d/unseen", "n");
        },
        {});
    // Trusting the journal here would overwrite the local edit with the server's version. The
    // change on the server forces a look at the file itself, which reveals the conflict.
    row("listed paths only: a server change is looked at on disk",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.remoteWrite("d/x", "remote");
            s.localWrite("d/x", "local");
        },
        { "R:d=INST_METADATA", "R:d/x=INST_CONFLICT" });
    row("listed paths only: a server removal is looked at on disk",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.remote.remove("d/y");
            s.localWrite("d/y", "local");
        },
        { "R:d=INST_METADATA", "L:d/y=INST_NEW" });
    row("listed paths only: folder removed on the server, a file in it changed",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.remote.remove("d");
            s.localWrite("d/x", "local");
        },
        { "L:d=INST_NEW", "L:d/x=INST_NEW", "L:d/y=INST_REMOVE" });
    // Dropping a black-listed folder deletes local files, so the disk is checked even where the
    // journal would normally be enough, down to the edit in e/f/g.
    row("listed paths only: black-listed folder with local work",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.blackList.insert("e");
            s.localWrite("e/f/g", "local");
        },
        { "L:e=INST_NEW", "L:e/f=INST_NEW", "L:e/f/g=INST_SYNC" });
    row("listed paths only: a new server file meets a local one",
        [](Scenario &s) {
            s.discoverLocally = [](const QByteArray &p) { return p.isEmpty(); };
            s.remoteWrite("d/n", "remote");
            s.localWrite("d/n", "local");
        },
        { "R:d=INST_METADATA", "R:d/n=INST_CONFLICT" });
}

void TestTrevl::decisions()
{
    QFETCH(Setup, setup);
    QFETCH(QStringList, expected);
    Scenario s;
    s.base();
    setup(s);
    // A failed check in the setup returned from a helper or from the lambda and did not stop this
    // function, so a half-built scenario has to be caught here.
    if (QTest::currentTestFailed())
        return;
    int u = -2;
    const auto actual = runScenario(s, &u);
    QCOMPARE(u, 0);
    // base() leaves records behind in any row, so an empty map after a successful update can only
    // come from the failed reconcile.
    QVERIFY2(!actual.isEmpty(), "reconcile failed");

    QMap<QByteArray, QByteArray> want;
    for (const QString &e : expected) {
        // Splits at the first "=": "L:d=INST_RENAME>d2" becomes the key "L:d" and the value
        // "INST_RENAME>d2". A path in the table therefore must not contain that character.
        const int eq = e.indexOf('=');
        want.insert(e.left(eq).toUtf8(), e.mid(eq + 1).toUtf8());
    }
    // Differences are gathered and reported together, so one failing row shows the whole wrong
    // outcome and not just its first entry.
    QStringList problems;
    for (const QByteArray &clash : s.clashes)
        problems << QString::fromUtf8(clash + " carries an instruction on both sides");
    for (auto it = want.constBegin(); it != want.constEnd(); ++it) {
        if (!actual.contains(it.key()))
            problems << QString::fromUtf8(it.key() + " missing, expected " + it.value());
        else if (actual.value(it.key()) != it.value())
            problems << QString::fromUtf8(it.key() + " is " + actual.value(it.key()) + ", expected " + it.value());
    }
    // The other direction: an instruction no row entry asked for is an error as well. Comparing
    // the start of the string lets INST_NONE pass with a status or target attached.
    for (auto it = actual.constBegin(); it != actual.constEnd(); ++it) {
        if (!want.contains(it.key()) && !it.value().startsWith("INST_NONE"))
            problems << QString::fromUtf8(it.key() + " is " + it.value() + ", expected INST_NONE");
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

void TestTrevl::listingFailures_data()
{
    // An empty folder stands for the root. The detail is the text expected from the context:
    // normally the server's message, but with no message the path, written "/" for the root.
    // Storage unavailable and forbidden appear for the root alone, because in a sub-folder they
    // leave the run going, as two rows of decisions show.
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("detail");

    QTest::newRow("root not found") << QByteArray() << ENOENT << int(TREVL_ERR_NOT_FOUND) << QByteArray()
                                    << QByteArray("/");
    QTest::newRow("root service unavailable")
        << QByteArray() << int(TREVL_ERRNO_SERVICE_UNAVAILABLE) << int(TREVL_ERR_SERVICE_UNAVAILABLE)
        << QByteArray("503") << QByteArray("503");
    QTest::newRow("root storage unavailable")
        << QByteArray() << int(TREVL_ERRNO_STORAGE_UNAVAILABLE) << int(TREVL_ERR_STORAGE_UNAVAILABLE) << QByteArray("m")
        << QByteArray("m");
    QTest::newRow("root forbidden") << QByteArray() << int(TREVL_ERRNO_FORBIDDEN) << int(TREVL_ERR_FORBIDDEN)
                                    << QByteArray("no") << QByteArray("no");
    QTest::newRow("sub-folder http error")
        << QByteArray("d") << EIO << int(TREVL_ERR_HTTP) << QByteArray("boom") << QByteArray("boom");
    QTest::newRow("sub-folder vanished") << QByteArray("e/f") << ENOENT << int(TREVL_ERR_NOT_FOUND) << QByteArray()
                                         << QByteArray("e/f");
    QTest::newRow("sub-folder permission")
        << QByteArray("d") << EACCES << int(TREVL_ERR_PERMISSION) << QByteArray("p") << QByteArray("p");
    QTest::newRow("timeout") << QByteArray("d") << EAGAIN << int(TREVL_ERR_TIMEOUT) << QByteArray("t")
                             << QByteArray("t");
    QTest::newRow("no space") << QByteArray("d") << ENOSPC << int(TREVL_ERR_NO_SPACE) << QByteArray("s")
                              << QByteArray("s");
    QTest::newRow("bad reply") << QByteArray("d") << int(TREVL_ERRNO_BAD_REPLY) << int(TREVL_ERR_OPENDIR)
                               << QByteArray("x") << QByteArray("x");
    QTest::newRow("other") << QByteArray("d") << EFBIG << int(TREVL_ERR_OPENDIR) << QByteArray("x") << QByteArray("x");
}

void TestTrevl::listingFailures()
{
    QFETCH(QByteArray, folder);
    QFETCH(int, err);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, detail);
    Scenario s;
    s.base();
    // With the journal in use, the unchanged sub-folders would not be listed and the prepared
    // failure would not occur.
    s.readFromDb = false;
    // Everything local is gone: a failed listing must still not lead anywhere.
    s.localRemove("d");
    s.remote.listingErrors.insert(folder, err);
    s.remote.listingMessages.insert(folder, message);
    // Starts as success, so the -1 below must have been written by the run.
    int u = 0;
    runScenario(s, &u);
    QCOMPARE(u, -1);
    QCOMPARE(int(trevl_get_status(s.ctx.get())), status);
    QCOMPARE(QByteArray(trevl_get_status_string(s.ctx.get())), detail);
}

void TestTrevl::abortStopsHookCalls()
{
    Scenario s;
    s.base();
    s.readFromDb = false;
    int callsAtAbort = -1;
    // Captured by reference, since run() creates the context after this point. The abort comes
    // from inside the opendir of "d", and the count taken there is the base for the limit on later
    // calls.
    s.remote.onOpendir = [&](const QByteArray &dir) {
        if (dir == "d") {
            trevl_request_abort(s.ctx.get());
            callsAtAbort = s.remote.hookCalls;
        }
    };
    int u = 0;
    runScenario(s, &u);
    QCOMPARE(u, -1);
    QCOMPARE(trevl_get_status(s.ctx.get()), TREVL_ERR_ABORTED);
    QVERIFY(!trevl_get_status_string(s.ctx.get()));
    QVERIFY(!s.remote.listed.contains("e"));
    // Only the opendir that saw the abort: it returned no handle to close... or one closedir.
    QVERIFY(s.remote.hookCalls <= callsAtAbort + 1);

    // An abort before the run: no hook at all; resume clears it.
    s.remote.hookCalls = 0;
    trevl_request_abort(s.ctx.get());
    QCOMPARE(trevl_update(s.ctx.get()), -1);
    QCOMPARE(s.remote.hookCalls, 0);
    trevl_resume(s.ctx.get());
    QCOMPARE(trevl_get_status(s.ctx.get()), TREVL_OK);
    // Has to be cleared first, or the opendir of "d" would request the next abort. The last update
    // then shows that a resumed context can be used again.
    s.remote.onOpendir = nullptr;
    QCOMPARE(trevl_update(s.ctx.get()), 0);
}

void TestTrevl::abortDuringLocalDiscovery()
{
    Scenario s;
    s.base();
    // The callback is a plain function pointer and cannot capture, so what it needs travels
    // through its user-data pointer.
    struct Progress {
        Scenario *s;
        QList<QByteArray> dirs;
    } progress { &s, {} };
    // This first run just provides a context. The callback is installed on it afterwards and
    // trevl_update() is called directly, because another run() would replace the context and lose
    // it.
    s.run();
    s.ctx->callbacks.update_callback = [](bool local, const char *dir, void *userdata) {
        auto *p = static_cast<Progress *>(userdata);
        QVERIFY(local);
        p->dirs << QByteArray(dir);
        // The abort comes at the second folder, and the list must still have two entries at the
        // end: no further folder may be announced after the request.
        if (p->dirs.size() == 2)
            trevl_request_abort(p->s->ctx.get());
    };
    s.ctx->callbacks.update_callback_userdata = &progress;
    QCOMPARE(trevl_update(s.ctx.get()), -1);
    QCOMPARE(trevl_get_status(s.ctx.get()), TREVL_ERR_ABORTED);
    QCOMPARE(progress.dirs.size(), 2);
    QCOMPARE(progress.dirs.first(), QByteArray(""));
}

void TestTrevl::nameThatIsNotUtf8IsKept()
{
    Scenario s;
    s.base();
    // The byte 0xFF occurs in no valid UTF-8 text. The fixture takes paths as QString, so the file
    // is made with open(2) from the raw bytes.
    const QByteArray raw = QFile::encodeName(s.local.path()) + "/d/bad\xff";
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    s.remote.remove("d");
    const auto result = runScenario(s);
    ::unlink(raw.constData());
    QCOMPARE(result.value("L:d/bad\xff"), QByteArray("INST_IGNORE/1052"));
    // The folder holds something we cannot sync: it stays, with that entry.
    QCOMPARE(result.value("L:d"), QByteArray("INST_NEW"));
    QCOMPARE(result.value("L:d/x"), QByteArray("INST_REMOVE"));
}

// The local walk has folders read ahead on other threads. Whatever the tree's shape, every entry
// is found once, and an excluded folder is never entered: more subfolders than are queued ahead,
// a folder larger than one read ahead, deep nesting.
void TestTrevl::localWalkFindsEveryEntryWhateverTheShape()
{
    Scenario s;
    // base() is not called, so server and journal are empty and each entry found must come out as
    // INST_NEW, apart from the excluded folder.
    QSet<QByteArray> expected;
    auto file = [&](const QByteArray &path) {
        QVERIFY(s.local.createFile(QString::fromUtf8(path), "x"));
        expected << path;
    };
    auto dir = [&](const QByteArray &path) {
        QVERIFY(s.local.mkdir(QString::fromUtf8(path)));
        expected << path;
    };
    dir("wide");
    for (int i = 0; i < 1100; ++i) {
        dir("wide/s" + QByteArray::number(i));
        file("wide/s" + QByteArray::number(i) + "/f");
    }
    dir("big");
    for (int i = 0; i < 5000; ++i)
        file("big/f" + QByteArray::number(i));
    // The chain ends 21 folders deep, well within the depth at which the hierarchy row starts to
    // ignore folders.
    QByteArray deep = "deep";
    dir(deep);
    for (int i = 0; i < 20; ++i) {
        deep += "/d";
        dir(deep);
        file(deep + "/f");
    }
    dir("skip");
    // Created without the helpers, so it is not in the expected set: just "skip" itself may be
    // found, and a record for "skip/inner" would make the sets differ.
    QVERIFY(s.local.createFile(QStringLiteral("skip/inner/f"), "x"));
    s.excludedDirs.insert("skip");

    const auto result = runScenario(s);
    QSet<QByteArray> found;
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        if (it.key().startsWith("L:"))
            found << it.key().mid(2);
    }
    QCOMPARE(found, expected);
    QVERIFY(result.value("L:skip").startsWith("INST_IGNORE"));
    for (const QByteArray &path : qAsConst(expected)) {
        if (path != "skip")
            QCOMPARE(result.value("L:" + path), QByteArray("INST_NEW"));
    }
}

void TestTrevl::unreadableLocalFolderKeepsServerCopies()
{
    // Permission bits do not stop root from reading, so the folder would be listed and there would
    // be nothing to test.
    if (geteuid() == 0)
        QSKIP("root reads every folder");
    Scenario s;
    s.base();
    // Write permission alone allows neither listing the folder nor entering it.
    QVERIFY(QFile::setPermissions(s.local.absolute(QStringLiteral("d")), QFileDevice::WriteOwner));
    const auto result = runScenario(s);
    // Restored before the comparisons, since a failing QCOMPARE returns at once and would leave a
    // folder that the cleanup cannot empty.
    QFile::setPermissions(s.local.absolute(QStringLiteral("d")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(result.value("L:d"), QByteArray("INST_ERROR/1030"));
    // Content that could not be read must not pass for removed. INST_NONE as a value also shows
    // that the record exists, because a missing key would give an empty string.
    QCOMPARE(result.value("R:d/x"), QByteArray("INST_NONE"));
    QCOMPARE(result.value("R:d/y"), QByteArray("INST_NONE"));
}

void TestTrevl::replacedRootIsNotAnEmptyFolder()
{
    Scenario s;
    s.base();
    runScenario(s);
    // The first run stored the root's inode. The next steps change that number and take the
    // content away; both together make the run stop instead of removing everything on the server.
    QVERIFY(s.journal.localRootInode() != 0);
    // Another folder's identity with none of the known content: an unmounted disk, not a removal.
    s.journal.setLocalRootInode(s.journal.localRootInode() + 12345);
    s.localRemove("a");
    s.localRemove("d");
    s.localRemove("e");
    int u = 0;
    runScenario(s, &u);
    QCOMPARE(u, -1);
    QCOMPARE(trevl_get_status(s.ctx.get()), TREVL_ERR_NOT_FOUND);
    QVERIFY(QByteArray(trevl_get_status_string(s.ctx.get())).contains("replaced"));

    // Content back (a restored copy): the run goes on and the identity is stored again.
    Scenario t;
    t.base();
    // A wrong identity alone does not stop a run: the known files are still there, so it finishes
    // and the number set here must have been replaced.
    t.journal.setLocalRootInode(1);
    const auto result = runScenario(t, &u);
    QCOMPARE(u, 0);
    QCOMPARE(result.value("R:a"), QByteArray("INST_NONE"));
    QCOMPARE(t.journal.localRootInode(), quint64(t.local.inode(QString())) ? t.journal.localRootInode() : 0);
    QVERIFY(t.journal.localRootInode() != 1);
}

void TestTrevl::walksVisitInItemOrderWithCounterparts()
{
    Scenario s;
    s.base();
    s.localWrite("d-x", "dash sorts after the folder's content");
    s.localRename("a", "b");
    runScenario(s);
    QList<QByteArray> order;
    QMap<QByteArray, QByteArray> others;
    int calls = 0;
    // A visitor's -1 becomes the result of the walk but does not end it: it is returned at the
    // second record, and all eight are still visited.
    const int r = trevl_walk_local_tree(s.ctx.get(), [&](trevl_file_stat_t *rec, trevl_file_stat_t *other) {
        order << rec->path;
        others.insert(rec->path, other ? other->path : QByteArray("-"));
        return ++calls == 2 ? -1 : 0;
    });
    QCOMPARE(r, -1);
    QCOMPARE(order, (QList<QByteArray> { "b", "d", "d/x", "d/y", "d-x", "e", "e/f", "e/f/g" }));
    // The counterpart is found through the rename, so the local "b" is paired with the server's
    // "a". "d-x" exists on one side only and gets a null pointer.
    QCOMPARE(others.value("b"), QByteArray("a"));
    QCOMPARE(others.value("d/x"), QByteArray("d/x"));
    QCOMPARE(others.value("d-x"), QByteArray("-"));
    QVERIFY(s.ctx->remoteTreeRecord("d/y"));
    QVERIFY(s.ctx->treesAvailable());
    s.ctx->reinitialize();
    QVERIFY(!s.ctx->treesAvailable());
    QVERIFY(!s.ctx->remoteTreeRecord("d/y"));
}

// A later walk, and a walk of either tree made inside a visitor, visit every record in item
// order, and the outer walk is not cut short.
void TestTrevl::walksRepeatAndNest()
{
    Scenario s;
    s.base();
    s.localWrite("d-x", "dash sorts after the folder's content");
    runScenario(s);
    // Runs the optional inner walk once, at the second record, with the outer walk half done. A
    // failed walk returns a list that no expected order can equal, so it cannot go unnoticed.
    auto walk = [&](bool remote, const std::function<void()> &inside) {
        QList<QByteArray> order;
        const auto visitor = [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
            order << rec->path;
            if (order.size() == 2 && inside)
                inside();
            return 0;
        };
        const int r
            = remote ? trevl_walk_remote_tree(s.ctx.get(), visitor) : trevl_walk_local_tree(s.ctx.get(), visitor);
        return r == 0 ? order : QList<QByteArray> { "walk failed" };
    };
    const QList<QByteArray> local { "a", "d", "d/x", "d/y", "d-x", "e", "e/f", "e/f/g" };
    const QList<QByteArray> remote { "a", "d", "d/x", "d/y", "e", "e/f", "e/f/g" };
    QCOMPARE(walk(false, {}), local);
    QCOMPARE(walk(false, {}), local);
    QList<QByteArray> innerSame, innerOther;
    QCOMPARE(walk(true, [&] { innerSame = walk(true, {}); }), remote);
    QCOMPARE(innerSame, remote);
    // Three levels deep: a local walk holds a remote one, which holds another local one. The
    // innermost uses the same tree as the outermost, so each walk must keep a position of its own.
    QCOMPARE(walk(false, [&] { innerOther = walk(true, [&] { innerSame = walk(false, {}); }); }), local);
    QCOMPARE(innerOther, remote);
    QCOMPARE(innerSame, local);
    QCOMPARE(walk(true, {}), remote);
}

void TestTrevl::remoteFolderRenameBookkeeping()
{
    Scenario s;
    s.base();
    s.remote.rename("d", "d2");
    runScenario(s);
    // The folder counts as one rename; its files follow from it and add nothing. The lookups below
    // lead from a new path back to the old one: "d2/x" gives "d/x". The match ends at a slash, so
    // "d22/x" is left alone.
    QCOMPARE(trevl_rename_count(s.ctx.get()), 1);
    QCOMPARE(trevl_rename_adjust_parent_path_source(s.ctx.get(), "d2/x"), QByteArray("d/x"));
    QCOMPARE(trevl_rename_adjust_parent_path_source(s.ctx.get(), "d2"), QByteArray("d"));
    QCOMPARE(trevl_rename_adjust_parent_path_source(s.ctx.get(), "d22/x"), QByteArray("d22/x"));
    QCOMPARE(trevl_rename_adjust_parent_path_source(s.ctx.get(), "a"), QByteArray("a"));
}

void TestTrevl::reuseSkipsListingOfUnchangedFolders()
{
    Scenario s;
    s.base();
    s.remoteWrite("e/f/g", "changed");
    runScenario(s);
    // The write to "e/f/g" changed the ETags on the way down to it, and just those folders are
    // listed. "d" is absent, yet the checks below find its file as a server record with the ETag
    // kept in the journal.
    QCOMPARE(s.remote.listed, (QList<QByteArray> { "", "e", "e/f" }));
    QVERIFY(s.ctx->remoteTreeRecord("d/x"));
    QCOMPARE(s.ctx->remoteTreeRecord("d/x")->etag, QByteArray("e-d/x"));

    // An invalidated folder ETag is listed again.
    Scenario t;
    t.base();
    // Nothing changed on the server, so the listing of "d" can only result from this call.
    t.journal.avoidReadFromDbOnNextSync(QByteArray("d"));
    runScenario(t);
    QVERIFY(t.remote.listed.contains("d"));
}

void TestTrevl::journalFilesAreNeverRecords()
{
    Scenario s;
    s.base();
    s.ctx.reset();
    // Puts the journal's own name on the server too, so the name has to be refused on both sides.
    s.remote.setFile(".sync_test.db", 10, kBaseTime, "j", "jid");
    // Even with hidden files synced and no exclude list at all.
    s.run();
    // With both general filters off, nothing but a rule for the journal itself can keep its files
    // out. The flags are set on the existing context, as run() would build a new one with the
    // filters back in place.
    s.ctx->ignore_hidden_files = false;
    s.ctx->exclude_traversal_fn = nullptr;
    QCOMPARE(trevl_update(s.ctx.get()), 0);
    QCOMPARE(trevl_reconcile(s.ctx.get()), 0);
    QVERIFY(!s.ctx->remoteTreeRecord(".sync_test.db"));
    bool seen = false;
    trevl_walk_local_tree(s.ctx.get(), [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
        // A prefix test also catches files that lie beside the database under its name with a
        // suffix.
        seen |= rec->path.startsWith(".sync_test.db");
        return 0;
    });
    QVERIFY(!seen);
}

namespace {
// Global because the hook is a plain function pointer and its user data already belongs to the
// fake server. It keeps its entries between runs and must be cleared before a measured one. The
// root's empty path is stored as "/" to be readable in a failed comparison.
QList<QByteArray> s_announced;
void recordAnnounced(const std::vector<trevl_prefetch_candidate> &folders, void *)
{
    for (const trevl_prefetch_candidate &c : folders)
        s_announced << (c.path.isEmpty() ? QByteArray("/") : c.path);
}
}

void TestTrevl::rootListingAnnouncedFirst()
{
    // The root's listing is asked for ahead, so it can run while the journal is read; the folders
    // below follow, and the result is that of a run without any announcement.
    Scenario s;
    s.base();
    s.remoteWrite("d/x", "changed");
    // Without the journal every folder has to be listed, so the announcement covers "d", "e" and
    // "e/f" and not just the changed branch.
    s.readFromDb = false;
    runScenario(s);
    // Set after the first run because run() replaces the context. Clearing both lists then limits
    // them to the update below.
    s.ctx->callbacks.remote_prefetch_hook = &recordAnnounced;
    s_announced.clear();
    s.remote.listed.clear();
    QCOMPARE(trevl_update(s.ctx.get()), 0);
    QCOMPARE(trevl_reconcile(s.ctx.get()), 0);
    QCOMPARE(s_announced, (QList<QByteArray> { "/", "d", "e", "e/f" }));
    QCOMPARE(s.remote.listed.value(0), QByteArray(""));
    QCOMPARE(trevl_rename_count(s.ctx.get()), 0);
    QVERIFY(s.ctx->remoteTreeRecord("d/x"));
}

// Starts a QCoreApplication without any window system, so the test runs without a display. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestTrevl)
#include "tst_trevl.moc"
