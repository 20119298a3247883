#include "syncrunfilelog.h"

#include "filesystembase.h"

#include <QDir>
#include <QStandardPaths>
#include <QTextCodec>

namespace Brelo {

namespace {
    // Where the first "hh:mm:ss" starts in text (a server's Date header carries one), or -1.
    int clockTimeAt(const QString &text)
    {
        const auto digit = [&text](int i) { return text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); };
        for (int i = 0; i + 8 <= text.size(); ++i) {
            if (digit(i) && digit(i + 1) && text.at(i + 2) == QLatin1Char(':') && digit(i + 3) && digit(i + 4)
                && text.at(i + 5) == QLatin1Char(':') && digit(i + 6) && digit(i + 7))
                return i;
        }
        return -1;
    }

    // Text that came from outside (names, ETags, server texts) cannot end a field or a line.
    void appendEscaped(QString &out, const QString &text)
    {
        out.reserve(out.size() + text.size());
        for (const QChar c : text) {
            switch (c.unicode()) {
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '|':
                out += QLatin1String("\\|");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            default:
                out += c;
            }
        }
    }

    const char headerLineC[]
        = "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | "
          "errorString | http result code | other size | other modtime | other etag | other fileId | "
          "other instruction";

    QString firstLineOf(const QString &path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return QString();
        QTextStream in(&f);
        in.setCodec("UTF-8");
        return in.readLine();
    }
}

SyncRunFileLog::SyncRunFileLog() = default;

QString SyncRunFileLog::dateTimeStr(const QDateTime &dt)
{
    return dt.toString(Qt::ISODate);
}

QString SyncRunFileLog::directionToStr(SyncFileItem::Direction dir)
{
    switch (dir) {
    case SyncFileItem::Up:
        return QStringLiteral("Up");
    case SyncFileItem::Down:
        return QStringLiteral("Down");
    default:
        return QStringLiteral("N");
    }
}

QString SyncRunFileLog::instructionToStr(trevl_instructions_e inst)
{
    // The core's own names; a value it does not know gives an empty text.
    return QString::fromLatin1(trevl_instruction_str(inst));
}

QString SyncRunFileLog::logFilePath(const QString &directory, const QString &folderPath)
{
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int n = parts.size();
    // A path without a directory name of its own still gets a file.
    QString name = n >= 2 ? parts.at(n - 2) : folderPath;
    int d = 3;
    for (;;) {
        const QString candidate = directory + QLatin1Char('/') + name + QLatin1String("_sync.log");
        if (!QFile::exists(candidate) || firstLineOf(candidate) == folderPath)
            return candidate;
        if (d <= n)
            name = parts.at(n - d) + QLatin1Char('_') + name;
        else
            name += QLatin1String("_1");
        ++d;
    }
}

void SyncRunFileLog::start(const QString &folderPath)
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The data folder's parents may not exist yet on a new account of the machine.
    QDir().mkpath(directory);

    const QString filename = logFilePath(directory, folderPath);

    bool exists = QFile::exists(filename);
    if (exists && QFileInfo(filename).size() > s_rotateAboveBytes) {
        const QString rotated = filename + QLatin1String(".1");
        QFile::remove(rotated);
        QFile::rename(filename, rotated);
        exists = false;
    }

    _out.setDevice(nullptr);
    _file.reset(new QFile(filename));
    _file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    _out.setDevice(_file.get());
    _out.setCodec("UTF-8");

    if (!exists) {
        writeLine(folderPath);
        writeLine(QLatin1String(headerLineC));
        FileSystem::setFileHidden(filename, true);
    }

    _totalDuration.start();
    _lapDuration.start();
    writeLine(QLatin1String("#=#=#=# Syncrun started ") + dateTimeStr(QDateTime::currentDateTimeUtc()));
}

void SyncRunFileLog::logItem(const SyncFileItem &item)
{
    if (item._direction == SyncFileItem::None || item._instruction == INST_IGNORE)
        return;

    QString ts = QString::fromLatin1(item.responseTimeStamp().constData());
    if (ts.length() > 6) {
        const int at = clockTimeAt(ts);
        if (at >= 0)
            ts = ts.mid(at, 8);
    }

    QString file = item._file;
    if (item._instruction == INST_RENAME)
        file += QLatin1String(" -> ") + item.renameTarget();

    // One string, grown once: a line for every synchronised file, built of temporaries it cost
    // as much as the rest of a small file's completion.
    const QString etag = QString::fromUtf8(item.etag());
    const QString fileId = QString::fromUtf8(item.fileId());
    const QString error = item.errorString();
    QString line;
    line.reserve(128 + 2 * (ts.size() + file.size() + etag.size() + fileId.size() + error.size()));
    const auto field = [&line](const QString &text) {
        line += text;
        line += QLatin1Char('|');
    };
    const auto escaped = [&line](const QString &text) {
        appendEscaped(line, text);
        line += QLatin1Char('|');
    };
    escaped(ts);
    field(QString()); // duration
    escaped(file);
    field(instructionToStr(item._instruction));
    field(directionToStr(item._direction));
    field(QString::number(item._modtime));
    escaped(etag);
    field(QString::number(item._size));
    escaped(fileId);
    field(QString::number(int(item._status)));
    escaped(error);
    field(QString::number(item._httpErrorCode));
    field(QString::number(item.previousSize()));
    field(QString::number(item.previousModtime()));
    line += QLatin1String("|||"); // other etag, fileId, instruction
    writeLine(line);
}

void SyncRunFileLog::logLap(const QString &name)
{
    const qint64 lap = _lapDuration.restart();
    writeLine(QLatin1String("#=#=#=#=# ") + name + QLatin1Char(' ') + dateTimeStr(QDateTime::currentDateTimeUtc())
        + durations(lap));
}

void SyncRunFileLog::finish()
{
    writeLine(QLatin1String("#=#=#=# Syncrun finished ") + dateTimeStr(QDateTime::currentDateTimeUtc())
        + durations(_lapDuration.elapsed()));
    _out.setDevice(nullptr);
    if (_file)
        _file->close();
}

QString SyncRunFileLog::durations(qint64 lastStep) const
{
    return QLatin1String(" (last step: ") + QString::number(lastStep) + QLatin1String(" msec, total: ")
        + QString::number(_totalDuration.elapsed()) + QLatin1String(" msec)");
}

void SyncRunFileLog::writeLine(const QString &line)
{
    if (!_file || !_file->isOpen())
        return;
    _out << line << QLatin1Char('\n');
    _out.flush();
}

}
