#include "simulator/Session.h"

#include "Jpeg.h"
#include "Renderer.h"

#include <algorithm>
#include <cmath>

namespace sim {

using namespace protocol;

namespace {

// A record entry for one message of client `client`, with its header's address fields.
Received entryFor(int client, const char* event, const Header& h)
{
    Received rec;
    rec.client = client;
    rec.event = event;
    rec.type = h.type;
    rec.interf = h.interf;
    rec.index = h.index;
    rec.subtype = h.subtype;
    return rec;
}

} // namespace

// --- Simulation ---------------------------------------------------------------------

Simulation::Simulation(const Options& options)
    : mOptions(options), mStart(std::chrono::steady_clock::now())
{
}

double Simulation::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
}

double Simulation::dataStamp(uint32_t interf)
{
    double& last = interf == kCameraInterface ? mLastCameraStamp : mLastPositionStamp;
    // Clients judge freshness by the stamp, so two messages of a device never share one.
    last = std::max(now(), last + 1e-6);
    return last;
}

size_t Simulation::outputBound() const
{
    const size_t frame = size_t(mOptions.cameraWidth) * size_t(mOptions.cameraHeight) * 3;
    return 8 * 1024 * 1024 + 4 * frame;
}

Position2dState Simulation::positionState() const
{
    const RobotState& r = mWorld.robot(0);
    Position2dState s;
    s.px = r.x;
    s.py = r.y;
    s.pa = r.yaw;
    if (r.motorsOn && !r.stalled) {
        s.vx = r.cmdVx;
        s.va = r.cmdVa;
    }
    s.stall = r.stalled;
    return s;
}

void Simulation::renderIfStale()
{
    if (mRenderedStep == mWorld.step() && !mPixels.empty())
        return;
    const int w = mOptions.cameraWidth;
    const int h = mOptions.cameraHeight;
    renderView(mWorld.robot(0), w, h, mPixels);
    mRenderedStep = mWorld.step();
    mCameraBody.reset();
}

const std::vector<uint8_t>& Simulation::cameraPixels()
{
    renderIfStale();
    return mPixels;
}

std::shared_ptr<const std::vector<uint8_t>> Simulation::cameraBody()
{
    renderIfStale();
    if (mCameraBody)
        return mCameraBody;
    CameraFrameView f;
    f.width = uint32_t(mOptions.cameraWidth);
    f.height = uint32_t(mOptions.cameraHeight);
    f.bpp = 24;
    f.format = kCameraFormatRgb888;
    f.fdiv = 0;
    f.compression = kCameraCompressionRaw;
    f.image = mPixels.data();
    f.imageCount = uint32_t(mPixels.size());
    std::vector<uint8_t> jpeg;
    if (mOptions.jpeg &&
        compressJpeg(mPixels.data(), mOptions.cameraWidth, mOptions.cameraHeight, 85, jpeg)) {
        f.compression = kCameraCompressionJpeg;
        f.image = jpeg.data();
        f.imageCount = uint32_t(jpeg.size());
    }
    auto body = std::make_shared<std::vector<uint8_t>>();
    body->reserve(32 + padded(f.imageCount));
    encode(*body, f);
    mCameraBody = std::move(body);
    return mCameraBody;
}

// --- Session ------------------------------------------------------------------------

Session::Session(Simulation& sim, int id, Recorder record)
    : mSim(sim), mId(id), mRecord(std::move(record))
{
}

Session::~Session()
{
    if (mPositionOpen && --mSim.positionSubscribers == 0)
        mSim.world().setCommand(0, 0, 0);
}

bool Session::silent() const
{
    return mSim.options().faults.noBanner || mSim.options().faults.silentAfterBanner;
}

void Session::open()
{
    if (mSim.options().faults.noBanner)
        return;
    const auto b = banner(kVersion);
    queue(std::vector<uint8_t>(b.begin(), b.end()));
}

