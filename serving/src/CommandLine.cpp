/*
 * Steps through the argument words and turns the common options into settings. Each round begins
 * with next(), which splits a word into name and inline value; then value() or seconds() fetches
 * what the option needs, or flag() refuses a value. Nothing throws: the first error is kept and
 * makes next() return false, so a loop over next() ends both at the last word and at a bad option,
 * and the stored error tells the two apart.
 */
#include "serving/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace serving {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxSpeedLimit = 100;  // m/s
constexpr double kMaxTurnLimit = 36000; // degrees a second

} // namespace

// Accepts the word only if all of it is one finite number: "1.5" passes, "1.5s", " 1" and the
// empty word do not. from_chars also reads "inf" and "nan", hence the isfinite test. *value is
// untouched on failure, and the locale's decimal sign plays no part.
bool parseNumber(const std::string& word, double* value)
{
    const char* begin = word.data();
    const char* end = begin + word.size();
    double v = 0;
    const auto res = std::from_chars(begin, end, v, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != end || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Both bounds are inclusive. A number too large for long is refused through res.ec rather than
// wrapped, and *value keeps its old content on failure.
bool parseInteger(const std::string& word, long lo, long hi, long* value)
{
    const char* begin = word.data();
    const char* end = begin + word.size();
    long v = 0;
    const auto res = std::from_chars(begin, end, v);
    if (res.ec != std::errc() || res.ptr != end || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

bool Arguments::next()
{
    if (!mError.empty())
        return false;
    // The first call stays on the starting index; later ones move on from the last word used,
    // which is the value if value() took one.
    if (mStarted)
        ++mAt;
    mStarted = true;
    if (mAt >= mArgs.size())
        return false;
    mName = mArgs[mAt];
    mHasInline = false;
    mInline.clear();
    const auto eq = mName.find('=');
    // Only words starting with "--" are split, at the first '=': "--log=a=b" gives the name
    // "--log" and the value "a=b". "--log=" has an inline value too, an empty one, so the flag and
    // not the text tells whether there is one.
    if (mName.rfind("--", 0) == 0 && eq != std::string::npos) {
        mInline = mName.substr(eq + 1);
        mName = mName.substr(0, eq);
        mHasInline = true;
    }
    return true;
}

// Takes the inline value or else uses up the next word, so call it once per option. That word is
// taken as it stands, even with a leading dash, so a negative number gets as far as the range
// check.
bool Arguments::value(std::string* out)
{
    if (mHasInline) {
        *out = mInline;
        return true;
    }
    if (mAt + 1 >= mArgs.size()) {
        fail("option " + mName + " needs a value");
        return false;
    }
    *out = mArgs[++mAt];
    return true;
}

bool Arguments::flag()
{
    if (mHasInline) {
        fail("option " + mName + " takes no value");
        return false;
    }
    return true;
}

void Arguments::seconds(double lo, double hi, double* out)
{
    std::string v;
    double s = 0;
    if (!value(&v))
        return;
    if (!parseNumber(v, &s) || s < lo || s > hi) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", lo, hi);
        fail(mName + " wants seconds from " + range + ", not '" + v + "'");
        return;
    }
    *out = s;
}

// Keeps the first error only; later ones are often just its consequences.
void Arguments::fail(const std::string& why)
{
    if (mError.empty())
        mError = why;
}

// Returns whether the name is one of these options, not whether its value was good: a bad value
// still returns true and is reported through a.fail(). False leaves the word to the caller.
bool readCommonOption(Arguments& a, const CommonOptions& o)
{
    const std::string& name = a.name();
    std::string v;
    long n = 0;
    if (name == "--bind") {
        if (a.value(&v))
            *o.bindAddress = v;
    } else if (name == "--port") {
        // n stays 0 when the word is missing or refused, so the port is then set to 0 along with
        // the recorded error.
        if (a.value(&v) && !parseInteger(v, 0, 65535, &n))
            a.fail("--port wants a port number from 0 to 65535, not '" + v + "'");
        *o.port = uint16_t(n);
    } else if (name == "--log") {
        if (a.value(&v))
            *o.logPath = v;
    } else if (name == "--stop-after") {
        a.seconds(kMinStopAfter, kMaxStopAfter, &o.limits->stopAfter);
    } else if (name == "--drop-after") {
        a.seconds(kMinDropAfter, kMaxDropAfter, &o.limits->dropAfter);
    } else if (name == "--stale-after") {
        a.seconds(kMinStaleAfter, kMaxStaleAfter, &o.limits->staleAfter);
    } else if (name == "--shared-control") {
        if (a.flag())
            o.limits->sharedControl = true;
    } else if (name == "--max-speed") {
        double s = 0;
        if (a.value(&v) && !(parseNumber(v, &s) && s > 0 && s <= kMaxSpeedLimit))
            a.fail("--max-speed wants metres a second above 0 up to 100, not '" + v + "'");
        o.limits->maxSpeed = s;
    } else if (name == "--max-turn") {
        double degrees = 0;
        if (a.value(&v) && !(parseNumber(v, &degrees) && degrees > 0 && degrees <= kMaxTurnLimit))
            a.fail("--max-turn wants degrees a second above 0 up to 36000, not '" + v + "'");
        // Given in degrees, kept in radians a second: 180 becomes about 3.1416.
        o.limits->maxTurn = degrees * kPi / 180;
    } else {
        return false;
    }
    return true;
}

// Only the port is filled in. The ranges and defaults are plain text and must be changed together
// with the limits they describe.
std::string commonUsage(uint16_t defaultPort)
{
    const std::string port = std::to_string(defaultPort);
    return R"(  --bind ADDR            address to listen on, IPv4 or IPv6 (::1, ::) or a name
                         (default 127.0.0.1)
  --port N               TCP port to listen on (default )" +
           port + R"(; 0 picks a free one)
  --log FILE             append one JSON line per client message and event
  --stop-after SECONDS   stop the robots of a commander silent this long
                         (0.1 to 3600, default 3)
  --drop-after SECONDS   drop a client silent this long, longer than
                         --stop-after (1 to 3600, default 20)
  --stale-after SECONDS  a motion command later than its link's usual delay by
                         more than this and one retransmission timeout of its
                         connection is not executed (0.1 to 3600, default 1)
  --shared-control       no lease: the last client to command a device commands
                         it (default: the first client to drive it holds it until
                         it goes, closes it or falls silent; others may only stop
                         it)
  --max-speed M/S        cut every motion command's speed to this (default: off)
  --max-turn DEG/S       cut every motion command's turn rate to this (default:
                         off)
)";
}

} // namespace serving
