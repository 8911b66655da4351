/*
 * Builds one JSON object per event and appends it as a line to a log file. A Line collects typed
 * fields in a fixed array and turns them into text only when the array fills up or json() is
 * called; EventLog::write() then adds the newline and flushes. Without an open file, write() does
 * nothing.
 */
#include "serving/EventLog.h"

#include "os/ErrorText.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <time.h>

namespace serving {

namespace {

// Writes for example "2024-05-01T12:00:00.007Z": 19 characters from strftime, then the
// milliseconds by hand, 25 bytes with the terminator. Milliseconds are cut, not rounded: 7900000
// ns gives 007.
void utcTimeOf(const timespec& aTime, char (&aOut)[32])
{
    tm t{};
    gmtime_r(&aTime.tv_sec, &t);
    const size_t n = std::strftime(aOut, sizeof aOut, "%Y-%m-%dT%H:%M:%S", &t);
    const unsigned ms = unsigned(aTime.tv_nsec / 1000000) % 1000u;
    aOut[n] = '.';
    aOut[n + 1] = char('0' + ms / 100);
    aOut[n + 2] = char('0' + ms / 10 % 10);
    aOut[n + 3] = char('0' + ms % 10);
    aOut[n + 4] = 'Z';
    aOut[n + 5] = '\0';
}

} // namespace

void utcTime(char (&aOut)[32])
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    utcTimeOf(ts, aOut);
}

Line::Line(const char* aEvent, int aClient) : mEvent(aEvent), mClient(aClient)
{
    // The time is that of the event, taken here, however much later json() runs.
    clock_gettime(CLOCK_REALTIME, &mTime);
}

Line::Field& Line::add(const char* aKey, Field::Kind aKind)
{
    // A full array is turned into text and reused, so the number of fields has no limit and their
    // order is kept. The returned slot must be filled before the next add().
    if (mCount == kMaxFields) {
        for (const Field& f : mFields)
            format(mFormatted, f);
        mCount = 0;
    }
    Field& f = mFields[mCount++];
    f.key = aKey;
    f.kind = aKind;
    return f;
}

Line& Line::number(const char* aKey, double aValue)
{
    add(aKey, Field::Kind::Double).real = aValue;
    return *this;
}

Line& Line::number(const char* aKey, uint32_t aValue)
{
    add(aKey, Field::Kind::Unsigned).whole = aValue;
    return *this;
}

Line& Line::text(const char* aKey, const std::string& aValue)
{
    add(aKey, Field::Kind::Text).text = aValue;
    return *this;
}

// Starts with a comma, so something must already stand in the object; json() puts the event there.
// Keys are written without escaping.
void Line::format(std::string& aOut, const Field& aField)
{
    aOut += ",\"";
    aOut += aField.key;
    aOut += "\":";
    switch (aField.kind) {
    case Field::Kind::Double: {
        if (!std::isfinite(aField.real)) {
            aOut += "null"; // JSON has no NaN or infinity
            return;
        }
        char buf[32];
        // The shortest text that reads back as the same double, so 0.1 stays "0.1"; it fits the
        // buffer.
        const auto res = std::to_chars(buf, buf + sizeof buf, aField.real);
        aOut.append(buf, res.ptr);
        return;
    }
    case Field::Kind::Unsigned:
        aOut += std::to_string(aField.whole);
        return;
    case Field::Kind::Text:
        aOut += '"';
        for (unsigned char c : aField.text) {
            if (c == '"' || c == '\\') {
                aOut += '\\';
                aOut += char(c);
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                aOut += buf;
            } else {
                aOut += char(c);
            }
        }
        aOut += '"';
        return;
    }
}

std::string Line::json() const
{
    // A client number of 0 or less means no client, and the key is left out.
    std::string out = mClient > 0 ? "{\"client\":" + std::to_string(mClient) + "," : "{";
    out += "\"event\":\"";
    out += mEvent; // the events' names need no escaping
    out += '"';
    out += mFormatted;
    for (size_t i = 0; i < mCount; ++i)
        format(out, mFields[i]);
    char time[32];
    utcTimeOf(mTime, time);
    out += ",\"time\":\"";
    out += time;
    out += "\"}";
    return out;
}

EventLog::~EventLog()
{
    if (mFile)
        std::fclose(mFile);
}

// The new file is opened before the old one is closed, so a failure throws and leaves the current
// log in use.
void EventLog::open(const std::string& aPath)
{
    std::FILE* f = std::fopen(aPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot create the log file " + aPath + ": " +
                                 os::errorText(errno));
    if (mFile)
        std::fclose(mFile);
    mFile = f;
    mPath = aPath;
}

// Opens the same path again, so that after a rename the lines go to a new file under the old name.
// On failure the old file stays in use.
bool EventLog::reopen()
{
    if (mPath.empty())
        return false;
    std::FILE* f = std::fopen(mPath.c_str(), "a");
    if (!f)
        return false;
    if (mFile)
        std::fclose(mFile);
    mFile = f;
    return true;
}

void EventLog::write(const std::string& aJson)
{
    if (!mFile)
        return;
    const std::string line = aJson + "\n";
    std::fwrite(line.data(), 1, line.size(), mFile);
    std::fflush(mFile);
}

} // namespace serving
