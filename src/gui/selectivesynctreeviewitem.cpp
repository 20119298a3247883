#include "selectivesynctreeviewitem.h"

namespace Brelo {

SelectiveSyncTreeViewItem::SelectiveSyncTreeViewItem(int type)
    : QTreeWidgetItem(type)
{
}

SelectiveSyncTreeViewItem::SelectiveSyncTreeViewItem(const QStringList &strings, int type)
    : QTreeWidgetItem(strings, type)
{
}

SelectiveSyncTreeViewItem::SelectiveSyncTreeViewItem(QTreeWidget *view, int type)
    : QTreeWidgetItem(view, type)
{
}

SelectiveSyncTreeViewItem::SelectiveSyncTreeViewItem(QTreeWidgetItem *parent, int type)
    : QTreeWidgetItem(parent, type)
{
}

bool SelectiveSyncTreeViewItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 1)
        return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
    return QTreeWidgetItem::operator<(other);
}

} // namespace Brelo
