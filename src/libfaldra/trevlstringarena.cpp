#include "trevlstringarena.h"

namespace TrevlCore {

char *StringArena::reserve(size_t need)
{
    if (need > kBlockSize / 8) {
        _large.emplace_back(new char[need]);
        _largeBytes += need;
        return _large.back().get();
    }
    // Blocks start aligned and every string starts on an even address: the low bit of its
    // address is free for the borrowed mark.
    _used = (_used + 1) & ~size_t(1);
    if (_used + need > kBlockSize) {
        _blocks.emplace_back(new char[kBlockSize]);
        _used = 0;
    }
    char *at = _blocks.back().get() + _used;
    _used += need;
    return at;
}

void StringArena::write(char *at, const char *data, int size)
{
    const int32_t n = size;
    std::memcpy(at, &n, sizeof n);
    if (size > 0)
        std::memcpy(at + sizeof n, data, size_t(size));
    at[sizeof n + size_t(size)] = '\0';
}

TrevlString StringArena::store(const char *data, int size)
{
    if (!data || size <= 0)
        return TrevlString();
    char *at = reserve(blockSize(size));
    write(at, data, size);
    return TrevlString::borrow(at);
}

const char *StringArena::storeChain(const ChainPart *parts, int count)
{
    // Where a link turns out too long for where the chain lands, the chain is written again with
    // every string's bytes; the room of the first try stays unused (it never happens in practice).
    for (const bool links : { true, false }) {
        size_t need = 0;
        for (int i = 0; i < count; ++i)
            need += links && parts[i].sameAs ? kLinkSize : blockSize(parts[i].bytes->size());
        char *first = reserve(need);
        char *at = first;
        bool linked = true;
        for (int i = 0; i < count && linked; ++i) {
            if (links && parts[i].sameAs) {
                int32_t link;
                linked = makeLink(at, parts[i].sameAs, &link);
                std::memcpy(at, &link, sizeof link);
                at += kLinkSize;
            } else {
                write(at, parts[i].bytes->constData(), parts[i].bytes->size());
                at += blockSize(parts[i].bytes->size());
            }
        }
        if (linked)
            return first;
    }
    Q_UNREACHABLE();
    return nullptr;
}

void StringArena::clear()
{
    _blocks.clear();
    _blocks.shrink_to_fit();
    _large.clear();
    _large.shrink_to_fit();
    _largeBytes = 0;
    _used = kBlockSize;
}

} // namespace TrevlCore
