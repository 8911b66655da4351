#include "serving/EventLog.h"

#include "os/ErrorText.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <time.h>

namespace serving {

void utcTime(char (&aOut)[32])
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    const size_t n = std::strftime(aOut, sizeof aOut, "%Y-%m-%dT%H:%M:%S", &t);
    const unsigned ms = unsigned(ts.tv_nsec / 1000000) % 1000u;
    aOut[n] = '.';
    aOut[n + 1] = char('0' + ms / 100);
    aOut[n + 2] = char('0' + ms / 10 % 10);
    aOut[n + 3] = char('0' + ms % 10);
    aOut[n + 4] = 'Z';
    aOut[n + 5] = '\0';
}

Line::Line(const char* aEvent, int aClient)
{
    utcTime(mTime);
    mText = aClient > 0 ? "{\"client\":" + std::to_string(aClient) + "," : "{";
    mText += "\"event\":\"";
    mText += aEvent; // the events' names need no escaping
    mText += '"';
}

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
    const auto res = std::to_chars(buf, buf + sizeof buf, aValue);
    mText.append(buf, res.ptr);
    return *this;
}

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

std::string Line::json() const
{
    return mText + ",\"time\":\"" + mTime + "\"}";
}

EventLog::~EventLog()
{
    if (mFile)
        std::fclose(mFile);
}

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
