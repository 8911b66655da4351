// libFuzzer target: protocol::checkClientMessage, the guard's validator of client
// messages. Input: a 40-byte header, then the body (the header's size is set to what
// follows). It reads nothing beyond the body, and what it calls Valid the codec decodes,
// to what the check handed back decoded.
#include "protocol/messages.h"
#include "protocol/validate.h"

#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

using namespace protocol;

namespace {

// The codec's decode of the layouts the check hands back decoded.
ClientBody codecDecode(const Header& h, const uint8_t* b, size_t n)
{
    const bool command = h.type == kCommand;
    if (h.interf == kPlayerInterface) {
        switch (h.subtype) {
        case kPlayerReqDev:
            return decodeDeviceRequest(b, n);
        case kPlayerReqDriverInfo:
            return decodeDriverInfo(b, n);
        case kPlayerReqDataMode:
            return decodeDataMode(b, n);
        case kPlayerReqAddReplaceRule:
            return decodeReplaceRule(b, n);
        default:
            return {};
        }
    }
    if (h.interf != kPosition2dInterface)
        return {};
    switch (h.subtype) {
    case 1:
        return command ? ClientBody(decodeVelocity(b, n)) : ClientBody();
    case 2:
        return command ? ClientBody(decodePositionGoal(b, n)) : ClientBody(decodeMotorPower(b, n));
    case 3:
        return command ? ClientBody(decodeCarCommand(b, n)) : ClientBody();
    case 4:
        return command ? ClientBody(decodeHeadingCommand(b, n))
                       : ClientBody(decodePositionMode(b, n));
    case 5:
        return command ? ClientBody() : ClientBody(decodeOdometry(b, n));
    default:
        return {};
    }
}

// A decoded body as the codec encodes it again: equal bytes, equal fields.
std::vector<uint8_t> encoded(const ClientBody& aBody)
{
    std::vector<uint8_t> out;
    encode(out, aBody);
    return out;
}

} // namespace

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
    // What it decoded with the verdict is what the codec decodes of the same bytes.
    ClientBody codec;
    try {
        codec = codecDecode(h, body.data(), body.size());
    } catch (const DecodeError&) {
        std::abort(); // Valid, yet the codec does not take it
    }
    if (!std::holds_alternative<std::monostate>(codec) &&
        (codec.index() != c.body.index() || encoded(codec) != encoded(c.body)))
        std::abort();
    return 0;
}
