/*
 * Packs three strings into one malloc'd block and reads them back as views. set and setAll both
 * end in rebuild, which writes a new block with putLength and frees the old one; get and blockSize
 * find their way by decoding the lengths with getLength. A null _block stands for three empty
 * strings, so get, blockSize and the copy constructor test for it first. Views point into the
 * block and end with it.
 */
#include "itemstring.h"

#include <QDebug>
#include <QHash>

#include <cstdlib>
#include <new>

namespace Brelo {

// The block: the three lengths, each in 7-bit groups low first (one byte below 128), then the
// three strings in field order, each followed by a NUL.

namespace {

    // Must agree with putLength, as rebuild sizes the allocation by it: 300 takes two bytes, 0xAC
    // then 0x02, and getLength reads 44 + (2 << 7) = 300 again.
    size_t lengthBytes(quint32 n)
    {
        size_t bytes = 1;
        while (n >= 0x80) {
            n >>= 7;
            ++bytes;
        }
        return bytes;
    }

    char *putLength(char *to, quint32 n)
    {
        while (n >= 0x80) {
            *to++ = char(0x80 | (n & 0x7f));
            n >>= 7;
        }
        *to++ = char(n);
        return to;
    }

    const char *getLength(const char *from, int *n)
    {
        quint32 value = 0;
        int shift = 0;
        unsigned char byte;
        do {
            byte = static_cast<unsigned char>(*from++);
            value |= quint32(byte & 0x7f) << shift;
            shift += 7;
        } while (byte & 0x80);
        *n = int(value);
        return from;
    }

}

// Orders by unsigned byte values, then puts a string before any longer one that starts with it:
// "ab" comes before "abc".
int ItemStringView::compare(const char *data, int size) const
{
    const int common = qMin(_size, size);
    const int c = common ? std::memcmp(_data, data, size_t(common)) : 0;
    if (c)
        return c;
    return _size < size ? -1 : (_size > size ? 1 : 0);
}

ItemStrings::ItemStrings(const ItemStrings &other)
{
    if (other._block) {
        const size_t n = other.blockSize();
        _block = static_cast<char *>(std::malloc(n));
        if (!_block)
            throw std::bad_alloc();
        std::memcpy(_block, other._block, n);
    }
}

// The copy is complete before the swap, so a failed allocation throws with this object unchanged.
// The old block is freed with copy.
ItemStrings &ItemStrings::operator=(const ItemStrings &other)
{
    if (this != &other) {
        ItemStrings copy(other);
        std::swap(_block, copy._block);
    }
    return *this;
}

ItemStrings &ItemStrings::operator=(ItemStrings &&other) noexcept
{
    if (this != &other) {
        std::free(_block);
        _block = other._block;
        other._block = nullptr;
    }
    return *this;
}

ItemStrings::~ItemStrings()
{
    std::free(_block);
}

ItemStringView ItemStrings::get(Field field) const
{
    if (!_block)
        return ItemStringView();
    int sizes[FieldCount];
    const char *p = _block;
    for (int &size : sizes)
        p = getLength(p, &size);
    // Each string before the wanted one takes its length plus its NUL.
    for (int i = 0; i < field; ++i)
        p += sizes[i] + 1;
    return ItemStringView(p, sizes[field]);
}

size_t ItemStrings::blockSize() const
{
    if (!_block)
        return 0;
    const char *p = _block;
    size_t strings = 0;
    for (int i = 0; i < FieldCount; ++i) {
        int size;
        p = getLength(p, &size);
        strings += size_t(size) + 1;
    }
    return size_t(p - _block) + strings;
}

void ItemStrings::set(Field field, const char *data, int size)
{
    // Views into the current block; rebuild copies the two unchanged values from there.
    ItemStringView values[FieldCount] = { get(Etag), get(FileId), get(ChecksumHeader) };
    if (values[field].equals(data, size))
        return;
    // Bytes that are not NUL-terminated are fine here: only the size is read.
    values[field] = ItemStringView(data, size);
    rebuild(values);
}

void ItemStrings::setAll(ItemStringView etag, ItemStringView fileId, ItemStringView checksumHeader)
{
    const ItemStringView values[FieldCount] = { etag, fileId, checksumHeader };
    rebuild(values);
}

void ItemStrings::rebuild(const ItemStringView values[FieldCount])
{
    size_t header = 0;
    size_t strings = 0;
    bool allEmpty = true;
    for (int i = 0; i < FieldCount; ++i) {
        header += lengthBytes(quint32(values[i].size()));
        strings += size_t(values[i].size()) + 1;
        allEmpty = allEmpty && values[i].isEmpty();
    }
    char *block = nullptr;
    if (!allEmpty) {
        block = static_cast<char *>(std::malloc(header + strings));
        if (!block)
            throw std::bad_alloc();
        char *p = block;
        for (int i = 0; i < FieldCount; ++i)
            p = putLength(p, quint32(values[i].size()));
        for (int i = 0; i < FieldCount; ++i) {
            // An empty view may carry a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (values[i].size())
                std::memcpy(p, values[i].constData(), size_t(values[i].size()));
            p += values[i].size();
            *p++ = '\0';
        }
    }
    // Only now: the values may have been this block's own bytes.
    std::free(_block);
    _block = block;
}

QDebug operator<<(QDebug dbg, ItemStringView s)
{
    return dbg << s.toByteArray();
}

// Hashes the same bytes that equals compares, so equal views get equal hashes.
uint qHash(ItemStringView s, uint seed)
{
    return qHashBits(s.constData(), size_t(s.size()), seed);
}

}
