#pragma once

#include <QTreeView>

namespace Brelo {

// The folder list's tree view: of the add-folder row only the button itself can be hit.
class FolderStatusView : public QTreeView {
    Q_OBJECT
public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
};

}
