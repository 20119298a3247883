#pragma once

#include "obrisksynclib.h"

#include <QDataStream>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QUrl>

namespace Brelo {

/**
 * The cookie jar of an account's network access manager. It reports newly accepted cookies and
 * can save its persistent cookies to a per-account file and read them back.
 */
class OBRISKSYNC_EXPORT CookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit CookieJar(QObject *parent = nullptr);
    ~CookieJar() override;

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    // Writes the persistent, unexpired cookies; the file is replaced atomically and readable by
    // the owner only, since cookies are session credentials. Returns false when nothing was written.
    bool save(const QString &fileName);
    // Replaces all cookies by the unexpired ones stored in the file; a missing, unreadable or
    // foreign file leaves the jar empty.
    void restore(const QString &fileName);

    // Drops session and expired cookies.
    void clearSessionCookies();

    // The account empties the jar through these.
    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;

signals:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);

private:
    QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies);
};

// The cookie file's stream form: version, count, then each cookie's full raw form.
OBRISKSYNC_EXPORT QDataStream &operator<<(QDataStream &stream, const QList<QNetworkCookie> &list);
OBRISKSYNC_EXPORT QDataStream &operator>>(QDataStream &stream, QList<QNetworkCookie> &list);

}
