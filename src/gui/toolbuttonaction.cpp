#include "toolbuttonaction.h"

#include <QToolBar>
#include <QToolButton>

namespace Brelo {

ToolButtonAction::ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent)
    : QWidgetAction(parent)
{
    setText(text);
    setIcon(icon);
}

QWidget *ToolButtonAction::createWidget(QWidget *parent)
{
    auto *toolbar = qobject_cast<QToolBar *>(parent);
    if (!toolbar)
        return nullptr;
    auto *button = new QToolButton(toolbar);
    button->setDefaultAction(this);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return button;
}

} // namespace Brelo
