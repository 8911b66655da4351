// Signs of life from a client, read off its TCP connection by the kernel's own counters
// (TCP_INFO): no traffic of our own, no timer. Two things count:
// - new bytes from the client (tcpi_bytes_received advancing);
// - an ACK from the client (tcpi_last_ack_recv falling back), except in an interval in
//   which the client re-sent old bytes: such a copy raises tcpi_data_segs_in, leaves
//   tcpi_bytes_received flat and resets tcpi_last_ack_recv although nothing of ours got
//   through. A client that retransmits a command into a dead return path would otherwise
//   look alive for as long as it retransmits.
// The client's own keepalive probes reset nothing; ours (os/LinkWatch.h: after 1 s idle,
// then every second) make a live idle client answer with an ACK.
#ifndef TOVRIN_ROBOTSIDE_LINK_H
#define TOVRIN_ROBOTSIDE_LINK_H

#include <cstdint>

namespace robotside {

// The figures of one TCP_INFO reading that the signs of life are judged by.
struct TcpCounters
{
    uint64_t bytesReceived = 0;  // tcpi_bytes_received: payload taken in, new bytes only
    uint32_t dataSegsIn = 0;     // tcpi_data_segs_in: segments with payload, copies too
    uint32_t lastDataRecvMs = 0; // tcpi_last_data_recv: ms since new payload came
    uint32_t lastAckRecvMs = 0;  // tcpi_last_ack_recv: ms since an ACK came
};

// Reads the counters of the connected TCP socket fd; false when the kernel cannot say
// (no TCP socket, a kernel without these fields).
bool readTcpCounters(int fd, TcpCounters& out);

// What the kernel measures of one connection's transport, s: its retransmission timeout
// (tcpi_rto) and smoothed round trip (tcpi_rtt); 0 when it cannot say.
struct Transport
{
    double rto = 0;
    double rtt = 0;
};
Transport readTransport(int fd);

// A connection's transport figures for the bytes of one read, taken from the kernel (one
// TCP_INFO) only when a rule first asks for them: a message whose verdict does not depend
// on them costs no reading.
class TransportReading
{
public:
    TransportReading() = default;
    // Figures given, never read (the rules' tests).
    explicit TransportReading(const Transport& given) : mTransport(given), mHave(true) {}
    // New bytes were read from fd: the figures are read again when next asked for.
    void renew(int fd)
    {
        mFd = fd;
        mHave = false;
    }
    const Transport& get()
    {
        if (!mHave) {
            mTransport = mFd >= 0 ? readTransport(mFd) : Transport{};
            mHave = true;
        }
        return mTransport;
    }

private:
    int mFd = -1;
    Transport mTransport{};
    bool mHave = false;
};

// The latest sign of life between two readings of one connection taken `elapsed` seconds
// apart: how many seconds before the second reading it came; negative when the interval
// held none. Pure: the rules' tests feed it numbers.
double signOfLifeAgo(const TcpCounters& before, const TcpCounters& after, double elapsed);

// One client connection as the rules watch it. Times are seconds on one steady clock of
// the caller's choice.
class Link
{
public:
    // While a silence of the limit could be complete within kWatchAhead, the counters are
    // read every kReadingPeriod, so that an interval with a re-sent copy, whose ACKs do not
    // count, stays short; before that, once (the limit's last kWatchAhead hold at least
    // one answer to our keepalive probes from a live idle client).
    static constexpr double kReadingPeriod = 0.25;
    static constexpr double kWatchAhead = 2.0;

    // A connection accepted at `now`: the accept is its first sign of life.
    explicit Link(double now = 0);

    // A reading taken at `now`.
    void observe(const TcpCounters& counters, double now);
    // Reads fd's counters at `now`. A socket whose counters cannot be read counts as alive
    // at every reading (no protection is better than a robot that never moves).
    void observe(int fd, double now);
    // New bytes were read from the connection at `now`: a sign of life without a reading.
    void heard(double now)
    {
        if (now > mLastSign)
            mLastSign = now;
    }

    double lastSignOfLife() const { return mLastSign; }
    double silentFor(double now) const { return now > mLastSign ? now - mLastSign : 0; }
    // When to read again for a rule of `limit` seconds of silence: no later than the
    // moment it would be complete, and within kReadingPeriod of the last reading from
    // kWatchAhead before it.
    double nextReading(double limit) const;

private:
    bool mHaveReading = false;
    TcpCounters mLast{};
    double mLastAt = 0;
    double mLastSign = 0;
};

} // namespace robotside

#endif
