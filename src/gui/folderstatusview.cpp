/*
 * Narrows the add-folder row to its button in both hit testing and item geometry; other rows keep
 * the QTreeView results.
 */
#include "folderstatusview.h"

#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"

namespace Brelo {

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{
}

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    // This is the override below, so a point beside the button yields an invalid index.
    if (index.data(AddButtonRole).toBool() && !visualRect(index).contains(point))
        return QModelIndex();
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    const QRect rect = QTreeView::visualRect(index);
    if (index.data(AddButtonRole).toBool())
        return FolderStatusDelegate::addButtonRect(rect, layoutDirection());
    return rect;
}

}
