#pragma once

#include "obrisksynclib.h"

#include "curlmulti.h"
#include "curltransfer.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <curl/curl.h>

#include <utility>
#include <vector>

class QNetworkCookieJar;

namespace Brelo {

// "Sun, 06 Nov 1994 08:49:37 GMT", the form servers send dates in, as seconds since the epoch;
// false for any other form or an impossible date.
OBRISKSYNC_EXPORT bool parseFixedHttpDate(const QByteArray &value, qint64 *secsSinceEpoch);

/**
 * A GET, a PUT or a listing's PROPFIND carried by libcurl instead of Qt's HTTP thread, seen by the jobs as any other
 * QNetworkReply: the same signals in the same order (metaDataChanged before the first readyRead,
 * finished exactly once), the same attributes, headers and error codes as Qt's stack gives.
 *
 * Downloads and listings run on the transfer thread (a listing's small body is copied first);
 * what arrives waits in the transfer until the reply, told in batches on its own thread, reads
 * it, and curl pauses while the read buffer is full. An upload reads its body from the caller's
 * device in curl's read callback, so it runs on the caller's thread, paused while the device has
 * nothing, so that the rate limits work through the device and the buffer as they do with Qt.
 * Redirects are not followed: they are reported as Qt's manual policy does. HTTP/1.1 only; TLS
 * verifies peer and host name against the system's authorities, or against exactly the list the
 * request's SSL configuration carries.
 */
class OBRISKSYNC_EXPORT CurlNetworkReply : public QNetworkReply, private CurlTransfer::Consumer {
    Q_OBJECT
public:
    // Whether this path can carry the request exactly as Qt would; the caller checks proxies.
    static bool canCarry(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body);

    // The error Qt's HTTP stack reports for a status (statuses below 400 are no error).
    static NetworkError errorForHttpStatus(int status);

    CurlNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body,
        QNetworkCookieJar *jar, QObject *parent);
    ~CurlNetworkReply() override;

    void abort() override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

    // Whether the transfer runs on the transfer thread rather than this reply's.
    bool runsOnTransferThread() const { return _onTransferThread; }
    // Whether the request has a body, the only case in which uploadProgress is emitted. Such a
    // reply never emits encrypted, sslErrors or preSharedKeyAuthenticationRequired: curl
    // verifies the peer itself and fails the transfer instead.
    bool sendsBody() const { return _sendsBody; }

    // For a reply made outside QNetworkAccessManager's calls: manager's finished(QNetworkReply *)
    // is emitted just before this reply's finished, as the manager's own relay would.
    void relayFinishedTo(QNetworkAccessManager *manager) { _relay = manager; }
    // The manager such a reply was made for; manager() is null for it.
    QNetworkAccessManager *finishedRelay() const { return _relay; }

    // What the easy handle of a transfer for request is set up from: the URL without user info,
    // the request's headers with the jar's cookies, TLS settings and the body or its copy.
    static CurlTransfer::Request describe(
        QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body, QNetworkCookieJar *jar);

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Called by the inbox only: takes what the transfer has and emits for it.
    void deliver() override;
    void command(CurlMulti::Command what);
    void announceMetaData(std::vector<std::pair<QByteArray, QByteArray>> &&headers);
    void finishTransfer(CURLcode result, const QString &detail);
    void finishWithError(NetworkError code, const QString &text);

    CurlTransferPtr _transfer;
    // The multi of this reply's thread when the transfer runs there; gone with its thread.
    QPointer<CurlMulti> _localMulti;
    bool _onTransferThread = false;
    QPointer<QNetworkCookieJar> _jar;
    QPointer<QNetworkAccessManager> _relay;
    bool _sendsBody = false;
    qint64 _uploadTotal = 0;

    int _status = 0;
    QByteArray _reason;
    bool _metaAnnounced = false;
    qint64 _receivedAnnounced = -1;
    qint64 _sentAnnounced = -1;
    // What the last hand-over made readable, less what was read since: bytes the transfer thread
    // adds meanwhile show only with the next readyRead, as with Qt's replies.
    qint64 _readable = 0;
    bool _curlDone = false;
    bool _finishedEmitted = false;
};

}
