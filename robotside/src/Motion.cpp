#include "robotside/Motion.h"

#include "protocol/xdr.h"

#include <algorithm>
#include <cmath>

namespace robotside {

using namespace protocol;

namespace {

// position2d CMD_VEL_HEAD: a speed and a heading.
constexpr uint32_t kCmdVelHead = 4;

} // namespace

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

namespace {

// Cuts the double at p to [-limit, limit]; true when it changed.
bool cut(uint8_t* p, double limit)
{
    const double v = getF64(p);
    if (limit <= 0 || std::abs(v) <= limit)
        return false;
    putF64(p, std::copysign(limit, v));
    return true;
}

// A goal's speed limit at p: the limit when it is none or beyond.
bool bound(uint8_t* p, double limit)
{
    const double v = getF64(p);
    if (limit <= 0 || (v != 0 && std::abs(v) <= limit))
        return false;
    putF64(p, v < 0 ? -limit : limit);
    return true;
}

} // namespace

MotionCheck checkMotion(const Header& h, uint8_t* body, const MotionLimits& limits,
                        std::string* why)
{
    if (h.interf != kPosition2dInterface || h.type != kCommand)
        return MotionCheck::Pass;
    size_t size = 0;  // the body its kind has
    size_t count = 0; // its doubles, from the start
    const char* kind = "";
    switch (h.subtype) {
    case kPosition2dCmdVel:
        size = kVelocityBodySize, count = 3, kind = "velocity command";
        break;
    case kPosition2dCmdPos:
        size = 52, count = 6, kind = "position command";
        break;
    case kPosition2dCmdCar:
        size = 16, count = 2, kind = "car command";
        break;
    case kCmdVelHead:
        size = 16, count = 2, kind = "heading command";
        break;
    default:
        *why = "position2d command of unknown subtype " + std::to_string(h.subtype);
        return MotionCheck::Refused;
    }
    if (h.size != size) {
        *why = std::string(kind) + ": body of " + std::to_string(h.size) + " bytes, expected " +
               std::to_string(size);
        return MotionCheck::Refused;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(getF64(body + 8 * i))) {
            *why = std::string(kind) + " with a value that is not finite";
            return MotionCheck::Refused;
        }
    }
    bool changed = false;
    switch (h.subtype) {
    case kPosition2dCmdVel: {
        const double px = getF64(body), py = getF64(body + 8);
        const double speed = std::hypot(px, py);
        if (limits.maxSpeed > 0 && speed > limits.maxSpeed) {
            const double k = limits.maxSpeed / speed;
            putF64(body, px * k);
            putF64(body + 8, py * k);
            changed = true;
        }
        changed = cut(body + 16, limits.maxTurn) || changed;
        break;
    }
    case kPosition2dCmdPos:
        changed = bound(body + 24, limits.maxSpeed);
        changed = bound(body + 40, limits.maxTurn) || changed;
        break;
    default: // car-like, heading: the speed
        changed = cut(body, limits.maxSpeed);
        break;
    }
    return changed ? MotionCheck::Clamped : MotionCheck::Pass;
}

bool sameMove(const Header& zero, const Header& next, const uint8_t* nextBody,
              const std::vector<uint8_t>& lastMove)
{
    return !lastMove.empty() && next.interf == kPosition2dInterface && next.type == kCommand &&
           next.subtype == kPosition2dCmdVel && next.index == zero.index &&
           next.interf == zero.interf && next.host == zero.host && next.robot == zero.robot &&
           next.size == lastMove.size() && std::equal(lastMove.begin(), lastMove.end(), nextBody);
}

std::vector<uint8_t> zeroVelocity(const DeviceAddress& addr, double timestamp)
{
    std::vector<uint8_t> body;
    encode(body, Velocity{0, 0, 0, 1});
    return message(makeHeader(addr, kCommand, kPosition2dCmdVel, timestamp), body);
}

} // namespace robotside
