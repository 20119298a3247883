// The activity row delegate: which buttons each row type paints, and that a click lands on
// exactly the button painted under it, whatever row was painted last.

#include "activitydata.h"
#include "activityitemdelegate.h"
#include "activitylistmodel.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStandardItemModel>
#include <QStyleOptionButton>
#include <QtTest>

using namespace Brelo;

namespace {

// One drawn button, copied out of the style option because the option only lives as long as the
// draw call. The icon is kept as a QImage, since images compare by their pixels and QIcon has no
// comparison.
struct PaintedButton {
    QRect rect;
    QString text;
    QImage icon;
};

// Records every push button the delegate has the application style draw.
class RecordingStyle : public QProxyStyle {
public:
    QList<PaintedButton> buttons;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
        const QWidget *widget = nullptr) const override
    {
        if (element == CE_PushButton) {
            const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
            // drawControl() is const in QStyle, so the list is reached through a cast. Buttons are
            // appended in drawing order, and the tests rely on it: with two buttons the first is
            // the primary one, and the last is the secondary one.
            const_cast<RecordingStyle *>(this)->buttons.append(
                { button->rect, button->text, button->icon.pixmap(16).toImage() });
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

QImage iconImage(const QString &path)
{
    // The size has to stay equal to the one used in drawControl(), or identical icons would
    // compare as different images.
    return QIcon(path).pixmap(16).toImage();
}

// Builds a row from roles alone, without a real list model. The link labels run L0, L1, L2 and
// match none of the button texts expected below, so a label painted by mistake shows up.
QStandardItem *rowItem(Activity::Type type, const QString &kind = QString(), int links = 1)
{
    auto *item = new QStandardItem;
    item->setData(QVariant::fromValue(type), ActivityListModel::RowTypeRole);
    item->setData(kind, ActivityListModel::ObjectKindRole);
    item->setData(QStringLiteral("A subject"), ActivityListModel::SubjectRole);
    item->setData(QStringLiteral("A message"), ActivityListModel::MessageTextRole);
    item->setData(QStringLiteral("2026-12-01 10:00:00"), ActivityListModel::DateTextRole);
    item->setData(true, ActivityListModel::AccountOnlineRole);
    QVariantList list;
    for (int i = 0; i < links; ++i)
        list.append(QVariant::fromValue(ActivityLink { QStringLiteral("L%1").arg(i), QString(), "DELETE", false }));
    item->setData(list, ActivityListModel::LinkListRole);
    return item;
}

}

class TestActivityItemDelegate : public QObject {
    Q_OBJECT

    RecordingStyle *_style = nullptr;
    QStandardItemModel _model;
    ActivityItemDelegate _delegate;

    // Painting and clicking both take their geometry from here, so the two can be compared. Rows
    // are stacked from the point (10, 5), so row 2 starts at y = 5 + 2 * rowHeight(). The offset
    // exposes code that mixes up row and view coordinates.
    QStyleOptionViewItem optionFor(int row) const
    {
        QStyleOptionViewItem option;
        option.rect = QRect(10, 5 + row * ActivityItemDelegate::rowHeight(), 640, ActivityItemDelegate::rowHeight());
        option.fontMetrics = QFontMetrics(QApplication::font());
        option.font = QApplication::font();
        option.palette = QApplication::palette();
        option.state = QStyle::State_Enabled;
        return option;
    }

    QList<PaintedButton> paintRow(int row)
    {
        _style->buttons.clear();
        // Tall enough to end exactly at the bottom of the requested row, and wider than its right
        // edge at 10 + 640. The image must be declared before the painter, so that it outlives it.
        QImage image(700, 5 + (row + 1) * ActivityItemDelegate::rowHeight(), QImage::Format_ARGB32);
        QPainter painter(&image);
        _delegate.paint(&painter, optionFor(row), _model.index(row, 0));
        return _style->buttons;
    }

    // 1: primary signal, 2: secondary signal, 0: none.
    int clickAt(int row, const QPoint &pos)
    {
        // Besides the values above, -1 means that more than one signal fired or that the signal
        // carried the index of another row. No test expects -1, so either case fails.
        QSignalSpy primary(&_delegate, &ActivityItemDelegate::primaryButtonClickedOnItemView);
        QSignalSpy secondary(&_delegate, &ActivityItemDelegate::secondaryButtonClickedOnItemView);
        // The release alone is sent, with no press before it. Its position is in the same
        // coordinates as the rectangles recorded by paintRow().
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pos), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        _delegate.editorEvent(&release, &_model, optionFor(row), _model.index(row, 0));
        if (primary.count() + secondary.count() > 1)
            return -1;
        if (!primary.isEmpty())
            return primary.first().first().toModelIndex().row() == row ? 1 : -1;
        if (!secondary.isEmpty())
            return secondary.first().first().toModelIndex().row() == row ? 2 : -1;
        return 0;
    }

private slots:
    void initTestCase()
    {
        // The application takes ownership of the style, so it is not deleted here. It has to be
        // installed before the first paintRow(), which dereferences the pointer.
        _style = new RecordingStyle;
        QApplication::setStyle(_style);
        // The data tables and activityRowsIgnoreClicks() address these rows by number, so new rows
        // belong at the end.
        _model.appendRow(rowItem(Activity::ServerNotification, QString(), 1)); // 0
        _model.appendRow(rowItem(Activity::ServerNotification, QString(), 3)); // 1
        _model.appendRow(rowItem(Activity::ServerNotification, QStringLiteral("remote_share"), 3)); // 2
        _model.appendRow(rowItem(Activity::ServerNotification, QStringLiteral("call"), 2)); // 3
        _model.appendRow(rowItem(Activity::SyncError)); // 4
        _model.appendRow(rowItem(Activity::SyncFileEntry)); // 5
        _model.appendRow(rowItem(Activity::ServerActivity)); // 6
    }

    void buttonsPerRowType_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("primaryText"); // empty: no primary button
        QTest::addColumn<QString>("secondaryIcon"); // empty: no buttons at all
        QTest::newRow("notification, dismiss only") << 0 << "More information"
                                                    << ":/client/resources/close.svg";
        QTest::newRow("notification, several actions") << 1 << "More information"
                                                       << ":/client/resources/more.svg";
        QTest::newRow("remote share") << 2 << "Accept"
                                      << ":/client/resources/more.svg";
        QTest::newRow("call") << 3 << "Join"
                              << ":/client/resources/more.svg";
        QTest::newRow("sync error") << 4 << "Open Browser"
                                    << ":/client/resources/folder.svg";
        QTest::newRow("sync file") << 5 << QString() << ":/client/resources/folder.svg";
        QTest::newRow("server activity") << 6 << QString() << QString();
    }

