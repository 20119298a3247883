#include "legalnotice.h"
#include "ui_legalnotice.h"

#include <QPushButton>

namespace Brelo {

LegalNotice::LegalNotice(QDialog *parent)
    : QDialog(parent)
    , _ui(new Ui::LegalNotice)
{
    _ui->setupUi(this);

    const QString notice = tr("<p>Copyright the Pellarin authors and the authors of the libraries it builds on.</p>")
        + tr("<p>Licensed under the GNU General Public License (GPL) Version 2.0 or any later version.</p>");
    _ui->notice->setText(notice);

    connect(_ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
}

LegalNotice::~LegalNotice()
{
    // The form object is not a QObject child, so it has to be deleted by hand.
    delete _ui;
}

} // namespace Brelo
