#include "robotside/Motion.h"

#include "protocol/xdr.h"

#include <cmath>

namespace robotside {

using namespace protocol;

namespace {

// position2d CMD_VEL_HEAD: a speed and a heading.
constexpr uint32_t kCmdVelHead = 4;

} // namespace

Motion motionOf(const Header& h, const uint8_t* body)
{
    if (h.interf != kPosition2dInterface || h.type != kCommand)
        return Motion::None;
    if (h.subtype == kPosition2dCmdCar) {
        // Speed and steering angle: a stop only when both are zero (a differential base,
        // as Stage drives one, turns on the spot at its angle without speed).
        if (h.size < 16)
            return Motion::Moving;
        return getF64(body) == 0 && getF64(body + 8) == 0 ? Motion::Zero : Motion::Moving;
    }
    // A goal pose moves the robot until it is there; a heading turns it.
    if (h.subtype == kPosition2dCmdPos || h.subtype == kCmdVelHead)
        return Motion::Moving;
    if (h.subtype != kPosition2dCmdVel)
        return Motion::Moving; // a command the rules do not know: judged as motion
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
