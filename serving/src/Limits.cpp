/*
 * Checks the three time limits one by one and then against each other, and returns the first
 * complaint, or an empty string if all hold.
 */
#include "serving/Limits.h"

#include <cstdio>

namespace serving {

namespace {

std::string range(double lo, double hi)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g to %g", lo, hi);
    return buf;
}

bool within(double v, double lo, double hi)
{
    return v >= lo && v <= hi; // false for NaN
}

} // namespace

std::string checkTimes(const Limits& l)
{
    if (!within(l.stopAfter, kMinStopAfter, kMaxStopAfter))
        return "--stop-after wants seconds from " + range(kMinStopAfter, kMaxStopAfter);
    if (!within(l.dropAfter, kMinDropAfter, kMaxDropAfter))
        return "--drop-after wants seconds from " + range(kMinDropAfter, kMaxDropAfter);
    if (!within(l.staleAfter, kMinStaleAfter, kMaxStaleAfter))
        return "--stale-after wants seconds from " + range(kMinStaleAfter, kMaxStaleAfter);
    // Equal times are refused too: the loop tests for the drop first, so a silent commander would
    // be dropped without the earlier stop.
    if (l.dropAfter <= l.stopAfter)
        return "--drop-after must be longer than --stop-after";
    return {};
}

} // namespace serving
