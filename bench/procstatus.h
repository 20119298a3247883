#pragma once

#include <QByteArray>
#include <QDir>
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

// Watches held by this process, as the kernel lists them for each inotify descriptor.
inline long ownWatches()
{
    long count = 0;
    const QDir fdinfo(QStringLiteral("/proc/self/fdinfo"));
    for (const QString &name : fdinfo.entryList(QDir::Files)) {
        QFile file(fdinfo.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            count += file.readAll().count("inotify wd:");
    }
    return count;
}
