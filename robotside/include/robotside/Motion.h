// What the rules need to know about a client's message to a position2d device: whether
// it is a motion command, and whether it asks for motion; and the zero velocity they
// give in its place.
#ifndef TOVRIN_ROBOTSIDE_MOTION_H
#define TOVRIN_ROBOTSIDE_MOTION_H

#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace robotside {

enum class Motion
{
    None,   // not a motion command
    Zero,   // a motion command that stops the device: always goes through
    Moving, // a motion command that moves it: subject to the rules
};

// Classifies a message with header h and its body as the program decoded it once
// (protocol::ClientBody: the guard's validator, tovrin-sim's session): every position2d
// command is a motion command. A velocity command (CMD_VEL) moves unless its three speeds
// are zero, a car-like one (CMD_CAR) unless its speed and angle are; a goal pose (CMD_POS), a
// speed with a heading (CMD_VEL_HEAD) and any other subtype move. A body that did not
// decode, or a speed that is not a finite number, counts as Moving (the program rejects
// it anyway): only a plain stop gets past the rules unjudged.
Motion motionOf(const protocol::Header& h, const protocol::ClientBody& decoded);
// The same for a reader with the bytes only: h's body of h.size bytes, decoded here.
Motion motionOf(const protocol::Header& h, const uint8_t* body);

// For a reader with the bytes only: a client's message to a position2d device decoded by
// the codec, its motion, and a velocity, goal pose or car command's numbers, or why its
// body is not that layout.
struct MotionCommand
{
    Motion motion = Motion::None;
    enum class Kind
    {
        Other,    // no layout the rules decode (CMD_VEL_HEAD, an unknown subtype)
        Velocity, // CMD_VEL: velocity
        Goal,     // CMD_POS: goal
        Car,      // CMD_CAR: car
    };
    Kind kind = Kind::Other;
    protocol::Velocity velocity{};
    protocol::PositionGoal goal{};
    protocol::CarCommand car{};
    std::string error; // not empty: the body is not its layout (the kind's numbers unset)
    // Whether every number it carries is finite.
    bool finite() const;
};

// Decodes h's body (h.size bytes at body) once; motion is motionOf(h, body).
MotionCommand decodeMotion(const protocol::Header& h, const uint8_t* body);
// The codec's decode of a position2d command's body (velocity, goal pose, car, heading);
// monostate for another message, or when the body is not its layout (*error says why).
protocol::ClientBody decodeMotionBody(const protocol::Header& h, const uint8_t* body,
                                      std::string* error);

// The bounds on motion (the programs' --max-speed and --max-turn); 0: none.
struct MotionLimits
{
    double maxSpeed = 0; // m/s, forward and sideways together
    double maxTurn = 0;  // rad/s
    bool any() const { return maxSpeed > 0 || maxTurn > 0; }
};

enum class MotionCheck
{
    Pass,    // as it came
    Clamped, // its speeds cut to the limits, in place
    Refused, // not to reach the robot: *why says what is wrong
};

// Checks a position2d command (h.type command) as the program decoded it, and clamps its
// decoded numbers to the limits in place. Every number of it must be finite, its body its
// kind's layout (velocity, goal pose, car-like, speed with a heading: decoded holds it); a
// subtype the rules do not know is refused. A velocity's forward and sideways speed are
// scaled together to at most maxSpeed, its turn rate cut to maxTurn; a goal's speed limits
// are set to the limits where they are none (0) or beyond; a car-like command's and a
// heading command's speed are cut (their angle is a steering angle, a heading: not a
// rate). Anything else is Pass.
MotionCheck checkMotion(const protocol::Header& h, protocol::ClientBody& decoded,
                        const MotionLimits& limits, std::string* why);
// Writes a motion command's numbers, as checkMotion left them, into its body of the same
// layout in place; the rest of the body (a state word) stays as it came.
void encodeMotion(const protocol::ClientBody& decoded, uint8_t* body);
// The same for a reader with the bytes only: h's body of h.size bytes, decoded, checked
// and clamped in place.
MotionCheck checkMotion(const protocol::Header& h, uint8_t* body, const MotionLimits& limits,
                        std::string* why);

// An auto-repeat's release and press: `zero` is a stop, and `next`, right behind it, a
// velocity command to the same device whose body (nextBody, next.size bytes) is
// `lastMove`, the last moving velocity body that device took.
bool sameMove(const protocol::Header& zero, const protocol::Header& next, const uint8_t* nextBody,
              const std::vector<uint8_t>& lastMove);

// A zero velocity command (CMD_VEL, state 1) for device `addr`, stamped `timestamp`.
std::vector<uint8_t> zeroVelocity(const protocol::DeviceAddress& addr, double timestamp);

} // namespace robotside

#endif
