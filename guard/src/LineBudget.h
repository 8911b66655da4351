// The log lines messages may cost: a bucket of lines that refills with time, so that a
// flood of messages grows the log by a bounded amount however many it sends. Each client
// has one, and all clients together one more. Events (connect, robot stopped,
// disconnect...) do not draw on them.
#ifndef TOVRIN_GUARD_SRC_LINEBUDGET_H
#define TOVRIN_GUARD_SRC_LINEBUDGET_H

#include <algorithm>
#include <cstdint>

namespace guard {

class LineBudget
{
public:
    static constexpr double kBurst = 100;    // lines at once, for one client
    static constexpr double kPerSecond = 20; // lines a second beyond, for one client

    explicit LineBudget(double aBurst = kBurst, double aPerSecond = kPerSecond)
        : mBurst(aBurst), mPerSecond(aPerSecond), mTokens(aBurst)
    {
    }

    // True when one more line may be written at aNow; counts the line otherwise.
    bool take(double aNow)
    {
        if (mLast > 0)
            mTokens = std::min(mBurst, mTokens + (aNow - mLast) * mPerSecond);
        mLast = aNow;
        if (mTokens >= 1) {
            mTokens -= 1;
            return true;
        }
        ++mSkipped;
        return false;
    }
    // The lines left out since the last call, and the count restarted.
    uint32_t skipped()
    {
        const uint32_t n = mSkipped;
        mSkipped = 0;
        return n;
    }
    void start(double aNow) { mLast = aNow; }

private:
    double mBurst, mPerSecond;
    double mTokens;
    double mLast = 0;
    uint32_t mSkipped = 0;
};

} // namespace guard

#endif
