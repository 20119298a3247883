#include "folderstatusdelegate.h"

#include "folderstatusmodel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDesktopWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>

// The icons live in the program's static library; they are linked in only when asked for.
static void initFolderStatusResources()
{
    Q_INIT_RESOURCE(folderstatus);
}

namespace Brelo {

namespace {

    struct RootFonts {
        explicit RootFonts(const QFont &base)
            : header(base)
            , sub(base)
            , error(base)
            , progress(base)
        {
            header.setWeight(QFont::Bold);
            if (base.pointSizeF() > 0) {
                header.setPointSizeF(base.pointSizeF() + 2);
                if (base.pointSizeF() > 2)
                    progress.setPointSizeF(base.pointSizeF() - 2);
            }
        }
        QFont header;
        QFont sub;
        QFont error;
        QFont progress;
    };

    // The spacings of a root row: header margin A and margin M, line heights S and H.
    struct RootSpacing {
        RootSpacing(const QFontMetrics &subFm, const QFontMetrics &headerFm)
            : S(subFm.height())
            , H(headerFm.height())
            , A(H / 2)
            , M(S / 4)
        {
        }
        int S, H, A, M;
    };

    QStyle *appStyle()
    {
        return QApplication::style();
    }

    QSize addButtonSize(const QStyleOptionButton &base)
    {
        QStyleOptionButton opt = base;
        opt.text = FolderStatusDelegate::addFolderText();
        const QFontMetrics fm(QApplication::font("QPushButton"));
        return appStyle()
            ->sizeFromContents(QStyle::CT_PushButton, &opt, fm.size(Qt::TextSingleLine, opt.text))
            .expandedTo(QApplication::globalStrut());
    }

    // A widget's font is measured at its screen's resolution, a bare QFont() at a default one; the
    // static rectangles measure the default font as the rows of a view on the primary screen are.
    QFontMetrics widgetMetrics(const QFont &font)
    {
        return QFontMetrics(font, QApplication::desktop());
    }

    int defaultRootHeight()
    {
        const RootFonts fonts { QFont() };
        return FolderStatusDelegate::rootFolderHeightWithoutErrors(
            widgetMetrics(fonts.sub), widgetMetrics(fonts.header));
    }

