#pragma once

#include "syncfileitem.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <memory>

namespace Brelo {

/**
 * The per-folder log of sync runs in the application data folder: markers for the start and
 * end of every run, lap lines, and one "|"-separated line per completed item that moved data.
 * The first line of the file names the folder it belongs to. Failures to write are silent: the
 * file is for people investigating a run, nothing depends on it.
 */
class SyncRunFileLog {
public:
    SyncRunFileLog();

    void start(const QString &folderPath);
    void logItem(const SyncFileItem &item);
    void logLap(const QString &name);
    void finish();

    static const qint64 s_rotateAboveBytes = 10 * 1024 * 1024;

protected:
    static QString dateTimeStr(const QDateTime &dt);
    static QString directionToStr(SyncFileItem::Direction dir);
    // The log file start() picks for a folder path in a directory.
    static QString logFilePath(const QString &directory, const QString &folderPath);

private:
    void writeLine(const QString &line);
    // " (last step: … msec, total: … msec)"
    QString durations(qint64 lastStep) const;

    std::unique_ptr<QFile> _file;
    QTextStream _out;
    QElapsedTimer _totalDuration;
    QElapsedTimer _lapDuration;
};

}
