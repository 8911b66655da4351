// Whether a motion command is fresh enough to execute, however late the network made it
// and whatever the sender's clock does. Three parts:
//
// - Lateness: measured against the connection's base delay (LateCommands). A command
//   later than the base by more than the connection's retransmission timeout (tcpi_rto,
//   the time our kernel waits before re-sending; the client's is alike) plus `allowed`
//   (--stale-after, 1 s) is stale: a command lost once and re-sent by TCP is not.
// - Outage: after a commander-silent stop, the link was dead for the stop time at least,
//   and what the client wrote meanwhile waits in its kernel. From the first message that
//   arrives after the stop (the link is back), for a catch-up of four of the
//   connection's round trips (tcpi_rtt; 1 s to 5 s), a moving command drives only when
//   its stamp proves it was written after the outage: it is on time against the base from
//   before, and the clock that stamped it ran as ours did since the last message before
//   the outage (not behind it, not ahead by more than the allowance). Everything else in
//   the catch-up is stale, whatever its stamp: stepped back, forward by days, or 0. A
//   catch-up that saw such stamps forgets the base at its end (the clock was stepped),
//   so that the next command drives.
// - Lasting change: a live link on which every stamped message was stale for kSettle
//   (2 s) has a new normal (a step of the sender's clock back by less than the gap
//   between its messages, a route with a longer delay): the base starts again from it.
//   An outage ends in a commander-silent stop and a catch-up instead, so the burst after
//   it cannot make a new normal.
//
// What it gives up: a fresh command during a catch-up from a client whose clock was
// stepped during the outage, or that does not stamp, is refused (at most the catch-up
// long); a burst after an outage shorter than the stop time (no stop, so no catch-up)
// that keeps arriving for longer than kSettle is executed from then on; a clock stepped
// back by less than the gap between two messages holds commands back for kSettle.
#ifndef TOVRIN_ROBOTSIDE_FRESHNESS_H
#define TOVRIN_ROBOTSIDE_FRESHNESS_H

#include "robotside/LateCommands.h"
#include "robotside/Link.h"

namespace robotside {

class Freshness
{
public:
    static constexpr double kSettle = 2.0;     // s of lasting lateness: a new normal
    static constexpr double kCatchUpRtts = 4;  // the catch-up in round trips, within:
    static constexpr double kMinCatchUp = 1.0; // s
    static constexpr double kMaxCatchUp = 5.0; // s

    explicit Freshness(double allowed = LateCommands::kAllowed);

    struct Verdict
    {
        double lateness = 0; // s beyond the base delay (0 unstamped)
        bool stale = false;  // a moving command is not to be executed
        bool outage = false; // stale because it came in an outage's catch-up
    };
    // Every message of the connection (commands and requests alike), stamped `stamp`
    // (the sender's clock, s; 0 or not finite: unstamped), arriving at `now` (ours,
    // steady, s), with the connection's transport figures now. Returns what a moving
    // command in its place is.
    Verdict arrived(double stamp, double now, const Transport& transport);
    // The same with the figures read only if the verdict depends on them.
    Verdict arrived(double stamp, double now, TransportReading& transport);
    // The commander-silent stop: what arrives from now on was written during the outage
    // until the catch-up proves otherwise.
    void silentStop();
    bool inOutage() const { return mOutage; }
    double allowed() const { return mAllowed; }

private:
    LateCommands mLate;
    double mAllowed;
    bool mOutage = false, mReturned = false, mSuspect = false;
    double mCatchUpUntil = 0;
    // The last stamped message outside a catch-up.
    bool mHaveLast = false;
    double mLastStamp = 0, mLastAt = 0;
    double mStaleSince = -1; // the first of an unbroken run of stale messages
};

} // namespace robotside

#endif
