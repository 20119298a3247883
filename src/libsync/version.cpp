#include "version.h"

namespace Brelo {
QString clientVersionString()
{
    return QStringLiteral(OBRISK_VERSION_STRING);
}
}
