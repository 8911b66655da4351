// Subscription and bookkeeping shared by the device proxies.
#include "internal.h"

#include <algorithm>

namespace PlayerCc {

using namespace protocol;
using detail::Error;
using detail::Failure;
using detail::guarded;

namespace detail {

ClientImpl& ProxyImpl::link() const
{
    if (!client)
        throw Failure::clientGone(deviceName(interf, index));
    return *client;
}

} // namespace detail

namespace {

// The body of a device request for aInterf:aIndex with aAccess.
std::vector<uint8_t> deviceRequest(uint32_t aInterf, uint32_t aIndex, uint32_t aAccess)
{
    DeviceRequest r;
    r.interf = aInterf;
    r.index = aIndex;
    r.access = aAccess;
    std::vector<uint8_t> body;
    encode(body, r);
    return body;
}

// Opens aInterf:aIndex on the server; returns the name of the driver that serves it.
std::string openDevice(detail::ClientImpl& c, uint32_t aInterf, uint32_t aIndex)
{
    const detail::Message reply =
        c.request(kPlayerInterface, 0, kPlayerReqDev, deviceRequest(aInterf, aIndex, kAccessOpen));
    DeviceRequest granted;
    try {
        granted = decodeDeviceRequest(reply.body.data(), reply.body.size());
    } catch (const DecodeError& e) {
        throw Failure::malformed(c.where(), e.what());
    }
    if (granted.interf != aInterf || granted.index != aIndex) {
        // The real reply may still follow, as a late one.
        const std::string name = detail::requestName(kPlayerInterface, 0, kPlayerReqDev);
        c.markDead(Failure::givenUpAfterMismatch(c.where(), name).what());
        throw Failure::replyMismatch(name);
    }
    // An ACK can still refuse: access 3 means the driver would not take us.
    if (granted.access != kAccessOpen)
        throw Failure::accessRefused(granted.access);
    return granted.driverName;
}

} // namespace

ClientProxy::ClientProxy(PlayerClient* aPc, uint32_t aInterface, uint32_t aIndex, const char* aFun)
    : mProxy(std::make_unique<detail::ProxyImpl>())
{
    const std::string device = detail::deviceName(aInterface, aIndex);
    guarded(aFun, [&] {
        if (!aPc)
            throw Failure::noClient(device);
        detail::ClientImpl& c = *aPc->mImpl;
        mProxy->pc = aPc;
        mProxy->client = &c;
        mProxy->owner = this;
        mProxy->interf = aInterface;
        mProxy->index = aIndex;
        // Registered first, so DATA for it is routed from the first round on.
        c.proxies.push_back(mProxy.get());
        try {
            mProxy->driverName = openDevice(c, aInterface, aIndex);
        } catch (const Failure& f) {
            c.removeProxy(mProxy.get());
            throw Failure::notSubscribed(device, c.where(), f.what());
        }
    });
}

ClientProxy::~ClientProxy()
{
    detail::ClientImpl* c = mProxy->client;
    if (!c)
        return;
    c->removeProxy(mProxy.get());
    // Not while the stream still owes a call that gave up: a server that left it
    // unanswered would hold the close for the whole wait too.
    if (c->dead || !c->owed.empty())
        return;
    // Best effort: a failed close changes nothing for a proxy that is going away.
    try {
        c->request(kPlayerInterface, 0, kPlayerReqDev,
                   deviceRequest(mProxy->interf, mProxy->index, kAccessClose));
    } catch (...) {
    }
}

uint32_t ClientProxy::GetInterface() const
{
    return mProxy->interf;
}

uint32_t ClientProxy::GetIndex() const
{
    return mProxy->index;
}

std::string ClientProxy::GetDriverName() const
{
    return mProxy->driverName;
}

double ClientProxy::GetDataTime() const
{
    return mProxy->dataTime;
}

double ClientProxy::GetElapsedTime() const
{
    return mProxy->dataTime - mProxy->previousDataTime;
}

bool ClientProxy::IsFresh() const
{
    return mProxy->fresh;
}

bool ClientProxy::IsValid() const
{
    return mProxy->valid;
}

void ClientProxy::NotFresh()
{
    mProxy->fresh = false;
}

PlayerClient* ClientProxy::Client() const
{
    return mProxy->pc;
}

} // namespace PlayerCc
