// Late commands: a motion command that waited in the network (written during an outage,
// delivered in one burst when the link came back) is not executed.
//
// A connection's base delay is the smallest (arrival time - header timestamp) of its
// messages in the last window (60 s). Only differences count, so the sender's clock and
// ours need not agree. A motion command more than `allowed` (1 s) later than the base is
// stale: the device gets a zero velocity instead, or stays stopped. A zero command always
// goes through; a sender that stamps 0 gets no protection.
//
// A step of the sender's clock: forward, the delays shrink and the next message is the
// new base at once; backward, the stamps of a stream that TCP delivers in order go
// backwards, which no clock that keeps running does, and the window starts again from
// that message. A step back shorter than the gap between two messages cannot be told
// from lateness; it holds commands back until the window has forgotten the old base, no
// longer than the window.
#ifndef TOVRIN_ROBOTSIDE_LATECOMMANDS_H
#define TOVRIN_ROBOTSIDE_LATECOMMANDS_H

#include <cstddef>
#include <vector>

namespace robotside {

class LateCommands
{
public:
    static constexpr double kWindow = 60.0; // s
    static constexpr double kAllowed = 1.0; // s beyond the base delay
    // The window keeps the smallest delay per slot of this many seconds.
    static constexpr double kSlot = 1.0;

    explicit LateCommands(double window = kWindow, double allowed = kAllowed);

    // A message stamped `stamp` (the sender's clock, s; 0 or not finite: unstamped)
    // arrived at `now` (ours, steady, s). Every stamped message counts towards the base,
    // commands and requests alike. Returns how much later than the base delay it came
    // (s, never negative; 0 when unstamped or the first).
    double arrived(double stamp, double now);
    // True when a motion command that came this late is not to be executed.
    bool stale(double lateness) const { return lateness > mAllowed; }

    // How much later than the base delay a message stamped `stamp` arriving at `now`
    // would be, without counting it (0 when unstamped or there is no base).
    double lateness(double stamp, double now) const;
    // Forgets every delay: the next stamped message is the base.
    void reset();

    double allowed() const { return mAllowed; }
    // The base delay now (s); false when no stamped message came yet.
    bool base(double now, double* delay) const;

private:
    struct Slot
    {
        double start; // arrival time of its first message
        double least; // smallest delay in it
    };
    void expire(double now);

    double mWindow, mAllowed;
    std::vector<Slot> mSlots; // oldest first, at most window / slot + 1
    bool mHaveStamp = false;
    double mLastStamp = 0;
};

} // namespace robotside

#endif
