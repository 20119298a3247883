#include "decoywindowframe.h"
#include "theme.h"

#include <QCoreApplication>
#include <QWidget>

namespace Brelo {

void DecoyWindowFrame::apply(QWidget *window)
{
    Qt::WindowFlags flags = window->windowFlags();
    flags &= ~(Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint
        | Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint);
    flags |= Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;
    window->setWindowFlags(flags);
    window->setFixedSize(window->size());
}

QString DecoyWindowFrame::title(const char *context)
{
    return QCoreApplication::translate(context, "%1").arg(Theme::instance()->appNameGUI());
}

} // namespace Brelo
