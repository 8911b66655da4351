// libFuzzer target: bytes from a client through the simulator's per-connection intake
// (framing, decoding, dispatch, replies and data rounds), the same Session the server
// runs, without sockets. Every byte the server would send back must frame and decode.
// A second client watches the robot; the fuzzed client then leaves (for a reason the
// input picks, or by not reading): every robot it was commanding must have stopped,
// the watcher's output must still decode, and the queue's waiting time must match
// what waits.
//
// Input: byte 0 picks how the rest is split into reads (0: one read, n: reads of n
// bytes) and also how the client reads and leaves (bit 0: it takes only half of its
// output each time and is then refused as not reading; bit 1: it leaves explicitly,
// bits 2-3 the reason; otherwise its destructor leaves), byte 1 picks server options
// and faults, the rest is the client's stream.
#include "protocol/messages.h"
#include "simulator/Session.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace protocol;

namespace {

// Walks the server's output: the banner (unless withheld), then whole messages whose
// bodies decode wherever the layout is known. Aborts on anything else.
class OutputChecker
{
public:
    explicit OutputChecker(bool banner) : mNeedBanner(banner) {}

    // Takes the session's output as the socket would: all of it, or only the first half
    // (a slow reader; the rest stays queued).
    void take(sim::Session& s, bool half = false)
    {
        const size_t n = half ? s.pending() / 2 : s.pending();
        size_t offset = s.firstChunkOffset();
        size_t left = n;
        for (const sim::Session::Chunk& c : s.output()) {
            if (left == 0)
                break;
            const size_t k = std::min(left, c.bytes->size() - offset);
            mBytes.insert(mBytes.end(), c.bytes->begin() + long(offset),
                          c.bytes->begin() + long(offset + k));
            left -= k;
            offset = 0;
        }
        s.consume(n);
        if ((s.pending() > 0) != (s.waitingSince() >= 0))
            std::abort(); // the drain clock must run exactly while output waits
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
            else if (h.type == kData && h.interf == kRangerInterface)
                decodeRangerValues(body, h.size);
            else if (h.type == kData && h.interf == kLaserInterface)
                decodeLaserScan(body, h.size);
            else if (h.type == kAck && h.interf == kRangerInterface &&
                     h.subtype == kRangerReqGetGeom)
                decodeRangerGeometry(body, h.size);
            else if (h.type == kAck && h.interf == kRangerInterface &&
                     (h.subtype == kRangerReqGetConfig || h.subtype == kRangerReqSetConfig))
                decodeRangerConfig(body, h.size);
            else if (h.type == kAck && h.interf == kLaserInterface && h.subtype == kLaserReqGetGeom)
                decodeLaserGeometry(body, h.size);
            else if (h.type == kAck && h.interf == kLaserInterface &&
                     (h.subtype == kLaserReqGetConfig || h.subtype == kLaserReqSetConfig))
                decodeLaserConfig(body, h.size);
            else if (h.type == kAck && h.interf == kLaserInterface && h.subtype == kLaserReqGetId)
                decodeLaserId(body, h.size);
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
    const uint8_t leaving = data[0];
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
    int stops = 0;
    auto recorder = [&](const sim::Received& r) {
        if (r.event != sim::Event::RobotStopped)
            return;
        if (r.reason == sim::Reason::None || r.index >= uint32_t(o.robots))
            std::abort();
        ++stops;
    };
    // The watcher: PULL mode, position2d:0 open, one data round now and one at the end.
    sim::Session watcher(world, 2, recorder);
    watcher.open();
    OutputChecker watching(!o.faults.noBanner);
    std::vector<uint8_t> script;
    auto add = [&](uint32_t subtype, const std::vector<uint8_t>& body) {
        Header h;
        h.interf = kPlayerInterface;
        h.type = kRequest;
        h.subtype = subtype;
        const auto m = message(h, body);
        script.insert(script.end(), m.begin(), m.end());
    };
    std::vector<uint8_t> b;
    encode(b, DataMode{kDataModePull});
    add(kPlayerReqDataMode, b);
    b.clear();
    encode(b, DeviceRequest{0, 0, kPosition2dInterface, 0, kAccessOpen, ""});
    add(kPlayerReqDev, b);
    add(kPlayerReqData, {});
    if (!watcher.feed(script.data(), script.size()))
        std::abort();
    watching.take(watcher);

    auto session = std::make_unique<sim::Session>(world, 1, recorder);
    session->open();
    OutputChecker checker(true);
    checker.take(*session);

    // Odd values of byte 0 read only half of what is queued each time.
    const bool slow = leaving & 1;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        const bool open = session->feed(data + at, n);
        session->publish(); // as the PUSH timer would
        checker.take(*session, slow);
        if (!open)
            break;
    }
    if (slow && session->pending() > 0)
        session->refuseOutput("not drained");
    static const sim::Reason kReasons[] = {sim::Reason::ClientClosed, sim::Reason::ClientReset,
                                           sim::Reason::ClientSilent, sim::Reason::NotReading};
    // A speed, a turn or a goal still to reach.
    const auto moving = [&](int i) { return world.world().robot(i).commanded(); };
    std::vector<bool> commanded(size_t(o.robots));
    int expectedStops = 0;
    for (int i = 0; i < o.robots; ++i) {
        commanded[size_t(i)] = world.commander(uint32_t(i)) == 1;
        expectedStops += commanded[size_t(i)] && moving(i) ? 1 : 0;
    }
    if ((leaving >> 1) & 1)
        session->leave(kReasons[(leaving >> 2) % 4]);
    session.reset(); // leaves as "client closed" unless it has left already
    // Every robot the client that left was driving must have stopped, once each.
    for (int i = 0; i < o.robots; ++i)
        if (world.commander(uint32_t(i)) == 1 || (commanded[size_t(i)] && moving(i)))
            std::abort();
    if (stops != expectedStops)
        std::abort();
    watching.take(watcher);
    const auto round = message([] {
        Header h;
        h.interf = kPlayerInterface;
        h.type = kRequest;
        h.subtype = kPlayerReqData;
        return h;
    }());
    watcher.feed(round.data(), round.size());
    watching.take(watcher);
    return 0;
}
