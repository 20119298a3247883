#include "postfixlineedit.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace Brelo {

namespace {
    const int horizontalMargin = 4;
    const int verticalMargin = 3;
}

PostfixLineEdit::PostfixLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void PostfixLineEdit::setPostfix(const QString &postfix)
{
    _postfix = postfix;
    const QFontMetricsF metrics(font());
    QMargins margins = textMargins();
    margins.setRight(int(margins.right() + metrics.horizontalAdvance(postfix) + horizontalMargin));
    setTextMargins(margins);
}

QString PostfixLineEdit::fullText() const
{
    return text() + _postfix;
}

void PostfixLineEdit::setFullText(const QString &text)
{
    QString prefix = text;
    if (!_postfix.isEmpty() && prefix.endsWith(_postfix))
        prefix.chop(_postfix.length());
    setText(prefix);
}

void PostfixLineEdit::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    if (_postfix.isEmpty())
        return;
    QPainter p(this);
    p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    const QFontMetricsF metrics(font());
    const int start = int(rect().right() - metrics.horizontalAdvance(_postfix));
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    r.setTop(r.top() + verticalMargin);
    r.setLeft(start - horizontalMargin);
    p.drawText(r, _postfix);
}

} // namespace Brelo
