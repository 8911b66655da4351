// What the tests that are programs of their own (not gtest or QtTest) share: the exit
// status CTest takes for a skip, a check that prints and counts, and the clock's helpers.
#ifndef TOVRIN_TESTS_SUPPORT_CHECKS_H
#define TOVRIN_TESTS_SUPPORT_CHECKS_H

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace checks {

using Clock = std::chrono::steady_clock;

// The status of a test that cannot run here (SKIP_RETURN_CODE in its CMakeLists).
constexpr int kSkip = 77;

// The checks that failed so far.
inline int failures = 0;

// Prints "ok: what" or "FAILED: what", and counts a failure.
inline void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    failures += !ok;
}

// Seconds since t.
inline double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline void sleepFor(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace checks

#endif
