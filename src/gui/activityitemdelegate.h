#pragma once

#include <QIcon>
#include <QRect>
#include <QStyledItemDelegate>

namespace Brelo {

/**
 * Paints one activity row (icon, subject, message and time, and the row type's buttons) and turns
 * a mouse release on a button into primaryButtonClickedOnItemView or
 * secondaryButtonClickedOnItemView. Painting and hit testing share one geometry, computed for the
 * row that is clicked.
 */
class ActivityItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ActivityItemDelegate(QObject *parent = nullptr);

    static int iconHeight();
    static int rowHeight();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    // Where a row's buttons are painted; an empty rectangle for a button the row does not have.
    struct Buttons {
        QRect primary;
        QRect secondary;
        QString primaryText;
        QIcon secondaryIcon;
    };
    static Buttons buttonsFor(const QStyleOptionViewItem &option, const QModelIndex &index);

signals:
    void primaryButtonClickedOnItemView(const QModelIndex &index);
    void secondaryButtonClickedOnItemView(const QModelIndex &index);

private:
    // The widths of the row painted last, for the text elision of that row.
    static int _iconHeight;
    static int _margin;
    static int _primaryButtonWidth;
    static int _secondaryButtonWidth;
    static int _spaceBetweenButtons;
    static int _buttonHeight;
    static int _timeWidth;
    static const QString _remote_share;
    static const QString _call;
};

}
