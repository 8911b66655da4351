#include "robotside/Freshness.h"

#include <algorithm>
#include <cmath>

namespace robotside {

Freshness::Freshness(double allowed) : mLate(LateCommands::kWindow, allowed), mAllowed(allowed) {}

void Freshness::silentStop()
{
    mOutage = true;
    mReturned = false;
    mSuspect = false;
    mStaleSince = -1;
}

Freshness::Verdict Freshness::arrived(double stamp, double now, const Transport& transport)
{
    TransportReading given(transport);
    return arrived(stamp, now, given);
}

Freshness::Verdict Freshness::arrived(double stamp, double now, TransportReading& transport)
{
    const bool stamped = stamp != 0 && std::isfinite(stamp);
    // The allowance is never below mAllowed: the kernel's figures are read only when a
    // lateness beyond that is to be judged.
    const auto allowance = [&] { return mAllowed + std::max(0.0, transport.get().rto); };
    const auto withinAllowance = [&](double lateness, double beyond = 0) {
        return lateness <= beyond + mAllowed || lateness <= beyond + allowance();
    };
    Verdict v;
    if (mOutage) {
        if (!mReturned) {
            mReturned = true;
            mCatchUpUntil =
                now + std::clamp(kCatchUpRtts * transport.get().rtt, kMinCatchUp, kMaxCatchUp);
        }
        if (now < mCatchUpUntil) {
            v.lateness = mLate.lateness(stamp, now);
            // The stamping clock kept running as ours did since the last message before.
            const bool sane = stamped && mHaveLast && stamp >= mLastStamp &&
                              withinAllowance(stamp - mLastStamp, now - mLastAt);
            if (sane && withinAllowance(v.lateness)) {
                mOutage = false; // written after the link came back
                mLate.arrived(stamp, now);
                mLastStamp = stamp;
                mLastAt = now;
                return v;
            }
            mSuspect = mSuspect || !sane;
            v.stale = true;
            v.outage = true;
            return v;
        }
        mOutage = false;
        if (mSuspect) // the clock was stepped meanwhile: its old base means nothing
            mLate.reset();
        mSuspect = false;
    }
    v.lateness = mLate.arrived(stamp, now);
    if (stamped) {
        mHaveLast = true;
        mLastStamp = stamp;
        mLastAt = now;
    }
    if (withinAllowance(v.lateness)) {
        mStaleSince = -1;
        return v;
    }
    if (mStaleSince < 0 || now < mStaleSince)
        mStaleSince = now;
    if (now - mStaleSince >= kSettle) {
        // Late all along on a live link: the clock or the path changed for good.
        mLate.reset();
        mLate.arrived(stamp, now);
        mStaleSince = -1;
        return v;
    }
    v.stale = true;
    return v;
}

} // namespace robotside
