#include "syncrunfilelog.h"

#include "filesystembase.h"

#include <QDir>
#include <QStandardPaths>
#include <QTextCodec>

#include <charconv>

namespace Brelo {

namespace {
    // Where the first "hh:mm:ss" starts in text (a server's Date header carries one), or -1.
    int clockTimeAt(QLatin1String text)
    {
        const auto digit = [&text](int i) { return text.at(i) >= '0' && text.at(i) <= '9'; };
        for (int i = 0; i + 8 <= text.size(); ++i) {
            if (digit(i) && digit(i + 1) && text.at(i + 2) == ':' && digit(i + 3) && digit(i + 4)
                && text.at(i + 5) == ':' && digit(i + 6) && digit(i + 7))
                return i;
        }
        return -1;
    }

    // Text that came from outside (names, ETags, server texts) cannot end a field or a line.
    template <typename Text> void appendEscaped(QString &out, const Text &text)
    {
        out.reserve(out.size() + text.size());
        for (const auto c : text) {
            switch (QChar(c).unicode()) {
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
                out += QChar(c);
            }
        }
    }

    // Bytes the server sent as UTF-8, up to the first NUL, as QString::fromUtf8 reads them; most
    // are ASCII, which needs no string of its own.
    void appendEscapedUtf8(QString &out, const char *bytes, int size)
    {
        const QLatin1String text(bytes, int(qstrnlen(bytes, uint(size))));
        for (const char c : text) {
            if (uchar(c) >= 0x80) {
                appendEscaped(out, QString::fromUtf8(text.data(), text.size()));
                return;
            }
        }
        appendEscaped(out, text);
    }

    template <typename Number> void appendNumber(QString &out, Number value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out += QLatin1String(digits, int(end - digits));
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

    // A line for every synchronised file: it is built in one string, grown once, and takes
    // no temporary for a number or for text that needs no conversion.
    QLatin1String ts(item.responseTimeStamp().constData());
    if (ts.size() > 6) {
        const int at = clockTimeAt(ts);
        if (at >= 0)
            ts = ts.mid(at, 8);
    }
    const ItemStringView etag = item.etag();
    const ItemStringView fileId = item.fileId();
    const QString &error = item.errorString();
    const QString renameTarget = item._instruction == INST_RENAME ? item.renameTarget() : QString();

    QString line;
    line.reserve(192 + 2 * (ts.size() + item._file.size() + renameTarget.size() + etag.size() + fileId.size())
        + 2 * error.size());
    const auto bar = [&line] { line += QLatin1Char('|'); };
    appendEscaped(line, ts);
    bar();
    bar(); // duration
    if (item._instruction == INST_RENAME) {
        // The arrow is escaped with the names, as the whole field always was.
        appendEscaped(line, item._file + QLatin1String(" -> ") + renameTarget);
    } else {
        appendEscaped(line, item._file);
    }
    bar();
    // The core's own names; a value it does not know gives an empty text.
    line += QLatin1String(trevl_instruction_str(item._instruction));
    bar();
    line += directionToStr(item._direction);
    bar();
    appendNumber(line, item._modtime);
    bar();
    appendEscapedUtf8(line, etag.constData(), etag.size());
    bar();
    appendNumber(line, item._size);
    bar();
    appendEscapedUtf8(line, fileId.constData(), fileId.size());
    bar();
    appendNumber(line, int(item._status));
    bar();
    appendEscaped(line, error);
    bar();
    appendNumber(line, item._httpErrorCode);
    bar();
    appendNumber(line, item.previousSize());
    bar();
    appendNumber(line, item.previousModtime());
    bar();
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
