// What a client may send a Player server: each message's body checked against Player's
// own layout for its interface, type and subtype (the kit's player_interfaces.h), so that
// a server never receives a body its decoder or driver would read past. Checks the shape
// (sizes, counts, strings, enumerations) and the poses a server is asked to take; motion
// commands' numbers are the robot-side rules' to judge. The check is the decode: a valid
// body's fields come with the verdict (ClientCheck::body), read in the same pass.
#ifndef TOVRIN_PROTOCOL_VALIDATE_H
#define TOVRIN_PROTOCOL_VALIDATE_H

#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace protocol {

// Interfaces whose client messages the checks know, besides those of messages.h.
enum : uint32_t
{
    kSimulationInterface = 31,
};

struct ClientCheck
{
    enum Result
    {
        Valid,
        Invalid,          // a known interface, and the message is not one of its layouts
        UnknownInterface, // no layout known for this interface
    };
    Result result = Valid;
    std::string why; // for Invalid and UnknownInterface: what is wrong, in a few words
    // Valid: the body decoded, as the codec decodes its layout (messages.h): a motion
    // command, a device, driver info, data mode, rule or odometry request, a power, mode
    // or configuration request; monostate for the layouts without such fields. Otherwise
    // monostate.
    ClientBody body;
};

// Poses a client asks a server to take (a simulation object's, odometry): distances and
// angles beyond these are refused, and so is what is not a number.
constexpr double kMaxClientDistance = 1e6; // m
constexpr double kMaxClientAngle = 1e4;    // rad

// Longest string (a simulation object's or property's name) a client may send.
constexpr uint32_t kMaxClientName = 256;

// Checks and decodes one whole message from a client: aBody holds the aSize bytes the
// header announces. A command or request is Valid only when its subtype is one the
// interface defines and the body is exactly its layout; data, replies and synchs are never
// a client's to send.
ClientCheck checkClientMessage(const Header& aHeader, const uint8_t* aBody, size_t aSize);

// True for the interfaces checkClientMessage knows.
bool knownClientInterface(uint32_t aInterf);

} // namespace protocol

#endif
