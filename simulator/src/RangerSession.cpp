// A session's part of the robots' ranger: ranger:i and laser:i, one sensor per robot
// (simulator/Ranger.h), its requests and its data.
#include "simulator/Ranger.h"
#include "simulator/Session.h"

namespace sim {

using namespace protocol;

namespace {

void expectEmpty(const Header& h, const char* what)
{
    if (h.size != 0)
        throw DecodeError(std::string(what) + " with a body of " + std::to_string(h.size) +
                          " bytes");
}

} // namespace

ClientBody Session::decodeRanger(const Header& h, const uint8_t* body)
{
    if (h.type != kRequest)
        return {};
    if (h.interf == kRangerInterface) {
        switch (h.subtype) {
        case kRangerReqGetGeom:
            expectEmpty(h, "geometry request");
            return {};
        case kRangerReqGetConfig:
            expectEmpty(h, "configuration request");
            return {};
        case kRangerReqSetConfig:
            return decodeRangerConfig(body, h.size);
        case kRangerReqPower:
        case kRangerReqIntns:
            return decodePowerState(body, h.size);
        default:
            return {};
        }
    }
    switch (h.subtype) {
    case kLaserReqGetGeom:
        expectEmpty(h, "geometry request");
        return {};
    case kLaserReqGetConfig:
        expectEmpty(h, "configuration request");
        return {};
    case kLaserReqGetId:
        expectEmpty(h, "id request");
        return {};
    case kLaserReqSetConfig:
        return decodeLaserConfig(body, h.size);
    case kLaserReqPower:
        return decodePowerState(body, h.size);
    case kLaserReqSetFilter:
        return decodeLaserFilter(body, h.size);
    default:
        return {};
    }
}

void Session::handleRanger(const Header& h, const ClientMessage& m)
{
    if (!mSim.offers(h.interf, h.index))
        return handleDevice(h);
    if (h.type != kRequest)
        return; // no command or data goes to a ranger: dropped, as Player drops it
    const int robot = int(h.index);
    RangerScans& rangers = mSim.rangers();
    const Ranger& ranger = rangers.ranger();
    const double rate = mSim.options().rate;
    if (h.interf == kRangerInterface) {
        switch (h.subtype) {
        case kRangerReqGetGeom:
            return reply(h, kAck, ranger.geometry());
        case kRangerReqGetConfig:
        // The scan is the robot's, as its world file makes it, and every client's: a
        // request to change it is answered with the configuration in effect.
        case kRangerReqSetConfig:
            return reply(h, kAck, ranger.config(rate));
        case kRangerReqPower:
            rangers.setPower(robot, m.state != 0);
            return reply(h, kAck);
        case kRangerReqIntns:
            // No intensities: turning them off is what is; on is refused.
            return reply(h, m.state == 0 ? kAck : kNack);
        default:
            return reply(h, kNack);
        }
    }
    switch (h.subtype) {
    case kLaserReqGetGeom:
        return reply(h, kAck, ranger.laserGeometry());
    case kLaserReqGetConfig:
    case kLaserReqSetConfig:
        return reply(h, kAck, ranger.laserConfig(rate));
    case kLaserReqPower:
        rangers.setPower(robot, m.state != 0);
        return reply(h, kAck);
    case kLaserReqGetId:
        return reply(h, kAck, LaserId{h.index});
    default: // SET_FILTER among them: the readings are exact, there is nothing to filter
        return reply(h, kNack);
    }
}

int Session::queueRangerData()
{
    if (!mSim.rangerOffered() || (mRangerOpen | mLaserOpen) == 0)
        return 0;
    int n = 0;
    for (const uint32_t interf : {uint32_t(kRangerInterface), uint32_t(kLaserInterface)}) {
        const uint32_t open = interf == kRangerInterface ? mRangerOpen : mLaserOpen;
        for (uint32_t i = 0; i < uint32_t(mSim.robotCount()); ++i) {
            if (!(open & (uint32_t(1) << i)) || !mSim.rangers().powered(int(i)))
                continue;
            ++n;
            auto body =
                interf == kRangerInterface ? mSim.rangerBody(int(i)) : mSim.laserBody(int(i));
            Header h = serverHeader(interf, i, kData,
                                    interf == kRangerInterface ? kRangerDataRange : kLaserDataScan);
            h.timestamp = mSim.dataStamp(interf, int(i));
            h.size = uint32_t(body->size());
            std::vector<uint8_t> head(kHeaderSize);
            encodeHeader(head.data(), h);
            queue(std::move(head));
            queue(std::move(body));
            recordSent(h);
        }
    }
    return n;
}

} // namespace sim
