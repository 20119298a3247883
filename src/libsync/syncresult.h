#pragma once

#include "obrisksynclib.h"
#include "syncfileitem.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace Brelo {

/**
 * The outcome of one sync folder's current or last run: status, when it was set, error texts,
 * and what the run changed on the local disk.
 */
class OBRISKSYNC_EXPORT SyncResult {
public:
    enum Status {
        Undefined = 0,
        NotYetStarted,
        SyncPrepare,
        SyncRunning,
        AbortRequested,
        Success,
        SuccessWithIgnored,
        Error,
        SetupError,
        Paused
    };

    SyncResult();

    void reset();

    Status status() const;
    // Also stamps the sync time with the current UTC time, even when the status is unchanged.
    void setStatus(Status status);
    QString statusString() const;
    QDateTime syncTime() const;

    void setFolder(const QString &folder);
    QString folder() const;

    void appendErrorString(const QString &error);
    QString errorString() const;
    QStringList errorStrings() const;
    void clearErrors();

    // Folds one completed item into the flags and counters. The counts describe what changed on
    // the local disk: uploads are never counted as new, removed, updated or renamed.
    void processCompletedItem(const SyncFileItemPtr &item);

    bool foundFilesNotSynced() const { return _foundFilesNotSynced; }
    bool folderStructureWasChanged() const { return _folderStructureWasChanged; }

    int numNewItems() const { return _numNewItems; }
    int numRemovedItems() const { return _numRemovedItems; }
    int numUpdatedItems() const { return _numUpdatedItems; }
    int numRenamedItems() const { return _numRenamedItems; }
    int numNewConflictItems() const { return _numNewConflictItems; }
    int numOldConflictItems() const { return _numOldConflictItems; }
    // The owning folder raises this when the server side reports more conflicts than the run made.
    void setNumOldConflictItems(int n) { _numOldConflictItems = n; }
    int numErrorItems() const { return _numErrorItems; }
    int numLockedItems() const { return _numLockedItems; }

    const SyncFileItemPtr &firstItemNew() const { return _firstItemNew; }
    const SyncFileItemPtr &firstItemDeleted() const { return _firstItemDeleted; }
    const SyncFileItemPtr &firstItemUpdated() const { return _firstItemUpdated; }
    const SyncFileItemPtr &firstItemRenamed() const { return _firstItemRenamed; }
    const SyncFileItemPtr &firstNewConflictItem() const { return _firstNewConflictItem; }
    const SyncFileItemPtr &firstItemError() const { return _firstItemError; }
    const SyncFileItemPtr &firstItemLocked() const { return _firstItemLocked; }

private:
    Status _status = Undefined;
    QDateTime _syncTime;
    QString _folder;
    QStringList _errors;
    bool _foundFilesNotSynced = false;
    bool _folderStructureWasChanged = false;

    int _numNewItems = 0;
    int _numRemovedItems = 0;
    int _numUpdatedItems = 0;
    int _numRenamedItems = 0;
    int _numNewConflictItems = 0;
    int _numOldConflictItems = 0;
    int _numErrorItems = 0;
    int _numLockedItems = 0;

    SyncFileItemPtr _firstItemNew;
    SyncFileItemPtr _firstItemDeleted;
    SyncFileItemPtr _firstItemUpdated;
    SyncFileItemPtr _firstItemRenamed;
    SyncFileItemPtr _firstNewConflictItem;
    SyncFileItemPtr _firstItemError;
    SyncFileItemPtr _firstItemLocked;
};

} // namespace Brelo
