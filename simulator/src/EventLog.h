// The --log file: one JSON object per line for every event of the server's record.
#ifndef TOVRIN_SIMULATOR_EVENTLOG_H
#define TOVRIN_SIMULATOR_EVENTLOG_H

#include "simulator/Record.h"

#include <cstdio>
#include <string>

namespace sim {

// {"client":1,"event":"message","type":2,...}, without a line end. Decoded fields appear
// only for the messages that carry them, the header's timestamp only for "sent", the
// reason for "rejected" and "disconnect"; doubles in their shortest round-trip form.
// A robot's stop names the robot, not the client:
// {"event":"robot stopped","index":0,"reason":"client closed"}; a connection refused
// past the limit has no client number: {"event":"refused","reason":"..."}. The operator's
// actions name the body and who acted:
// {"event":"moved","body":"robot 0","x":1.5,"y":0,"yaw":90,"by":"control"},
// {"event":"paused","by":"view"}, {"event":"control error","line":3,"reason":"...","by":"control"}.
std::string toJson(const Received& r);

class EventLog
{
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Throws std::runtime_error when the file cannot be created.
    void open(const std::string& path);
    // One line, flushed at once so a reader sees it while the server runs.
    void write(const Received& r);
    // The first line: {"event":"listening","address":"127.0.0.1:6665"}, the address in
    // the form of Server::address().
    void writeListening(const std::string& aAddress);

private:
    void writeLine(const std::string& aJson);
    std::FILE* mFile = nullptr;
};

} // namespace sim

#endif
