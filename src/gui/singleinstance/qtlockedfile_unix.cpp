#include "qtlockedfile.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace SharedTools {

namespace {
// Open-file-description locks where the system has them: classic record locks belong to the
// whole process, so a second object on the same file would always "get" the lock and closing it
// would silently release the first one's.
#ifdef F_OFD_SETLK
    const int setLockC = F_OFD_SETLK;
    const int setLockWaitC = F_OFD_SETLKW;
#else
    const int setLockC = F_SETLK;
    const int setLockWaitC = F_SETLKW;
#endif

    bool applyLock(int fd, short type, bool block)
    {
        struct flock fl;
        std::memset(&fl, 0, sizeof(fl));
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        fl.l_type = type;
        int rc;
        do {
            rc = ::fcntl(fd, block ? setLockWaitC : setLockC, &fl);
            // A blocking wait cut short by a signal is simply resumed.
        } while (rc == -1 && block && errno == EINTR);
        return rc != -1;
    }
}

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
{
}

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::isLocked() const
{
    return _lockMode != NoLock;
}

QtLockedFile::LockMode QtLockedFile::lockMode() const
{
    return _lockMode;
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == _lockMode)
        return true;
    if (_lockMode != NoLock)
        unlock();

    if (!applyLock(handle(), mode == ReadLock ? F_RDLCK : F_WRLCK, block)) {
        if (errno != EINTR && errno != EAGAIN && errno != EACCES)
            qWarning("QtLockedFile::lock(): fcntl: %s", std::strerror(errno));
        return false;
    }
    _lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked())
        return true;
    if (!applyLock(handle(), F_UNLCK, true)) {
        qWarning("QtLockedFile::lock(): fcntl: %s", std::strerror(errno));
        return false;
    }
    _lockMode = NoLock;
    return true;
}

} // namespace SharedTools
