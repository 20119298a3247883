#include "selectivesyncwidget.h"

#include "configfile.h"
#include "faldraconstants.h"
#include "folderman.h"
#include "lscoljob.h"
#include "selectivesynctreeviewitem.h"
#include "theme.h"
#include "utility.h"

#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace Brelo {

Q_LOGGING_CATEGORY(lcSelectiveSync, "pellarin.gui.selectivesync", QtInfoMsg)

namespace {
    const char generationProperty[] = "velk_generation";
    const int mountedRole = Qt::UserRole;
    const int mountedColumn = 2;

    // As the folder manager sees hidden files; without one (a setup run before it exists), as
    // its default does.
    bool ignoreHiddenFiles()
    {
        return FolderMan::instance() ? FolderMan::instance()->ignoreHiddenFiles() : true;
    }

    // A listed path below the listing's prefix; a folder may be named like the prefix, so only a
    // leading prefix is cut, never a later occurrence.
    QString withoutPrefix(const QString &path, const QString &prefix)
    {
        return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
    }
}

SelectiveSyncWidget::SelectiveSyncWidget(AccountPtr account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
    , _folderTree(new QTreeWidget(this))
{
    _loading = new QLabel(tr("Loading ..."), _folderTree);

    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto header = new QLabel(this);
    header->setText(tr("Deselect remote folders you do not wish to synchronize."));
    header->setWordWrap(true);
    layout->addWidget(header);

    layout->addWidget(_folderTree);

    connect(_folderTree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_folderTree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);
    _folderTree->setSortingEnabled(true);
    _folderTree->sortByColumn(0, Qt::AscendingOrder);
    _folderTree->setColumnCount(2);
    _folderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _folderTree->header()->setStretchLastSection(true);
    _folderTree->headerItem()->setText(0, tr("Name"));
    _folderTree->headerItem()->setText(1, tr("Size"));

    ConfigFile::setupDefaultExcludeFilePaths(_excludedFiles);
    _excludedFiles.reloadExcludeFiles();
}

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

void SelectiveSyncWidget::startListing(const QString &path, bool withErrorHandler)
{
    auto job = new LsColJob(_account, path, this);
    job->setProperties({ "resourcetype", QByteArray(kPrivateDavNamespace) + ":size" });
    job->setProperty(generationProperty, _generation);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    if (withErrorHandler)
        connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    job->start();
}

bool SelectiveSyncWidget::isCurrentListing() const
{
    const QObject *job = sender();
    return !job || job->property(generationProperty).toInt() == _generation;
}

void SelectiveSyncWidget::refreshFolders()
{
    ++_generation;
    startListing(_folderPath, true);
    _folderTree->clear();
    _loading->show();
    _loading->move(10, _folderTree->header()->height() + 10);
}

void SelectiveSyncWidget::setFolderInfo(
    const QString &folderPath, const QString &rootName, const QStringList &oldBlackList)
{
    _folderPath = folderPath;
    if (_folderPath.startsWith(QLatin1Char('/')))
        _folderPath = _folderPath.mid(1);
    _rootName = rootName;
    _oldBlackList = oldBlackList;
    refreshFolders();
}

QString SelectiveSyncWidget::listingPrefix() const
{
    QString prefix = _account->davUrl().path(QUrl::FullyDecoded);
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    prefix += _folderPath;
    if (!_folderPath.isEmpty())
        prefix += QLatin1Char('/');
    return prefix;
}

static QTreeWidgetItem *findFirstChild(QTreeWidgetItem *parent, const QString &text)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem *child = parent->child(i);
        if (child->text(0) == text)
            return child;
    }
    return nullptr;
}

