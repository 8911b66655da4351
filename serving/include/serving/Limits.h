// The limits and times both robot-side programs keep for their clients, one name each.
#ifndef TOVRIN_SERVING_LIMITS_H
#define TOVRIN_SERVING_LIMITS_H

#include <cstddef>
#include <string>

namespace serving {

// The bounds of the rules' times on the command line, s.
constexpr double kMinStopAfter = 0.1, kMaxStopAfter = 3600;
constexpr double kMinDropAfter = 1, kMaxDropAfter = 3600; // the kernel's user timeout too
constexpr double kMinStaleAfter = 0.1, kMaxStaleAfter = 3600;

struct Limits
{
    int maxClients = 256; // connections beyond are accepted, logged as "refused" and closed
    // A client whose queued output has not drained for this many seconds while its
    // kernel still hears from it does not read: it is dropped.
    double drainWithin = 5.0;
    // Bytes all connections together may have queued; 0: the program's default.
    size_t outputBudget = 0;
    // The rules' times. A robot whose commander has shown no sign of life (new bytes, or
    // an ACK not carried by a re-sent copy; keepalive probes are answered every second on
    // an idle link) for stopAfter stops; the connection stays, and the next fresh command
    // drives again (--stop-after). A client without any sign of life for dropAfter is
    // dropped: the kernel's user timeout, and the rules' count (--drop-after). A motion
    // command later than the connection's base delay by more than staleAfter is not
    // executed (--stale-after).
    double stopAfter = 3.0;
    double dropAfter = 20.0;
    double staleAfter = 1.0;
    // One commander at a time unless --shared-control: then the last client to command a
    // device commands it.
    bool sharedControl = false;
    // --max-speed (m/s) and --max-turn (rad/s here; degrees a second on the command
    // line): every motion command is cut to them; 0: no bound.
    double maxSpeed = 0;
    double maxTurn = 0;
};

// What is wrong with the rules' times as a command line gives them (each in its bounds,
// the drop after the stop); "" when nothing is.
std::string checkTimes(const Limits& limits);

} // namespace serving

#endif
