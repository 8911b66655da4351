// Plain loopback TCP for the stand-in servers and bare clients of the tests and the
// benchmarks: a listener on 127.0.0.1 at a port the kernel picks, accept, connect, and
// sending and receiving whole Player messages with a deadline on every wait.
#ifndef TOVRIN_TESTS_SUPPORT_LOOPBACK_H
#define TOVRIN_TESTS_SUPPORT_LOOPBACK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loopback {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 at an ephemeral port, stored in *aPort. Throws
// std::runtime_error("listen: <errno text>") when the socket cannot be set up.
int listenOnLoopback(uint16_t* aPort, int aBacklog = 1);

// The same on the IPv6 loopback address ::1.
int listenOnLoopback6(uint16_t* aPort, int aBacklog = 1);

// True when a socket can be bound to ::1, i.e. loopback has IPv6.
bool haveIpv6Loopback();

// A loopback port with nothing listening on it: bound once, never listened on, closed.
// 0 when no port could be had.
uint16_t unusedPort();

// A free port below the kernel's ephemeral range, for a server that must be told its port
// (the real Player server): no server started on port 0 and no client's source port can
// take it between the choice and the bind, as they can take one of unusedPort()'s. Free
// on every address, since such a server may listen on all of them. 0 when none is free.
uint16_t unusedFixedPort();

// One connection from aListen, close-on-exec and with TCP_NODELAY; -1 when accept fails.
int acceptConnection(int aListen);

// A close-on-exec socket connected to 127.0.0.1:aPort, or -1 (errno set) when refused.
int connectToLoopback(uint16_t aPort, bool aNoDelay = false);

// True once fd is ready for aEvents (POLLIN, POLLOUT) before aDeadline. With aStop the
// wait looks at the flag every 50 ms and gives up once it is set.
bool waitReady(int fd, short aEvents, Clock::time_point aDeadline,
               const std::atomic<bool>* aStop = nullptr);

// Sends every byte (no SIGPIPE); false, with errno from send(), when the peer is gone.
bool sendAll(int fd, const uint8_t* aData, size_t aSize);
bool sendAll(int fd, const std::vector<uint8_t>& aBytes);

enum class Receive
{
    Complete,
    TimedOut,  // the deadline passed, or the stop flag was set
    Closed,    // the peer closed (or recv failed) first
    Malformed, // a header the codec rejects (a size beyond its bound)
};

// Reads exactly aSize bytes into aOut before aDeadline.
Receive receiveExactly(int fd, uint8_t* aOut, size_t aSize, Clock::time_point aDeadline,
                       const std::atomic<bool>* aStop = nullptr);

// One whole Player message (header and the body its size names) into *aOut, replacing
// what was there. The body size is the codec's bounded one, so a claimed size is never
// allocated beyond kMaxBodySize; on anything but Complete *aOut holds what had arrived.
Receive receiveMessage(int fd, std::vector<uint8_t>* aOut, Clock::time_point aDeadline,
                       const std::atomic<bool>* aStop = nullptr);

} // namespace loopback

#endif
