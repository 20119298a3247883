#include "lowdelaysockets.h"

#include <QLoggingCategory>

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace Brelo {

Q_LOGGING_CATEGORY(lcLowDelaySockets, "pellarin.sync.lowdelaysockets", QtInfoMsg)

#ifdef Q_OS_UNIX
namespace {

    bool isConnectedTcp(int fd)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            return false;
        int type = 0;
        socklen_t len = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            return false;
        sockaddr_storage peer {};
        len = sizeof(peer);
        // Only connected sockets have a peer; listening and unix sockets are left alone.
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
            return false;
        return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
    }

    bool nodelayOf(int fd)
    {
        int on = 0;
        socklen_t len = sizeof(on);
        return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
    }

    // Returns 1 when the socket was changed.
    int applyTo(int fd)
    {
        if (!isConnectedTcp(fd) || nodelayOf(fd))
            return 0;
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            qCDebug(lcLowDelaySockets) << "TCP_NODELAY refused on descriptor" << fd;
            return 0;
        }
        return 1;
    }

}
#endif

int LowDelaySockets::apply()
{
    int changed = 0;
#ifdef Q_OS_UNIX
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own)
                changed += applyTo(fd);
        }
        ::closedir(dir);
    } else {
        // No /proc (macOS): the descriptors are small numbers, look at each.
        const long limit = qMin(::sysconf(_SC_OPEN_MAX), 4096L);
        for (int fd = 0; fd < limit; ++fd)
            changed += applyTo(fd);
    }
    if (changed)
        qCDebug(lcLowDelaySockets) << "TCP_NODELAY set on" << changed << "sockets";
#endif
    return changed;
}

bool LowDelaySockets::isLowDelay(int fd)
{
#ifdef Q_OS_UNIX
    return isConnectedTcp(fd) && nodelayOf(fd);
#else
    Q_UNUSED(fd);
    return false;
#endif
}

}
