#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brelo {

namespace {
    const char logFileBaseC[] = "obriskpro.log";
    const char temporaryLogDirNameC[] = "ObriskPro-logdir";
    const char debugRulesC[] = "sync.*.debug=true\ngui.*.debug=true";

    // True for a real folder (no symbolic link) owned by this user.
    bool isOwnDirectory(const QString &path, struct stat *st)
    {
        if (::lstat(QFile::encodeName(path).constData(), st) != 0)
            return false;
        return S_ISDIR(st->st_mode) && st->st_uid == ::geteuid();
    }

    // Makes the folder with mode 0700, or accepts an existing one only when it is ours and private.
    bool makePrivateDirectory(const QString &path)
    {
        const QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath()))
            return false;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        struct stat st;
        if (!isOwnDirectory(path, &st))
            return false;
        if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
            return false;
        return true;
    }
}

void lothraLogCatcher(QtMsgType type, const QMessageLogContext &ctx, const QString &message)
{
    Logger *logger = Logger::instance();
    if (logger->isNoop())
        return;
    if (!ctx.function) {
        // Qt would print "unknown"; a line without a call site keeps the field empty.
        const QMessageLogContext withoutFunction(ctx.file, ctx.line, "", ctx.category);
        logger->doLog(qFormatLogMessage(type, withoutFunction, message));
        return;
    }
    logger->doLog(qFormatLogMessage(type, ctx, message));
}

Logger *Logger::instance()
{
    static Logger log;
    return &log;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
{
    qSetMessagePattern(QStringLiteral("[%{function} \t%{message}"));
    qInstallMessageHandler(lothraLogCatcher);
}

Logger::~Logger()
{
    qInstallMessageHandler(nullptr);
    QMutexLocker locker(&_mutex);
    _logstream.reset();
    _logFile.close();
}

bool Logger::isNoop() const
{
    QMutexLocker locker(&_mutex);
    return !_logstream && !_showLogWindow;
}

bool Logger::isLoggingToFile() const
{
    QMutexLocker locker(&_mutex);
    return static_cast<bool>(_logstream);
}

void Logger::log(const Log &entry)
{
    QString line = entry.timeStamp.toString(QStringLiteral("MM-dd hh:mm:ss:zzz")) + QLatin1Char(' ');
    line += QString::asprintf("%p ", static_cast<void *>(QThread::currentThread()));
    line += entry.message;
    doLog(line);
}

void Logger::lothraLog(const QString &message)
{
    Log entry;
    entry.timeStamp = QDateTime::currentDateTimeUtc();
    entry.message = message;
    log(entry);
}

void Logger::doLog(const QString &line)
{
    {
        QMutexLocker locker(&_mutex);
        if (_logstream) {
            (*_logstream) << line << Qt::endl;
            if (_doFileFlush)
                _logstream->flush();
        }
    }
    // Emitted outside the lock: a connected slot may log itself.
    emit logWindowLog(line);
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postOptionalGuiLog(const QString &title, const QString &message)
{
    emit optionalGuiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

void Logger::setLogWindowActivated(bool activated)
{
    QMutexLocker locker(&_mutex);
    _showLogWindow = activated;
}

void Logger::setLogFile(const QString &name)
{
    bool openSucceeded = false;
    {
        QMutexLocker locker(&_mutex);
        if (_logstream) {
            _logstream.reset();
            _logFile.close();
        }

        if (name.isEmpty())
            return;

        if (name == QLatin1String("-")) {
            openSucceeded = _logFile.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
        } else {
            // Never write through a symbolic link planted where a log file is expected.
            _logFile.setFileName(name);
            const int fd = ::open(
                QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                openSucceeded = _logFile.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
                if (!openSucceeded)
                    ::close(fd);
            }
        }

        if (openSucceeded) {
            _logstream.reset(new QTextStream(&_logFile));
            // Log files are UTF-8 whatever the locale says.
            _logstream->setCodec("UTF-8");
            return;
        }
    }

    emit guiMessage(tr("Error"),
        tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
           "The log output can <b>not</b> be saved!</nobr>")
            .arg(name));
}

void Logger::setLogExpire(int expire)
{
    _logExpire = expire;
}

void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

void Logger::setLogFlush(bool flush)
{
    QMutexLocker locker(&_mutex);
    _doFileFlush = flush;
}

void Logger::setLogDebug(bool debug)
{
    QLoggingCategory::setFilterRules(debug ? QString::fromLatin1(debugRulesC) : QString());
    _logDebug = debug;
}

QString Logger::temporaryFolderLogDirPath() const
{
    struct stat st;
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !isOwnDirectory(base, &st))
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // Without a home there is no private place; never fall back to a relative or shared path.
    if (base.isEmpty())
        return QString();
    return QDir(base).filePath(QLatin1String(temporaryLogDirNameC));
}

void Logger::setupTemporaryFolderLogDir()
{
    const QString dir = temporaryFolderLogDirPath();
    if (dir.isEmpty() || !makePrivateDirectory(dir)) {
        qWarning() << "Not using the temporary log folder, it is not a private folder of this user:" << dir;
        return;
    }
    setLogDebug(true);
    setLogExpire(4);
    setLogDir(dir);
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir)
        return;

    enterNextLogFile();
    setLogDir(QString());
    setLogDebug(false);
    setLogFile(QString());
    _temporaryFolderLogDir = false;
}

void Logger::enterNextLogFile()
{
    if (_logDirectory.isEmpty())
        return;

    QDir dir(_logDirectory);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));

    const QDateTime now = QDateTime::currentDateTime();
    const QString base = QLatin1String(logFileBaseC);
    const QStringList files = dir.entryList(QStringList(base + QStringLiteral(".*")), QDir::Files, QDir::NoSort);
    static const QRegularExpression rx(
        QRegularExpression::anchoredPattern(QStringLiteral("obriskpro\\.log\\.(\\d+).*")));

    int maxNumber = -1;
    for (const QString &s : files) {
        if (_logExpire > 0) {
            const QFileInfo fileInfo(dir.absoluteFilePath(s));
            if (fileInfo.lastModified().addSecs(qint64(60) * 60 * _logExpire) < now)
                dir.remove(s);
        }
        if (s.startsWith(base)) {
            const QRegularExpressionMatch match = rx.match(s);
            if (match.hasMatch()) {
                bool ok = false;
                const int number = match.captured(1).toInt(&ok);
                if (ok)
                    maxNumber = qMax(maxNumber, number);
            }
        }
    }

    const QString logToOpen = dir.filePath(base + QLatin1Char('.') + QString::number(maxNumber + 1));
    setLogFile(logToOpen);
}

}