void Session::queue(std::vector<uint8_t> bytes)
{
    mPending += bytes.size();
    mOut.push_back({std::make_shared<const std::vector<uint8_t>>(std::move(bytes))});
}

void Session::consume(size_t n)
{
    mPending -= n;
    n += mOffset;
    while (!mOut.empty() && n >= mOut.front().bytes->size()) {
        n -= mOut.front().bytes->size();
        mOut.pop_front();
    }
    mOffset = n;
}

bool Session::withinOutputBound()
{
    if (mPending <= mSim.outputBound())
        return true;
    if (!mClosing)
        reject("not reading: " + std::to_string(mPending) + " bytes waiting to be sent");
    return false;
}

void Session::reject(const std::string& reason)
{
    mClosing = true;
    mRejectReason = reason;
    Received rec;
    rec.client = mId;
    rec.event = "rejected";
    rec.reason = reason;
    mRecord(rec);
}

bool Session::feed(const uint8_t* data, size_t size)
{
    if (mClosing)
        return false;
    mIn.insert(mIn.end(), data, data + size);
    size_t at = 0;
    while (!mClosing && mIn.size() - at >= kHeaderSize) {
        Header h;
        try {
            h = decodeHeader(mIn.data() + at);
        } catch (const DecodeError& e) {
            reject(e.what());
            break;
        }
        if (h.size > kMaxClientBody) {
            reject("message size " + std::to_string(h.size) + " exceeds the limit of " +
                   std::to_string(kMaxClientBody) + " bytes");
            break;
        }
        if (mIn.size() - at < kHeaderSize + h.size)
            break; // the rest of the body is still on its way
        const uint8_t* body = mIn.data() + at + kHeaderSize;
        at += kHeaderSize + h.size;
        if (!handle(h, body))
            break;
        if (!withinOutputBound())
            break;
        const int closeAfter = mSim.options().faults.closeAfterMessages;
        if (closeAfter > 0 && ++mMessages >= closeAfter)
            mClosing = true;
    }
    if (mClosing)
        mIn.clear();
    else
        mIn.erase(mIn.begin(), mIn.begin() + long(at));
    return !mClosing;
}

bool Session::handle(const Header& h, const uint8_t* body)
{
    if (h.type < kData || h.type > kNack) {
        reject("unknown message type " + std::to_string(h.type));
        return false;
    }
    mSim.advance();
    Received rec = entryFor(mId, "message", h);
    try {
        switch (h.interf) {
        case kPlayerInterface:
            handlePlayer(h, body, rec);
            break;
        case kPosition2dInterface:
            handlePosition(h, body, rec);
            break;
        case kCameraInterface:
            handleCamera(h, body, rec);
            break;
        default:
            mRecord(rec);
            handleDevice(h, body, rec);
            break;
        }
    } catch (const DecodeError& e) {
        reject(std::string(interfaceName(h.interf)) + " " + typeName(h.type) + " subtype " +
               std::to_string(h.subtype) + ": " + e.what());
        return false;
    }
    return true;
}

Header Session::serverHeader(uint32_t interf, uint32_t index, uint32_t type, uint32_t subtype) const
{
    Header h;
    h.host = kHostWord;
    h.robot = mSim.port();
    h.interf = interf;
    h.index = index;
    h.type = type;
    h.subtype = subtype;
    h.timestamp = mSim.now();
    return h;
}

void Session::reply(const Header& request, uint32_t type, bool echoSeq,
                    const std::vector<uint8_t>& body)
{
    if (silent())
        return;
    Header h = serverHeader(request.interf, request.index, type, request.subtype);
    h.seq = echoSeq ? request.seq : 0;
    queue(message(h, body));
}

// A device this server does not offer: a request fails at once, anything else is dropped.
void Session::handleDevice(const Header& h, const uint8_t*, Received&)
{
    if (h.type == kRequest)
        reply(h, kNack, false);
}

