#include "tooltipupdater.h"

#include <QCursor>
#include <QHelpEvent>
#include <QToolTip>
#include <QTreeView>

namespace Brelo {

ToolTipUpdater::ToolTipUpdater(QTreeView *treeView)
    : QObject(treeView)
    , _treeView(treeView)
{
    if (_treeView->model())
        connect(_treeView->model(), &QAbstractItemModel::dataChanged, this, &ToolTipUpdater::dataChanged);
    _treeView->viewport()->installEventFilter(this);
}

bool ToolTipUpdater::eventFilter(QObject * /*obj*/, QEvent *ev)
{
    if (ev->type() == QEvent::ToolTip) {
        auto helpEvent = static_cast<QHelpEvent *>(ev);
        _toolTipPos = helpEvent->globalPos();
        _hasToolTipPos = true;
    }
    return false;
}

void ToolTipUpdater::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    if (!QToolTip::isVisible() || !roles.contains(Qt::ToolTipRole) || !_hasToolTipPos)
        return;

    // indexAt takes viewport coordinates: mapped into the view itself, a header or frame would
    // shift the point onto the row below.
    const QModelIndex index = _treeView->indexAt(_treeView->viewport()->mapFromGlobal(QCursor::pos()));
    if (topLeft == bottomRight && index != topLeft)
        return;

    QToolTip::showText(_toolTipPos, _treeView->model()->data(index, Qt::ToolTipRole).toString());
}

}
