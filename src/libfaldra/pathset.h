#pragma once

#include "faldraexport.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace Brelo {

// A set of UTF-8 paths held compactly: every path's bytes once, one after another in blocks of
// 64 KiB, and a table of where each starts. A run remembers one path per entry of the tree; this
// keeps that near the length of the paths instead of several allocations per path, and growing
// never copies the paths (a single buffer would double, and for a moment hold them twice). Exact:
// the hash only picks where to look, lookups compare the bytes.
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
        for (const Block &block : _blocks) {
            for (size_t pos = 0; pos < block.used;) {
                const int len = lengthAt(block.data.get() + pos);
                f(block.data.get() + pos + sizeof(quint32), len);
                pos += sizeof(quint32) + static_cast<size_t>(len);
            }
        }
    }

private:
    // Each path as its length (4 bytes) followed by its bytes. A path longer than a block gets a
    // block of its own.
    struct Block {
        std::unique_ptr<char[]> data;
        size_t used = 0;
        size_t capacity = 0;
    };
    static constexpr int kOffsetBits = 16;
    static constexpr size_t kBlockSize = size_t(1) << kOffsetBits;

    static int lengthAt(const char *entry);
    const char *entryOf(quint32 slot) const;
    // The slot that holds the path, or the empty slot where it would go.
    size_t findSlot(const char *data, int size, uint hash) const;
    void grow();

    std::vector<Block> _blocks;
    // The block's index above kOffsetBits, the entry's offset in it below, plus one; 0 is an
    // empty slot. Size a power of two, at most half full.
    std::vector<quint32> _slots;
    int _count = 0;
};

}
