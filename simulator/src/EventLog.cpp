#include "EventLog.h"

#include "os/ErrorText.h"
#include "protocol/messages.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace sim {

using namespace protocol;

namespace {

void addNumber(std::string& out, const char* key, double v)
{
    out += ",\"";
    out += key;
    out += "\":";
    if (!std::isfinite(v)) {
        out += "null"; // JSON has no NaN or infinity
        return;
    }
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void addNumber(std::string& out, const char* key, uint32_t v)
{
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
}

void addString(std::string& out, const char* key, const std::string& v)
{
    out += ",\"";
    out += key;
    out += "\":\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// {"client":1,"event":"connect", or for an entry about no client {"event":"reset"; the
// names need no escaping.
std::string opening(const Received& r, bool ofClient)
{
    std::string out = ofClient ? "{\"client\":" + std::to_string(r.client) + "," : "{";
    return out + "\"event\":\"" + toText(r.event) + '"';
}

void addAddress(std::string& out, const ClientMessage& m)
{
    addNumber(out, "type", m.type);
    addNumber(out, "interf", m.interf);
    addNumber(out, "index", m.index);
    addNumber(out, "subtype", m.subtype);
}

// The fields decoded from the body, for the messages that have them.
void addDecoded(std::string& out, const ClientMessage& m)
{
    if (m.type == kCommand && m.interf == kPosition2dInterface && m.subtype == kPosition2dCmdVel) {
        addNumber(out, "px", m.px);
        addNumber(out, "py", m.py);
        addNumber(out, "pa", m.pa);
        addNumber(out, "state", m.state);
    } else if (m.type == kRequest && m.interf == kPosition2dInterface &&
               m.subtype == kPosition2dReqMotorPower) {
        addNumber(out, "state", m.state);
    } else if (m.type == kRequest && m.interf == kPlayerInterface &&
               m.subtype == kPlayerReqDataMode) {
        addNumber(out, "mode", m.mode);
    } else if (m.type == kRequest && m.interf == kPlayerInterface && m.subtype == kPlayerReqDev) {
        addNumber(out, "dev_interf", m.devInterf);
        addNumber(out, "dev_index", m.devIndex);
        addNumber(out, "access", m.access);
    }
}

} // namespace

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
    case Reason::ClientLimit:
        return "limit of " + detail + " clients reached";
    }
    return detail;
}

std::string toJson(const Received& r)
{
    std::string out;
    switch (r.event) {
    case Event::Connect:
        out = opening(r, true);
        break;
    case Event::Disconnect:
    case Event::Rejected:
        out = opening(r, true);
        addString(out, "reason", toText(r.reason, r.detail));
        break;
    case Event::Message:
        out = opening(r, true);
        addAddress(out, r);
        addDecoded(out, r);
        break;
    case Event::Sent:
        out = opening(r, true);
        addAddress(out, r);
        addNumber(out, "timestamp", r.timestamp);
        break;
    case Event::RobotStopped: // about a robot, not a client
        out = opening(r, false);
        addNumber(out, "index", r.index);
        addString(out, "reason", toText(r.reason, r.detail));
        break;
    case Event::Refused: // a connection that never became a client
        out = opening(r, false);
        addString(out, "reason", toText(r.reason, r.detail));
        break;
    // The operator's actions name who acted.
    case Event::Moved:
    case Event::MoveRefused:
        out = opening(r, false);
        addString(out, "body", r.body);
        addNumber(out, "x", r.x);
        addNumber(out, "y", r.y);
        if (r.hasYaw)
            addNumber(out, "yaw", r.yaw);
        if (r.event == Event::MoveRefused)
            addString(out, "reason", r.detail);
        addString(out, "by", r.by);
        break;
    case Event::ControlError:
        out = opening(r, false);
        addNumber(out, "line", uint32_t(r.line));
        addString(out, "reason", r.detail);
        addString(out, "by", r.by);
        break;
    case Event::Reset:
    case Event::Paused:
    case Event::Resumed:
        out = opening(r, false);
        addString(out, "by", r.by);
        break;
    }
    return out + "}";
}

EventLog::~EventLog()
{
    if (mFile)
        std::fclose(mFile);
}

void EventLog::open(const std::string& path)
{
    mFile = std::fopen(path.c_str(), "w");
    if (!mFile)
        throw std::runtime_error("cannot create the log file " + path + ": " +
                                 os::errorText(errno));
}

void EventLog::write(const Received& r)
{
    writeLine(toJson(r));
}

void EventLog::writeListening(const std::string& aAddress)
{
    std::string out = "{\"event\":\"listening\"";
    addString(out, "address", aAddress);
    writeLine(out + "}");
}

void EventLog::writeLine(const std::string& aJson)
{
    if (!mFile)
        return;
    const std::string line = aJson + "\n";
    std::fwrite(line.data(), 1, line.size(), mFile);
    std::fflush(mFile);
}

} // namespace sim
