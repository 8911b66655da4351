/*
 * Puts a reason into words for people and sorts a socket's errno into such a reason. The Reason
 * value links the two: ECONNRESET becomes ClientReset, which reads "client reset".
 */
#include "serving/Reason.h"

#include <cerrno>

namespace serving {

// Detail counts only where the words need a figure: ClientLimit with "8" gives "limit of 8 clients
// reached". For None it is the whole text.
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
    case Reason::GuardStopped:
        return "guard stopped";
    case Reason::ServerFailed:
        return "server failed";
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
    case Reason::CollisionStop:
        return "collision stop at " + detail;
    case Reason::ClientLimit:
        return "limit of " + detail + " clients reached";
    }
    // Reached only by a value without a case above; leaving out default lets compilers warn about
    // a forgotten enumerator.
    return detail;
}

Reason socketFailure(int error)
{
    switch (error) {
    case ETIMEDOUT: // keepalive or unacknowledged data: the peer stopped answering
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Reason::ClientSilent;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
        return Reason::ClientReset;
    // Every other errno lands here, 0 included.
    default:
        return Reason::ConnectionError;
    }
}

} // namespace serving
