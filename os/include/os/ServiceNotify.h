// systemd's service notifications: READY=1, WATCHDOG=1, STATUS=..., STOPPING=1 sent as
// datagrams to the socket named by $NOTIFY_SOCKET (a path, or "@name" for an abstract
// socket), and the watchdog interval of $WATCHDOG_USEC. Without libsystemd; does nothing
// when the program was not started by systemd with Type=notify.
#ifndef TOVRIN_OS_SERVICENOTIFY_H
#define TOVRIN_OS_SERVICENOTIFY_H

#include "os/Fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>

namespace os {

class ServiceNotify
{
public:
    // Off: every send does nothing.
    ServiceNotify() = default;
    // From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID (the watchdog is for this
    // process only when WATCHDOG_PID is unset or its pid). A socket name that is neither
    // absolute nor abstract, or too long, leaves it off.
    static ServiceNotify fromEnvironment();
    // From the same values, given (tests).
    static ServiceNotify from(const char* aSocket, const char* aWatchdogUsec,
                              const char* aWatchdogPid);

    bool enabled() const { return bool(mSocket); }
    // The interval within which systemd expects WATCHDOG=1; zero when it watches nothing.
    std::chrono::microseconds watchdogInterval() const { return mWatchdog; }

    // Sends aState ("READY=1\nSTATUS=listening on ..."); false when off or the send
    // failed. Async-signal-safe: one sendto on a socket made beforehand.
    bool send(const char* aState) const noexcept;
    bool send(const std::string& aState) const noexcept { return send(aState.c_str()); }

private:
    Fd mSocket;
    sockaddr_un mAddress{};
    socklen_t mAddressSize = 0;
    std::chrono::microseconds mWatchdog{0};
};

} // namespace os

#endif
