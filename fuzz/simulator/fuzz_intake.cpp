// libFuzzer target: bytes from a client through the simulator's per-connection intake
// (framing, decoding, dispatch, replies and data rounds), the same Session the server
// runs, without sockets. Every byte the server would send back must frame and decode.
//
// Input: byte 0 picks how the rest is split into reads (0: one read, n: reads of n
// bytes), byte 1 picks server options and faults, the rest is the client's stream.
#include "protocol/messages.h"
#include "simulator/Session.h"

#include <cstdlib>

using namespace protocol;

namespace {

// Walks the server's output: the banner (unless withheld), then whole messages whose
// bodies decode wherever the layout is known. Aborts on anything else.
class OutputChecker
{
public:
    explicit OutputChecker(bool banner) : mNeedBanner(banner) {}

    void take(sim::Session& s)
    {
        size_t offset = s.firstChunkOffset();
        for (const sim::Session::Chunk& c : s.output()) {
            mBytes.insert(mBytes.end(), c.bytes->begin() + long(offset), c.bytes->end());
            offset = 0;
        }
        s.consume(s.pending());
        check();
    }

private:
    void check()
    {
        size_t at = 0;
        if (mNeedBanner) {
            if (mBytes.size() < kBannerSize)
                return;
            if (!isPlayerBanner(mBytes.data(), kBannerSize) || mBytes[kBannerSize - 1] != 0)
                std::abort();
            at = kBannerSize;
            mNeedBanner = false;
        }
        for (;;) {
            Header h;
            size_t n = 0;
            try {
                n = completeMessage(mBytes.data() + at, mBytes.size() - at, &h);
            } catch (const DecodeError&) {
                std::abort(); // the server framed a message badly
            }
            if (n == 0)
                break;
            checkBody(h, mBytes.data() + at + kHeaderSize);
            at += n;
        }
        mBytes.erase(mBytes.begin(), mBytes.begin() + long(at));
    }

    static void checkBody(const Header& h, const uint8_t* body)
    {
        if (h.type < kData || h.type > kNack)
            std::abort();
        try {
            if (h.type == kData && h.interf == kPosition2dInterface)
                decodePosition2dState(body, h.size);
            else if (h.type == kData && h.interf == kCameraInterface)
                decodeCameraFrame(body, h.size);
            else if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev &&
                     (h.type == kAck || (h.type == kNack && h.size != 0)))
                decodeDeviceRequest(body, h.size); // an empty NACK answers a non-request
            else if (h.type == kAck && h.interf == kPosition2dInterface &&
                     h.subtype == kPosition2dReqGetGeom)
                decodePosition2dGeometry(body, h.size);
            else if (h.type == kSynch && (h.host != 0 || h.robot != 0 || h.size != 0))
                std::abort();
        } catch (const DecodeError&) {
            std::abort();
        }
    }

    bool mNeedBanner;
    std::vector<uint8_t> mBytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t step = data[0] == 0 ? size : data[0];
    const uint8_t flags = data[1];
    data += 2;
    size -= 2;

    sim::Options o;
    o.port = 6665;
    o.cameraWidth = 1 + (flags >> 6) * 7; // small frames keep the runs fast
    o.cameraHeight = 1 + ((flags >> 4) & 3) * 5;
    o.camera = !(flags & 1);
    o.jpeg = flags & 2;
    o.faults.refuseCamera = flags & 4;
    o.faults.refuseMotorPower = flags & 8;
    o.robots = 3; // indices 1 and 2 are offered too, 3 and beyond are not
    sim::Simulation world(o);
    world.setPort(o.port);
    int events = 0;
    sim::Session session(world, 1, [&](const sim::Received&) { ++events; });
    session.open();
    OutputChecker checker(true);
    checker.take(session);

    for (size_t at = 0; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        const bool open = session.feed(data + at, n);
        session.publish(); // as the PUSH timer would
        checker.take(session);
        if (!open)
            break;
    }
    return 0;
}