    QPalette::ColorGroup colorGroup(QStyle::State state)
    {
        if (!(state & QStyle::State_Enabled))
            return QPalette::Disabled;
        if (!(state & QStyle::State_Active))
            return QPalette::Inactive;
        return QPalette::Active;
    }

} // namespace

FolderStatusDelegate::FolderStatusDelegate()
    : QStyledItemDelegate()
{
    initFolderStatusResources();
    _iconMore = QIcon(QStringLiteral(":/client/resources/more.svg"));
}

QString FolderStatusDelegate::addFolderText()
{
    return tr("Add Folder Sync Connection");
}

int FolderStatusDelegate::rootFolderHeightWithoutErrors(const QFontMetrics &fm, const QFontMetrics &aliasFm)
{
    const RootSpacing sp(fm, aliasFm);
    return sp.A + sp.H + sp.M + sp.S + sp.M + sp.S + sp.M;
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    const FolderStatusModel::ItemKind kind = model ? model->classify(index) : FolderStatusModel::SubFolderItem;
    if (kind == FolderStatusModel::AddButtonItem) {
        QStyleOptionButton opt;
        static_cast<QStyleOption &>(opt) = option;
        const RootFonts fonts(option.font);
        QSize size = addButtonSize(opt);
        size.rheight() += QFontMetrics(fonts.header).height();
        return size;
    }
    if (kind != FolderStatusModel::RootFolderItem)
        return QStyledItemDelegate::sizeHint(option, index);

    const RootFonts fonts(option.font);
    const QFontMetrics subFm(fonts.sub);
    const RootSpacing sp(subFm, QFontMetrics(fonts.header));
    int h = rootFolderHeightWithoutErrors(subFm, QFontMetrics(fonts.header));
    for (int role : { int(ConflictTextsRole), int(ErrorTextsRole) }) {
        const int count = index.data(role).toStringList().size();
        if (count > 0)
            h += 3 * sp.M + count * sp.S;
    }
    return QSize(0, h);
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool isAddButton = index.data(AddButtonRole).toBool();
    QStyleOptionViewItem baseOption = option;
    if (isAddButton)
        baseOption.showDecorationSelected = false;
    QStyledItemDelegate::paint(painter, baseOption, index);

    QStyle *style = appStyle();
    if (isAddButton) {
        QStyleOptionButton opt;
        static_cast<QStyleOption &>(opt) = option;
        const bool pressedHere = (option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver)
            && index == _pressedIndex;
        opt.state |= pressedHere ? QStyle::State_Sunken : QStyle::State_Raised;
        opt.text = addFolderText();
        opt.rect = addButtonRect(option.rect, option.direction);
        painter->save();
        painter->setFont(QApplication::font("QPushButton"));
        style->drawControl(QStyle::CE_PushButton, &opt, painter, option.widget);
        painter->restore();
        return;
    }

    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    if (!model || model->classify(index) != FolderStatusModel::RootFolderItem)
        return;

    painter->save();
    const RootFonts fonts(option.font);
    const QFontMetrics subFm(fonts.sub);
    const QFontMetrics headerFm(fonts.header);
    const RootSpacing sp(subFm, headerFm);
    const QRect R = option.rect;
    const auto mirrored = [&](const QRect &r) { return QStyle::visualRect(option.direction, R, r); };

    // Vertical positions first: the icon's height, and so the text's left edge, follow from them.
    QRect headerRect, syncRect, pathRect;
    headerRect.setTop(R.top() + sp.A);
    headerRect.setBottom(headerRect.top() + sp.H);
    syncRect.setTop(headerRect.bottom() + sp.M);
    syncRect.setBottom(syncRect.top() + sp.S);
    pathRect.setTop(syncRect.bottom() + sp.M);
    pathRect.setBottom(pathRect.top() + sp.S);

    QRect iconRect;
    iconRect.setLeft(R.left() + sp.A);
    iconRect.setTop(R.top() + sp.A);
    iconRect.setBottom(pathRect.bottom());
    const int side = iconRect.bottom() - iconRect.top() + 1;
    iconRect.setRight(iconRect.left() + side - 1);

    const int N = iconRect.right() + sp.A;
    for (QRect *r : { &headerRect, &syncRect, &pathRect }) {
        r->setLeft(N);
        r->setRight(R.right() - sp.A);
    }
    const QRect optionsRect = optionsButtonRect(R, option.direction);

    const QIcon::Mode iconMode = index.data(AccountConnectedRole).toBool() ? QIcon::Normal : QIcon::Disabled;
    const QIcon statusIcon = qvariant_cast<QIcon>(index.data(StatusIconRole));
    painter->drawPixmap(
        QPoint(mirrored(iconRect).left(), iconRect.top()), statusIcon.pixmap(side, side, iconMode, QIcon::Off));

    if (index.data(WarningCountRole).toInt() > 0 && index.data(SyncRunningRole).toBool()) {
        const QIcon warnIcon(QStringLiteral(":/client/resources/warning"));
        const QRect warnRect(iconRect.left(), iconRect.bottom() - 17, 16, 16);
        painter->drawPixmap(mirrored(warnRect).topLeft(), warnIcon.pixmap(16, 16, iconMode, QIcon::Off));
    }

    QPalette palette = option.palette;
    if (style->inherits("QWindowsVistaStyle")) {
        palette.setColor(QPalette::HighlightedText, palette.color(QPalette::Active, QPalette::Text));
        palette.setColor(QPalette::Highlight, palette.base().color().darker(108));
    }
    const QPalette::ColorGroup cg = colorGroup(option.state);
    const QColor textColor = (option.state & QStyle::State_Selected) ? palette.color(cg, QPalette::HighlightedText)
                                                                     : palette.color(cg, QPalette::Text);
    painter->setPen(textColor);

    const QString header = index.data(HeaderTextRole).toString();
    painter->setFont(fonts.header);
    painter->drawText(
        mirrored(headerRect), Qt::AlignLeft, headerFm.elidedText(header, Qt::ElideRight, headerRect.width()));

    const QString overallText = index.data(OverallTextRole).toString();
    const bool showProgress = !overallText.isEmpty() || !index.data(ItemTextRole).toString().isEmpty();
    if (!showProgress) {
        painter->setFont(fonts.sub);
        const QString syncTime
            = QLocale::system().toString(index.data(SyncTimeRole).toDateTime().toLocalTime(), QLocale::ShortFormat);
        const QString syncText = tr("Synchronized with local folder (%1)").arg(syncTime);
        painter->drawText(
            mirrored(syncRect), Qt::AlignLeft, subFm.elidedText(syncText, Qt::ElideRight, syncRect.width()));
        painter->drawText(mirrored(pathRect), Qt::AlignLeft,
            subFm.elidedText(index.data(LocalPathRole).toString(), Qt::ElideMiddle, pathRect.width()));
    }

    int y = iconRect.bottom() + sp.M;
    const auto drawBox = [&](const QStringList &texts, const QColor &fill) {
        QRect box;
        box.setLeft(iconRect.left());
        box.setTop(y);
        box.setRight(R.right() - sp.M);
        box.setHeight(texts.size() * sp.S + 2 * sp.M);

        painter->save();
        painter->setBrush(fill);
        painter->setPen(QColor(0xaa, 0xaa, 0xaa));
        painter->drawRoundedRect(mirrored(box), 4, 4, Qt::AbsoluteSize);
        painter->setPen(Qt::white);
        painter->setFont(fonts.error);
        QRect line(box.left() + sp.M, box.top() + sp.M, box.width() - 2 * sp.M, sp.S);
        for (const QString &text : texts) {
            // The end of a message says most; keep it visible.
            painter->drawText(mirrored(line), Qt::AlignLeft, subFm.elidedText(text, Qt::ElideLeft, line.width()));
            line.translate(0, sp.S);
        }
        painter->restore();
        y = box.bottom() + sp.M;
    };
    const QStringList conflicts = index.data(ConflictTextsRole).toStringList();
    if (!conflicts.isEmpty())
        drawBox(conflicts, QColor(0xba, 0xba, 0x4d));
    const QStringList errors = index.data(ErrorTextsRole).toStringList();
    if (!errors.isEmpty())
        drawBox(errors, QColor(0xbb, 0x4d, 0x4d));

    if (showProgress) {
        const int T = subFm.boundingRect(tr("File")).height();
        QRect barRect;
        barRect.setLeft(N);
        barRect.setTop(syncRect.top());
        barRect.setHeight(7);
        barRect.setWidth((R.right() - sp.A - optionsRect.width() - N) - 2 * sp.M);

        painter->save();
        QStyleOptionProgressBar bar;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = index.data(OverallPercentRole).toInt();
        bar.orientation = Qt::Horizontal;
        bar.rect = mirrored(barRect);
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter);

        const QRect textRect(barRect.left(), barRect.bottom() + sp.M, barRect.width(), T);
        painter->setFont(fonts.progress);
        painter->setPen(textColor);
        painter->drawText(mirrored(textRect), Qt::AlignLeft | Qt::AlignVCenter, overallText);
        painter->restore();
    }
    painter->restore();

