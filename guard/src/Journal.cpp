/*
 * Writes events as lines to mOut through a bucket of tokens that refills with time, so a burst of
 * events costs a bounded number of lines. event() filters by name first, so what it drops there
 * uses no token; say() bypasses the bucket.
 */
#include "guard/Journal.h"

#include <algorithm>

namespace guard {

std::string Journal::eventOf(const std::string& aJson)
{
    static const std::string kKey = "\"event\":\"";
    const auto at = aJson.find(kKey);
    if (at == std::string::npos)
        return {};
    const auto begin = at + kKey.size();
    const auto end = aJson.find('"', begin); // the events' names need no escaping
    return end == std::string::npos ? std::string() : aJson.substr(begin, end - begin);
}

void Journal::event(const std::string& aJson, double aNow)
{
    const std::string name = eventOf(aJson);
    // Every client message is a log line; "listening" is said on standard output.
    if (name.empty() || name == "message" || name == "listening")
        return;
    // Below zero marks the first event, which finds the bucket full; later the count never drops
    // below zero. At 2 a second, 0.5 tokens become 1 after 0.25 s: one line, 0 left.
    if (mTokens < 0)
        mTokens = mRate.burst;
    else
        mTokens = std::min(mRate.burst, mTokens + std::max(0.0, aNow - mLast) * mRate.perSecond);
    mLast = aNow;
    if (mTokens < 1) {
        ++mLeftOut;
        return;
    }
    mTokens -= 1;
    if (mLeftOut > 0) {
        std::fprintf(mOut, "%lu journal lines left out (the --log has every event)\n", mLeftOut);
        mLeftOut = 0;
    }
    std::fprintf(mOut, "%s\n", aJson.c_str());
    std::fflush(mOut);
}

void Journal::say(const std::string& aText)
{
    std::fprintf(mOut, "%s\n", aText.c_str());
    std::fflush(mOut);
}

} // namespace guard
