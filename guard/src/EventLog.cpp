/*
 * Builds one-line JSON objects and appends them to a log file. A Line keeps its text without the
 * closing brace, which json() adds to a copy, so fields can be chained on; EventLog then writes
 * the finished text.
 */
#include "EventLog.h"

#include "os/ErrorText.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace guard {

Line::Line(const char* aEvent, int aClient)
{
    mText = aClient > 0 ? "{\"client\":" + std::to_string(aClient) + "," : "{";
    mText += "\"event\":\"";
    mText += aEvent; // the events' names need no escaping
    mText += '"';
}

// The leading comma is always right, as the constructor has already written the event. Keys go in
// unescaped.
void Line::key(const char* aKey)
{
    mText += ",\"";
    mText += aKey;
    mText += "\":";
}

Line& Line::number(const char* aKey, double aValue)
{
    key(aKey);
    if (!std::isfinite(aValue)) {
        mText += "null"; // JSON has no NaN or infinity
        return *this;
    }
    char buf[32];
    // The shortest form of a double takes at most 24 characters, so 32 suffice; to_chars() adds no
    // terminator, hence the end pointer.
    const auto res = std::to_chars(buf, buf + sizeof buf, aValue);
    mText.append(buf, res.ptr);
    return *this;
}

// A plain int fits both overloads equally and will not compile: cast it.
Line& Line::number(const char* aKey, uint32_t aValue)
{
    key(aKey);
    mText += std::to_string(aValue);
    return *this;
}

Line& Line::text(const char* aKey, const std::string& aValue)
{
    key(aKey);
    mText += '"';
    // Unsigned, or UTF-8 bytes from 0x80 could count as negative and be escaped as control
    // characters.
    for (unsigned char c : aValue) {
        if (c == '"' || c == '\\') {
            mText += '\\';
            mText += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            mText += buf;
        } else {
            mText += char(c);
        }
    }
    mText += '"';
    return *this;
}

EventLog::~EventLog()
{
    if (mFile)
        std::fclose(mFile);
}

void EventLog::open(const std::string& aPath)
{
    mFile = std::fopen(aPath.c_str(), "w");
    if (!mFile)
        throw std::runtime_error("cannot create the log file " + aPath + ": " +
                                 os::errorText(errno));
    // Kept only after success: reopen() does nothing without it.
    mPath = aPath;
}

std::string EventLog::reopen()
{
    if (mPath.empty())
        return {};
    if (mFile)
        std::fclose(mFile);
    // Appending keeps existing lines if the file was not moved.
    mFile = std::fopen(mPath.c_str(), "a");
    return mFile ? std::string()
                 : "cannot open the log file " + mPath + ": " + os::errorText(errno);
}

void EventLog::write(const std::string& aJson)
{
    if (!mFile)
        return;
    const std::string line = aJson + "\n";
    std::fwrite(line.data(), 1, line.size(), mFile);
    std::fflush(mFile);
}

} // namespace guard
