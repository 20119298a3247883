#include "streamingchecksums.h"

namespace Brelo {

namespace {
    // Small bodies never start a thread: that would cost more than hashing them.
    qint64 s_inlineLimit = 4 * 1024 * 1024;
    // At most this many bytes wait for the worker, and as many spare pieces are kept: one hash
    // keeps pace with a transfer, so a deeper queue would only add to the peak of a big download.
    constexpr qint64 kMaxQueuedBytes = 1024 * 1024;
    constexpr size_t kSparePieces = 4;
}

void StreamingChecksums::setInlineLimitForTesting(qint64 bytes)
{
    s_inlineLimit = bytes;
}

StreamingChecksums::StreamingChecksums(const QByteArrayList &types)
    : _queue(kSparePieces)
{
    for (const QByteArray &type : types) {
        auto calculator = std::make_unique<ChecksumCalculator>(type);
        if (calculator->isValid())
            _calculators.push_back(std::move(calculator));
    }
}

StreamingChecksums::~StreamingChecksums()
{
    if (!_worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _worker.join();
}

void StreamingChecksums::hashOnCallersThread(const char *data, qint64 len)
{
    for (const auto &calculator : _calculators)
        calculator->addData(data, len);
}

void StreamingChecksums::addData(const char *data, qint64 len)
{
    if (len <= 0 || _calculators.empty())
        return;
    if (!_worker.joinable() && _fed + len <= s_inlineLimit) {
        _fed += len;
        hashOnCallersThread(data, len);
        return;
    }
    _fed += len;
    if (!_worker.joinable())
        _worker = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(_mutex);
    // A piece larger than the bound still goes once the queue is empty.
    _wake.wait(lock, [this] { return _queue.bytes() < kMaxQueuedBytes; });
    _queue.append(data, len);
    lock.unlock();
    _wake.notify_all();
}

void StreamingChecksums::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stop || !_queue.isEmpty(); });
        if (_stop)
            return;
        QByteArray piece = _queue.takeFirst();
        _busy = true;
        lock.unlock();
        _wake.notify_all();
        for (const auto &calculator : _calculators)
            calculator->addData(piece.constData(), piece.size());
        lock.lock();
        _busy = false;
        _queue.recycle(std::move(piece));
        if (_queue.isEmpty())
            _wake.notify_all();
    }
}

void StreamingChecksums::waitForWorker()
{
    if (!_worker.joinable())
        return;
    std::unique_lock<std::mutex> lock(_mutex);
    _wake.wait(lock, [this] { return _queue.isEmpty() && !_busy; });
}

QByteArray StreamingChecksums::result(const QByteArray &type, qint64 size)
{
    waitForWorker();
    for (const auto &calculator : _calculators) {
        if (qstricmp(calculator->checksumType().constData(), type.constData()) == 0 && calculator->isValid()
            && calculator->size() == size)
            return calculator->result();
    }
    return QByteArray();
}

}
