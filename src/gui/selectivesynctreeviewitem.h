#pragma once

#include <QTreeWidgetItem>

namespace Brelo {

// A folder of the selective-sync tree; sorting by the size column compares bytes, not texts.
class SelectiveSyncTreeViewItem : public QTreeWidgetItem {
public:
    explicit SelectiveSyncTreeViewItem(int type = QTreeWidgetItem::Type);
    SelectiveSyncTreeViewItem(const QStringList &strings, int type = QTreeWidgetItem::Type);
    explicit SelectiveSyncTreeViewItem(QTreeWidget *view, int type = QTreeWidgetItem::Type);
    explicit SelectiveSyncTreeViewItem(QTreeWidgetItem *parent, int type = QTreeWidgetItem::Type);

private:
    bool operator<(const QTreeWidgetItem &other) const override;
};

} // namespace Brelo
