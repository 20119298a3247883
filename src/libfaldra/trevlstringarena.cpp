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
    size_t need = 0;
    for (int i = 0; i < count; ++i)
        need += parts[i].sameAs ? kLinkSize : blockSize(parts[i].bytes->size());
    char *first = reserve(need);
    char *at = first;
    for (int i = 0; i < count; ++i) {
        if (parts[i].sameAs) {
            const int32_t link = -1;
            std::memcpy(at, &link, sizeof link);
            std::memcpy(at + sizeof link, &parts[i].sameAs, sizeof(const char *));
            at += kLinkSize;
        } else {
            write(at, parts[i].bytes->constData(), parts[i].bytes->size());
            at += blockSize(parts[i].bytes->size());
        }
    }
    return first;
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
