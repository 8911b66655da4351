// The command line of the robot-side programs: how an option and its value are read, and
// the options both take (--bind, --port, --log, --stop-after, --drop-after, --stale-after,
// --shared-control, --max-speed, --max-turn).
#ifndef TOVRIN_SERVING_COMMANDLINE_H
#define TOVRIN_SERVING_COMMANDLINE_H

#include "serving/Limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace serving {

// Walks the arguments (without the program name); "--opt value" and "--opt=value" both
// work. The first thing not understood stops the walk.
class Arguments
{
public:
    explicit Arguments(const std::vector<std::string>& args) : mArgs(args) {}

    // To the next option; false at the end or once an error is set.
    bool next();
    const std::string& name() const { return mName; }
    // The argument as it was given ("--port=x").
    const std::string& argument() const { return mArgs[mAt]; }
    // The option's value (after '=' or the next argument); false, with the error set,
    // when there is none.
    bool value(std::string* out);
    // An option without a value; false, with the error set, when one was given.
    bool flag();
    // Reads the value as seconds from lo to hi into *out.
    void seconds(double lo, double hi, double* out);
    void fail(const std::string& why);
    const std::string& error() const { return mError; }

private:
    const std::vector<std::string>& mArgs;
    size_t mAt = 0;
    bool mStarted = false;
    std::string mName, mInline;
    bool mHasInline = false;
    std::string mError;
};

// Where the shared options go.
struct CommonOptions
{
    std::string* bindAddress;
    uint16_t* port;
    std::string* logPath;
    Limits* limits;
};

// Reads the current option when it is one of the shared ones; false when it is not.
bool readCommonOption(Arguments& a, const CommonOptions& o);

// The usage lines of the shared options, each option's default as given.
std::string commonUsage(uint16_t defaultPort);

// A finite decimal number ("1.5", "-2", "1e-3"), nothing else; in any locale.
bool parseNumber(const std::string& word, double* value);
// An integer from lo to hi: decimal digits with an optional '-', nothing else.
bool parseInteger(const std::string& word, long lo, long hi, long* value);

} // namespace serving

#endif
