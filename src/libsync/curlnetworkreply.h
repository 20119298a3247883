#pragma once

#include "obrisksynclib.h"

#include "piecequeue.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <curl/curl.h>

#include <utility>
#include <vector>

class QNetworkCookieJar;

namespace Brelo {

class CurlMulti;

/**
 * A GET, a PUT or a listing's PROPFIND carried by libcurl instead of Qt's HTTP thread, seen by the jobs as any other
 * QNetworkReply: the same signals in the same order (metaDataChanged before the first readyRead,
 * finished exactly once), the same attributes, headers and error codes as Qt's stack gives.
 *
 * Everything runs in the reply's thread: the upload body is read from its device in curl's read
 * callback, in large pieces, and the download is paused while the read buffer is full, so that
 * the rate limits work through the device and the buffer as they do with Qt. Redirects are not
 * followed: they are reported as Qt's manual policy does. HTTP/1.1 only; TLS verifies peer and
 * host name against the system's authorities, or against exactly the list the request's SSL
 * configuration carries.
 */
class OBRISKSYNC_EXPORT CurlNetworkReply : public QNetworkReply {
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

    // Called by CurlMulti only.
    CURL *easy() const { return _easy; }
    void transferDone(CURLcode code);
    void deliver();
    void resume();

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    static size_t headerCallback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static size_t writeCallback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static size_t readCallback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static int seekCallback(void *userdata, curl_off_t offset, int origin);
    static int progressCallback(void *userdata, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow);

    void setUpTls(const QNetworkRequest &request);
    void setUpHeaders(const QNetworkRequest &request, QNetworkCookieJar *jar);
    void announceMetaData();
    void finishWithError(NetworkError code, const QString &text);
    void detach();
    bool wantsMoreBody() const;
    void dirty();

    CURL *_easy = nullptr;
    // The thread's multi handle the easy handle goes back to; gone with its thread.
    QPointer<CurlMulti> _multi;
    curl_slist *_headerList = nullptr;
    QPointer<QIODevice> _body;
    QPointer<QNetworkCookieJar> _jar;
    bool _sendsBody = false;
    qint64 _bodyStart = 0;
    qint64 _uploadTotal = 0;
    char _errorBuffer[CURL_ERROR_SIZE] = {};

    // The response being received: the last status line and the headers after it.
    int _status = 0;
    QByteArray _reason;
    std::vector<std::pair<QByteArray, QByteArray>> _headers;
    bool _headersComplete = false;
    bool _metaAnnounced = false;

    // What was received and not read yet.
    PieceQueue _pieces { 8 };
    qint64 _readBufferLimit = 0;
    qint64 _received = 0;
    qint64 _receivedAnnounced = -1;
    qint64 _sent = 0;
    qint64 _sentAnnounced = -1;

    int _paused = CURLPAUSE_CONT;
    bool _inMulti = false;
    bool _done = false;
    CURLcode _result = CURLE_OK;
    QString _bodyError;
    bool _finishedEmitted = false;
    bool _dirty = false;
};

}