    void buttonsPerRowType()
    {
        QFETCH(int, row);
        QFETCH(QString, primaryText);
        QFETCH(QString, secondaryIcon);
        const QList<PaintedButton> painted = paintRow(row);
        // Row 0 has both texts and gives 2, row 5 has only the icon and gives 1, row 6 has neither
        // and gives 0.
        const int expected = secondaryIcon.isEmpty() ? 0 : primaryText.isEmpty() ? 1 : 2;
        // A mismatch leaves the test function here, so first() and last() below are not called on
        // an empty list.
        QCOMPARE(painted.size(), expected);
        if (expected == 2)
            QCOMPARE(painted.first().text, primaryText);
        if (expected > 0)
            QCOMPARE(painted.last().icon, iconImage(secondaryIcon));
        for (const PaintedButton &b : painted)
            QVERIFY(optionFor(row).rect.contains(b.rect));
    }

    void clicksLandOnThePaintedButtons_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("paintedLast"); // another row painted after this one
        // Only rows that paint buttons are listed. Row 5 has just one, which leaves out the
        // primary checks. Row 6 paints none, so as the last painted row it leaves no button
        // rectangles behind.
        for (int row : { 0, 2, 4, 5 }) {
            QTest::addRow("row %d", row) << row << row;
            QTest::addRow("row %d after an activity row", row) << row << 6;
        }
    }

    void clicksLandOnThePaintedButtons()
    {
        QFETCH(int, row);
        QFETCH(int, paintedLast);
        const QList<PaintedButton> painted = paintRow(row);
        QVERIFY(!painted.isEmpty());
        // This repaint comes between recording and clicking. A delegate that hit-tested against
        // rectangles remembered from its last paint would fail the cases that end with row 6.
        paintRow(paintedLast);

        const QRect secondary = painted.last().rect;
        QCOMPARE(clickAt(row, secondary.center()), 2);
        QCOMPARE(clickAt(row, secondary.topLeft()), 2);
        // bottomRight() of a QRect is the last pixel inside it, so the hit area has to include its
        // edges.
        QCOMPARE(clickAt(row, secondary.bottomRight()), 2);
        // A button with left 100 and width 32 has its right edge at 131, so this probes x = 133,
        // clear of the button.
        QCOMPARE(clickAt(row, secondary.topRight() + QPoint(2, 0)), 0);
        QCOMPARE(clickAt(row, secondary.bottomLeft() + QPoint(0, 2)), 0);
        // With a single button, first() and last() are the same rectangle, and the clicks below
        // would rightly report 2 instead of 1.
        if (painted.size() == 2) {
            const QRect primary = painted.first().rect;
            QCOMPARE(clickAt(row, primary.center()), 1);
            QCOMPARE(clickAt(row, primary.topLeft()), 1);
            QCOMPARE(clickAt(row, primary.bottomRight()), 1);
            QCOMPARE(clickAt(row, primary.topLeft() - QPoint(1, 0)), 0);
            QCOMPARE(clickAt(row, QPoint(primary.center().x(), primary.top() - 1)), 0);
            // The gap between the buttons belongs to neither.
            if (secondary.left() - primary.right() > 1)
                QCOMPARE(clickAt(row, QPoint(primary.right() + 1, secondary.top())), 0);
        }
        // Text and icon area: nothing.
        QCOMPARE(clickAt(row, optionFor(row).rect.topLeft() + QPoint(40, 20)), 0);
    }

    void activityRowsIgnoreClicks()
    {
        paintRow(0);
        // The button position is moved down by six row heights, to the same place within row 6.
        // Row 0 is the last one painted, so its geometry must not leak into the click.
        const QRect buttonOfRow0 = paintRow(0).last().rect;
        const QPoint sameSpotOnRow6
            = buttonOfRow0.center() + QPoint(0, optionFor(6).rect.top() - optionFor(0).rect.top());
        QCOMPARE(clickAt(6, sameSpotOnRow6), 0);
    }

    void rowGeometry()
    {
        QCOMPARE(_delegate.sizeHint(optionFor(0), _model.index(0, 0)).height(), ActivityItemDelegate::rowHeight());
        // With h = 16 the icon is 16 / 5.0 * 8 = 25.6, rounded to 26, and the row is 26 + 5 * 8 =
        // 66. With h = 17 they are 27 and 67, because h / 2 is an integer division and stays 8.
        const int h = QFontMetrics(QStyleOptionViewItem().font).height();
        QCOMPARE(ActivityItemDelegate::iconHeight(), qRound(h / 5.0 * 8));
        QCOMPARE(ActivityItemDelegate::rowHeight(), ActivityItemDelegate::iconHeight() + 5 * (h / 2));
    }
};

// Creates the QApplication before the test object, whose style, fonts and palette depend on it.
QTEST_MAIN(TestActivityItemDelegate)
#include "tst_activityitemdelegate.moc"
