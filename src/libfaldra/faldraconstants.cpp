#include "faldraconstants.h"

namespace Brelo {

const char kPrivateDavNamespace[] = "http://velk.org/ns";
const char kInvalidEtag[] = "_invalid_";

}
