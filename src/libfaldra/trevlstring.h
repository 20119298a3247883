#pragma once

#include "faldraexport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A string field of the core's records, one pointer wide. Its bytes are either its own (one
// allocation, length in front) or borrowed from the bytes a sync run keeps for all its records
// (see TrevlCore::StringArena): a big tree then costs its strings once, not once per record and
// copy. Only the core (and a folder listing, for the names it holds until the core takes them
// over) makes borrowed strings; every copy made by anyone owns its bytes, so a copy never
// outlives what it points into. A move keeps what it moves.
class FALDRA_EXPORT TrevlString {
public:
    TrevlString() = default;
    explicit TrevlString(const QByteArray &bytes) { assign(bytes.constData(), bytes.size()); }
    TrevlString(const char *s) { assign(s, s ? int(std::strlen(s)) : 0); }
    TrevlString(const char *data, int size) { assign(data, size); }
    TrevlString(const TrevlString &other) { assign(other.constData(), other.size()); }
    TrevlString(TrevlString &&other) noexcept
        : _p(other._p)
    {
        other._p = 0;
    }
    TrevlString &operator=(const TrevlString &other)
    {
        if (this != &other) {
            TrevlString copy(other);
            swap(copy);
        }
        return *this;
    }
    TrevlString &operator=(TrevlString &&other) noexcept
    {
        TrevlString moved(std::move(other));
        swap(moved);
        return *this;
    }
    // The UTF-8 form of text (as QString::toUtf8 makes it), in one allocation of its size.
    static TrevlString fromUtf16(const QString &text);
    TrevlString &operator=(const QByteArray &bytes) { return *this = TrevlString(bytes); }
    TrevlString &operator=(const char *s) { return *this = TrevlString(s); }
    ~TrevlString() { release(); }

    void swap(TrevlString &other) noexcept
    {
        const std::uintptr_t p = _p;
        _p = other._p;
        other._p = p;
    }

    bool isEmpty() const { return _p == 0; }
    int size() const
    {
        if (!_p)
            return 0;
        int32_t n;
        std::memcpy(&n, block(), sizeof n);
        return n;
    }
    // Always NUL-terminated.
    const char *constData() const { return _p ? block() + sizeof(int32_t) : ""; }
    const char *begin() const { return constData(); }
    const char *end() const { return constData() + size(); }
    char at(int i) const { return constData()[i]; }
    QByteArray toByteArray() const { return _p ? QByteArray(constData(), size()) : QByteArray(); }
    operator QByteArray() const { return toByteArray(); }
    void clear() { *this = TrevlString(); }

    bool startsWith(const char *prefix) const;
    bool startsWith(const QByteArray &prefix) const;
    bool endsWith(char c) const { return _p && constData()[size() - 1] == c; }
    bool contains(char c) const { return _p && std::memchr(constData(), c, size_t(size())) != nullptr; }
    int count(char c) const;
    int lastIndexOf(char c) const;
    QByteArray mid(int pos, int len = -1) const { return toByteArray().mid(pos, len); }
    QByteArray left(int len) const { return QByteArray(constData(), qBound(0, len, size())); }
    QByteArray toLower() const { return toByteArray().toLower(); }

    // Byte order, as QByteArray compares.
    int compare(const char *data, int size) const;
    int compare(const QByteArray &b) const { return compare(b.constData(), b.size()); }
    int compare(const TrevlString &b) const { return compare(b.constData(), b.size()); }
    bool equals(const char *data, int n) const { return n == size() && std::memcmp(constData(), data, size_t(n)) == 0; }

    // For the core: a string whose bytes live in a block laid out as [int32 length][bytes][NUL]
    // that outlives the string; the block must be aligned to at least 2 bytes.
    static TrevlString borrow(const char *block)
    {
        TrevlString s;
        s._p = reinterpret_cast<std::uintptr_t>(block) | 1;
        return s;
    }
    bool isBorrowed() const { return (_p & 1) != 0; }
    // For the core: takes other's bytes without copying them when they are equal to ours. True
    // when the two are equal (borrowed already or not).
    bool shareIfEqual(const TrevlString &other)
    {
        if (!other.equals(constData(), size()))
            return false;
        if (other.isBorrowed() && !isBorrowed()) {
            release();
            _p = other._p;
        }
        return true;
    }
    // For the core: the same bytes as other, borrowed when other's are.
    void share(const TrevlString &other)
    {
        if (other.isBorrowed()) {
            release();
            _p = other._p;
        } else {
            *this = other;
        }
    }

private:
    const char *block() const { return reinterpret_cast<const char *>(_p & ~std::uintptr_t(1)); }
    void assign(const char *data, int size);
    // Own room for size (> 0) bytes and the NUL, length set; returns where the bytes go.
    char *allocate(int size);
    void release()
    {
        if (_p && !isBorrowed())
            std::free(reinterpret_cast<void *>(_p));
        _p = 0;
    }

    std::uintptr_t _p = 0;
};

inline bool operator==(const TrevlString &a, const TrevlString &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(const TrevlString &a, const QByteArray &b)
{
    return a.equals(b.constData(), b.size());
}
inline bool operator==(const QByteArray &a, const TrevlString &b)
{
    return b.equals(a.constData(), a.size());
}
inline bool operator==(const TrevlString &a, const char *b)
{
    return a.equals(b, int(std::strlen(b)));
}
inline bool operator!=(const TrevlString &a, const TrevlString &b)
{
    return !(a == b);
}
inline bool operator!=(const TrevlString &a, const QByteArray &b)
{
    return !(a == b);
}
inline bool operator!=(const QByteArray &a, const TrevlString &b)
{
    return !(a == b);
}
inline bool operator!=(const TrevlString &a, const char *b)
{
    return !(a == b);
}
inline bool operator<(const TrevlString &a, const TrevlString &b)
{
    return a.compare(b) < 0;
}
inline bool operator<(const TrevlString &a, const QByteArray &b)
{
    return a.compare(b) < 0;
}
inline bool operator<(const QByteArray &a, const TrevlString &b)
{
    return b.compare(a) > 0;
}
inline QByteArray operator+(const TrevlString &a, const QByteArray &b)
{
    return a.toByteArray() + b;
}
inline QByteArray operator+(const QByteArray &a, const TrevlString &b)
{
    return a + b.toByteArray();
}
inline QByteArray operator+(const TrevlString &a, const char *b)
{
    return a.toByteArray() + b;
}
inline QByteArray operator+(const TrevlString &a, char b)
{
    return a.toByteArray() + b;
}

class QDebug;
FALDRA_EXPORT QDebug operator<<(QDebug dbg, const TrevlString &s);
FALDRA_EXPORT uint qHash(const TrevlString &s, uint seed = 0);
