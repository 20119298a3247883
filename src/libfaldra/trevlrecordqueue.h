#pragma once

#include "faldraexport.h"
#include "trevl.h"

#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>

// The records of one remote listing, in order, until the core takes them over one by one. They
// live in blocks of the size the core's trees keep their records in: as the core moves records
// over, each block the listing gives back is the tree's next, and a big folder does not hold its
// records twice.
class FALDRA_EXPORT TrevlRecordQueue {
public:
    static constexpr size_t kBlockSize = 256;

    TrevlRecordQueue() = default;
    TrevlRecordQueue(TrevlRecordQueue &&other) noexcept;
    TrevlRecordQueue &operator=(TrevlRecordQueue &&other) noexcept;
    TrevlRecordQueue(const TrevlRecordQueue &) = delete;
    TrevlRecordQueue &operator=(const TrevlRecordQueue &) = delete;

    // A fresh record at the end.
    trevl_file_stat_t &emplace_back();
    // Frees the first record's room (its block once all of it is taken).
    void pop_front();
    bool empty() const { return _end == _begin; }
    size_t size() const { return _end - _begin; }
    trevl_file_stat_t &at(size_t i) const { return slot(_begin + i); }
    trevl_file_stat_t &front() const { return at(0); }
    trevl_file_stat_t &back() const { return at(size() - 1); }
    void clear();

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = trevl_file_stat_t;
        using difference_type = std::ptrdiff_t;
        using pointer = trevl_file_stat_t *;
        using reference = trevl_file_stat_t &;
        iterator(const TrevlRecordQueue *q, size_t at)
            : _q(q)
            , _at(at)
        {
        }
        trevl_file_stat_t &operator*() const { return _q->slot(_at); }
        trevl_file_stat_t *operator->() const { return &_q->slot(_at); }
        iterator &operator++()
        {
            ++_at;
            return *this;
        }
        bool operator!=(const iterator &o) const { return _at != o._at; }
        bool operator==(const iterator &o) const { return _at == o._at; }

    private:
        const TrevlRecordQueue *_q;
        size_t _at;
    };
    iterator begin() const { return { this, _begin }; }
    iterator end() const { return { this, _end }; }

private:
    // Positions count from the first slot of the first block.
    trevl_file_stat_t &slot(size_t pos) const { return _blocks[pos / kBlockSize][pos % kBlockSize]; }

    std::deque<std::unique_ptr<trevl_file_stat_t[]>> _blocks;
    size_t _begin = 0;
    size_t _end = 0;
};
