/*
 * Checks the low-level building blocks of the sync code against fixed expected values: lookups and
 * parsers driven by data tables, the stat and time calls run on real files in a fixture folder,
 * and the memory handling of file records and the string arena. The table tests pair a `_data`
 * slot, which fills in rows, with a slot of the same name that runs once per row. The remaining
 * tests are linear scenarios where each step builds on the state left by the one before. The class
 * has no members, so no test depends on another having run.
 */
#include "syncfolderfixture.h"
#include "trevl.h"
#include "trevlstringarena.h"

#include <QtTest>

#include <cerrno>
#include <future>
#include <sys/mman.h>
#include <sys/time.h>
#include <vector>

using TrevlCore::StringArena;

class TestTrevlBasics : public QObject {
    Q_OBJECT
private slots:
    void instructionNames_data()
    {
        // Column types must match the QFETCH types in the test slot exactly, and each value
        // streamed into a row must have its column's type. That is why the enum values are cast to
        // uint.
        QTest::addColumn<uint>("instruction");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("none") << uint(INST_NONE) << QByteArray("INST_NONE");
        QTest::newRow("eval") << uint(INST_EVAL) << QByteArray("INST_EVAL");
        QTest::newRow("remove") << uint(INST_REMOVE) << QByteArray("INST_REMOVE");
        QTest::newRow("rename") << uint(INST_RENAME) << QByteArray("INST_RENAME");
        QTest::newRow("new") << uint(INST_NEW) << QByteArray("INST_NEW");
        QTest::newRow("conflict") << uint(INST_CONFLICT) << QByteArray("INST_CONFLICT");
        QTest::newRow("ignore") << uint(INST_IGNORE) << QByteArray("INST_IGNORE");
        QTest::newRow("sync") << uint(INST_SYNC) << QByteArray("INST_SYNC");
        QTest::newRow("stat err") << uint(INST_STAT_ERR) << QByteArray("INST_STAT_ERR");
        QTest::newRow("error") << uint(INST_ERROR) << QByteArray("INST_ERROR");
        QTest::newRow("type change") << uint(INST_TYPE_CHANGE) << QByteArray("INST_TYPE_CHANGE");
        QTest::newRow("metadata") << uint(INST_METADATA) << QByteArray("INST_METADATA");
        QTest::newRow("eval rename") << uint(INST_EVAL_RENAME) << QByteArray("INST_EVAL_RENAME");
        // Only a single flag has a name; a combination gives the empty string, not the name of one
        // of its bits.
        QTest::newRow("two bits") << uint(INST_NEW | INST_SYNC) << QByteArray("");
        QTest::newRow("unknown bit") << uint(1 << 12) << QByteArray("");
    }
    void instructionNames()
    {
        QFETCH(uint, instruction);
        QFETCH(QByteArray, name);
        // Wrapping the result in QByteArray compares contents, not pointers. A null result would
        // also equal the empty name, because QByteArray treats null and empty as equal.
        QCOMPARE(QByteArray(trevl_instruction_str(static_cast<trevl_instructions_e>(instruction))), name);
    }

