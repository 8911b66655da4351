// What may change a server's DATA message on its way to one client (--camera-jpeg), apart
// from the relay that calls it.
#ifndef TOVRIN_GUARD_TRANSFORM_H
#define TOVRIN_GUARD_TRANSFORM_H

#include "protocol/messages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace guard {

// What a transform sends to its client in place of a server's message: the server's
// header but for the size, and a body that may be shared by every client it goes to.
struct Replacement
{
    protocol::Header header; // its size is set to the body's when queued
    std::shared_ptr<const std::vector<uint8_t>> body;
};

// Per client, what may change a server's DATA message on its way to that client. The
// relay hands each DATA message from the server to the client's transform, if it has one,
// before queueing it for the client.
class ServerDataTransform
{
public:
    virtual ~ServerDataTransform() = default;
    // Whether it may change the message with aHeader: only those are handed to
    // transform(); the others pass as they came.
    virtual bool wants(const protocol::Header& /*aHeader*/) { return true; }
    // aBody: the message's body as the server sent it (aHeader.size bytes), aHeader its
    // decoded header. Returns what goes to the client in its place; nothing, and the
    // message passes as it came.
    virtual std::optional<Replacement> transform(const protocol::Header& aHeader,
                                                 const uint8_t* aBody) = 0;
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
