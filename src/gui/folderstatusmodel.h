#pragma once

#include "remotepermissions.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMap>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>

class QNetworkReply;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcFolderStatus)

class AccountState;
class Folder;
class LsColJob;
class ProgressInfo;

// Data roles of the folder list, shared by the model, its delegate and the account page.
enum FolderStatusRole {
    SubFolderFileIdRole = Qt::UserRole + 1,
    AliasRole = Qt::UserRole + 100,
    HeaderTextRole,
    LocalPathRole,
    RemotePathRole,
    ConflictTextsRole,
    ErrorTextsRole,
    SyncPausedRole,
    StatusIconRole,
    AccountConnectedRole,
    OverallPercentRole,
    OverallTextRole,
    ItemTextRole,
    WarningCountRole,
    SyncRunningRole,
    SyncTimeRole,
    AddButtonRole,
};

/**
 * The folder list of one account page: a root row per sync folder of the account with its state
 * and progress, the add-folder row, and below each root the remote subfolders, listed when a row
 * is expanded, with tristate check boxes that become the folder's selective-sync lists on Apply.
 *
 * Nodes live by value inside their parent's vector; an index points at its PARENT node, so any
 * insertion or removal of rows is announced before the vector changes, and running listings hold
 * persistent indexes only.
 */
class FolderStatusModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum ItemKind { RootFolderItem, SubFolderItem, AddButtonItem, LabelItem };

    struct SubFolderInfo {
        struct Progress {
            bool isNull() const { return _itemText.isEmpty() && _overallText.isEmpty() && _warningCount == 0; }
            void reset();

            QString _itemText;
            QString _overallText;
            int _warningCount = 0;
            int _overallPercent = 0;
            // Items already counted as warnings in this run: the engine reports an item again with
            // later progress reports, and it must count once.
            QSet<QString> _warnedItems;
        };

        Folder *_folder = nullptr;
        QString _name;
        QString _path;
        QVector<int> _pathIndex;
        QVector<SubFolderInfo> _subs;
        qint64 _size = 0;
        bool _isMounted = false;
        bool _listed = false;
        QPointer<LsColJob> _fetchingJob;
        bool _listingFailed = false;
        QString _errorText;
        bool _showsFetchingLabel = false;
        bool _undecided = false;
        QByteArray _fileId;
        Qt::CheckState _checkState = Qt::Checked;
        Progress _progress;
        RemotePermissions _permissions;
        QString _owner;

        // A label row (fetching or error) replaces the children.
        bool hasLabel() const { return _listingFailed || _showsFetchingLabel; }
        // Forgets the listing: running job, label row or children (announced to model views).
        void resetSubs(FolderStatusModel *model, QModelIndex index);
    };

    explicit FolderStatusModel(QObject *parent = nullptr);
    ~FolderStatusModel() override;

    // Rebuilds every row for that account; null empties the model.
    void setAccountState(const AccountState *accountState);
    const AccountState *accountState() const;

    QModelIndex index(int row, int column = 0, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    void fetchMore(const QModelIndex &parent) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    ItemKind classify(const QModelIndex &index) const;
    SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    // Depth-first search below info (the root nodes when null).
    SubFolderInfo *infoForFileId(const QByteArray &fileId, SubFolderInfo *info = nullptr) const;
    // path is relative to the folder's remote root, without a leading "/"; empty: the root row.
    QModelIndex indexForPath(Folder *f, const QString &path) const;

    // The black list the check boxes below root mean; unlisted parts keep their oldBlackList entries.
    QStringList createBlackList(const SubFolderInfo *root, const QStringList &oldBlackList) const;

    // Check boxes were changed since the last rebuild.
    bool isDirty() const { return _dirty; }

    // Shortens when the fetching label is looked at and how old a listing must be to get it.
    static void setFetchLabelTimingForTesting(std::chrono::milliseconds checkAfter, std::chrono::milliseconds minAge);

signals:
    void dirtyChanged();
    // Asks the view to expand a row.
    void suggestExpand(const QModelIndex &index);

public slots:
    void slotUpdateFolderState(Brelo::Folder *folder);
    void slotApplySelectiveSync();
    void resetFolders();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void slotSetProgress(const Brelo::ProgressInfo &progress);

private slots:
    void slotUpdateDirectories(const QStringList &list, const QMap<QString, RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void slotGatherPermissions(const QString &name, const QMap<QString, QString> &properties);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotFolderSyncStateChange(Brelo::Folder *folder);
    void slotFolderScheduleQueueChanged();
    void slotNewBigFolder();
    void slotShowFetchProgress();

private:
    QModelIndex indexForRoot(int row) const { return index(row, 0); }
    int rootRowOf(const Folder *folder) const;
    // Removes the label row or the children of the node, announced to views.
    void removeChildRows(SubFolderInfo *info, const QModelIndex &index);
    bool applyOneFolder(SubFolderInfo &root);
    bool syncAllUndecidedOf(SubFolderInfo &root);
    void computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi);

    QVector<SubFolderInfo> _folders;
    // The page may outlive its account for a moment (the account is deleted at once, the page
    // later): a queued view request must then see no account, not a freed one.
    QPointer<const AccountState> _accountState;
    bool _dirty = false;
    QMap<QPersistentModelIndex, QElapsedTimer> _fetchStartTimes;
};

}
