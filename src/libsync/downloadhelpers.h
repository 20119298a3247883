#pragma once

// What the GET request and the download job both read from a reply or a URL.

#include "checksums.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

namespace Brelo {

// Direct-download links may carry a signature in their query or user info: keep it out of logs.
inline QString loggableUrl(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
}

// The server's checksum of the body it sends ("TYPE:value"), empty without one.
inline QByteArray transmissionChecksumHeader(const QByteArray &velkChecksum, const QByteArray &contentMd5)
{
    const QByteArray best = findBestChecksum(velkChecksum);
    if (!best.isEmpty())
        return best;
    return contentMd5.isEmpty() ? QByteArray() : "MD5:" + contentMd5;
}

inline QByteArray transmissionChecksumHeader(QNetworkReply *reply)
{
    return transmissionChecksumHeader(reply->rawHeader("Velk-Checksum"), reply->rawHeader("Content-MD5"));
}

inline int httpStatus(QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

}
