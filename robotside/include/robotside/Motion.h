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

// A zero velocity command (CMD_VEL, state 1) for device `addr`, stamped `timestamp`.
std::vector<uint8_t> zeroVelocity(const protocol::DeviceAddress& addr, double timestamp);

} // namespace robotside

#endif
