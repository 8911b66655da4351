/*
 * Turns calls on a position device into protocol messages and caches the latest state the server
 * reports. The setters encode a body and hand it to the client's shared connection. Incoming data
 * arrives through ProxyImpl::handle and overwrites the cached fields, which the stream operator
 * prints.
 */
#include "internal.h"

#include <ostream>

namespace PlayerCc {

using namespace protocol;
using detail::guarded;

Position2dProxy::Position2dProxy(PlayerClient* aPc, uint32_t aIndex)
    : ClientProxy(aPc, kPosition2dInterface, aIndex, "Position2dProxy::Position2dProxy()")
{
}

Position2dProxy::~Position2dProxy() = default;

void Position2dProxy::SetSpeed(double aXSpeed, double aYSpeed, double aYawSpeed)
{
    const detail::ProxyImpl& p = detail::ProxyImpl::of(*this);
    uint8_t body[kVelocityBodySize];
    encodeVelocity(body, Velocity{aXSpeed, aYSpeed, aYawSpeed, 1});
    // link() must run inside guarded(): it throws Failure once the client is destroyed, and only
    // here does that become a PlayerError.
    guarded("Position2dProxy::SetSpeed()", [&] {
        p.link().sendCommand(kPosition2dInterface, p.index, kPosition2dCmdVel, body, sizeof body);
    });
}

void Position2dProxy::SetMotorEnable(bool aEnable)
{
    const detail::ProxyImpl& p = detail::ProxyImpl::of(*this);
    std::vector<uint8_t> body;
    encode(body, MotorPower{aEnable ? 1u : 0u});
    // Unlike SetSpeed(), waits for the server's reply, whose contents are discarded.
    guarded("Position2dProxy::SetMotorEnable()", [&] {
        p.link().request(kPosition2dInterface, p.index, kPosition2dReqMotorPower, body);
    });
}

void Position2dProxy::HandleData(uint32_t aSubtype, const uint8_t* aBody, size_t aSize)
{
    if (aSubtype != kPosition2dDataState)
        return; // geometry and other data are not kept
    const Position2dState s = decodePosition2dState(aBody, aSize);
    mXPos = s.px;
    mYPos = s.py;
    mYaw = s.pa;
    // Reported speeds, not the ones commanded: SetSpeed() leaves these fields untouched until the
    // next state message.
    mXSpeed = s.vx;
    mYSpeed = s.vy;
    mYawSpeed = s.va;
    mStall = s.stall;
}

std::ostream& operator<<(std::ostream& os, const Position2dProxy& c)
{
    os << "#Position2D (" << c.GetInterface() << ":" << c.GetIndex() << ")\n"
       << "#xpos\typos\ttheta\tspeed\tsidespeed\tturn\tstall\n"
       << c.GetXPos() << " " << c.GetYPos() << " " << c.GetYaw() << " " << c.GetXSpeed() << " "
       << c.GetYSpeed() << " " << c.GetYawSpeed() << " " << (c.GetStall() ? 1 : 0) << "\n";
    return os;
}

} // namespace PlayerCc
