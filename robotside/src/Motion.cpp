#include "robotside/Motion.h"

#include <cmath>

namespace robotside {

using namespace protocol;

Motion motionOf(const Header& h, const uint8_t* body)
{
    if (h.interf != kPosition2dInterface || h.type != kCommand || h.subtype != kPosition2dCmdVel)
        return Motion::None;
    Velocity v;
    try {
        v = decodeVelocity(body, h.size);
    } catch (const DecodeError&) {
        return Motion::Moving;
    }
    if (!std::isfinite(v.px) || !std::isfinite(v.py) || !std::isfinite(v.pa))
        return Motion::Moving;
    return v.px == 0 && v.py == 0 && v.pa == 0 ? Motion::Zero : Motion::Moving;
}

std::vector<uint8_t> zeroVelocity(const DeviceAddress& addr, double timestamp)
{
    std::vector<uint8_t> body;
    encode(body, Velocity{0, 0, 0, 1});
    return message(makeHeader(addr, kCommand, kPosition2dCmdVel, timestamp), body);
}

} // namespace robotside
