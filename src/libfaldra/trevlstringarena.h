#pragma once

#include "faldraexport.h"
#include "trevlstring.h"

#include <cstdint>
#include <cstring>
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
    // part equal to a string kept earlier may name that string's block (sameAs) besides giving
    // its bytes: the chain then links to that block instead of holding the bytes again, where the
    // block is near enough for a link.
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
        return linkTarget(b, n);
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
    // A chain's link to a string kept elsewhere: in place of the length, a negative number that
    // tells how far away the string's block is (both even, within a GiB either way).
    static constexpr size_t kLinkSize = sizeof(int32_t);
    static constexpr int64_t kLinkReach = int64_t(1) << 30;
    static bool makeLink(const char *at, const char *target, int32_t *link)
    {
        const auto distance = int64_t(std::uintptr_t(target) - std::uintptr_t(at));
        if (distance < -kLinkReach * 2 || distance >= kLinkReach * 2 || (distance & 1))
            return false;
        *link = int32_t(-1 - (distance / 2 + kLinkReach));
        return true;
    }
    static const char *linkTarget(const char *at, int32_t link)
    {
        const int64_t distance = ((-1 - int64_t(link)) - kLinkReach) * 2;
        return reinterpret_cast<const char *>(std::uintptr_t(at) + std::uintptr_t(distance));
    }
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
