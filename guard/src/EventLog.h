// The --log lines: one JSON object per event, flushed as written, and the same lines
// kept for Guard::events().
#ifndef TOVRIN_GUARD_EVENTLOG_H
#define TOVRIN_GUARD_EVENTLOG_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace guard {

// One line being built: {"client":1,"event":"disconnect","reason":"client closed"}.
// Doubles in their shortest round-trip form, strings escaped.
class Line
{
public:
    // aClient 0: an event about no client ({"event":"listening",...}).
    Line(const char* aEvent, int aClient = 0);
    Line& number(const char* aKey, double aValue);
    Line& number(const char* aKey, uint32_t aValue);
    Line& text(const char* aKey, const std::string& aValue);
    std::string json() const { return mText + "}"; }

private:
    void key(const char* aKey);
    std::string mText;
};

class EventLog
{
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Throws std::runtime_error when the file cannot be created.
    void open(const std::string& aPath);
    // Closes and opens the file again for appending (after a rotation); the error, if
    // any, is returned and the log is off until the next reopen.
    std::string reopen();
    // Writes one line (nothing while no file is open).
    void write(const std::string& aJson);

private:
    std::FILE* mFile = nullptr;
    std::string mPath;
};

} // namespace guard

#endif
