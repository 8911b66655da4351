// Words the robot-side programs share in their logs and messages.
#ifndef TOVRIN_ROBOTSIDE_WORDS_H
#define TOVRIN_ROBOTSIDE_WORDS_H

#include <cstdio>
#include <string>

namespace robotside {

// A time as the logs write it: "10 s", "0.25 s".
inline std::string secondsText(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

} // namespace robotside

#endif
