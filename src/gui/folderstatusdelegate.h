#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class QFontMetrics;

namespace Brelo {

/**
 * Paints the rows of the folder list: the large root folder rows (status icon, header, sync line
 * or progress bar, local path, conflict and error boxes, options button) and the add-folder
 * button. The static rectangles let the account page hit-test clicks the way rows were painted.
 */
class FolderStatusDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    FolderStatusDelegate();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    static QString addFolderText();
    // Height of a root row without message boxes.
    static int rootFolderHeightWithoutErrors(const QFontMetrics &fm, const QFontMetrics &aliasFm);
    static QRect addButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect optionsButtonRect(QRect within, Qt::LayoutDirection direction);
    // The part of a root row below its text lines: the conflict and error boxes.
    static QRect errorsListRect(QRect within);

private:
    QIcon _iconMore;
    // The row the mouse button is held on, for the sunken look of the add button.
    QPersistentModelIndex _pressedIndex;
};

}