bool Session::offers(uint32_t interf, uint32_t index) const
{
    return index == 0 &&
           (interf == kPosition2dInterface || (interf == kCameraInterface && mSim.cameraOffered()));
}

void Session::handlePlayer(const Header& h, const uint8_t* body, Received& rec)
{
    if (h.type != kRequest) {
        mRecord(rec);
        if (h.size == 0)
            reply(h, kNack, true);
        return;
    }
    switch (h.subtype) {
    case kPlayerReqDev: {
        DeviceRequest req = decodeDeviceRequest(body, h.size);
        rec.devInterf = req.interf;
        rec.devIndex = req.index;
        rec.access = req.access;
        mRecord(rec);
        DeviceRequest out;
        out.host = kHostWord;
        out.robot = mSim.port();
        out.interf = req.interf;
        out.index = req.index;
        bool* open = nullptr;
        if (req.interf == kPosition2dInterface && req.index == 0)
            open = &mPositionOpen;
        else if (req.interf == kCameraInterface && req.index == 0 && mSim.cameraOffered())
            open = &mCameraOpen;
        if (!open) {
            // The one NACK with a body: the address, access ERROR, no driver name.
            out.access = kAccessError;
            std::vector<uint8_t> b;
            encode(b, out);
            reply(h, kNack, true, b);
            return;
        }
        out.driverName = kDriverName;
        const bool position = open == &mPositionOpen;
        if (req.access == kAccessOpen) {
            if (!*open && position)
                ++mSim.positionSubscribers;
            *open = true;
            out.access = kAccessOpen;
        } else if (req.access == kAccessClose && *open) {
            *open = false;
            out.access = kAccessClose;
            if (position && --mSim.positionSubscribers == 0)
                mSim.world().setCommand(0, 0, 0);
        } else {
            out.access = kAccessError;
        }
        std::vector<uint8_t> b;
        encode(b, out);
        reply(h, kAck, true, b);
        return;
    }
    case kPlayerReqDevList: {
        // What playerv asks first. Player's request is empty; a zero-length list decodes too.
        if (h.size != 0)
            decodeDeviceList(body, h.size);
        mRecord(rec);
        std::vector<DeviceAddress> devices{{kHostWord, mSim.port(), kPosition2dInterface, 0}};
        if (mSim.cameraOffered())
            devices.push_back({kHostWord, mSim.port(), kCameraInterface, 0});
        std::vector<uint8_t> b;
        encode(b, devices);
        reply(h, kAck, true, b);
        return;
    }
    case kPlayerReqDriverInfo: {
        DriverInfo info = decodeDriverInfo(body, h.size);
        mRecord(rec);
        if (!offers(info.addr.interf, info.addr.index)) {
            reply(h, kNack, true);
            return;
        }
        info.addr.host = kHostWord;
        info.addr.robot = mSim.port();
        info.driverName = kDriverName;
        std::vector<uint8_t> b;
        encode(b, info);
        reply(h, kAck, true, b);
        return;
    }
    case kPlayerReqData:
        if (h.size != 0)
            throw DecodeError("data request with a body of " + std::to_string(h.size) + " bytes");
        mRecord(rec);
        reply(h, kAck, true);
        if (mMode == kDataModePull)
            dataRound();
        return;
    case kPlayerReqDataMode: {
        const DataMode m = decodeDataMode(body, h.size);
        rec.mode = m.mode;
        mRecord(rec);
        // Like Player: an unknown mode is acknowledged and changes nothing.
        if (m.mode == kDataModePush || m.mode == kDataModePull)
            mMode = m.mode;
        reply(h, kAck, true);
        return;
    }
    case kPlayerReqAddReplaceRule:
        decodeReplaceRule(body, h.size);
        mRecord(rec);
        reply(h, kAck, true);
        return;
    default:
        mRecord(rec);
        // Player answers what it cannot handle only when there is no body to decode.
        if (h.size == 0)
            reply(h, kNack, true);
        return;
    }
}

