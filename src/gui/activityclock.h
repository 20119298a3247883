#pragma once

#include <QtGlobal>

#include <functional>

namespace Brelo {

// The monotonic milliseconds the activity page's throttle and announcement window are measured
// in; tests replace the source instead of waiting.
namespace ActivityClock {
    qint64 nowMsecs();
    // An empty function restores the real clock.
    void setSourceForTesting(std::function<qint64()> source);
}

}
