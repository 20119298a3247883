/*
 * Builds, searches and compares strings held in one pointer: allocate puts an int32 length, the
 * bytes and a NUL in one malloc block, and readers go through constData and size, so owned and
 * borrowed bytes behave alike.
 */
#include "trevlstring.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <new>

char *TrevlString::allocate(int size)
{
    // Freeing first leaves the string empty if malloc fails, and means assign must not be given
    // bytes from this string's own block.
    release();
    // malloc's alignment leaves the low bit free for the borrowed mark.
    char *b = static_cast<char *>(std::malloc(sizeof(int32_t) + size_t(size) + 1));
    if (!b)
        throw std::bad_alloc();
    const int32_t n = size;
    std::memcpy(b, &n, sizeof n);
    b[sizeof n + size_t(size)] = '\0';
    _p = reinterpret_cast<std::uintptr_t>(b);
    return b + sizeof n;
}

void TrevlString::assign(const char *data, int size)
{
    if (!data || size <= 0) {
        release();
        return;
    }
    std::memcpy(allocate(size), data, size_t(size));
}

TrevlString TrevlString::fromUtf16(const QString &text)
{
    const int n = text.size();
    const ushort *u = text.utf16();
    for (int i = 0; i < n; ++i) {
        // Below 0x80 one UTF-16 unit is one UTF-8 byte, so n units need exactly n bytes.
        if (u[i] >= 0x80)
            return TrevlString(text.toUtf8()); // rare: leave the encoding to Qt
    }
    TrevlString s;
    if (n > 0) {
        char *to = s.allocate(n);
        for (int i = 0; i < n; ++i)
            to[i] = char(u[i]);
    }
    return s;
}

bool TrevlString::startsWith(const char *prefix) const
{
    const size_t n = std::strlen(prefix);
    return n <= size_t(size()) && std::memcmp(constData(), prefix, n) == 0;
}

bool TrevlString::startsWith(const QByteArray &prefix) const
{
    return prefix.size() <= size() && std::memcmp(constData(), prefix.constData(), size_t(prefix.size())) == 0;
}

int TrevlString::count(char c) const
{
    return int(std::count(begin(), end(), c));
}

int TrevlString::lastIndexOf(char c) const
{
    const char *d = constData();
    for (int i = size() - 1; i >= 0; --i) {
        if (d[i] == c)
            return i;
    }
    return -1;
}

int TrevlString::compare(const char *data, int n) const
{
    const int m = size();
    const int common = std::min(m, n);
    const int r = common > 0 ? std::memcmp(constData(), data, size_t(common)) : 0;
    if (r != 0)
        return r;
    // On a shared prefix the shorter sorts first: "ab" against "abc" compares 2 bytes, gets 0,
    // then 2 < 3 gives -1.
    return m < n ? -1 : (m > n ? 1 : 0);
}

QDebug operator<<(QDebug dbg, const TrevlString &s)
{
    return dbg << s.toByteArray();
}

uint qHash(const TrevlString &s, uint seed)
{
    // Hashes the bytes, not the pointer, so equal strings hash alike, owned or borrowed.
    return qHashBits(s.constData(), size_t(s.size()), seed);
}
