#include "internal.h"

#include <ostream>

namespace PlayerCc {

using namespace protocol;
using detail::Failure;

Position2dProxy::Position2dProxy(PlayerClient* aPc, uint32_t aIndex)
    : ClientProxy(aPc, kPosition2dInterface, aIndex, "Position2dProxy::Position2dProxy()")
{
}

Position2dProxy::~Position2dProxy() = default;

void Position2dProxy::SetSpeed(double aXSpeed, double aYSpeed, double aYawSpeed)
{
    static const char* const fun = "Position2dProxy::SetSpeed()";
    const detail::ProxyImpl& p = detail::ProxyImpl::of(*this);
    detail::ClientImpl& c = p.link(fun);
    uint8_t body[kVelocityBodySize];
    encodeVelocity(body, Velocity{aXSpeed, aYSpeed, aYawSpeed, 1});
    try {
        c.sendCommand(kPosition2dInterface, p.index, kPosition2dCmdVel, body, sizeof body);
    } catch (const Failure& f) {
        throw PlayerError(fun, f.what());
    }
}

void Position2dProxy::SetMotorEnable(bool aEnable)
{
    static const char* const fun = "Position2dProxy::SetMotorEnable()";
    const detail::ProxyImpl& p = detail::ProxyImpl::of(*this);
    detail::ClientImpl& c = p.link(fun);
    std::vector<uint8_t> body;
    encode(body, MotorPower{aEnable ? 1u : 0u});
    try {
        c.request(kPosition2dInterface, p.index, kPosition2dReqMotorPower, body);
    } catch (const Failure& f) {
        throw PlayerError(fun, f.what());
    }
}

void Position2dProxy::HandleData(uint32_t aSubtype, const uint8_t* aBody, size_t aSize)
{
    if (aSubtype != kPosition2dDataState)
        return; // geometry and other data are not kept
    Position2dState s;
    try {
        s = decodePosition2dState(aBody, aSize);
    } catch (const DecodeError& e) {
        throw PlayerError("Position2dProxy::HandleData()", e.what());
    }
    mXPos = s.px;
    mYPos = s.py;
    mYaw = s.pa;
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
