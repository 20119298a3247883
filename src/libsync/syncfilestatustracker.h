#pragma once

#include "obrisksynclib.h"
#include "syncfileitem.h"
#include "syncfilestatus.h"

#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcStatusTracker)

    class SyncEngine;

/**
 * Derives the file-manager status of every path of one sync folder from the journal, the
 * current run and the last run's problems, and announces each change. GUI thread only.
 */
class OBRISKSYNC_EXPORT SyncFileStatusTracker : public QObject {
    Q_OBJECT
public:
    explicit SyncFileStatusTracker(SyncEngine *syncEngine);

    // relativePath has no leading or trailing "/"; "" is the folder itself.
    SyncFileStatus fileStatus(const QString &relativePath);

    enum SharedFlag {
        UnknownShared = 0,
        KnownUnshared = 1,
        KnownShared = 2,
    };
    enum PathKnownFlag {
        NewPath = 0,
        KnownPath = 1,
    };

    // Case-insensitive where the file system ignores case, exact elsewhere, so that on Linux a
    // problem of "A" never shows on "a".
    struct OBRISKSYNC_EXPORT PathComparator {
        Qt::CaseSensitivity _cs = Qt::CaseSensitive;
        bool operator()(const QString &lhs, const QString &rhs) const { return lhs.compare(rhs, _cs) < 0; }
    };
    typedef std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator> ProblemsMap;

public slots:
    void slotPathTouched(const QString &fileName);

signals:
    void fileStatusChanged(const QString &systemFileName, Brelo::SyncFileStatus fileStatus);

private slots:
    void slotAboutToPropagate(Brelo::SyncFileItemVector &items);
    void slotItemCompleted(const Brelo::SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    static SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap);
    Qt::CaseSensitivity caseSensitivity() const { return _syncProblems.key_comp()._cs; }
    SyncFileStatus resolveSyncAndErrorStatus(
        const QString &relativePath, SharedFlag sharedFlag, PathKnownFlag isPathKnown = KnownPath);

    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag);
    // Announces a path whose count left or reached 0; false for the root, which has no parent.
    bool emitCountChange(const QString &relativePath, SharedFlag sharedFlag, QString *parent);

    QString getSystemDestination(const QString &relativePath);
    void invalidateParentPaths(const QString &path);

    SyncEngine *_syncEngine;
    // Keys compare like PathComparator; the dirty paths and the counts compare exactly.
    ProblemsMap _syncProblems;
    QSet<QString> _dirtyPaths;
    // Propagating items at or below each path; a path whose count is 0 is not held.
    QHash<QString, int> _syncCount;
};

}
