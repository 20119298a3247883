/*
 * Drives a VerdanePropagator through sync runs described by short item strings and checks which
 * jobs start, in what order, how the run ends and what lands in the journal. The usual path is
 * makeRun() for a propagator wired to a RecordingJobFactory, scripts set by path, start(), then
 * settle() or a signal spy to turn the event loop, and a look at the factory's log. One temporary
 * folder and one journal, opened in initTestCase(), are shared by many tests, so records written
 * by one stay visible to later ones. Limits taken from environment variables are checked in a
 * child process: runChild() starts this same executable with a switch that main() answers before
 * Qt Test is reached.
 */
#include "account.h"
#include "recordingjobfactory.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <limits>
#include <memory>

using namespace Brelo;

namespace {

// "<type><instruction><direction> path[>rename target]", e.g. "dNd a" (new folder a, download),
// "fMu d/x>e/x" (upload rename). Types: f d. Instructions: N new, R remove, M rename, C conflict,
// T type change, S sync, I ignore, E error, X metadata, 0 none. Directions: u d n.
SyncFileItemPtr makeItem(const QString &spec)
{
    // Reads the spec by position: characters 0 to 2 are the codes, 3 is the blank and the path
    // begins at 4. "fMu d/x>e/x" thus gives a file, INST_RENAME, Up, _file "d/x" and the rename
    // target "e/x". The spec must have at least three characters, since at() does no recovery from
    // a bad index.
    SyncFileItemPtr item(new SyncFileItem);
    // Any letter but 'd' makes a file, so a mistyped type is not reported.
    item->_type = spec.at(0) == QLatin1Char('d') ? SyncFileItem::EntryDirectory : SyncFileItem::EntryFile;
    switch (spec.at(1).toLatin1()) {
    case 'N':
        item->_instruction = INST_NEW;
        break;
    case 'R':
        item->_instruction = INST_REMOVE;
        break;
    case 'M':
        item->_instruction = INST_RENAME;
        break;
    case 'C':
        item->_instruction = INST_CONFLICT;
        break;
    case 'T':
        item->_instruction = INST_TYPE_CHANGE;
        break;
    case 'S':
        item->_instruction = INST_SYNC;
        break;
    case 'I':
        item->_instruction = INST_IGNORE;
        break;
    case 'E':
        item->_instruction = INST_ERROR;
        break;
    case 'X':
        item->_instruction = INST_METADATA;
        break;
    // Takes '0' and also any unknown letter, so a typo gives an item without work rather than an
    // error.
    default:
        item->_instruction = INST_NONE;
        break;
    }
    switch (spec.at(2).toLatin1()) {
    case 'u':
        item->_direction = SyncFileItem::Up;
        break;
    case 'd':
        item->_direction = SyncFileItem::Down;
        break;
    default:
        item->_direction = SyncFileItem::None;
        break;
    }
    // split() returns at least one element, so at(0) is valid even without a '>'. A path that
    // itself contains '>' cannot be written in this notation.
    const QStringList paths = spec.mid(4).split(QLatin1Char('>'));
    item->_file = paths.at(0);
    // Both names start as the source path. directoryRecords() later sees _file changed to the
    // target of a finished rename.
    item->_originalFile = paths.at(0);
    if (paths.size() > 1)
        item->setRenameTarget(paths.at(1));
    return item;
}

SyncFileItemVector makeItems(const QStringList &specs)
{
    // Keeps the order of the specs. It is the order start() receives, and tests that inspect items
    // afterwards find them by index.
    SyncFileItemVector items;
    for (const QString &s : specs)
        items.append(makeItem(s));
    return items;
}

// The "Completed propagation" lines of the propagator's category, while installed.
QStringList s_completedLines;
void collectCompletedLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    // A message handler gets the bare text without any output pattern, so the prefix can be
    // compared directly. Other messages are dropped, not forwarded, while this handler is
    // installed.
    if (qstrcmp(context.category, "pellarin.sync.propagator") == 0
        && message.startsWith(QLatin1String("Completed propagation of")))
        s_completedLines.append(message);
}

