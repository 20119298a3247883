#include "pathset.h"

#include <QHash>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace Brelo {

namespace {
    uint hashOf(const char *data, int size)
    {
        return qHashBits(data, static_cast<size_t>(size), 0);
    }
}

int PathSet::lengthAt(size_t offset) const
{
    quint32 len = 0;
    std::memcpy(&len, _bytes.data() + offset, sizeof len);
    return static_cast<int>(len);
}

size_t PathSet::findSlot(const char *data, int size, uint hash) const
{
    const size_t mask = _slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const quint32 slot = _slots[i];
        if (slot == 0)
            return i;
        const size_t offset = slot - 1;
        if (lengthAt(offset) == size
            && std::memcmp(_bytes.data() + offset + sizeof(quint32), data, static_cast<size_t>(size)) == 0)
            return i;
    }
}

bool PathSet::contains(const char *data, int size) const
{
    if (_slots.empty())
        return false;
    return _slots[findSlot(data, size, hashOf(data, size))] != 0;
}

bool PathSet::insert(const char *data, int size)
{
    while (size > 0 && data[size - 1] == '/')
        --size;
    if (static_cast<size_t>(_count + 1) * 2 > _slots.size())
        grow();
    const size_t i = findSlot(data, size, hashOf(data, size));
    if (_slots[i] != 0)
        return false;

    const size_t offset = _bytes.size();
    // Offsets are 32 bits; a tree whose paths add up to 4 GiB is far beyond what a run holds.
    if (offset + sizeof(quint32) + static_cast<size_t>(size) >= std::numeric_limits<quint32>::max())
        throw std::length_error("PathSet: paths exceed 4 GiB");
    const quint32 len = static_cast<quint32>(size);
    _bytes.resize(offset + sizeof len + static_cast<size_t>(size));
    std::memcpy(_bytes.data() + offset, &len, sizeof len);
    if (size > 0)
        std::memcpy(_bytes.data() + offset + sizeof len, data, static_cast<size_t>(size));
    _slots[i] = static_cast<quint32>(offset + 1);
    ++_count;
    return true;
}

void PathSet::grow()
{
    std::vector<quint32> old;
    old.swap(_slots);
    _slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (const quint32 slot : old) {
        if (slot == 0)
            continue;
        const size_t offset = slot - 1;
        const char *data = _bytes.data() + offset + sizeof(quint32);
        const int size = lengthAt(offset);
        _slots[findSlot(data, size, hashOf(data, size))] = slot;
    }
}

void PathSet::clear()
{
    std::vector<char>().swap(_bytes);
    std::vector<quint32>().swap(_slots);
    _count = 0;
}

}
