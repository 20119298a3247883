// What the core's records carry once their strings are kept once per run: every record of both
// trees holds exactly the journal's or the server's bytes, whatever order the journal's paths sort
// in, and copies of records taken during a walk stay whole after the run's context is gone.

#include "fakeremotetree.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "trevl.h"

#include <QtTest>

#include <limits>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace Brelo;

namespace {

struct Seen {
    QByteArray etag, fileId, checksum, e2e;
    int instruction = INST_NONE;
};

} // namespace

class TestTrevlRecords : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SyncFolderFixture> _local;
    std::unique_ptr<SyncJournalDb> _journal;
    FakeRemoteTree _remote;
    std::map<QByteArray, Seen> _expected;

    void add(const QByteArray &path, bool dir, const QByteArray &checksum = QByteArray(),
        const QByteArray &e2e = QByteArray(), const QByteArray &remoteEtag = QByteArray())
    {
        const time_t mtime = 1500000000;
        if (dir)
            QVERIFY(_local->mkdir(QString::fromUtf8(path)));
        else
            QVERIFY(_local->createFile(QString::fromUtf8(path), "x" + path, mtime));
        SyncJournalFileRecord rec;
        rec._path = path;
        rec._type = dir ? TREVL_FTW_TYPE_DIR : TREVL_FTW_TYPE_FILE;
        rec._inode = _local->inode(QString::fromUtf8(path));
        rec._modtime = dir ? 0 : mtime;
        rec._fileSize = dir ? 0 : path.size() + 1;
        rec._etag = "etag:" + path;
        rec._fileId = "id:" + path;
        rec._checksumHeader = checksum;
        rec._e2eMangledName = e2e;
        rec._remotePerm = RemotePermissions(QStringLiteral("WDNVCK"));
        QVERIFY(_journal->setFileRecord(rec));
        if (dir)
            _remote.setDir(path, remoteEtag.isEmpty() ? rec._etag : remoteEtag, rec._fileId);
        else
            _remote.setFile(
                path, rec._fileSize, mtime, remoteEtag.isEmpty() ? rec._etag : remoteEtag, rec._fileId, checksum);
        _remote.find(path)->perms = rec._remotePerm;
        _expected[path] = Seen { remoteEtag.isEmpty() ? rec._etag : remoteEtag, rec._fileId, checksum, e2e };
    }

    // The remote side reused from the journal where the server kept a folder's ETag, the local
    // side taken from the journal where the engine says nothing changed on disk.
    bool updateAndReconcile(trevl_s &ctx, bool readRemoteFromDb, bool localFromJournal)
    {
        _remote.install(&ctx);
        ctx.read_remote_from_db = readRemoteFromDb;
        if (localFromJournal)
            ctx.should_discover_locally_fn = [](const QByteArray &) { return false; };
        return trevl_update(&ctx) == 0 && trevl_reconcile(&ctx) == 0;
    }

