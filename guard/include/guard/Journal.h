// The program's journal: standard error gets one line for each event of the log except
// the client messages (connects, disconnects, stops, stale commands, refused and rejected
// clients, failed servers), so that `journalctl -u tovrin-guard` tells what happened
// without --log. Rate-limited: a burst, then a steady rate; what is left out is counted
// on the next line that goes.
#ifndef TOVRIN_GUARD_JOURNAL_H
#define TOVRIN_GUARD_JOURNAL_H

#include <cstdio>
#include <string>

namespace guard {

class Journal
{
public:
    struct Rate
    {
        double burst = 50;     // lines at once
        double perSecond = 10; // and then this many a second
    };

    explicit Journal(std::FILE* aOut) : Journal(aOut, Rate()) {}
    Journal(std::FILE* aOut, Rate aRate) : mOut(aOut), mRate(aRate) {}

    // aJson: one log line ({"client":1,"event":"connect",...}); aNow: seconds of a
    // monotonic clock.
    void event(const std::string& aJson, double aNow);
    // Writes one line whatever the rate (the program's own words: listening, stopping).
    void say(const std::string& aText);

    // The event's name, "" when the line has none.
    static std::string eventOf(const std::string& aJson);

private:
    std::FILE* mOut;
    Rate mRate;
    double mTokens = -1; // -1: full, before the first line
    double mLast = 0;
    unsigned long mLeftOut = 0;
};

} // namespace guard

#endif
