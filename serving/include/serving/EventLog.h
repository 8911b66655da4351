// The --log lines of both robot-side programs: one JSON object per event, flushed as
// written, each with the client it is about (none for an event about no client) first
// and the UTC time it was made last:
// {"client":1,"event":"disconnect","reason":"client closed","time":"2027-01-03T21:30:00.125Z"}.
#ifndef TOVRIN_SERVING_EVENTLOG_H
#define TOVRIN_SERVING_EVENTLOG_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <time.h>

namespace serving {

// One line being built. Doubles in their shortest round-trip form (null when not finite),
// strings escaped. Its time is taken when it is made; its text is made only by json(), so
// that a line nobody writes costs little. Keys are string literals (kept as pointers).
class Line
{
public:
    // aClient 0: an event about no client ({"event":"listening",...}).
    explicit Line(const char* aEvent, int aClient = 0);
    Line& number(const char* aKey, double aValue);
    Line& number(const char* aKey, uint32_t aValue);
    Line& text(const char* aKey, const std::string& aValue);
    // The line, closed with its time.
    std::string json() const;

private:
    struct Field
    {
        enum class Kind : uint8_t
        {
            Double,
            Unsigned,
            Text
        };
        const char* key = nullptr;
        Kind kind = Kind::Double;
        double real = 0;
        uint32_t whole = 0;
        std::string text;
    };
    Field& add(const char* aKey, Field::Kind aKind);
    static void format(std::string& aOut, const Field& aField);

    std::string mEvent;
    int mClient;
    timespec mTime{};
    // The fields in their order: those before the last kMaxFields already formatted.
    static constexpr size_t kMaxFields = 8;
    std::array<Field, kMaxFields> mFields{};
    size_t mCount = 0;
    std::string mFormatted;
};

// "2027-01-03T21:30:00.125Z": now, UTC, to the millisecond.
void utcTime(char (&aOut)[32]);

class EventLog
{
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Opens aPath for appending, created when it is not there; throws std::runtime_error
    // when it cannot be.
    void open(const std::string& aPath);
    // Opens the path again (after a rotation moved the file away); the old file stays in
    // use when the new one cannot be opened. False then, or without a path.
    bool reopen();
    bool isOpen() const { return mFile != nullptr; }
    // Writes one line (nothing while no file is open).
    void write(const std::string& aJson);
    void write(const Line& aLine)
    {
        if (mFile)
            write(aLine.json());
    }

private:
    std::string mPath;
    std::FILE* mFile = nullptr;
};

} // namespace serving

#endif
