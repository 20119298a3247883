#include "declareransomwidget.h"
#include "configfile.h"
#include "decoywindowframe.h"
#include "ui_declareransomwidget.h"

namespace Brelo {

DeclareRansomWidget::DeclareRansomWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui_DeclareRansomWidget)
{
    _ui->setupUi(this);
    DecoyWindowFrame::apply(this);
    setWindowTitle(tr("Note"));
    _ui->_lblDeclare->setText(tr("Ransom declare"));
    _ui->_chkShowAgain->setText(tr("Show again"));
    _ui->_pushOK->setText(tr("OK"));
    connect(_ui->_pushOK, &QPushButton::clicked, this, &DeclareRansomWidget::slotClickOK);
    // The box says "Show again"; the stored switch says "do not show".
    _ui->_chkShowAgain->setChecked(!ConfigFile().disableShowDeclareRansomDetection());
}

DeclareRansomWidget::~DeclareRansomWidget()
{
    delete _ui;
}

void DeclareRansomWidget::retranslateUi()
{
    _ui->retranslateUi(this);
    setWindowTitle(DecoyWindowFrame::title("Brelo::DeclareRansomWidget"));
}

void DeclareRansomWidget::slotClickOK()
{
    ConfigFile().setDisableShowDeclareRansomDetection(!_ui->_chkShowAgain->isChecked());
    close();
    emit ransomDeclareWidgetClose();
}

} // namespace Brelo
