// Camera frames compressed on the robot's side, for a link too slow for raw ones: a raw
// RGB888 camera DATA body becomes the JPEG body tovrin-sim --jpeg sends, and `auto`
// decides per frame from the client connection's measured delivery rate.
#ifndef TOVRIN_ROBOTSIDE_CAMERAJPEG_H
#define TOVRIN_ROBOTSIDE_CAMERAJPEG_H

#include "robotside/Jpeg.h" // kDefaultJpegQuality

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace robotside {

enum class FrameStatus
{
    Compressed,        // out holds the compressed body
    AlreadyCompressed, // the frame is not raw
    UnsupportedFormat, // not 24-bit RGB888
    UnsupportedSize,   // a side of 0 or beyond what JPEG can describe
    Malformed,         // the body is no camera frame: lengths that disagree, too long
    EncoderFailed,     // libjpeg refused the pixels
    NotSmaller,        // as JPEG it takes as many bytes as raw or more (a tiny image)
};

// Short words for a log line: "compressed", "already compressed", ...
const char* statusName(FrameStatus status);

// Compresses the camera DATA body `body` (size bytes, the sender's: every length in it
// is checked against size) at quality 1 to 100 (clamped). On Compressed, out is replaced
// by the body of the same frame as JPEG, with its width, height, bpp, format and fdiv
// kept: the bytes tovrin-sim --jpeg sends for the same pixels at the same quality. On any
// other status out is left alone, the frame is to pass unchanged, and *why (when given)
// says what the frame was, for a log line.
FrameStatus compressCameraFrame(const uint8_t* body, size_t size, int quality,
                                std::vector<uint8_t>& out, std::string* why = nullptr);

// `auto` compresses a client's frames while its connection delivers less than this.
constexpr uint64_t kAutoJpegBelowBitsPerSecond = 5'000'000;

// The decision of `auto` for one frame, from the connection's delivery rate in bytes per
// second (TCP_INFO tcpi_delivery_rate): compress below 5 Mbit/s. A rate the kernel could
// not give (nullopt) or has not measured yet (0) counts as slow: a compressed frame
// costs a fast client only a lossy picture, a raw one on a slow link holds its
// operator's window for seconds.
bool autoCompresses(std::optional<uint64_t> deliveryBytesPerSecond);

// The kernel's latest delivery rate of a TCP socket, in bytes per second (0 before any
// data was acknowledged); nullopt for a socket that is not TCP or a kernel without it.
std::optional<uint64_t> deliveryRate(int fd);

} // namespace robotside

#endif
