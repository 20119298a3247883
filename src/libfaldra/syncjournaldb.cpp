/*
 * Keeps the records of a sync run in an SQLite file: file metadata, resume data for downloads and
 * uploads, an error blacklist, poll jobs, conflicts and selective sync lists. The database is
 * opened on first use by checkConnect(), which checks the file, proves it writable and upgrades
 * its schema before other statements run. Database work runs under _mutex, and helpers such as
 * statement(), exec() and countRows() expect the lock to be held already. Writes join the long
 * transaction that commit() may have started; methods needing several statements to succeed
 * together wrap them in a SavePoint. Paths are normalized and bound as UTF-8 blobs, so lookups and
 * ranges compare plain bytes.
 */
#include "syncjournaldb.h"

#include "faldraconstants.h"
#include "syncjournaldbquery.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brelo {

// The default threshold is info, so the debug line commit() writes on each call stays silent
// unless the category is turned up.
Q_LOGGING_CATEGORY(lcJournal, "pellarin.sync.journal", QtInfoMsg)

namespace {

    // Raising this needs one more entry in kSchemaSteps, and the reverse. A journal already at
    // version 1 does not run the first step again, so a new column belongs in a new step, not in
    // the text of an old one.
    const int kSchemaVersion = 2;

    // A larger page cache keeps a large folder's records in memory during a run (at most 16 MiB).
    const char kNormalCacheSize[] = "PRAGMA cache_size=-16384";
    // Reads of the whole file (the check at opening, the snapshot of all records) touch each page
    // once: a full cache would only leave its freed pages scattered in the heap of whichever
    // thread read them, room the process then keeps for the whole run.
    const char kScanCacheSize[] = "PRAGMA cache_size=-256";

    // Each entry upgrades the schema from version (index) to version (index + 1). Version 0 is an
    // empty file, so the first step creates everything.
    const char *const kSchemaSteps[] = {
        "CREATE TABLE IF NOT EXISTS file_record ("
        " path BLOB PRIMARY KEY NOT NULL,"
        " inode INTEGER NOT NULL DEFAULT 0,"
        " modtime INTEGER NOT NULL DEFAULT 0,"
        " type INTEGER NOT NULL DEFAULT 3,"
        " etag BLOB,"
        " file_id BLOB,"
        " remote_perm INTEGER NOT NULL DEFAULT 0,"
        " file_size INTEGER NOT NULL DEFAULT 0,"
        " server_has_ignored_files INTEGER NOT NULL DEFAULT 0,"
        " checksum_header BLOB,"
        " e2e_name BLOB) WITHOUT ROWID;"
        "CREATE INDEX IF NOT EXISTS file_record_inode ON file_record(inode);"
        "CREATE INDEX IF NOT EXISTS file_record_file_id ON file_record(file_id);"
        "CREATE TABLE IF NOT EXISTS download_resume ("
        " path BLOB PRIMARY KEY NOT NULL, tmp_file TEXT, etag BLOB, error_count INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS upload_resume ("
        " path BLOB PRIMARY KEY NOT NULL, chunk INTEGER, transfer_id INTEGER, error_count INTEGER,"
        " size INTEGER, modtime INTEGER, content_checksum BLOB);"
        "CREATE TABLE IF NOT EXISTS error_blacklist ("
        " path BLOB PRIMARY KEY NOT NULL, last_try_etag BLOB, last_try_modtime INTEGER, retry_count INTEGER,"
        " error_string TEXT, last_try_time INTEGER, ignore_duration INTEGER, rename_target TEXT,"
        " error_category INTEGER);"
        "CREATE TABLE IF NOT EXISTS poll_record ("
        " path BLOB PRIMARY KEY NOT NULL, modtime INTEGER, poll_url TEXT);"
        "CREATE TABLE IF NOT EXISTS selective_sync_list ("
        " list_type INTEGER NOT NULL, position INTEGER NOT NULL, entry TEXT,"
        " PRIMARY KEY (list_type, position));"
        "CREATE TABLE IF NOT EXISTS conflict_record ("
        " path BLOB PRIMARY KEY NOT NULL, base_file_id BLOB, base_modtime INTEGER, base_etag BLOB);"
        "CREATE TABLE IF NOT EXISTS journal_info (key TEXT PRIMARY KEY NOT NULL, value BLOB);",
        // Records of older journals count as settled: their raciness was never known.
        "ALTER TABLE file_record ADD COLUMN racy INTEGER NOT NULL DEFAULT 0;",
    };
    // Without this check a missing step would let the upgrade loop read past the end of the array.
    static_assert(sizeof(kSchemaSteps) / sizeof(kSchemaSteps[0]) == kSchemaVersion, "one step per version");

    // Cached statements are keyed by the address of these texts.
    const char kSelectFileRecord[] = "SELECT path, inode, modtime, type, etag, file_id, remote_perm, file_size,"
                                     " server_has_ignored_files, checksum_header, e2e_name, racy FROM file_record"
                                     " WHERE path = ?1";
    // The column order must match kSelectFileRecord, because fillFileRecord() reads both results
    // by position. The order is that of raw bytes, since path is a blob: "a-b" (0x2D) comes before
    // "a/b" (0x2F).
    const char kSelectAllFileRecords[] = "SELECT path, inode, modtime, type, etag, file_id, remote_perm, file_size,"
                                         " server_has_ignored_files, checksum_header, e2e_name, racy FROM file_record"
                                         " ORDER BY path";
    // REPLACE removes an existing row and inserts a new one, so a column left out of the list
    // would fall back to its default instead of keeping its value.
    const char kReplaceFileRecord[]
        = "INSERT OR REPLACE INTO file_record (path, inode, modtime, type, etag, file_id,"
          " remote_perm, file_size, server_has_ignored_files, checksum_header, e2e_name, racy)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
    // Differs from kReplaceFileRecord in one point: an empty or NULL checksum in the new values
    // leaves the stored one in place. A row holding a checksum that is written again without one
    // keeps it, while a non-empty new checksum wins. The parameters are numbered alike, so
    // writeFileRecord() can bind either statement with the same code.
    const char kUpsertFileRecordMetadata[]
        = "INSERT INTO file_record (path, inode, modtime, type, etag, file_id,"
          " remote_perm, file_size, server_has_ignored_files, checksum_header, e2e_name, racy)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
          " ON CONFLICT(path) DO UPDATE SET inode = excluded.inode, modtime = excluded.modtime, type = excluded.type,"
          " etag = excluded.etag, file_id = excluded.file_id, remote_perm = excluded.remote_perm,"
          " file_size = excluded.file_size, server_has_ignored_files = excluded.server_has_ignored_files,"
          " checksum_header = CASE WHEN IFNULL(length(excluded.checksum_header), 0) > 0"
          "   THEN excluded.checksum_header ELSE file_record.checksum_header END,"
          " e2e_name = excluded.e2e_name, racy = excluded.racy";
    const char kDeleteFileRecord[] = "DELETE FROM file_record WHERE path = ?1";
    // The bounds come from belowLower() and belowUpper(). A range on the primary key needs no
    // pattern matching, so "%" or "_" in a file name has no special meaning.
    const char kDeleteFileRecordsBelow[] = "DELETE FROM file_record WHERE path >= ?1 AND path < ?2";
    const char kDeleteAllFileRecords[] = "DELETE FROM file_record";
    // deleteStaleRows() takes column 0 of its select as the key to delete, so the path has to come
    // first here and in the other selects passed to it.
    const char kSelectAllFileRecordPaths[] = "SELECT path FROM file_record";
    // Yields 0 or 1 and can stop at the first row, where a count would have to walk the table.
    const char kAnyFileRecord[] = "SELECT EXISTS (SELECT 1 FROM file_record)";
    // Touches only an existing row. For a path without a record it changes nothing and still
    // counts as success.
    const char kUpdateLocalMetadata[]
        = "UPDATE file_record SET modtime = ?2, file_size = ?3, inode = ?4, racy = ?5 WHERE path = ?1";
    const char kClearInodeAt[] = "UPDATE file_record SET inode = 0 WHERE path = ?1";
    const char kClearInodeBelow[] = "UPDATE file_record SET inode = 0 WHERE path >= ?1 AND path < ?2";
    const char kClearAllInodes[] = "UPDATE file_record SET inode = 0";
    // Also used for the ancestors of a marked path; the condition on type leaves the etags of
    // other records alone.
    const char kInvalidateDirEtagAt[] = "UPDATE file_record SET etag = ?2 WHERE type = 2 AND path = ?1";
    const char kInvalidateDirEtagBelow[]
        = "UPDATE file_record SET etag = ?3 WHERE type = 2 AND path >= ?1 AND path < ?2";
    const char kInvalidateAllDirEtags[] = "UPDATE file_record SET etag = ?1 WHERE type = 2";

