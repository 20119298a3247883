#pragma once

#include "obrisksynclib.h"

#include "account.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QIODevice;

namespace Brelo {

/**
 * Base of every server request job. A job sends one request at a time through its account,
 * watches it with an inactivity time-out, re-sends what an HTTP/2 server refused, follows
 * redirects within limits, reports refused credentials to the account, hands the final reply
 * to the subclass's finished() and then deletes itself.
 */
class OBRISKSYNC_EXPORT AbstractNetworkJob : public QObject {
    Q_OBJECT
public:
    explicit AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    virtual void start();

    AccountPtr account() const { return _account; }

    void setPath(const QString &path);
    QString path() const { return _path; }

    QNetworkReply *reply() const { return _reply; }

    void setIgnoreCredentialFailure(bool ignore);
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }

    void setFollowRedirects(bool follow);
    bool followRedirects() const { return _followRedirects; }

    QByteArray responseTimestamp();

    qint64 timeoutMsec() const { return _timer.interval(); }
    bool timedOut() const { return _timedout; }

    // The user text for the job's failure.
    QString errorString() const;
    // errorString() with the server's own message from the body; the body bytes go to *body
    // when given, since the reply cannot be read twice.
    QString errorStringParsingBody(QByteArray *body = nullptr);
    // "OK", or the error name and errorString(), for log lines.
    QString replyStatusString();

    // Seconds; 0 means 300. Read by each job when it is constructed.
    static int httpTimeout;
    // The inactivity limit in seconds a job constructed now gets.
    static qint64 inactivityTimeoutSecs();

public slots:
    void setTimeout(qint64 msec);
    void resetTimeout();

signals:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

    // Makes a reply sent elsewhere the job's current one.
    void adoptRequest(QNetworkReply *reply);
    // Lets the time-out pauser find this job's timer through the reply.
    QNetworkReply *addTimer(QNetworkReply *reply);

    virtual void newReplyHook(QNetworkReply *) { }

    // Called once for the final reply; true when the job is to be deleted now.
    virtual bool finished() = 0;

    virtual void onTimedOut();

    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;

    QByteArray _responseTimestamp;
    bool _timedout = false;
    bool _followRedirects = true;

    const AccountPtr _account;

private slots:
    void slotFinished();
    void slotTimeout();

private:
    QNetworkReply *send(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody);
    QNetworkRequest requestForNextHop(const QNetworkReply &reply, const QUrl &target) const;

    bool _ignoreCredentialFailure = false;
    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    // Since resetTimeout() last restarted _timer.
    QElapsedTimer _sinceTimerRestart;
    int _redirectCount = 0;
    int _http2ResendCount = 0;
    QPointer<QIODevice> _requestBody;
    // What the caller's own request carried, for re-sends and redirects.
    QUrl _callerUrl;
    QByteArray _callerCookie;
    QByteArray _callerAuthorization;
    // Set while slotFinished runs for the current reply, so that a replacement does not delete
    // the reply whose signal is being handled.
    QNetworkReply *_finishingReply = nullptr;
};

// True when both URLs have the same scheme, host and port (default ports filled in).
OBRISKSYNC_EXPORT bool isSameOrigin(const QUrl &a, const QUrl &b);

// One raw ETag value normalised: a weak marker, every "-gzip" and the surrounding quotes removed.
OBRISKSYNC_EXPORT QByteArray parseEtag(const char *header);
// The version tag of a reply: "Velk-ETag" when the server sent one, else "ETag", both normalised.
OBRISKSYNC_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);
// The same from the raw values of both headers.
OBRISKSYNC_EXPORT QByteArray etagFromHeaders(const QByteArray &velkEtagHeader, const QByteArray &etagHeader);

// The verb of a reply's request: "HEAD", "GET", ..., the custom verb, or empty.
OBRISKSYNC_EXPORT QByteArray requestVerb(const QNetworkReply &reply);

// The readable error of a reply, with status and reason when Qt's text carries the reason.
OBRISKSYNC_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);

// The message of a WebDAV error body ("error" root with "message" and "exception"), or empty.
OBRISKSYNC_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);

// baseError, followed by " (message)" when the body carries one.
OBRISKSYNC_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);

/**
 * Holds off the inactivity time-out of the job that owns a reply while it lives, e.g. while the
 * user is asked about a certificate. The job's timer travels on the reply as its "timer" property.
 */
class OBRISKSYNC_EXPORT NetworkJobTimeoutPauser {
public:
    explicit NetworkJobTimeoutPauser(QNetworkReply *reply);
    ~NetworkJobTimeoutPauser();

    NetworkJobTimeoutPauser(const NetworkJobTimeoutPauser &) = delete;
    NetworkJobTimeoutPauser &operator=(const NetworkJobTimeoutPauser &) = delete;

private:
    QPointer<QTimer> _timer;
};

}