// Lets zero-delay timers and queued calls run until nothing is left to do.
void settle()
{
    // A fixed number of passes, none of which blocks. Timers that are due later are not waited
    // for, so tests that depend on elapsed time use wait() or qWait() instead.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}

// Qt Test runs the private slots in the order of their declaration, initTestCase() first. A slot
// with a matching _data() slot runs once for each row that one adds.
class TestPropagator : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Declared after _dir, hence destroyed before it: the journal is gone by the time the folder
    // holding its database file is removed.
    QScopedPointer<SyncJournalDb> _journal;

    // The propagator belongs to the run, so that a failed check cannot leak it into the next
    // test; the factory belongs to the propagator.
    struct Run {
        // Owning pointer. A failed QCOMPARE or QVERIFY returns from the test at once, and the
        // propagator is then deleted as the Run leaves scope.
        std::unique_ptr<VerdanePropagator> propagator;
        // Borrowed, and valid only as long as the propagator; do not touch it after
        // propagator.reset().
        RecordingJobFactory *factory;
    };

    // The default null account is enough for tests that look at scheduling alone. parallelism()
    // passes a real one because it has to set the HTTP/2 flag.
    Run makeRun(AccountPtr account = AccountPtr())
    {
        std::unique_ptr<VerdanePropagator> p(
            new VerdanePropagator(account, _dir.path() + "/root", "/remote", _journal.data()));
        // Allocated bare because setJobFactory() hands it to the propagator; the Run keeps just
        // the pointer for scripting and for reading the log.
        auto *f = new RecordingJobFactory;
        p->setJobFactory(f);
        return { std::move(p), f };
    }

private slots:
    void initTestCase()
    {
        // Signal spies store arguments as QVariant, which needs the type registered;
        // lastErrorStatusWins() reads a Status back that way.
        qRegisterMetaType<SyncFileItem::Status>();
        // A failure in initTestCase() makes Qt Test skip the remaining tests, so they can rely on
        // the folder and the journal being there.
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(_dir.path() + "/root"));
        _journal.reset(new SyncJournalDb(_dir.path() + "/journal.db"));
        QVERIFY(_journal->isConnected());
    }

    void construction()
    {
        // Neither path ends in a slash here; the comparisons below show that the constructor adds
        // one to both, and that a relative remote folder stays relative.
        VerdanePropagator p(AccountPtr(), "/some/where", "remote", _journal.data());
        QCOMPARE(p._localDir, QString("/some/where/"));
        QCOMPARE(p._remoteFolder, QString("remote/"));
        // The path is joined as text: the ".." is kept, not resolved.
        QCOMPARE(p.getFilePath("a/../b"), QString("/some/where/a/../b"));
        // The default that the upload rows of jobKind_data() sit on: 10000000 bytes and one byte
        // more.
        QCOMPARE(p.syncOptions()._initialChunkSize, quint64(10000000));
        SyncOptions options;
        options._initialChunkSize = 1234;
        p.setSyncOptions(options);
        // Setting the options also resets the current chunk size to the new initial one.
        QCOMPARE(p._chunkSize, qint64(1234));
        // Looks the type up by its name at run time, so it holds only if the type has been
        // registered under exactly this spelling by now.
        QVERIFY(QMetaType::type("PropagatorJob::AbortType") != QMetaType::UnknownType);
    }

    // Each row gives an item spec, its size, whether the server offers the newer chunking, and the
    // expected kind as text.
    void jobKind_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<bool>("chunkingNg");
        QTest::addColumn<QString>("kind");

        QTest::newRow("remove down") << "fRd a" << quint64(0) << false << "LocalRemove";
        QTest::newRow("remove up") << "fRu a" << quint64(0) << false << "RemoteDelete";
        // Without a direction a removal goes to the server; of these rows only the Down one
        // removes locally.
        QTest::newRow("remove none") << "dRn a" << quint64(0) << false << "RemoteDelete";
        QTest::newRow("rename up") << "fMu a>b" << quint64(0) << false << "RemoteMove";
        QTest::newRow("rename down") << "dMd a>b" << quint64(0) << false << "LocalRename";
        QTest::newRow("new dir up") << "dNu a" << quint64(0) << false << "RemoteMkdir";
        QTest::newRow("type change dir up") << "dTu a" << quint64(0) << false << "RemoteMkdir";
        // A conflict on a folder coming down is handled as creating it, whereas a file with the
        // same instruction is transferred.
        QTest::newRow("conflict dir down") << "dCd a" << quint64(0) << false << "LocalMkdir";
        QTest::newRow("new file down") << "fNd a" << quint64(0) << false << "Download";
        QTest::newRow("sync file down") << "fSd a" << quint64(0) << false << "Download";
        // Boundary pair with the next row: a file of exactly the chunk size still takes the plain
        // upload, even though chunking is available.
        QTest::newRow("small upload") << "fNu a" << quint64(10000000) << true << "UploadV1";
        QTest::newRow("big upload ng") << "fSu a" << quint64(10000001) << true << "UploadNG";
        // Over the threshold, but without the server capability the plain upload is kept.
        QTest::newRow("big upload no ng") << "fCu a" << quint64(10000001) << false << "UploadV1";
        QTest::newRow("ignore") << "fIn a" << quint64(0) << false << "Ignore";
        // An error item gets the same kind as an ignored one: it has nothing to transfer, yet must
        // still be reported.
        QTest::newRow("error dir") << "dEn a" << quint64(0) << false << "Ignore";
        QTest::newRow("none") << "f0n a" << quint64(0) << false << "None";
        QTest::newRow("metadata") << "fXd a" << quint64(0) << false << "None";
        // INST_SYNC on a folder makes no job, while the same instruction on a file is a transfer.
        QTest::newRow("sync dir") << "dSd a" << quint64(0) << false << "None";
    }

    void jobKind()
    {
        QFETCH(QString, item);
        QFETCH(quint64, size);
        QFETCH(bool, chunkingNg);
        QFETCH(QString, kind);

        AccountPtr account = Account::create();
        if (chunkingNg) {
            // The capability is nested: the "chunking" version sits in a map under "dav". Rows
            // that do not want it leave the account's capabilities at their default.
            account->setCapabilities({ { "dav", QVariantMap { { "chunking", "1.0" } } } });
        }
        // Asks for the effective value rather than for the variable, so a row is skipped only if
        // the override really changes its answer.
        if (account->capabilities().chunkingNg() != chunkingNg)
            QSKIP("VERDANE_CHUNKING_NG overrides the server's chunking capability here");

        VerdanePropagator p(account, _dir.path(), "/", _journal.data());
        SyncFileItemPtr it = makeItem(item);
        // The spec notation has no place for a size, so it is set afterwards.
        it->_size = size;
        QCOMPARE(RecordingJobFactory::kindTag(p.jobKind(*it)), kind);
    }

    // A kind the factory has no job for fails its item visibly instead of passing as done.
    void missingJobKindFails()
    {
        // Every kind has its family now; the plain upload stands in for one a factory lacks.
        struct UnknownKindFactory : PropagatorJobFactory {
            // Refuses a single kind with nullptr and leaves the others to the base class, so item
            // b below gets its regular Ignore job.
            PropagateItemJob *createJob(
                JobKind kind, VerdanePropagator *propagator, const SyncFileItemPtr &item, bool deleteExisting) override
            {
                if (kind == UploadV1)
                    return nullptr;
                return PropagatorJobFactory::createJob(kind, propagator, item, deleteExisting);
            }
        };
        // No Run here, because the factory under test is not a recording one. The propagator lives
        // on the stack and is gone when the test returns.
        VerdanePropagator p(Account::create(), _dir.path() + "/root", "/", _journal.data());
        p.setJobFactory(new UnknownKindFactory);
        QSignalSpy completed(&p, &VerdanePropagator::itemCompleted);
        QSignalSpy finished(&p, &VerdanePropagator::finished);
        SyncFileItemVector items = makeItems({ "fNu a", "fIn b" });
        // Makes sure that item a really is of the refused kind; with another kind the checks below
        // would test something else.
        QCOMPARE(p.jobKind(*items.first()), PropagatorJobFactory::UploadV1);
        p.start(items);
        // wait() needs the signal to come after it is called, so this relies on start() returning
        // before the run ends.
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // Both items are reported: a as failed although it had no job, and b because one failed
        // item does not stop its siblings.
        QCOMPARE(completed.count(), 2);
        const auto a = completed.at(0).at(0).value<SyncFileItemPtr>();
        QCOMPARE(a->_file, QString("a"));
        QCOMPARE(a->_status, SyncFileItem::ItemFailure);
        QVERIFY(a->errorString().contains("cannot carry out this operation"));
        const auto b = completed.at(1).at(0).value<SyncFileItemPtr>();
        QCOMPARE(b->_status, SyncFileItem::Ignored);
        // The failure must not leave a blacklist entry for the path in the journal.
        QVERIFY(!_journal->errorBlacklistEntry("a").isValid());
    }

    // Columns: the items in input order, the paths scripted to fail, the expected log as
    // "Kind:path" in exact order, and the result of the run. A renamed item is logged under its
    // old path.
    void jobOrder_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QStringList>("started");
        QTest::addColumn<bool>("success");

        QTest::newRow("empty") << QStringList() << QStringList() << QStringList() << true;
        QTest::newRow("folder before its contents, folders before files")
            << QStringList { "dNd a", "fNd a/x", "fNd b" } << QStringList()
            << QStringList { "LocalMkdir:a", "Download:a/x", "Download:b" } << true;
        // One LocalRemove stands for the four removal items; d/x, d/s and d/s/y get no job. The
        // log order is exact: the removal starts before the single file e, and in the next row
        // after the job of the new folder e.
        QTest::newRow("removal covers its contents and runs after the rest")
            << QStringList { "dRd d", "fRd d/x", "dRd d/s", "fRd d/s/y", "fNd e" } << QStringList()
            << QStringList { "LocalRemove:d", "Download:e" } << true;
        // The move needs its target folder and its source at the same time: RemoteMkdir:e has to
        // come before it and RemoteDelete:d after it, or the file would be deleted with d.
        QTest::newRow("rename out of a removed folder runs before the removal")
            << QStringList { "dRu d", "dNu e", "fMu d/x>e/x" } << QStringList()
            << QStringList { "RemoteMkdir:e", "RemoteMove:d/x", "RemoteDelete:d" } << true;
        // c comes in as a file, so c/x and c/y have no folder to go into in this run. They are
        // passed over without making the run fail.
        QTest::newRow("contents of a conflicting folder are skipped")
            << QStringList { "fCd c", "fNd c/x", "fNd c/y", "fNd d" } << QStringList()
            << QStringList { "Download:c", "Download:d" } << true;
        // t/a and t/b are left out while t is replaced by a folder; u, outside of t, is uploaded
        // as usual. treeSideEffects() checks that a further sync is asked for.
        QTest::newRow("folder type change upload defers its contents")
            << QStringList { "dTu t", "fNu t/a", "fNu t/b", "fNu u" } << QStringList()
            << QStringList { "RemoteMkdir:t", "UploadV1:u" } << true;
        // f turns from a folder into a file, so the removal of f/x is covered by the replacement
        // and makes no job of its own.
        QTest::newRow("file type change runs with the removals")
            << QStringList { "fTd f", "fRd f/x", "fNd g" } << QStringList()
            << QStringList { "Download:f", "Download:g" } << true;
        // a/x is not even started, because the folder it belongs in was not created. b does not
        // depend on a and goes on, but the run as a whole reports failure.
        QTest::newRow("failed folder creation skips its contents")
            << QStringList { "dNd a", "fNd a/x", "fNd b" } << QStringList { "a" }
            << QStringList { "LocalMkdir:a", "Download:b" } << false;
        QTest::newRow("failed file fails the run, siblings go on")
            << QStringList { "fNd a", "fNd b" } << QStringList { "a" } << QStringList { "Download:a", "Download:b" }
            << false;
        // Folder c has no job itself, yet it is still walked: its file c/d must be found and
        // started.
        QTest::newRow("items without work make no job") << QStringList { "f0n a", "fXd b", "dSd c", "fNd c/d" }
                                                        << QStringList() << QStringList { "Download:c/d" } << true;
        // Depth first: after a/b/c the walk returns to a for a/d, then to the root for e. A parent
        // folder precedes its contents in the input.
        QTest::newRow("nested folders, the walk goes back up")
            << QStringList { "dNd a", "dNd a/b", "fNd a/b/c", "fNd a/d", "dNd e", "fNd e/f" } << QStringList()
            << QStringList { "LocalMkdir:a", "LocalMkdir:a/b", "Download:a/b/c", "Download:a/d", "LocalMkdir:e",
                   "Download:e/f" }
            << true;
    }

    void jobOrder()
    {
        QFETCH(QStringList, items);
        QFETCH(QStringList, failing);
        QFETCH(QStringList, started);
        QFETCH(bool, success);

        Run run = makeRun();
        // Scripts are looked up by item path; paths without one use the default script, which
        // succeeds.
        for (const QString &path : failing) {
            RecordingJob::Script s;
            s.status = SyncFileItem::ItemFailure;
            s.error = "failed on purpose";
            run.factory->_scripts.insert(path, s);
        }
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        QSignalSpy completed(run.propagator.get(), &VerdanePropagator::itemCompleted);
        run.propagator->start(makeItems(items));
        // wait() sees only signals emitted after it is called, so the count is tested first in
        // case the run already ended inside start().
        QVERIFY(finished.count() == 1 || finished.wait(5000));
        // Gives a wrongly repeated finished signal the chance to arrive before it is counted.
        settle();
        QCOMPARE(finished.count(), 1);
        // Has to come before the sort below, which destroys the expected order.
        QCOMPARE(run.factory->_started, started);
        // Every job made was started: folders' own jobs are made with the tree, the rest lazily.
        QStringList created = run.factory->_created;
        created.sort();
        started.sort();
        QCOMPARE(created, started);
        QCOMPARE(finished.at(0).at(0).toBool(), success);
        // One report per started job, folders included, and none for items that were skipped.
        QCOMPARE(completed.count(), run.factory->_started.size());
        run.propagator.reset();
    }

    void treeSideEffects()
    {
        Run run = makeRun();
        // The vector is kept because the propagator works on the same shared items; the changes it
        // makes to them are read back after the run.
        const SyncFileItemVector items
            = makeItems({ "dRd d", "fRd d/x", "dRd d/s", "fRd d/s/y", "fCd c", "fNd c/x", "dTu t", "fNu t/a" });
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(items);
        QVERIFY(finished.wait(5000));
        QCOMPARE(items.at(0)->affectedItems(), quint32(4)); // the folder and the three below it
        QCOMPARE(items.at(5)->_instruction, INST_NONE); // below the conflict
        QCOMPARE(items.at(7)->_instruction, INST_NONE); // below the type change
        // Set because contents were put off in this run and still have to be dealt with.
        QVERIFY(run.propagator->_anotherSyncNeeded);
        // Replacing something of the other type needs the old entry deleted first, so the flag is
        // passed for the type change t but not for the conflict c.
        QCOMPARE(run.factory->_deleteExisting.value("RemoteMkdir:t"), true);
        QCOMPARE(run.factory->_deleteExisting.value("Download:c"), false);
        run.propagator.reset();
    }

    void parentMetadataNotRefreshedWhenRemovingBelow()
    {
        Run run = makeRun();
        // Folder p has a metadata update of its own, but q below it is removed in the same run.
        // The update is withdrawn by resetting its instruction, and the one job left is the
        // removal of q, which covers q/x.
        const SyncFileItemVector items = makeItems({ "dXd p", "dRd p/q", "fRd p/q/x" });
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(items);
        QVERIFY(finished.wait(5000));
        QCOMPARE(items.at(0)->_instruction, INST_NONE);
        QCOMPARE(run.factory->_started, QStringList { "LocalRemove:p/q" });
        run.propagator.reset();
    }

    // A folder's record is written once its contents succeeded; a renamed folder drops the
    // records of its old path.
    void directoryRecords()
    {
        // Both folders are on disk under their final names before the run: the new one, and the
        // target of the rename.
        QVERIFY(QDir().mkpath(_dir.path() + "/root/newdir"));
        QVERIFY(QDir().mkpath(_dir.path() + "/root/moved"));
        SyncJournalFileRecord old;
        old._path = "olddir";
        old._type = 2;
        QVERIFY(_journal->setFileRecord(old));
        // The same record object is reused; setFileRecord() has already stored the first path.
        old._path = "olddir/inner";
        old._type = 0;
        QVERIFY(_journal->setFileRecord(old));

        Run run = makeRun();
        const SyncFileItemVector items = makeItems({ "dNd newdir", "fNd newdir/f", "dMd olddir>moved" });
        // The ETag comes from the item and must turn up in the record written for the folder.
        items.at(0)->setEtag("etag-new");
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(items);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);

        SyncJournalFileRecord rec;
        // The return value says that the lookup worked, not that something was found; a missing
        // record comes back as true with an invalid rec, as for olddir/inner below.
        QVERIFY(_journal->getFileRecord(QString("newdir"), &rec));
        QVERIFY(rec.isValid());
        QCOMPARE(rec._etag, QByteArray("etag-new"));
        QVERIFY(_journal->getFileRecord(QString("moved"), &rec));
        QVERIFY(rec.isValid());
        QVERIFY(_journal->getFileRecord(QString("olddir/inner"), &rec));
        QVERIFY(!rec.isValid());
        // The item now carries its new name, and the record was stored under that name too.
        QCOMPARE(items.at(2)->_file, QString("moved"));
        run.propagator.reset();

        // Contents failed: no record.
        Run failing = makeRun();
        RecordingJob::Script s;
        s.status = SyncFileItem::ItemFailure;
        // Only the file is scripted to fail. The folder's own job succeeds, so the missing record
        // is due to the contents alone.
        failing.factory->_scripts.insert("faildir/f", s);
        QSignalSpy finished2(failing.propagator.get(), &VerdanePropagator::finished);
        failing.propagator->start(makeItems({ "dNd faildir", "fNd faildir/f" }));
        QVERIFY(finished2.wait(5000));
        QVERIFY(_journal->getFileRecord(QString("faildir"), &rec));
        QVERIFY(!rec.isValid());
        failing.propagator.reset();
    }

    void emptyFoldersAskForTheirEndOnce()
    {
        // Every folder's ETag changed, nothing else: thousands of containers with nothing to do.
        // Each asks for its end once, however many scheduling passes reach it first.
        struct CallCounter : QObject {
            int calls = 0;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                if (event->type() == QEvent::MetaCall && qobject_cast<PropagatorCompositeJob *>(watched))
                    ++calls;
                // False passes the event on; returning true would swallow the call and stall the
                // run.
                return false;
            }
        } counter;
        QStringList specs;
        int folders = 0;
        // Builds 20 top folders with 20 subfolders each, 20 * 21 = 420 in all. Numbers are padded
        // to two digits, d00 to d19, so that the names also sort in this order.
        for (int i = 0; i < 20; ++i) {
            const QString top = QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0'));
            specs << QStringLiteral("dXn ") + top;
            for (int j = 0; j < 20; ++j)
                specs << QStringLiteral("dXn %1/s%2").arg(top).arg(j, 2, 10, QLatin1Char('0'));
            folders += 21;
        }
        Run run = makeRun();
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        QCoreApplication::instance()->installEventFilter(&counter);
        run.propagator->start(makeItems(specs));
        // Kept in a variable so that the filter comes off even if the wait fails, since QVERIFY
        // would return straight away.
        const bool done = finished.wait(20000);
        QCoreApplication::instance()->removeEventFilter(&counter);
        QVERIFY(done);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        // One container per folder and one for the root.
        QVERIFY2(counter.calls <= folders + 1, qPrintable(QString::number(counter.calls)));
    }

    void contentsWaitForTheirFolder()
    {
        Run run = makeRun();
        RecordingJob::Script manual;
        // A manual job starts and then stays running until the test calls finish() on it.
        manual.mode = RecordingJob::Manual;
        run.factory->_scripts.insert("a", manual);
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "dNd a", "fNd a/x" }));
        settle();
        // a/x is still held back after the event loop has run, because a has not reported yet.
        QCOMPARE(run.factory->_started, QStringList { "LocalMkdir:a" });
        run.factory->job("a")->finish();
        QVERIFY(finished.wait(5000));
        QCOMPARE(run.factory->_started, (QStringList { "LocalMkdir:a", "Download:a/x" }));
        run.propagator.reset();
    }

    void folderRenameHoldsBackSiblings()
    {
        Run run = makeRun();
        RecordingJob::Script rename;
        rename.mode = RecordingJob::Manual;
        // Makes the job hold back what follows even if it is unrelated: s and z are not inside r,
        // yet they wait until the rename is over.
        rename.waitBeforeNext = true;
        run.factory->_scripts.insert("r", rename);
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "dMd r>r2", "dNd s", "fNd z" }));
        settle();
        // Logged as r, the name before the rename, which is also the key for scripts and for
        // job().
        QCOMPARE(run.factory->_started, QStringList { "LocalRename:r" });
        run.factory->job("r")->finish();
        QVERIFY(finished.wait(5000));
        QCOMPARE(run.factory->_started, (QStringList { "LocalRename:r", "LocalMkdir:s", "Download:z" }));
        run.propagator.reset();
    }

    // A running file job that must finish before the next one holds back what follows it, though
    // file jobs running beside it (a transfer, or one waiting for its group commit) do not.
    void fileThatWaitsHoldsBackWhatFollows()
    {
        Run run = makeRun();
        RecordingJob::Script manual;
        manual.mode = RecordingJob::Manual;
        // A copy of the manual script, so c both waits for finish() and blocks its successors.
        RecordingJob::Script waits = manual;
        waits.waitBeforeNext = true;
        run.factory->_scripts.insert("a", manual);
        run.factory->_scripts.insert("b", manual);
        run.factory->_scripts.insert("c", waits);
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "fNd a", "fNd b", "fNd c", "fNd d", "fNd e" }));
        settle();
        // c itself may start beside the running a and b; the block begins with what comes after
        // it.
        QCOMPARE(run.factory->_started, (QStringList { "Download:a", "Download:b", "Download:c" }));
        // What ran before it ending changes nothing.
        run.factory->job("a")->finish();
        settle();
        QCOMPARE(run.factory->_started.size(), 3);
        // With c finished, d and e start although b is still running, so the hold depends on c
        // alone.
        run.factory->job("c")->finish();
        settle();
        QCOMPARE(run.factory->_started,
            (QStringList { "Download:a", "Download:b", "Download:c", "Download:d", "Download:e" }));
        run.factory->job("b")->finish();
        // b was the last one open. Its finish() may end the run on the spot or through the event
        // loop, and both are accepted.
        QVERIFY(finished.count() == 1 || finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        run.propagator.reset();
    }

    // The completion line is QDebug's text, whatever the path holds and however it is built.
    void completedLineIsQDebugText_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("jobName");
        QTest::addColumn<int>("status");
        QTest::newRow("plain") << "dir/a b.txt" << QString() << int(SyncFileItem::Succeeded);
        QTest::newRow("conflicted") << "c.txt" << QString() << int(SyncFileItem::Conflicted);
        // QDebug puts strings in quotes and escapes quotes, backslashes and control characters.
        // These rows make that show, so that text built in another way has to match it.
        QTest::newRow("quote") << "a\"b" << QString() << int(SyncFileItem::Succeeded);
        QTest::newRow("backslash") << "a\\b" << QString() << int(SyncFileItem::Succeeded);
        QTest::newRow("tab") << "a\tb" << QString() << int(SyncFileItem::Succeeded);
        QTest::newRow("beyond ASCII") << QString::fromUtf8("\xc3\xa9t\xc3\xa9\x7f") << QString()
                                      << int(SyncFileItem::Succeeded);
        // A QObject with a name is printed with that name, which takes a different form from the
        // unnamed case.
        QTest::newRow("named job") << "n.txt"
                                   << "named" << int(SyncFileItem::Succeeded);
    }

    void completedLineIsQDebugText()
    {
        QFETCH(QString, path);
        QFETCH(QString, jobName);
        QFETCH(int, status);
        Run run = makeRun();
        RecordingJob::Script manual;
        manual.mode = RecordingJob::Manual;
        manual.status = SyncFileItem::Status(status);
        run.factory->_scripts.insert(path, manual);
        run.propagator->start(makeItems({ "fNd " + path }));
        // The job is created while the event loop runs, so it cannot be looked up before this.
        settle();
        RecordingJob *job = run.factory->job(path);
        QVERIFY(job);
        // Set before either text is built, as the name is part of both.
        job->setObjectName(jobName);
        QString expected;
        // Built while the job is alive, because the text holds its address. The cast selects
        // QDebug's QObject output, whatever the static type of the pointer.
        QDebug(&expected) << "Completed propagation of" << path << "by" << static_cast<QObject *>(job) << "with status"
                          << status;
        // QDebug separates values with blanks and may leave one at the end of the string, which
        // the logged message does not have.
        if (expected.endsWith(QLatin1Char(' ')))
            expected.chop(1);

        s_completedLines.clear();
        // Installed just around finish(), so that no other part of the run is collected. The line
        // must be logged within that call.
        const QtMessageHandler previous = qInstallMessageHandler(collectCompletedLines);
        job->finish();
        // Restored before the comparison, which may return early and would otherwise leave the
        // collecting handler in place for later tests.
        qInstallMessageHandler(previous);
        QCOMPARE(s_completedLines, QStringList { expected });
        run.propagator.reset();
    }

    // An ignored folder is reported with its own status; its contents are never attempted.
    void ignoredFolderSkipsContents()
    {
        // Uses the propagator's own factory instead of a recording one, so the regular Ignore job
        // sets the status.
        VerdanePropagator p(AccountPtr(), _dir.path() + "/root", "/", _journal.data());
        QSignalSpy completed(&p, &VerdanePropagator::itemCompleted);
        QSignalSpy finished(&p, &VerdanePropagator::finished);
        p.start(makeItems({ "dIn i", "fNd i/x" }));
        QVERIFY(finished.wait(5000));
        // A single report, for the folder; i/x gets neither a job nor a report. Being ignored does
        // not count as failure, so the run succeeds.
        QCOMPARE(completed.count(), 1);
        QCOMPARE(completed.at(0).at(0).value<SyncFileItemPtr>()->_status, SyncFileItem::Ignored);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
    }

    void lastErrorStatusWins()
    {
        Run run = makeRun();
        // Three results in a row: a soft failure, an item failure and a conflict. The second error
        // replaces the first, while the conflict, though last, does not replace an error.
        RecordingJob::Script soft;
        soft.status = SyncFileItem::SoftFailure;
        RecordingJob::Script hard;
        hard.status = SyncFileItem::ItemFailure;
        RecordingJob::Script conflicted;
        conflicted.status = SyncFileItem::Conflicted;
        run.factory->_scripts.insert("a", soft);
        run.factory->_scripts.insert("b", hard);
        run.factory->_scripts.insert("c", conflicted);
        run.propagator->start(makeItems({ "fNd a", "fNd b", "fNd c" }));
        // Attached after start(), so the test relies on the root job finishing later from the
        // event loop.
        QSignalSpy rootFinished(run.propagator->rootJob(), &PropagatorJob::finished);
        QVERIFY(rootFinished.wait(5000));
        QCOMPARE(rootFinished.at(0).at(0).value<SyncFileItem::Status>(), SyncFileItem::ItemFailure);
        run.propagator.reset();
    }

    // A deferred abort is complete only once every running job has reported.
    void deferredAbortWaitsForEveryJob()
    {
        Run run = makeRun();
        run.factory->_defaultScript.mode = RecordingJob::Manual;
        // The jobs take the abort call but do not answer it; the test emits abortFinished for them
        // and so controls when each one reports.
        run.factory->_defaultScript.answersDeferredAbort = false;
        run.propagator->start(makeItems({ "fNd a", "fNd b" }));
        settle();
        QCOMPARE(run.factory->_jobs.size(), 2);
        QSignalSpy abortFinished(run.propagator->rootJob(), &PropagatorJob::abortFinished);
        // Goes to the root job directly, not through the propagator's abort(), so just the
        // collecting of the answers is tested.
        run.propagator->rootJob()->abort(PropagatorJob::Deferred);
        // Checked after none, one and two of the two answers: the root may report at the second
        // one and no earlier.
        QCOMPARE(abortFinished.count(), 0);
        emit run.factory->_jobs.at(0)->abortFinished();
        QCOMPARE(abortFinished.count(), 0);
        emit run.factory->_jobs.at(1)->abortFinished();
        QCOMPARE(abortFinished.count(), 1);
        run.propagator.reset();
    }

    // Columns: whether jobs count as quick, the download limit, whether parallel jobs are allowed,
    // HTTP/2, and how many of twelve files may run at once.
    void parallelism_data()
    {
        QTest::addColumn<bool>("quick");
        QTest::addColumn<int>("downloadLimit");
        QTest::addColumn<bool>("parallel");
        QTest::addColumn<bool>("http2");
        QTest::addColumn<int>("expected");

        QTest::newRow("transfers") << false << 0 << true << false << 3;
        // Quick jobs double the number that may run: 3 transfers become 6, and with a rate limit 1
        // becomes 2.
        QTest::newRow("quick requests fill up to the hard limit") << true << 0 << true << false << 6;
        // limitsInProcess() shows a hard limit of 20 with HTTP/2, yet for these jobs the number
        // stays at 6.
        QTest::newRow("quick requests over HTTP/2") << true << 0 << true << true << 6;
        QTest::newRow("rate limit") << false << 1000 << true << false << 1;
        // A negative limit restricts transfers just as a positive one does; only 0 means unlimited
        // here.
        QTest::newRow("rate limit, quick") << true << -50 << true << false << 2;
        QTest::newRow("no parallel jobs") << true << 0 << false << false << 1;
    }

    void parallelism()
    {
        QFETCH(bool, quick);
        QFETCH(int, downloadLimit);
        QFETCH(bool, parallel);
        QFETCH(bool, http2);
        QFETCH(int, expected);
        if (qEnvironmentVariableIsSet("VERDANE_MAX_PARALLEL"))
            QSKIP("VERDANE_MAX_PARALLEL changes the limits");

        AccountPtr account = Account::create();
        account->_http2Supported = http2;
        Run run = makeRun(account);
        SyncOptions options;
        options._parallelNetworkJobs = parallel;
        run.propagator->setSyncOptions(options);
        run.propagator->_downloadLimit = downloadLimit;
        run.factory->_defaultScript.mode = RecordingJob::Manual;
        // With this flag the running jobs appear in _activeJobList, whose size is compared below.
        run.factory->_defaultScript.inFlight = true;
        run.factory->_defaultScript.quick = quick;

        // Twelve files are more than the highest expected number, so it is the limit that stops
        // the starts and not a lack of work.
        QStringList specs;
        for (int i = 0; i < 12; ++i)
            specs << QString("fNd f%1").arg(i, 2, 10, QLatin1Char('0'));
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems(specs));
        settle();
        QCOMPARE(run.factory->_started.size(), expected);
        QCOMPARE(run.propagator->_activeJobList.size(), expected);

        // One finishes, exactly one more starts.
        run.factory->job("f00")->finish();
        settle();
        QCOMPARE(run.factory->_started.size(), expected + 1);

        // Looks for the first job still running, and searches afresh each time: finishing one may
        // start others and add to _jobs, which must not happen during an iteration. Empty entries
        // are skipped.
        while (RecordingJob *j = [&]() -> RecordingJob * {
            for (const auto &job : run.factory->_jobs)
                if (job && job->_state == PropagatorJob::Running)
                    return job;
            return nullptr;
        }()) {
            j->finish();
            settle();
        }
        QCOMPARE(finished.count(), 1);
        QCOMPARE(run.factory->_started.size(), 12);
        run.propagator.reset();
    }

    void limitsInProcess()
    {
        if (qEnvironmentVariableIsSet("VERDANE_MAX_PARALLEL"))
            QSKIP("VERDANE_MAX_PARALLEL changes the limits");
        AccountPtr account = Account::create();
        VerdanePropagator p(account, _dir.path(), "/", _journal.data());
        // Without HTTP/2 six jobs may run, three of them transfers. HTTP/2 lifts the first number
        // to 20 but leaves the second alone.
        QCOMPARE(p.hardMaximumActiveJob(), 6);
        QCOMPARE(p.maximumActiveTransferJob(), 3);
        account->_http2Supported = true;
        QCOMPARE(p.hardMaximumActiveJob(), 20);
        QCOMPARE(p.maximumActiveTransferJob(), 3);
        // Any upload limit, negative ones included, cuts transfers to one at a time.
        p._uploadLimit = -10;
        QCOMPARE(p.maximumActiveTransferJob(), 1);
        QCOMPARE(p.smallFileSize(), qint64(102400));
    }

    // The limits read the environment once per process, so each case runs in a child process.
    void environmentLimits_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("expected");

        QTest::newRow("defaults") << QStringList() << "free=250000000 critical=50000000 hard=6 transfer=3";
        QTest::newRow("max parallel 8") << QStringList { "VERDANE_MAX_PARALLEL=8" }
                                        << "free=250000000 critical=50000000 hard=8 transfer=3";
        // The transfer numbers in these rows fit half the hard limit, rounded up and at most 3: 8
        // gives 3, 3 gives 2 and 6 gives 3.
        QTest::newRow("max parallel 3") << QStringList { "VERDANE_MAX_PARALLEL=3" }
                                        << "free=250000000 critical=50000000 hard=3 transfer=2";
        // Zero is treated as if the variable were not set; otherwise no job could ever run.
        QTest::newRow("max parallel 0") << QStringList { "VERDANE_MAX_PARALLEL=0" }
                                        << "free=250000000 critical=50000000 hard=6 transfer=3";
        QTest::newRow("max parallel not a number")
            << QStringList { "VERDANE_MAX_PARALLEL=many" } << "free=250000000 critical=50000000 hard=6 transfer=3";
        // The critical limit was not set, but its default of 50000000 is above the new free limit
        // and is therefore lowered to 1000.
        QTest::newRow("free space") << QStringList { "VERDANE_FREE_SPACE_BYTES=1000" }
                                    << "free=1000 critical=1000 hard=6 transfer=3";
        QTest::newRow("critical above free is clamped") << QStringList { "VERDANE_FREE_SPACE_BYTES=5000",
            "VERDANE_CRITICAL_FREE_SPACE_BYTES=9000" } << "free=5000 critical=5000 hard=6 transfer=3";
        QTest::newRow("negative critical gives 0")
            << QStringList { "VERDANE_CRITICAL_FREE_SPACE_BYTES=-5" } << "free=250000000 critical=0 hard=6 transfer=3";
        // A number followed by other text is rejected as a whole; "12x" is not read as 12.
        QTest::newRow("unparsable values fall back") << QStringList { "VERDANE_FREE_SPACE_BYTES=lots",
            "VERDANE_CRITICAL_FREE_SPACE_BYTES=12x" } << "free=250000000 critical=50000000 hard=6 transfer=3";
    }

    void environmentLimits()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, expected);
        QCOMPARE(runChild("--print-limits", env), expected);
    }

    void diskSpaceCheck_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("expected");
        // More than any real disk has free. Half of the maximum still leaves room to add to it
        // without overflow.
        const QString huge = QString::number(std::numeric_limits<qint64>::max() / 2);
        // The expected text is the number of the check's result as printed by main(). With both
        // limits at 0 there is nothing to fall below.
        QTest::newRow("plenty") << QStringList { "VERDANE_FREE_SPACE_BYTES=0", "VERDANE_CRITICAL_FREE_SPACE_BYTES=0" }
                                << "0";
        QTest::newRow("below limit") << QStringList { "VERDANE_FREE_SPACE_BYTES=" + huge,
            "VERDANE_CRITICAL_FREE_SPACE_BYTES=0" }
                                     << "1";
        // Both limits are missed here, and the critical result takes precedence.
        QTest::newRow("critical") << QStringList { "VERDANE_FREE_SPACE_BYTES=" + huge,
            "VERDANE_CRITICAL_FREE_SPACE_BYTES=" + huge }
                                  << "2";
    }

    void diskSpaceCheck()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, expected);
        QCOMPARE(runChild("--disk-space=" + _dir.path(), env), expected);
    }

    void abortBeforeStart()
    {
        Run run = makeRun();
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->abort();
        // No event loop has run yet, so an abort before start() must emit finished within the call
        // itself.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        run.propagator->abort();
        settle();
        // The second abort adds no further signal, not even a late one.
        QCOMPARE(finished.count(), 1);
        run.propagator.reset();
    }

    void abortTwiceDuringJobs()
    {
        Run run = makeRun();
        // A short watchdog time, so that the qWait(200) below reaches well past it.
        run.propagator->setAbortTimeout(50);
        run.factory->_defaultScript.mode = RecordingJob::Manual;
        run.factory->_defaultScript.inFlight = true;
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "fNd a", "fNd b", "fNd c", "fNd d" }));
        settle();
        // Three of the four files run, which is the transfer limit; d stays waiting and shows
        // later whether anything starts after the abort.
        QCOMPARE(run.factory->_started.size(), 3);
        run.propagator->abort();
        run.propagator->abort();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // Each running job was asked once; nothing new started.
        for (const auto &job : run.factory->_jobs)
            QCOMPARE(job->_abortCalls, 1);
        QTest::qWait(200); // past the watchdog
        QCOMPARE(finished.count(), 1);
        QCOMPARE(run.factory->_started.size(), 3);

        // A job that still ends reports its failure as soft.
        QSignalSpy completed(run.propagator.get(), &VerdanePropagator::itemCompleted);
        // This job reports after the run has already finished. Its item is still completed, as a
        // soft failure, but no second finished signal may follow.
        run.factory->job("a")->finish(SyncFileItem::ItemFailure, "late");
        QCOMPARE(completed.count(), 1);
        QCOMPARE(completed.at(0).at(0).value<SyncFileItemPtr>()->_status, SyncFileItem::SoftFailure);
        settle();
        QCOMPARE(finished.count(), 1);
        run.propagator.reset();
    }

    void abortWithoutRunningJobs()
    {
        Run run = makeRun();
        RecordingJob::Script manual;
        // Unlike the other abort tests, this script leaves inFlight unset, while the folder job is
        // still unfinished when the abort comes.
        manual.mode = RecordingJob::Manual;
        run.factory->_scripts.insert("a", manual);
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "dNd a", "fNd a/x" }));
        settle();
        run.propagator->abort();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        run.propagator.reset();
    }

    void watchdog()
    {
        Run run = makeRun();
        run.propagator->setAbortTimeout(100);
        run.factory->_defaultScript.mode = RecordingJob::Manual;
        run.factory->_defaultScript.inFlight = true;
        // The jobs stay silent after the deferred abort, so the run can end only through the
        // watchdog.
        run.factory->_defaultScript.answersDeferredAbort = false;
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "fNd a", "fNd b" }));
        settle();
        QElapsedTimer timer;
        timer.start();
        run.propagator->abort();
        settle();
        // The abort has not been answered and the 100 ms are not over, so nothing may be reported
        // yet.
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait(5000));
        // A little less than the 100 ms set, because Qt's ordinary timers may fire slightly early.
        QVERIFY(timer.elapsed() >= 90);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // Immediate abort after the deferred one.
        for (const auto &job : run.factory->_jobs)
            QCOMPARE(job->_abortCalls, 2);
        settle();
        QCOMPARE(finished.count(), 1);
        run.propagator.reset();
    }

    // One fatal item stops the run: nothing new starts, finished comes once.
    void fatalFailureStopsTheRun()
    {
        Run run = makeRun();
        RecordingJob::Script fatal;
        // Set on the first file alone; b and c are ready to run but must not start after it.
        fatal.status = SyncFileItem::FatalFailure;
        fatal.error = "Connection refused";
        run.factory->_scripts.insert("a", fatal);
        QSignalSpy finished(run.propagator.get(), &VerdanePropagator::finished);
        run.propagator->start(makeItems({ "fNd a", "fNd b", "fNd c" }));
        QVERIFY(finished.wait(5000));
        settle();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(run.factory->_started, QStringList { "Download:a" });
        // A fatal item raises the same flag as an abort requested from outside.
        QVERIFY(run.propagator->_abortRequested.loadRelaxed());
        run.propagator.reset();
    }

    void deletingARunningPropagator()
    {
        Run run = makeRun();
        run.factory->_defaultScript.mode = RecordingJob::Manual;
        run.factory->_defaultScript.inFlight = true;
        run.propagator->start(makeItems({ "dNd a", "fNd a/b", "fNd c", "fNd d" }));
        settle();
        QVERIFY(!run.factory->_started.isEmpty());
        run.propagator->abort();
        run.propagator.reset(); // with the watchdog armed and jobs running
        // Turns the event loop after the deletion, so that calls or timers left over from the run
        // would show up here.
        settle();
    }

    void conflict_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("withComposite");
        QTest::newRow("kept local") << false << true;
        QTest::newRow("uploaded in this run") << true << true;
        // Without a composite job the upload has no place to be queued in this run, so another
        // sync must be asked for.
        QTest::newRow("uploaded next run") << true << false;
    }

    void conflict()
    {
        QFETCH(bool, upload);
        QFETCH(bool, withComposite);
        if (qEnvironmentVariableIsSet("VERDANE_UPLOAD_CONFLICT_FILES"))
            QSKIP("VERDANE_UPLOAD_CONFLICT_FILES overrides the server");

        // Has a folder and journal of its own, since the test renames a real file and reads the
        // resulting records.
        SyncFolderFixture folder;
        QVERIFY(folder.createFile("sub/doc.txt", "mine", 1500000000));
        SyncJournalDb journal(folder.path() + "/.journal.db");
        SyncJournalFileRecord base;
        // The last known common state of the file; its file id and ETag must be carried over into
        // the conflict record.
        base._path = "sub/doc.txt";
        base._type = 0;
        base._fileId = "00000042abc";
        base._etag = "etag-base";
        QVERIFY(journal.setFileRecord(base));

        AccountPtr account = Account::create();
        account->setDavDisplayName("Ann");
        if (upload)
            account->setCapabilities({ { "uploadConflictFiles", true } });
        VerdanePropagator p(account, folder.path(), "/", &journal);
        // Built by hand to stand for the folder job in progress, so that the test can look into
        // its list of pending tasks.
        PropagatorCompositeJob composite(&p, false);
        QSignalSpy touched(&p, &VerdanePropagator::touchedFile);
        QSignalSpy newItem(&p, &VerdanePropagator::newItem);

        SyncFileItemPtr item = makeItem("fCd sub/doc.txt");
        // The time and size match the file created above, whose content "mine" is 4 bytes long.
        item->setPreviousModtime(1500000000);
        item->setPreviousSize(4);
        QString error;
        QVERIFY(p.createConflict(item, withComposite ? &composite : nullptr, &error));

        // The name is formed by the same utility function, so what is tested is the input to it:
        // the file's modification time, and the user name only if conflicts are uploaded.
        const QString conflictName = Utility::makeConflictFileName(
            "sub/doc.txt", Utility::qDateTimeFromTime_t(1500000000), upload ? "Ann" : QString());
        // The local file is moved aside, not copied, which leaves the original path free for the
        // download.
        QVERIFY(!folder.exists("sub/doc.txt"));
        QCOMPARE(folder.read(conflictName), QByteArray("mine"));
        // Announced for both paths of the rename; the second signal names the new file.
        QCOMPARE(touched.count(), 2);
        QCOMPARE(touched.at(1).at(0).toString(), folder.localPath() + conflictName);

        const ConflictRecord rec = journal.conflictRecord(conflictName.toUtf8());
        QVERIFY(rec.isValid());
        QCOMPARE(rec.baseFileId, QByteArray("00000042abc"));
        QCOMPARE(rec.baseEtag, QByteArray("etag-base"));
        QCOMPARE(rec.baseModtime, qint64(1500000000));

        if (upload && withComposite) {
            QCOMPARE(newItem.count(), 1);
            // Queued as a pending task of the composite, to be run in the same sync, which is why
            // no further one is needed.
            QCOMPARE(int(composite._tasksToDo.size()), 1);
            const SyncFileItemPtr up = composite._tasksToDo.front();
            QCOMPARE(up->_file, conflictName);
            QCOMPARE(up->_direction, SyncFileItem::Up);
            QCOMPARE(up->_instruction, INST_NEW);
            QCOMPARE(up->_size, quint64(4));
            QCOMPARE(up->_modtime, qint64(1500000000));
            QVERIFY(!p._anotherSyncNeeded);
        } else {
            QCOMPARE(newItem.count(), 0);
            QCOMPARE(int(composite._tasksToDo.size()), 0);
            // Reached with uploading on only in the row without a composite; that one needs
            // another sync, while the purely local conflict does not.
            QCOMPARE(p._anotherSyncNeeded, upload);
        }
    }

    void conflictRenameFails()
    {
        SyncFolderFixture folder;
        SyncJournalDb journal(folder.path() + "/.journal.db");
        VerdanePropagator p(AccountPtr(), folder.path(), "/", &journal);
        QString error;
        // The file does not exist, so the rename fails. The call must return false with a message
        // and leave no conflict record behind.
        QVERIFY(!p.createConflict(makeItem("fCd missing.txt"), nullptr, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(journal.conflictRecordPaths().isEmpty());
    }

    void localFileNameClash()
    {
        SyncFolderFixture folder;
        QVERIFY(folder.createFile("Real.txt", "x"));
        // The link gives a path that exists but leads to an entry with another name, as happens
        // when two names clash on a case-preserving file system.
        QVERIFY(folder.symlink(folder.absolute("Real.txt"), "alias.txt"));
        VerdanePropagator p(AccountPtr(), folder.path(), "/", _journal.data());
        // Kept to restore the variable afterwards. A null array means it was not set, which
        // differs from being set to an empty value.
        const QByteArray old = qgetenv("VERDANE_TEST_FS_CASE_PRESERVING");
        qputenv("VERDANE_TEST_FS_CASE_PRESERVING", "0");
        // With the check switched off, even the path that clashes below is accepted.
        QVERIFY(!p.localFileNameClash("alias.txt"));
        // Takes effect on the same propagator at once, so this variable is read on each call,
        // unlike the limits.
        qputenv("VERDANE_TEST_FS_CASE_PRESERVING", "1");
        QVERIFY(!p.localFileNameClash("Real.txt"));
        // A path with nothing on it cannot clash.
        QVERIFY(!p.localFileNameClash("missing.txt"));
        // Another name occupies the path.
        QVERIFY(p.localFileNameClash("alias.txt"));
        if (old.isNull())
            qunsetenv("VERDANE_TEST_FS_CASE_PRESERVING");
        else
            qputenv("VERDANE_TEST_FS_CASE_PRESERVING", old);
    }

private:
    QString runChild(const QString &argument, const QStringList &env)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Values inherited from the caller's environment are removed first, so that a row's own
        // list alone decides the limits.
        for (const char *name :
            { "VERDANE_MAX_PARALLEL", "VERDANE_FREE_SPACE_BYTES", "VERDANE_CRITICAL_FREE_SPACE_BYTES" })
            environment.remove(name);
        for (const QString &e : env)
            environment.insert(e.section('=', 0, 0), e.section('=', 1));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { argument });
        // A timeout, a crash or a bad exit code comes back as text that matches no expected value,
        // so the comparison in the test fails and prints the child's error output.
        if (!child.waitForFinished(30000) || child.exitCode() != 0)
            return QStringLiteral("child failed: ") + child.readAllStandardError();
        return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    }
};

int main(int argc, char **argv)
{
    // Created ahead of the switches, so the child modes have an application object as well.
    QCoreApplication app(argc, argv);
    const QString arg = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Child mode for environmentLimits(). Account and journal may be null because just the limits
    // are asked for.
    if (arg == "--print-limits") {
        VerdanePropagator p(AccountPtr(), QDir::tempPath(), "/", nullptr);
        // The text must match the expected strings of environmentLimits_data() exactly; runChild()
        // trims the line end.
        printf("free=%lld critical=%lld hard=%d transfer=%d\n", static_cast<long long>(freeSpaceLimit()),
            static_cast<long long>(criticalFreeSpaceLimit()), p.hardMaximumActiveJob(), p.maximumActiveTransferJob());
        return 0;
    }
    if (arg.startsWith("--disk-space=")) {
        // Everything after the first '=' is the path, so a folder name containing '=' stays whole.
        VerdanePropagator p(AccountPtr(), arg.section('=', 1), "/", nullptr);
        printf("%d\n", int(p.diskSpaceCheck()));
        return 0;
    }
    // With no known switch the arguments go to Qt Test, so its own options and test names still
    // work.
    TestPropagator tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_propagator.moc"
