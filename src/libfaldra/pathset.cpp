#include "pathset.h"

#include <QHash>

#include <algorithm>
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

int PathSet::lengthAt(const char *entry)
{
    quint32 len = 0;
    std::memcpy(&len, entry, sizeof len);
    return static_cast<int>(len);
}

const char *PathSet::entryOf(quint32 slot) const
{
    const quint32 at = slot - 1;
    return _blocks[at >> kOffsetBits].data.get() + (at & (kBlockSize - 1));
}

size_t PathSet::findSlot(const char *data, int size, uint hash) const
{
    const size_t mask = _slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const quint32 slot = _slots[i];
        if (slot == 0)
            return i;
        const char *entry = entryOf(slot);
        if (lengthAt(entry) == size && std::memcmp(entry + sizeof(quint32), data, static_cast<size_t>(size)) == 0)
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

    const size_t need = sizeof(quint32) + static_cast<size_t>(size);
    if (_blocks.empty() || _blocks.back().used + need > _blocks.back().capacity) {
        // Block indexes take the upper 16 bits of a slot, whose highest value stays unused: 0 - 1.
        if (_blocks.size() + 1 >= (size_t(1) << (32 - kOffsetBits)))
            throw std::length_error("PathSet: paths exceed 4 GiB");
        Block block;
        block.capacity = std::max(kBlockSize, need);
        block.data.reset(new char[block.capacity]);
        _blocks.push_back(std::move(block));
    }
    Block &block = _blocks.back();
    const quint32 len = static_cast<quint32>(size);
    std::memcpy(block.data.get() + block.used, &len, sizeof len);
    if (size > 0)
        std::memcpy(block.data.get() + block.used + sizeof len, data, static_cast<size_t>(size));
    _slots[i] = ((static_cast<quint32>(_blocks.size() - 1) << kOffsetBits) | static_cast<quint32>(block.used)) + 1;
    block.used += need;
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
        const char *entry = entryOf(slot);
        const char *data = entry + sizeof(quint32);
        const int size = lengthAt(entry);
        _slots[findSlot(data, size, hashOf(data, size))] = slot;
    }
}

void PathSet::clear()
{
    std::vector<Block>().swap(_blocks);
    std::vector<quint32>().swap(_slots);
    _count = 0;
}

}