    QStyleOptionToolButton btnOpt;
    btnOpt.state = option.state;
    btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    btnOpt.state |= QStyle::State_Raised;
    btnOpt.arrowType = Qt::NoArrow;
    btnOpt.subControls = QStyle::SC_ToolButton;
    btnOpt.rect = optionsRect;
    btnOpt.icon = _iconMore;
    const int e = style->pixelMetric(QStyle::PM_ButtonIconSize);
    btnOpt.iconSize = QSize(e, e);
    style->drawComplexControl(QStyle::CC_ToolButton, &btnOpt, painter);
}

bool FolderStatusDelegate::editorEvent(
    QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            const auto *me = static_cast<QMouseEvent *>(event);
            const QModelIndex pressed = me->buttons() ? view->indexAt(me->localPos().toPoint()) : QModelIndex();
            if (pressed != QModelIndex(_pressedIndex)) {
                _pressedIndex = pressed;
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _pressedIndex = QModelIndex();
        break;
    default:
        break;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

QRect FolderStatusDelegate::addButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QSize size = addButtonSize(QStyleOptionButton());
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::optionsButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const int h0 = defaultRootHeight();
    QStyle *style = appStyle();
    const int e = style->pixelMetric(QStyle::PM_ButtonIconSize);
    QStyleOptionToolButton opt;
    opt.rect = QRect(0, 0, e, e);
    const QSize size
        = style->sizeFromContents(QStyle::CT_ToolButton, &opt, QSize(e, e)).expandedTo(QApplication::globalStrut());
    int s = style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    if (s < 0) // the style decides per pair of controls
        s = style->layoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType, Qt::Horizontal);
    const QRect r(QPoint(within.right() - size.width() - s, within.top() + h0 / 2 - size.height() / 2), size);
    within.setHeight(h0);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::errorsListRect(QRect within)
{
    within.setTop(within.top() + defaultRootHeight());
    return within;
}

}
