#pragma once

#include "faldraexport.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace Brelo {

// A set of UTF-8 paths held compactly: every path's bytes once, one after another in a single
// buffer, and a table of their offsets. A run remembers one path per entry of the tree; this
// keeps that near the length of the paths instead of several allocations per path. Exact: the
// hash only picks where to look, lookups compare the bytes.
// A trailing "/" names the same path and is dropped on insertion.
class FALDRA_EXPORT PathSet {
public:
    // True when the path was not in the set yet.
    bool insert(const char *data, int size);
    bool insert(const QByteArray &path) { return insert(path.constData(), path.size()); }
    bool insert(const QString &path) { return insert(path.toUtf8()); }

    bool contains(const char *data, int size) const;
    bool contains(const QByteArray &path) const { return contains(path.constData(), path.size()); }

    int size() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    void clear();

    // Calls f(const char *data, int size) for every path, in no particular order.
    template <typename F> void forEach(F f) const
    {
        for (size_t pos = 0; pos < _bytes.size();) {
            const int len = lengthAt(pos);
            f(_bytes.data() + pos + sizeof(quint32), len);
            pos += sizeof(quint32) + static_cast<size_t>(len);
        }
    }

private:
    int lengthAt(size_t offset) const;
    // The slot that holds the path, or the empty slot where it would go.
    size_t findSlot(const char *data, int size, uint hash) const;
    void grow();

    // Each path as its length (4 bytes) followed by its bytes.
    std::vector<char> _bytes;
    // Offset into _bytes plus one; 0 is an empty slot. Size a power of two, at most half full.
    std::vector<quint32> _slots;
    int _count = 0;
};

}
