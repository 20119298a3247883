/*
 * Runs the helper's decoy check on a repeating timer, with one extra check queued when the timer
 * starts.
 */
#include "honeyfilemonitor.h"
#include "honeyfilehelper.h"

namespace Brelo {

HoneyFileMonitor::HoneyFileMonitor(HoneyFileHelper *helper)
    : QObject(helper)
    , _helper(helper)
{
    _timer.setSingleShot(false);
    connect(&_timer, &QTimer::timeout, this, &HoneyFileMonitor::doThread);
}

void HoneyFileMonitor::start()
{
    if (_timer.isActive())
        return;
    _timer.start();
    // Queued, so the first check runs from the event loop after start() has returned.
    QMetaObject::invokeMethod(this, "doThread", Qt::QueuedConnection);
}

void HoneyFileMonitor::stop()
{
    _timer.stop();
}

void HoneyFileMonitor::doThread()
{
    if (_helper)
        _helper->doThread();
}

} // namespace Brelo
