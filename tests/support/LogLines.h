// The robot-side programs' log lines as the tests compare them: each line's time (its last
// field, UTC to the millisecond) checked and taken off, the port a client connected from
// written PORT. Header-only.
#ifndef TOVRIN_TESTS_LOGLINES_H
#define TOVRIN_TESTS_LOGLINES_H

#include <cctype>
#include <string>
#include <vector>

namespace loglines {

// The line without its time field; a line without a well-formed one comes back with
// " <no time>" appended, so that a comparison shows it.
inline std::string withoutTime(const std::string& aLine)
{
    // ,"time":"2027-01-03T21:30:00.125Z"}
    static const std::string kKey = ",\"time\":\"";
    static const std::string kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
    const size_t tail = kKey.size() + kShape.size() + 2;
    if (aLine.size() < tail + 1 || aLine.compare(aLine.size() - tail, kKey.size(), kKey) != 0 ||
        aLine.compare(aLine.size() - 2, 2, "\"}") != 0)
        return aLine + " <no time>";
    const size_t at = aLine.size() - tail + kKey.size();
    for (size_t i = 0; i < kShape.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(aLine[at + i]);
        if (kShape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kShape[i]))
            return aLine + " <no time>";
    }
    return aLine.substr(0, aLine.size() - tail) + "}";
}

// withoutTime(), and a "from" field's port as PORT: "from":"127.0.0.1:PORT".
inline std::string plain(const std::string& aLine)
{
    std::string line = withoutTime(aLine);
    const size_t from = line.find("\"from\":\"");
    if (from == std::string::npos)
        return line;
    const size_t close = line.find('"', from + 8);
    const size_t colon = line.rfind(':', close);
    if (close == std::string::npos || colon == std::string::npos || colon < from + 8)
        return line;
    return line.substr(0, colon + 1) + "PORT" + line.substr(close);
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
