// tovrin-sim's --log lines: one JSON object per entry of the server's record, written by
// the serving loop's event log (serving/EventLog.h: the client first, the time last).
#ifndef TOVRIN_SIMULATOR_EVENTLOG_H
#define TOVRIN_SIMULATOR_EVENTLOG_H

#include "serving/EventLog.h"
#include "simulator/Record.h"

#include <string>

namespace sim {

// {"client":1,"event":"message","type":2,...,"time":"..."}, without a line end. Decoded
// fields appear only for the messages that carry them, the header's timestamp only for
// "sent", the reason for "rejected" and "disconnect"; doubles in their shortest
// round-trip form. A robot's stop names the robot and the client it was stopped for:
// {"client":1,"event":"robot stopped","index":0,"reason":"client closed"}; a connect
// says where from, {"client":1,"event":"connect","from":"127.0.0.1:40000"}; a connection
// refused past the limit has no client number: {"event":"refused","reason":"..."}. The
// operator's actions name the body and who acted:
// {"event":"moved","body":"robot 0","x":1.5,"y":0,"yaw":90,"by":"control"},
// {"event":"paused","by":"view"}, {"event":"control error","line":3,"reason":"...","by":"control"}.
serving::Line lineOf(const Received& r);
std::string toJson(const Received& r);

} // namespace sim

#endif