    const char kSelectInfo[] = "SELECT value FROM journal_info WHERE key = ?1";
    const char kReplaceInfo[] = "INSERT OR REPLACE INTO journal_info (key, value) VALUES (?1, ?2)";

    // The position column restores the order of the list as it was stored; without it the row
    // order would be up to SQLite.
    const char kSelectSelectiveSync[] = "SELECT entry FROM selective_sync_list WHERE list_type = ?1 ORDER BY position";
    const char kDeleteSelectiveSync[] = "DELETE FROM selective_sync_list WHERE list_type = ?1";
    const char kInsertSelectiveSync[]
        = "INSERT INTO selective_sync_list (list_type, position, entry) VALUES (?1, ?2, ?3)";

    const char kSelectBlacklist[]
        = "SELECT last_try_etag, last_try_modtime, retry_count, error_string, last_try_time,"
          " ignore_duration, rename_target, error_category FROM error_blacklist WHERE path = ?1";
    const char kReplaceBlacklist[] = "INSERT OR REPLACE INTO error_blacklist (path, last_try_etag, last_try_modtime,"
                                     " retry_count, error_string, last_try_time, ignore_duration, rename_target,"
                                     " error_category) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
    const char kDeleteBlacklist[] = "DELETE FROM error_blacklist WHERE path = ?1";
    const char kSelectBlacklistPaths[] = "SELECT path FROM error_blacklist";
    const char kCountBlacklist[] = "SELECT count(*) FROM error_blacklist";
    const char kDeleteAllBlacklist[] = "DELETE FROM error_blacklist";

    const char kSelectDownload[] = "SELECT tmp_file, etag, error_count FROM download_resume WHERE path = ?1";
    const char kReplaceDownload[] = "INSERT OR REPLACE INTO download_resume (path, tmp_file, etag, error_count)"
                                    " VALUES (?1, ?2, ?3, ?4)";
    const char kDeleteDownload[] = "DELETE FROM download_resume WHERE path = ?1";
    const char kSelectAllDownloads[] = "SELECT path, tmp_file, etag, error_count FROM download_resume";
    const char kCountDownloads[] = "SELECT count(*) FROM download_resume";

    const char kSelectUpload[] = "SELECT chunk, transfer_id, error_count, size, modtime, content_checksum"
                                 " FROM upload_resume WHERE path = ?1";
    const char kReplaceUpload[] = "INSERT OR REPLACE INTO upload_resume (path, chunk, transfer_id, error_count, size,"
                                  " modtime, content_checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    const char kDeleteUpload[] = "DELETE FROM upload_resume WHERE path = ?1";
    // The order differs from kSelectUpload: here the path is column 0 and the transfer id column
    // 1, as deleteStaleUploadInfos() reads them.
    const char kSelectAllUploads[] = "SELECT path, transfer_id FROM upload_resume";

    const char kSelectAllPolls[] = "SELECT path, modtime, poll_url FROM poll_record";
    const char kReplacePoll[] = "INSERT OR REPLACE INTO poll_record (path, modtime, poll_url) VALUES (?1, ?2, ?3)";
    const char kDeletePoll[] = "DELETE FROM poll_record WHERE path = ?1";

    const char kSelectConflict[] = "SELECT base_file_id, base_modtime, base_etag FROM conflict_record WHERE path = ?1";
    const char kReplaceConflict[]
        = "INSERT OR REPLACE INTO conflict_record (path, base_file_id, base_modtime, base_etag)"
          " VALUES (?1, ?2, ?3, ?4)";
    const char kDeleteConflict[] = "DELETE FROM conflict_record WHERE path = ?1";
    const char kSelectConflictPaths[] = "SELECT path FROM conflict_record";

    // One fixed name is enough even when nested, since SQLite applies RELEASE and ROLLBACK TO to
    // the innermost savepoint of that name.
    const char kSavepoint[] = "SAVEPOINT journal_change";
    const char kRelease[] = "RELEASE journal_change";
    const char kRollbackTo[] = "ROLLBACK TO journal_change";
    const char kBegin[] = "BEGIN IMMEDIATE";
    const char kCommit[] = "COMMIT";
    const char kRollback[] = "ROLLBACK";

    // A trailing "/" on a path argument names the same path.
    QByteArray normalizedPath(QByteArray path)
    {
        // Removes every trailing slash, so "a/b//" becomes "a/b" and "/" becomes empty. The empty
        // result stands for the root of the folder, which several methods treat as a case of its
        // own.
        while (path.endsWith('/'))
            path.chop(1);
        return path;
    }

    // The byte range that holds exactly the paths below `path`: "/" is 0x2F and "0" is 0x30.
    QByteArray belowLower(const QByteArray &path)
    {
        // For "a/b" the range runs from "a/b/" up to but not including "a/b0". It holds "a/b/c"
        // and "a/b/c/d", but not "a/b" itself, nor "a/b-x" or "a/b.txt", whose next byte sorts
        // before the slash, nor "a/bc", which sorts after "0". The path must be non-empty and
        // normalized.
        return path + '/';
    }
    QByteArray belowUpper(const QByteArray &path)
    {
        return path + '0';
    }

    bool isBelowOrEqual(const QByteArray &path, const QByteArray &prefix)
    {
        // An empty prefix is the root and covers every path. The equality test comes before at():
        // once it has failed, a path that starts with the prefix is longer than it, so the index
        // is in range. The slash test keeps "ab" from counting as below "a".
        return prefix.isEmpty() || path == prefix || (path.startsWith(prefix) && path.at(prefix.size()) == '/');
    }

    // A stored path is relative and never climbs out of the folder.
    bool isSafeRelativePath(const QByteArray &path)
    {
        // An embedded zero byte is refused because C interfaces would cut the path there and see
        // another name than the one stored.
        if (path.isEmpty() || path.startsWith('/') || path.contains('\0'))
            return false;
        // Scanned in place: this runs for every record written.
        int start = 0;
        // Looks at one component per round. For "a/../b" the first round sees "a" (0 to 1) and the
        // second sees ".." (2 to 4), which is refused. Names that merely contain dots, such as
        // "..a" or "a..", pass because their length is not 2.
        while (start <= path.size()) {
            int end = path.indexOf('/', start);
            if (end < 0)
                end = path.size();
            if (end - start == 2 && path.at(start) == '.' && path.at(start + 1) == '.')
                return false;
            // After the last component this is size + 1, which ends the loop.
            start = end + 1;
        }
        return true;
    }

    // Reads columns by position, so both selects of full records must list them in this order.
    // Every field read here is overwritten, which lets forEachFileRecord() reuse one record for
    // all rows.
    void fillFileRecord(JournalQuery &q, SyncJournalFileRecord *rec)
    {
        rec->_path = q.blobValue(0);
        // SQLite integers are signed 64-bit. Inodes are stored through a cast to qint64 and cast
        // back here, so values from 2^63 upwards appear negative in the file but come back
        // unchanged.
        rec->_inode = quint64(q.int64Value(1));
        rec->_modtime = q.int64Value(2);
        rec->_type = q.intValue(3);
        rec->_etag = q.blobValue(4);
        rec->_fileId = q.blobValue(5);
        rec->_remotePerm = RemotePermissions::fromValue(quint16(q.intValue(6)));
        rec->_fileSize = q.int64Value(7);
        rec->_serverHasIgnoredFiles = q.intValue(8) != 0;
        rec->_checksumHeader = q.blobValue(9);
        rec->_e2eMangledName = q.blobValue(10);
        rec->_racy = q.intValue(11) != 0;
    }

