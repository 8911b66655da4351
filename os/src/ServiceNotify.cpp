/*
 * Sends service state as single datagrams to a socket named in the environment. from() checks the
 * name, then makes the address and socket once; send() only reuses them. An object returned before
 * the socket exists stays off, and its watchdog interval stays zero.
 */
#include "os/ServiceNotify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace os {

namespace {

// A whole decimal number of at most 18 digits, without sign or spaces; -1 otherwise.
long long wholeNumber(const char* aText)
{
    // Eighteen digits stay below the limit of long long, so the loop cannot overflow.
    if (!aText || !*aText || std::strlen(aText) > 18)
        return -1;
    long long v = 0;
    for (const char* c = aText; *c; ++c) {
        if (*c < '0' || *c > '9')
            return -1;
        v = v * 10 + (*c - '0');
    }
    return v;
}

} // namespace

ServiceNotify ServiceNotify::fromEnvironment()
{
    return from(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                std::getenv("WATCHDOG_PID"));
}

ServiceNotify ServiceNotify::from(const char* aSocket, const char* aWatchdogUsec,
                                  const char* aWatchdogPid)
{
    ServiceNotify n;
    const size_t length = aSocket ? std::strlen(aSocket) : 0;
    if (length < 2 || (aSocket[0] != '/' && aSocket[0] != '@') ||
        length >= sizeof n.mAddress.sun_path)
        return n;
    n.mAddress.sun_family = AF_UNIX;
    std::memcpy(n.mAddress.sun_path, aSocket, length);
    if (aSocket[0] == '@')
        n.mAddress.sun_path[0] = '\0'; // abstract: the name is the bytes given, no end mark
    // A path counts its end mark, an abstract name does not: "/run/n" adds 7 bytes to the offset,
    // "@abc" adds 4.
    n.mAddressSize = socklen_t(offsetof(sockaddr_un, sun_path) + length + (aSocket[0] == '/'));
    n.mSocket = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!n.mSocket)
        return n;
    const long long usec = wholeNumber(aWatchdogUsec);
    // A malformed pid becomes -1, which matches no process, so the watchdog stays off.
    const long long pid = aWatchdogPid ? wholeNumber(aWatchdogPid) : ::getpid();
    if (usec > 0 && pid == ::getpid())
        n.mWatchdog = std::chrono::microseconds(usec);
    return n;
}

bool ServiceNotify::send(const char* aState) const noexcept
{
    if (!mSocket || !aState)
        return false;
    // A signal handler may call this, so the interrupted code must find its errno unchanged.
    const int saved = errno;
    const ssize_t sent = ::sendto(mSocket.get(), aState, std::strlen(aState), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&mAddress), mAddressSize);
    errno = saved;
    return sent >= 0;
}

} // namespace os
