#pragma once

#include <QPlainTextEdit>

namespace Brelo {

// The read-only, fixed-pitch text view of the log window.
class LogWidget : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogWidget(QWidget *parent = nullptr);
};

}