    // The journal keeps whole seconds: a file written again in the second it was recorded in keeps
    // its size, time and inode. A time not older than the moment of recording (with a second's margin
    // for coarse file-system clocks) is therefore not proof of unchanged content.
    bool isRacyModtime(qint64 modtime)
    {
        // At second 1000, times of 999, 1000 and anything later are racy, while 998 is settled. A
        // time in the future therefore counts as racy too.
        return modtime >= QDateTime::currentSecsSinceEpoch() - 1;
    }

    // Converts paths to the form in which they are stored. Without the normalization an entry "a/"
    // would not match the stored "a", and its record would be taken for stale.
    QSet<QByteArray> utf8Set(const QSet<QString> &set)
    {
        QSet<QByteArray> result;
        result.reserve(set.size());
        for (const auto &s : set)
            result.insert(normalizedPath(s.toUtf8()));
        return result;
    }

} // namespace

// Groups the statements of one method: nests in the open transaction or is a transaction of its
// own. Unless released, everything since it began is rolled back.
class SyncJournalDb::SavePoint {
public:
    // The caller must hold _mutex and check ok() before running statements: after a failed start
    // they would not be grouped, and release() refuses.
    explicit SavePoint(SyncJournalDb *db)
        : _db(db)
    {
        // On its own it takes the write lock first, so that it waits for another writer instead of
        // failing when it moves from reading to writing.
        _ownTransaction = sqlite3_get_autocommit(_db->_db) != 0;
        // Autocommit is on exactly when no transaction is open. Inside one, BEGIN would fail, so a
        // savepoint is used and the outer transaction decides whether the changes last.
        _ok = _db->exec(_ownTransaction ? kBegin : kSavepoint);
    }
    ~SavePoint()
    {
        // A failed release leaves _released false, so it ends here in a rollback as well. For
        // example, a COMMIT that meets a busy file does not leave its transaction open for the
        // next method.
        if (_ok && !_released) {
            if (_ownTransaction) {
                _db->exec(kRollback);
            } else {
                // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the
                // RELEASE then removes it, so that it does not pile up inside the long
                // transaction.
                _db->exec(kRollbackTo);
                _db->exec(kRelease);
            }
        }
        // An error inside the group may have made SQLite roll back the outer transaction too;
        // _transaction has to follow, or later writes would be thought to belong to it.
        _db->syncTransactionState();
    }
    bool ok() const { return _ok; }
    bool release()
    {
        if (!_ok)
            return false;
        // In a nested group this keeps the changes only as part of the outer transaction, which
        // can still be rolled back. On its own it commits them.
        _released = _db->exec(_ownTransaction ? kCommit : kRelease);
        return _released;
    }

private:
    SyncJournalDb *_db;
    bool _ownTransaction = false;
    bool _ok = false;
    bool _released = false;
};

// Only stores the path. The file is created or opened by the first method that needs the database,
// so problems with it show there and not here.
SyncJournalDb::SyncJournalDb(const QString &dbFilePath)
    : _dbFile(dbFilePath)
{
}

SyncJournalDb::~SyncJournalDb()
{
    close();
}

// The name depends on user, account URL and remote path alone, so the same pairing finds its
// journal again after a restart. Changing how the key is built would give every existing setup a
// new name and so an empty journal.
QString SyncJournalDb::makeDbName(const QUrl &accountUrl, const QString &remotePath, const QString &user)
{
    QString url = accountUrl.toString();
    // Makes an account URL with and without trailing slashes lead to the same file.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    const QByteArray key = (user + QLatin1Char('@') + url + QLatin1Char(':') + remotePath).toUtf8();
    // Twelve hex digits are 48 bits of the hash: enough to tell the journals in one folder apart
    // while keeping the name short.
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(12);
    return QStringLiteral(".sync_") + QString::fromLatin1(hash) + QStringLiteral(".db");
}

// Has to run before the journal is first opened. Opening creates the file, and an existing file at
// the new path ends the migration at once. Returns true also when there is nothing to move; false
// means an old journal was found but is still at its old place.
bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    if (QFileInfo::exists(absoluteJournalPath))
        return true;

    const QString newName = QFileInfo(absoluteJournalPath).fileName();
    QStringList candidates;
    // The prefix ".sync_" has six characters, so ".sync_12ab.db" gives the candidate
    // "._sync_12ab.db". It is tried before the fixed name, and the first usable candidate decides
    // the result.
    if (newName.startsWith(QLatin1String(".sync_")))
        candidates << QStringLiteral("._sync_") + newName.mid(6);
    candidates << QStringLiteral(".trevl_journal.db");

    const QString folder = QDir(localPath).absolutePath();
    for (const QString &candidate : qAsConst(candidates)) {
        const QString oldPath = folder + QLatin1Char('/') + candidate;
        const QFileInfo oldInfo(oldPath);
        // Only a plain file directly inside the folder: a link could point anywhere.
        if (!oldInfo.exists() || oldInfo.isSymLink() || !oldInfo.isFile()
            || oldInfo.absoluteDir().absolutePath() != folder)
            continue;

        // Companions first: a database moved without its write-ahead log would lose commits.
        QStringList moved;
        bool ok = true;
        for (const char *suffix : { "-wal", "-shm", "-journal" }) {
            const QString from = oldPath + QLatin1String(suffix);
            const QFileInfo info(from);
            // A broken link does not "exist" but is still an entry in the folder. It is kept in
            // view here so that the next test refuses it.
            if (!info.exists() && !info.isSymLink())
                continue;
            // QFile::rename() does not overwrite, so a companion already lying at the new name
            // also stops the move.
            if (info.isSymLink() || !info.isFile()
                || !QFile::rename(from, absoluteJournalPath + QLatin1String(suffix))) {
                ok = false;
                break;
            }
            // Remembers which companions have moved, so that a later failure can put back exactly
            // those.
            moved << QLatin1String(suffix);
        }
        if (ok)
            ok = QFile::rename(oldPath, absoluteJournalPath);
        // A database and its log must stay under matching names, so a half-finished move is undone
        // before giving up.
        if (!ok) {
            for (const QString &suffix : qAsConst(moved))
                QFile::rename(absoluteJournalPath + suffix, oldPath + suffix);
            qCWarning(lcJournal) << "Could not move the old journal" << oldPath << "to" << absoluteJournalPath;
            return false;
        }
        qCInfo(lcJournal) << "Moved the old journal" << oldPath << "to" << absoluteJournalPath;
        return true;
    }
    return true;
}

QString SyncJournalDb::databaseFilePath() const
{
    return QFileInfo(_dbFile).absoluteFilePath();
}

// Asks the file system only. It neither opens nor creates the journal, unlike isConnected().
bool SyncJournalDb::exists()
{
    QMutexLocker locker(&_mutex);
    return QFileInfo::exists(_dbFile);
}

// Opens the journal if needed, so the answer tells whether it can be used and not whether it was
// already open.
bool SyncJournalDb::isConnected()
{
    QMutexLocker locker(&_mutex);
    return checkConnect();
}

void SyncJournalDb::close()
{
    QMutexLocker locker(&_mutex);
    if (!_db)
        return;
    // SQLite drops an open transaction when its connection closes, so whatever was written since
    // the last commit() has to be committed first. If that fails the journal is closed all the
    // same and those changes are lost.
    if (_transaction && !commitTransaction())
        qCWarning(lcJournal) << "Committing the journal on close failed:" << sqlite3_errmsg(_db);
    closeDb();
}

// Each method that touches the database goes through this first, with _mutex held. A failed open
// leaves _db null, so the next call tries again from the start.
bool SyncJournalDb::checkConnect()
{
    if (_db)
        return true;
    return openDb();
}

// Identifies the file and its state by device, inode, size and both timestamps. The stamp stays
// not valid when the file is missing or a write-ahead log lies beside it.
SyncJournalDb::FileStamp SyncJournalDb::stampOfFile() const
{
    FileStamp stamp;
    const QByteArray fileName = QFile::encodeName(_dbFile);
    struct stat st;
    if (::stat(fileName.constData(), &st) != 0)
        return stamp;
    // A write-ahead log left beside the file holds changes the file itself does not show.
    if (::access((fileName + "-wal").constData(), F_OK) == 0)
        return stamp;
    stamp.valid = true;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    stamp.mtimeSec = qint64(st.st_mtim.tv_sec);
    stamp.mtimeNsec = qint64(st.st_mtim.tv_nsec);
    // The change time is included because a program can set the modification time back after
    // writing, but not the change time in the same way.
    stamp.ctimeSec = qint64(st.st_ctim.tv_sec);
    stamp.ctimeNsec = qint64(st.st_ctim.tv_nsec);
    return stamp;
}

