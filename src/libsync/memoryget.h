#pragma once

#include "obrisksynclib.h"

#include "curltransfer.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>

#include <curl/curl.h>

#include <ctime>
#include <functional>
#include <utility>
#include <vector>

class QNetworkCookieJar;

namespace Brelo {

/**
 * One GET whose whole body is wanted in memory, carried by the transfer thread's curl handle
 * without a QNetworkReply, a job object or a signal: the answer comes back once, on the caller's
 * thread, in the batches the inbox hands over, as one plain result with the few headers a
 * download reads. For the small files that dominate a first sync, for which the reply and the
 * job cost more than the transfer itself.
 *
 * The request must come prepared by the account's access manager (Account::prepareCurlGet), so
 * that it carries exactly what the normal path sends. Cancelling (or destroying it) means no
 * callback after the call returns.
 */
class OBRISKSYNC_EXPORT MemoryGet : private CurlTransfer::Consumer {
public:
    struct Result {
        CURLcode curlResult = CURLE_OK;
        QString errorText;
        // The body passed the limit; the transfer stopped there.
        bool tooLarge = false;
        int status = 0;
        // As getEtagFromReply() reads it.
        QByteArray etag;
        // 0 without a Last-Modified the download can use.
        time_t lastModified = 0;
        bool hasContentLength = false;
        QByteArray contentLength;
        QByteArray contentRange;
        // As transmissionChecksumHeader() reads it.
        QByteArray checksumHeader;
        QByteArray conflict;
        QByteArray conflictBaseFileId;
        QByteArray conflictBaseEtag;
        QByteArray conflictBaseMtime;
        // The raw "Date", as AbstractNetworkJob::responseTimestamp() gives it.
        QByteArray date;
        QByteArray body;
    };
    using Callback = std::function<void(Result &&)>;

    // Starts the transfer at once. done is called once, unless cancelled first; it may destroy
    // this object. Made only while available(): otherwise nothing starts and nothing is told. jar gets the answer's
    // cookies as the normal path stores them.
    MemoryGet(
        const QNetworkRequest &prepared, QNetworkCookieJar *jar, qint64 bodyLimit, long inactivitySecs, Callback done);
    ~MemoryGet();

    MemoryGet(const MemoryGet &) = delete;
    MemoryGet &operator=(const MemoryGet &) = delete;

    // No callback after this returns; the transfer is dropped.
    void cancel();
    bool isPending() const { return _pending; }

    // Whether the transfer thread that carries such requests runs.
    static bool available();

private:
    void deliver() override;
    void storeCookies(const std::vector<std::pair<QByteArray, QByteArray>> &headers);

    CurlTransferPtr _transfer;
    QUrl _url;
    QPointer<QNetworkCookieJar> _jar;
    bool _saveCookies = true;
    Callback _done;
    bool _pending = false;
};

}
