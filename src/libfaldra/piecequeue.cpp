/*
 * Keeps a deque of filled pieces and a small stock of emptied ones that append() draws from.
 * Consumers take whole pieces or copy bytes out, and _bytes follows both.
 */
#include "piecequeue.h"

#include <cstring>

namespace Brelo {

void PieceQueue::append(const char *data, qint64 len)
{
    QByteArray piece;
    if (!_spare.empty()) {
        piece = std::move(_spare.back());
        _spare.pop_back();
    }
    piece.resize(int(len));
    std::memcpy(piece.data(), data, size_t(len));
    _pieces.push_back(std::move(piece));
    _bytes += len;
}

// The queue must not be empty. Bytes that read() already took are cut off first, so _bytes drops
// only by the rest: after reading 4 of 10 bytes, 6 are returned and subtracted.
QByteArray PieceQueue::takeFirst()
{
    QByteArray piece = std::move(_pieces.front());
    _pieces.pop_front();
    if (_headOffset > 0) {
        piece.remove(0, _headOffset);
        _headOffset = 0;
    }
    _bytes -= piece.size();
    return piece;
}

void PieceQueue::recycle(QByteArray &&piece)
{
    if (_spare.size() < _spareLimit)
        _spare.push_back(std::move(piece));
}

qint64 PieceQueue::read(char *data, qint64 maxlen)
{
    qint64 copied = 0;
    while (copied < maxlen && !_pieces.empty()) {
        const QByteArray &head = _pieces.front();
        const qint64 n = qMin<qint64>(maxlen - copied, head.size() - _headOffset);
        std::memcpy(data + copied, head.constData() + _headOffset, size_t(n));
        copied += n;
        // A partly read piece stays at the front, and the offset marks where the next read goes
        // on.
        _headOffset += int(n);
        if (_headOffset == head.size()) {
            recycle(std::move(_pieces.front()));
            _pieces.pop_front();
            _headOffset = 0;
        }
    }
    _bytes -= copied;
    return copied;
}

void PieceQueue::clear()
{
    _pieces.clear();
    _spare.clear();
    _headOffset = 0;
    _bytes = 0;
}

}
