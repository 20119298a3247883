#pragma once

#include "checksums.h"
#include "faldraexport.h"
#include "piecequeue.h"

#include <QByteArray>
#include <QByteArrayList>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Brelo {

/**
 * Checksums of a body as it is written, one per type. The first bytes are hashed on the
 * caller's thread; once a body is large, further pieces are hashed on a worker thread of its
 * own, so hashing a big download does not hold up the thread that reads and writes it. Pieces
 * in flight are bounded: the caller waits when the worker is that far behind, so memory stays
 * flat. Values are the same as ChecksumCalculator's over all bytes fed, in order.
 */
class FALDRA_EXPORT StreamingChecksums {
public:
    // Unknown types are left out.
    explicit StreamingChecksums(const QByteArrayList &types);
    // Drops what is still pending and stops the worker.
    ~StreamingChecksums();
    StreamingChecksums(const StreamingChecksums &) = delete;
    StreamingChecksums &operator=(const StreamingChecksums &) = delete;

    bool isEmpty() const { return _calculators.empty(); }
    void addData(const char *data, qint64 len);
    // Waits for the pieces still being hashed. Empty unless a checksum of this type (compared
    // without regard to case) covers exactly size bytes.
    QByteArray result(const QByteArray &type, qint64 size);

    // Bytes hashed on the caller's thread before pieces go to the worker; a seam for tests.
    static void setInlineLimitForTesting(qint64 bytes);

private:
    void hashOnCallersThread(const char *data, qint64 len);
    void waitForWorker();
    void run();

    std::vector<std::unique_ptr<ChecksumCalculator>> _calculators;
    qint64 _fed = 0;

    // Shared with the worker, under _mutex. The calculators belong to the worker while it runs
    // and to the caller only once the queue is empty and the worker idle.
    std::mutex _mutex;
    std::condition_variable _wake;
    PieceQueue _queue;
    bool _busy = false;
    bool _stop = false;
    std::thread _worker;
};

}
