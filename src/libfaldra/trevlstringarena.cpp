#include "trevlstringarena.h"

namespace TrevlCore {

TrevlString StringArena::store(const char *data, int size)
{
    if (!data || size <= 0)
        return TrevlString();
    const size_t need = sizeof(int32_t) + size_t(size) + 1;
    char *at;
    if (need > kBlockSize / 8) {
        _large.emplace_back(new char[need]);
        _largeBytes += need;
        at = _large.back().get();
    } else {
        // Blocks start aligned and every string starts on an even address: the low bit of its
        // address is free for the borrowed mark.
        _used = (_used + 1) & ~size_t(1);
        if (_used + need > kBlockSize) {
            _blocks.emplace_back(new char[kBlockSize]);
            _used = 0;
        }
        at = _blocks.back().get() + _used;
        _used += need;
    }
    const int32_t n = size;
    std::memcpy(at, &n, sizeof n);
    std::memcpy(at + sizeof n, data, size_t(size));
    at[sizeof n + size_t(size)] = '\0';
    return TrevlString::borrow(at);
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
