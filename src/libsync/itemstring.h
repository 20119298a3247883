#pragma once

#include "obrisksynclib.h"
#include "trevlstring.h"

#include <QByteArray>

#include <cstring>

class QDebug;

namespace Brelo {

// A read-only look at bytes someone else keeps: valid while they stay where they are. For an
// item's strings that is until the next change of any of the three.
class OBRISKSYNC_EXPORT ItemStringView {
public:
    ItemStringView() = default;
    // data must be NUL-terminated at data[size].
    ItemStringView(const char *data, int size)
        : _data(data)
        , _size(size)
    {
    }

    // Views of bytes the caller keeps in place meanwhile.
    explicit ItemStringView(const QByteArray &bytes)
        : _data(bytes.constData())
        , _size(bytes.size())
    {
    }
    explicit ItemStringView(const TrevlString &s)
        : _data(s.constData())
        , _size(s.size())
    {
    }

    bool isEmpty() const { return _size == 0; }
    int size() const { return _size; }
    // Always NUL-terminated.
    const char *constData() const { return _data; }
    const char *begin() const { return _data; }
    const char *end() const { return _data + _size; }
    QByteArray toByteArray() const { return _size ? QByteArray(_data, _size) : QByteArray(); }
    operator QByteArray() const { return toByteArray(); }
    bool startsWith(const char *prefix) const
    {
        const size_t n = std::strlen(prefix);
        return n <= size_t(_size) && std::memcmp(_data, prefix, n) == 0;
    }
    int compare(const char *data, int size) const;
    bool equals(const char *data, int size) const
    {
        return size == _size && (size == 0 || std::memcmp(_data, data, size_t(size)) == 0);
    }

private:
    const char *_data = "";
    int _size = 0;
};

// A sync item's ETag, file id and checksum header: one pointer wide, the three in one
// allocation of their exact size (their lengths in front, each NUL-terminated), nothing at all
// while all three are empty. Items live on after the run frees the core's string store, so the
// bytes are always copied in, never borrowed. Changing one rebuilds the block: rare after the
// walk (an upload's new ETag and id, a download's checksum).
class OBRISKSYNC_EXPORT ItemStrings {
public:
    enum Field { Etag = 0, FileId = 1, ChecksumHeader = 2, FieldCount = 3 };

    ItemStrings() = default;
    ItemStrings(const ItemStrings &other);
    ItemStrings(ItemStrings &&other) noexcept
        : _block(other._block)
    {
        other._block = nullptr;
    }
    ItemStrings &operator=(const ItemStrings &other);
    ItemStrings &operator=(ItemStrings &&other) noexcept;
    ~ItemStrings();

    ItemStringView get(Field field) const;
    // The value may be one of this block's own: the new block is made before the old one goes.
    void set(Field field, const char *data, int size);
    void set(Field field, ItemStringView value) { set(field, value.constData(), value.size()); }
    void set(Field field, const QByteArray &value) { set(field, value.constData(), value.size()); }
    void set(Field field, const TrevlString &value) { set(field, value.constData(), value.size()); }
    void set(Field field, const char *value) { set(field, value, value ? int(std::strlen(value)) : 0); }
    // All three at once, one allocation.
    void setAll(ItemStringView etag, ItemStringView fileId, ItemStringView checksumHeader);
    // Bytes taken from the heap, 0 while all three are empty.
    size_t blockSize() const;

private:
    void rebuild(const ItemStringView values[FieldCount]);

    char *_block = nullptr;
};

inline bool operator==(ItemStringView a, ItemStringView b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(ItemStringView a, const QByteArray &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(const QByteArray &a, ItemStringView b)
{
    return b.equals(a.constData(), a.size());
}
inline bool operator==(ItemStringView a, const TrevlString &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(ItemStringView a, const char *b)
{
    return a.equals(b ? b : "", b ? int(std::strlen(b)) : 0);
}
inline bool operator!=(ItemStringView a, ItemStringView b)
{
    return !(a == b);
}
inline bool operator!=(ItemStringView a, const QByteArray &b)
{
    return !(a == b);
}
inline bool operator!=(const QByteArray &a, ItemStringView b)
{
    return !(a == b);
}
inline bool operator!=(ItemStringView a, const TrevlString &b)
{
    return !(a == b);
}
inline bool operator!=(ItemStringView a, const char *b)
{
    return !(a == b);
}
inline bool operator<(ItemStringView a, ItemStringView b)
{
    return a.compare(b.constData(), b.size()) < 0;
}

OBRISKSYNC_EXPORT QDebug operator<<(QDebug dbg, ItemStringView s);
OBRISKSYNC_EXPORT uint qHash(ItemStringView s, uint seed = 0);

}
