#pragma once

#include <QObject>

namespace Brelo {

class FolderStatusModel;
class FolderStatusView;

// Shows a pointing hand over the parts of a folder row that react to a click: its options
// button and its error list.
class MouseCursorChanger : public QObject {
    Q_OBJECT
public:
    MouseCursorChanger(FolderStatusView *view, FolderStatusModel *model, QObject *parent);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FolderStatusView *_folderList;
    FolderStatusModel *_model;
};

} // namespace Brelo
