#pragma once

#include <QWidget>

namespace Brelo {

class Ui_DeclareRansomWidget;

// Introduces the ransomware guard; its box decides whether the notice comes again.
class DeclareRansomWidget : public QWidget {
    Q_OBJECT
public:
    explicit DeclareRansomWidget(QWidget *parent = nullptr);
    ~DeclareRansomWidget() override;

    void retranslateUi();

signals:
    void ransomDeclareWidgetClose();

private slots:
    void slotClickOK();

private:
    Ui_DeclareRansomWidget *_ui;
};

} // namespace Brelo
