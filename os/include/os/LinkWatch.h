// Dead-peer detection on a TCP connection, done by the kernel (no timer, no thread):
// keepalive probes on an idle link and a user timeout for what goes unacknowledged. Both
// ends of the Player link set it, each with its own figures.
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

// Sets aWatch on the connected TCP socket aFd. Options the kernel refuses are left as
// they were.
void watchLink(int aFd, const LinkWatch& aWatch);

} // namespace os

#endif
