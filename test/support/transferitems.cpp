#include "transferitems.h"

#include "filesystem.h"
#include "propagatorjob.h"
#include "testutils.h"

#include <QDateTime>
#include <QSignalSpy>

using namespace Brelo;

SyncFileItemPtr makeUploadItem(const QString &root, const QString &rel, const QByteArray &content, qint64 ageSeconds)
{
    const QString path = root + QLatin1Char('/') + rel;
    if (!TestUtils::writeFile(path, content))
        qFatal("cannot write %s", qPrintable(path));
    const qint64 mtime = QDateTime::currentSecsSinceEpoch() - ageSeconds;
    FileSystem::setModTime(path, time_t(mtime));
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = rel;
    item->_originalFile = rel;
    item->_type = SyncFileItem::EntryFile;
    item->_direction = SyncFileItem::Up;
    item->_instruction = INST_NEW;
    item->_size = quint64(content.size());
    item->_modtime = mtime;
    return item;
}

SyncFileItemPtr makeDownloadItem(
    const QString &path, quint64 size, const QByteArray &etag, trevl_instructions_e instruction)
{
    SyncFileItemPtr it(new SyncFileItem);
    it->_file = path;
    it->_originalFile = path;
    it->_type = SyncFileItem::EntryFile;
    it->_direction = SyncFileItem::Down;
    it->_instruction = instruction;
    it->_size = size;
    it->_etag = etag;
    it->_modtime = 1600000000;
    return it;
}

SyncFileItem::Status runTransferJob(PropagatorJob *job, int timeoutMs)
{
    QSignalSpy finished(job, &PropagatorJob::finished);
    QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
    if (!finished.wait(timeoutMs))
        return SyncFileItem::Unset;
    return finished.at(0).at(0).value<SyncFileItem::Status>();
}
