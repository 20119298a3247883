#include "itemstring.h"

#include <QDebug>
#include <QHash>

namespace Brelo {

QDebug operator<<(QDebug dbg, const ItemString &s)
{
    return dbg << s.toByteArray();
}

uint qHash(const ItemString &s, uint seed)
{
    return qHashBits(s.constData(), size_t(s.size()), seed);
}

}
