#include "ransomattackwidget.h"
#include "decoywindowframe.h"
#include "honeyfilehelper.h"
#include "qclickablelabel.h"
#include "ui_ransomattackwidget.h"

#include <QCloseEvent>
#include <QShowEvent>

namespace Brelo {

RansomAttackWidget::RansomAttackWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui_RansomAttackWidget)
{
    _ui->setupUi(this);
    DecoyWindowFrame::apply(this);
    connect(_ui->_pushOK, &QPushButton::clicked, this, &RansomAttackWidget::slotClickOK);

    // The caption toggles the small box beside it.
    _caption = new QClickableLabel(_ui->_lblCheck->text(), this);
    _caption->setObjectName(QStringLiteral("_lblCheckClickable"));
    _caption->setWindowFlags(_ui->_lblCheck->windowFlags());
    _caption->setGeometry(_ui->_lblCheck->geometry());
    _caption->setWordWrap(true);
    _caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _ui->_lblCheck->close();
    connect(_caption, &QClickableLabel::clicked, this, &RansomAttackWidget::slotClickMessage);
    _ui->_chkSync->setChecked(_continueSync);
}

RansomAttackWidget::~RansomAttackWidget()
{
    delete _ui;
}

void RansomAttackWidget::retranslateUi()
{
    _ui->retranslateUi(this);
    _caption->setText(_ui->_lblCheck->text());
    setWindowTitle(DecoyWindowFrame::title("Brelo::RansomAttackWidget"));
}

void RansomAttackWidget::slotClickOK()
{
    _continueSync = _ui->_chkSync->isChecked();
    close();
    emit ransomAttackConfrim(_continueSync);
}

void RansomAttackWidget::slotClickMessage()
{
    _ui->_chkSync->toggle();
}

void RansomAttackWidget::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    HoneyFileHelper::instance()->replaceHoneyFiles();
}

void RansomAttackWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _ui->_chkSync->setChecked(false);
    HoneyFileHelper::instance()->replaceHoneyFiles();
}

} // namespace Brelo
