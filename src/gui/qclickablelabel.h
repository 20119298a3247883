#pragma once

#include <QLabel>

namespace Brelo {

// A label that reports a mouse press, for captions that act like their check box.
class QClickableLabel : public QLabel {
    Q_OBJECT
public:
    explicit QClickableLabel(const QString &text = QString(), QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

} // namespace Brelo
