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
    TrevlString store(const TrevlString &s) { return s.isBorrowed() ? s.isEmpty() ? TrevlString() : shareOf(s) : store(s.constData(), s.size()); }
    TrevlString store(const QByteArray &b) { return store(b.constData(), b.size()); }
    // Replaces a string that owns its bytes by the same bytes kept here.
    void adopt(TrevlString &s)
    {
        if (!s.isEmpty() && !s.isBorrowed())
            s = store(s.constData(), s.size());
    }
    size_t bytesHeld() const { return _blocks.size() * kBlockSize + _largeBytes; }
    void clear();

private:
    static TrevlString shareOf(const TrevlString &s)
    {
        TrevlString copy;
        copy.share(s);
        return copy;
    }

    static constexpr size_t kBlockSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> _blocks;
    size_t _used = kBlockSize; // in the last block
    std::vector<std::unique_ptr<char[]>> _large; // strings too long for a block, one each
    size_t _largeBytes = 0;
};

} // namespace TrevlCore