// The order of the steps matters: the version is read before anything may write, damage and
// missing write access are found next, and the schema is changed last. A file that cannot be used
// is therefore refused before an upgrade touches it. A failure after _db is set ends in closeDb(),
// so the object is either fully open or closed.
bool SyncJournalDb::openDb()
{
    const QByteArray fileName = QFile::encodeName(_dbFile);
    // Looked at before SQLite touches the file; the stamp kept from the last close is spent.
    const bool unchangedSinceSoundClose = stampOfFile() == _soundStamp;
    _soundStamp = FileStamp();
    _openedSoundly = false;
    sqlite3 *db = nullptr;
    // NOFOLLOW makes SQLite refuse a path that is a symbolic link.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(fileName.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        qCWarning(lcJournal) << "Cannot open the journal" << _dbFile << ":"
                             << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite usually hands out a handle even when opening fails, and it has to be closed;
        // closing a null one does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    // Set this early because countRows(), statement() and exec() below all work through _db.
    _db = db;
    _transaction = false;

    // Look at the version before anything can write to the file.
    bool ok = false;
    // An empty file reports 0 and goes through every step; 1 needs the second step only and 2
    // needs none. A failed read gives -1. A version above 2 is refused, as this code cannot know
    // what such a schema means.
    const int version = countRows("PRAGMA user_version");
    if (version < 0) {
        qCWarning(lcJournal) << "The journal" << _dbFile << "is not readable:" << sqlite3_errmsg(_db);
    } else if (version > kSchemaVersion) {
        qCWarning(lcJournal) << "journal written by a newer version" << _dbFile << version;
    } else {
        ok = true;
    }
    if (ok) {
        JournalQuery wal(statement("PRAGMA journal_mode=WAL"));
        if (!wal.next() || wal.blobValue(0).toLower() != "wal")
            qCWarning(lcJournal) << "The journal" << _dbFile << "could not be switched to WAL mode";
    }
    // In WAL mode NORMAL syncs at checkpoints instead of at every commit: a power cut may lose the
    // latest commits but does not damage the file. The small cache is set for the check below and
    // replaced right after it.
    ok = ok && exec("PRAGMA synchronous=NORMAL") && exec("PRAGMA foreign_keys=OFF") && exec(kScanCacheSize);
    if (ok && !unchangedSinceSoundClose) {
        // A damaged file is refused as a whole rather than failing in the middle of a run. The
        // check reads the whole file, so a file nothing touched since this journal closed it
        // soundly is not read again: the journal is closed at the end of every run and opened
        // again right after, and for a large tree the check cost as much as a run that found
        // nothing to do.
        ++_integrityChecks;
        // Answers with a single row "ok", or with the first problem found; the 1 stops the check
        // there.
        JournalQuery check(statement("PRAGMA quick_check(1)"));
        if (!check.next() || check.blobValue(0) != "ok") {
            qCWarning(lcJournal) << "The journal" << _dbFile << "is damaged:" << check.blobValue(0)
                                 << sqlite3_errmsg(_db);
            ok = false;
        }
    }
    ok = ok && exec(kNormalCacheSize);
    // A journal that can be read but not written would let a run transfer files and then lose
    // every record of them: it is refused here, before any run starts.
    ok = ok && checkWritable();
    ok = ok && createOrUpgradeSchema(version);
    if (!ok) {
        closeDb();
        return false;
    }
    // The base line for closeDb(): if the failure counter still has this value when the journal is
    // closed, no query failed in between and the next opening may skip the check.
    _openedSoundly = true;
    _failuresAtOpen = s_journalQueryFailures.load(std::memory_order_relaxed);
    return true;
}

// Tries to take the write lock and gives it back at once, changing nothing. It must be called
// outside a transaction, since BEGIN would fail inside one.
bool SyncJournalDb::checkWritable()
{
    if (sqlite3_db_readonly(_db, "main") == 1) {
        qCWarning(lcJournal) << "The journal" << _dbFile << "is read-only";
        return false;
    }
    // Taking the write lock also needs the companion files to be writable. A lock held elsewhere
    // is not waited for: it shows the file is in use, not that we may not write it.
    sqlite3_busy_timeout(_db, 0);
    // Run directly and not through exec(), which yields only a bool: the result code is needed to
    // tell a busy file from one that cannot be written.
    const int rc = sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(_db, 5000);
    if (rc == SQLITE_OK) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return true;
    }
    // Extended codes are switched on in openDb(), so the low byte holds the basic code.
    // SQLITE_BUSY_RECOVERY, for example, is 261, and 261 & 0xff is 5, which is SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_BUSY) {
        qCInfo(lcJournal) << "The journal" << _dbFile << "is busy; its write access is not checked";
        return true;
    }
    qCWarning(lcJournal) << "The journal" << _dbFile << "cannot be written:" << sqlite3_errmsg(_db);
    return false;
}

// Runs the missing steps and writes the new version in one transaction, so that a crash or error
// leaves the old schema with its old number.
bool SyncJournalDb::createOrUpgradeSchema(int fromVersion)
{
    // The usual case at opening: no write lock is taken when there is nothing to upgrade.
    if (fromVersion == kSchemaVersion)
        return true;
    if (!exec(kBegin))
        return false;
    // Another process may have upgraded the file since we looked.
    int version = countRows("PRAGMA user_version");
    // The version read under the lock counts from here on. If another process has finished the
    // upgrade the loop runs zero times; if it went past our version, we give up.
    bool ok = version >= 0 && version <= kSchemaVersion;
    // The index is the version a step starts from: version 0 runs entries 0 and 1, version 1 runs
    // entry 1 only.
    for (; ok && version < kSchemaVersion; ++version) {
        char *err = nullptr;
        // A step may hold several statements. sqlite3_exec() runs them all, while statement()
        // would prepare just the first.
        if (sqlite3_exec(_db, kSchemaSteps[version], nullptr, nullptr, &err) != SQLITE_OK) {
            qCWarning(lcJournal) << "Upgrading the journal to version" << version + 1 << "failed:" << err;
            sqlite3_free(err);
            ok = false;
        }
    }
    if (ok) {
        const QByteArray pragma = "PRAGMA user_version=" + QByteArray::number(kSchemaVersion);
        ok = sqlite3_exec(_db, pragma.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok)
        ok = exec(kCommit);
    if (!ok) {
        // Covers a failed step as well as a failed commit. If SQLite has already rolled back, this
        // fails without effect, which is why its result is ignored.
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (fromVersion > 0)
        qCInfo(lcJournal) << "Upgraded the journal" << _dbFile << "from version" << fromVersion;
    return true;
}

// Does not commit; close() does that beforehand. It is also the way out of a failed openDb(),
// where _openedSoundly is still false and so no stamp is kept.
void SyncJournalDb::closeDb()
{
    // sqlite3_close() refuses to close a connection that still has prepared statements, so the
    // cached ones go first.
    for (auto *stmt : qAsConst(_statements))
        sqlite3_finalize(stmt);
    _statements.clear();
    bool sound = _db && _openedSoundly && s_journalQueryFailures.load(std::memory_order_relaxed) == _failuresAtOpen;
    if (_db) {
        const int rc = sqlite3_close(_db);
        if (rc != SQLITE_OK) {
            qCWarning(lcJournal) << "Closing the journal failed:" << sqlite3_errstr(rc);
            sound = false;
        }
    }
    _db = nullptr;
    _transaction = false;
    _openedSoundly = false;
    // Taken after closing, because the last connection normally folds the write-ahead log into the
    // file and removes it. An earlier stamp would find the log still there or miss that final
    // write.
    _soundStamp = sound ? stampOfFile() : FileStamp();
}

// Returns a prepared statement owned by the cache, which stays valid until closeDb(); callers must
// not finalize it. The cache looks at the address and not the characters, so pass only texts that
// live as long as the program. One text has one statement, so two queries on the same text must
// not be in use at the same time.
sqlite3_stmt *SyncJournalDb::statement(const char *sql)
{
    if (!_db)
        return nullptr;
    auto it = _statements.constFind(sql);
    if (it != _statements.constEnd())
        return it.value();
    sqlite3_stmt *stmt = nullptr;
    // The flag tells SQLite that the statement will be kept for long, so that it picks its memory
    // accordingly.
    if (sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        qCWarning(lcJournal) << "Preparing a journal statement failed:" << sqlite3_errmsg(_db) << sql;
        sqlite3_finalize(stmt);
        return nullptr;
    }
    _statements.insert(sql, stmt);
    return stmt;
}

// For statements without parameters whose rows are of no interest.
bool SyncJournalDb::exec(const char *sql)
{
    JournalQuery q(statement(sql));
    return q.exec();
}

// Starts the long transaction, in contrast to the short ones of SavePoint, which leave
// _transaction untouched. Calling it again while one is open does nothing.
bool SyncJournalDb::beginTransaction()
{
    if (_transaction)
        return true;
    _transaction = exec(kBegin);
    return _transaction;
}

bool SyncJournalDb::commitTransaction()
{
    if (!_transaction)
        return true;
    const bool ok = exec(kCommit);
    // After a failed COMMIT two states are possible. If the file was busy the transaction is still
    // open, _transaction stays true and a later commit can try again. If SQLite rolled back, the
    // flag is cleared here.
    syncTransactionState();
    if (ok)
        _transaction = false;
    return ok;
}

// SQLite rolls back on its own after some errors (disk full, I/O); then no transaction is open.
void SyncJournalDb::syncTransactionState()
{
    if (_db && _transaction && sqlite3_get_autocommit(_db))
        _transaction = false;
}

// Returns the first column of the first row as a number, or -1 when there is no row to read.
// Besides counts it serves for the schema version and for the EXISTS query.
int SyncJournalDb::countRows(const char *sql)
{
    JournalQuery q(statement(sql));
    if (!q.next())
        return -1;
    return q.intValue(0);
}

// Ends the running transaction and, with startTrans, opens the next one, so that many small writes
// share one commit. While no long transaction is open, each write outside a SavePoint is committed
// by itself. The context is used for logging only.
bool SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    qCDebug(lcJournal) << "Commit:" << context;
    // With no connection there is nothing to commit, and opening the file just to find that out
    // would be wasted.
    if (!_db && !startTrans)
        return true;
    if (!checkConnect())
        return false;
    bool ok = commitTransaction();
    if (!ok)
        qCWarning(lcJournal) << "Committing the journal failed:" << sqlite3_errmsg(_db) << context;
    // Tried even after a failed commit. If the old transaction is still open, beginTransaction()
    // simply goes on with it, and the result still reports the failure.
    if (startTrans && !beginTransaction()) {
        qCWarning(lcJournal) << "Starting a journal transaction failed:" << sqlite3_errmsg(_db);
        ok = false;
    }
    return ok;
}

// Drops the result of commit(), so a failure shows up in the log only.
void SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    commit(context, true);
}

