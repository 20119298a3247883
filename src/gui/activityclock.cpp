/*
 * Returns elapsed milliseconds from a replaceable source or, without one, from a timer started by
 * the first call, so only differences between readings mean anything.
 */
#include "activityclock.h"

#include <QElapsedTimer>

namespace Brelo {

namespace {
    std::function<qint64()> &source()
    {
        static std::function<qint64()> s_source;
        return s_source;
    }
}

qint64 ActivityClock::nowMsecs()
{
    if (source())
        return source()();
    static QElapsedTimer s_timer;
    if (!s_timer.isValid())
        s_timer.start();
    return s_timer.elapsed();
}

void ActivityClock::setSourceForTesting(std::function<qint64()> source_)
{
    source() = std::move(source_);
}

}
