/*
 * Builds the journal records and sync items that propagator tests start from, and runs a single
 * item's job to its end. runItemJob() asks the propagator for the job kind, lets a real factory
 * make the job and then reads the result from the shared item, not from the job.
 */
#include "syncitems.h"

#include "propagatorjobfactory.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QPointer>
#include <QSignalSpy>

using namespace Brelo;

// Apart from path, type and checksum the values are constant, so records made for the same file
// differ only in what the test passes.
SyncJournalFileRecord makeRecord(const QString &path, int type, const QByteArray &checksum)
{
    SyncJournalFileRecord rec;
    rec._path = path.toUtf8();
    rec._type = type;
    rec._etag = "etag";
    rec._fileId = "fileid";
    rec._modtime = 1500000000;
    rec._fileSize = 4;
    rec._checksumHeader = checksum;
    return rec;
}

SyncFileItemPtr makeItem(
    const QString &file, trevl_instructions_e instruction, SyncFileItem::Direction direction, bool isDirectory)
{
    SyncFileItemPtr it(new SyncFileItem);
    it->_file = file;
    it->_originalFile = file;
    it->_instruction = instruction;
    it->_direction = direction;
    it->_type = isDirectory ? SyncFileItem::EntryDirectory : SyncFileItem::EntryFile;
    return it;
}

bool hasJournalRecord(SyncJournalDb *journal, const QString &path)
{
    SyncJournalFileRecord rec;
    journal->getFileRecord(path, &rec);
    return rec.isValid();
}

SyncFileItem::Status runItemJob(VerdanePropagator *propagator, const SyncFileItemPtr &item, bool deleteExisting)
{
    PropagatorJobFactory factory;
    // The guarded pointer turns null if the job is deleted while it runs.
    QPointer<PropagateItemJob> job = factory.createJob(propagator->jobKind(*item), propagator, item, deleteExisting);
    if (!job)
        return SyncFileItem::Unset;
    QSignalSpy finished(job.data(), &PropagatorJob::finished);
    QMetaObject::invokeMethod(job, "start", Qt::DirectConnection);
    // A direct call may finish the job inside start(). wait() only notices new signals, so without
    // the isEmpty() check such a job would time out.
    if (finished.isEmpty() && !finished.wait(10000))
        return SyncFileItem::Unset;
    if (finished.count() != 1 || !propagator->_activeJobList.isEmpty())
        return SyncFileItem::Unset;
    return item->_status;
}
