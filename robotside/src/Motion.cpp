#include "robotside/Motion.h"

#include "protocol/xdr.h"

#include <cmath>

namespace robotside {

using namespace protocol;

Motion motionOf(const Header& h, const uint8_t* body)
{
    return decodeMotion(h, body).motion;
}

bool MotionCommand::finite() const
{
    using std::isfinite;
    switch (kind) {
    case Kind::Velocity:
        return isfinite(velocity.px) && isfinite(velocity.py) && isfinite(velocity.pa);
    case Kind::Goal:
        return isfinite(goal.px) && isfinite(goal.py) && isfinite(goal.pa) && isfinite(goal.vx) &&
               isfinite(goal.vy) && isfinite(goal.va);
    case Kind::Car:
        return isfinite(car.velocity) && isfinite(car.angle);
    case Kind::Other:
        break;
    }
    return true;
}

MotionCommand decodeMotion(const Header& h, const uint8_t* body)
{
    MotionCommand c;
    if (h.interf != kPosition2dInterface || h.type != kCommand)
        return c;
    // A body that does not decode, or a number that is not finite, counts as motion.
    c.motion = Motion::Moving;
    try {
        switch (h.subtype) {
        case kPosition2dCmdVel:
            c.kind = MotionCommand::Kind::Velocity;
            c.velocity = decodeVelocity(body, h.size);
            if (c.finite() && c.velocity.px == 0 && c.velocity.py == 0 && c.velocity.pa == 0)
                c.motion = Motion::Zero;
            break;
        case kPosition2dCmdCar:
            // Speed and steering angle: a stop only when both are zero (a differential
            // base, as Stage drives one, turns on the spot at its angle without speed).
            c.kind = MotionCommand::Kind::Car;
            if (h.size >= 16 && getF64(body) == 0 && getF64(body + 8) == 0)
                c.motion = Motion::Zero;
            c.car = decodeCarCommand(body, h.size);
            break;
        case kPosition2dCmdPos:
            // A goal pose moves the robot until it is there.
            c.kind = MotionCommand::Kind::Goal;
            c.goal = decodePositionGoal(body, h.size);
            break;
        default:
            break; // a heading turns it; a command the rules do not know is judged as motion
        }
    } catch (const DecodeError& e) {
        c.error = e.what();
    }
    return c;
}

std::vector<uint8_t> zeroVelocity(const DeviceAddress& addr, double timestamp)
{
    std::vector<uint8_t> body;
    encode(body, Velocity{0, 0, 0, 1});
    return message(makeHeader(addr, kCommand, kPosition2dCmdVel, timestamp), body);
}

} // namespace robotside
