// libFuzzer target: protocol::checkClientMessage, the guard's validator of client
// messages. Input: a 40-byte header, then the body (the header's size is set to what
// follows). It reads nothing beyond the body, and what it calls Valid the codec decodes.
#include "protocol/messages.h"
#include "protocol/validate.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize)
        return 0;
    std::vector<uint8_t> header(data, data + kHeaderSize);
    putU32(header.data() + 36, 0);
    Header h = decodeHeader(header.data());
    // The body in a buffer of its own size, so that ASan sees any read past it.
    const std::vector<uint8_t> body(data + kHeaderSize, data + size);
    h.size = uint32_t(body.size());
    const ClientCheck c = checkClientMessage(h, body.data(), body.size());
    if (c.result != ClientCheck::Valid) {
        if (c.why.empty())
            std::abort(); // every refusal says why
        return 0;
    }
    try {
        if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev)
            (void)decodeDeviceRequest(body.data(), body.size());
        if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDriverInfo)
            (void)decodeDriverInfo(body.data(), body.size());
        if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDataMode)
            (void)decodeDataMode(body.data(), body.size());
        if (h.interf == kPlayerInterface && h.subtype == kPlayerReqAddReplaceRule)
            (void)decodeReplaceRule(body.data(), body.size());
        if (h.interf == kPosition2dInterface && h.type == kCommand && h.subtype == 1)
            (void)decodeVelocity(body.data(), body.size());
        if (h.interf == kPosition2dInterface && h.type == kCommand && h.subtype == 2)
            (void)decodePositionGoal(body.data(), body.size());
        if (h.interf == kPosition2dInterface && h.type == kCommand && h.subtype == 3)
            (void)decodeCarCommand(body.data(), body.size());
        if (h.interf == kPosition2dInterface && h.type == kRequest && h.subtype == 2)
            (void)decodeMotorPower(body.data(), body.size());
        if (h.interf == kPosition2dInterface && h.type == kRequest && h.subtype == 4)
            (void)decodePositionMode(body.data(), body.size());
        if (h.interf == kPosition2dInterface && h.type == kRequest && h.subtype == 5)
            (void)decodeOdometry(body.data(), body.size());
    } catch (const DecodeError&) {
        std::abort(); // Valid, yet the codec does not take it
    }
    return 0;
}
