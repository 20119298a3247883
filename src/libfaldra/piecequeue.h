#pragma once

#include "faldraexport.h"

#include <QByteArray>

#include <deque>
#include <vector>

namespace Brelo {

/**
 * Bytes passed on in pieces, first in, first out, copied into pieces that earlier ones lent:
 * fresh pages for every piece of a large transfer cost more than the copy. Not thread-safe.
 */
class FALDRA_EXPORT PieceQueue {
public:
    // At most spareLimit emptied pieces are kept for reuse.
    explicit PieceQueue(size_t spareLimit)
        : _spareLimit(spareLimit)
    {
    }

    void append(const char *data, qint64 len);
    // Pieces waiting and the bytes in them (less what read() took of the first).
    size_t count() const { return _pieces.size(); }
    qint64 bytes() const { return _bytes; }
    bool isEmpty() const { return _pieces.empty(); }

    // The first piece whole; hand it back with recycle() once done with it.
    QByteArray takeFirst();
    void recycle(QByteArray &&piece);
    // Up to maxlen bytes across pieces; emptied pieces are kept for reuse.
    qint64 read(char *data, qint64 maxlen);
    // Drops everything, the spare pieces too.
    void clear();

private:
    std::deque<QByteArray> _pieces;
    std::vector<QByteArray> _spare;
    size_t _spareLimit;
    int _headOffset = 0;
    qint64 _bytes = 0;
};

}
