// The server's record: what its clients sent, their connections, the robots' stops and
// the operator's actions, each entry with its event and reason.
#ifndef TOVRIN_SIMULATOR_RECORD_H
#define TOVRIN_SIMULATOR_RECORD_H

#include "serving/Reason.h"

#include <cstdint>
#include <string>

namespace sim {

// A client's message as the server decoded it: its header's address fields and, where
// the body has them, the decoded fields. The handlers act on it; the record keeps it.
struct ClientMessage
{
    uint32_t type = 0; // header fields (also of a "sent" entry)
    uint32_t interf = 0;
    uint32_t index = 0;
    uint32_t subtype = 0;
    // Velocity command (speeds); position command (goal pose); car command (px the
    // speed, pa the steering angle); set odometry (the pose).
    double px = 0, py = 0, pa = 0;
    double vx = 0, vy = 0, va = 0; // position command: the speeds to the goal
    // Velocity and position command, motor power, position mode.
    uint32_t state = 0;
    uint32_t mode = 0;                                // data mode request
    uint32_t devInterf = 0, devIndex = 0, access = 0; // device open/close
};

// What an entry of the server's record is about.
enum class Event
{
    Connect,
    Disconnect,
    Message,      // a client's message
    Rejected,     // bad input, or output not read: the connection closes
    Sent,         // a DATA message queued for a client (Options::logSent)
    Refused,      // a connection past the limit, closed at once; client 0
    RobotStopped, // the robot `index` stopped because its commander, `client`, went
    StaleCommand, // a motion command of `client` for robot `index` came too late: not executed
    NotOpened,    // a moving command of `client` for robot `index`, which it has not opened
    NotCommander, // a moving command of `client` for robot `index`, whose lease another holds
    Odometry,     // client `client` set robot `index`'s odometry to (x, y, yaw degrees)
    // The operator's actions, from the view or the control file.
    Moved,
    MoveRefused,
    Reset,
    Paused,
    Resumed,
    ControlError, // a control line not understood
};

// The event's name in the log: "connect", "robot stopped", "move refused".
const char* toText(Event event);

// Why a client went, a robot stopped or a connection was refused: the robot side's one
// set of reasons, with their words (serving::toText).
using serving::Reason;
using serving::toText;

// One entry of the server's record: what a client sent, its connect and disconnect, a
// robot's stop, the operator's actions; with Options::logSent also every DATA message the
// server sends to a client.
struct Received : ClientMessage
{
    int client = 0; // connection number, from 1 in order of accept
    Event event = Event::Message;
    // Why, for Event::Disconnect, RobotStopped and Refused.
    Reason reason = Reason::None;
    // The reason's figure (Reason::NoFirstMessage, ClientLimit); where a client connected
    // from for Event::Connect ("127.0.0.1:40000"); the whole reason for
    // Event::Rejected (what was wrong), MoveRefused (what is in the way) and ControlError
    // (what is wrong with the line).
    std::string detail{};
    double timestamp = 0; // for Event::Sent: the header's timestamp
    double lateness = 0;  // for Event::StaleCommand: s later than the connection's base delay
    // The operator's actions:
    std::string by{};             // "view" or "control"
    std::string body{};           // "robot 0", "obstacle 3"
    double x = 0, y = 0, yaw = 0; // where it was put: m, m, degrees
    bool hasYaw = false;          // a robot's placement carries its heading
    int line = 0;                 // the control file's line number
};

} // namespace sim

#endif
