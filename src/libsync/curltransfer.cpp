/*
 * Sets up a curl easy handle from a prepared request and holds what its callbacks bring until the
 * consumer takes it. Headers and body come in through the header and write callbacks, are stored
 * under the mutex and announced by changed(), which marks the transfer dirty in the multi;
 * takeNews() and read(), or takeCollected() for a body kept whole, then pick them up. An upload
 * goes the other way, from a device or a copy through readBody(). A callback that has to wait
 * records it in _paused, and resume() lifts it. setUp() must come first, since it stores the multi
 * and the handle the rest works with.
 */
#include "curltransfer.h"

#include "curlmulti.h"

#include <QCoreApplication>
#include <QIODevice>

#include <cstring>

namespace Brelo {

namespace {
    // Typed long because curl_easy_setopt() is variadic and reads these options as long; an int
    // would not be converted.
    const long kDownloadBufferSize = 256 * 1024;
    const long kUploadBufferSize = 1024 * 1024;

    QString trReply(const char *text)
    {
        return QCoreApplication::translate("Brelo::CurlNetworkReply", text);
    }

    // As QByteArray::trimmed() sees white space.
    bool isHeaderSpace(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // Narrows the range from both ends before the single copy; a range of nothing but white space
    // shrinks to begin == end and gives an empty array.
    QByteArray trimmedBytes(const char *begin, const char *end)
    {
        while (begin < end && isHeaderSpace(*begin))
            ++begin;
        while (end > begin && isHeaderSpace(end[-1]))
            --end;
        return QByteArray(begin, int(end - begin));
    }
}

CurlTransfer::CurlTransfer(Request &&request, Consumer *consumer, CurlInbox *inbox)
    : _request(std::move(request))
    , _consumer(consumer)
    , _inbox(inbox)
{
}

CurlTransfer::~CurlTransfer()
{
    // curl keeps only the pointer to this list, not a copy, so the list has to last as long as the
    // transfer may be in curl.
    curl_slist_free_all(_headerList);
}

// False means there was no handle and no option was set. The handle gets raw pointers to this
// object, its error buffer and its header list, so the transfer must stay alive while curl works
// on it.
bool CurlTransfer::setUp(CurlMulti *multi, CURL *easy)
{
    _multi = multi;
    _easy = easy;
    if (!easy)
        return false;
    // Leads from the bare easy handle back to its transfer; releaseEasy() clears it.
    curl_easy_setopt(_easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(_easy, CURLOPT_SHARE, multi->share());
    curl_easy_setopt(_easy, CURLOPT_ERRORBUFFER, _errorBuffer);
    // Without this curl may use signals to time out name lookups, which does not work in a program
    // with several threads.
    curl_easy_setopt(_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_easy, CURLOPT_URL, _request.url.constData());
    curl_easy_setopt(_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The caller already decided that no proxy applies; curl must not find one of its own.
    curl_easy_setopt(_easy, CURLOPT_PROXY, "");
    curl_easy_setopt(_easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(_easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(_easy, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
    curl_easy_setopt(_easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerCallback);
    curl_easy_setopt(_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(_easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::writeCallback);
    curl_easy_setopt(_easy, CURLOPT_WRITEDATA, this);
    // Less than 1 byte per second for inactivitySecs ends the transfer, and the same figure bounds
    // connecting. With 0 neither is set and curl's defaults stay.
    if (_request.inactivitySecs > 0) {
        curl_easy_setopt(_easy, CURLOPT_CONNECTTIMEOUT, _request.inactivitySecs);
        curl_easy_setopt(_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(_easy, CURLOPT_LOW_SPEED_TIME, _request.inactivitySecs);
    }
    if (!_request.customVerb.isEmpty()) {
        curl_easy_setopt(_easy, CURLOPT_CUSTOMREQUEST, _request.customVerb.constData());
        // Qt asks for a compressed listing and decodes it; curl does the same here.
        curl_easy_setopt(_easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    }
    // CURLOPT_UPLOAD makes the request a PUT unless a custom verb was set above, and the announced
    // size tells curl where the body ends.
    if (_request.sendsBody) {
        curl_easy_setopt(_easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(_easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(_request.uploadTotal));
        if (_request.isPut)
            curl_easy_setopt(_easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        curl_easy_setopt(_easy, CURLOPT_READFUNCTION, &CurlTransfer::readCallback);
        curl_easy_setopt(_easy, CURLOPT_READDATA, this);
        // curl rewinds the body through this when it must send it again, for example after a
        // reused connection turned out to be closed.
        curl_easy_setopt(_easy, CURLOPT_SEEKFUNCTION, &CurlTransfer::seekCallback);
        curl_easy_setopt(_easy, CURLOPT_SEEKDATA, this);
        // Only what is sent is worth a progress call: a download's shows in what it received.
        curl_easy_setopt(_easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(_easy, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::progressCallback);
        curl_easy_setopt(_easy, CURLOPT_XFERINFODATA, this);
    }
    if (_request.https) {
        curl_easy_setopt(_easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(_easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!_request.caPem.isEmpty()) {
            // Exactly the list the request carries: an account's approved certificates are in
            // it only for that account's origin.
            curl_blob blob { const_cast<char *>(_request.caPem.constData()), size_t(_request.caPem.size()),
                CURL_BLOB_COPY };
            // Left at their built-in defaults, these could let in authorities from outside the
            // list.
            curl_easy_setopt(_easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(_easy, CURLOPT_CAINFO, nullptr);
            // CURL_BLOB_COPY makes curl keep its own copy, so the local blob may go out of scope.
            curl_easy_setopt(_easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        // The system's authorities otherwise, as Qt loads them on demand.
    }
    for (const QByteArray &line : std::as_const(_request.headerLines))
        _headerList = curl_slist_append(_headerList, line.constData());
    curl_easy_setopt(_easy, CURLOPT_HTTPHEADER, _headerList);
    return true;
}

// Leaves _easy null, so resume() does nothing from here on and a second call returns null. The
// private pointer is cleared so that the handle, once reused, no longer leads here.
CURL *CurlTransfer::releaseEasy()
{
    CURL *easy = std::exchange(_easy, nullptr);
    if (easy)
        curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    return easy;
}

// Marks the transfer once; until takeDirty() resets the flag, further changes are covered by the
// pending mark. The callers hold _mutex, which is not recursive, so markDirty() must not call back
// into a method that locks it.
void CurlTransfer::changed()
{
    if (_dirtyInMulti)
        return;
    _dirtyInMulti = true;
    _multi->markDirty(this);
}

// curl calls this once per complete header line, the status line and the closing blank line
// included. Returning anything but the full length would end the transfer.
size_t CurlTransfer::headerCallback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<CurlTransfer *>(userdata);
    const size_t len = size * nmemb;
    // Read in place: a header line costs its name and value, not copies of the line.
    const char *const begin = ptr;
    const char *end = ptr + len;
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r'))
        --end;
    const int length = int(end - begin);

    std::lock_guard<std::mutex> lock(self->_mutex);
    if (self->_headersTaken)
        return len; // trailers after the body: the reply's headers are fixed by then
    if (length >= 5 && memcmp(begin, "HTTP/", 5) == 0) {
        // A new response: an interim one (100 Continue) is forgotten when the final one starts.
        self->_headers.clear();
        self->_headersComplete = false;
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving status 404 and reason
        // "Not Found". "HTTP/1.1 200" has no second space: the code runs to the end and the reason
        // stays empty.
        const char *const firstSpace = static_cast<const char *>(memchr(begin, ' ', size_t(length)));
        const char *codeEnd = nullptr;
        if (firstSpace) {
            codeEnd = static_cast<const char *>(memchr(firstSpace + 1, ' ', size_t(end - firstSpace - 1)));
            self->_status
                = QByteArray::fromRawData(firstSpace + 1, int((codeEnd ? codeEnd : end) - firstSpace - 1)).toInt();
        } else {
            self->_status = 0;
        }
        self->_reason = codeEnd ? QByteArray(codeEnd + 1, int(end - codeEnd - 1)) : QByteArray();
    } else if (length == 0) {
        // A blank line ends interim responses too; below 200 another status line follows, so these
        // headers are not final.
        if (self->_status >= 200) {
            self->_headersComplete = true;
            // A collecting transfer is not announced here; its headers go out with a later
            // hand-over.
            if (!self->_request.collect)
                self->changed();
        }
    } else if ((begin[0] == ' ' || begin[0] == '\t') && !self->_headers.empty()) {
        // A folded line continues the value before it: "a" followed by "  b" becomes "a b".
        self->_headers.back().second += ' ' + trimmedBytes(begin, end);
    } else {
        const char *const colon = static_cast<const char *>(memchr(begin, ':', size_t(length)));
        // A line with no colon, or with no name before it, is dropped without failing the
        // transfer.
        if (colon && colon > begin)
            self->_headers.emplace_back(trimmedBytes(begin, colon), trimmedBytes(colon + 1, end));
    }
    return len;
}

size_t CurlTransfer::writeCallback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<CurlTransfer *>(userdata);
    const size_t len = size * nmemb;
    std::lock_guard<std::mutex> lock(self->_mutex);
    if (self->_cancelled)
        return 0; // a write error ends the transfer; nobody takes the bytes any more
    if (self->_request.collect) {
        // Tested before appending, so the kept body never passes the limit: with a limit of 100
        // and 90 held, 10 more bytes fit, while 11 end the transfer.
        if (qint64(self->_collected.size()) + qint64(len) > self->_request.collectLimit) {
            self->_tooLarge = true;
            return 0;
        }
        self->_collected.append(ptr, int(len));
        self->_received += qint64(len);
        return len;
    }
    // Only what is already held counts, so the queue may pass the limit by one piece: with a limit
    // of 1000 and 999 held, a piece of 500 is still taken. A limit of 0 means none.
    if (self->_readBufferLimit > 0 && self->_pieces.bytes() >= self->_readBufferLimit) {
        // curl keeps this piece and hands it over again once the reader has made room.
        self->_paused |= CURLPAUSE_RECV;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->_pieces.append(ptr, qint64(len));
    self->_received += qint64(len);
    self->changed();
    return len;
}

// Returns the number of bytes put into ptr, 0 with *pause set when the device is only empty for
// now, or -1 when the body cannot go on. Before -1 it leaves the reason in _bodyError for
// finish().
qint64 CurlTransfer::readBody(char *ptr, qint64 maxlen, bool *pause)
{
    *pause = false;
    if (!_request.bodyCopied) {
        QIODevice *body = _request.bodyDevice;
        if (!body) {
            _bodyError = trReply("The data to upload went away");
            return -1;
        }
        const qint64 got = body->read(ptr, maxlen);
        if (got > 0)
            return got;
        // atEnd() tells a lull from the end. The end is an error here, as there is no return value
        // for a normal one: curl is relied on to stop asking after uploadTotal bytes.
        if (got == 0 && !body->atEnd()) {
            *pause = true;
            return 0;
        }
        _bodyError = body->errorString().isEmpty() ? trReply("The data to upload could not be read completely")
                                                   : body->errorString();
        return -1;
    }
    // With a copy of 10 bytes and the position at 8, a request for 5 gets 2; the next one finds n
    // at 0 and fails.
    const qint64 n = qMin(maxlen, qint64(_request.bodyCopy.size()) - _bodyCopyPos);
    if (n <= 0) {
        _bodyError = trReply("The data to upload could not be read completely");
        return -1;
    }
    memcpy(ptr, _request.bodyCopy.constData() + _bodyCopyPos, size_t(n));
    _bodyCopyPos += n;
    return n;
}

size_t CurlTransfer::readCallback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<CurlTransfer *>(userdata);
    bool pause = false;
    // Runs before the lock is taken: reading a device may run other code, which could lead back to
    // a method here that locks _mutex.
    const qint64 got = self->readBody(ptr, qint64(size * nmemb), &pause);
    if (got > 0)
        return size_t(got);
    std::lock_guard<std::mutex> lock(self->_mutex);
    if (pause) {
        // Nothing now (a rate limit, a choke): the device says readyRead when it has more.
        self->_paused |= CURLPAUSE_SEND;
        return CURL_READFUNC_PAUSE;
    }
    // Makes curl end with CURLE_ABORTED_BY_CALLBACK, one of the codes for which finish() uses
    // _bodyError.
    return CURL_READFUNC_ABORT;
}

int CurlTransfer::seekCallback(void *userdata, curl_off_t offset, int origin)
{
    auto *self = static_cast<CurlTransfer *>(userdata);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    if (!self->_request.bodyCopied) {
        QIODevice *body = self->_request.bodyDevice;
        // CANTSEEK leaves curl free to look for another way, while FAIL ends the transfer.
        if (!body || body->isSequential())
            return CURL_SEEKFUNC_CANTSEEK;
        // Offsets count from where the body starts in the device: with bodyStart 4096, offset 0
        // seeks to 4096.
        return body->seek(self->_request.bodyStart + qint64(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }
    if (qint64(offset) > self->_request.bodyCopy.size())
        return CURL_SEEKFUNC_FAIL;
    self->_bodyCopyPos = qint64(offset);
    return CURL_SEEKFUNC_OK;
}

// curl calls this often, with or without progress, so only a changed count is announced. Returning
// 0 lets the transfer go on.
int CurlTransfer::progressCallback(void *userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulNow)
{
    auto *self = static_cast<CurlTransfer *>(userdata);
    std::lock_guard<std::mutex> lock(self->_mutex);
    if (qint64(ulNow) != self->_sent) {
        self->_sent = qint64(ulNow);
        self->changed();
    }
    return 0;
}

// Sets the outcome and its text under one lock, so takeNews() never sees the transfer done without
// its error text.
void CurlTransfer::finish(CURLcode code)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _done = true;
    _result = code;
    if (code != CURLE_OK) {
        _errorText = QString::fromUtf8(_errorBuffer[0] ? _errorBuffer : curl_easy_strerror(code));
        // For these codes curl knows only that the body callback failed, and readBody() knows why.
        // With other codes, such as a timeout, curl's own text stays.
        if (!_bodyError.isEmpty() && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR))
            _errorText = _bodyError;
    }
    changed();
}

void CurlTransfer::resume()
{
    // Carries the new state out of the locked block: curl_easy_pause() may call writeCallback()
    // before it returns, and that would deadlock on _mutex.
    int paused;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_easy || _done || _cancelled || _paused == CURLPAUSE_CONT)
            return;
        int stillPaused = _paused;
        // Receiving goes on only once the queue is below the limit. Sending is always tried again,
        // as readCallback() simply pauses anew if the device still has nothing.
        if ((_paused & CURLPAUSE_RECV) && (_readBufferLimit <= 0 || _pieces.bytes() < _readBufferLimit))
            stillPaused &= ~CURLPAUSE_RECV;
        if (_paused & CURLPAUSE_SEND)
            stillPaused &= ~CURLPAUSE_SEND;
        if (stillPaused == _paused)
            return;
        _paused = stillPaused;
        paused = stillPaused;
    }
    // Unpausing may hand over held data at once, or pause again: the callbacks record either.
    curl_easy_pause(_easy, paused);
}

bool CurlTransfer::isCancelled()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _cancelled;
}

CurlTransfer::News CurlTransfer::takeNews()
{
    News news;
    std::lock_guard<std::mutex> lock(_mutex);
    // Happens once per transfer: the headers are moved out, and _headersTaken makes
    // headerCallback() ignore any later line.
    if (_headersComplete && !_headersTaken) {
        _headersTaken = true;
        news.headersNow = true;
        news.status = _status;
        news.reason = std::move(_reason);
        news.headers = std::move(_headers);
    }
    news.status = _status;
    // Running totals, not differences since the last call; the taker compares them with what it
    // saw before.
    news.received = _received;
    news.available = _pieces.bytes();
    news.sent = _sent;
    news.done = _done;
    news.result = _result;
    if (_done)
        news.errorText = _errorText;
    return news;
}

// An empty queue gives 0 while more may come and -1 once nothing will. Bytes still queued when the
// transfer is done are handed out first.
qint64 CurlTransfer::read(char *data, qint64 maxlen)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pieces.bytes() == 0)
        return _done || _cancelled ? -1 : 0;
    return _pieces.read(data, maxlen);
}

// Leaves the easy handle alone, as that belongs to the multi's thread. From here on
// writeCallback() refuses data and resume() no longer unpauses.
void CurlTransfer::cancel()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _cancelled = true;
    _pieces.clear();
    _collected.clear();
}

// Empties the store, so a second call returns an empty array.
QByteArray CurlTransfer::takeCollected()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return std::exchange(_collected, QByteArray());
}

bool CurlTransfer::tooLarge()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _tooLarge;
}

// Only stores the limit; a transfer paused under the old one goes on when resume() next runs and
// finds room.
void CurlTransfer::setReadBufferLimit(qint64 limit)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _readBufferLimit = limit;
}

bool CurlTransfer::isPausedFor(int what)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Asks whether resume() could lift the pause now, not just whether there is one: paused at a
    // limit of 100, it is false with 100 bytes held and true with 99.
    if (what == CURLPAUSE_RECV)
        return (_paused & CURLPAUSE_RECV) && (_readBufferLimit <= 0 || _pieces.bytes() < _readBufferLimit);
    return (_paused & what) != 0;
}

// True only for the call that sets the flag, so a caller that queues on true does so once until
// clearQueued().
bool CurlTransfer::markQueued()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return !std::exchange(_queued, true);
}

void CurlTransfer::clearQueued()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _queued = false;
}

}