void Session::handlePosition(const Header& h, const uint8_t* body, Received& rec)
{
    if (h.type == kCommand && h.subtype == kPosition2dCmdVel) {
        const Velocity v = decodeVelocity(body, h.size);
        rec.px = v.px;
        rec.py = v.py;
        rec.pa = v.pa;
        rec.state = v.state;
        mRecord(rec);
        if (!std::isfinite(v.px) || !std::isfinite(v.py) || !std::isfinite(v.pa)) {
            reject("velocity command with a value that is not a finite number");
            return;
        }
        if (h.index == 0)
            mSim.world().setCommand(0, v.px, v.pa); // sideways speed: a differential drive has none
        return;
    }
    if (h.type == kRequest && h.subtype == kPosition2dReqMotorPower) {
        const MotorPower m = decodeMotorPower(body, h.size);
        rec.state = m.state;
        mRecord(rec);
        if (h.index != 0)
            return handleDevice(h, body, rec);
        if (mSim.options().faults.refuseMotorPower) {
            reply(h, kNack, false);
            return;
        }
        mSim.world().setMotors(0, m.state != 0);
        reply(h, kAck, false);
        return;
    }
    if (h.type == kRequest && h.subtype == kPosition2dReqGetGeom) {
        if (h.size != 0)
            throw DecodeError("geometry request with a body of " + std::to_string(h.size) +
                              " bytes");
        mRecord(rec);
        if (h.index != 0)
            return handleDevice(h, body, rec);
        Position2dGeometry g;
        g.width = kRobotWidth;
        g.length = kRobotLength;
        g.height = kRobotHeight;
        std::vector<uint8_t> b;
        encode(b, g);
        reply(h, kAck, false, b);
        return;
    }
    mRecord(rec);
    if (h.index != 0)
        return handleDevice(h, body, rec);
    // Player's default for a request a driver does not handle.
    if (h.type == kRequest)
        reply(h, kNack, false);
}

void Session::handleCamera(const Header& h, const uint8_t* body, Received& rec)
{
    mRecord(rec);
    if (h.index != 0 || !mSim.cameraOffered())
        return handleDevice(h, body, rec);
    if (h.type == kRequest)
        reply(h, kNack, false);
}

void Session::recordSent(const Header& h)
{
    if (!mSim.options().logSent)
        return;
    Received rec = entryFor(mId, "sent", h);
    rec.timestamp = h.timestamp;
    mRecord(rec);
}

int Session::queueData()
{
    int n = 0;
    if (mPositionOpen) {
        ++n;
        Header h = serverHeader(kPosition2dInterface, 0, kData, kPosition2dDataState);
        h.timestamp = mSim.dataStamp(kPosition2dInterface);
        std::vector<uint8_t> b;
        encode(b, mSim.positionState());
        queue(message(h, b));
        recordSent(h);
    }
    if (mCameraOpen && mSim.cameraOffered()) {
        ++n;
        auto body = mSim.cameraBody();
        Header h = serverHeader(kCameraInterface, 0, kData, kCameraDataState);
        h.timestamp = mSim.dataStamp(kCameraInterface);
        h.size = uint32_t(body->size());
        std::vector<uint8_t> head(kHeaderSize);
        encodeHeader(head.data(), h);
        queue(std::move(head));
        mPending += body->size();
        mOut.push_back({std::move(body)});
        recordSent(h);
    }
    return n;
}

void Session::dataRound()
{
    // No data, no SYNCH: a round without data makes the client's Read() fail.
    if (silent() || queueData() == 0)
        return;
    Header s;
    s.interf = kPlayerInterface;
    s.type = kSynch;
    s.subtype = kPlayerSynchOk;
    s.timestamp = mSim.now();
    queue(message(s));
}

bool Session::wantsPush() const
{
    return !mClosing && !silent() && mMode == kDataModePush && (mPositionOpen || mCameraOpen);
}

void Session::publish()
{
    if (wantsPush())
        queueData();
}

} // namespace sim
