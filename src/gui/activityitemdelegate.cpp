/*
 * Lays out and paints the rows of the activity list and turns clicks on their buttons into
 * signals. buttonsFor() computes the button rectangles from the row's rectangle, font and type;
 * paint() and editorEvent() both use it, so the clickable areas match what is drawn. The sizes are
 * static and shared by all delegates: icon height and margin are computed once, while paint()
 * rewrites the button widths and spacing for its row before it shortens the texts to fit.
 */
#include "activityitemdelegate.h"

#include "activitydata.h"
#include "activitylistmodel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>

namespace Brelo {

// For the icon height and the margin, 0 means not computed yet; once set, they stay for the life
// of the process.
int ActivityItemDelegate::_iconHeight = 0;
int ActivityItemDelegate::_margin = 0;
int ActivityItemDelegate::_primaryButtonWidth = 0;
int ActivityItemDelegate::_secondaryButtonWidth = 0;
int ActivityItemDelegate::_spaceBetweenButtons = 0;
int ActivityItemDelegate::_buttonHeight = 0;
int ActivityItemDelegate::_timeWidth = 0;
const QString ActivityItemDelegate::_remote_share = QStringLiteral("remote_share");
const QString ActivityItemDelegate::_call = QStringLiteral("call");

namespace {
    Activity::Type rowType(const QModelIndex &index)
    {
        const QVariant v = index.data(ActivityListModel::RowTypeRole);
        // A row without a type counts as a server activity, which has no buttons and ignores
        // clicks.
        return v.isValid() ? v.value<Activity::Type>() : Activity::ServerActivity;
    }
}

ActivityItemDelegate::ActivityItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

int ActivityItemDelegate::iconHeight()
{
    if (_iconHeight == 0) {
        QStyleOptionViewItem option;
        const int h = option.fontMetrics.height();
        // Eight fifths of the font height: 15 pixels give 24.
        _iconHeight = qRound(h / 5.0 * 8);
    }
    return _iconHeight;
}

int ActivityItemDelegate::rowHeight()
{
    if (_margin == 0) {
        QStyleOptionViewItem option;
        _margin = option.fontMetrics.height() / 2;
    }
    // With a font height of 15, the margin is 7 after integer division, and the row is 24 + 5 * 7
    // = 59 pixels high.
    return iconHeight() + 5 * _margin;
}

QSize ActivityItemDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(0, rowHeight());
}

// Rectangles a row type does not use stay empty. An empty QRect contains no point, so
// editorEvent() can test both buttons without looking at the type.
ActivityItemDelegate::Buttons ActivityItemDelegate::buttonsFor(
    const QStyleOptionViewItem &option, const QModelIndex &index)
{
    Buttons b;
    const QRect r = option.rect;
    const int h = option.fontMetrics.height();
    const int m = int(h / 2.5);
    // QRect::bottom() is top + height - 1, hence the + 1; a row of 59 pixels gives 29.
    const int bh = (r.bottom() - r.top() + 1) / 2;
    const Activity::Type type = rowType(index);
    const QString kind = index.data(ActivityListModel::ObjectKindRole).toString();

    // A QRect built from two points includes both corners. With a font height of 15 and a row of
    // 59, m is 6 and bh is 29, so the button is 30 pixels wide, 16 high and ends 6 pixels from the
    // right edge.
    const QRect secondary(QPoint(r.right() - m - bh, r.top() + 2 * m), QPoint(r.right() - m, r.top() + 2 * m + 15));
    switch (type) {
    case Activity::ServerNotification:
        b.secondaryIcon = QIcon(index.data(ActivityListModel::LinkListRole).toList().size() > 1
                ? QStringLiteral(":/client/resources/more.svg")
                : QStringLiteral(":/client/resources/close.svg"));
        b.primaryText = kind == _remote_share ? tr("Accept") : kind == _call ? tr("Join") : tr("More information");
        break;
    case Activity::SyncError:
        b.secondaryIcon = QIcon(QStringLiteral(":/client/resources/folder.svg"));
        b.primaryText = tr("Open Browser");
        break;
    case Activity::SyncFileEntry:
        b.secondaryIcon = QIcon(QStringLiteral(":/client/resources/folder.svg"));
        b.secondary = secondary;
        return b;
    case Activity::ServerActivity:
        return b;
    }
    b.secondary = secondary;
    const int textWidth = option.fontMetrics.horizontalAdvance(b.primaryText);
    // Grows to the left with its translated text: the width is the text plus 5 * m + 1, so a text
    // of 60 pixels with m = 6 gives 91.
    b.primary = QRect(
        QPoint(secondary.left() - 6 * m - textWidth, r.top() + m), QPoint(secondary.left() - m, r.top() + m + bh - 1));
    return b;
}

void ActivityItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();

    const QRect r = option.rect;
    const QFontMetrics fm = option.fontMetrics;
    const int h = fm.height();
    // The width of the icon column, not of the icon, which is drawn at 16 pixels. A font height of
    // 15 gives 26: the icon starts at 8 and ends at 24, and the text begins at 32.
    const int iconSize = qRound(h * 0.25 * 7);
    const int m = int(h / 2.5);
    const int iconTop = qRound((r.bottom() - r.top() - 15) / 3.0);

    const Activity::Type type = rowType(index);
    const QIcon icon = index.data(ActivityListModel::IconRole).value<QIcon>();
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    const QString message = index.data(ActivityListModel::MessageTextRole).toString();
    const QString timeText = tr("%1").arg(index.data(ActivityListModel::DateTextRole).toString());
    const bool online = index.data(ActivityListModel::AccountOnlineRole).toBool();

    const int subjectWidth = fm.horizontalAdvance(subject);
    const int messageWidth = fm.horizontalAdvance(message);
    const int timeWidth = fm.horizontalAdvance(timeText);

    const int textLeft = r.left() + iconSize + m;
    const QRect subjectRect(textLeft, r.top() + m + 2, subjectWidth + m + 1, h);
    // Without a subject the message moves up to the first line. The time takes the third line only
    // when both texts exist, and otherwise the second.
    const QRect messageRect(
        textLeft, subject.isEmpty() ? r.top() + m + 2 : r.top() + m + h, messageWidth + m + 101, h + 1);
    const QRect timeRect(textLeft,
        (!subject.isEmpty() && !message.isEmpty()) ? r.top() + m + 2 + 2 * h : r.top() + m + h, timeWidth + m + 101,
        h + 1);

    const Buttons buttons = buttonsFor(option, index);
    QStyleOptionButton primary;
    primary.rect = buttons.primary;
    primary.text = buttons.primaryText;
    primary.features |= QStyleOptionButton::DefaultButton;
    primary.state |= QStyle::State_Raised | QStyle::State_Enabled;
    QStyleOptionButton secondary;
    secondary.rect = buttons.secondary;
    secondary.icon = buttons.secondaryIcon;
    secondary.iconSize = QSize(16, 16);
    secondary.features |= QStyleOptionButton::Flat;
    secondary.state |= QStyle::State_Enabled;

    // Must run before elideWidth is computed. Every case sets both widths and the spacing, so no
    // value from the row painted before is left in the shared fields.
    switch (type) {
    case Activity::ServerNotification:
    case Activity::SyncError:
        _buttonHeight = (r.bottom() - r.top() + 1) / 2;
        _primaryButtonWidth = buttons.primary.width();
        _secondaryButtonWidth = buttons.secondary.width();
        _spaceBetweenButtons = buttons.secondary.left() - buttons.primary.right();
        break;
    case Activity::SyncFileEntry:
        _primaryButtonWidth = 0;
        _secondaryButtonWidth = buttons.secondary.width();
        _spaceBetweenButtons = m;
        break;
    case Activity::ServerActivity:
        _spaceBetweenButtons = 4 * m;
        _primaryButtonWidth = 0;
        _secondaryButtonWidth = 0;
        break;
    }

    painter->drawPixmap(
        QPoint(r.left() + iconSize / 3, r.top() + iconTop), icon.pixmap(QSize(16, 16), QIcon::Normal, QIcon::Off));

    QPalette palette = option.palette;
    // Rows of an offline account are greyed by switching the colour group, which the pen below
    // reads back.
    if (!online)
        palette.setCurrentColorGroup(QPalette::Disabled);
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(selected ? palette.color(palette.currentColorGroup(), QPalette::HighlightedText)
                             : palette.color(palette.currentColorGroup(), QPalette::Text));

    // The room left of the buttons. In a row 400 pixels wide with m = 6, an icon column of 26,
    // buttons of 91 and 30 and a gap of 6, this is 399 - 26 + 8 - 36 - 91 - 30 - 6 = 218.
    const int elideWidth = r.right() - r.left() - iconSize + iconSize / 3 - 6 * m - _primaryButtonWidth
        - _secondaryButtonWidth - _spaceBetweenButtons;
    const QTextOption textOption;
    painter->drawText(subjectRect, fm.elidedText(subject, Qt::ElideRight, elideWidth), textOption);

    QStyle *style = QApplication::style();
    if (type == Activity::ServerNotification || type == Activity::SyncError) {
        style->drawControl(QStyle::CE_PushButton, &primary, painter);
        style->drawControl(QStyle::CE_PushButton, &secondary, painter);
    } else if (type == Activity::SyncFileEntry) {
        style->drawControl(QStyle::CE_PushButton, &secondary, painter);
    }

    if (!message.isEmpty())
        painter->drawText(messageRect, fm.elidedText(message, Qt::ElideRight, elideWidth), textOption);

    // The time uses the disabled colours even when the account is online, which sets it apart from
    // subject and message.
    painter->setPen(selected ? palette.color(QPalette::Disabled, QPalette::HighlightedText)
                             : palette.color(QPalette::Disabled, QPalette::Text));
    painter->drawText(timeRect, fm.elidedText(timeText, Qt::ElideRight, elideWidth), textOption);
    painter->restore();
}

bool ActivityItemDelegate::editorEvent(
    QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    // Reacts to the release only, so that one click sends one signal.
    if (event->type() == QEvent::MouseButtonRelease && rowType(index) != Activity::ServerActivity) {
        const QPoint pos = static_cast<QMouseEvent *>(event)->pos();
        const Buttons buttons = buttonsFor(option, index);
        if (buttons.primary.contains(pos))
            emit primaryButtonClickedOnItemView(index);
        else if (buttons.secondary.contains(pos))
            emit secondaryButtonClickedOnItemView(index);
    }
    // The base class gets the event in any case, also after a button has been hit.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

}
