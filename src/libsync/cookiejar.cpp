/*
 * Keeps cookies beyond a single run: the list is streamed to a file as raw cookie text behind a
 * version number and read back through the same check. Saving, restoring and clearing share one
 * filter, removeExpired, which drops session cookies as well as expired ones. Accepting and
 * looking up cookies stays with Qt's jar, to which a signal and debug output are added.
 */
#include "cookiejar.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCookieJar, "pellarin.sync.cookiejar", QtInfoMsg)

namespace {
    // Leads the stream. A file carrying another number reads as an empty list, so changing it
    // discards the cookies saved so far.
    const qint32 JAR_VERSION = 23;
}

QDataStream &operator<<(QDataStream &stream, const QList<QNetworkCookie> &list)
{
    stream << JAR_VERSION;
    stream << qint32(list.size());
    for (const QNetworkCookie &cookie : list)
        stream << cookie.toRawForm(QNetworkCookie::Full);
    return stream;
}

QDataStream &operator>>(QDataStream &stream, QList<QNetworkCookie> &list)
{
    list.clear();

    qint32 version = 0;
    stream >> version;
    if (version != JAR_VERSION)
        return stream;

    qint32 count = 0;
    stream >> count;
    for (qint32 i = 0; i < count; ++i) {
        QByteArray value;
        stream >> value;
        const QList<QNetworkCookie> newCookies = QNetworkCookie::parseCookies(value);
        // The entry itself is a credential: it is never logged.
        if (newCookies.isEmpty() && !value.isEmpty())
            qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:";
        list.append(newCookies);
        // The count comes from the file: if it says 5 but the data ends after 2 entries, the loop
        // stops there.
        if (stream.atEnd())
            break;
    }
    return stream;
}

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

CookieJar::~CookieJar() = default;

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (QNetworkCookieJar::setCookiesFromUrl(cookieList, url)) {
        // Qt reports success once at least one cookie is accepted, so the list sent here may
        // include refused ones.
        emit newCookiesForUrl(cookieList, url);
        return true;
    }
    return false;
}

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    const QList<QNetworkCookie> cookies = QNetworkCookieJar::cookiesForUrl(url);
    if (lcCookieJar().isDebugEnabled()) {
        QStringList names;
        for (const QNetworkCookie &cookie : cookies)
            names.append(QString::fromUtf8(cookie.name()));
        qCDebug(lcCookieJar) << url.toDisplayString() << "requests:" << names;
    }
    return cookies;
}

void CookieJar::clearSessionCookies()
{
    setAllCookies(removeExpired(allCookies()));
}

bool CookieJar::save(const QString &fileName)
{
    qCDebug(lcCookieJar) << "Saving cookies to" << fileName;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set before the first byte is written, so that the cookies do not pass through a file with
    // wider permissions.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QDataStream stream(&file);
    stream << removeExpired(allCookies());
    if (stream.status() != QDataStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    QList<QNetworkCookie> list;
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream stream(&file);
        stream >> list;
    }
    // Filtered again, since a cookie that was valid when saved may have expired by now.
    setAllCookies(removeExpired(list));
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QNetworkCookie> updatedList;
    for (const QNetworkCookie &cookie : cookies) {
        if (!cookie.isSessionCookie() && cookie.expirationDate() > now)
            updatedList.append(cookie);
    }
    return updatedList;
}

}
