/*
 * Runs one GET on the curl transfer thread and turns the answer into a single plain result. The
 * constructor describes the request, marks it pending and sends a Start command; the inbox of the
 * creating thread later calls deliver(), which waits for news marked done, stores the cookies,
 * builds the result and passes it to the callback. The pending flag ties the two ends together:
 * whichever of cancel() and deliver() clears it first ends the request, and the other then does
 * nothing.
 */
#include "memoryget.h"

#include "abstractnetworkjob.h"
#include "curlinbox.h"
#include "curlmulti.h"
#include "curlnetworkreply.h"
#include "downloadhelpers.h"
#include "utility.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QVariant>

namespace Brelo {

namespace {
    // The headers a download reads, picked from the answer in one pass; a repeated header is
    // joined as Qt joins it.
    struct Picked {
        // Count stays last, because it sizes the three arrays below.
        enum Index {
            VelkEtag,
            Etag,
            LastModified,
            ContentLength,
            ContentRange,
            VelkChecksum,
            ContentMd5,
            Conflict,
            ConflictBaseFileId,
            ConflictBaseEtag,
            ConflictBaseMtime,
            Date,
            Count
        };
        QByteArray values[Count];
        // Tells a header that came with an empty value from one that did not come; the value alone
        // is empty in both cases.
        bool seen[Count] = {};

        void pick(const std::vector<std::pair<QByteArray, QByteArray>> &headers)
        {
            // The order must match Index: the position found here is the slot written.
            static const char *const names[Count] = { "Velk-ETag", "ETag", "Last-Modified", "Content-Length",
                "Content-Range", "Velk-Checksum", "Content-MD5", "Velk-Conflict", "Velk-ConflictBaseFileId",
                "Velk-ConflictBaseEtag", "Velk-ConflictBaseMtime", "Date" };
            for (const auto &header : headers) {
                for (int i = 0; i < Count; ++i) {
                    if (qstricmp(header.first.constData(), names[i]) != 0)
                        continue;
                    // Judged by seen and not by an empty value, so an empty first header followed
                    // by "x" gives ", x".
                    if (seen[i])
                        values[i] += ", " + header.second;
                    else
                        values[i] = header.second;
                    seen[i] = true;
                    break;
                }
            }
        }
    };

    // Gives 0 both for a missing date and for one that neither parser can read.
    time_t lastModifiedFrom(const QByteArray &value)
    {
        if (value.isEmpty())
            return 0;
        qint64 secs = 0;
        if (parseFixedHttpDate(value, &secs))
            return time_t(secs);
        // Another of the forms HTTP allows: read as Qt reads a reply's header.
        QNetworkRequest probe;
        probe.setRawHeader("Last-Modified", value);
        const QVariant date = probe.header(QNetworkRequest::LastModifiedHeader);
        return date.isNull() ? 0 : Utility::qDateTimeToTime_t(date.toDateTime());
    }

