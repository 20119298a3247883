#pragma once

#include "obrisksynclib.h"

#include "curltransfer.h"

#include <QObject>

#include <mutex>
#include <vector>

namespace Brelo {

/**
 * Where the transfers of one thread's replies report what changed: the multi's thread posts the
 * transfers it touched in one pass, and the replies' thread (or that of any other consumer) takes them all in one
 * queued call, so a run of small downloads costs the replies' thread one wake-up per batch, not one per event. One per
 * thread that makes replies.
 */
class OBRISKSYNC_EXPORT CurlInbox : public QObject {
    Q_OBJECT
public:
    static CurlInbox *forThisThread();

    // From any thread: these transfers have news for their replies.
    void post(std::vector<CurlTransferPtr> &&transfers);
    // On the inbox's thread: hands every pending transfer's news to its reply now.
    void deliverPending();

private:
    CurlInbox() = default;

    std::mutex _mutex;
    std::vector<CurlTransferPtr> _pending;
    bool _wakePosted = false;
    bool _closed = false;
};

}
