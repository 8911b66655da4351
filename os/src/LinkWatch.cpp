/*
 * Applies a LinkWatch to a socket, one setsockopt per figure, and checks at compile time how
 * seconds become the user timeout. Results are ignored, so one refused option does not stop the
 * next.
 */
#include "os/LinkWatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44 // Linux 6.15 and later; headers of older ones lack it
#endif

namespace os {

// 0.2 s gives 200 ms, raised to the floor of 1000; 1e9 is cut to 3600 s before the conversion to
// unsigned, whose range it would exceed.
static_assert(linkWatchSeconds(20).userTimeoutMs == 20000 &&
                  linkWatchSeconds(2.5).userTimeoutMs == 2500 &&
                  linkWatchSeconds(0.2).userTimeoutMs == 1000 &&
                  linkWatchSeconds(-1).userTimeoutMs == 1000 &&
                  linkWatchSeconds(1e9).userTimeoutMs == 3600000,
              "the drop time in seconds becomes the user timeout, 1 s to 1 h");

void watchLink(int aFd, const LinkWatch& aWatch)
{
    // Turns the probes on; the idle, interval and count values only matter with it set.
    const int one = 1;
    ::setsockopt(aFd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(aFd, IPPROTO_TCP, TCP_KEEPIDLE, &aWatch.keepaliveIdleSeconds,
                 sizeof aWatch.keepaliveIdleSeconds);
    ::setsockopt(aFd, IPPROTO_TCP, TCP_KEEPINTVL, &aWatch.keepaliveIntervalSeconds,
                 sizeof aWatch.keepaliveIntervalSeconds);
    ::setsockopt(aFd, IPPROTO_TCP, TCP_KEEPCNT, &aWatch.keepaliveProbes,
                 sizeof aWatch.keepaliveProbes);
    ::setsockopt(aFd, IPPROTO_TCP, TCP_USER_TIMEOUT, &aWatch.userTimeoutMs,
                 sizeof aWatch.userTimeoutMs);
    ::setsockopt(aFd, IPPROTO_TCP, TCP_RTO_MAX_MS, &aWatch.maxRetransmitIntervalMs,
                 sizeof aWatch.maxRetransmitIntervalMs);
}

} // namespace os
