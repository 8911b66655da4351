/*
 * Sorts client messages into passed and refused by the validator's verdict, and builds the NACK
 * that answers a refused request.
 */
#include "Screen.h"

namespace guard {

using namespace protocol;

Screening screenClientMessage(const Header& aHeader, const uint8_t* aBody,
                              UnknownInterfaces aUnknown)
{
    ClientCheck c = checkClientMessage(aHeader, aBody, aHeader.size);
    if (c.result == ClientCheck::Valid ||
        (c.result == ClientCheck::UnknownInterface && aUnknown == UnknownInterfaces::Pass))
        return {false, {}, std::move(c.body)};
    return {true, std::move(c.why), {}};
}

std::vector<uint8_t> nackFor(const Header& aRequest)
{
    // Address and subtype are taken from the request, so the client can match the NACK to it.
    const DeviceAddress addr{aRequest.host, aRequest.robot, aRequest.interf, aRequest.index};
    return message(makeHeader(addr, kNack, aRequest.subtype, wallClock()));
}

} // namespace guard
