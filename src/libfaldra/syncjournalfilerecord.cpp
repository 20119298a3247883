/*
 * Cuts a record's file id down to its leading number, kept as text so no digit count can overflow,
 * and compares records field by field.
 */
#include "syncjournalfilerecord.h"

namespace Brelo {

QByteArray SyncJournalFileRecord::numericFileId() const
{
    int end = 0;
    while (end < _fileId.size() && _fileId.at(end) >= '0' && _fileId.at(end) <= '9')
        ++end;
    if (end == 0)
        return {};
    int start = 0;
    // Stopping before the last digit keeps one zero of an all-zero run: "000" gives "0", while
    // "0042ab" gives "42".
    while (start < end - 1 && _fileId.at(start) == '0')
        ++start;
    return _fileId.mid(start, end - start);
}

bool operator==(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b)
{
    return a._path == b._path && a._inode == b._inode && a._modtime == b._modtime && a._type == b._type
        && a._etag == b._etag && a._fileId == b._fileId && a._fileSize == b._fileSize && a._remotePerm == b._remotePerm
        && a._serverHasIgnoredFiles == b._serverHasIgnoredFiles && a._checksumHeader == b._checksumHeader
        && a._e2eMangledName == b._e2eMangledName;
}

}
