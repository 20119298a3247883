#include "curlinbox.h"

#include <QCoreApplication>
#include <QThread>

namespace Brelo {

namespace {
    thread_local CurlInbox *s_inbox = nullptr;
}

CurlInbox *CurlInbox::forThisThread()
{
    if (!s_inbox) {
        s_inbox = new CurlInbox;
        QThread *thread = QThread::currentThread();
        // A worker's inbox closes with its thread but stays allocated: the transfer thread may
        // still hold it for a transfer whose reply went with the worker.
        if (QCoreApplication::instance() && thread != QCoreApplication::instance()->thread()) {
            CurlInbox *inbox = s_inbox;
            QObject::connect(
                thread, &QThread::finished, inbox,
                [inbox] {
                    s_inbox = nullptr;
                    std::lock_guard<std::mutex> lock(inbox->_mutex);
                    inbox->_closed = true;
                    inbox->_pending.clear();
                },
                Qt::DirectConnection);
        }
    }
    return s_inbox;
}

void CurlInbox::post(std::vector<CurlTransferPtr> &&transfers)
{
    if (transfers.empty())
        return;
    const bool here = QThread::currentThread() == thread();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed)
            return;
        if (_pending.empty())
            _pending = std::move(transfers);
        else
            _pending.insert(
                _pending.end(), std::make_move_iterator(transfers.begin()), std::make_move_iterator(transfers.end()));
        if (!here && !_wakePosted)
            wake = _wakePosted = true;
    }
    if (here)
        deliverPending();
    else if (wake)
        QMetaObject::invokeMethod(this, &CurlInbox::deliverPending, Qt::QueuedConnection);
}

void CurlInbox::deliverPending()
{
    // A slot may start, abort or delete replies: each round takes the list as it is then.
    for (;;) {
        std::vector<CurlTransferPtr> batch;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _wakePosted = false;
            batch.swap(_pending);
        }
        if (batch.empty())
            return;
        for (const CurlTransferPtr &transfer : batch) {
            // Cleared before the news is taken: whatever comes after is posted again.
            transfer->clearQueued();
            if (CurlTransfer::Consumer *consumer = transfer->consumer())
                consumer->deliver();
        }
    }
}

}
