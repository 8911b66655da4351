/*
 * Turns each kind of recorded event into its fixed lower-case text, returned as a string literal
 * that the caller must not free.
 */
#include "simulator/Record.h"

namespace sim {

const char* toText(Event event)
{
    // There is no default case, so compilers that check enum switches can warn when a new event
    // has no text.
    switch (event) {
    case Event::Connect:
        return "connect";
    case Event::Disconnect:
        return "disconnect";
    case Event::Message:
        return "message";
    case Event::Rejected:
        return "rejected";
    case Event::Sent:
        return "sent";
    case Event::Refused:
        return "refused";
    case Event::RobotStopped:
        return "robot stopped";
    case Event::StaleCommand:
        return "stale command";
    case Event::NotOpened:
        return "not opened";
    case Event::NotCommander:
        return "not the commander";
    case Event::Odometry:
        return "odometry set";
    case Event::Moved:
        return "moved";
    case Event::MoveRefused:
        return "move refused";
    case Event::Reset:
        return "reset";
    case Event::Paused:
        return "paused";
    case Event::Resumed:
        return "resumed";
    case Event::ControlError:
        return "control error";
    }
    // Reached only by a value that matches no case above.
    return "?";
}

} // namespace sim
