#pragma once

#include "obrisksynclib.h"
#include "trevlstring.h"

#include <QByteArray>

#include <utility>

class QDebug;

namespace Brelo {

// A byte string of a sync item (its ETag, file id, checksum header): one pointer wide, its bytes
// in one allocation of their exact size with the length in front, no QByteArray header. Items
// live on after the run frees the core's string store, so unlike the core's TrevlString this one
// never borrows: whatever fills it copies borrowed bytes and takes owned ones, and only what it
// made itself is ever moved between two of them.
class OBRISKSYNC_EXPORT ItemString {
public:
    ItemString() = default;
    ItemString(const QByteArray &bytes)
        : _s(bytes)
    {
    }
    ItemString(const char *s)
        : _s(s)
    {
    }
    // A copy of a TrevlString always owns its bytes.
    explicit ItemString(const TrevlString &s)
        : _s(s)
    {
    }
    explicit ItemString(TrevlString &&s) { take(std::move(s)); }
    ItemString(const ItemString &) = default;
    ItemString(ItemString &&) noexcept = default;
    ItemString &operator=(const ItemString &) = default;
    ItemString &operator=(ItemString &&) noexcept = default;
    ItemString &operator=(const QByteArray &bytes)
    {
        _s = bytes;
        return *this;
    }
    ItemString &operator=(const char *s)
    {
        _s = s;
        return *this;
    }
    ItemString &operator=(const TrevlString &s)
    {
        _s = s;
        return *this;
    }
    // Takes s's bytes when they are its own (s is left empty), copies them when s borrows (s
    // keeps them).
    ItemString &operator=(TrevlString &&s)
    {
        take(std::move(s));
        return *this;
    }

    bool isEmpty() const { return _s.isEmpty(); }
    int size() const { return _s.size(); }
    // Always NUL-terminated.
    const char *constData() const { return _s.constData(); }
    const char *begin() const { return _s.begin(); }
    const char *end() const { return _s.end(); }
    QByteArray toByteArray() const { return _s.toByteArray(); }
    operator QByteArray() const { return _s.toByteArray(); }
    void clear() { _s.clear(); }
    bool startsWith(const char *prefix) const { return _s.startsWith(prefix); }
    int compare(const char *data, int size) const { return _s.compare(data, size); }
    bool equals(const char *data, int size) const { return _s.equals(data, size); }

private:
    void take(TrevlString &&s)
    {
        if (s.isBorrowed())
            _s = s;
        else
            _s = std::move(s);
    }

    TrevlString _s;
};

inline bool operator==(const ItemString &a, const ItemString &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(const ItemString &a, const QByteArray &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(const QByteArray &a, const ItemString &b)
{
    return b.equals(a.constData(), a.size());
}
inline bool operator==(const ItemString &a, const TrevlString &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(const ItemString &a, const char *b)
{
    return a.equals(b, b ? int(std::strlen(b)) : 0);
}
inline bool operator!=(const ItemString &a, const ItemString &b)
{
    return !(a == b);
}
inline bool operator!=(const ItemString &a, const QByteArray &b)
{
    return !(a == b);
}
inline bool operator!=(const QByteArray &a, const ItemString &b)
{
    return !(a == b);
}
inline bool operator!=(const ItemString &a, const TrevlString &b)
{
    return !(a == b);
}
inline bool operator!=(const ItemString &a, const char *b)
{
    return !(a == b);
}
inline bool operator<(const ItemString &a, const ItemString &b)
{
    return a.compare(b.constData(), b.size()) < 0;
}

OBRISKSYNC_EXPORT QDebug operator<<(QDebug dbg, const ItemString &s);
OBRISKSYNC_EXPORT uint qHash(const ItemString &s, uint seed = 0);

}
