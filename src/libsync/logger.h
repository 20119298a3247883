#pragma once

#include "obrisksynclib.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTextStream>

#include <memory>

namespace Brelo {

struct OBRISKSYNC_EXPORT Log {
    QDateTime timeStamp;
    QString message;
};

// Qt's message handler while the logger exists.
OBRISKSYNC_EXPORT void lothraLogCatcher(QtMsgType type, const QMessageLogContext &ctx, const QString &message);

// The process-wide log sink: numbered log files with rotation and expiry, the log window relay,
// the debug switch and messages for the tray.
class OBRISKSYNC_EXPORT Logger : public QObject {
    Q_OBJECT
public:
    static Logger *instance();

    bool isNoop() const;
    bool isLoggingToFile() const;

    void log(const Log &entry);
    void lothraLog(const QString &message);
    void doLog(const QString &line);

    void postGuiLog(const QString &title, const QString &message);
    void postOptionalGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

    void setLogWindowActivated(bool activated);
    void setLogFile(const QString &name);
    void setLogExpire(int expire);
    void setLogDir(const QString &dir);
    void setLogFlush(bool flush);

    bool logDebug() const { return _logDebug; }
    void setLogDebug(bool debug);

    // A folder of this user only (runtime or cache folder, mode 0700), never a shared name.
    QString temporaryFolderLogDirPath() const;
    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();

signals:
    void logWindowLog(const QString &line);
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);
    void optionalGuiLog(const QString &title, const QString &message);

public slots:
    void enterNextLogFile();

private:
    Logger(QObject *parent = nullptr);
    ~Logger() override;

    bool _showLogWindow = false;
    QFile _logFile;
    bool _doFileFlush = false;
    int _logExpire = 0;
    bool _logDebug = false;
    std::unique_ptr<QTextStream> _logstream;
    mutable QMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
};

}
