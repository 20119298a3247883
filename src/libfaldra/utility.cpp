#include "utility.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/statvfs.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcUtility, "pellarin.sync.utility", QtInfoMsg)

namespace Utility {

    QUrl concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query)
    {
        QUrl result = url;
        if (!path.isEmpty()) {
            // Keep the base path exactly as it was encoded; encode only what is appended.
            QString base = url.path(QUrl::FullyEncoded);
            while (base.endsWith(QLatin1Char('/')))
                base.chop(1);
            int skip = 0;
            while (skip < path.size() && path.at(skip) == QLatin1Char('/'))
                ++skip;
            QUrl tail;
            tail.setPath(path.mid(skip), QUrl::DecodedMode);
            result.setPath(base + QLatin1Char('/') + tail.path(QUrl::FullyEncoded), QUrl::StrictMode);
        }
        if (query.isEmpty())
            result.setQuery(QString());
        else
            result.setQuery(query);
        return result;
    }

    QUrl concatUrlPath(const QUrl &url, const QString &path, const QList<QPair<QString, QString>> &queryItems)
    {
        QUrlQuery query;
        query.setQueryItems(queryItems);
        return concatUrlPath(url, path, query);
    }

    QString platformName()
    {
        return QSysInfo::prettyProductName();
    }

    QByteArray userAgentString()
    {
        static const QByteArray agent = [] {
            const QString name = QCoreApplication::applicationName();
            QString text = name.isEmpty() ? QStringLiteral("trevl/1.0")
                                          : name + QLatin1Char('/') + QCoreApplication::applicationVersion();
            text += QStringLiteral(" (") + platformName() + QLatin1Char(')');
            QByteArray bytes = text.toUtf8();
            // A header value: no NUL, no line breaks.
            for (char &c : bytes) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = ' ';
            }
            return bytes;
        }();
        return agent;
    }

    bool hasDarkSystray()
    {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return false;
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }

    time_t qDateTimeToTime_t(const QDateTime &t)
    {
        if (!t.isValid())
            return 0;
        return static_cast<time_t>(t.toSecsSinceEpoch());
    }

    QDateTime qDateTimeFromTime_t(qint64 t)
    {
        return QDateTime::fromSecsSinceEpoch(t);
    }

    qint64 freeDiskSpace(const QString &path)
    {
        struct statvfs st;
        if (statvfs(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
    }

    QString octetsToString(qint64 octets)
    {
        static const char *const units[] = {
            QT_TRANSLATE_NOOP("Utility", "%L1 B"),
            QT_TRANSLATE_NOOP("Utility", "%L1 KB"),
            QT_TRANSLATE_NOOP("Utility", "%L1 MB"),
            QT_TRANSLATE_NOOP("Utility", "%L1 GB"),
            QT_TRANSLATE_NOOP("Utility", "%L1 TB"),
        };
        const bool negative = octets < 0;
        const double magnitude = negative ? -static_cast<double>(octets) : static_cast<double>(octets);
        int unit = 0;
        double value = magnitude;
        while (unit < 4 && value >= 1024.0) {
            value /= 1024.0;
            ++unit;
        }
        // Rounding may reach the next unit ("1024 KB" reads better as "1.0 MB").
        if (unit > 0 && unit < 4 && qRound64(value) >= 1024) {
            value /= 1024.0;
            ++unit;
        }
        if (negative)
            value = -value;
        const QString pattern = QCoreApplication::translate("Utility", units[unit]);
        if (unit == 0)
            return pattern.arg(octets);
        if (qRound64(qAbs(value) * 10) < 100)
            return pattern.arg(value, 0, 'f', 1);
        return pattern.arg(qRound64(value));
    }

    namespace {
        const quint64 kSecond = 1000;
        const quint64 kMinute = 60 * kSecond;
        const quint64 kHour = 60 * kMinute;
        const quint64 kDay = 24 * kHour;

        struct DurationUnit {
            quint64 msecs;
            const char *text;
        };
        const DurationUnit kUnits[] = {
            { kDay, QT_TRANSLATE_NOOP("Utility", "%n day(s)") },
            { kHour, QT_TRANSLATE_NOOP("Utility", "%n hour(s)") },
            { kMinute, QT_TRANSLATE_NOOP("Utility", "%n minute(s)") },
            { kSecond, QT_TRANSLATE_NOOP("Utility", "%n second(s)") },
        };
        const int kUnitCount = 4;

        QString unitText(int unit, quint64 count)
        {
            return QCoreApplication::translate("Utility", kUnits[unit].text, nullptr, static_cast<int>(count));
        }

        quint64 roundedDiv(quint64 value, quint64 divisor)
        {
            return (value + divisor / 2) / divisor;
        }

        int largestUnit(quint64 msecs)
        {
            int unit = 0;
            while (unit < kUnitCount - 1 && msecs < kUnits[unit].msecs)
                ++unit;
            return unit;
        }
    }

    QString durationToDescriptiveString1(quint64 msecs)
    {
        int unit = largestUnit(msecs);
        quint64 count = roundedDiv(msecs, kUnits[unit].msecs);
        // 59.6 minutes are "1 hour(s)", not "60 minute(s)".
        if (unit > 0 && count * kUnits[unit].msecs >= kUnits[unit - 1].msecs) {
            --unit;
            count = roundedDiv(msecs, kUnits[unit].msecs);
        }
        return unitText(unit, count);
    }

    QString durationToDescriptiveString2(quint64 msecs)
    {
        const int unit = largestUnit(msecs);
        if (unit == kUnitCount - 1)
            return unitText(unit, roundedDiv(msecs, kSecond));
        const quint64 sub = kUnits[unit + 1].msecs;
        const quint64 total = roundedDiv(msecs, sub);
        const quint64 ratio = kUnits[unit].msecs / sub;
        quint64 major = total / ratio;
        const quint64 minor = total % ratio;
        if (unit > 0 && minor == 0 && major * kUnits[unit].msecs >= kUnits[unit - 1].msecs)
            return unitText(unit - 1, major * kUnits[unit].msecs / kUnits[unit - 1].msecs);
        if (minor == 0)
            return unitText(unit, major);
        return unitText(unit, major) + QLatin1Char(' ') + unitText(unit + 1, minor);
    }

    QByteArray normalizeEtag(QByteArray etag)
    {
        static const QByteArray gzip("-gzip");
        if (etag.startsWith("W/"))
            etag.remove(0, 2);
        if (etag.endsWith(gzip))
            etag.chop(gzip.size());
        if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
            etag.chop(1);
            etag.remove(0, 1);
        }
        if (etag.endsWith(gzip))
            etag.chop(gzip.size());
        return etag;
    }

    namespace {
        const int kMaxNameBytes = 255;

        // Cuts text to at most maxBytes UTF-8 bytes without splitting a character.
        QString truncateUtf8(const QString &text, int maxBytes)
        {
            if (maxBytes <= 0)
                return QString();
            QString result = text;
            while (!result.isEmpty() && result.toUtf8().size() > maxBytes) {
                int cut = result.size() - 1;
                if (cut > 0 && result.at(cut).isLowSurrogate() && result.at(cut - 1).isHighSurrogate())
                    --cut;
                result.truncate(cut);
            }
            return result;
        }

        // The user part may not add a path separator or a control character to a file name.
        QString cleanUserName(const QString &user)
        {
            QString cleaned = user.trimmed();
            for (QChar &c : cleaned) {
                const ushort u = c.unicode();
                if (u == '/' || u == '\\' || u == ':' || u < 0x20 || u == 0x7f || c.category() == QChar::Other_Control)
                    c = QLatin1Char('_');
            }
            return cleaned.trimmed();
        }

        const QRegularExpression &conflictPattern()
        {
            // Greedy base: the last marker of the name counts. One copy per thread, because
            // the discovery thread and the GUI thread both ask.
            thread_local const QRegularExpression re(
                QStringLiteral("\\A(.*) \\(conflicted copy (?:.* )?\\d{4}-\\d\\d-\\d\\d \\d{6}\\)((?:\\..*)?)\\z"),
                QRegularExpression::DotMatchesEverythingOption);
            return re;
        }

        void splitPath(const QString &path, QString *dir, QString *name)
        {
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            *dir = path.left(slash + 1);
            *name = path.mid(slash + 1);
        }
    }

    QString makeConflictFileName(const QString &path, const QDateTime &time, const QString &user)
    {
        QString dir;
        QString name;
        splitPath(path, &dir, &name);

        QString base = name;
        QString ext;
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > 0) {
            base = name.left(dot);
            ext = name.mid(dot);
        }

        QString userPart = cleanUserName(user);
        const QString stamp = time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hhmmss"));
        auto marker = [&] {
            return QStringLiteral(" (conflicted copy ") + (userPart.isEmpty() ? QString() : userPart + QLatin1Char(' '))
                + stamp + QLatin1Char(')');
        };

        // Shorten the base first, then the user, and only as a last resort the extension, so the
        // name fits the file system's limit.
        int fixedBytes = (marker() + ext).toUtf8().size();
        if (fixedBytes + base.toUtf8().size() > kMaxNameBytes) {
            if (fixedBytes >= kMaxNameBytes) {
                const int markerOnly
                    = (QStringLiteral(" (conflicted copy ") + stamp + QLatin1Char(')') + ext).toUtf8().size();
                userPart = truncateUtf8(userPart, kMaxNameBytes - markerOnly - 2).trimmed();
                fixedBytes = (marker() + ext).toUtf8().size();
                if (fixedBytes >= kMaxNameBytes) {
                    ext = truncateUtf8(ext, qMax(0, kMaxNameBytes - marker().toUtf8().size() - 1));
                    fixedBytes = (marker() + ext).toUtf8().size();
                }
            }
            base = truncateUtf8(base, kMaxNameBytes - fixedBytes);
        }
        return dir + base + marker() + ext;
    }

    bool isConflictFile(const QString &path)
    {
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        // Asked for every entry of both trees: skip the pattern for the usual name.
        if (!name.contains(QLatin1String(" (conflicted copy ")))
            return false;
        return conflictPattern().match(name).hasMatch();
    }

    QByteArray conflictFileBaseName(const QByteArray &path)
    {
        QString dir;
        QString name;
        splitPath(QString::fromUtf8(path), &dir, &name);
        const QRegularExpressionMatch m = conflictPattern().match(name);
        if (!m.hasMatch())
            return QByteArray();
        return (dir + m.captured(1) + m.captured(2)).toUtf8();
    }

    bool fsCasePreserving()
    {
        return qEnvironmentVariableIntValue("VERDANE_TEST_FS_CASE_PRESERVING") == 1;
    }

    QString escape(const QString &text)
    {
        return text.toHtmlEscaped();
    }

    QString formatFingerprint(const QByteArray &hex, bool colonSeparated)
    {
        const QString upper = QString::fromLatin1(hex.trimmed()).toUpper();
        QStringList pairs;
        for (int i = 0; i < upper.size(); i += 2)
            pairs.append(upper.mid(i, 2));
        return pairs.join(colonSeparated ? QStringLiteral(":") : QStringLiteral(" "));
    }

    QString compactFormatDouble(double value, int precision, const QString &unit)
    {
        const QLocale locale;
        QString text = locale.toString(value, 'f', precision);
        const QString point = QString(locale.decimalPoint());
        if (precision > 0 && text.contains(point)) {
            while (text.endsWith(QLatin1Char('0')))
                text.chop(1);
            if (text.endsWith(point))
                text.chop(point.size());
        }
        if (!unit.isEmpty())
            text += QLatin1Char(' ') + unit;
        return text;
    }

    void sortFilenames(QStringList &fileNames)
    {
        // The C locale's collator compares code points only and ignores the numeric mode.
        QLocale locale;
        if (locale.language() == QLocale::C)
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator collator(locale);
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::sort(fileNames.begin(), fileNames.end(), collator);
    }

    namespace {
        QString configHome()
        {
            const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
            if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
                return xdg;
            return QDir::homePath() + QStringLiteral("/.config");
        }

        // A name that can only ever be one file inside the autostart folder.
        bool isPlainFileName(const QString &name)
        {
            return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
                && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
        }

        QString autostartFile(const QString &appName)
        {
            return configHome() + QStringLiteral("/autostart/") + appName + QStringLiteral(".desktop");
        }

        // Exec= quoting of the desktop entry format: inside double quotes, escape " ` $ \ and then
        // escape every backslash once more for the string value itself.
        QString quotedExec(const QString &program)
        {
            QString quoted;
            for (const QChar c : program) {
                if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                    quoted += QLatin1Char('\\');
                quoted += c;
            }
            quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            return QLatin1Char('"') + quoted + QLatin1Char('"');
        }

        QString singleLine(const QString &text)
        {
            QString line = text;
            for (QChar &c : line) {
                if (c.unicode() < 0x20)
                    c = QLatin1Char(' ');
            }
            return line;
        }
    }

    bool hasLaunchOnStartup(const QString &appName)
    {
        return isPlainFileName(appName) && QFileInfo::exists(autostartFile(appName));
    }

    void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable)
    {
        if (!isPlainFileName(appName)) {
            qCWarning(lcUtility) << "Refusing autostart entry for application name" << appName;
            return;
        }
        const QString file = autostartFile(appName);
        if (!enable) {
            if (QFileInfo::exists(file) && !QFile::remove(file))
                qCWarning(lcUtility) << "Could not remove autostart file" << file;
            return;
        }
        if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
            qCWarning(lcUtility) << "Could not create autostart folder for" << file;
            return;
        }
        QSaveFile out(file);
        if (!out.open(QIODevice::WriteOnly)) {
            qCWarning(lcUtility) << "Could not write autostart file" << file << out.errorString();
            return;
        }
        const QString content = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + singleLine(guiName)
            + QStringLiteral("\nExec=") + quotedExec(QCoreApplication::applicationFilePath())
            + QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
        out.write(content.toUtf8());
        if (!out.commit())
            qCWarning(lcUtility) << "Could not write autostart file" << file << out.errorString();
    }

    void setupFavLink(const QString &folder)
    {
        const QString bookmarks = configHome() + QStringLiteral("/gtk-3.0/bookmarks");
        QFile file(bookmarks);
        if (!file.exists())
            return;
        const QByteArray link = QUrl::fromLocalFile(folder).toEncoded();
        if (!file.open(QIODevice::ReadWrite)) {
            qCWarning(lcUtility) << "Could not open bookmarks file" << bookmarks;
            return;
        }
        const QByteArray content = file.readAll();
        for (const QByteArray &line : content.split('\n')) {
            // A bookmark line is "<uri>[ <label>]".
            if (line.split(' ').value(0) == link)
                return;
        }
        QByteArray add;
        if (!content.isEmpty() && !content.endsWith('\n'))
            add += '\n';
        add += link + '\n';
        file.seek(file.size());
        if (file.write(add) != add.size())
            qCWarning(lcUtility) << "Could not add the folder to the bookmarks file" << bookmarks;
    }

    void sleep(int seconds)
    {
        QThread::sleep(static_cast<unsigned long>(qMax(0, seconds)));
    }

    void crash()
    {
        std::abort();
    }

    int convertSizeToInt(unsigned long &size)
    {
        if (size > static_cast<unsigned long>(INT_MAX)) {
            qCCritical(lcUtility) << "ASSERT: size" << size << "does not fit an int";
            return INT_MAX;
        }
        return static_cast<int>(size);
    }

    void StopWatch::start()
    {
        _startTime = QDateTime::currentDateTimeUtc();
        _timer.start();
    }

    quint64 StopWatch::stop()
    {
        const quint64 duration = addLapTime(QStringLiteral("_STOPWATCH_END"));
        _timer.invalidate();
        return duration;
    }

    void StopWatch::reset()
    {
        _timer.invalidate();
        _startTime = QDateTime();
        _lapTimes.clear();
    }

    quint64 StopWatch::addLapTime(const QString &lapName)
    {
        if (!_timer.isValid())
            start();
        const quint64 elapsed = static_cast<quint64>(_timer.elapsed());
        _lapTimes[lapName] = elapsed;
        return elapsed;
    }

    quint64 StopWatch::durationOfLap(const QString &lapName) const
    {
        return _lapTimes.value(lapName, 0);
    }

}

}
