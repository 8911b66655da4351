// What the rules need to know about a client's message to a position2d device: whether
// it is a motion command, and whether it asks for motion; and the zero velocity they
// give in its place.
#ifndef TOVRIN_ROBOTSIDE_MOTION_H
#define TOVRIN_ROBOTSIDE_MOTION_H

#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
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

// A zero velocity command (CMD_VEL, state 1) for device `addr`, stamped `timestamp`.
std::vector<uint8_t> zeroVelocity(const protocol::DeviceAddress& addr, double timestamp);

} // namespace robotside

#endif
