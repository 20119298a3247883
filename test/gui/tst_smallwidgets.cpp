// The busy spinner (state, geometry of what it paints) and the tool-tip updater of tree views.

#include "qprogressindicator.h"
#include "tooltipupdater.h"

#include <QHelpEvent>
#include <QImage>
#include <QStandardItemModel>
#include <QToolTip>
#include <QTreeView>
#include <QtTest>

using namespace Brelo;

namespace {

QImage render(QProgressIndicator &spinner, int w, int h)
{
    spinner.resize(w, h);
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int alphaAt(const QImage &image, int x, int y)
{
    return qAlpha(image.pixel(x, y));
}

// Counts the timer events the spinner gets.
class TimerCounter : public QObject {
public:
    int timers = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Timer)
            ++timers;
        return false;
    }
};

}

class TestSmallWidgets : public QObject {
    Q_OBJECT

private slots:
    void spinnerState()
    {
        QProgressIndicator spinner;
        QVERIFY(!spinner.isAnimated());
        QVERIFY(!spinner.isDisplayedWhenStopped());
        QCOMPARE(spinner.animationDelay(), 40);
        QCOMPARE(spinner.color(), QColor(Qt::black));
        QCOMPARE(spinner.sizeHint(), QSize(20, 20));
        QCOMPARE(spinner.heightForWidth(33), 33);
        QCOMPARE(spinner.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(spinner.focusPolicy(), Qt::NoFocus);

        spinner.setAnimationDelay(5);
        QVERIFY(!spinner.isAnimated()); // stays stopped
        TimerCounter counter;
        spinner.installEventFilter(&counter);
        spinner.startAnimation();
        spinner.startAnimation(); // one timer only: a second one would outlive stopAnimation
        QVERIFY(spinner.isAnimated());
        QTRY_VERIFY(counter.timers > 0);

        spinner.setAnimationDelay(10);
        QVERIFY(spinner.isAnimated());
        QCOMPARE(spinner.animationDelay(), 10);
        spinner.stopAnimation();
        QVERIFY(!spinner.isAnimated());
        const int ticks = counter.timers;
        QTest::qWait(60);
        QCOMPARE(counter.timers, ticks);
        QCOMPARE(spinner.property("delay").toInt(), 10);
    }

    void spinnerPaint_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // A pixel inside the head bar (pointing up from the centre) and one at the centre.
        QTest::addColumn<QPoint>("inHead");
        QTest::addColumn<QPoint>("centre");
        QTest::addColumn<QPoint>("besideHead"); // just right of the head bar, above the others

        // 20: outer 9, inner 3, bars 6 x 2 at x 8..9 and y 0..5 around (9, 9).
        QTest::newRow("20 x 20") << 20 << 20 << QPoint(9, 2) << QPoint(9, 9) << QPoint(11, 1);
        // 40 x 60: side 40, outer 19, inner 7, bars 12 x 2 around (19, 29).
        QTest::newRow("40 x 60") << 40 << 60 << QPoint(19, 13) << QPoint(19, 29) << QPoint(22, 11);
        // 16: bars 5 x 1 at x 7 (left edge 0 after truncation) around (7, 7).
        QTest::newRow("16 x 16") << 16 << 16 << QPoint(7, 1) << QPoint(7, 7) << QPoint(9, 0);
    }

    void spinnerPaint()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QPoint, inHead);
        QFETCH(QPoint, centre);
        QFETCH(QPoint, besideHead);

        QProgressIndicator spinner;
        QImage stopped = render(spinner, width, height);
        QCOMPARE(alphaAt(stopped, inHead.x(), inHead.y()), 0); // stopped and not displayed: nothing

        spinner.setDisplayedWhenStopped(true);
        const QImage image = render(spinner, width, height);
        QVERIFY2(alphaAt(image, inHead.x(), inHead.y()) > 200,
            qPrintable(QString::number(alphaAt(image, inHead.x(), inHead.y()))));
        QCOMPARE(alphaAt(image, centre.x(), centre.y()), 0);
        QVERIFY2(alphaAt(image, besideHead.x(), besideHead.y()) < 60,
            qPrintable(QString::number(alphaAt(image, besideHead.x(), besideHead.y()))));

        // Running, the head is where the angle says (0 = up); the fading tail follows it.
        spinner.startAnimation();
        const QImage running = render(spinner, width, height);
        QCOMPARE(running, image);
    }

    void toolTipFollowsTheModel_data()
    {
        QTest::addColumn<int>("firstRow");
        QTest::addColumn<int>("lastRow");
        QTest::addColumn<bool>("withToolTipRole");
        QTest::addColumn<QString>("expected");

        QTest::newRow("the row under the mouse") << 1 << 1 << true << "row 1 new";
        QTest::newRow("another single row") << 2 << 2 << true << "old tip";
        QTest::newRow("a range: the row under the mouse") << 0 << 2 << true << "row 1 new";
        QTest::newRow("other roles only") << 1 << 1 << false << "old tip";
    }

    void toolTipFollowsTheModel()
    {
        QFETCH(int, firstRow);
        QFETCH(int, lastRow);
        QFETCH(bool, withToolTipRole);
        QFETCH(QString, expected);

        QStandardItemModel model;
        for (int i = 0; i < 3; ++i) {
            auto item = new QStandardItem(QStringLiteral("row %1").arg(i));
            item->setToolTip(QStringLiteral("row %1 tip").arg(i));
            model.appendRow(item);
        }
        QTreeView view;
        view.setModel(&model);
        new ToolTipUpdater(&view);
        view.resize(300, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        const QRect rowRect = view.visualRect(model.index(1, 0));
        const QPoint inViewport = rowRect.center();
        const QPoint global = view.viewport()->mapToGlobal(inViewport);
        QCursor::setPos(global);
        QHelpEvent help(QEvent::ToolTip, inViewport, global);
        QCoreApplication::sendEvent(view.viewport(), &help);
        QToolTip::showText(global, QStringLiteral("old tip"));
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), QStringLiteral("old tip"));
        // The cursor is on row 1; the header above the rows must not shift it onto row 2.
        QVERIFY(!view.isHeaderHidden());
        QCOMPARE(view.indexAt(view.viewport()->mapFromGlobal(QCursor::pos())), model.index(1, 0));

        {
            // Change the data without the model's own signal, then report exactly what the row says.
            const QSignalBlocker blocker(&model);
            for (int i = 0; i < 3; ++i)
                model.item(i)->setToolTip(QStringLiteral("row %1 new").arg(i));
        }
        const QVector<int> roles
            = withToolTipRole ? QVector<int> { Qt::DisplayRole, Qt::ToolTipRole } : QVector<int> { Qt::DisplayRole };
        emit model.dataChanged(model.index(firstRow, 0), model.index(lastRow, 0), roles);
        QCOMPARE(QToolTip::text(), expected);
        QToolTip::hideText();
    }
};

QTEST_MAIN(TestSmallWidgets)
#include "tst_smallwidgets.moc"
