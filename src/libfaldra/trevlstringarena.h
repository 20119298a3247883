#pragma once

#include "faldraexport.h"
#include "trevlstring.h"

#include <memory>
#include <vector>

namespace TrevlCore {

// The bytes of the strings a sync run keeps for its records, one after another in large blocks:
// no allocation and no header per string. Strings handed out borrow from here, so this must
// outlive every record that holds one (the core frees it last, after the trees and the snapshot).
class FALDRA_EXPORT StringArena {
public:
    // An empty string when size is 0.
    TrevlString store(const char *data, int size);
    TrevlString store(const QByteArray &b) { return store(b.constData(), b.size()); }
    // Several strings one right after the other (empty ones too), so that a record reaches them
    // all through one pointer: the first's block, from which chained() walks to the others. A
    // part equal to a string kept earlier may name that string's block instead of its bytes.
    struct ChainPart {
        const QByteArray *bytes;
        const char *sameAs = nullptr;
    };
    const char *storeChain(const ChainPart *parts, int count);
    // The block of the index-th string of a chain; null when that string is empty.
    static const char *chainedBlock(const char *first, int index)
    {
        const char *b = first;
        for (int i = 0; i < index; ++i)
            b += stepOf(b);
        const int32_t n = lengthAt(b);
        if (n >= 0)
            return n > 0 ? b : nullptr;
        const char *target;
        std::memcpy(&target, b + sizeof n, sizeof target);
        return target;
    }
    static TrevlString chained(const char *first, int index)
    {
        const char *b = chainedBlock(first, index);
        return b ? TrevlString::borrow(b) : TrevlString();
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
    // A chain's link to a string kept elsewhere: a negative length and the address of its block.
    static constexpr size_t kLinkSize = sizeof(int32_t) + sizeof(const char *);
    static size_t stepOf(const char *block)
    {
        const int32_t n = lengthAt(block);
        return n < 0 ? kLinkSize : blockSize(n);
    }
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
