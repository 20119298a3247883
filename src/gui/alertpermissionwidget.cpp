#include "alertpermissionwidget.h"
#include "decoywindowframe.h"
#include "ui_alertpermissionwidget.h"

namespace Brelo {

AlertPermissionWidget::AlertPermissionWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui_AlertPermissionWidget)
{
    _ui->setupUi(this);
    DecoyWindowFrame::apply(this);
    connect(_ui->_pushOK, &QPushButton::clicked, this, &AlertPermissionWidget::slotClickOK);
}

AlertPermissionWidget::~AlertPermissionWidget()
{
    delete _ui;
}

void AlertPermissionWidget::retranslateUi()
{
    _ui->retranslateUi(this);
    setWindowTitle(DecoyWindowFrame::title("Brelo::AlertPermissionWidget"));
}

void AlertPermissionWidget::slotClickOK()
{
    close();
}

} // namespace Brelo
