/*
 * Adds blocks at the back and drops used ones at the front, so records never move while queued.
 */
#include "trevlrecordqueue.h"

#include <utility>

TrevlRecordQueue::TrevlRecordQueue(TrevlRecordQueue &&other) noexcept
    : _blocks(std::move(other._blocks))
    , _begin(other._begin)
    , _end(other._end)
{
    other._blocks.clear();
    // Stale positions would point into blocks that are gone.
    other._begin = other._end = 0;
}

TrevlRecordQueue &TrevlRecordQueue::operator=(TrevlRecordQueue &&other) noexcept
{
    if (this != &other) {
        _blocks = std::move(other._blocks);
        _begin = other._begin;
        _end = other._end;
        other._blocks.clear();
        other._begin = other._end = 0;
    }
    return *this;
}

trevl_file_stat_t &TrevlRecordQueue::emplace_back()
{
    // Also true for an empty queue (0 == 0); at 256 a second block is added.
    if (_end == _blocks.size() * kBlockSize)
        _blocks.emplace_back(new trevl_file_stat_t[kBlockSize]);
    return slot(_end++);
}

void TrevlRecordQueue::pop_front()
{
    if (empty())
        return;
    // Whatever the taker left in the record goes now, not with its block.
    slot(_begin) = trevl_file_stat_t();
    ++_begin;
    if (empty()) {
        clear();
    } else if (_begin == kBlockSize) {
        // With _begin 256 and _end 300, the positions become 0 and 44, the same records.
        _blocks.pop_front();
        _begin = 0;
        _end -= kBlockSize;
    }
}

void TrevlRecordQueue::clear()
{
    _blocks.clear();
    _begin = _end = 0;
}
