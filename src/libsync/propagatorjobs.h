#pragma once

#include "obrisksynclib.h"
#include "propagateitemjob.h"

#include <QLoggingCategory>
#include <QString>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateLocalRemove) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcPropagateLocalMkdir) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcPropagateLocalRename)

    // The path under which the journal holds the item's record: the one it had before the engine
    // moved it below a renamed folder.
    OBRISKSYNC_EXPORT QString journalPathOf(const SyncFileItem &item);

/**
 * Removes a local file or folder tree (or moves it to the trash) and drops its journal records.
 * When part of a tree cannot be removed, the journal keeps exactly the records of what is still
 * on disk.
 */
class OBRISKSYNC_EXPORT PropagateLocalRemove : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    // Removes the folder at the item path + relative with everything in it.
    bool removeRecursively(const QString &relative);

public slots:
    void start() override;

private:
    QString _error;
    bool _moveToTrash = false;
};

// Creates a local folder and writes its journal record.
class OBRISKSYNC_EXPORT PropagateLocalMkdir : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    // A regular file where the folder goes is deleted first (a type change).
    void setDeleteExistingFile(bool enabled) { _deleteExistingFile = enabled; }

public slots:
    void start() override;

private:
    bool _deleteExistingFile = false;
};

// Renames a local file or folder and moves its journal record to the new path.
class OBRISKSYNC_EXPORT PropagateLocalRename : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    ParallelismMode parallelism() override { return _item->isDirectory() ? WaitBeforeNext : Concurrent; }

public slots:
    void start() override;
};

}