bool SyncJournalDb::getFileRecord(const QString &filename, SyncJournalFileRecord *rec)
{
    return getFileRecord(filename.toUtf8(), rec);
}

// The return value tells whether the journal could be read, not whether the record exists. For an
// unknown path the result is true with a default record, and false is left for real errors. The
// root has no record and is answered without opening the database.
bool SyncJournalDb::getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    *rec = SyncJournalFileRecord();
    const QByteArray path = normalizedPath(filename);
    if (path.isEmpty())
        return true;
    if (!checkConnect())
        return false;
    JournalQuery q(statement(kSelectFileRecord));
    q.bindBlob(1, path);
    if (q.next()) {
        fillFileRecord(q, rec);
        return true;
    }
    if (q.failed()) {
        qCWarning(lcJournal) << "Reading the record of" << path << "failed";
        return false;
    }
    return true;
}

// Tells whether the etag of a folder must not be stored as it is. With "a/b" marked, this holds
// for "a" (above it), "a/b" and "a/b/c" (below it), but not for "a/c". A marked root is the empty
// path and covers everything.
bool SyncJournalDb::etagFilterCovers(const QByteArray &path) const
{
    if (_etagFilterAll)
        return true;
    for (const auto &marked : _etagStorageFilter) {
        if (isBelowOrEqual(path, marked) || isBelowOrEqual(marked, path))
            return true;
    }
    return false;
}

// The common path of setFileRecord() and setFileRecordMetadata(). An existing row for the same
// path is overwritten, except for the checksum when keepChecksum is set and the record brings
// none.
bool SyncJournalDb::writeFileRecord(const SyncJournalFileRecord &record, bool keepChecksum)
{
    QMutexLocker locker(&_mutex);
    const QByteArray path = normalizedPath(record._path);
    if (!isSafeRelativePath(path)) {
        qCWarning(lcJournal) << "Refusing a file record with the path" << record._path;
        return false;
    }
    if (!checkConnect())
        return false;
    QByteArray etag = record._etag;
    // avoidReadFromDbOnNextSync() has already spoiled the stored etags, but a folder recorded
    // later in the same run would bring its real one back. The mark is therefore put in again at
    // each write until clearEtagStorageFilter() is called.
    if (record.isDirectory() && etagFilterCovers(path))
        etag = kInvalidEtag;

    JournalQuery q(statement(keepChecksum ? kUpsertFileRecordMetadata : kReplaceFileRecord));
    q.bindBlob(1, path);
    q.bindInt64(2, qint64(record._inode));
    q.bindInt64(3, record._modtime);
    q.bindInt64(4, record._type);
    q.bindBlob(5, etag);
    q.bindBlob(6, record._fileId);
    q.bindInt64(7, record._remotePerm.value());
    q.bindInt64(8, record._fileSize);
    q.bindInt64(9, record._serverHasIgnoredFiles ? 1 : 0);
    q.bindBlob(10, record._checksumHeader);
    q.bindBlob(11, record._e2eMangledName);
    // Judged anew at the moment of writing; the _racy field of the record passed in is not used.
    q.bindInt64(12, isRacyModtime(record._modtime) ? 1 : 0);
    const bool ok = q.exec();
    if (!ok) {
        qCWarning(lcJournal) << "Writing the record of" << path << "failed:" << sqlite3_errmsg(_db);
        // The failed write may have cost the whole long transaction, and the flag must show that
        // before the next commit().
        syncTransactionState();
    }
    return ok;
}

bool SyncJournalDb::setFileRecord(const SyncJournalFileRecord &record)
{
    return writeFileRecord(record, false);
}

bool SyncJournalDb::setFileRecordMetadata(const SyncJournalFileRecord &record)
{
    return writeFileRecord(record, true);
}

// Both deletes are one group, so a failure does not leave the children without their parent's
// record. Deleting a path that has no record succeeds.
bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const QByteArray path = normalizedPath(filename.toUtf8());
    SavePoint sp(this);
    if (!sp.ok())
        return false;
    bool ok;
    if (path.isEmpty()) {
        // The root has no record; "everything below it" is every record.
        ok = !recursively || exec(kDeleteAllFileRecords);
    } else {
        JournalQuery q(statement(kDeleteFileRecord));
        q.bindBlob(1, path);
        ok = q.exec();
        if (ok && recursively) {
            JournalQuery below(statement(kDeleteFileRecordsBelow));
            below.bindBlob(1, belowLower(path));
            below.bindBlob(2, belowUpper(path));
            ok = below.exec();
        }
    }
    // With an earlier failure release() is not reached, and the destructor of sp rolls the deletes
    // back.
    ok = ok && sp.release();
    if (!ok)
        qCWarning(lcJournal) << "Deleting the record of" << path << "failed:" << sqlite3_errmsg(_db);
    return ok;
}

// Refreshes what is known of the local file without touching etag, file id or checksum. The racy
// mark is set again from the new time, as it describes that time and not the old one.
bool SyncJournalDb::updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const QByteArray path = normalizedPath(filename.toUtf8());
    JournalQuery q(statement(kUpdateLocalMetadata));
    q.bindBlob(1, path);
    q.bindInt64(2, modtime);
    q.bindInt64(3, size);
    q.bindInt64(4, qint64(inode));
    q.bindInt64(5, isRacyModtime(modtime) ? 1 : 0);
    const bool ok = q.exec();
    if (!ok) {
        qCWarning(lcJournal) << "Updating the local metadata of" << path << "failed:" << sqlite3_errmsg(_db);
        syncTransactionState();
    }
    return ok;
}

