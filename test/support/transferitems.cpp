/*
 * Builds sync items by hand and runs a single transfer job on them, so a test needs no discovery
 * phase. Both item builders share makeFileItem(); only the upload one also creates the file on
 * disk.
 */
#include "transferitems.h"

#include "filesystem.h"
#include "propagatorjob.h"
#include "testutils.h"

#include <QDateTime>
#include <QSignalSpy>

using namespace Brelo;

namespace {

SyncFileItemPtr makeFileItem(const QString &path, SyncFileItem::Direction direction, trevl_instructions_e instruction,
    quint64 size, qint64 modtime)
{
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = path;
    item->_originalFile = path;
    item->_type = SyncFileItem::EntryFile;
    item->_direction = direction;
    item->_instruction = instruction;
    item->_size = size;
    item->_modtime = modtime;
    return item;
}

}

SyncFileItemPtr makeUploadItem(const QString &root, const QString &rel, const QByteArray &content, qint64 ageSeconds)
{
    const QString path = root + QLatin1Char('/') + rel;
    if (!TestUtils::writeFile(path, content))
        qFatal("cannot write %s", qPrintable(path));
    const qint64 mtime = QDateTime::currentSecsSinceEpoch() - ageSeconds;
    // Comes after the write, which would reset the time. The item carries the same value, so file
    // and item agree.
    FileSystem::setModTime(path, time_t(mtime));
    return makeFileItem(rel, SyncFileItem::Up, INST_NEW, quint64(content.size()), mtime);
}

SyncFileItemPtr makeDownloadItem(
    const QString &path, quint64 size, const QByteArray &etag, trevl_instructions_e instruction)
{
    SyncFileItemPtr item = makeFileItem(path, SyncFileItem::Down, instruction, size, 1600000000);
    item->setEtag(etag);
    return item;
}

SyncFileItem::Status runTransferJob(PropagatorJob *job, int timeoutMs)
{
    QSignalSpy finished(job, &PropagatorJob::finished);
    // Queued, so the job starts inside wait() below and even an immediate finish is caught. After
    // a timeout the job is left as it is; the caller still owns it.
    QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
    if (!finished.wait(timeoutMs))
        return SyncFileItem::Unset;
    return finished.at(0).at(0).value<SyncFileItem::Status>();
}
