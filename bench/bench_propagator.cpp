// Propagator scheduling throughput: a run of items whose jobs hold a request slot and end on the
// next turn of the event loop, so the figure is the cost of the job tree and the scheduling alone.
// Usage: bench_propagator [file count] (default 20000)

#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

using namespace Brelo;

namespace {

// Stands in for a real transfer: it moves no data and reports success for its item.
class InstantJob : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
public slots:
    void start() override
    {
        propagator()->_activeJobList.append(this);
        // The zero timer lets start() return before the job ends. The job leaves the active list
        // before done(), so its slot is already free when the end is reported. With this as
        // context, the callback is dropped if the job is deleted first.
        QTimer::singleShot(0, this, [this] {
            propagator()->_activeJobList.removeAll(this);
            done(SyncFileItem::Succeeded);
        });
    }
};

class InstantFactory : public PropagatorJobFactory {
public:
    // Job kind and the last flag are ignored: whatever is asked for, the answer is an InstantJob.
    PropagateItemJob *createJob(JobKind, VerdanePropagator *propagator, const SyncFileItemPtr &item, bool) override
    {
        return new InstantJob(propagator, item);
    }
};

SyncFileItemPtr item(const QString &path, bool dir)
{
    SyncFileItemPtr it(new SyncFileItem);
    it->_file = path;
    it->_type = dir ? SyncFileItem::EntryDirectory : SyncFileItem::EntryFile;
    it->_instruction = dir ? INST_NONE : INST_NEW;
    it->_direction = SyncFileItem::Down;
    return it;
}

// Times one propagation in milliseconds, from start() to the finished signal; building the
// propagator is not counted. The account is empty, as the instant jobs send no requests.
double run(const SyncFileItemVector &items, SyncJournalDb *journal, const QString &root)
{
    VerdanePropagator propagator(AccountPtr(), root, "/", journal);
    propagator.setJobFactory(new InstantFactory);
    QEventLoop loop;
    QObject::connect(&propagator, &VerdanePropagator::finished, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    propagator.start(items);
    // A quit() that comes before exec() is lost. The jobs end through timers, which need this loop
    // to run, so finished arrives while it is waiting.
    loop.exec();
    return timer.nsecsElapsed() / 1e6;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    QTextStream out(stdout);
    QTemporaryDir dir;
    if (!dir.isValid() || count <= 0)
        return 1;
    // Declared after dir, the journal is destroyed before the temporary folder that holds its
    // database is removed.
    SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_bench.db")));
    qputenv("QT_LOGGING_RULES", "pellarin.sync.*.info=false");

    SyncFileItemVector flat;
    // Numbers are padded with zeros, as in file-00000042, so that sorting by name keeps the
    // numeric order.
    for (int i = 0; i < count; ++i)
        flat.append(item(QStringLiteral("file-%1").arg(i, 8, 10, QLatin1Char('0')), false));
    const double flatMs = run(flat, &journal, dir.path());
    out << count << " files in one folder: " << flatMs << " ms (" << count / flatMs * 1000 << " items/s)\n";

    SyncFileItemVector nested;
    const int perFolder = 100;
    // Only full folders are made: a count of 250 gives 2 folders and 202 items, as each folder is
    // an item too. A folder's item goes in ahead of its files.
    for (int d = 0; d < count / perFolder; ++d) {
        const QString folder = QStringLiteral("dir-%1").arg(d, 6, 10, QLatin1Char('0'));
        nested.append(item(folder, true));
        for (int i = 0; i < perFolder; ++i)
            nested.append(item(folder + QStringLiteral("/file-%1").arg(i, 4, 10, QLatin1Char('0')), false));
    }
    const double nestedMs = run(nested, &journal, dir.path());
    out << nested.size() << " items in " << count / perFolder << " folders: " << nestedMs << " ms ("
        << nested.size() / nestedMs * 1000 << " items/s)\n";
    return 0;
}

#include "bench_propagator.moc"