void SyncJournalDb::clearFileTable()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect() || !exec(kDeleteAllFileRecords))
        qCWarning(lcJournal) << "Clearing the file records failed";
}

bool SyncJournalDb::hasFileRecords()
{
    QMutexLocker locker(&_mutex);
    // Not knowing counts as having some: the caller then keeps what it would otherwise skip.
    return !checkConnect() || countRows(kAnyFileRecord) != 0;
}

// On failure the result is empty and *ok is false, even if part of the rows had been read, so a
// partial list is not taken for the whole. ok must not be null.
QVector<SyncJournalFileRecord> SyncJournalDb::allFileRecords(bool *ok)
{
    QVector<SyncJournalFileRecord> result;
    // Room for all at once: growing the vector would copy every record again and again.
    *ok = forEachFileRecord([&result](const SyncJournalFileRecord &rec) { result.append(rec); },
        [&result](int count) { result.reserve(count); });
    if (!*ok)
        return {};
    return result;
}

// Calls visit once per record, in byte order of the paths, with _mutex held, so a slow visitor
// holds up other users of the journal. The reference passed is to one record reused for every row:
// a visitor that wants to keep it has to copy it. When false is returned, visit may already have
// seen some of the rows.
bool SyncJournalDb::forEachFileRecord(
    const std::function<void(const SyncJournalFileRecord &)> &visit, const std::function<void(int)> &expect)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    if (expect) {
        // Only a hint for reserving room. An empty table or a failed count skips the call, and the
        // reading goes on without it.
        const int count = countRows("SELECT COUNT(*) FROM file_record");
        if (count > 0)
            expect(count);
    }
    // Empties the page cache before the scan, so that shrinking its limit does not leave old pages
    // behind.
    sqlite3_db_release_memory(_db);
    exec(kScanCacheSize);
    bool failed = false;
    {
        // The block ends the query before the cache is set back and its memory released.
        JournalQuery q(statement(kSelectAllFileRecords));
        SyncJournalFileRecord rec;
        while (q.next()) {
            fillFileRecord(q, &rec);
            visit(rec);
        }
        failed = q.failed();
    }
    exec(kNormalCacheSize);
    if (failed) {
        qCWarning(lcJournal) << "Reading the file records failed:" << sqlite3_errmsg(_db);
        return false;
    }
    // The caller keeps the records themselves: what the cache holds of them only doubles them.
    sqlite3_db_release_memory(_db);
    return true;
}

// A missing key gives an empty value with *ok true; *ok is false only when the journal could not
// be opened or read. The caller holds _mutex.
QByteArray SyncJournalDb::infoValue(const char *key, bool *ok)
{
    *ok = false;
    if (!checkConnect())
        return {};
    JournalQuery q(statement(kSelectInfo));
    q.bindText(1, QString::fromLatin1(key));
    QByteArray value;
    if (q.next())
        value = q.blobValue(0);
    *ok = !q.failed();
    return value;
}

bool SyncJournalDb::setInfoValue(const char *key, const QByteArray &value)
{
    if (!checkConnect())
        return false;
    JournalQuery q(statement(kReplaceInfo));
    q.bindText(1, QString::fromLatin1(key));
    q.bindBlob(2, value);
    const bool ok = q.exec();
    if (!ok)
        qCWarning(lcJournal) << "Storing" << key << "failed:" << sqlite3_errmsg(_db);
    return ok;
}

// An empty value converts to 0, so 0 stands both for a root inode that was never stored and for a
// failed read.
quint64 SyncJournalDb::localRootInode()
{
    QMutexLocker locker(&_mutex);
    bool ok = false;
    return infoValue("local_root_inode", &ok).toULongLong();
}

void SyncJournalDb::setLocalRootInode(quint64 inode)
{
    QMutexLocker locker(&_mutex);
    setInfoValue("local_root_inode", QByteArray::number(inode));
}

QByteArray SyncJournalDb::dataFingerprint()
{
    QMutexLocker locker(&_mutex);
    bool ok = false;
    return infoValue("data_fingerprint", &ok);
}

void SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    QMutexLocker locker(&_mutex);
    setInfoValue("data_fingerprint", dataFingerprint);
}

void SyncJournalDb::avoidRenamesOnNextSync(const QString &path)
{
    avoidRenamesOnNextSync(path.toUtf8());
}

// Sets the inode to 0 in the record of the path and in those below it, so that the former number
// can no longer tie these records to a file found under another name. An empty path does this for
// the whole table.
void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &rawPath)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const QByteArray path = normalizedPath(rawPath);
    SavePoint sp(this);
    bool ok = sp.ok();
    if (ok && path.isEmpty()) {
        ok = exec(kClearAllInodes);
    } else if (ok) {
        JournalQuery at(statement(kClearInodeAt));
        at.bindBlob(1, path);
        ok = at.exec();
        JournalQuery below(statement(kClearInodeBelow));
        below.bindBlob(1, belowLower(path));
        below.bindBlob(2, belowUpper(path));
        // If the first update failed the second is skipped, and the group is rolled back as one.
        ok = ok && below.exec();
    }
    if (!(ok && sp.release()))
        qCWarning(lcJournal) << "Clearing the inodes below" << path << "failed:" << sqlite3_errmsg(_db);
}

void SyncJournalDb::avoidReadFromDbOnNextSync(const QString &path)
{
    avoidReadFromDbOnNextSync(path.toUtf8());
}

// Replaces the stored etags of the folders at, below and above the path with kInvalidEtag, so that
// they do not match what the server reports. The ancestors are needed because an unchanged etag
// higher up would keep the change from being looked for below it.
void SyncJournalDb::avoidReadFromDbOnNextSync(const QByteArray &rawPath)
{
    QMutexLocker locker(&_mutex);
    const QByteArray path = normalizedPath(rawPath);
    // The filter holds even when the database is not reachable now: records written later in this
    // run must still carry the mark.
    if (!_etagStorageFilter.contains(path))
        _etagStorageFilter.append(path);
    if (!checkConnect())
        return;

    SavePoint sp(this);
    bool ok = sp.ok();
    // The root has no record and no ancestors, so one statement over all folders does the work.
    if (ok && path.isEmpty()) {
        JournalQuery all(statement(kInvalidateAllDirEtags));
        all.bindBlob(1, QByteArray(kInvalidEtag));
        ok = all.exec();
    } else if (ok) {
        JournalQuery below(statement(kInvalidateDirEtagBelow));
        below.bindBlob(1, belowLower(path));
        below.bindBlob(2, belowUpper(path));
        below.bindBlob(3, QByteArray(kInvalidEtag));
        ok = below.exec();
        // The path itself and each of its ancestors.
        QByteArray current = path;
        // For "a/b/c" the rounds update "a/b/c", "a/b" and "a"; then no slash is left, current
        // becomes empty and the loop ends.
        while (ok && !current.isEmpty()) {
            JournalQuery at(statement(kInvalidateDirEtagAt));
            at.bindBlob(1, current);
            at.bindBlob(2, QByteArray(kInvalidEtag));
            ok = at.exec();
            const int slash = current.lastIndexOf('/');
            current = slash < 0 ? QByteArray() : current.left(slash);
        }
    }
    if (!(ok && sp.release()))
        qCWarning(lcJournal) << "Marking" << path << "for a new listing failed:" << sqlite3_errmsg(_db);
}

void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    // Set before connecting, for the same reason as the list in avoidReadFromDbOnNextSync():
    // folders recorded later must be marked even if the update below cannot run.
    _etagFilterAll = true;
    if (!checkConnect())
        return;
    JournalQuery all(statement(kInvalidateAllDirEtags));
    all.bindBlob(1, QByteArray(kInvalidEtag));
    if (!all.exec())
        qCWarning(lcJournal) << "Marking every folder for a new listing failed:" << sqlite3_errmsg(_db);
}

// Ends the marking for records written from now on. Etags already replaced in the database stay so
// until their records are written again.
void SyncJournalDb::clearEtagStorageFilter()
{
    QMutexLocker locker(&_mutex);
    _etagStorageFilter.clear();
    _etagFilterAll = false;
}

