#pragma once

#include "faldraexport.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <memory>
#include <vector>

namespace Brelo {

// A set of UTF-8 paths held compactly: every path's bytes once, one after another in blocks of
// 64 KiB, and a table of their offsets. A run remembers one path per entry of the tree; this
// keeps that near the length of the paths instead of several allocations per path. Exact: the
// hash only picks where to look, lookups compare the bytes.
// A trailing "/" names the same path and is dropped on insertion.
class FALDRA_EXPORT PathSet {
public:
    // True when the path was not in the set yet.
    bool insert(const char *data, int size);
    bool insert(const QByteArray &path) { return insert(path.constData(), path.size()); }
    bool insert(const QString &path) { return insert(path.toUtf8()); }

    bool contains(const char *data, int size) const;
    bool contains(const QByteArray &path) const { return contains(path.constData(), path.size()); }

    int size() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    void clear();

    // Calls f(const char *data, int size) for every path, in no particular order.
    template <typename F> void forEach(F f) const
    {
        for (size_t b = 0; b < _blocks.size(); ++b) {
            for (size_t pos = 0; pos < _blockUsed[b];) {
                const char *at = _blocks[b].get() + pos;
                const int len = lengthOf(at);
                f(at + sizeof(quint32), len);
                pos += sizeof(quint32) + static_cast<size_t>(len);
            }
        }
    }

private:
    static int lengthOf(const char *at)
    {
        quint32 len = 0;
        std::memcpy(&len, at, sizeof len);
        return static_cast<int>(len);
    }
    // Where the path stored at offset begins (its length first).
    const char *at(size_t offset) const { return _blocks[offset / kBlockSize].get() + offset % kBlockSize; }
    // Stores a path's length and bytes; returns its offset.
    size_t store(const char *data, int size);
    // The slot that holds the path, or the empty slot where it would go.
    size_t findSlot(const char *data, int size, uint hash) const;
    void grow();

    // Each path as its length (4 bytes) followed by its bytes. Blocks instead of one buffer: a
    // buffer that doubles holds up to twice what its paths need, and three times while it moves.
    // An offset is its block's number times kBlockSize plus where in the block the path starts;
    // a path longer than a block has one of its own, and the numbers it spans stay null.
    static constexpr size_t kBlockSize = 64 * 1024;
    static constexpr size_t kFirstBlockSize = 1024;
    std::vector<std::unique_ptr<char[]>> _blocks;
    std::vector<size_t> _blockUsed;
    size_t _lastCapacity = 0; // of the last block; the first grows up to kBlockSize, so small sets stay small
    // Offset plus one; 0 is an empty slot. Size a power of two, at most half full.
    std::vector<quint32> _slots;
    int _count = 0;
};

}
