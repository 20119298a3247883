#pragma once

#include "obrisksynclib.h"

#include <QString>

namespace Brelo {
// The version of this build, as CMake knows it.
OBRISKSYNC_EXPORT QString clientVersionString();
}
