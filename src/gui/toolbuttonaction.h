#pragma once

#include <QWidgetAction>

namespace Brelo {

// A page button of the settings window's toolbar: a checkable tool button, text under the icon.
class ToolButtonAction : public QWidgetAction {
    Q_OBJECT

public:
    ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent);

protected:
    QWidget *createWidget(QWidget *parent) override;
};

} // namespace Brelo
