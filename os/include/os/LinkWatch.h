// Dead-peer detection on a TCP connection, done by the kernel (no timer, no thread):
// keepalive probes on an idle link and a user timeout for what goes unacknowledged. Every
// end of a Player link the project makes (the client layer, tovrin-sim, tovrin-guard on
// both of its sides) takes its figures from here.
#ifndef TOVRIN_OS_LINKWATCH_H
#define TOVRIN_OS_LINKWATCH_H

namespace os {

struct LinkWatch
{
    int keepaliveIdleSeconds;     // the first probe after this long without traffic
    int keepaliveIntervalSeconds; // then one probe every this long
    int keepaliveProbes;          // unanswered probes that end the connection
    // Data or probes unacknowledged for this long end the connection with ETIMEDOUT
    // (with a user timeout the kernel counts the time, not the probes).
    unsigned userTimeoutMs;
    // The longest wait between retransmissions (Linux 6.15 and later; older kernels
    // refuse it and back off up to 12.8 s), so that a link that comes back carries what
    // waited at once.
    int maxRetransmitIntervalMs;
};

// The first keepalive probe after 1 s without traffic, then one every second: an idle
// peer that is alive answers every second, which the robot side counts as a sign of life.
constexpr int kKeepaliveIdleSeconds = 1;
constexpr int kKeepaliveIntervalSeconds = 1;
// Nothing acknowledged for this long ends the link (the robot side's "client silent").
constexpr unsigned kUserTimeoutMs = 20000;
// Retransmissions at least every 3 s, so that a link that comes back carries what waited
// within seconds. Not less: on a link with a round trip of 1.6 s (800 ms each way) the
// retransmission timeout is about 1.8 s, and a cap below it would resend every segment
// before its ACK could come back.
constexpr int kMaxRetransmitIntervalMs = 3000;

// The watch with these figures and a user timeout of aUserTimeoutMs (at least 1 s); the
// probe count only matches the timeout, which the kernel counts itself.
constexpr LinkWatch linkWatch(unsigned aUserTimeoutMs = kUserTimeoutMs)
{
    const unsigned timeout = aUserTimeoutMs < 1000 ? 1000 : aUserTimeoutMs;
    const int probes = int((timeout + 999) / 1000) / kKeepaliveIntervalSeconds;
    return {kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds, probes < 1 ? 1 : probes, timeout,
            kMaxRetransmitIntervalMs};
}

// The same with the user timeout given in seconds (0 to 3600 s), as the robot side's
// drop time is.
constexpr LinkWatch linkWatchSeconds(double aTimeoutSeconds)
{
    const double s = aTimeoutSeconds < 0 ? 0 : aTimeoutSeconds > 3600 ? 3600 : aTimeoutSeconds;
    return linkWatch(unsigned(s * 1000 + 0.5));
}

// Sets aWatch on the connected TCP socket aFd. Options the kernel refuses are left as
// they were.
void watchLink(int aFd, const LinkWatch& aWatch);

} // namespace os

#endif
