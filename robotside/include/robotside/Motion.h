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

// Classifies a message with header h and its body of h.size bytes: every position2d
// command is a motion command. A velocity command (CMD_VEL) moves unless its three speeds
// are zero, a car-like one (CMD_CAR) unless its speed and angle are; a goal pose (CMD_POS), a
// speed with a heading (CMD_VEL_HEAD) and any other subtype move. A body that does not
// decode, or a speed that is not a finite number, counts as Moving (the program rejects
// it anyway): only a plain stop gets past the rules unjudged.
Motion motionOf(const protocol::Header& h, const uint8_t* body);

// A client's message to a position2d device decoded once, for the rules (its motion) and
// for its reader's checks and log: a velocity, goal pose or car command's numbers with the
// codec's layouts, or why its body is not that layout.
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

// Checks a position2d command (h.type command) whose body of h.size bytes is `body`,
// and clamps it to the limits in place. Every number of it must be finite, its body the
// size of its kind (velocity, goal pose, car-like, speed with a heading); a subtype the
// rules do not know is refused. A velocity's forward and sideways speed are scaled
// together to at most maxSpeed, its turn rate cut to maxTurn; a goal's speed limits are
// set to the limits where they are none (0) or beyond; a car-like command's and a
// heading command's speed are cut (their angle is a steering angle, a heading: not a
// rate). Anything else is Pass.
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
