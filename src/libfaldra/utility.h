#pragma once

#include "faldraexport.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <ctime>

namespace Brelo {

FALDRA_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcUtility)

    namespace Utility
{

    // A copy of url whose path is url's path, one "/" and path; the query becomes the given one
    // (none when it is empty). The appended path is taken as plain text, so "%" in a file name is
    // escaped; values in the query that are already percent-encoded go out as they are.
    FALDRA_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query = QUrlQuery());
    FALDRA_EXPORT QUrl concatUrlPath(
        const QUrl &url, const QString &path, const QList<QPair<QString, QString>> &queryItems);

    // "<application>/<version> (<platform>)", fixed for the life of the process.
    FALDRA_EXPORT QByteArray userAgentString();
    FALDRA_EXPORT bool hasDarkSystray();
    FALDRA_EXPORT QString platformName();

    // Seconds since the epoch; an invalid time gives 0.
    FALDRA_EXPORT time_t qDateTimeToTime_t(const QDateTime &t);
    FALDRA_EXPORT QDateTime qDateTimeFromTime_t(qint64 t);

    // Bytes the current user may still write below path, -1 when unknown.
    FALDRA_EXPORT qint64 freeDiskSpace(const QString &path);

    FALDRA_EXPORT QString octetsToString(qint64 octets);
    // The largest unit only, rounded.
    FALDRA_EXPORT QString durationToDescriptiveString1(quint64 msecs);
    // The two largest non-zero units.
    FALDRA_EXPORT QString durationToDescriptiveString2(quint64 msecs);

    // Strips a weak marker, the quotes and a "-gzip" suffix, so that equal content compares equal.
    FALDRA_EXPORT QByteArray normalizeEtag(QByteArray etag);

    // "<base> (conflicted copy <user> <yyyy-MM-dd hhmmss>)<.ext>" in the directory of path.
    FALDRA_EXPORT QString makeConflictFileName(const QString &path, const QDateTime &time, const QString &user);
    FALDRA_EXPORT bool isConflictFile(const QString &path);
    // The path the conflict file was made from; empty when path is no conflict file.
    FALDRA_EXPORT QByteArray conflictFileBaseName(const QByteArray &path);

    // Whether the local file systems ignore case while keeping it (false on Linux).
    FALDRA_EXPORT bool fsCasePreserving();

    FALDRA_EXPORT QString escape(const QString &text);
    FALDRA_EXPORT QString formatFingerprint(const QByteArray &hex, bool colonSeparated = true);
    FALDRA_EXPORT QString compactFormatDouble(double value, int precision, const QString &unit = QString());
    // Natural order without case: "file2" before "File10".
    FALDRA_EXPORT void sortFilenames(QStringList & fileNames);

    FALDRA_EXPORT bool hasLaunchOnStartup(const QString &appName);
    FALDRA_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);
    FALDRA_EXPORT void setupFavLink(const QString &folder);

    FALDRA_EXPORT void sleep(int seconds);
    [[noreturn]] FALDRA_EXPORT void crash();
    FALDRA_EXPORT int convertSizeToInt(unsigned long &size);

    // Named lap times of one long operation, in milliseconds since start().
    class FALDRA_EXPORT StopWatch {
    public:
        void start();
        // Records the lap "_STOPWATCH_END" and stops counting.
        quint64 stop();
        void reset();
        quint64 addLapTime(const QString &lapName);
        // 0 for a lap that was never recorded.
        quint64 durationOfLap(const QString &lapName) const;
        QDateTime startTime() const { return _startTime; }

    private:
        QHash<QString, quint64> _lapTimes;
        QDateTime _startTime;
        QElapsedTimer _timer;
    };
}

}
