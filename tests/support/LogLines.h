// The robot-side programs' log lines as the tests compare them: each line's time (its last
// field, UTC to the millisecond) checked and taken off, the port a client connected from
// written PORT. Header-only.
#ifndef TOVRIN_TESTS_LOGLINES_H
#define TOVRIN_TESTS_LOGLINES_H

#include <regex>
#include <string>
#include <vector>

namespace loglines {

// The line without its time field; a line without a well-formed one comes back with
// " <no time>" appended, so that a comparison shows it.
inline std::string withoutTime(const std::string& aLine)
{
    static const std::regex time(R"re(,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}$)re");
    std::smatch m;
    if (!std::regex_search(aLine, m, time))
        return aLine + " <no time>";
    return aLine.substr(0, size_t(m.position(0))) + "}";
}

// withoutTime(), and a "from" field's port as PORT: "from":"127.0.0.1:PORT".
inline std::string plain(const std::string& aLine)
{
    static const std::regex from(R"re(("from":"[^"]*:)\d+")re");
    return std::regex_replace(withoutTime(aLine), from, "$1PORT\"");
}

// The complete lines of aText, each plain().
inline std::vector<std::string> plainLines(const std::string& aText)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = aText.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(plain(aText.substr(at, nl - at)));
    return out;
}

} // namespace loglines

#endif
