// Which devices a client has opened (Player's DEV request with access OPEN, which the
// server's reply acknowledges with access OPEN): a motion command for a device the client
// has not opened is refused. A request still unanswered counts: the server takes the
// client's messages in order, so a command right behind it meets the device opened; a
// NACK, or an ACK with any other access, closes it again. Replies to DEV requests come in
// the order of the requests. Bounded: at most kMax devices and kMax unanswered requests
// a client, the refusals logged once per device.
#ifndef TOVRIN_ROBOTSIDE_OPENDEVICES_H
#define TOVRIN_ROBOTSIDE_OPENDEVICES_H

#include "protocol/messages.h"
#include "robotside/Commanders.h"

#include <cstddef>
#include <vector>

namespace robotside {

class OpenDevices
{
public:
    static constexpr size_t kMax = 64;

    // The client's player DEV request, decoded; or with its body of h.size bytes.
    void clientRequest(const protocol::DeviceRequest& r);
    void clientRequest(const protocol::Header& h, const uint8_t* body);
    // The server's reply (ACK or NACK) to a player DEV request, with its body of h.size
    // bytes: an ACK's access says what the client now has. Anything else is ignored.
    void serverReply(const protocol::Header& h, const uint8_t* body);
    // The program's own record (tovrin-sim answers the request itself).
    void opened(const Device& d);
    void closed(const Device& d);

    bool isOpen(const Device& d) const;
    const std::vector<Device>& devices() const { return mOpen; }
    // Requests the server has not answered yet.
    size_t unanswered() const { return mAsked.size(); }
    // The first refusal of a command to d, the one to log.
    bool firstRefusal(const Device& d);

private:
    std::vector<Device> mOpen, mRefused;
    std::vector<Device> mAsked;   // unanswered requests to open, oldest first
    std::vector<bool> mAskedOpen; // whether each asked to open
};

} // namespace robotside

#endif
