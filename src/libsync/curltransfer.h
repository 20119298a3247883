#pragma once

#include "obrisksynclib.h"

#include "piecequeue.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QPointer>
#include <QString>

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QIODevice;

namespace Brelo {

class CurlInbox;
class CurlMulti;

/**
 * One transfer's state, shared by the reply that asked for it (or another consumer, such as a
 * MemoryGet) and the multi handle that carries it, which may run on another thread. The curl callbacks fill it on the
 * multi's thread; the reply takes what came on its own thread. Whatever both sides touch is guarded by the mutex; the
 * easy handle and the fields marked "multi's thread" are touched by that thread only. Outlives the reply: a transfer
 * still in curl when its reply goes is cancelled, never left pointing at it.
 */
class OBRISKSYNC_EXPORT CurlTransfer : public std::enable_shared_from_this<CurlTransfer> {
public:
    // Whoever asked for the transfer: told on its own thread, through the inbox, that there is news.
    class OBRISKSYNC_EXPORT Consumer {
    public:
        virtual void deliver() = 0;

    protected:
        ~Consumer() = default;
    };

    // What the easy handle is set up from, prepared on the reply's thread.
    struct Request {
        QByteArray url;
        QByteArray customVerb;
        QByteArrayList headerLines;
        QByteArray caPem;
        bool https = false;
        bool sendsBody = false;
        bool isPut = false;
        qint64 uploadTotal = 0;
        // The upload body: a copy taken before the transfer leaves the reply's thread, or the
        // reply's own device, read on its thread only (then the multi runs there too).
        bool bodyCopied = false;
        QByteArray bodyCopy;
        QPointer<QIODevice> bodyDevice;
        qint64 bodyStart = 0;
        // The whole answer is kept in the transfer and told once, when it is done: no hand-over
        // while it comes. A body that passes collectLimit ends the transfer (tooLarge()).
        bool collect = false;
        qint64 collectLimit = 0;
        // Seconds without a byte after which curl gives up (0: never).
        long inactivitySecs = 0;
        // One of the multi's shared slots carries it: past CurlMulti::sharedSlots() such
        // transfers wait in the multi, each starting as soon as another one ends.
        bool sharesSlot = false;
    };

    // A snapshot of what changed, taken by the reply on its thread.
    struct News {
        bool headersNow = false;
        int status = 0;
        QByteArray reason;
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        qint64 received = 0;
        qint64 available = 0;
        qint64 sent = 0;
        bool done = false;
        CURLcode result = CURLE_OK;
        QString errorText;
    };

    CurlTransfer(Request &&request, Consumer *consumer, CurlInbox *inbox);
    ~CurlTransfer();

    // On the reply's thread.
    Consumer *consumer() const { return _consumer; }
    void forgetConsumer() { _consumer = nullptr; }
    CurlInbox *inbox() const { return _inbox; }
    News takeNews();
    // A collecting transfer's body, once it is done, and whether it passed the limit.
    QByteArray takeCollected();
    bool tooLarge();
    qint64 read(char *data, qint64 maxlen);
    // Stops handing over: what came and comes is dropped.
    void cancel();
    void setReadBufferLimit(qint64 limit);
    // Whether the transfer waits for the reader or the body (CURLPAUSE_RECV/SEND) to go on.
    bool isPausedFor(int what);
    // Set once by the inbox queue: whether a hand-over is pending.
    bool markQueued();
    void clearQueued();

    // On the multi's thread.
    bool setUp(CurlMulti *multi, CURL *easy);
    CURL *easy() const { return _easy; }
    // Takes the easy handle back for reuse; the transfer is out of curl for good.
    CURL *releaseEasy();
    void finish(CURLcode code);
    void resume();
    bool takeDirty() { return std::exchange(_dirtyInMulti, false); }
    bool isCancelled();
    bool sharesSlot() const { return _request.sharesSlot; }

private:
    static size_t headerCallback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static size_t writeCallback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static size_t readCallback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static int seekCallback(void *userdata, curl_off_t offset, int origin);
    static int progressCallback(void *userdata, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow);

    void changed();
    qint64 readBody(char *ptr, qint64 maxlen, bool *pause);

    Request _request;
    Consumer *_consumer; // the reply's thread only
    CurlInbox *_inbox;

    // The multi's thread only.
    CurlMulti *_multi = nullptr;
    CURL *_easy = nullptr;
    curl_slist *_headerList = nullptr;
    qint64 _bodyCopyPos = 0;
    char _errorBuffer[CURL_ERROR_SIZE] = {};
    bool _dirtyInMulti = false;

    std::mutex _mutex;
    // Guarded by _mutex.
    int _status = 0;
    QByteArray _reason;
    std::vector<std::pair<QByteArray, QByteArray>> _headers;
    bool _headersComplete = false;
    bool _headersTaken = false;
    PieceQueue _pieces { 8 };
    qint64 _readBufferLimit = 0;
    qint64 _received = 0;
    qint64 _sent = 0;
    int _paused = CURLPAUSE_CONT;
    bool _done = false;
    bool _cancelled = false;
    bool _queued = false;
    CURLcode _result = CURLE_OK;
    QString _errorText;
    QString _bodyError;
    QByteArray _collected;
    bool _tooLarge = false;
};

using CurlTransferPtr = std::shared_ptr<CurlTransfer>;

}
