#include "robotside/Link.h"

#include <linux/tcp.h> // struct tcp_info with tcpi_bytes_received and tcpi_data_segs_in
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace robotside {

namespace {

// tcpi_last_ack_recv counts in jiffies (4 ms at 250 Hz) and our clock is read beside the
// kernel's, not with it: an ACK counts as new only when it is clearly younger than the
// last one would be by now.
constexpr double kAckTolerance = 0.010; // s

} // namespace

bool readTcpCounters(int fd, TcpCounters& out)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
        return false;
    out.bytesReceived = info.tcpi_bytes_received;
    out.dataSegsIn = info.tcpi_data_segs_in;
    out.lastDataRecvMs = info.tcpi_last_data_recv;
    out.lastAckRecvMs = info.tcpi_last_ack_recv;
    return true;
}

Transport readTransport(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    Transport t;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_rttvar))
        return t;
    t.rto = info.tcpi_rto / 1e6;
    t.rtt = info.tcpi_rtt / 1e6;
    return t;
}

double signOfLifeAgo(const TcpCounters& before, const TcpCounters& after, double elapsed)
{
    elapsed = std::max(0.0, elapsed);
    // New bytes: the kernel says when the latest came. An ACK beside them may have come
    // on a copy of older bytes, so only the bytes count.
    if (after.bytesReceived > before.bytesReceived)
        return std::min(after.lastDataRecvMs / 1000.0, elapsed);
    // Payload without new bytes: a re-sent copy, whose ACK proves nothing.
    if (after.dataSegsIn != before.dataSegsIn)
        return -1;
    const double ack = after.lastAckRecvMs / 1000.0;
    if (ack + kAckTolerance < before.lastAckRecvMs / 1000.0 + elapsed)
        return std::min(ack, elapsed);
    return -1;
}

Link::Link(double now) : mLastAt(now), mLastSign(now) {}

void Link::observe(const TcpCounters& counters, double now)
{
    // The first reading compares with the connection's start, when every counter was zero.
    const double ago = signOfLifeAgo(mLast, counters, now - mLastAt);
    if (ago >= 0)
        mLastSign = std::max(mLastSign, now - ago);
    mLast = counters;
    mLastAt = now;
    mHaveReading = true;
}

void Link::observe(int fd, double now)
{
    TcpCounters c;
    if (readTcpCounters(fd, c)) {
        observe(c, now);
        return;
    }
    mLastSign = std::max(mLastSign, now);
    mLastAt = now;
}

double Link::nextReading(double limit) const
{
    const double due = mLastSign + limit;
    return std::max(std::min(mLastAt + kReadingPeriod, due), due - kWatchAhead);
}

} // namespace robotside
