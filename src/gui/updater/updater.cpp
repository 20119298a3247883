#include "updater.h"
#include "passiveupdatenotifier.h"
#include "theme.h"

#include <QUrl>

#include <limits>

namespace Brelo {

Q_LOGGING_CATEGORY(lcUpdater, "pellarin.gui.updater", QtInfoMsg)

Updater *Updater::s_instance = nullptr;

namespace {

    const char versionSuffix[] = "git";

    // One "%d" of sscanf: optional blanks, an optional sign and at least one digit. Values beyond
    // the int range are clamped rather than left to the C library's undefined behaviour.
    bool scanInt(const QByteArray &text, int &pos, qint64 &value)
    {
        int i = pos;
        while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
            ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        const int digitsStart = i;
        qint64 v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (v <= std::numeric_limits<int>::max())
                v = v * 10 + (text[i] - '0');
            ++i;
        }
        if (i == digitsStart)
            return false;
        if (negative)
            v = -v;
        v = qBound<qint64>(std::numeric_limits<int>::min(), v, std::numeric_limits<int>::max());
        value = v;
        pos = i;
        return true;
    }

}

qint64 Updater::Helper::versionToInt(qint64 major, qint64 minor, qint64 patch, qint64 build)
{
    // Unsigned arithmetic: an oversized part is meant to spill into its neighbour, not to be undefined.
    return qint64(quint64(major) << 56 | quint64(minor) << 48 | quint64(patch) << 40 | quint64(build));
}

qint64 Updater::Helper::currentVersionToInt()
{
    return versionToInt(2, 7, 0, 5);
}

qint64 Updater::Helper::stringVersionToInt(const QString &version)
{
    if (version.isEmpty())
        return 0;
    const QByteArray text = version.toLatin1();
    qint64 parts[4] = { 0, 0, 0, 0 };
    int pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                break;
            ++pos;
        }
        if (!scanInt(text, pos, parts[i]))
            break;
    }
    return versionToInt(quint32(parts[0]), quint32(parts[1]), quint32(parts[2]), qint32(parts[3]));
}

QString Updater::clientVersion()
{
    return QStringLiteral("2.7.0.5");
}

QString Updater::getSystemInfo()
{
    return QString();
}

QUrlQuery Updater::getQueryParams()
{
    QUrlQuery query;
    auto add = [&query](const QString &key, const QString &value) {
        query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    const QString systemInfo = getSystemInfo();
    if (!systemInfo.isEmpty())
        add(QStringLiteral("client"), systemInfo);
    add(QStringLiteral("version"), clientVersion());
#if defined(Q_OS_MACOS)
    add(QStringLiteral("platform"), QStringLiteral("macos"));
#else
    add(QStringLiteral("platform"), QStringLiteral("stranger"));
#endif
    add(QStringLiteral("oem"), Theme::instance()->appName());
    const QString suffix = QString::fromLatin1(versionSuffix);
    add(QStringLiteral("versionsuffix"), suffix);
    static const char *const prereleases[] = { "daily", "nightly", "alpha", "rc", "beta" };
    for (const char *prefix : prereleases) {
        if (suffix.startsWith(QLatin1String(prefix))) {
            add(QStringLiteral("channel"), QStringLiteral("beta"));
            break;
        }
    }
    return query;
}

QUrl Updater::updateUrl()
{
    QUrl url(QString::fromLocal8Bit(qgetenv("BRELO_UPDATE_URL")), QUrl::TolerantMode);
    if (url.isEmpty())
        url = QUrl(QStringLiteral(OBRISK_UPDATE_URL));
    return url;
}

Updater *Updater::createUpdater()
{
    QUrl url = updateUrl();
    if (!url.isValid() || url.host() == QLatin1String(".")) {
        qCWarning(lcUpdater) << "Not a valid updater URL, will not do update check";
        return nullptr;
    }
    url.setQuery(getQueryParams());
    // Only the notify-only updater exists here: no installer is fetched or run on this platform.
    return new PassiveUpdateNotifier(url);
}

Updater *Updater::instance()
{
    if (!s_instance)
        s_instance = createUpdater();
    return s_instance;
}

}
