#pragma once

#include <QWidget>

namespace Brelo {

class QClickableLabel;
class Ui_RansomAttackWidget;

// The alarm after a decoy was damaged: syncing resumes only when the user confirms having read it.
class RansomAttackWidget : public QWidget {
    Q_OBJECT
public:
    explicit RansomAttackWidget(QWidget *parent = nullptr);
    ~RansomAttackWidget() override;

    void retranslateUi();
    bool continueSync() const { return _continueSync; }
    QClickableLabel *caption() const { return _caption; }

signals:
    void ransomAttackConfrim(bool bSync);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void slotClickOK();
    void slotClickMessage();

private:
    Ui_RansomAttackWidget *_ui;
    QClickableLabel *_caption;
    bool _continueSync = false;
};

} // namespace Brelo
