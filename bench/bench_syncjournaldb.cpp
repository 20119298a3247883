// Journal throughput: inserts of file records in one run, then a lookup of each by path.
// Usage: bench_syncjournaldb [record count] (default 100000)

#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

using namespace Brelo;

namespace {

QByteArray benchPath(int i)
{
    return "folder" + QByteArray::number(i % 250) + "/sub" + QByteArray::number(i % 7) + "/file-"
        + QByteArray::number(i) + ".dat";
}

double perSecond(int count, qint64 nsecs)
{
    return nsecs > 0 ? count * 1e9 / double(nsecs) : 0;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    QTextStream out(stdout);
    QTemporaryDir dir;
    if (!dir.isValid() || count <= 0)
        return 1;

    SyncJournalDb db(dir.filePath(QStringLiteral(".sync_bench.db")));
    if (!db.isConnected()) {
        out << "cannot open the journal\n";
        return 1;
    }

    SyncJournalFileRecord rec;
    rec._modtime = 1700000000;
    rec._type = 0;
    rec._remotePerm = RemotePermissions(QStringLiteral("WDNVCK"));
    rec._checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";

    // As the engine does: the whole run in one transaction, committed at the end.
    QElapsedTimer timer;
    timer.start();
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    for (int i = 0; i < count; ++i) {
        rec._path = benchPath(i);
        rec._inode = quint64(1000 + i);
        rec._etag = "etag" + QByteArray::number(i);
        rec._fileId = QByteArray::number(i).rightJustified(8, '0') + "inst1";
        rec._fileSize = i;
        if (!db.setFileRecord(rec)) {
            out << "insert failed at " << i << "\n";
            return 1;
        }
    }
    if (!db.commit(QStringLiteral("bench done"))) {
        out << "commit failed\n";
        return 1;
    }
    const qint64 insertNs = timer.nsecsElapsed();

    // During a run the engine keeps a transaction open, so its lookups share one read snapshot;
    // outside one, each lookup is a read transaction of its own.
    auto lookUpAll = [&](qint64 *nsecs) {
        QElapsedTimer t;
        t.start();
        int found = 0;
        for (int i = 0; i < count; ++i) {
            SyncJournalFileRecord read;
            if (db.getFileRecord(benchPath(i), &read) && read.isValid())
                ++found;
        }
        *nsecs = t.nsecsElapsed();
        return found == count;
    };
    qint64 lookupNs = 0;
    qint64 lookupOutsideNs = 0;
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("lookups"));
    const bool foundInside = lookUpAll(&lookupNs);
    db.commit(QStringLiteral("lookups done"));
    const bool foundOutside = lookUpAll(&lookupOutsideNs);
    if (!foundInside || !foundOutside) {
        out << "records missing\n";
        return 1;
    }

    timer.restart();
    bool ok = false;
    const int all = db.allFileRecords(&ok).size();
    const qint64 snapshotNs = timer.nsecsElapsed();

    db.close();
    timer.restart();
    const bool reopened = db.isConnected(); // includes the integrity check on open
    const qint64 openNs = timer.nsecsElapsed();

    out << "records:              " << count << "\n";
    out << "inserts per second:   " << qRound64(perSecond(count, insertNs)) << "\n";
    out << "lookups per second:   " << qRound64(perSecond(count, lookupNs)) << " (in a transaction, as in a run)\n";
    out << "lookups per second:   " << qRound64(perSecond(count, lookupOutsideNs)) << " (each on its own)\n";
    out << "snapshot of " << all << " records: " << snapshotNs / 1000000 << " ms\n";
    out << "reopen (" << (reopened ? "ok" : "failed") << "): " << openNs / 1000000 << " ms\n";
    return ok && reopened ? 0 : 1;
}
