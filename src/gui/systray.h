#pragma once

#include <QSystemTrayIcon>

namespace Brelo {

// The tray icon: messages go to the desktop's notification server when one runs, the tool tip
// carries the program's name.
class Systray : public QSystemTrayIcon {
    Q_OBJECT
public:
    using QSystemTrayIcon::QSystemTrayIcon;

    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon = Information,
        int millisecondsTimeoutHint = 10000);
    void setToolTip(const QString &tip);
};

}
