#pragma once

#include "trevlstring.h"

#include <memory>
#include <vector>

namespace TrevlCore {

// The bytes of the strings a sync run keeps for its records, one after another in large blocks:
// no allocation and no header per string. Strings handed out borrow from here, so this must
// outlive every record that holds one (the core frees it last, after the trees and the snapshot).
class StringArena {
public:
    // An empty string when size is 0.
    TrevlString store(const char *data, int size);
    TrevlString store(const QByteArray &b) { return store(b.constData(), b.size()); }
    // Several strings one right after the other (empty ones too), so that a record reaches them
    // all through one pointer: the first's block, from which chained() walks to the others.
    const char *storeChain(const QByteArray *const *parts, int count);
    static TrevlString chained(const char *first, int index)
    {
        const char *b = first;
        for (int i = 0; i < index; ++i)
            b += blockSize(lengthAt(b));
        return lengthAt(b) > 0 ? TrevlString::borrow(b) : TrevlString();
    }
    // Replaces a string that owns its bytes by the same bytes kept here.
    void adopt(TrevlString &s)
    {
        if (!s.isEmpty() && !s.isBorrowed())
            s = store(s.constData(), s.size());
    }
    size_t bytesHeld() const { return _blocks.size() * kBlockSize + _largeBytes; }
    void clear();

private:
    static int32_t lengthAt(const char *block)
    {
        int32_t n;
        std::memcpy(&n, block, sizeof n);
        return n;
    }
    // A string's block: its length, its bytes and a NUL, rounded up to keep the next one even.
    static size_t blockSize(int32_t length) { return (sizeof(int32_t) + size_t(length) + 1 + 1) & ~size_t(1); }
    // Room for need bytes at an even address.
    char *reserve(size_t need);
    static void write(char *at, const char *data, int size);

    static constexpr size_t kBlockSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> _blocks;
    size_t _used = kBlockSize; // in the last block
    std::vector<std::unique_ptr<char[]>> _large; // strings too long for a block, one each
    size_t _largeBytes = 0;
};

} // namespace TrevlCore
