#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>

// A value in KiB from /proc/self/status ("VmRSS:", "VmHWM:", ...); -1 when it cannot be read.
inline long procStatusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(strlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}
