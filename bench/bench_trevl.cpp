// Update and reconcile of an unchanged tree: 100,000 files in 5,000 folders on disk, the remote tree
// served from memory through the listing hooks, the journal filled. Prints time and peak memory.
//
//   bench_trevl [--one-folder N]   N files in one folder below the root instead (a huge folder)

#include "fakeremotetree.h"
#include "procstatus.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "trevl.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Bytes in use on the heap, large blocks (which malloc maps on their own) included.
size_t heapInUse()
{
    // The mallinfo2 fields are size_t, so the sums still hold on heaps beyond 2 GiB, where the int
    // fields of the older mallinfo wrap.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// After this, VmHWM counts up from the current resident size. If the file cannot be opened nothing
// is reset, and VmHWM still holds the highest value since the process began.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace

// The tree is built once on disk, in the journal and in the fake remote, all with the same values.
// Four measured runs follow, two for each remote source, each with its own context.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int oneFolderAt = int(args.indexOf(QStringLiteral("--one-folder")));
    // indexOf gives -1 without the option, and a missing or non-numeric N gives 0; both select the
    // default tree.
    const int oneFolder = oneFolderAt > 0 && oneFolderAt + 1 < args.size() ? args.at(oneFolderAt + 1).toInt() : 0;
    // Zero tops makes the nested loops below do nothing, so only one of the two layouts is ever
    // built.
    const int tops = oneFolder > 0 ? 0 : 50, subsPerTop = 100, filesPerFolder = 20;
    QTemporaryDir dir;
    const QByteArray root = dir.path().toUtf8() + '/';
    Brelo::SyncJournalDb journal(dir.path() + QStringLiteral("/.sync_bench.db"));
    FakeRemoteTree remote;
    const time_t mtime = 1500000000;

    if (oneFolder > 0)
        std::printf("creating %d files in one folder below the root...\n", oneFolder);
    else
        std::printf("creating %d files in %d folders...\n", tops * subsPerTop * filesPerFolder, tops * subsPerTop);
    // One transaction spans all the inserts, sparing a commit for each record.
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("fill"));
    // The path must already exist on disk, because the inode and the file id are taken from lstat.
    auto addRecord = [&](const QByteArray &path, int type, qint64 size) {
        struct stat st;
        ::lstat((root + path).constData(), &st);
        Brelo::SyncJournalFileRecord rec;
        rec._path = path;
        rec._type = type;
        rec._inode = st.st_ino;
        // A folder's time on disk moves whenever a child is created in it, so its record holds 0
        // and not the fixed time the files get.
        rec._modtime = type == TREVL_FTW_TYPE_DIR ? 0 : mtime;
        rec._fileSize = size;
        rec._etag = "etag-" + QByteArray::number(qHash(path), 16);
        // Inode 1234 becomes "00001234inst1"; longer inode numbers are kept whole.
        rec._fileId = QByteArray::number(qulonglong(st.st_ino)).rightJustified(8, '0') + "inst1";
        rec._remotePerm = Brelo::RemotePermissions(QStringLiteral("WDNVCK"));
        if (type == TREVL_FTW_TYPE_DIR) {
            remote.setDir(path, rec._etag, rec._fileId);
        } else {
            rec._checksumHeader = "SHA1:" + QByteArray(40, 'a');
            remote.setFile(path, size, mtime, rec._etag, rec._fileId, rec._checksumHeader);
        }
        // Neither setDir nor setFile is given permissions, so they are set on the entry just
        // added; find has to come after those calls.
        remote.find(path)->perms = rec._remotePerm;
        journal.setFileRecord(rec);
    };
    auto addFile = [&](const QByteArray &file) {
        const int fd = ::open((root + file).constData(), O_CREAT | O_WRONLY, 0644);
        // The size follows from the path: "d0/f0.bin" has 9 characters, which makes 17 bytes.
        const QByteArray content = "content " + file;
        if (fd < 0 || ::write(fd, content.constData(), size_t(content.size())) != content.size())
            return false;
        ::close(fd);
        // Access time first, then modification time. This has to follow the write, which would
        // otherwise leave the current time on the file.
        struct timeval tv[2] = { { mtime, 0 }, { mtime, 0 } };
        c_utimes((root + file).constData(), tv);
        addRecord(file, TREVL_FTW_TYPE_FILE, content.size());
        return true;
    };
    if (oneFolder > 0) {
        ::mkdir((root + "d0").constData(), 0755);
        addRecord("d0", TREVL_FTW_TYPE_DIR, 0);
    }
    for (int i = 0; i < oneFolder; ++i) {
        if (!addFile("d0/f" + QByteArray::number(i) + ".bin"))
            return 1;
    }
    for (int t = 0; t < tops; ++t) {
        const QByteArray top = "folder" + QByteArray::number(t);
        ::mkdir((root + top).constData(), 0755);
        addRecord(top, TREVL_FTW_TYPE_DIR, 0);
        for (int s = 0; s < subsPerTop; ++s) {
            const QByteArray sub = top + "/sub" + QByteArray::number(s);
            ::mkdir((root + sub).constData(), 0755);
            addRecord(sub, TREVL_FTW_TYPE_DIR, 0);
            for (int f = 0; f < filesPerFolder; ++f) {
                if (!addFile(sub + "/document-" + QByteArray::number(f) + ".txt"))
                    return 1;
            }
        }
    }
    journal.commit(QStringLiteral("filled"));
    // Folders count as entries too: 50 * 100 * 21 + 50 = 105050 by default, and N + 1 with one
    // folder.
    const int total = oneFolder > 0 ? oneFolder + 1 : tops * subsPerTop * (filesPerFolder + 1) + tops;

    {
        const size_t heapBefore = heapInUse();
        bool ok = false;
        // The named variable keeps the records allocated until the heap is read again in the next
        // statement.
        const auto records = journal.allFileRecords(&ok);
        std::printf("the journal's records alone: %.0f bytes per entry\n", double(heapInUse() - heapBefore) / total);
    }
    {
        // The fake server indexes its tree on its first listing and keeps that index: built here,
        // so that it is not counted as the core's.
        trevl_s warm(root.constData(), &journal);
        remote.install(&warm);
        warm.callbacks.remote_closedir_hook(
            warm.callbacks.remote_opendir_hook("", warm.callbacks.hooks_userdata), warm.callbacks.hooks_userdata);
    }
    for (const bool fromDb : { true, false }) {
        for (int round = 0; round < 2; ++round) {
            trevl_s ctx(root.constData(), &journal);
            remote.install(&ctx);
            ctx.read_remote_from_db = fromDb;
            // What earlier runs freed goes back first, so that each run's own peak is measured.
            malloc_trim(0);
            resetPeak();
            // Baselines are read after the trim and the reset, so memory given back there does not
            // hide growth in this run.
            const long before = procStatusKb("VmRSS:");
            const size_t heapBefore = heapInUse();
            QElapsedTimer timer;
            timer.start();
            const int updated = trevl_update(&ctx);
            // The journal snapshot and both trees are all alive here: the run's peak.
            const double peakHeapPerEntry = double(heapInUse() - heapBefore) / total;
            const qint64 msUpdate = timer.elapsed();
            // Reconcile is only called when update returned 0, as it works on the trees update
            // built.
            if (updated != 0 || trevl_reconcile(&ctx) != 0) {
                std::printf("failed: %d %s\n", int(trevl_get_status(&ctx)), trevl_get_status_string(&ctx));
                return 1;
            }
            // The times are cumulative: 400 ms for update and 650 ms here mean reconcile took 250
            // ms.
            const qint64 msUpdateReconcile = timer.elapsed();
            const double heldPerEntry = double(heapInUse() - heapBefore) / total;
            int changed = 0;
            // One counter serves both walks, so a path with an instruction on both sides counts
            // twice.
            auto count = [&](trevl_file_stat_t *rec, trevl_file_stat_t *) {
                changed += rec->instruction != INST_NONE;
                return 0;
            };
            trevl_walk_local_tree(&ctx, count);
            trevl_walk_remote_tree(&ctx, count);
            const qint64 msTotal = timer.elapsed();
            const long peak = procStatusKb("VmHWM:");
            // The resident figures are in KiB, hence the factor 1024: growth of 20000 KiB over
            // 105050 entries prints as 195 bytes.
            std::printf("%s, run %d (%d entries): update %lld ms, +reconcile %lld ms, +both walks %lld ms; "
                        "heap at its peak (after update) %.0f bytes per entry, after reconcile %.0f; "
                        "resident set grew by %.0f bytes per entry; %d records not INST_NONE\n",
                fromDb ? "remote reused from the journal" : "remote listed in full", round + 1, total,
                static_cast<long long>(msUpdate), static_cast<long long>(msUpdateReconcile),
                static_cast<long long>(msTotal), peakHeapPerEntry, heldPerEntry, (peak - before) * 1024.0 / total,
                changed);
        }
    }
    // Records with an instruction are only reported; they do not change the exit code.
    return 0;
}
