#include "FaultScripts.h"

#include <chrono>

namespace faults {

using namespace protocol;
using testpeer::Received;
using Reply = testpeer::ScriptedPeer::Reply;

namespace {

// The answers of a Player 3.1 server on aPort, with the misbehaviour where it applies.
class PlayerLike
{
public:
    PlayerLike(Misbehaviour aMisbehaviour, uint32_t aDeviceIndex, uint32_t aPort)
        : mMisbehaviour(aMisbehaviour), mDeviceIndex(aDeviceIndex), mPort(aPort)
    {
    }

    Reply answer(const Received& m)
    {
        const Header& h = m.header;
        Header r = makeHeader({testpeer::kServerHost, mPort, h.interf, h.index}, kAck, h.subtype,
                              mClock, 0, h.seq);
        if (h.type == kCommand)
            return {}; // commands have no reply
        if (h.type != kRequest) {
            r.type = kNack;
            return {message(r)};
        }
        if (h.interf == kPlayerInterface && h.subtype == kPlayerReqData)
            return dataRound();
        if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev)
            return device(r, m);
        if ((h.interf == kPlayerInterface && h.subtype == kPlayerReqDataMode) ||
            (h.interf == kPosition2dInterface && h.subtype == kPosition2dReqMotorPower))
            return {message(r)};
        r.type = kNack;
        return {message(r)};
    }

    // The start of a 1 MiB camera frame the client never asked for.
    std::vector<uint8_t> unfinishedFrame() const
    {
        std::vector<uint8_t> bytes(kHeaderSize + (512u << 10), 0);
        encodeHeader(bytes.data(), makeHeader({testpeer::kServerHost, mPort, kCameraInterface, 0},
                                              kData, kCameraDataState, mClock, 1u << 20));
        return bytes;
    }

private:
    Reply device(Header r, const Received& m)
    {
        DeviceRequest d;
        try {
            d = decodeDeviceRequest(m.body.data(), m.body.size());
        } catch (const DecodeError&) {
            return {{}, false};
        }
        DeviceRequest reply;
        reply.host = testpeer::kServerHost;
        reply.robot = mPort;
        reply.interf = d.interf;
        reply.index = d.index;
        reply.access = d.access;
        reply.driverName = "stage";
        const bool known = (d.interf == kPosition2dInterface || d.interf == kCameraInterface) &&
                           d.index == mDeviceIndex;
        if (!known || (mMisbehaviour == Misbehaviour::RefusePosition &&
                       d.interf == kPosition2dInterface && d.access == kAccessOpen)) {
            // What Player sends for a device it does not have: the only NACK with a body.
            r.type = kNack;
            reply.access = kAccessError;
            reply.driverName.clear();
        }
        std::vector<uint8_t> out;
        encode(out, reply);
        // The flood follows the camera's open.
        const bool last = mMisbehaviour == Misbehaviour::FloodThenClose &&
                          d.interf == kCameraInterface && d.access == kAccessOpen;
        return {message(r, out), !last};
    }

    Header next(uint32_t type, uint32_t interf, uint32_t subtype)
    {
        mClock += 0.1;
        const bool synch = type == kSynch;
        const uint32_t index = interf == kPlayerInterface ? 0 : mDeviceIndex;
        return makeHeader({synch ? 0 : testpeer::kServerHost, synch ? 0u : mPort, interf, index},
                          type, subtype, mClock);
    }

    Reply dataRound()
    {
        if (mMisbehaviour == Misbehaviour::CloseOnData)
            return {{}, false};
        std::vector<uint8_t> out = message(next(kAck, kPlayerInterface, kPlayerReqData));
        std::vector<uint8_t> state;
        encode(state, Position2dState{});
        switch (mMisbehaviour) {
        case Misbehaviour::HugeHeader: {
            Header h = next(kData, kCameraInterface, kCameraDataState);
            std::vector<uint8_t> bytes(kHeaderSize);
            h.size = 0x7fffffff;
            encodeHeader(bytes.data(), h);
            return {testpeer::concat({out, bytes})}; // the client has to give up on its own
        }
        case Misbehaviour::Truncated: {
            std::vector<uint8_t> bytes = message(next(kData, kPosition2dInterface, 1), state);
            bytes.resize(kHeaderSize + 10);
            return {testpeer::concat({out, bytes}), false};
        }
        default:
            break;
        }

        // A 4x3 RGB frame, or one whose image bytes disagree with its size.
        std::vector<uint8_t> image(4 * 3 * 3, 0x80);
        CameraFrameView frame;
        frame.width = 4;
        frame.height = 3;
        frame.bpp = 24;
        frame.format = kCameraFormatRgb888;
        if (mMisbehaviour == Misbehaviour::FrameSizeMismatch) {
            frame.width = 640;
            frame.height = 480;
            image.resize(12);
        }
        frame.image = image.data();
        frame.imageCount = uint32_t(image.size());
        std::vector<uint8_t> pixels;
        encode(pixels, frame);
        std::vector<uint8_t> position = message(next(kData, kPosition2dInterface, 1), state);
        std::vector<uint8_t> camera =
            message(next(kData, kCameraInterface, kCameraDataState), pixels);
        std::vector<uint8_t> synch = message(next(kSynch, kPlayerInterface, kPlayerSynchOk));
        return {testpeer::concat({out, position, camera, synch})};
    }

    Misbehaviour mMisbehaviour;
    uint32_t mDeviceIndex;
    uint32_t mPort;
    double mClock = 100.0; // server time of the data it sends, increasing
};

} // namespace

std::unique_ptr<testpeer::ScriptedPeer> faultPeer(Misbehaviour aMisbehaviour, uint32_t aDeviceIndex)
{
    auto peer = std::make_unique<testpeer::ScriptedPeer>();
    auto player = std::make_shared<PlayerLike>(aMisbehaviour, aDeviceIndex, peer->port());
    peer->banner().serve([player](const Received& m) { return player->answer(m); });
    // Where the serving ends on its own: the flood as much of it as the client's receive
    // buffer takes within a second, then the close.
    if (aMisbehaviour == Misbehaviour::FloodThenClose)
        peer->pour(player->unfinishedFrame(), std::chrono::seconds(1));
    peer->closeConnection();
    peer->start();
    return peer;
}

} // namespace faults
