/*
 * Turns one Received record into one log line. lineOf starts the line with the event and, when
 * there is one, the client, then a switch on the event adds the fields that belong to that kind.
 * Protocol messages get their address and, when received from a client, the values decoded from
 * the body. toJson is the same line as JSON text, so a new field needs adding only in lineOf or
 * its helpers.
 */
#include "EventLog.h"

#include "protocol/messages.h"

#include <cmath>

namespace sim {

using namespace protocol;

namespace {

// {"client":1,"event":"connect", or for an entry about no client {"event":"reset".
serving::Line opening(const Received& r, bool ofClient)
{
    // Client 0 stands for "no client" here, so real client numbers have to start at 1.
    return serving::Line(toText(r.event), ofClient ? r.client : 0);
}

// Shared by received and sent messages, so both name their device with the same keys.
void addAddress(serving::Line& out, const ClientMessage& m)
{
    out.number("type", m.type);
    out.number("interf", m.interf);
    out.number("index", m.index);
    out.number("subtype", m.subtype);
}

// The fields decoded from the body, for the messages that have them.
void addDecoded(serving::Line& out, const ClientMessage& m)
{
    // A subtype means something only together with its type and interface, so each branch below
    // tests all three. A message that matches no branch is logged with its address alone.
    const bool position = m.interf == kPosition2dInterface;
    if (m.type == kCommand && position && m.subtype == kPosition2dCmdVel) {
        out.number("px", m.px);
        out.number("py", m.py);
        out.number("pa", m.pa);
        out.number("state", m.state);
    } else if (m.type == kCommand && position && m.subtype == kPosition2dCmdPos) {
        out.number("px", m.px);
        out.number("py", m.py);
        out.number("pa", m.pa);
        out.number("vx", m.vx);
        out.number("vy", m.vy);
        out.number("va", m.va);
        out.number("state", m.state);
    } else if (m.type == kCommand && position && m.subtype == kPosition2dCmdCar) {
        // A car command has its speed in px and its steering angle in pa; the log gives them their
        // own names so they do not read as a pose.
        out.number("velocity", m.px);
        out.number("angle", m.pa);
    } else if (m.type == kRequest && position && m.subtype == kPosition2dReqSetOdom) {
        out.number("px", m.px);
        out.number("py", m.py);
        out.number("pa", m.pa);
    } else if (m.type == kRequest && position &&
               (m.subtype == kPosition2dReqMotorPower || m.subtype == kPosition2dReqPositionMode)) {
        out.number("state", m.state);
    } else if (m.type == kRequest &&
               ((m.interf == kRangerInterface &&
                 (m.subtype == kRangerReqPower || m.subtype == kRangerReqIntns)) ||
                (m.interf == kLaserInterface && m.subtype == kLaserReqPower))) {
        out.number("state", m.state);
    } else if (m.type == kRequest && m.interf == kPlayerInterface &&
               m.subtype == kPlayerReqDataMode) {
        out.number("mode", m.mode);
    } else if (m.type == kRequest && m.interf == kPlayerInterface && m.subtype == kPlayerReqDev) {
        out.number("dev_interf", m.devInterf);
        out.number("dev_index", m.devIndex);
        out.number("access", m.access);
    }
}

} // namespace

// The switch has no default: an event without a case would give a line holding just the opening,
// so a new Event needs its case here.
serving::Line lineOf(const Received& r)
{
    serving::Line out = opening(r, r.client > 0);
    switch (r.event) {
    case Event::Connect:
        out.text("from", r.detail);
        break;
    case Event::Disconnect:
    case Event::Rejected:
        out.text("reason", toText(r.reason, r.detail));
        break;
    case Event::Message:
        addAddress(out, r);
        // The record itself serves as the ClientMessage, so the decoded fields must be filled in
        // before it is logged.
        addDecoded(out, r);
        break;
    case Event::Sent:
        // Sent DATA gets its timestamp but no decoded body, since addDecoded knows only commands
        // and requests.
        addAddress(out, r);
        out.number("timestamp", r.timestamp);
        break;
    case Event::RobotStopped: // the robot, and the client whose command it ran
        out.number("index", r.index);
        out.text("reason", toText(r.reason, r.detail));
        break;
    case Event::NotOpened:
    case Event::NotCommander:
        out.number("index", r.index);
        break;
    case Event::StaleCommand:
        out.number("index", r.index);
        // Rounded to three decimals: 0.12345 becomes 123.45, then 123, and is logged as 0.123.
        out.number("late", std::round(r.lateness * 1000) / 1000); // ms are plenty
        break;
    case Event::Odometry:
        out.number("index", r.index);
        out.number("x", r.x);
        out.number("y", r.y);
        out.number("yaw", r.yaw);
        break;
    case Event::Refused: // a connection that never became a client
        out.text("reason", toText(r.reason, r.detail));
        break;
    // The operator's actions name who acted.
    case Event::Moved:
    case Event::MoveRefused:
        out.text("body", r.body);
        out.number("x", r.x);
        out.number("y", r.y);
        // Left out when no heading was given, because a yaw of 0 would read as a real heading.
        if (r.hasYaw)
            out.number("yaw", r.yaw);
        // Both events share the fields above; only a refused move has a reason, taken from detail
        // as plain text and not through toText.
        if (r.event == Event::MoveRefused)
            out.text("reason", r.detail);
        out.text("by", r.by);
        break;
    case Event::ControlError:
        out.number("line", uint32_t(r.line));
        out.text("reason", r.detail);
        out.text("by", r.by);
        break;
    case Event::Reset:
    case Event::Paused:
    case Event::Resumed:
        out.text("by", r.by);
        break;
    }
    return out;
}

std::string toJson(const Received& r)
{
    return lineOf(r).json();
}

} // namespace sim