// An empty list with *ok true means nothing is stored for this type. Callers must look at *ok,
// since a failed read returns an empty list too.
QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QMutexLocker locker(&_mutex);
    *ok = false;
    if (!checkConnect())
        return {};
    QStringList result;
    JournalQuery q(statement(kSelectSelectiveSync));
    q.bindInt64(1, int(type));
    while (q.next())
        result.append(q.textValue(0));
    if (q.failed()) {
        qCWarning(lcJournal) << "Reading the selective sync list" << int(type) << "failed:" << sqlite3_errmsg(_db);
        return {};
    }
    *ok = true;
    return result;
}

// Replaces the whole list of one type and leaves the other types alone. Delete and inserts form
// one group, so a failure keeps the old list instead of a shortened one. An empty list simply
// removes the stored one.
void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    SavePoint sp(this);
    bool ok = sp.ok();
    if (ok) {
        JournalQuery del(statement(kDeleteSelectiveSync));
        del.bindInt64(1, int(type));
        ok = del.exec();
    }
    for (int i = 0; ok && i < list.size(); ++i) {
        JournalQuery ins(statement(kInsertSelectiveSync));
        ins.bindInt64(1, int(type));
        ins.bindInt64(2, i);
        ins.bindText(3, list.at(i));
        ok = ins.exec();
    }
    if (!(ok && sp.release()))
        qCWarning(lcJournal) << "Storing the selective sync list" << int(type) << "failed:" << sqlite3_errmsg(_db);
}

// Returns a default entry when there is none, and likewise when the journal cannot be read; only
// the log tells the two apart.
SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    QMutexLocker locker(&_mutex);
    SyncJournalErrorBlacklistRecord entry;
    const QByteArray path = normalizedPath(file.toUtf8());
    if (path.isEmpty() || !checkConnect())
        return entry;
    JournalQuery q(statement(kSelectBlacklist));
    q.bindBlob(1, path);
    if (q.next()) {
        entry._lastTryEtag = q.blobValue(0);
        entry._lastTryModtime = q.int64Value(1);
        entry._retryCount = q.intValue(2);
        entry._errorString = q.textValue(3);
        entry._lastTryTime = q.int64Value(4);
        entry._ignoreDuration = q.int64Value(5);
        entry._renameTarget = q.textValue(6);
        // Any number other than the one known special category is read as Normal, so an unexpected
        // value in the file does not become an undefined enum value.
        entry._errorCategory = q.intValue(7) == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
            ? SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
            : SyncJournalErrorBlacklistRecord::Normal;
        entry._file = QString::fromUtf8(path);
    } else if (q.failed()) {
        qCWarning(lcJournal) << "Reading the blacklist entry of" << path << "failed:" << sqlite3_errmsg(_db);
    }
    return entry;
}

// Replaces an earlier entry of the same path as a whole; the retry count is stored as given and
// not added up here.
void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item)
{
    QMutexLocker locker(&_mutex);
    if (!item.isValid()) {
        qCWarning(lcJournal) << "Not storing an invalid blacklist entry for" << item._file;
        return;
    }
    if (!checkConnect())
        return;
    const QByteArray path = normalizedPath(item._file.toUtf8());
    JournalQuery q(statement(kReplaceBlacklist));
    q.bindBlob(1, path);
    q.bindBlob(2, item._lastTryEtag);
    q.bindInt64(3, item._lastTryModtime);
    q.bindInt64(4, item._retryCount);
    q.bindText(5, item._errorString);
    q.bindInt64(6, item._lastTryTime);
    q.bindInt64(7, item._ignoreDuration);
    q.bindText(8, item._renameTarget);
    q.bindInt64(9, int(item._errorCategory));
    if (!q.exec())
        qCWarning(lcJournal) << "Storing the blacklist entry of" << path << "failed:" << sqlite3_errmsg(_db);
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    JournalQuery q(statement(kDeleteBlacklist));
    q.bindBlob(1, normalizedPath(file.toUtf8()));
    if (!q.exec())
        qCWarning(lcJournal) << "Removing the blacklist entry of" << file << "failed:" << sqlite3_errmsg(_db);
}

// Removes the entries whose paths are not in keep. An empty set therefore removes every entry.
bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const QSet<QByteArray> keepPaths = utf8Set(keep);
    const bool ok = deleteStaleRows(kSelectBlacklistPaths, kDeleteBlacklist,
        [&](JournalQuery &row) { return !keepPaths.contains(row.blobValue(0)); });
    if (!ok)
        qCWarning(lcJournal) << "Removing stale blacklist entries failed:" << sqlite3_errmsg(_db);
    return ok;
}

// Returns -1 when the journal cannot be read, so that it is not mistaken for an empty blacklist.
int SyncJournalDb::errorBlackListEntryCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    return countRows(kCountBlacklist);
}

int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    if (!exec(kDeleteAllBlacklist)) {
        qCWarning(lcJournal) << "Wiping the blacklist failed:" << sqlite3_errmsg(_db);
        return -1;
    }
    // Counts the rows of the latest change on this connection, so it must come right after the
    // delete, with the lock still held. An empty table gives 0 and a failure above gives -1.
    return sqlite3_changes(_db);
}

// _valid is set only when a row was found. A missing record and a failed read both leave it false,
// and the download then has nothing to resume from.
SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    DownloadInfo info;
    if (!checkConnect())
        return info;
    JournalQuery q(statement(kSelectDownload));
    q.bindBlob(1, normalizedPath(file.toUtf8()));
    if (q.next()) {
        info._tmpfile = q.textValue(0);
        info._etag = q.blobValue(1);
        info._errorCount = q.intValue(2);
        info._valid = true;
    } else if (q.failed()) {
        qCWarning(lcJournal) << "Reading the download record of" << file << "failed:" << sqlite3_errmsg(_db);
    }
    return info;
}

// An entry that is not valid removes the stored one. A refused temporary file name changes
// nothing, so an earlier record of the file stays.
void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const QByteArray path = normalizedPath(file.toUtf8());
    if (!i._valid) {
        JournalQuery del(statement(kDeleteDownload));
        del.bindBlob(1, path);
        if (!del.exec())
            qCWarning(lcJournal) << "Removing the download record of" << file << "failed:" << sqlite3_errmsg(_db);
        return;
    }
    // The name is later joined with the folder path and deleted: it must stay inside the folder.
    if (QDir::isAbsolutePath(i._tmpfile) || !isSafeRelativePath(i._tmpfile.toUtf8())) {
        qCWarning(lcJournal) << "Refusing the download record of" << file << "with the temporary file" << i._tmpfile;
        return;
    }
    JournalQuery q(statement(kReplaceDownload));
    q.bindBlob(1, path);
    q.bindText(2, i._tmpfile);
    q.bindBlob(3, i._etag);
    q.bindInt64(4, i._errorCount);
    if (!q.exec())
        qCWarning(lcJournal) << "Storing the download record of" << file << "failed:" << sqlite3_errmsg(_db);
}

// Fills the result while the rows are being read, before the deletes run. If these fail they are
// rolled back and the list is thrown away, so that no record stays behind pointing to a file its
// caller has deleted.
QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const QSet<QByteArray> keepPaths = utf8Set(keep);
    QVector<DownloadInfo> stale;
    const bool ok = deleteStaleRows(kSelectAllDownloads, kDeleteDownload, [&](JournalQuery &row) {
        if (keepPaths.contains(row.blobValue(0)))
            return false;
        DownloadInfo info;
        info._tmpfile = row.textValue(1);
        info._etag = row.blobValue(2);
        info._errorCount = row.intValue(3);
        info._valid = true;
        stale.append(info);
        return true;
    });
    // Callers delete the returned temporary files: only hand them out once the records are gone.
    if (!ok) {
        qCWarning(lcJournal) << "Removing stale download records failed:" << sqlite3_errmsg(_db);
        return {};
    }
    return stale;
}

