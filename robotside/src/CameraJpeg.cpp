/*
 * Re-encodes one raw camera body as JPEG and supplies the two halves of the `auto` decision. A
 * frame passes the cheap checks first (length, layout, compression, pixel format, sides) and only
 * then the encoder; each failed check leaves through refuse before out is touched. deliveryRate
 * asks the kernel about a socket and autoCompresses judges the figure, and it is the caller who
 * connects them to the compression.
 */
#include "robotside/CameraJpeg.h"

#include "protocol/messages.h"
#include "protocol/xdr.h"
#include "robotside/Jpeg.h"

#include <algorithm>
#include <cstddef>

#include <linux/tcp.h> // struct tcp_info with tcpi_delivery_rate
#include <netinet/in.h>
#include <sys/socket.h>

namespace robotside {

namespace {

// libjpeg's largest side (JPEG_MAX_DIMENSION), kept here so that the header need not be
// included.
constexpr uint32_t kMaxJpegSide = 65500;

std::string frameText(const protocol::CameraFrameView& f)
{
    return std::to_string(f.width) + "x" + std::to_string(f.height) + ", " + std::to_string(f.bpp) +
           " bits per pixel, format " + std::to_string(f.format) + ", compression " +
           std::to_string(f.compression);
}

// Returns the status it was given, so that each check can report and leave in one statement.
FrameStatus refuse(FrameStatus status, std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return status;
}

} // namespace

const char* statusName(FrameStatus status)
{
    switch (status) {
    case FrameStatus::Compressed:
        return "compressed";
    case FrameStatus::AlreadyCompressed:
        return "already compressed";
    case FrameStatus::UnsupportedFormat:
        return "unsupported pixel format";
    case FrameStatus::UnsupportedSize:
        return "unsupported size";
    case FrameStatus::Malformed:
        return "malformed frame";
    case FrameStatus::EncoderFailed:
        return "encoder failed";
    case FrameStatus::NotSmaller:
        return "not smaller as JPEG";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new status has no words.
    return "unknown";
}

FrameStatus compressCameraFrame(const uint8_t* body, size_t size, int quality,
                                std::vector<uint8_t>& out, std::string* why)
{
    using namespace protocol;
    if (size > kMaxBodySize)
        return refuse(FrameStatus::Malformed, why,
                      std::to_string(size) + " bytes, beyond the bound of a message");
    CameraFrameView f;
    try {
        // Checks every length against size, and a raw frame's pixels against its image.
        f = decodeCameraFrame(body, size);
    } catch (const DecodeError& e) {
        return refuse(FrameStatus::Malformed, why, e.what());
    }
    if (f.compression != kCameraCompressionRaw)
        return refuse(FrameStatus::AlreadyCompressed, why, frameText(f));
    if (f.format != kCameraFormatRgb888 || f.bpp != 24)
        return refuse(FrameStatus::UnsupportedFormat, why, frameText(f));
    // The upper bound also keeps the casts to int below in range.
    if (f.width == 0 || f.height == 0 || f.width > kMaxJpegSide || f.height > kMaxJpegSide)
        return refuse(FrameStatus::UnsupportedSize, why, frameText(f));

    // Encoded into a vector of its own, because out must stay as it was if the encoder fails or
    // gains nothing.
    std::vector<uint8_t> jpeg;
    if (!compressJpeg(f.image, int(f.width), int(f.height), std::clamp(quality, 1, 100), jpeg))
        return refuse(FrameStatus::EncoderFailed, why, frameText(f));
    if (jpeg.size() >= f.imageCount)
        return refuse(FrameStatus::NotSmaller, why,
                      frameText(f) + ": " + std::to_string(jpeg.size()) + " bytes as JPEG, " +
                          std::to_string(f.imageCount) + " raw");
    CameraFrameView c = f;
    c.compression = kCameraCompressionJpeg;
    // c only borrows jpeg's bytes, so jpeg must live until encode has copied them.
    c.image = jpeg.data();
    c.imageCount = uint32_t(jpeg.size());
    out.clear();
    // Eight four-byte words precede the image.
    out.reserve(32 + jpeg.size());
    encode(out, c);
    return FrameStatus::Compressed;
}

bool autoCompresses(std::optional<uint64_t> deliveryBytesPerSecond)
{
    const uint64_t rate = deliveryBytesPerSecond.value_or(0);
    // The threshold is in bits and the rate in bytes: 5,000,000 / 8 is 625,000, so 624,999
    // compresses and 625,000 does not.
    return rate < kAutoJpegBelowBitsPerSecond / 8;
}

std::optional<uint64_t> deliveryRate(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    // An older kernel fills in a shorter struct and reports its length in len. Without the length
    // test, the field's initial 0 would pass for a rate not measured yet.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate)
        return std::nullopt;
    return uint64_t(info.tcpi_delivery_rate);
}

} // namespace robotside
