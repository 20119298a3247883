#include "journalsnapshot.h"

#include "syncjournaldb.h"
#include "testutils.h"
#include "verdanepropagator.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString kSuffixes[] = { QString(), QStringLiteral("-wal") };
}

JournalSnapshot JournalSnapshot::take(const QString &db)
{
    JournalSnapshot snapshot;
    for (const QString &suffix : kSuffixes) {
        if (QFile::exists(db + suffix))
            snapshot._files.insert(suffix, TestUtils::readFile(db + suffix));
    }
    return snapshot;
}

bool JournalSnapshot::restore(const QString &db) const
{
    QFile::remove(db + QStringLiteral("-shm"));
    for (const QString &suffix : kSuffixes) {
        if (!_files.contains(suffix)) {
            if (QFile::exists(db + suffix) && !QFile::remove(db + suffix))
                return false;
            continue;
        }
        QFile f(db + suffix);
        const QByteArray &content = _files[suffix];
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            return false;
    }
    return true;
}

Brelo::SyncJournalFileRecord JournalSnapshot::recordOnDisk(const QString &db, const QString &file)
{
    QTemporaryDir copyDir;
    const QString copy = copyDir.filePath(QStringLiteral("copy.db"));
    if (!take(db).restore(copy))
        return {};
    Brelo::SyncJournalFileRecord record;
    Brelo::SyncJournalDb onDisk(copy);
    if (!onDisk.getFileRecord(file, &record))
        record = {};
    onDisk.close();
    return record;
}

void addGroupCommitRows()
{
    QTest::addColumn<int>("groupRecords");
    QTest::addColumn<int>("groupMsec");
    QTest::newRow("every record") << 1 << 500;
    QTest::newRow("groups of four") << 4 << 60000;
    QTest::newRow("by time") << 1000 << 0;
    QTest::newRow("when idle") << 1000 << 60000;
}

RecordsAtReports recordsAtReports(Brelo::VerdanePropagator *propagator, Brelo::SyncJournalDb *journal,
    const Brelo::SyncFileItemVector &items, int groupRecords, int groupMsec,
    const std::function<bool(const Brelo::SyncJournalFileRecord &)> &recordOk)
{
    using namespace Brelo;
    RecordsAtReports run;
    const QString db = journal->databaseFilePath();
    propagator->setGroupCommitLimits(groupRecords, groupMsec);
    const auto connection
        = QObject::connect(propagator, &VerdanePropagator::itemCompleted, [&](const SyncFileItemPtr &done) {
              if (done->_status != SyncFileItem::Succeeded)
                  run.notSucceeded.append(done->_file);
              run.reported.append(done->_file);
              const SyncJournalFileRecord record = JournalSnapshot::recordOnDisk(db, done->_file);
              if (!record.isValid() || !recordOk(record))
                  run.unrecorded.append(done->_file);
          });
    if (journal->commit(QStringLiteral("before propagation"), true)) {
        QSignalSpy finished(propagator, &VerdanePropagator::finished);
        propagator->start(items);
        run.finished = finished.wait(20000);
        run.succeeded = run.finished && finished.first().first().toBool();
    }
    QObject::disconnect(connection);
    return run;
}
