#pragma once

#include "obrisksynclib.h"

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QImage>
#include <QJsonDocument>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcEtagJob) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcPropfindJob) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcProppatchJob) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcMkColJob) OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcJsonApiJob) OBRISKSYNC_EXPORT
    Q_DECLARE_LOGGING_CATEGORY(lcAvatarJob)

    /**
     * Asks for the ETag of a path below the WebDAV URL. Depth 1 on servers whose root ETag does not
     * follow every change below it, so that the answer then covers the direct children too.
     */
    class OBRISKSYNC_EXPORT RequestEtagJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit RequestEtagJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void etagRetreived(const QString &etag);

private slots:
    bool finished() override;
};

/**
 * A Depth-0 PROPFIND of chosen properties of a path below the WebDAV URL. A property is a bare
 * DAV: name or a namespace URI, a colon and a local name.
 */
class OBRISKSYNC_EXPORT PropfindJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit PropfindJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

signals:
    // Values keyed by local name, whatever the propstat status said.
    void result(const QVariantMap &values);
    void finishedWithError(QNetworkReply *reply = nullptr);

private slots:
    bool finished() override;

private:
    QList<QByteArray> _properties;
};

/**
 * Sets property values of a path below the WebDAV URL. The values are written into the body as
 * they are: the caller supplies valid XML character data.
 */
class OBRISKSYNC_EXPORT ProppatchJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit ProppatchJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QMap<QByteArray, QByteArray> properties);
    QMap<QByteArray, QByteArray> properties() const;

signals:
    void success();
    void finishedWithError();

private slots:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _properties;
};

// Creates a collection; reports only the reply's error, callers read the status from the reply.
class OBRISKSYNC_EXPORT MkColJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit MkColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    void start() override;

signals:
    void finished(QNetworkReply::NetworkError error);

private slots:
    bool finished() override;

private:
    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

// A HEAD of a path below the account URL; the receiver judges the reply.
class OBRISKSYNC_EXPORT EntityExistsJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit EntityExistsJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void exists(QNetworkReply *reply);

private slots:
    bool finished() override;
};

/**
 * A GET of an OCS endpoint below the account URL, answered as JSON. Always reports through
 * jsonReceived: on failure with a null document and the HTTP status.
 */
class OBRISKSYNC_EXPORT JsonApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    // Replaces the query items sent before format=json.
    void addQueryParams(const QUrlQuery &params);
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

public slots:
    void start() override;

signals:
    // statusCode: the OCS status of the answer, 304 for an unchanged empty answer, else the HTTP
    // status on a failed reply, or 0.
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

private slots:
    bool finished() override;

private:
    QUrlQuery _additionalParams;
    QNetworkRequest _request;
};

// An OCS DELETE below the account URL; success is judged by the HTTP status alone.
class OBRISKSYNC_EXPORT DeleteApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit DeleteApiJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void result(int httpCode);

private slots:
    bool finished() override;
};

// Fetches a user's avatar picture; a null image on any failure.
class OBRISKSYNC_EXPORT AvatarJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);
    void start() override;

    static QImage makeCircularAvatar(const QImage &baseAvatar);

    QUrl avatarUrl() const { return _avatarUrl; }

signals:
    void avatarPixmap(const QImage &image);

private slots:
    bool finished() override;

private:
    QUrl _avatarUrl;
};

/**
 * Finds the private link of a file: the server's own link, else one made from the file id the
 * server reports, else one made from numericFileId, else an empty text. targetFun is called once
 * in the context of target, unless target is deleted first.
 */
OBRISKSYNC_EXPORT void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath,
    const QByteArray &numericFileId, QObject *target, std::function<void(const QString &url)> targetFun);

}
