#pragma once

#include <QLabel>

namespace Brelo {

// A label that shows its text shortened with an ellipsis to fit its width.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    // Shown in full until the next resize.
    void setText(const QString &text);
    const QString &fullText() const { return _text; }

    // Takes effect at the next resize.
    void setElideMode(Qt::TextElideMode elideMode);
    Qt::TextElideMode elideMode() const { return _elideMode; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _text;
    Qt::TextElideMode _elideMode = Qt::ElideNone;
};

}
