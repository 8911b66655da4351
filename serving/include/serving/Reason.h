// Why a robot-side connection ends, a robot stops or a connection is refused: one set of
// reasons with their words for tovrin-sim and tovrin-guard.
#ifndef TOVRIN_SERVING_REASON_H
#define TOVRIN_SERVING_REASON_H

#include <string>

namespace serving {

enum class Reason
{
    None,            // none, or one not of this set: all of it is in the detail
    ClientClosed,    // the client closed its end, or its session ended for no other reason
    ClientReset,     // the connection was reset
    ClientSilent,    // the client stopped answering
    Rejected,        // bad input (the "rejected" line says what)
    CloseAfterFault, // tovrin-sim's Faults::closeAfterMessages
    ServerClosed,    // tovrin-sim's Server::closeAllClients()
    ServerStopped,   // tovrin-sim stopped
    GuardStopped,    // tovrin-guard stopped
    ServerFailed,    // tovrin-guard's connection to its server failed
    ConnectionError, // another socket error
    NoFirstMessage,  // no complete message in time; the detail is the time, "10 s"
    NotReading,      // output bound, drain time, budget or a closed receive window
    DeviceClosed,    // the robot's last subscriber let go
    CommanderSilent, // no sign of life from the commander, still connected
    StaleCommand,    // a motion command that came too late was executed as a stop
    CollisionStop,   // tovrin-sim --collision-stop; the detail is the distance, "0.083 m"
    ClientLimit,     // a connection past the limit; the detail is the limit, "256"
};

// The reason as the logs write it: "client closed", "no message within 10 s", "limit of
// 256 clients reached"; for Reason::None the detail.
std::string toText(Reason reason, const std::string& detail = {});

// The reason for a socket error (errno) on a client's connection.
Reason socketFailure(int error);

} // namespace serving

#endif
