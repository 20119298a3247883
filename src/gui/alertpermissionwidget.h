#pragma once

#include <QWidget>

namespace Brelo {

class Ui_AlertPermissionWidget;

// Told when decoy files cannot be written into a sync folder.
class AlertPermissionWidget : public QWidget {
    Q_OBJECT
public:
    explicit AlertPermissionWidget(QWidget *parent = nullptr);
    ~AlertPermissionWidget() override;

    void retranslateUi();

private slots:
    void slotClickOK();

private:
    Ui_AlertPermissionWidget *_ui;
};

} // namespace Brelo
