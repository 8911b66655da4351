#include "robotside/Motion.h"

#include "protocol/xdr.h"

#include <algorithm>
#include <cmath>

namespace robotside {

using namespace protocol;

namespace {

bool isCommand(const Header& h)
{
    return h.interf == kPosition2dInterface && h.type == kCommand;
}

// The numbers of a motion command, in the order its layout carries them from the start of
// its body, eight bytes each; 0 when `decoded` holds no motion command.
template <typename Body, typename Number> size_t numbersOf(Body& decoded, Number** out)
{
    if (auto* v = std::get_if<Velocity>(&decoded)) {
        out[0] = &v->px, out[1] = &v->py, out[2] = &v->pa;
        return 3;
    }
    if (auto* g = std::get_if<PositionGoal>(&decoded)) {
        out[0] = &g->px, out[1] = &g->py, out[2] = &g->pa;
        out[3] = &g->vx, out[4] = &g->vy, out[5] = &g->va;
        return 6;
    }
    if (auto* c = std::get_if<CarCommand>(&decoded)) {
        out[0] = &c->velocity, out[1] = &c->angle;
        return 2;
    }
    if (auto* c = std::get_if<HeadingCommand>(&decoded)) {
        out[0] = &c->velocity, out[1] = &c->heading;
        return 2;
    }
    return 0;
}

constexpr size_t kMostNumbers = 6;

bool allFinite(const ClientBody& decoded)
{
    const double* n[kMostNumbers] = {};
    const size_t count = numbersOf(decoded, n);
    return std::all_of(n, n + count, [](const double* v) { return std::isfinite(*v); });
}

} // namespace

Motion motionOf(const Header& h, const ClientBody& decoded)
{
    if (!isCommand(h))
        return Motion::None;
    // A body that did not decode, or a number that is not finite, counts as motion.
    if (const auto* v = std::get_if<Velocity>(&decoded))
        return allFinite(decoded) && v->px == 0 && v->py == 0 && v->pa == 0 ? Motion::Zero
                                                                            : Motion::Moving;
    // Speed and steering angle: a stop only when both are zero (a differential base, as
    // Stage drives one, turns on the spot at its angle without speed).
    if (const auto* c = std::get_if<CarCommand>(&decoded))
        return c->velocity == 0 && c->angle == 0 ? Motion::Zero : Motion::Moving;
    // A goal pose moves the robot until it is there, a heading turns it; a command the
    // rules do not know is judged as motion.
    return Motion::Moving;
}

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

ClientBody decodeMotionBody(const Header& h, const uint8_t* body, std::string* error)
{
    if (!isCommand(h))
        return {};
    try {
        switch (h.subtype) {
        case kPosition2dCmdVel:
            return decodeVelocity(body, h.size);
        case kPosition2dCmdPos:
            return decodePositionGoal(body, h.size);
        case kPosition2dCmdCar:
            return decodeCarCommand(body, h.size);
        case kPosition2dCmdVelHead:
            return decodeHeadingCommand(body, h.size);
        default:
            return {};
        }
    } catch (const DecodeError& e) {
        *error = e.what();
    }
    return {};
}

MotionCommand decodeMotion(const Header& h, const uint8_t* body)
{
    MotionCommand c;
    const ClientBody decoded = decodeMotionBody(h, body, &c.error);
    c.motion = motionOf(h, decoded);
    if (!isCommand(h))
        return c;
    switch (h.subtype) {
    case kPosition2dCmdVel:
        c.kind = MotionCommand::Kind::Velocity;
        if (const auto* v = std::get_if<Velocity>(&decoded))
            c.velocity = *v;
        break;
    case kPosition2dCmdCar:
        c.kind = MotionCommand::Kind::Car;
        if (const auto* car = std::get_if<CarCommand>(&decoded))
            c.car = *car;
        break;
    case kPosition2dCmdPos:
        c.kind = MotionCommand::Kind::Goal;
        if (const auto* g = std::get_if<PositionGoal>(&decoded))
            c.goal = *g;
        break;
    default:
        break; // a heading, a command the rules do not know
    }
    return c;
}

namespace {

// Cuts v to [-limit, limit]; true when it changed.
bool cut(double& v, double limit)
{
    if (limit <= 0 || std::abs(v) <= limit)
        return false;
    v = std::copysign(limit, v);
    return true;
}

// A goal's speed limit v: the limit when it is none or beyond.
bool bound(double& v, double limit)
{
    if (limit <= 0 || (v != 0 && std::abs(v) <= limit))
        return false;
    v = v < 0 ? -limit : limit;
    return true;
}

// What the rules call each motion command; nullptr for a subtype they do not know.
const char* kindOf(uint32_t aSubtype)
{
    switch (aSubtype) {
    case kPosition2dCmdVel:
        return "velocity command";
    case kPosition2dCmdPos:
        return "position command";
    case kPosition2dCmdCar:
        return "car command";
    case kPosition2dCmdVelHead:
        return "heading command";
    default:
        return nullptr;
    }
}

} // namespace

MotionCheck checkMotion(const Header& h, ClientBody& decoded, const MotionLimits& limits,
                        std::string* why)
{
    if (!isCommand(h))
        return MotionCheck::Pass;
    const char* kind = kindOf(h.subtype);
    if (!kind) {
        *why = "position2d command of unknown subtype " + std::to_string(h.subtype);
        return MotionCheck::Refused;
    }
    double* n[kMostNumbers] = {};
    if (numbersOf(decoded, n) == 0) {
        *why = std::string(kind) + " that does not decode";
        return MotionCheck::Refused;
    }
    if (!allFinite(decoded)) {
        *why = std::string(kind) + " with a value that is not finite";
        return MotionCheck::Refused;
    }
    bool changed = false;
    if (auto* v = std::get_if<Velocity>(&decoded)) {
        const double speed = std::hypot(v->px, v->py);
        if (limits.maxSpeed > 0 && speed > limits.maxSpeed) {
            const double k = limits.maxSpeed / speed;
            v->px *= k;
            v->py *= k;
            changed = true;
        }
        changed = cut(v->pa, limits.maxTurn) || changed;
    } else if (auto* g = std::get_if<PositionGoal>(&decoded)) {
        changed = bound(g->vx, limits.maxSpeed);
        changed = bound(g->va, limits.maxTurn) || changed;
    } else {
        changed = cut(*n[0], limits.maxSpeed); // car-like, heading: the speed
    }
    return changed ? MotionCheck::Clamped : MotionCheck::Pass;
}

void encodeMotion(const ClientBody& decoded, uint8_t* body)
{
    const double* n[kMostNumbers] = {};
    const size_t count = numbersOf(decoded, n);
    for (size_t i = 0; i < count; ++i)
        putF64(body + 8 * i, *n[i]);
}

MotionCheck checkMotion(const Header& h, uint8_t* body, const MotionLimits& limits,
                        std::string* why)
{
    std::string error;
    ClientBody decoded = decodeMotionBody(h, body, &error);
    if (!error.empty()) {
        *why = error;
        return MotionCheck::Refused;
    }
    const MotionCheck c = checkMotion(h, decoded, limits, why);
    if (c == MotionCheck::Clamped)
        encodeMotion(decoded, body);
    return c;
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
