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
    const bool position = m.interf == kPosition2dInterface;
    if (m.type == kCommand && position && m.subtype == kPosition2dCmdVel) {
        addNumber(out, "px", m.px);
        addNumber(out, "py", m.py);
        addNumber(out, "pa", m.pa);
        addNumber(out, "state", m.state);
    } else if (m.type == kCommand && position && m.subtype == kPosition2dCmdPos) {
        addNumber(out, "px", m.px);
        addNumber(out, "py", m.py);
        addNumber(out, "pa", m.pa);
        addNumber(out, "vx", m.vx);
        addNumber(out, "vy", m.vy);
        addNumber(out, "va", m.va);
        addNumber(out, "state", m.state);
    } else if (m.type == kCommand && position && m.subtype == kPosition2dCmdCar) {
        addNumber(out, "velocity", m.px);
        addNumber(out, "angle", m.pa);
    } else if (m.type == kRequest && position && m.subtype == kPosition2dReqSetOdom) {
        addNumber(out, "px", m.px);
        addNumber(out, "py", m.py);
        addNumber(out, "pa", m.pa);
    } else if (m.type == kRequest && position &&
               (m.subtype == kPosition2dReqMotorPower || m.subtype == kPosition2dReqPositionMode)) {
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
    case Event::NotOpened:
    case Event::NotCommander:
        out = opening(r, true);
        addNumber(out, "index", r.index);
        break;
    case Event::StaleCommand:
        out = opening(r, true);
        addNumber(out, "index", r.index);
        addNumber(out, "late", std::round(r.lateness * 1000) / 1000); // ms are plenty
        break;
    case Event::Odometry:
        out = opening(r, true);
        addNumber(out, "index", r.index);
        addNumber(out, "x", r.x);
        addNumber(out, "y", r.y);
        addNumber(out, "yaw", r.yaw);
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
    if (mFile) // every message of every client comes here: no line made for no log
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
