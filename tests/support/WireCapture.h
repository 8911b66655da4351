// Reads the traffic captures of a real Player 3.1 server and client (wire/*.hex.txt)
// into messages, with their annotations, for use as test vectors.
#ifndef TOVRIN_TESTS_SUPPORT_WIRECAPTURE_H
#define TOVRIN_TESTS_SUPPORT_WIRECAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

struct CapturedMessage
{
    int number = 0;
    bool fromServer = false;
    bool banner = false;
    std::string annotation;            // the text after the timing on the '##' line
    std::vector<std::string> comments; // the '# ' lines that follow, without '# '
    std::vector<uint8_t> bytes;        // header and body (or the 32 banner bytes)

    // The comment line that starts with aPrefix (without it), or "" when there is none.
    std::string comment(const std::string& aPrefix) const;
};

// The directory of the captures, as configured at build time.
std::string captureDir();
// Every message of one capture file (e.g. "a-position2d-camera"), in order.
std::vector<CapturedMessage> loadCapture(const std::string& aName);
// The names of all captures, without directory and extension.
std::vector<std::string> captureNames();

} // namespace wire

#endif
