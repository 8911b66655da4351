// What may change a server's DATA message on its way to one client (--camera-jpeg), apart
// from the relay that calls it.
#ifndef TOVRIN_GUARD_TRANSFORM_H
#define TOVRIN_GUARD_TRANSFORM_H

#include "protocol/messages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace guard {

// Per client, what may change a server's DATA message on its way to that client. The
// relay hands each DATA message from the server to the client's transform, if it has one,
// before queueing it for the client.
class ServerDataTransform
{
public:
    virtual ~ServerDataTransform() = default;
    // Whether it may change the message with aHeader: only those are copied out of the
    // relay's buffers and handed to transform(); the others pass as they came.
    virtual bool wants(const protocol::Header& /*aHeader*/) { return true; }
    // aMessage is the whole message (header and body) as the server sent it, aHeader its
    // decoded header. The transform may replace aMessage; a new body needs a header whose
    // size says so (protocol::message()). An empty aMessage drops it.
    virtual void transform(const protocol::Header& aHeader, std::vector<uint8_t>& aMessage) = 0;
};

// What a client's transform may know of its client.
struct TransformContext
{
    int clientFd = -1; // the client's socket, for what the kernel knows of its link
    // Logs a line about this client: {"client":N,"event":aEvent,"reason":aReason}.
    std::function<void(const char* aEvent, const std::string& aReason)> log{};
};

} // namespace guard

#endif
