#include "mousecursorchanger.h"

#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"

#include <QCursor>
#include <QEvent>

namespace Brelo {

MouseCursorChanger::MouseCursorChanger(FolderStatusView *view, FolderStatusModel *model, QObject *parent)
    : QObject(parent)
    , _folderList(view)
    , _model(model)
{
}

bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::HoverMove) {
        Qt::CursorShape shape = Qt::ArrowCursor;
        const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
        const QModelIndex index = _folderList->indexAt(pos);
        if (_model->classify(index) == FolderStatusModel::RootFolderItem) {
            const QRect row = _folderList->visualRect(index);
            if (FolderStatusDelegate::errorsListRect(row).contains(pos)
                || FolderStatusDelegate::optionsButtonRect(row, _folderList->layoutDirection()).contains(pos))
                shape = Qt::PointingHandCursor;
        }
        _folderList->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Brelo
