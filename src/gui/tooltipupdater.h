#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QVector>

class QTreeView;

namespace Brelo {

// Keeps an open tool tip of a tree view current while the model changes the text under the
// mouse (live sync progress, say). Follows the model the view has at construction.
class ToolTipUpdater : public QObject {
    Q_OBJECT
public:
    explicit ToolTipUpdater(QTreeView *treeView);

protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

private slots:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);

private:
    QTreeView *_treeView;
    QPoint _toolTipPos;
    bool _hasToolTipPos = false;
};

}