    // The outcome, error text and body are filled in even when the headers never came complete;
    // the status then stays 0.
    MemoryGet::Result resultFrom(CurlTransfer::News &news, QByteArray &&body, bool tooLarge)
    {
        MemoryGet::Result r;
        r.curlResult = news.result;
        r.errorText = news.errorText;
        r.tooLarge = tooLarge;
        r.body = std::move(body);
        // Without complete headers there is no answer to read, only the failure.
        if (!news.headersNow)
            return r;
        r.status = news.status;
        Picked picked;
        picked.pick(news.headers);
        r.etag = etagFromHeaders(picked.values[Picked::VelkEtag], picked.values[Picked::Etag]);
        r.lastModified = lastModifiedFrom(picked.values[Picked::LastModified]);
        r.hasContentLength = picked.seen[Picked::ContentLength];
        r.contentLength = picked.values[Picked::ContentLength];
        r.contentRange = picked.values[Picked::ContentRange];
        r.checksumHeader
            = transmissionChecksumHeader(picked.values[Picked::VelkChecksum], picked.values[Picked::ContentMd5]);
        r.conflict = picked.values[Picked::Conflict];
        r.conflictBaseFileId = picked.values[Picked::ConflictBaseFileId];
        r.conflictBaseEtag = picked.values[Picked::ConflictBaseEtag];
        r.conflictBaseMtime = picked.values[Picked::ConflictBaseMtime];
        r.date = picked.values[Picked::Date];
        return r;
    }
}

bool MemoryGet::available()
{
    return CurlMulti::transferThread() != nullptr;
}

MemoryGet::MemoryGet(
    const QNetworkRequest &prepared, QNetworkCookieJar *jar, qint64 bodyLimit, long inactivitySecs, Callback done)
    : _url(prepared.url())
    , _jar(jar)
    , _done(std::move(done))
{
    CurlTransfer::Request description
        = CurlNetworkReply::describe(QNetworkAccessManager::GetOperation, prepared, nullptr, jar);
    description.collect = true;
    description.collectLimit = bodyLimit;
    description.inactivitySecs = inactivitySecs;
    description.sharesSlot = true;
    // A request that does not set the attribute counts as Automatic, so its cookies are stored.
    _saveCookies = prepared.attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt()
        == QNetworkRequest::Automatic;
    _transfer = std::make_shared<CurlTransfer>(
        std::move(description), static_cast<CurlTransfer::Consumer *>(this), CurlInbox::forThisThread());
    // Without the transfer thread (no application) nothing could carry it: see available().
    if (CurlMulti *multi = CurlMulti::transferThread()) {
        // Without this flag deliver() would ignore the answer and cancel() would leave the
        // transfer running.
        _pending = true;
        multi->command(CurlMulti::Command::Start, _transfer);
    }
}

MemoryGet::~MemoryGet()
{
    cancel();
}

void MemoryGet::cancel()
{
    // The callback goes first, even when nothing is pending. A second call stops at the next
    // check, and so does the destructor when the callback destroys this object.
    _done = nullptr;
    if (!std::exchange(_pending, false))
        return;
    // The inbox runs on this thread: once the consumer is forgotten nothing reaches this object.
    _transfer->forgetConsumer();
    _transfer->cancel();
    CurlMulti::toTransferThread(CurlMulti::Command::Cancel, _transfer);
}

void MemoryGet::deliver()
{
    if (!_pending)
        return;
    CurlTransfer::News news = _transfer->takeNews();
    if (!news.done)
        return;
    // Cleared before the callback runs, so that isPending() is already false there and destroying
    // the object does not cancel a finished transfer.
    _pending = false;
    _transfer->forgetConsumer();
    const bool tooLarge = _transfer->tooLarge();
    // Done before the callback, so a request started from it finds the new cookies in the jar.
    if (news.headersNow)
        storeCookies(news.headers);
    Result result = resultFrom(news, _transfer->takeCollected(), tooLarge);
    // The callback may destroy this object: nothing of it is touched afterwards.
    const Callback done = std::exchange(_done, nullptr);
    if (done)
        done(std::move(result));
}

void MemoryGet::storeCookies(const std::vector<std::pair<QByteArray, QByteArray>> &headers)
{
    // The jar is held by a QPointer: if it was deleted while the transfer ran, it reads as null
    // here and the cookies are dropped.
    if (!_jar || !_saveCookies)
        return;
    // Most answers set no cookie.
    QList<QNetworkCookie> cookies;
    for (const auto &header : headers) {
        // Each header is parsed by itself, not in the joined form Picked makes, because a cookie's
        // expiry date can hold a comma of its own.
        if (qstricmp(header.first.constData(), "Set-Cookie") == 0)
            cookies += QNetworkCookie::parseCookies(header.second);
    }
    if (!cookies.isEmpty())
        _jar->setCookiesFromUrl(cookies, _url);
}

}
