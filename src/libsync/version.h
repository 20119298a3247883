#pragma once

#include "obrisksynclib.h"

#include <QString>

namespace Brelo {
// The version of this build, as CMake knows it.
OBRISKSYNC_EXPORT QString clientVersionString();
// The TLS library the file transfers use, as curl reports it. Asking Qt instead would load and
// set up its own TLS layer, a few MiB, in a process that talks plain HTTP only.
OBRISKSYNC_EXPORT QString tlsLibraryVersionString();
}
