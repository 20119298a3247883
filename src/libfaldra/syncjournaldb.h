#pragma once

#include "faldraexport.h"
#include "pathset.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace Brelo {

class JournalQuery;

// The per-folder journal: what the last runs knew of every synchronised path, plus resume,
// blacklist, conflict and selective-sync state. One SQLite file per folder.
//
// Every public method takes one recursive mutex, so the GUI thread and the discovery thread can
// share one journal. The database opens on first use and reopens after close().
class FALDRA_EXPORT SyncJournalDb {
public:
    // Resume state of a download: the temporary file holding what already arrived.
    struct DownloadInfo {
        QString _tmpfile; // relative to the folder root
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
    };

    // Resume state of a chunked upload.
    struct UploadInfo {
        bool _valid = false;
        int _chunk = 0;
        uint _transferid = 0; // 0 = not chunked
        qint64 _size = 0;
        qint64 _modtime = 0;
        int _errorCount = 0;
        QByteArray _contentChecksum;
    };

    // An upload the server finishes asynchronously; the URL is asked until it reports completion.
    struct PollInfo {
        QString _file;
        QString _url;
        qint64 _modtime = 0;
    };

    enum SelectiveSyncListType {
        SelectiveSyncBlackList = 1,
        SelectiveSyncWhiteList = 2,
        SelectiveSyncUndecidedList = 3,
    };

    explicit SyncJournalDb(const QString &dbFilePath);
    ~SyncJournalDb();
    SyncJournalDb(const SyncJournalDb &) = delete;
    SyncJournalDb &operator=(const SyncJournalDb &) = delete;

    // A stable journal file name for one account folder, relative to the local folder.
    static QString makeDbName(const QUrl &accountUrl, const QString &remotePath, const QString &user);
    // Moves an older journal of the same folder to absoluteJournalPath when that does not exist yet.
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);

    QString databaseFilePath() const;
    bool exists();
    // Opens (and creates) the database as needed; false when it cannot be used.
    bool isConnected();
    // Commits, finalises the statements and closes. Any later call reopens.
    void close();
    // Test seam: how often an open read the whole file to check its structure.
    int integrityChecks() const { return _integrityChecks; }

    bool commit(const QString &context, bool startTrans = false);
    void commitIfNeededAndStartNewTransaction(const QString &context);

    // File records. getFileRecord is false only when the query failed; not found leaves rec invalid.
    bool getFileRecord(const QString &filename, SyncJournalFileRecord *rec);
    bool getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec);
    bool setFileRecord(const SyncJournalFileRecord &record);
    // Like setFileRecord, but an empty checksum header keeps the stored one.
    bool setFileRecordMetadata(const SyncJournalFileRecord &record);
    bool deleteFileRecord(const QString &filename, bool recursively = false);
    bool updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode);
    void clearFileTable();
    QVector<SyncJournalFileRecord> allFileRecords(bool *ok);
    // Whether any file record is stored; true as well when that cannot be read.
    bool hasFileRecords();
    // Every file record in path order, one at a time (the record passed is reused), with the
    // journal locked; expect, when given, is told the number of records first. False when the
    // read failed, possibly after some records were visited.
    bool forEachFileRecord(
        const std::function<void(const SyncJournalFileRecord &)> &visit, const std::function<void(int)> &expect = {});

    quint64 localRootInode();
    void setLocalRootInode(quint64 inode);

    // Next run's local rename detection ignores the path and everything below it.
    void avoidRenamesOnNextSync(const QString &path);
    void avoidRenamesOnNextSync(const QByteArray &path);
    // Next run lists the path, its ancestors and everything below it on the server again.
    void avoidReadFromDbOnNextSync(const QString &path);
    void avoidReadFromDbOnNextSync(const QByteArray &path);
    void forceRemoteDiscoveryNextSync();
    void clearEtagStorageFilter();

    QByteArray dataFingerprint();
    void setDataFingerprint(const QByteArray &dataFingerprint);

    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    void setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);

    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item);
    void wipeErrorBlacklistEntry(const QString &file);
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);
    int errorBlackListEntryCount();
    int wipeErrorBlacklist();

    DownloadInfo getDownloadInfo(const QString &file);
    void setDownloadInfo(const QString &file, const DownloadInfo &i);
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    int downloadInfoCount();

    UploadInfo getUploadInfo(const QString &file);
    void setUploadInfo(const QString &file, const UploadInfo &i);
    QVector<uint> deleteStaleUploadInfos(const QSet<QString> &keep);

    QVector<PollInfo> getPollInfos();
    void setPollInfo(const PollInfo &info);

    ConflictRecord conflictRecord(const QByteArray &path);
    void setConflictRecord(const ConflictRecord &record);
    void deleteConflictRecord(const QByteArray &path);
    QByteArrayList conflictRecordPaths();

    // Removes every file record not in filepathsToKeep and not equal to or below a prefix to keep.
    bool postSyncCleanup(const QSet<QString> &filepathsToKeep, const QSet<QString> &prefixesToKeep);
    // The same with the paths to keep as a run holds them, read in place.
    bool postSyncCleanupKeeping(const PathSet &filepathsToKeep, const QSet<QString> &prefixesToKeep);

private:
    class SavePoint;
    friend class SavePoint;

    bool checkConnect();
    bool openDb();
    bool createOrUpgradeSchema(int fromVersion);
    bool checkWritable();
    void closeDb();
    sqlite3_stmt *statement(const char *sql);
    bool exec(const char *sql);
    bool beginTransaction();
    bool commitTransaction();
    void syncTransactionState();
    bool writeFileRecord(const SyncJournalFileRecord &record, bool keepChecksum);
    bool etagFilterCovers(const QByteArray &path) const;
    QByteArray infoValue(const char *key, bool *ok);
    bool setInfoValue(const char *key, const QByteArray &value);
    int countRows(const char *sql);
    // Deletes, in one savepoint, every row of selectSql (path in column 0) that isStale accepts.
    bool deleteStaleRows(
        const char *selectSql, const char *deleteSql, const std::function<bool(JournalQuery &)> &isStale);

    // What identifies the file's state on disk: any write or change of its times changes it.
    struct FileStamp {
        bool valid = false;
        quint64 device = 0, inode = 0;
        qint64 size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const FileStamp &o) const
        {
            return valid && o.valid && device == o.device && inode == o.inode && size == o.size
                && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec
                && ctimeNsec == o.ctimeNsec;
        }
    };
    FileStamp stampOfFile() const;

    QString _dbFile;
    // The file as this journal left it when it last closed a session that opened it soundly and
    // saw no failed statement; invalid while open. A file still in that state is not checked
    // again on the next open.
    FileStamp _soundStamp;
    bool _openedSoundly = false;
    quint64 _failuresAtOpen = 0;
    int _integrityChecks = 0;
    QRecursiveMutex _mutex;
    sqlite3 *_db = nullptr;
    bool _transaction = false;
    QHash<const char *, sqlite3_stmt *> _statements;
    QVector<QByteArray> _etagStorageFilter;
    bool _etagFilterAll = false;
};

}
