#include "simulator/Record.h"

namespace sim {

const char* toText(Event event)
{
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
    return "?";
}

std::string toText(Reason reason, const std::string& detail)
{
    switch (reason) {
    case Reason::None:
        return detail;
    case Reason::ClientClosed:
        return "client closed";
    case Reason::ClientReset:
        return "client reset";
    case Reason::ClientSilent:
        return "client silent";
    case Reason::Rejected:
        return "rejected";
    case Reason::CloseAfterFault:
        return "close-after fault";
    case Reason::ServerClosed:
        return "server closed";
    case Reason::ServerStopped:
        return "server stopped";
    case Reason::ConnectionError:
        return "connection error";
    case Reason::NoFirstMessage:
        return "no message within " + detail;
    case Reason::NotReading:
        return "not reading";
    case Reason::DeviceClosed:
        return "device closed";
    case Reason::CommanderSilent:
        return "commander silent";
    case Reason::StaleCommand:
        return "stale command";
    case Reason::ClientLimit:
        return "limit of " + detail + " clients reached";
    }
    return detail;
}

} // namespace sim
