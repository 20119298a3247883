// The label that shortens its text to its width: elided only after a resize with a mode set,
// and a new text shown in full until the next resize.

#include "elidedlabel.h"

#include <QtTest>

using namespace Brelo;

// Puts real label windows on the screen at chosen widths and compares the text they show with the
// full text they keep. Each test builds its own label, so apart from one constant string nothing
// is shared and the tests can run in any order. Widths are taken from the label's own font metrics
// where the exact fit matters, and are fixed and small where the text only has to be too long.
class TestElidedLabel : public QObject {
    Q_OBJECT

    static const QString &longText()
    {
        static const QString text = QStringLiteral("Shared with a user whose name is far too long for a row");
        return text;
    }

private slots:
    void textAtWidth_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("extraWidth"); // added to the text's own width; negative: narrower
        QTest::addColumn<bool>("elided");

        QTest::newRow("never set, narrow") << int(Qt::ElideNone) << -200 << false;
        QTest::newRow("never set, very narrow") << int(Qt::ElideNone) << -10000 << false;
        QTest::newRow("right, narrow") << int(Qt::ElideRight) << -200 << true;
        QTest::newRow("right, one pixel short") << int(Qt::ElideRight) << -1 << true;
        QTest::newRow("right, just fits") << int(Qt::ElideRight) << 1 << false;
        QTest::newRow("right, wide") << int(Qt::ElideRight) << 100 << false;
        QTest::newRow("left, narrow") << int(Qt::ElideLeft) << -200 << true;
        QTest::newRow("middle, narrow") << int(Qt::ElideMiddle) << -200 << true;
    }

    void textAtWidth()
    {
        QFETCH(int, mode);
        QFETCH(int, extraWidth);
        QFETCH(bool, elided);

        ElidedLabel label;
        label.setText(longText());
        // For ElideNone the setter is not called at all, so these rows check the label's default
        // mode.
        if (mode != Qt::ElideNone)
            label.setElideMode(static_cast<Qt::TextElideMode>(mode));
        const int textWidth = label.fontMetrics().horizontalAdvance(longText());
        // The row with -10000 would give a negative width; qMax turns it into 1 pixel.
        label.resize(qMax(1, textWidth + extraWidth), 30);
        label.show();
        // A size set on a hidden widget reaches it as a resize event when it is shown, so the text
        // is read only after that.
        QVERIFY(QTest::qWaitForWindowExposed(&label));

        const QString shown = label.text();
        QCOMPARE(label.fullText(), longText());
        if (!elided) {
            QCOMPARE(shown, longText());
            return;
        }
        const QChar ellipsis(0x2026);
        QVERIFY2(shown.contains(ellipsis), qPrintable(shown));
        // Containing an ellipsis is not enough, the shortened text must also fit. For ElideMiddle
        // this and the ellipsis are the whole check.
        QVERIFY(label.fontMetrics().horizontalAdvance(shown) <= label.width());
        if (mode == Qt::ElideRight) {
            QVERIFY(shown.endsWith(ellipsis));
            // Without its last character, the ellipsis, the rest must be an unchanged beginning of
            // the full text.
            QVERIFY(longText().startsWith(shown.chopped(1)));
        } else if (mode == Qt::ElideLeft) {
            QVERIFY(shown.startsWith(ellipsis));
            QVERIFY(longText().endsWith(shown.mid(1)));
        }
    }

    void newTextIsFullUntilNextResize()
    {
        ElidedLabel label;
        label.setElideMode(Qt::ElideRight);
        label.setText(longText());
        label.resize(60, 30);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        QVERIFY(label.text() != longText());

        const QString other = QStringLiteral("Another name that does not fit either");
        label.setText(other);
        QCOMPARE(label.text(), other);
        QCOMPARE(label.fullText(), other);

        // The width has to differ from the earlier 60, because resizing to the same size sends no
        // resize event.
        label.resize(70, 30);
        QCoreApplication::sendPostedEvents();
        QVERIFY(label.text().endsWith(QChar(0x2026)));
        QVERIFY(other.startsWith(label.text().chopped(1)));

        // Wide again: the whole text comes back, not the shortened one.
        label.resize(label.fontMetrics().horizontalAdvance(other) + 50, 30);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(label.text(), other);
    }

    void modeTakesEffectAtNextResize()
    {
        ElidedLabel label(longText());
        label.resize(60, 30);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        QCOMPARE(label.text(), longText());

        label.setElideMode(Qt::ElideRight);
        QCOMPARE(label.text(), longText());
        // One pixel more than before is enough for a resize event, and the text is still far too
        // long for it.
        label.resize(61, 30);
        QCoreApplication::sendPostedEvents();
        QVERIFY(label.text().endsWith(QChar(0x2026)));
    }
};

QTEST_MAIN(TestElidedLabel)
#include "tst_elidedlabel.moc"