private slots:
    void init()
    {
        _journal.reset();
        _local.reset(new SyncFolderFixture);
        _journal.reset(new SyncJournalDb(_local->localPath() + QStringLiteral(".sync_records.db")));
        _remote = FakeRemoteTree();
        _expected.clear();
    }
    void cleanup() { _journal.reset(); }

    // Folders whose names hold bytes that sort before "/" ("d-x", "d.x", "d x") next to "d": the
    // journal hands its paths in byte order, which puts "d-x" before "d/a"; the snapshot must still
    // find every entry and give each folder exactly its own content.
    void testJournalOrderAndStrings_data()
    {
        QTest::addColumn<bool>("readRemoteFromDb");
        QTest::addColumn<bool>("localFromJournal");
        QTest::addColumn<bool>("withE2e");
        QTest::newRow("listed, read from disk") << false << false << true;
        QTest::newRow("reused, read from disk") << true << false << true;
        QTest::newRow("reused, local from the journal") << true << true << true;
        QTest::newRow("listed, local from the journal") << false << true << true;
        QTest::newRow("reused, no end-to-end names") << true << true << false;
        QTest::newRow("listed, no end-to-end names") << false << false << false;
    }
    void testJournalOrderAndStrings()
    {
        QFETCH(bool, readRemoteFromDb);
        QFETCH(bool, localFromJournal);
        QFETCH(bool, withE2e);
        const QByteArray same = "SHA1:" + QByteArray(40, 'c');
        add("d", true);
        add("d/a", false, same);
        add("d/b", false, same, withE2e ? "mangled-b" : "");
        add("d/sub", true, QByteArray(), withE2e ? "mangled-sub" : "");
        add("d/sub/z", false, "SHA1:" + QByteArray(40, 'z'));
        add("d-x", true);
        add("d-x/a", false, "MD5:" + QByteArray(32, '1'));
        add("d.x", false, same);
        add("d x", true);
        add("d x/q", false);
        add("e", false, QByteArray(), QByteArray(), "a new etag"); // changed on the server
        add(QByteArray(250, 'n'), false, "SHA1:" + QByteArray(5000, 'l')); // longer than most

        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        QVERIFY(updateAndReconcile(ctx, readRemoteFromDb, localFromJournal));

        std::map<QByteArray, Seen> local, remote;
        std::vector<trevl_file_stat_t> copies;
        auto collect = [&](std::map<QByteArray, Seen> &into) {
            return [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
                into[rec->path]
                    = Seen { rec->etag, rec->file_id, rec->checksum_header, rec->e2e_name(), rec->instruction };
                copies.push_back(*rec);
                return 0;
            };
        };
        QCOMPARE(trevl_walk_local_tree(&ctx, collect(local)), 0);
        QCOMPARE(trevl_walk_remote_tree(&ctx, collect(remote)), 0);
        QCOMPARE(local.size(), _expected.size());
        QCOMPARE(remote.size(), _expected.size());
        for (const auto &e : _expected) {
            const QByteArray &path = e.first;
            const Seen &want = e.second;
            QVERIFY2(remote.count(path) && local.count(path), path.constData());
            const Seen &r = remote[path];
            const Seen &l = local[path];
            QCOMPARE(r.etag, want.etag);
            QCOMPARE(r.fileId, want.fileId);
            QCOMPARE(r.checksum, want.checksum);
            // The local side knows the server's identity only from the journal.
            QCOMPARE(l.fileId, want.fileId);
            QCOMPARE(l.etag, "etag:" + path);
            if (want.etag == "etag:" + path) {
                QCOMPARE(r.instruction, int(INST_NONE));
                QCOMPARE(l.instruction, int(INST_NONE));
            }
            if (!want.e2e.isEmpty() && (readRemoteFromDb || localFromJournal)) {
                const QByteArray e2e = readRemoteFromDb ? r.e2e : l.e2e;
                QCOMPARE(e2e, want.e2e);
            }
        }
        QCOMPARE(remote["e"].instruction, int(INST_SYNC));

        // The copies own their bytes: they outlive the context and everything it kept.
        ctx.reinitialize();
        QCOMPARE(copies.size(), 2 * _expected.size());
        for (const trevl_file_stat_t &c : copies) {
            QVERIFY(_expected.count(c.path));
            QCOMPARE(QByteArray(c.file_id), _expected[c.path].fileId);
            QVERIFY(!c.path.isBorrowed() && !c.etag.isBorrowed() && !c.file_id.isBorrowed()
                && !c.checksum_header.isBorrowed());
        }
        trevl_file_stat_t moved(std::move(copies.front()));
        QVERIFY(copies.front().path.isEmpty());
        QVERIFY(_expected.count(moved.path));
    }

    // Many folders, nested and side by side, read from disk, listed (in the server's order, not
    // sorted) or reused from the journal: each tree finds every record under its path, and a walk
    // meets each once, in item order (a folder right before its content).
    void testManyFoldersFoundAndWalkedInOrder_data()
    {
        QTest::addColumn<bool>("readRemoteFromDb");
        QTest::addColumn<bool>("localFromJournal");
        QTest::newRow("listed, read") << false << false;
        QTest::newRow("reused, read") << true << false;
        QTest::newRow("reused, from the journal") << true << true;
    }
    void testManyFoldersFoundAndWalkedInOrder()
    {
        QFETCH(bool, readRemoteFromDb);
        QFETCH(bool, localFromJournal);
        QByteArrayList all;
        for (int i = 0; i < 40; ++i) {
            const QByteArray top = "t" + QByteArray::number(i % 7) + "_" + QByteArray::number(i);
            add(top, true);
            all << top;
            // Files before and after a subfolder's name, so that a folder's records are not added
            // one after another when its subfolder is read in between.
            for (const QByteArray name : { "a", "m/", "m.x", "z" }) {
                const bool dir = name.endsWith('/');
                const QByteArray path = top + "/" + (dir ? name.left(name.size() - 1) : name);
                add(path, dir);
                all << path;
                if (dir) {
                    for (int k = 0; k < 3; ++k) {
                        add(path + "/f" + QByteArray::number(k), false);
                        all << path + "/f" + QByteArray::number(k);
                    }
                }
            }
        }
        std::sort(all.begin(), all.end(), [](const QByteArray &a, const QByteArray &b) {
            QByteArray x = a, y = b;
            x.replace('/', '\x01');
            y.replace('/', '\x01');
            return x < y;
        });

        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        QVERIFY(updateAndReconcile(ctx, readRemoteFromDb, localFromJournal));
        QCOMPARE(ctx.treeSize(false), size_t(all.size()));
        QCOMPARE(ctx.treeSize(true), size_t(all.size()));
        for (const QByteArray &p : all) {
            const trevl_file_stat_t *r = ctx.remoteTreeRecord(p);
            QVERIFY2(r && r->path == p, p.constData());
            QCOMPARE(QByteArray(r->file_id), "id:" + p);
        }
        QVERIFY(!ctx.remoteTreeRecord("t0_0/m/f3"));
        QVERIFY(!ctx.remoteTreeRecord("t0_0/n"));
        QVERIFY(!ctx.remoteTreeRecord("nothing/a"));
        for (const bool remote : { false, true }) {
            QByteArrayList walked;
            const auto visit = [&](trevl_file_stat_t *rec, trevl_file_stat_t *other) {
                walked << rec->path;
                return other && other->path == rec->path ? 0 : -1;
            };
            QCOMPARE(remote ? trevl_walk_remote_tree(&ctx, visit) : trevl_walk_local_tree(&ctx, visit), 0);
            QCOMPARE(walked, all);
        }
    }

    // A listed entry's ETag, file id and checksum header stay the record's own (for the sync item
    // to take over) where the entry is new or changed, and go to the run's compact store (they
    // borrow) where the server kept its ETag, even if that entry still becomes an item (another id:
    // the item then copies them); either way they hold the listed bytes.
    void testListedStringsKeptForItems_data()
    {
        QTest::addColumn<QByteArray>("journalPath"); // "": nothing in the journal
        QTest::addColumn<QByteArray>("listedPath");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<bool>("etagOwned");
        QTest::addColumn<bool>("idOwned");
        QTest::addColumn<bool>("checksumOwned");
        QTest::addColumn<int>("instruction"); // of the record at the listed path
        const QByteArray sum = "SHA1:" + QByteArray(40, 'a');
        const QByteArray other = "SHA1:" + QByteArray(40, 'b');
        QTest::newRow("new") << QByteArray() << QByteArray("f") << QByteArray("e1") << QByteArray("i1") << sum << true
                             << true << true << int(INST_NEW);
        QTest::newRow("changed") << QByteArray("f") << QByteArray("f") << QByteArray("e2") << QByteArray("id:f")
                                 << other << true << false << true << int(INST_SYNC);
        QTest::newRow("changed, same checksum")
            << QByteArray("f") << QByteArray("f") << QByteArray("e2") << QByteArray("id:f") << sum << true << false
            << false << int(INST_METADATA);
        QTest::newRow("unchanged") << QByteArray("f") << QByteArray("f") << QByteArray("etag:f") << QByteArray("id:f")
                                   << sum << false << false << false << int(INST_NONE);
        QTest::newRow("same ETag, another id")
            << QByteArray("f") << QByteArray("f") << QByteArray("etag:f") << QByteArray("id:g") << other << false
            << false << false << int(INST_METADATA);
        QTest::newRow("renamed") << QByteArray("old") << QByteArray("f") << QByteArray("etag:old")
                                 << QByteArray("id:old") << sum << true << true << true << int(INST_NONE);
    }
    void testListedStringsKeptForItems()
    {
        QFETCH(QByteArray, journalPath);
        QFETCH(QByteArray, listedPath);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, checksum);
        QFETCH(bool, etagOwned);
        QFETCH(bool, idOwned);
        QFETCH(bool, checksumOwned);
        QFETCH(int, instruction);
        const QByteArray sum = "SHA1:" + QByteArray(40, 'a');
        add("kept", false, sum); // an unchanged neighbour
        if (!journalPath.isEmpty()) {
            add(journalPath, false, sum);
            if (journalPath != listedPath)
                _remote.remove(journalPath);
        }
        _remote.setFile(listedPath, listedPath.size() + 1, 1500000000, etag, fileId, checksum);
        _remote.find(listedPath)->perms = RemotePermissions(QStringLiteral("WDNVCK"));

        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        _remote.install(&ctx);
        QCOMPARE(trevl_update(&ctx), 0);
        QCOMPARE(trevl_reconcile(&ctx), 0);
        std::map<QByteArray, trevl_file_stat_t> walked;
        QCOMPARE(trevl_walk_remote_tree(&ctx,
                     [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
                         walked[rec->path] = *rec;
                         [&] {
                             QVERIFY(rec->path.isBorrowed());
                             if (rec->path == listedPath) {
                                 QCOMPARE(!rec->etag.isBorrowed(), etagOwned);
                                 QCOMPARE(!rec->file_id.isBorrowed(), idOwned);
                                 QCOMPARE(!rec->checksum_header.isBorrowed(), checksumOwned);
                             } else if (rec->path == "kept") {
                                 QVERIFY(rec->etag.isBorrowed() && rec->file_id.isBorrowed()
                                     && rec->checksum_header.isBorrowed());
                                 QCOMPARE(int(rec->instruction), int(INST_NONE));
                             }
                         }();
                         return 0;
                     }),
            0);
        QVERIFY(walked.count(listedPath));
        const trevl_file_stat_t &r = walked[listedPath];
        QCOMPARE(QByteArray(r.etag), etag);
        QCOMPARE(QByteArray(r.file_id), fileId);
        QCOMPARE(QByteArray(r.checksum_header), checksum);
        QCOMPARE(int(r.instruction), instruction);
    }

    // The readdir hook hands each record over whole; an abort half-way through a listing fails
    // the update, so that no half listing is ever reconciled.
    void testListingHandOver()
    {
        for (int i = 0; i < 40; ++i) {
            const QByteArray n = "n" + QByteArray::number(i);
            _remote.setFile(n, i, 1500000000 + i, "etag:" + n, "id:" + n, "SHA1:" + QByteArray(40, char('a' + i % 6)));
        }
        _remote.setDir("d", "etag:d", "id:d");
        {
            trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
            _remote.install(&ctx);
            QCOMPARE(trevl_update(&ctx), 0);
            QCOMPARE(trevl_reconcile(&ctx), 0);
            int count = 0;
            QCOMPARE(trevl_walk_remote_tree(&ctx,
                         [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
                             ++count;
                             const FakeRemoteTree::Entry *e = _remote.find(rec->path);
                             [&] {
                                 QVERIFY2(e, rec->path.constData());
                                 QCOMPARE(int(rec->type), e->type);
                                 QCOMPARE(QByteArray(rec->etag), e->etag);
                                 QCOMPARE(QByteArray(rec->file_id), e->fileId);
                                 QCOMPARE(QByteArray(rec->checksum_header), e->checksumHeader);
                                 QCOMPARE(rec->modtime, e->modtime);
                                 QCOMPARE(rec->size, e->size);
                             }();
                             return 0;
                         }),
                0);
            QCOMPARE(count, 41);
        }

        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        _remote.install(&ctx);
        // The hook itself reads on; the core must look at the abort between two records.
        static int s_left;
        static trevl_s *s_ctx;
        s_left = 10;
        s_ctx = &ctx;
        static bool (*s_read)(trevl_vio_handle_t *, trevl_file_stat_t *, void *);
        s_read = ctx.callbacks.remote_readdir_hook;
        ctx.callbacks.remote_readdir_hook = [](trevl_vio_handle_t *h, trevl_file_stat_t *into, void *u) {
            if (--s_left == 0)
                trevl_request_abort(s_ctx);
            return s_read(h, into, u);
        };
        QVERIFY(trevl_update(&ctx) < 0);
        QCOMPARE(int(trevl_get_status(&ctx)), int(TREVL_ERR_ABORTED));
    }

    // A big tree is built on a thread of its own, as the engine's discovery thread builds it, and
    // that thread allocates on afterwards. Once the context lets the tree go, its memory goes back
    // to the system instead of staying with a thread that builds no more.
    void testFreedTreeGoesBack()
    {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
        QSKIP("only glibc's own allocator is known to keep a thread's freed memory apart");
#endif
        const auto residentKiB = [] {
            QFile status(QStringLiteral("/proc/self/statm"));
            if (!status.open(QIODevice::ReadOnly))
                return qint64(-1);
            const QList<QByteArray> fields = status.readAll().split(' ');
            return fields.size() > 1 ? fields.at(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024) : qint64(-1);
        };
        for (int i = 0; i < 200000; ++i) {
            const QByteArray n = "f" + QByteArray::number(i);
            _remote.setFile(n, i, 1500000000, "etag:" + n, "id:" + n, "SHA1:" + QByteArray(40, 'a'));
        }
        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        _remote.install(&ctx);
        const qint64 before = residentKiB();
        QVERIFY(before > 0);
        int result = -1;
        std::vector<std::unique_ptr<char[]>> later;
        QThread *thread = QThread::create([&] {
            result = trevl_update(&ctx);
            for (int i = 0; i < 64; ++i)
                later.emplace_back(new char[1024]);
        });
        thread->start();
        QVERIFY(thread->wait(120000));
        delete thread;
        QCOMPARE(result, 0);
        const qint64 built = residentKiB();
        QVERIFY2(built - before > 16 * 1024, qPrintable(QString::number(built - before)));

        ctx.reinitialize();
        const qint64 after = residentKiB();
        QVERIFY2(built - after > (built - before) / 2,
            qPrintable(QStringLiteral("%1 KiB resident before the update, %2 with the tree, %3 after it")
                           .arg(before)
                           .arg(built)
                           .arg(after)));
    }

    // The snapshot keeps each journal record's modification time, permissions, type and flags in
    // little room; every value the journal can hold comes back exactly, the rare ones too: the
    // server side reused from the journal carries them, and so does the local side taken from it.
    // The journal marks a record racy by its time (not older than the moment of recording): that
    // local entry is read from disk instead.
    void testJournalFieldsComeBackWhole_data()
    {
        QTest::addColumn<bool>("dir");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<int>("perm");
        QTest::addColumn<bool>("ignoredFiles");
        const qint64 edge = qint64(1) << 47;
        const int usual = RemotePermissions(QStringLiteral("WDNVCK")).value();
        auto row = [](const char *name, bool dir, qint64 modtime, int perm, bool ignored) {
            QTest::newRow(name) << dir << modtime << perm << ignored;
        };
        row("ordinary file", false, 1400000000, usual, false);
        row("before 1970", false, -86400, usual, false);
        row("no permissions", false, 1600000000, 0, false);
        row("every permission", false, 1600000000, 0x7ff, false);
        row("permission bits this build does not know", false, 1600000000, 0xf801, false);
        row("first time of the compact range", false, -edge, usual, false);
        row("just before the compact range", false, -edge - 1, 0xf801, false);
        row("smallest time", false, std::numeric_limits<qint64>::min(), usual, false);
        // Racy by their time.
        row("recorded in its second", false, QDateTime::currentSecsSinceEpoch(), usual, false);
        row("last time of the compact range", false, edge - 1, usual, false);
        row("just past the compact range", false, edge, usual, false);
        row("largest time", false, std::numeric_limits<qint64>::max(), 0x7ff, false);
        row("folder with ignored files", true, 1400000000, usual, true);
        row("folder with ignored files, time out of range", true, -edge * 3, 0x7ff, true);
        row("folder, time out of range", true, edge * 64, 0xf801, false);
    }
    void testJournalFieldsComeBackWhole()
    {
        QFETCH(bool, dir);
        QFETCH(qint64, modtime);
        QFETCH(int, perm);
        QFETCH(bool, ignoredFiles);
        const time_t onDisk = 1500000000;
        add("d", true);
        // Neighbours in the same folder, so that a wrong entry's fields would show.
        add("d/a", false);
        const QByteArray path = "d/m";
        if (dir)
            QVERIFY(_local->mkdir(QString::fromUtf8(path)));
        else
            QVERIFY(_local->createFile(QString::fromUtf8(path), "content", onDisk));
        SyncJournalFileRecord rec;
        rec._path = path;
        rec._type = dir ? TREVL_FTW_TYPE_DIR : TREVL_FTW_TYPE_FILE;
        rec._inode = _local->inode(QString::fromUtf8(path));
        rec._modtime = modtime;
        rec._fileSize = dir ? 0 : 7;
        rec._etag = "etag:m";
        rec._fileId = "id:m";
        rec._remotePerm = RemotePermissions::fromValue(quint16(perm));
        rec._serverHasIgnoredFiles = ignoredFiles;
        QVERIFY(_journal->setFileRecord(rec));
        SyncJournalFileRecord stored;
        QVERIFY(_journal->getFileRecord(path, &stored) && stored.isValid());
        const bool racy = stored._racy;
        QCOMPARE(racy, modtime >= QDateTime::currentSecsSinceEpoch() - 1);
        if (dir)
            _remote.setDir(path, rec._etag, rec._fileId);
        else
            _remote.setFile(path, rec._fileSize, onDisk, rec._etag, rec._fileId, QByteArray());
        _remote.find(path)->perms = rec._remotePerm;
        add("d/z", false);

        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        QVERIFY(updateAndReconcile(ctx, true, true));
        std::map<QByteArray, trevl_file_stat_t> local, remote;
        QCOMPARE(trevl_walk_local_tree(&ctx,
                     [&](trevl_file_stat_t *r, trevl_file_stat_t *) {
                         local.emplace(r->path, *r);
                         return 0;
                     }),
            0);
        QCOMPARE(trevl_walk_remote_tree(&ctx,
                     [&](trevl_file_stat_t *r, trevl_file_stat_t *) {
                         remote.emplace(r->path, *r);
                         return 0;
                     }),
            0);
        QVERIFY(local.count(path) && remote.count(path));
        const trevl_file_stat_t &r = remote.at(path);
        QCOMPARE(r.modtime, modtime);
        QCOMPARE(int(r.remote_perm.value()), perm);
        QCOMPARE(int(r.type), int(rec._type));
        QCOMPARE(bool(r.has_ignored_files), ignoredFiles);
        QCOMPARE(r.inode, rec._inode);
        const trevl_file_stat_t &l = local.at(path);
        QCOMPARE(int(l.type), int(rec._type));
        if (!dir)
            QCOMPARE(l.modtime, racy ? qint64(onDisk) : modtime);
        QCOMPARE(l.inode, rec._inode);
        QCOMPARE(int(l.remote_perm.value()), perm);
        for (const QByteArray &n : { QByteArray("d/a"), QByteArray("d/z") }) {
            QVERIFY(local.count(n) && remote.count(n));
            QCOMPARE(remote.at(n).modtime, qint64(1500000000));
            QCOMPARE(local.at(n).modtime, qint64(1500000000));
            QCOMPARE(remote.at(n).remote_perm, RemotePermissions(QStringLiteral("WDNVCK")));
            QVERIFY(!remote.at(n).has_ignored_files);
        }
    }

    // A journal entry whose folder has no entry of its own is still found, and listed as the
    // content of that folder only.
    void testEntryWithoutItsFolder()
    {
        add("o", false);
        SyncJournalFileRecord orphan;
        orphan._path = "p/q";
        orphan._type = TREVL_FTW_TYPE_FILE;
        orphan._etag = "etag:p/q";
        orphan._fileId = "id:p/q";
        QVERIFY(_journal->setFileRecord(orphan));

        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        _remote.install(&ctx);
        QCOMPARE(trevl_update(&ctx), 0);
        QCOMPARE(trevl_reconcile(&ctx), 0);
        QByteArrayList paths;
        QCOMPARE(trevl_walk_local_tree(&ctx,
                     [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
                         paths << rec->path;
                         return 0;
                     }),
            0);
        QCOMPARE(paths, QByteArrayList { "o" });
    }

    // The engine writes and removes journal records while it walks: the records keep the bytes the
    // journal had when the run started, for entries changed, removed or untouched, in a folder of
    // many names that repeat in other folders.
    void testJournalChangedDuringTheWalk()
    {
        for (const QByteArray dir : { "a", "b" }) {
            add(dir, true);
            for (int i = 0; i < 30; ++i)
                add(dir + "/n" + QByteArray::number(i), false, "SHA1:" + QByteArray(40, char('a' + i % 6)));
        }
        trevl_s ctx(_local->localPath().toUtf8().constData(), _journal.get());
        _remote.install(&ctx);
        QCOMPARE(trevl_update(&ctx), 0);
        QCOMPARE(trevl_reconcile(&ctx), 0);

        bool first = true;
        bool written = false;
        std::map<QByteArray, Seen> seen;
        auto visit = [&](trevl_file_stat_t *rec, trevl_file_stat_t *) -> int {
            if (first) {
                first = false;
                SyncJournalFileRecord changed;
                written = _journal->deleteFileRecord(QStringLiteral("b"), true)
                    && _journal->getFileRecord(QByteArray("a/n7"), &changed) && changed.isValid();
                changed._etag = "rewritten";
                changed._fileId = "another id";
                changed._checksumHeader = "SHA1:" + QByteArray(40, 'f');
                written = written && _journal->setFileRecord(changed);
            }
            seen[rec->path] = Seen { rec->etag, rec->file_id, rec->checksum_header, {}, rec->instruction };
            return 0;
        };
        QCOMPARE(trevl_walk_local_tree(&ctx, visit), 0);
        QVERIFY(written);
        QCOMPARE(seen.size(), _expected.size());
        for (const auto &e : _expected) {
            QVERIFY2(seen.count(e.first), e.first.constData());
            const Seen &got = seen[e.first];
            QCOMPARE(got.etag, e.second.etag);
            QCOMPARE(got.fileId, e.second.fileId);
            QCOMPARE(got.checksum, e.second.checksum);
            QCOMPARE(got.instruction, int(INST_NONE));
        }
    }

    // The string type itself: equal bytes compare equal whatever holds them, copies own theirs.
    void testStringBasics()
    {
        TrevlString empty;
        QVERIFY(empty.isEmpty());
        QCOMPARE(empty.size(), 0);
        QCOMPARE(QByteArray(empty.constData()), QByteArray());
        QVERIFY(empty == QByteArray());
        const TrevlString a(QByteArray("abc/def"));
        QVERIFY(a == "abc/def");
        QVERIFY(a != QByteArray("abc/de"));
        QVERIFY(a < QByteArray("abc/deg"));
        QVERIFY(QByteArray("abc") < a);
        QCOMPARE(a.lastIndexOf('/'), 3);
        QCOMPARE(a.mid(4), QByteArray("def"));
        QCOMPARE(a.left(3), QByteArray("abc"));
        QVERIFY(a.startsWith("abc/") && !a.startsWith("abd"));
        TrevlString b = a;
        QVERIFY(b == a && b.constData() != a.constData());
        TrevlString c(std::move(b));
        QVERIFY(b.isEmpty() && c == a);
        c = QByteArray();
        QVERIFY(c.isEmpty());
        QCOMPARE(TrevlString("x\0y", 3).size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestTrevlRecords)
#include "tst_trevlrecords.moc"