    void httpDates_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("time");
        const qint64 example = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
        QTest::newRow("rfc1123") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << example;
        // The two-digit year needs a century: 94 must become 1994 here, while 00 in a later row
        // must become 2000.
        QTest::newRow("rfc850") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << example;
        // asctime pads a one-digit day with a blank, so there are two spaces before the 6. It also
        // carries no zone and is read as GMT.
        QTest::newRow("asctime") << QByteArray("Sun Nov  6 08:49:37 1994") << example;
        // One second past the epoch, because 0 is also the result for unparsable text and would
        // prove nothing.
        QTest::newRow("asctime two-digit day") << QByteArray("Thu Jan 01 00:00:01 1970") << qint64(1);
        QTest::newRow("rfc1123 recent") << QByteArray("Mon, 21 Dec 2026 13:10:28 GMT") << qint64(1797858628);
        QTest::newRow("rfc850 after 2000") << QByteArray("Tuesday, 29-Feb-00 12:00:00 GMT") << qint64(951825600);
        QTest::newRow("leap day") << QByteArray("Thu, 29 Feb 2024 23:59:59 GMT") << qint64(1709251199);
        QTest::newRow("surrounding blanks") << QByteArray("  Sun, 06 Nov 1994 08:49:37 GMT ") << example;
        QTest::newRow("empty") << QByteArray("") << qint64(0);
        QTest::newRow("garbage") << QByteArray("not a date") << qint64(0);
        QTest::newRow("unix number") << QByteArray("784111777") << qint64(0);
        QTest::newRow("no zone") << QByteArray("Sun, 06 Nov 1994 08:49:37") << qint64(0);
        QTest::newRow("other zone") << QByteArray("Sun, 06 Nov 1994 08:49:37 +0200") << qint64(0);
        QTest::newRow("bad month") << QByteArray("Sun, 06 Foo 1994 08:49:37 GMT") << qint64(0);
        // Impossible dates must be rejected, not normalised. A timegm-style conversion would roll
        // 31 Nov over to 1 Dec, and 29 Feb 2022 to 1 Mar.
        QTest::newRow("day out of range") << QByteArray("Sun, 31 Nov 1994 08:49:37 GMT") << qint64(0);
        QTest::newRow("no leap day") << QByteArray("Tue, 29 Feb 2022 08:49:37 GMT") << qint64(0);
        QTest::newRow("hour out of range") << QByteArray("Sun, 06 Nov 1994 24:49:37 GMT") << qint64(0);
        QTest::newRow("truncated") << QByteArray("Sun, 06 Nov 1994 08:49") << qint64(0);
        // Blanks after the date are accepted, as an earlier row shows, but any other text left
        // over makes the whole date invalid.
        QTest::newRow("trailing junk") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT x") << qint64(0);
        QTest::newRow("five-digit year") << QByteArray("Sun, 06 Nov 19940 08:49:37 GMT") << qint64(0);
    }
    void httpDates()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, time);
        QCOMPARE(qint64(velk_httpdate_parse(text.constData())), time);
    }

    // Needs its own test because constData() of a QByteArray never returns null, so the table
    // cannot produce this case.
    void httpDateNull() { QCOMPARE(velk_httpdate_parse(nullptr), time_t(0)); }

    void remoteNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QByteArray("file.txt") << true;
        QTest::newRow("dot file") << QByteArray(".hidden") << true;
        // Only the exact names "." and ".." are special; further dots make an ordinary name.
        QTest::newRow("three dots") << QByteArray("...") << true;
        // The literal is split because a hex escape takes every hex digit that follows: the "be"
        // of "ber" would otherwise become part of \x9c.
        QTest::newRow("utf8") << QByteArray("\xc3\x9c"
                                            "ber")
                              << true;
        // The limit counts bytes, not characters: 255 pass and 256 fail.
        QTest::newRow("255 bytes") << QByteArray(255, 'a') << true;
        QTest::newRow("256 bytes") << QByteArray(256, 'a') << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("dot") << QByteArray(".") << false;
        QTest::newRow("dot dot") << QByteArray("..") << false;
        QTest::newRow("slash") << QByteArray("a/b") << false;
        QTest::newRow("leading slash") << QByteArray("/etc") << false;
        // The explicit length keeps the embedded NUL. Without it the constructor would stop there
        // and yield "a", a valid name.
        QTest::newRow("nul") << QByteArray("a\0b", 3) << false;
    }
    void remoteNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, valid);
        QCOMPARE(trevl_is_valid_remote_name(name), valid);
    }

    void localStat()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("a.txt"), "hello", 1500000000));
        QVERIFY(folder.mkdir(QStringLiteral("dir")));
        QVERIFY(folder.symlink(QStringLiteral("a.txt"), QStringLiteral("link")));
        QVERIFY(folder.symlink(QStringLiteral("/nonexistent"), QStringLiteral("dangling")));

        // etag and instruction are filled in beforehand to show that the stat call writes only
        // what it reads from disk and keeps the caller's other fields.
        trevl_file_stat_s file;
        file.etag = "keep";
        file.instruction = INST_SYNC;
        QCOMPARE(trevl_vio_local_stat(folder.absolute(QStringLiteral("a.txt")).toUtf8().constData(), &file), 0);
        QCOMPARE(int(file.type), int(TREVL_FTW_TYPE_FILE));
        QCOMPARE(file.size, qint64(5));
        QCOMPARE(file.modtime, qint64(1500000000));
        QCOMPARE(file.inode, folder.inode(QStringLiteral("a.txt")));
        QCOMPARE(file.etag, QByteArray("keep"));
        QCOMPARE(file.instruction, int(INST_SYNC));

        trevl_file_stat_s dir;
        QCOMPARE(trevl_vio_local_stat(folder.absolute(QStringLiteral("dir")).toUtf8().constData(), &dir), 0);
        QCOMPARE(int(dir.type), int(TREVL_FTW_TYPE_DIR));
        // A directory reports size 0, whatever size the file system gives for the directory
        // itself.
        QCOMPARE(dir.size, qint64(0));

        // A link is not followed: it is "not determined", whatever it points to.
        for (const char *name : { "link", "dangling" }) {
            trevl_file_stat_s link;
            QCOMPARE(trevl_vio_local_stat(folder.absolute(QLatin1String(name)).toUtf8().constData(), &link), 0);
            QCOMPARE(int(link.type), int(TREVL_FTW_TYPE_SKIP));
            // The inode is that of the link itself, and the dangling link still succeeds because
            // its target is never looked up.
            QCOMPARE(link.inode, folder.inode(QLatin1String(name)));
        }

        trevl_file_stat_s missing;
        // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check below.
        errno = 0;
        QCOMPARE(trevl_vio_local_stat(folder.absolute(QStringLiteral("nope")).toUtf8().constData(), &missing), -1);
        QCOMPARE(errno, ENOENT);
        // After a failure the size is -1, which keeps a missing file distinct from an empty one
        // with size 0.
        QCOMPARE(missing.size, qint64(-1));
        QCOMPARE(trevl_vio_local_stat(nullptr, &missing), -1);
    }

    // The rare fields live apart from the record: copies must own theirs, and clearing one must
    // leave the others.
    void rareFields()
    {
        trevl_file_stat_s a;
        QVERIFY(a.owner().isEmpty() && a.rename_path().isEmpty() && a.e2e_name().isEmpty());
        a.set_rename_path("new/name");
        a.set_owner("alice");
        a.set_direct_download_url("https://example.invalid/d");
        a.set_direct_download_cookies("c=1");
        a.set_e2e_name("e2e/x");

        // Both records start with owner "alice". Changing b to "bob" must leave a alone, while the
        // fields b did not touch still hold the copied values.
        trevl_file_stat_s b(a);
        b.set_owner("bob");
        QCOMPARE(a.owner(), QByteArray("alice"));
        QCOMPARE(b.owner(), QByteArray("bob"));
        QCOMPARE(b.direct_download_url(), QByteArray("https://example.invalid/d"));

        // Default construction followed by assignment exercises the copy assignment operator, not
        // the copy constructor used for b.
        trevl_file_stat_s c;
        c = a;
        a.set_rename_path({});
        QCOMPARE(c.rename_path(), QByteArray("new/name"));
        QVERIFY(a.rename_path().isEmpty());
        QCOMPARE(a.e2e_name(), QByteArray("e2e/x"));

        trevl_file_stat_s d(std::move(c));
        QCOMPARE(d.direct_download_cookies(), QByteArray("c=1"));
        // Setting an empty value clears a field. The fields go one at a time with e2e_name last,
        // so it must survive until its own turn; afterwards the emptied record must accept a new
        // owner.
        d.set_rename_path({});
        d.set_owner({});
        d.set_direct_download_url({});
        d.set_direct_download_cookies({});
        QCOMPARE(d.e2e_name(), QByteArray("e2e/x"));
        d.set_e2e_name({});
        QVERIFY(d.e2e_name().isEmpty() && d.owner().isEmpty());
        d.set_owner("carol");
        QCOMPARE(d.owner(), QByteArray("carol"));
        // c was moved from above and must still be usable as the target of an assignment.
        c = d;
        QCOMPARE(c.owner(), QByteArray("carol"));
    }

    // The rare fields are found by the record's address: every move must take them along, every
    // copy and every end must leave the others' alone.
    void rareFieldsFollowTheirRecord()
    {
        // Nothing is reserved, so growth relocates the existing records to new addresses again and
        // again.
        std::vector<trevl_file_stat_s> records;
        for (int i = 0; i < 1000; ++i) {
            records.emplace_back();
            records.back().path = QByteArray::number(i);
            // The two conditions mix all cases: record 15 gets both fields, 9 only an owner, 10
            // only a rename path and 7 neither.
            if (i % 3 == 0)
                records.back().set_owner("owner " + QByteArray::number(i));
            if (i % 5 == 0)
                records.back().set_rename_path("to " + QByteArray::number(i));
        }
        // Grown one by one: the records moved several times.
        for (int i = 0; i < 1000; ++i) {
            const trevl_file_stat_s &r = records[size_t(i)];
            QCOMPARE(r.path, QByteArray::number(i));
            QCOMPARE(r.owner(), i % 3 == 0 ? "owner " + QByteArray::number(i) : QByteArray());
            QCOMPARE(r.rename_path(), i % 5 == 0 ? "to " + QByteArray::number(i) : QByteArray());
        }
        // Removing from the front moves every later record one place down.
        records.erase(records.begin(), records.begin() + 7);
        // Index k now holds the former record k + 7. Slot 0 used to hold record 0, which had an
        // owner, so an empty owner here shows that nothing stayed behind at the old address.
        QCOMPARE(records[0].path, QByteArray("7"));
        QVERIFY(records[0].owner().isEmpty());
        QCOMPARE(records[2].owner(), QByteArray("owner 9"));
        QCOMPARE(records[3].rename_path(), QByteArray("to 10"));

        // A move keeps the block where it is: what was read stays valid.
        trevl_file_stat_s a;
        a.set_owner("alice");
        // Keeps the address, not a copy, so that the comparison after the move can tell whether
        // the string itself stayed in place.
        const QByteArray *ownerBytes = &a.owner();
        trevl_file_stat_s b(std::move(a));
        QVERIFY(a.owner().isEmpty());
        QCOMPARE(&b.owner(), ownerBytes);
        // The moved-from record must get storage of its own; sharing the block now held by b would
        // change b's owner as well.
        a.set_owner("again");
        QCOMPARE(b.owner(), QByteArray("alice"));

        // Moving onto a record with fields of its own replaces them; onto itself changes nothing.
        trevl_file_stat_s c;
        c.set_e2e_name("old");
        c = std::move(b);
        QCOMPARE(c.owner(), QByteArray("alice"));
        QVERIFY(c.e2e_name().isEmpty());
        QVERIFY(b.owner().isEmpty());
        // The reference lets the self-move be written without a plain c = std::move(c), which
        // compilers may warn about.
        trevl_file_stat_s &alias = c;
        c = std::move(alias);
        QCOMPARE(c.owner(), QByteArray("alice"));
        // The const cast selects copy assignment, so both assignment operators are tried on the
        // record itself.
        c = static_cast<const trevl_file_stat_s &>(alias);
        QCOMPARE(c.owner(), QByteArray("alice"));

        // A record without rare fields moved onto one with them leaves none behind.
        trevl_file_stat_s plain;
        c = std::move(plain);
        QVERIFY(c.owner().isEmpty());
        c.set_owner("new");
        QCOMPARE(c.owner(), QByteArray("new"));
    }

    // Each thread works only on its own records, so any interference would have to come from the
    // bookkeeping behind the rare fields.
    void rareFieldsOnSeveralThreads()
    {
        // Reports through a bool because QVERIFY returns from the enclosing function without a
        // value, which does not fit a lambda returning bool. The check is made on the main thread
        // instead.
        auto work = [](int seed) {
            bool ok = true;
            for (int round = 0; round < 200; ++round) {
                // Both vectors die at the end of each round, so later rounds may get the same
                // addresses again and must not find old owners there.
                std::vector<trevl_file_stat_s> recs(50);
                for (size_t i = 0; i < recs.size(); ++i)
                    recs[i].set_owner(QByteArray::number(seed) + '/' + QByteArray::number(int(i)));
                std::vector<trevl_file_stat_s> moved;
                for (auto &r : recs)
                    moved.push_back(std::move(r));
                for (size_t i = 0; i < moved.size(); ++i)
                    ok = ok && moved[i].owner() == QByteArray::number(seed) + '/' + QByteArray::number(int(i))
                        && recs[i].owner().isEmpty();
            }
            return ok;
        };
        std::vector<std::future<bool>> results;
        // The async policy forces real threads; the default policy may defer the work until get()
        // and run it one after another.
        for (int t = 0; t < 4; ++t)
            results.push_back(std::async(std::launch::async, work, t));
        for (auto &r : results)
            QVERIFY(r.get());
    }

    // A chain links to a string kept before, near or far (then it holds the bytes again), long or
    // empty; each of its strings reads back exactly.
    void arenaChains()
    {
        TrevlCore::StringArena arena;
        const QByteArray shared = "SHA1:" + QByteArray(40, 'a');
        const QByteArray longText(20000, 'L');
        const QByteArray empty;
        const QByteArray p1 = "d/one", e1 = "etag1";
        // Each part points to a string; the optional second member, used further down, names a
        // block already holding the same bytes that the chain may link to.
        const StringArena::ChainPart first[] = { { &p1 }, { &e1 }, { &empty }, { &shared } };
        const char *c1 = arena.storeChain(first, 4);
        // The address of the stored string, which later chains pass back in to link to it. An
        // empty string has no block, hence the null result for part 2.
        const char *sharedBlock = StringArena::chainedBlock(c1, 3);
        QVERIFY(sharedBlock);
        QVERIFY(!StringArena::chainedBlock(c1, 2));

        // A block far from the arena's: memory of its own, mapped where the system puts it.
        const size_t farSize = 1 << 20;
        void *far = ::mmap(nullptr, farSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(far != MAP_FAILED);
        // Builds a block by hand in the layout the arena reads: a 32-bit length, the bytes, then a
        // terminating NUL. For the 45-byte string that is 4 + 45 + 1 = 50 bytes.
        const int32_t n = shared.size();
        std::memcpy(far, &n, sizeof n);
        std::memcpy(static_cast<char *>(far) + sizeof n, shared.constData(), size_t(n) + 1);
        const char *farBlock = static_cast<const char *>(far);

        std::vector<const char *> chains;
        for (int i = 0; i < 3000; ++i) {
            const QByteArray p = "d/" + QByteArray::number(i), e = QByteArray::number(i * 7);
            // Odd chains offer the far block and even ones the near block. Multiples of 500 are
            // even, so the six long strings occur only in chains with a near link.
            const bool useFar = i % 2 == 1;
            const bool big = i % 500 == 0;
            const StringArena::ChainPart parts[]
                = { { &p }, { big ? &longText : &e }, { &empty }, { &shared, useFar ? farBlock : sharedBlock } };
            chains.push_back(arena.storeChain(parts, 4));
        }
        // Reading starts only once every chain is stored, so early chains must have survived all
        // the later growth of the arena.
        for (int i = 0; i < 3000; ++i) {
            const char *c = chains[size_t(i)];
            QCOMPARE(QByteArray(StringArena::chained(c, 0)), "d/" + QByteArray::number(i));
            QCOMPARE(QByteArray(StringArena::chained(c, 1)), i % 500 == 0 ? longText : QByteArray::number(i * 7));
            QVERIFY(StringArena::chained(c, 2).isEmpty());
            QCOMPARE(QByteArray(StringArena::chained(c, 3)), shared);
            const char *b = StringArena::chainedBlock(c, 3);
            if (i % 2 == 0)
                QCOMPARE(b, sharedBlock);
            else
                QVERIFY(b == farBlock || b > c); // a link, or the bytes right in the chain
        }
        ::munmap(far, farSize);
    }

    void utimesDoesNotFollowLinks()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile(QStringLiteral("target"), "x", 1400000000));
        QVERIFY(folder.symlink(QStringLiteral("target"), QStringLiteral("link")));
        // The first entry is the access time and the second the modification time. The value
        // differs from the target's initial 1400000000, so a change to the wrong file would show.
        struct timeval times[2] = { { 1600000000, 0 }, { 1600000000, 0 } };
        QCOMPARE(c_utimes(folder.absolute(QStringLiteral("link")).toUtf8().constData(), times), 0);
        QCOMPARE(folder.modTime(QStringLiteral("link")), time_t(1600000000));
        QCOMPARE(folder.modTime(QStringLiteral("target")), time_t(1400000000));

        // The same call on a regular file must take effect, which shows that the target's
        // unchanged time above was due to the link.
        QCOMPARE(c_utimes(folder.absolute(QStringLiteral("target")).toUtf8().constData(), times), 0);
        QCOMPARE(folder.modTime(QStringLiteral("target")), time_t(1600000000));
        QCOMPARE(c_utimes(folder.absolute(QStringLiteral("missing")).toUtf8().constData(), times), -1);
    }
};

// Generates a main() with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTrevlBasics)
#include "tst_trevlbasics.moc"
