/*
 * Opens TCP sockets on the loopback addresses, picks free ports and moves whole messages over
 * connections. Both listeners share one bind-and-listen routine, and the receive functions go
 * through waitReady before each recv, so a deadline or a stop flag bounds them. sendAll has no
 * such bound: it blocks for as long as the peer leaves the socket buffer full. Nothing is kept
 * between calls, and a returned descriptor is the caller's to close.
 */
#include "Loopback.h"

#include "protocol/messages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

namespace {

sockaddr_in loopbackAddress(uint16_t aPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(aPort);
    return a;
}

void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

namespace {

// A listener bound to aAddr (at port 0: the kernel picks one); its port goes to *aPort.
// Throws std::runtime_error(aWhat + errno text) when the socket cannot be set up.
int listenOn(const sockaddr* aAddr, socklen_t aSize, uint16_t* aPort, int aBacklog,
             const std::string& aWhat)
{
    const int fd = ::socket(aAddr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // The chain stops at the first call that fails, so errno below belongs to that call.
    // getsockname comes last because a bind to port 0 gets its real port from the kernel.
    if (fd < 0 || ::bind(fd, aAddr, aSize) != 0 || ::listen(fd, aBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        // The text is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(aWhat + why);
    }
    *aPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return fd;
}

} // namespace

int listenOnLoopback(uint16_t* aPort, int aBacklog)
{
    const sockaddr_in a = loopbackAddress(0);
    return listenOn(reinterpret_cast<const sockaddr*>(&a), sizeof a, aPort, aBacklog, "listen: ");
}

int listenOnLoopback6(uint16_t* aPort, int aBacklog)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return listenOn(reinterpret_cast<const sockaddr*>(&a), sizeof a, aPort, aBacklog,
                    "listen on ::1: ");
}

// Probes by really opening a listener on ::1 and closing it at once; the exception of a failed
// setup becomes false.
bool haveIpv6Loopback()
{
    try {
        uint16_t port = 0;
        ::close(listenOnLoopback6(&port));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The close gives the port back, so the result is only a snapshot: another socket may be given the
// same port later.
uint16_t unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a = loopbackAddress(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd); // bound but never listening: nothing accepts there
    return port;
}

namespace {

// The first port the kernel hands out on its own (ip_local_port_range); 32768 by default.
int ephemeralLow()
{
    int low = 32768, high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // A partial match may already have stored a number in low, so the default is put back.
        if (std::fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        std::fclose(f);
    }
    return std::clamp(low, 1025, 65535);
}

// The wildcard bind fails when another socket already holds the port on one specific address, so a
// single attempt covers them all.
bool bindsOnAnyAddress(uint16_t aPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(aPort);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

uint16_t unusedFixedPort()
{
    const int low = ephemeralLow();
    // Searches at most 8192 ports, all below low and none below 1024: low 32768 gives 24576 to
    // 32767, low 5000 gives 1024 to 4999.
    const int first = std::max(1024, low - 8192);
    if (first >= low)
        return unusedPort();
    // Start at a place of this process's own, so that tests side by side seldom meet.
    const int span = low - first;
    // The unsigned product wraps, which spreads neighbouring process ids apart. With a span of
    // 8192, id 1 starts at offset 6577 and id 2 at 4962.
    const int start = int((unsigned(::getpid()) * 2654435761u) % unsigned(span));
    // The modulo wraps past the end of the range, so each port is tried once whatever the start.
    for (int i = 0; i < span; ++i) {
        const uint16_t port = uint16_t(first + (start + i) % span);
        if (bindsOnAnyAddress(port))
            return port;
    }
    return 0;
}

int acceptConnection(int aListen)
{
    const int fd = ::accept4(aListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        setNoDelay(fd);
    return fd;
}

int connectToLoopback(uint16_t aPort, bool aNoDelay)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in a = loopbackAddress(aPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // close may change errno, and callers are promised the one from connect.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (aNoDelay)
        setNoDelay(fd);
    return fd;
}

bool waitReady(int fd, short aEvents, Clock::time_point aDeadline, const std::atomic<bool>* aStop)
{
    for (;;) {
        if (aStop && aStop->load())
            return false;
        const auto now = Clock::now();
        if (now >= aDeadline)
            return false;
        // Rounds up, so that the last 0.4 ms become a 1 ms poll and not a run of polls with
        // timeout zero.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - now).count();
        // poll cannot see the flag, so with one the wait is cut into slices of 50 ms; without one
        // it lasts to the deadline.
        const long long slice = std::min<long long>(left, aStop ? 50 : INT_MAX);
        pollfd p{fd, aEvents, 0};
        const int r = ::poll(&p, 1, int(slice));
        // poll also reports errors and hang-ups here, so true does not promise data; the recv or
        // send that follows finds out.
        if (r > 0)
            return true;
        // An elapsed slice (0) and an interrupted poll both go round again, with the time left
        // computed afresh.
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const uint8_t* aData, size_t aSize)
{
    size_t sent = 0;
    while (sent < aSize) {
        // send may take only part of the bytes, so the loop goes on from what was accepted.
        const ssize_t n = ::send(fd, aData + sent, aSize - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool sendAll(int fd, const std::vector<uint8_t>& aBytes)
{
    return sendAll(fd, aBytes.data(), aBytes.size());
}

namespace {

// Appends exactly aSize more bytes to *aOut, a chunk at a time as they arrive, so that
// nothing is allocated ahead of what the peer has really sent.
Receive append(int fd, std::vector<uint8_t>* aOut, size_t aSize, Clock::time_point aDeadline,
               const std::atomic<bool>* aStop)
{
    const size_t end = aOut->size() + aSize;
    while (aOut->size() < end) {
        if (!waitReady(fd, POLLIN, aDeadline, aStop))
            return Receive::TimedOut;
        uint8_t buf[65536];
        // Never asks for more than is still missing, so bytes of the next message stay in the
        // socket.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, end - aOut->size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Receive::Closed;
        aOut->insert(aOut->end(), buf, buf + n);
    }
    return Receive::Complete;
}

} // namespace

// Writes straight into the caller's buffer, which must hold aSize bytes. Size zero is Complete at
// once, even past the deadline.
Receive receiveExactly(int fd, uint8_t* aOut, size_t aSize, Clock::time_point aDeadline,
                       const std::atomic<bool>* aStop)
{
    size_t got = 0;
    while (got < aSize) {
        if (!waitReady(fd, POLLIN, aDeadline, aStop))
            return Receive::TimedOut;
        const ssize_t n = ::recv(fd, aOut + got, aSize - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Receive::Closed;
        got += size_t(n);
    }
    return Receive::Complete;
}

Receive receiveMessage(int fd, std::vector<uint8_t>* aOut, Clock::time_point aDeadline,
                       const std::atomic<bool>* aStop)
{
    aOut->clear();
    // The size is known only once the header is in. One deadline covers header and body together.
    Receive r = append(fd, aOut, protocol::kHeaderSize, aDeadline, aStop);
    if (r != Receive::Complete)
        return r;
    uint32_t size = 0;
    try {
        size = protocol::decodeHeader(aOut->data()).size;
    } catch (const protocol::DecodeError&) {
        // The body is left unread, so the stream is no longer at a message boundary.
        return Receive::Malformed;
    }
    return append(fd, aOut, size, aDeadline, aStop);
}

} // namespace loopback
