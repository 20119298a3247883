#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Brelo {

class LogWidget;

/**
 * The log window: the program's log lines live while it is visible (at most the configured
 * number of lines), search, clear, save to a file, the debug switch and the switch for logging
 * into a temporary folder. Made once and kept hidden when closed.
 */
class LogBrowser : public QDialog {
    Q_OBJECT
public:
    explicit LogBrowser(QWidget *parent = nullptr);
    ~LogBrowser() override;

    void search(const QString &str);

public slots:
    void slotNewLog(const QString &msg);
    void slotFind();
    void slotDebugCheckStateChanged(int state);
    void togglePermanentLogging(bool enabled);
    void slotClearLog();
    void slotSave();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    LogWidget *_logWidget;
    QLineEdit *_findTermEdit;
    QCheckBox *_logDebugCheckBox;
    QCheckBox *_permanentLogging;
    QPushButton *_saveBtn;
    QPushButton *_clearBtn;
    QLabel *_statusLabel;
};

}
