#pragma once

#include "account.h"
#include "excludedfiles.h"
#include "remotepermissions.h"

#include <QMap>
#include <QStringList>
#include <QWidget>

class QLabel;
class QNetworkReply;
class QTreeWidget;
class QTreeWidgetItem;

namespace Brelo {

/**
 * Lets the user choose the remote sub-folders of one folder to synchronise: a tree with tristate
 * check boxes and sizes, listed from the server as folders are expanded, turned into a black list
 * and a size estimate. It writes nothing itself.
 */
class SelectiveSyncWidget : public QWidget {
    Q_OBJECT
public:
    explicit SelectiveSyncWidget(AccountPtr account, QWidget *parent = nullptr);

    // The black list the check states mean, below item (the root when null).
    QStringList createBlackList(QTreeWidgetItem *root = nullptr) const;
    // The starting black list plus what listings added to it.
    QStringList oldBlackList() const;

    // Bytes the current choice synchronises, -1 when that cannot be told.
    qint64 estimatedSize(QTreeWidgetItem *root = nullptr);

    // folderPath is relative to the WebDAV root; a leading "/" is dropped.
    void setFolderInfo(
        const QString &folderPath, const QString &rootName, const QStringList &oldBlackList = QStringList());

    QSize sizeHint() const override;

    QTreeWidget *folderTree() const { return _folderTree; }
    QLabel *loadingLabel() const { return _loading; }

private slots:
    void slotUpdateDirectories(QStringList list, const QMap<QString, Brelo::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotItemChanged(QTreeWidgetItem *item, int column);
    void slotLscolFinishedWithError(QNetworkReply *reply);

private:
    void refreshFolders();
    void startListing(const QString &path, bool withErrorHandler);
    bool isCurrentListing() const;
    QString listingPrefix() const;
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size);

    AccountPtr _account;
    QString _folderPath;
    QString _rootName;
    QStringList _oldBlackList;
    bool _inserting = false;
    // Raised by every refresh: listings of an earlier one are dropped when they arrive late.
    int _generation = 0;

    QLabel *_loading;
    QTreeWidget *_folderTree;
    ExcludedFiles _excludedFiles;
    QMap<QString, RemotePermissions> _mapPermissions;
    QMap<QString, QString> _mapOwners;
};

} // namespace Brelo
