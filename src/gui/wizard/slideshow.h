#pragma once

#include <QBasicTimer>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QVariantAnimation;

namespace Brelo {

// Shows slides (a pixmap with a caption below it) one at a time, sliding and fading between them.
class SlideShow : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval)
    Q_PROPERTY(int currentSlide READ currentSlide WRITE setCurrentSlide NOTIFY currentSlideChanged)

public:
    explicit SlideShow(QWidget *parent = nullptr);

    void addSlide(const QPixmap &pixmap, const QString &label);

    bool isActive() const;

    int interval() const;
    void setInterval(int interval);

    int currentSlide() const;
    void setCurrentSlide(int index);

    QSize sizeHint() const override;

public slots:
    void startShow(int interval = 0);
    void stopShow();
    void nextSlide();
    void prevSlide();
    void reset();

signals:
    void clicked();
    void currentSlideChanged(int index);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void drawSlide(QPainter *painter, int index);

    bool _reverse = false;
    int _interval = 3500;
    int _currentIndex = 0;
    QPoint _pressPoint;
    QBasicTimer _timer;
    QStringList _labels;
    QVector<QPixmap> _pixmaps;
    QPointer<QVariantAnimation> _animation;
};

} // namespace Brelo
