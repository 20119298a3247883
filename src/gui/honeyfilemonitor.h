#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace Brelo {

class HoneyFileHelper;

// Drives the decoy check: one check right when started, then one per interval. The checks run on
// the GUI thread, where the helper's lists live.
class HoneyFileMonitor : public QObject {
    Q_OBJECT
public:
    explicit HoneyFileMonitor(HoneyFileHelper *helper);

    void setInterval(int ms) { _timer.setInterval(ms); }
    int interval() const { return _timer.interval(); }
    // Starting a running monitor neither adds a check nor restarts the interval.
    void start();
    void stop();
    bool isActive() const { return _timer.isActive(); }

public slots:
    void doThread();

private:
    QPointer<HoneyFileHelper> _helper;
    QTimer _timer;
};

} // namespace Brelo