void SelectiveSyncWidget::recursiveInsert(
    QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size)
{
    QFileIconProvider prov;
    const QIcon folderIcon = prov.icon(QFileIconProvider::Folder);
    if (pathTrail.isEmpty()) {
        QString ownPath = path;
        if (ownPath.endsWith(QLatin1Char('/')))
            ownPath.chop(1);
        parent->setToolTip(0, ownPath);
        parent->setData(0, Qt::UserRole, ownPath);
        return;
    }

    auto item = static_cast<SelectiveSyncTreeViewItem *>(findFirstChild(parent, pathTrail.first()));
    if (!item) {
        item = new SelectiveSyncTreeViewItem(parent);
        if (parent->checkState(0) == Qt::Checked || parent->checkState(0) == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            for (const QString &str : qAsConst(_oldBlackList)) {
                if (str == path || str == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                } else if (str.startsWith(path)) {
                    item->setCheckState(0, Qt::PartiallyChecked);
                }
            }
        } else if (parent->checkState(0) == Qt::Unchecked) {
            item->setCheckState(0, Qt::Unchecked);
        }
        item->setIcon(0, folderIcon);
        item->setText(0, pathTrail.first());
        if (size >= 0) {
            item->setText(1, Utility::octetsToString(size));
            item->setData(1, Qt::UserRole, size);
        }

        const RemotePermissions permissions = _mapPermissions.value(listingPrefix() + path);
        if (permissions.hasPermission(RemotePermissions::IsMounted)) {
            // A mounted folder is not synced through the parent's choice.
            item->setFlags(Qt::NoItemFlags);
            item->setCheckState(0, Qt::Unchecked);
            item->setData(mountedColumn, mountedRole, 1);
            // Its folders above no longer sync everything below them; the propagation is off
            // while inserting, so they are marked here.
            for (QTreeWidgetItem *p = parent; p && p->checkState(0) == Qt::Checked; p = p->parent())
                p->setCheckState(0, Qt::PartiallyChecked);
        } else {
            item->setData(mountedColumn, mountedRole, 0);
        }
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }

    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path, size);
}

void SelectiveSyncWidget::slotUpdateDirectories(
    QStringList list, const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    if (!isCurrentListing()) {
        qCInfo(lcSelectiveSync) << "Dropped a listing of an earlier folder";
        return;
    }
    _mapPermissions = mapPermissions;
    _mapOwners = mapOwners;

    auto job = qobject_cast<LsColJob *>(sender());
    const QScopedValueRollback<bool> isInserting(_inserting, true);

    auto root = static_cast<SelectiveSyncTreeViewItem *>(_folderTree->topLevelItem(0));

    const QString pathToRemove = listingPrefix();
    const bool ignoreHidden = ignoreHiddenFiles();

    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const QString &path) { return _excludedFiles.isExcluded(path, pathToRemove, ignoreHidden); }),
        list.end());

    if (_oldBlackList == QStringList(QStringLiteral("/"))) {
        _oldBlackList.clear();
        for (QString path : qAsConst(list)) {
            path = withoutPrefix(path, pathToRemove);
            if (path.isEmpty())
                continue;
            _oldBlackList.append(path);
        }
    }

    if (!root && list.size() <= 1) {
        _loading->setText(tr("No subfolders currently on the server."));
        _loading->resize(_loading->sizeHint());
        return;
    }
    _loading->hide();

    if (!root) {
        root = new SelectiveSyncTreeViewItem(_folderTree);
        root->setText(0, _rootName);
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setData(0, Qt::UserRole, QString());
        root->setCheckState(0, Qt::Checked);
        const qint64 size = job ? job->_folderInfos.value(pathToRemove).size : -1;
        if (size >= 0) {
            root->setText(1, Utility::octetsToString(size));
            root->setData(1, Qt::UserRole, size);
        }
    }

    Utility::sortFilenames(list);
    for (const QString &path : qAsConst(list)) {
        QString relativePath = path;
        relativePath = withoutPrefix(relativePath, pathToRemove);
        const bool directlyBelow = relativePath.split(QLatin1Char('/')).size() == 2;
        const RemotePermissions permissions = _mapPermissions.value(path);
        if (permissions.hasPermission(RemotePermissions::IsShared)
            && _mapOwners.value(path) == QLatin1String("admin")) {
            if (directlyBelow)
                _oldBlackList.append(relativePath);
        } else if (permissions.hasPermission(RemotePermissions::IsMounted)) {
            if (directlyBelow)
                _oldBlackList.append(relativePath);
        }
    }

    for (QString path : qAsConst(list)) {
        const qint64 size = job ? job->_folderInfos.value(path).size : -1;
        path = withoutPrefix(path, pathToRemove);
        QStringList paths = path.split(QLatin1Char('/'));
        if (paths.last().isEmpty())
            paths.removeLast();
        if (paths.isEmpty())
            continue;
        if (!path.endsWith(QLatin1Char('/')))
            path.append(QLatin1Char('/'));
        recursiveInsert(root, paths, path, size);
    }

    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->checkState(0) != Qt::Checked) {
            root->setCheckState(0, Qt::PartiallyChecked);
            break;
        }
    }

    root->setExpanded(true);
}

