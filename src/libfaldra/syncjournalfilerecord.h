#pragma once

#include "faldraexport.h"
#include "remotepermissions.h"

#include <QByteArray>
#include <QString>

namespace Brelo {

// What the journal remembers of one synchronised path.
class FALDRA_EXPORT SyncJournalFileRecord {
public:
    bool isValid() const { return !_path.isEmpty(); }
    bool isDirectory() const { return _type == 2; }
    // The leading decimal digits of the file id without leading zeros: "0" when all are zero,
    // empty when there are none.
    QByteArray numericFileId() const;

    // Grouped by size, so that the whole journal held in memory for a run carries no padding.
    QByteArray _path;
    QByteArray _etag;
    QByteArray _fileId;
    QByteArray _checksumHeader;
    QByteArray _e2eMangledName;
    quint64 _inode = 0;
    qint64 _modtime = 0;
    qint64 _fileSize = 0;
    int _type = 3; // 0 file, 2 directory, 3 unknown
    RemotePermissions _remotePerm;
    bool _serverHasIgnoredFiles = false;
    // Set by the journal when the file's time was not older than the moment the record was
    // written: size, time and inode alone cannot then tell an edit made in that second. Not
    // part of equality, since writers never choose it.
    bool _racy = false;
};

FALDRA_EXPORT bool operator==(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b);

// A path whose last attempts failed, and how long to leave it alone.
class FALDRA_EXPORT SyncJournalErrorBlacklistRecord {
public:
    enum Category {
        Normal = 0,
        InsufficientRemoteStorage = 1,
    };

    bool isValid() const { return !_file.isEmpty() && _lastTryTime > 0; }

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Normal;
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    qint64 _lastTryTime = 0; // UTC seconds
    qint64 _ignoreDuration = 0; // seconds
    QString _file;
    QString _renameTarget;
};

// The server version a local conflict file was made against.
class FALDRA_EXPORT ConflictRecord {
public:
    bool isValid() const { return !path.isEmpty(); }

    QByteArray path;
    QByteArray baseFileId;
    qint64 baseModtime = -1; // -1 = unknown
    QByteArray baseEtag;
};

}
