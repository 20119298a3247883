#include "filesystem.h"

#include "trevl.h"
#include "utility.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/time.h>

namespace Brelo {

namespace FileSystem {

    bool fileEquals(const QString &fn1, const QString &fn2)
    {
        QFile f1(fn1);
        QFile f2(fn2);
        if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
            qCWarning(lcFileSystem) << "fileEquals: Failed to open " << fn1 << "or" << fn2;
            return false;
        }
        if (QFileInfo(fn1).size() != QFileInfo(fn2).size())
            return false;

        const int kBlock = 16384;
        char buffer1[kBlock];
        char buffer2[kBlock];
        for (;;) {
            const qint64 r1 = f1.read(buffer1, kBlock);
            const qint64 r2 = f2.read(buffer2, kBlock);
            if (r1 != r2)
                return false;
            if (r1 <= 0)
                return true;
            if (memcmp(buffer1, buffer2, static_cast<size_t>(r1)) != 0)
                return false;
        }
    }

    qint64 getSize(const QString &filename)
    {
        return QFileInfo(filename).size();
    }

    time_t getModTime(const QString &filename)
    {
        trevl_file_stat_s stat;
        if (trevl_vio_local_stat(filename.toUtf8().constData(), &stat) != -1 && stat.modtime != 0)
            return static_cast<time_t>(stat.modtime);
        qCWarning(lcFileSystem) << "Could not get modification time for" << filename << "with trevl, using QFileInfo";
        return Utility::qDateTimeToTime_t(QFileInfo(filename).lastModified());
    }

    bool setModTime(const QString &filename, time_t modTime)
    {
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = modTime;
        times[0].tv_usec = times[1].tv_usec = 0;
        const int rc = c_utimes(filename.toUtf8().constData(), times);
        if (rc != 0) {
            const int err = errno;
            qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed: rc" << rc << ", errno:" << err;
            return false;
        }
        return true;
    }

    bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
    {
        return getSize(fileName) != previousSize || getModTime(fileName) != previousMtime;
    }

    bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
    {
        const qint64 actualSize = getSize(fileName);
        const time_t actualMtime = getModTime(fileName);
        if (actualSize == previousSize && actualMtime == previousMtime)
            return true;
        qCInfo(lcFileSystem) << "File" << fileName << "has changed:"
                             << "size: " << previousSize << "<->" << actualSize << ", mtime: " << previousMtime << "<->"
                             << actualMtime;
        return false;
    }

}

}
