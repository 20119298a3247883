#pragma once

#include "obrisksynclib.h"

namespace Brelo {

/**
 * Switches Nagle's algorithm off (TCP_NODELAY) on the process's connected TCP sockets.
 *
 * Qt's HTTP/1 channel writes a request's header and its body in two write() calls, the body
 * only after it has come over from our thread. With Nagle on, the kernel holds the body until the
 * server acknowledges the header, and servers delay that acknowledgement by about 40 ms: every
 * PROPFIND and PUT waited that long. QNetworkAccessManager offers no way to set socket options,
 * so the sockets are found by their descriptors. TCP_NODELAY only changes when TCP sends what it
 * was given; TLS, proxies and HTTP/2 run above it unchanged. Setting it also sends at once a body
 * the kernel is holding at that moment.
 */
class OBRISKSYNC_EXPORT LowDelaySockets {
public:
    // Sets TCP_NODELAY on every connected TCP socket that does not have it yet. Returns how many
    // sockets it changed. Cheap: a few system calls per open descriptor.
    static int apply();

    // Whether TCP_NODELAY is set on the socket descriptor (false for anything else).
    static bool isLowDelay(int fd);
};

}
