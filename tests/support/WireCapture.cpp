/*
 * Turns capture text into messages, line by line. A "## " line opens a message, and the comment
 * and hex lines after it go to the last one opened. Lines of no known form are skipped.
 */
#include "WireCapture.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wire {

std::string CapturedMessage::comment(const std::string& aPrefix) const
{
    // The first match wins, in file order.
    for (const std::string& c : comments)
        if (c.compare(0, aPrefix.size(), aPrefix) == 0)
            return c.substr(aPrefix.size());
    return {};
}

std::string captureDir()
{
    return TOVRIN_WIRE_DIR;
}

namespace {

bool isHexLine(const std::string& line)
{
    if (line.empty())
        return false;
    for (char ch : line)
        if (!(std::isxdigit(static_cast<unsigned char>(ch)) || ch == ' '))
            return false;
    return true;
}

// Each blank-separated token becomes one byte, so "0a ff" gives 10 and 255; a token that does not
// start as a hex number makes std::stoul throw.
void appendHex(const std::string& text, std::vector<uint8_t>& out)
{
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
}

} // namespace

std::vector<CapturedMessage> loadCapture(const std::string& aName)
{
    const std::string path = captureDir() + "/" + aName + ".hex.txt";
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot open capture " + path);
    std::vector<CapturedMessage> out;
    std::string line;
    while (std::getline(file, line)) {
        // Tested first, since these lines also match the "## " prefix below and would open a
        // message.
        if (line.rfind("## -- ", 0) == 0)
            continue; // TCP events
        if (line.rfind("## ", 0) == 0) {
            // For example "## 3 S->C 0.25 banner text" gives number 3, fromServer true and
            // annotation "banner text", which sets banner; the timing is read and dropped.
            std::istringstream in(line.substr(3));
            CapturedMessage m;
            std::string dir, when;
            in >> m.number >> dir >> when;
            m.fromServer = dir == "S->C";
            std::getline(in, m.annotation);
            if (!m.annotation.empty() && m.annotation[0] == ' ')
                m.annotation.erase(0, 1);
            m.banner = m.annotation.rfind("banner", 0) == 0;
            out.push_back(std::move(m));
            continue;
        }
        // Text ahead of the first message has nowhere to go, and back() on an empty vector is
        // undefined.
        if (out.empty())
            continue;
        if (line.rfind("# ", 0) == 0)
            out.back().comments.push_back(line.substr(2));
        else if (line.rfind("hdr ", 0) == 0 || line.rfind("body ", 0) == 0)
            appendHex(line.substr(line.find(' ')), out.back().bytes);
        else if (isHexLine(line))
            appendHex(line, out.back().bytes);
    }
    return out;
}

std::vector<std::string> captureNames()
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(captureDir().c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            const std::string ext = ".hex.txt";
            // The strict comparison leaves out a file named just ".hex.txt", whose capture name
            // would be empty.
            if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
                names.push_back(n.substr(0, n.size() - ext.size()));
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace wire
