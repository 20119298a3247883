/*
 * Gives activity rows their identity, order and local ids, and registers their types with Qt
 * during static initialisation.
 */
#include "activitydata.h"

#include <atomic>

namespace Brelo {

namespace {
    // Registered once, so the types travel in QVariants and queued signals under their own names.
    const int s_typeIds[] = {
        qRegisterMetaType<Activity::Type>("Brelo::Activity::Type"),
        qRegisterMetaType<ActivityLink>("Brelo::ActivityLink"),
        qRegisterMetaType<Activity>("Brelo::Activity"),
        qRegisterMetaType<ActivityList>("Brelo::ActivityList"),
        qRegisterMetaType<ActivityList>("ActivityList"),
    };
}

Activity::Identifier Activity::ident() const
{
    return Identifier(_id, _accountName);
}

qlonglong Activity::newLocalId()
{
    Q_UNUSED(s_typeIds);
    // Atomic, so threads cannot draw the same id; incrementing before the return makes the first
    // one 1.
    static std::atomic<qlonglong> s_next { 0 };
    return ++s_next;
}

bool operator==(const Activity &a, const Activity &b)
{
    return a._type == b._type && a._id == b._id && a._accountName == b._accountName;
}

bool operator<(const Activity &a, const Activity &b)
{
    // Compares text, not times: "2024-05-02" sorts before "2024-05-01".
    return b._dateText < a._dateText;
}

}
