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

} // namespace

std::string toJson(const Received& r)
{
    if (!r.by.empty()) { // the operator's, not a client's
        std::string out = "{";
        addString(out, "event", r.event);
        out.erase(1, 1); // addString's leading comma
        if (!r.body.empty()) {
            addString(out, "body", r.body);
            addNumber(out, "x", r.x);
            addNumber(out, "y", r.y);
            if (r.hasYaw)
                addNumber(out, "yaw", r.yaw);
        }
        if (r.event == "control error")
            addNumber(out, "line", uint32_t(r.line));
        if (!r.reason.empty())
            addString(out, "reason", r.reason);
        addString(out, "by", r.by);
        return out + "}";
    }
    if (r.event == "robot stopped") { // about a robot, not a client
        std::string out = "{\"event\":\"robot stopped\"";
        addNumber(out, "index", r.index);
        addString(out, "reason", r.reason);
        return out + "}";
    }
    if (r.event == "refused") { // a connection that never became a client
        std::string out = "{\"event\":\"refused\"";
        addString(out, "reason", r.reason);
        return out + "}";
    }
    std::string out = "{\"client\":" + std::to_string(r.client);
    addString(out, "event", r.event);
    if (r.event == "rejected" || r.event == "disconnect")
        addString(out, "reason", r.reason);
    const bool sent = r.event == "sent";
    if (r.event != "message" && !sent)
        return out + "}";
    addNumber(out, "type", r.type);
    addNumber(out, "interf", r.interf);
    addNumber(out, "index", r.index);
    addNumber(out, "subtype", r.subtype);
    if (sent) {
        addNumber(out, "timestamp", r.timestamp);
    } else if (r.type == kCommand && r.interf == kPosition2dInterface &&
               r.subtype == kPosition2dCmdVel) {
        addNumber(out, "px", r.px);
        addNumber(out, "py", r.py);
        addNumber(out, "pa", r.pa);
        addNumber(out, "state", r.state);
    } else if (r.type == kRequest && r.interf == kPosition2dInterface &&
               r.subtype == kPosition2dReqMotorPower) {
        addNumber(out, "state", r.state);
    } else if (r.type == kRequest && r.interf == kPlayerInterface &&
               r.subtype == kPlayerReqDataMode) {
        addNumber(out, "mode", r.mode);
    } else if (r.type == kRequest && r.interf == kPlayerInterface && r.subtype == kPlayerReqDev) {
        addNumber(out, "dev_interf", r.devInterf);
        addNumber(out, "dev_index", r.devIndex);
        addNumber(out, "access", r.access);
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