void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *reply)
{
    if (!isCurrentListing())
        return;
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError)
        _loading->setText(tr("No subfolders currently on the server."));
    else
        _loading->setText(tr("An error occurred while loading the list of sub folders."));
    _loading->resize(_loading->sizeHint());
}

void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = item->data(0, Qt::UserRole).toString();
    if (dir.isEmpty())
        return;
    QString prefix;
    if (!_folderPath.isEmpty())
        prefix = _folderPath + QLatin1Char('/');
    startListing(prefix + dir, false);
}

void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int col)
{
    if (col != 0 || _inserting)
        return;

    if (item->checkState(0) == Qt::Checked) {
        qCDebug(lcSelectiveSync) << "state = Checked";
        QTreeWidgetItem *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::Checked) {
            bool hasUnchecked = false;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(0) != Qt::Checked) {
                    hasUnchecked = true;
                    break;
                }
            }
            if (!hasUnchecked)
                parent->setCheckState(0, Qt::Checked);
            else if (parent->checkState(0) == Qt::Unchecked)
                parent->setCheckState(0, Qt::PartiallyChecked);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            QTreeWidgetItem *child = item->child(i);
            if (child->checkState(0) != Qt::Checked) {
                child->setCheckState(0, Qt::Checked);
                if (child->data(mountedColumn, mountedRole).toInt() == 1)
                    child->setCheckState(0, Qt::Unchecked);
            }
        }
    }

    if (item->checkState(0) == Qt::Unchecked) {
        qCDebug(lcSelectiveSync) << "state = Unchecked";
        QTreeWidgetItem *parent = item->parent();
        if (parent && parent->checkState(0) == Qt::Checked)
            parent->setCheckState(0, Qt::PartiallyChecked);

        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked)
                item->child(i)->setCheckState(0, Qt::Unchecked);
        }

        // The root is never left unchecked.
        if (!parent)
            item->setCheckState(0, Qt::PartiallyChecked);
    }

    if (item->checkState(0) == Qt::PartiallyChecked) {
        qCDebug(lcSelectiveSync) << "state = PartiallyChecked";
        QTreeWidgetItem *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::PartiallyChecked)
            parent->setCheckState(0, Qt::PartiallyChecked);
    }
}

QStringList SelectiveSyncWidget::createBlackList(QTreeWidgetItem *root) const
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return {};

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return { root->data(0, Qt::UserRole).toString() + QLatin1Char('/') };
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i)
            result += createBlackList(root->child(i));
    } else {
        // Never listed: keep what the old list says below it.
        const QString path = root->data(0, Qt::UserRole).toString();
        for (const QString &it : _oldBlackList) {
            if (it.startsWith(path))
                result += it;
        }
    }
    return result;
}

QStringList SelectiveSyncWidget::oldBlackList() const
{
    return _oldBlackList;
}

qint64 SelectiveSyncWidget::estimatedSize(QTreeWidgetItem *root)
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return -1;

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return root->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }

    qint64 result = 0;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i) {
            const qint64 r = estimatedSize(root->child(i));
            if (r < 0)
                return r;
            result += r;
        }
    } else {
        return -1;
    }
    return result;
}

} // namespace Brelo
