#include "logwidget.h"

namespace Brelo {

LogWidget::LogWidget(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    QFont font;
    font.setFamily(QStringLiteral("Courier New"));
    font.setFixedPitch(true);
    document()->setDefaultFont(font);
}

}
