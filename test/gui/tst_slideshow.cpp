// The slide show: stepping, wrap-around, an empty show, interval changes and its size hint.

#include "slideshow.h"

#include <QSignalSpy>
#include <QtTest>

using namespace Brelo;

// Drives a SlideShow that is never shown on screen; each case builds its own object, so no state
// carries over. A spy on currentSlideChanged is the main evidence: it tells both that a step took
// place and that a call which should change nothing stayed silent.
class TestSlideShow : public QObject {
    Q_OBJECT

private slots:
    void testEmptyShowDoesNothing()
    {
        SlideShow show;
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);
        show.nextSlide();
        show.prevSlide();
        show.startShow(1);
        // Twenty milliseconds leave room for many ticks of the 1 ms interval, so a timer that
        // stepped through an empty show would be caught by the spy.
        QTest::qWait(20);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(show.currentSlide(), 0);
        QCOMPARE(show.sizeHint(), QSize(0, show.fontMetrics().height() + 5));
    }

    void testSteppingWrapsAround()
    {
        SlideShow show;
        QPixmap pixmap(10, 20);
        for (const char *label : { "one", "two", "three" })
            show.addSlide(pixmap, QLatin1String(label));
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);

        show.prevSlide();
        QCOMPARE(show.currentSlide(), 2);
        show.nextSlide();
        QCOMPARE(show.currentSlide(), 0);
        // Slide 0 is already current, so this emits nothing: the count stays at the two steps
        // above, 0 to 2 and 2 to 0.
        show.setCurrentSlide(0);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(show.sizeHint().height(), 20 + show.fontMetrics().height() + 6);

        // An index past the slides paints an empty slide rather than failing.
        show.setCurrentSlide(7);
        show.resize(100, 100);
        QImage image(100, 100, QImage::Format_ARGB32);
        show.render(&image);
    }

    void testIntervalAndTimer()
    {
        SlideShow show;
        show.addSlide(QPixmap(), QStringLiteral("a"));
        show.addSlide(QPixmap(), QStringLiteral("b"));
        show.setInterval(5);
        QVERIFY(!show.isActive());
        QCOMPARE(show.interval(), 5);
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);
        show.startShow();
        QVERIFY(show.isActive());
        QVERIFY(changed.wait(5000));
        show.stopShow();
        QVERIFY(!show.isActive());
        show.reset();
        QCOMPARE(show.sizeHint().width(), 0);
    }
};

QTEST_MAIN(TestSlideShow)
#include "tst_slideshow.moc"
