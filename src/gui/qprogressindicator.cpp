#include "qprogressindicator.h"

#include <QPainter>

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

bool QProgressIndicator::isAnimated() const
{
    return _timerId != -1;
}

bool QProgressIndicator::isDisplayedWhenStopped() const
{
    return _displayedWhenStopped;
}

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    if (_timerId == -1)
        _timerId = startTimer(_delay);
}

void QProgressIndicator::stopAnimation()
{
    if (_timerId != -1)
        killTimer(_timerId);
    _timerId = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay)
{
    if (_timerId != -1) {
        killTimer(_timerId);
        _delay = delay;
        _timerId = startTimer(_delay);
        return;
    }
    _delay = delay;
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    _displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

QSize QProgressIndicator::sizeHint() const
{
    return QSize(20, 20);
}

int QProgressIndicator::heightForWidth(int w) const
{
    return w;
}

void QProgressIndicator::timerEvent(QTimerEvent * /*event*/)
{
    _angle = (_angle + 30) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent * /*event*/)
{
    if (!_displayedWhenStopped && !isAnimated())
        return;

    const int side = qMin(width(), height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const double half = (side - 1) * 0.5;
    const int outerRadius = int(half);
    const int innerRadius = int(half * 0.38);
    const int capsuleHeight = outerRadius - innerRadius;
    const int capsuleWidth = side > 32 ? int(capsuleHeight * 0.23) : int(capsuleHeight * 0.35);
    const int capsuleRadius = capsuleWidth / 2;

    for (int i = 0; i < 12; ++i) {
        QColor color = _color;
        color.setAlphaF(1.0f - (float(i) / 12.0f));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.save();
        p.translate(rect().center());
        p.rotate(_angle - i * 30.0f);
        p.drawRoundedRect(
            int(-capsuleWidth * 0.5), -outerRadius, capsuleWidth, capsuleHeight, capsuleRadius, capsuleRadius);
        p.restore();
    }
}
