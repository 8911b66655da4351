#include "robotside/LateCommands.h"

#include <algorithm>
#include <cmath>

namespace robotside {

LateCommands::LateCommands(double window, double allowed) : mWindow(window), mAllowed(allowed)
{
    mSlots.reserve(size_t(std::clamp(window / kSlot, 0.0, 3600.0)) + 2);
}

void LateCommands::expire(double now)
{
    // The newest slot stays even when it is older than the window: a base from a message
    // long ago still shows a burst after an outage as late, and clocks drift by far less.
    size_t old = 0;
    while (old + 1 < mSlots.size() && mSlots[old].start < now - mWindow)
        ++old;
    mSlots.erase(mSlots.begin(), mSlots.begin() + long(old));
}

bool LateCommands::base(double now, double* delay) const
{
    double least = 0;
    bool any = false;
    for (size_t i = 0; i < mSlots.size(); ++i) {
        if (mSlots[i].start < now - mWindow && i + 1 < mSlots.size())
            continue;
        least = any ? std::min(least, mSlots[i].least) : mSlots[i].least;
        any = true;
    }
    if (any && delay)
        *delay = least;
    return any;
}

double LateCommands::lateness(double stamp, double now) const
{
    if (stamp == 0 || !std::isfinite(stamp) || !std::isfinite(now))
        return 0;
    double least = 0;
    return base(now, &least) ? std::max(0.0, now - stamp - least) : 0.0;
}

void LateCommands::reset()
{
    mSlots.clear();
    mHaveStamp = false;
}

double LateCommands::arrived(double stamp, double now)
{
    if (stamp == 0 || !std::isfinite(stamp) || !std::isfinite(now))
        return 0;
    // TCP delivers in order, so the stamps of a running clock never go back: the
    // sender's clock was stepped back, and what was measured before means nothing now.
    if (mHaveStamp && stamp < mLastStamp)
        mSlots.clear();
    mHaveStamp = true;
    mLastStamp = stamp;
    expire(now);
    const double delay = now - stamp;
    double least = 0;
    const double lateness = base(now, &least) ? std::max(0.0, delay - least) : 0.0;
    if (mSlots.empty() || now >= mSlots.back().start + kSlot || now < mSlots.back().start)
        mSlots.push_back({now, delay});
    else
        mSlots.back().least = std::min(mSlots.back().least, delay);
    // A clock of ours that went back would leave slots "from the future": bounded anyway.
    if (mSlots.size() > size_t(mWindow / kSlot) + 2)
        mSlots.erase(mSlots.begin());
    return lateness;
}

} // namespace robotside
