/*
 * Stores each path once in append-only blocks and finds it through an open-addressing table of
 * offsets. insert() enlarges the table if needed, looks for the path with findSlot(), and lets
 * store() write the bytes only when it is new. Stored offsets stay valid until clear(), so grow()
 * rebuilds the table without touching the paths.
 */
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

// Linear probing that ends at a match or an empty slot. The table must be non-empty, with a
// power-of-two size for the mask, and must have a free slot, or the loop would not end.
size_t PathSet::findSlot(const char *data, int size, uint hash) const
{
    const size_t mask = _slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const quint32 slot = _slots[i];
        if (slot == 0)
            return i;
        const char *stored = at(slot - 1);
        if (lengthOf(stored) == size && std::memcmp(stored + sizeof(quint32), data, static_cast<size_t>(size)) == 0)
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
    // "a/" and "a//" are both stored as "a", and "/" as the empty path.
    while (size > 0 && data[size - 1] == '/')
        --size;
    // Growing comes before the search because it moves slots. With 64 slots, the 33rd path
    // triggers it: 33 * 2 = 66.
    if (static_cast<size_t>(_count + 1) * 2 > _slots.size())
        grow();
    const size_t i = findSlot(data, size, hashOf(data, size));
    if (_slots[i] != 0)
        return false;

    _slots[i] = static_cast<quint32>(store(data, size) + 1);
    ++_count;
    return true;
}

size_t PathSet::store(const char *data, int size)
{
    const quint32 len = static_cast<quint32>(size);
    const size_t need = sizeof len + static_cast<size_t>(size);
    size_t b = _blocks.size() - 1;
    // A null last block is the tail of an oversized path, so nothing can be appended there.
    if (_blocks.empty() || !_blocks.back() || _blockUsed.back() + need > kBlockSize) {
        // A path of 100000 bytes needs 100004 with its length and so spans two block numbers; the
        // next path starts in a new block after them.
        const size_t span = need > kBlockSize ? (need + kBlockSize - 1) / kBlockSize : 1;
        // Offsets are 32 bits; a tree whose paths add up to 4 GiB is far beyond what a run holds.
        if ((_blocks.size() + span) * kBlockSize > std::numeric_limits<quint32>::max())
            throw std::length_error("PathSet: paths exceed 4 GiB");
        b = _blocks.size();
        _lastCapacity = span > 1 ? need : (_blocks.empty() ? kFirstBlockSize : kBlockSize);
        _blocks.emplace_back(new char[_lastCapacity]);
        _blocks.resize(b + span);
        _blockUsed.resize(b + span, 0);
    }
    size_t &used = _blockUsed[b];
    if (used + need > _lastCapacity) {
        // Only the first block grows, in place of itself: its offsets stay what they were.
        size_t capacity = _lastCapacity;
        while (capacity < used + need)
            capacity *= 2;
        capacity = std::min(capacity, kBlockSize);
        std::unique_ptr<char[]> bigger(new char[capacity]);
        std::memcpy(bigger.get(), _blocks[b].get(), used);
        _blocks[b] = std::move(bigger);
        _lastCapacity = capacity;
    }
    char *to = _blocks[b].get() + used;
    // Paths start at unaligned positions, hence memcpy instead of a quint32 write.
    std::memcpy(to, &len, sizeof len);
    if (size > 0)
        std::memcpy(to + sizeof len, data, static_cast<size_t>(size));
    const size_t offset = b * kBlockSize + used;
    used += need;
    return offset;
}

void PathSet::grow()
{
    std::vector<quint32> old;
    old.swap(_slots);
    _slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (const quint32 slot : old) {
        if (slot == 0)
            continue;
        const char *stored = at(slot - 1);
        const char *data = stored + sizeof(quint32);
        const int size = lengthOf(stored);
        // The stored paths are distinct, so this search ends at an empty slot.
        _slots[findSlot(data, size, hashOf(data, size))] = slot;
    }
}

void PathSet::clear()
{
    // Swapping with empty vectors gives the memory back; vector::clear() would keep the capacity.
    std::vector<std::unique_ptr<char[]>>().swap(_blocks);
    std::vector<size_t>().swap(_blockUsed);
    _lastCapacity = 0;
    std::vector<quint32>().swap(_slots);
    _count = 0;
}

}