int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    return countRows(kCountDownloads);
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    UploadInfo info;
    if (!checkConnect())
        return info;
    JournalQuery q(statement(kSelectUpload));
    q.bindBlob(1, normalizedPath(file.toUtf8()));
    if (q.next()) {
        info._chunk = q.intValue(0);
        // The id is unsigned 32-bit and is stored as a 64-bit integer, so 4000000000 comes back as
        // it was instead of turning negative.
        info._transferid = uint(q.int64Value(1));
        info._errorCount = q.intValue(2);
        info._size = q.int64Value(3);
        info._modtime = q.int64Value(4);
        info._contentChecksum = q.blobValue(5);
        info._valid = true;
    } else if (q.failed()) {
        qCWarning(lcJournal) << "Reading the upload record of" << file << "failed:" << sqlite3_errmsg(_db);
    }
    return info;
}

// As with downloads, an entry that is not valid deletes the record. Otherwise the whole row is
// replaced.
void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const QByteArray path = normalizedPath(file.toUtf8());
    bool ok;
    if (!i._valid) {
        JournalQuery del(statement(kDeleteUpload));
        del.bindBlob(1, path);
        ok = del.exec();
    } else {
        JournalQuery q(statement(kReplaceUpload));
        q.bindBlob(1, path);
        q.bindInt64(2, i._chunk);
        q.bindInt64(3, qint64(i._transferid));
        q.bindInt64(4, i._errorCount);
        q.bindInt64(5, i._size);
        q.bindInt64(6, i._modtime);
        q.bindBlob(7, i._contentChecksum);
        ok = q.exec();
    }
    if (!ok)
        qCWarning(lcJournal) << "Storing the upload record of" << file << "failed:" << sqlite3_errmsg(_db);
}

// Returns the transfer ids of the removed records. After a failure the records are still there and
// the list is empty, so the same ids turn up again at the next cleanup.
QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const QSet<QByteArray> keepPaths = utf8Set(keep);
    QVector<uint> ids;
    const bool ok = deleteStaleRows(kSelectAllUploads, kDeleteUpload, [&](JournalQuery &row) {
        if (keepPaths.contains(row.blobValue(0)))
            return false;
        ids.append(uint(row.int64Value(1)));
        return true;
    });
    if (!ok) {
        qCWarning(lcJournal) << "Removing stale upload records failed:" << sqlite3_errmsg(_db);
        return {};
    }
    return ids;
}

// Returns an empty list on any error, also when some rows had already been read.
QVector<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    QVector<PollInfo> result;
    JournalQuery q(statement(kSelectAllPolls));
    while (q.next()) {
        PollInfo info;
        info._file = QString::fromUtf8(q.blobValue(0));
        info._modtime = q.int64Value(1);
        info._url = q.textValue(2);
        result.append(info);
    }
    if (q.failed()) {
        qCWarning(lcJournal) << "Reading the poll records failed:" << sqlite3_errmsg(_db);
        return {};
    }
    return result;
}

// An empty URL is the sign to remove the record of this file.
void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const QByteArray path = normalizedPath(info._file.toUtf8());
    bool ok;
    if (info._url.isEmpty()) {
        JournalQuery del(statement(kDeletePoll));
        del.bindBlob(1, path);
        ok = del.exec();
    } else {
        JournalQuery q(statement(kReplacePoll));
        q.bindBlob(1, path);
        q.bindInt64(2, info._modtime);
        q.bindText(3, info._url);
        ok = q.exec();
    }
    if (!ok)
        qCWarning(lcJournal) << "Storing the poll record of" << info._file << "failed:" << sqlite3_errmsg(_db);
}

// The path in the result is the normalized key, which can differ from the argument by trailing
// slashes. It is filled in only when a record was found.
ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    ConflictRecord entry;
    const QByteArray key = normalizedPath(path);
    if (key.isEmpty() || !checkConnect())
        return entry;
    JournalQuery q(statement(kSelectConflict));
    q.bindBlob(1, key);
    if (q.next()) {
        entry.path = key;
        entry.baseFileId = q.blobValue(0);
        entry.baseModtime = q.int64Value(1);
        entry.baseEtag = q.blobValue(2);
    } else if (q.failed()) {
        qCWarning(lcJournal) << "Reading the conflict record of" << key << "failed:" << sqlite3_errmsg(_db);
    }
    return entry;
}

void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    const QByteArray key = normalizedPath(record.path);
    if (key.isEmpty()) {
        qCWarning(lcJournal) << "Not storing a conflict record without a path";
        return;
    }
    if (!checkConnect())
        return;
    JournalQuery q(statement(kReplaceConflict));
    q.bindBlob(1, key);
    q.bindBlob(2, record.baseFileId);
    q.bindInt64(3, record.baseModtime);
    q.bindBlob(4, record.baseEtag);
    if (!q.exec())
        qCWarning(lcJournal) << "Storing the conflict record of" << key << "failed:" << sqlite3_errmsg(_db);
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    JournalQuery q(statement(kDeleteConflict));
    q.bindBlob(1, normalizedPath(path));
    if (!q.exec())
        qCWarning(lcJournal) << "Removing the conflict record of" << path << "failed:" << sqlite3_errmsg(_db);
}

// Gives the stored, normalized paths, which can be passed straight to conflictRecord() or
// deleteConflictRecord().
QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    QByteArrayList result;
    JournalQuery q(statement(kSelectConflictPaths));
    while (q.next())
        result.append(q.blobValue(0));
    if (q.failed()) {
        qCWarning(lcJournal) << "Reading the conflict records failed:" << sqlite3_errmsg(_db);
        return {};
    }
    return result;
}

// Only turns the set into a PathSet; the lock is taken by the method it calls.
bool SyncJournalDb::postSyncCleanup(const QSet<QString> &filepathsToKeep, const QSet<QString> &prefixesToKeep)
{
    PathSet keep;
    for (const QString &path : filepathsToKeep)
        keep.insert(path);
    return postSyncCleanupKeeping(keep, prefixesToKeep);
}

// Removes the records of paths that are neither in keep nor at or below one of the prefixes. With
// both sets empty every file record is removed, so callers must pass what a complete run has seen.
// A failure rolls back all removals.
bool SyncJournalDb::postSyncCleanupKeeping(const PathSet &keep, const QSet<QString> &prefixesToKeep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const QSet<QByteArray> prefixes = utf8Set(prefixesToKeep);
    // The root as a prefix covers everything: nothing is removed.
    if (prefixes.contains(QByteArray()))
        return true;

    int removed = 0;
    const bool ok = deleteStaleRows(kSelectAllFileRecordPaths, kDeleteFileRecord, [&](JournalQuery &row) {
        const QByteArray path = row.blobValue(0);
        if (keep.contains(path))
            return false;
        // The path itself, then each ancestor.
        for (int end = path.size(); end > 0; end = path.lastIndexOf('/', end - 1)) {
            // For "a/b/c" the ends are 5, 3 and 1, which tests "a/b/c", "a/b" and "a". Cutting at
            // slashes means a prefix "a/b" protects "a/b/c" but not "a/bc", and the cost depends
            // on the depth of the path rather than on the number of prefixes.
            if (prefixes.contains(path.left(end)))
                return false;
        }
        ++removed;
        return true;
    });
    if (!ok)
        qCWarning(lcJournal) << "Cleaning the file records failed:" << sqlite3_errmsg(_db);
    else if (removed > 0)
        qCInfo(lcJournal) << "Removed" << removed << "file records of paths no longer seen";
    return ok;
}

// Asks isStale once for each row of the select, then deletes the chosen ones by path, all in one
// group. Column 0 of the select must be the path, and the delete must take it as its first
// parameter. The callbacks may collect data from the row, but their callers must drop it when
// false is returned.
bool SyncJournalDb::deleteStaleRows(
    const char *selectSql, const char *deleteSql, const std::function<bool(JournalQuery &)> &isStale)
{
    SavePoint sp(this);
    bool ok = sp.ok();
    QByteArrayList stale;
    if (ok) {
        // The paths are gathered first and deleted once the select is done, because changing a
        // table while a query walks through it leaves open which rows the query still sees.
        JournalQuery q(statement(selectSql));
        while (q.next()) {
            if (isStale(q))
                stale.append(q.blobValue(0));
        }
        // A read that broke off has seen only part of the table; nothing is deleted then.
        ok = !q.failed();
    }
    for (int i = 0; ok && i < stale.size(); ++i) {
        JournalQuery del(statement(deleteSql));
        del.bindBlob(1, stale.at(i));
        ok = del.exec();
    }
    return ok && sp.release();
}

}
