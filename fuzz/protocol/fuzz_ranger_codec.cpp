// libFuzzer target: a server's ranger and laser bodies through the codec's decoders, as
// the robot side reads them from any Player server. A body either throws DecodeError or
// decodes; what decodes encodes again to bytes that decode to the same encoding.
//
// Input: byte 0 picks the decoder, the rest is the body.
#include "protocol/messages.h"

#include <cstdlib>
#include <functional>

using namespace protocol;

namespace {

template <typename T> std::vector<uint8_t> encoded(const T& value)
{
    std::vector<uint8_t> out;
    encode(out, value);
    return out;
}

// decode, encode, decode again: the second encoding is the first.
template <typename T>
void roundTrip(const uint8_t* body, size_t size, T (*decode)(const uint8_t*, size_t))
{
    T first;
    try {
        first = decode(body, size);
    } catch (const DecodeError&) {
        return;
    }
    const std::vector<uint8_t> once = encoded(first);
    try {
        const std::vector<uint8_t> twice = encoded(decode(once.data(), once.size()));
        if (twice != once)
            std::abort();
    } catch (const DecodeError&) {
        std::abort(); // what the codec makes, it must read
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    switch (pick % 12) {
    case 0:
        roundTrip(data, size, decodeRangerValues);
        break;
    case 1:
        roundTrip(data, size, decodeRangerGeometry);
        break;
    case 2:
        roundTrip(data, size, decodeRangerConfig);
        break;
    case 3:
        roundTrip(data, size, decodeRangerValuesStamped);
        break;
    case 4:
        roundTrip(data, size, decodePowerState);
        break;
    case 5:
        roundTrip(data, size, decodeLaserScan);
        break;
    case 6:
        roundTrip(data, size, decodeLaserScanPose);
        break;
    case 7:
        roundTrip(data, size, decodeLaserScanAngle);
        break;
    case 8:
        roundTrip(data, size, decodeLaserGeometry);
        break;
    case 9:
        roundTrip(data, size, decodeLaserConfig);
        break;
    case 10:
        roundTrip(data, size, decodeLaserId);
        break;
    default:
        roundTrip(data, size, decodeLaserFilter);
        break;
    }
    return 0;
}
