#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace Brelo {

// Asks the updater to check shortly after start and then at the configured interval.
class UpdaterScheduler : public QObject {
    Q_OBJECT
public:
    explicit UpdaterScheduler(QObject *parent);

    // The delay of the first check after start; tests shorten it.
    static void setFirstCheckDelay(std::chrono::milliseconds delay) { s_firstCheckDelay = delay; }
    std::chrono::milliseconds interval() const { return _updateCheckTimer.intervalAsDuration(); }

signals:
    void updaterAnnouncement(const QString &title, const QString &msg);
    void requestRestart();

private slots:
    void slotTimerFired();

private:
    QTimer _updateCheckTimer;
    static std::chrono::milliseconds s_firstCheckDelay;
};

}
