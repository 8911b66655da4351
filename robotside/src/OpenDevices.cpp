/*
 * Tracks which devices a client has open from its device requests and the server's replies.
 * Requests queue in order and each ACK or NACK to one takes the oldest off, but a reply body that
 * decodes names the device itself.
 */
#include "robotside/OpenDevices.h"

#include <algorithm>

namespace robotside {

using namespace protocol;

void OpenDevices::clientRequest(const Header& h, const uint8_t* body)
{
    if (h.interf != kPlayerInterface || h.subtype != kPlayerReqDev || h.type != kRequest)
        return;
    DeviceRequest r;
    try {
        r = decodeDeviceRequest(body, h.size);
    } catch (const DecodeError&) {
        return; // the server refuses it too
    }
    clientRequest(r);
}

void OpenDevices::clientRequest(const DeviceRequest& r)
{
    if (mAsked.size() >= kMax)
        return;
    const Device d{r.interf, r.index};
    mAsked.push_back(d);
    mAskedOpen.push_back(r.access == kAccessOpen);
    // The device counts as open from the request on; a request for any other access changes
    // nothing until the reply.
    if (r.access == kAccessOpen)
        opened(d);
}

void OpenDevices::serverReply(const Header& h, const uint8_t* body)
{
    if (h.interf != kPlayerInterface || h.subtype != kPlayerReqDev ||
        (h.type != kAck && h.type != kNack))
        return;
    Device asked{};
    bool any = false;
    if (!mAsked.empty()) {
        asked = mAsked.front();
        any = true;
        mAsked.erase(mAsked.begin());
        mAskedOpen.erase(mAskedOpen.begin());
    }
    DeviceRequest r;
    bool decoded = false;
    try {
        r = decodeDeviceRequest(body, h.size);
        decoded = true;
    } catch (const DecodeError&) {
    }
    // The queued device stands in only for an undecodable body, and such a reply closes it, even
    // an ACK.
    const Device d = decoded ? Device{r.interf, r.index} : asked;
    if (!decoded && !any)
        return;
    if (h.type == kAck && decoded && r.access == kAccessOpen)
        opened(d);
    else
        closed(d);
}

void OpenDevices::opened(const Device& d)
{
    if (!isOpen(d) && mOpen.size() < kMax)
        mOpen.push_back(d);
}

void OpenDevices::closed(const Device& d)
{
    mOpen.erase(std::remove(mOpen.begin(), mOpen.end(), d), mOpen.end());
}

bool OpenDevices::isOpen(const Device& d) const
{
    return std::find(mOpen.begin(), mOpen.end(), d) != mOpen.end();
}

bool OpenDevices::firstRefusal(const Device& d)
{
    // True once per device: a repeat gets false, as does a new device once kMax are recorded,
    // which bounds the list.
    if (std::find(mRefused.begin(), mRefused.end(), d) != mRefused.end() || mRefused.size() >= kMax)
        return false;
    mRefused.push_back(d);
    return true;
}

} // namespace robotside
