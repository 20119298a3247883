/*
 * Orders sync items by destination and converts them to and from journal records. The order is
 * what lets checkForPermission treat a folder and the items following it as one block. A record
 * takes its path from _file, not from the rename target. An item made from a record has no
 * direction, instruction or status yet, because these are not read from the journal.
 */
#include "syncfileitem.h"

namespace Brelo {

Q_LOGGING_CATEGORY(lcFileItem, "pellarin.sync.fileitem", QtInfoMsg)

bool SyncFileItem::instructionMovesContent(trevl_instructions_e instruction)
{
    // instructionChangesServer builds on this list, so an instruction added here also becomes
    // subject to checkForPermission when its item goes up.
    switch (instruction) {
    case INST_NEW:
    case INST_CONFLICT:
    case INST_SYNC:
    case INST_TYPE_CHANGE:
        return true;
    default:
        return false;
    }
}

bool operator<(const SyncFileItem &item1, const SyncFileItem &item2)
{
    const QString &d1 = item1.destination();
    const QString &d2 = item2.destination();
    const int size1 = d1.size();
    const int size2 = d2.size();
    const QChar *p1 = d1.constData();
    const QChar *p2 = d2.constData();

    int prefix = 0;
    const int shorter = qMin(size1, size2);
    while (prefix < shorter && p1[prefix] == p2[prefix])
        ++prefix;

    // Equal paths end here as well, so neither sorts before the other, as std::sort and
    // std::lower_bound require.
    if (prefix == size2)
        return false;
    if (prefix == size1)
        return true;
    // By character code "a-b" would come before "a/c", as "-" is 0x2D and "/" is 0x2F. Here the
    // order is "a", "a/c", "a-b", and nothing comes between a folder and its contents.
    if (p1[prefix] == QLatin1Char('/'))
        return true;
    if (p2[prefix] == QLatin1Char('/'))
        return false;
    return p1[prefix].unicode() < p2[prefix].unicode();
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecord(quint64 inode) const
{
    SyncJournalFileRecord rec;
    rec._path = _file.toUtf8();
    rec._modtime = _modtime;
    rec._type = _type;
    rec._etag = etag();
    rec._fileId = fileId();
    rec._fileSize = static_cast<qint64>(_size);
    rec._remotePerm = _remotePerm;
    rec._serverHasIgnoredFiles = _serverHasIgnoredFiles;
    rec._checksumHeader = checksumHeader();
    rec._e2eMangledName = encryptedFileName().toUtf8();
    rec._inode = inode;
    return rec;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    // A fresh inode keeps rename detection right; a file gone meanwhile keeps the one we knew.
    trevl_file_stat_s stat;
    if (trevl_vio_local_stat(localFileName.toUtf8().constData(), &stat) == 0) {
        qCDebug(lcFileItem) << localFileName << "Retrieved inode " << stat.inode << "(previous item inode: " << _inode
                            << ")";
        return toSyncJournalFileRecord(stat.inode);
    }
    qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    return toSyncJournalFileRecord(_inode);
}

SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &rec)
{
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = QString::fromUtf8(rec._path);
    item->_inode = rec._inode;
    item->_modtime = rec._modtime;
    switch (rec._type) {
    case EntryFile:
    case EntryDirectory:
        item->_type = static_cast<EntryType>(rec._type);
        break;
    // _type is a bit-field of three bits, so a number that is not one of the known types is not
    // stored as it stands.
    default:
        item->_type = EntryUnknown;
        break;
    }
    item->setStrings(ItemStringView(rec._etag), ItemStringView(rec._fileId), ItemStringView(rec._checksumHeader));
    item->_size = static_cast<quint64>(rec._fileSize);
    item->_remotePerm = rec._remotePerm;
    item->_serverHasIgnoredFiles = rec._serverHasIgnoredFiles;
    item->setEncryptedFileName(QString::fromUtf8(rec._e2eMangledName));
    return item;
}

}
