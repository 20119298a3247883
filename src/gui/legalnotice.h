#pragma once

#include <QDialog>

namespace Brelo {

namespace Ui {
    class LegalNotice;
}

// The program's rights holders and licence, shown modally.
class LegalNotice : public QDialog {
    Q_OBJECT

public:
    explicit LegalNotice(QDialog *parent = nullptr);
    ~LegalNotice() override;

private:
    Ui::LegalNotice *_ui;
};

} // namespace Brelo
