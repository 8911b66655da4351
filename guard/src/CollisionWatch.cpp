/*
 * Gives each watched robot its own non-blocking connection to the server, brings it through a
 * handshake to a stream of scans, and holds motion commands against the latest scan. The owner's
 * loop gathers sockets and deadlines with pollSet(), passes ready sockets to serve() and lets
 * check() act on timeouts. An accepted reply queues the next request, and Step records which reply
 * is awaited, until Reading is reached. judge() rules on a new command and keeps it in the robot's
 * record; scan(), fail() and check() then lead to rejudge(), which rules on the kept command again
 * and sends through the hooks when the result differs. A broken connection goes through fail() to
 * Idle, from where check() connects again.
 */
#include "CollisionWatch.h"

#include "os/ErrorText.h"
#include "protocol/xdr.h"
#include "robotside/Motion.h"
#include "robotside/Words.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace guard {

using namespace protocol;
using robotside::Judgement;
using robotside::Ruling;
using robotside::Twist;
using serving::Line;

namespace {

// The largest message the watch takes from the server: a scan of the most readings a
// ranger may send, and room besides.
constexpr uint32_t kMaxWatchBody = uint32_t(rangerValuesSize(kMaxRangeCount) + 64 * 1024);
constexpr size_t kReadChunk = 64 * 1024;
// A scan's bytes may pile up this far while the loop is busy; more fails the connection.
constexpr size_t kMaxBuffered = 4u << 20;

// Compares exactly, without a tolerance, so even a tiny change in the allowed twist makes
// rejudge() send a new command.
bool sameTwist(const Twist& a, const Twist& b)
{
    return a.vx == b.vx && a.vy == b.vy && a.va == b.va;
}

// Three decimals, for log figures alone: 0.12345 becomes 0.123. The judging itself works on the
// unrounded values.
double rounded(double v)
{
    return std::round(v * 1000) / 1000;
}

// Turns the element's offset by the device's yaw, then adds the device's position; the yaws add up
// and are not wrapped. A device at (1, 0) with yaw pi/2 and an element at (0.2, 0) with yaw 0
// gives (1, 0.2) with yaw pi/2. Only x, y and yaw count here.
robotside::SensorPose compose(const Pose3d& device, const Pose3d& element)
{
    const double c = std::cos(device.yaw), s = std::sin(device.yaw);
    return {device.px + c * element.px - s * element.py,
            device.py + s * element.px + c * element.py, device.yaw + element.yaw};
}

std::string deviceText(const char* aInterf, uint32_t aIndex)
{
    return std::string(aInterf) + ":" + std::to_string(aIndex);
}

} // namespace

// Opens nothing yet: a robot's connection begins with the first want() for its index.
CollisionWatch::CollisionWatch(const CollisionStop& aSettings, const sockaddr_storage& aServer,
                               socklen_t aServerLen, uint16_t aServerPort, Hooks aHooks)
    : mSettings(aSettings), mServer(aServer), mServerLen(aServerLen), mServerPort(aServerPort),
      mHooks(std::move(aHooks))
{
}

CollisionWatch::~CollisionWatch() = default;

// May be called for every message, as a robot already in the map is left alone. Once kMaxRobots
// are in the map a new index is dropped silently here; judge() then finds no entry and refuses the
// motion.
void CollisionWatch::want(uint32_t aIndex, double aNow)
{
    if (mRobots.count(aIndex) || mRobots.size() >= kMaxRobots)
        return;
    Robot& r = mRobots[aIndex];
    r.index = aIndex;
    r.model = robotside::CollisionModel(
        {mSettings.timeBound, mSettings.stopDistance, mSettings.scanTimeout},
        robotside::centredFootprint(mSettings.length, mSettings.width));
    // Both sizes must be given. With either at zero the handshake asks position2d for its geometry
    // first.
    r.haveFootprint = mSettings.length > 0 && mSettings.width > 0;
    connect(r, aNow);
}

// Starts a fresh connection attempt. r.fd is set only once the attempt is under way, so after an
// early failure the robot has no socket and just a retry time.
void CollisionWatch::connect(Robot& r, double aNow)
{
    // A half-received message or an unsent request of the previous connection would corrupt the
    // framing of the new one.
    r.in.clear();
    r.out.clear();
    os::Fd fd(::socket(mServer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(r, "cannot create a socket: " + os::errorText(errno), aNow);
    // Requests are small and each waits for its answer, so they should not be held back to be
    // merged with later data.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&mServer), mServerLen);
    if (rc != 0 && errno != EINPROGRESS)
        return fail(r, "cannot connect to the server: " + os::errorText(errno), aNow);
    r.fd = std::move(fd);
    // A connect that finishes at once skips Connecting, since there is no pending result to
    // collect. In Banner the server speaks first.
    r.step = rc == 0 ? Step::Banner : Step::Connecting;
    r.due = aNow + kReplyWithin;
}

void CollisionWatch::fail(Robot& r, const std::string& aWhy, double aNow)
{
    // r.down still holds the previous reason here, so a server that stays away logs one line and
    // not one per retry. scan() clears r.down, which lets the same failure be logged again after a
    // working spell.
    if (r.down != aWhy)
        mHooks.record(Line("ranger failed").number("index", r.index).text("reason", aWhy));
    r.fd.reset();
    r.in.clear();
    r.out.clear();
    r.model.lost();
    r.down = aWhy;
    r.step = Step::Idle;
    r.due = aNow + kRetryAfter;
    // Comes last because rejudge() rules by the model and takes the reason it logs from r.down,
    // both of which were just updated.
    rejudge(r, aNow);
}

// Only queues the bytes: serve() writes them right after reading, or pollSet() asks for POLLOUT
// while any remain. The step changes and the reply deadline restarts together, so there is one
// awaited request at a time.
void CollisionWatch::request(Robot& r, Step aStep, uint32_t aInterf, uint32_t aSubtype,
                             const std::vector<uint8_t>& aBody, double aNow)
{
    // Requests to the player interface go to index 0, whichever robot they concern; other
    // interfaces are addressed by the robot's index.
    const std::vector<uint8_t> m = protocol::message(
        makeHeader(clientAddress(aInterf, aInterf == kPlayerInterface ? 0 : r.index, mServerPort),
                   kRequest, aSubtype, wallClock()),
        aBody);
    r.out.insert(r.out.end(), m.begin(), m.end());
    r.step = aStep;
    r.due = aNow + kReplyWithin;
}

// Opening is asked of the player interface, with the wanted device named in the body. That is why
// granted() in reply() looks for a kPlayerReqDev answer and not for one from the device.
void CollisionWatch::openDevice(Robot& r, Step aStep, uint32_t aInterf, uint32_t aAccess,
                                double aNow)
{
    DeviceRequest d;
    d.robot = mServerPort;
    d.interf = aInterf;
    d.index = r.index;
    d.access = aAccess;
    std::vector<uint8_t> body;
    encode(body, d);
    request(r, aStep, kPlayerInterface, kPlayerReqDev, body, aNow);
}

void CollisionWatch::pollSet(std::vector<pollfd>& aFds,
                             const std::function<void(double)>& aWakeAt) const
{
    for (const auto& [index, r] : mRobots) {
        // r.due is the retry time in Idle and the deadline in the handshake steps; in Reading it
        // is out of date and would cause needless wake-ups.
        if (r.step != Step::Reading)
            aWakeAt(r.due);
        // A held command is judged again once the scan in hand goes stale.
        if (r.held != Held::None && r.model.haveScan())
            aWakeAt(r.model.staleAt() + 0.001);
        // An Idle robot has no socket, but its retry time has already been passed on above.
        if (!r.fd)
            continue;
        // A non-blocking connect reports its end, good or bad, by the socket becoming writable.
        short events = r.step == Step::Connecting ? POLLOUT : POLLIN;
        if (!r.out.empty())
            events |= POLLOUT;
        aFds.push_back({r.fd.get(), events, 0});
    }
}

// Finds the robot by descriptor, so entries need not follow the map's order. Failures in this pass
// only close sockets; new connections are left to check().
void CollisionWatch::serve(const pollfd* aFds, size_t aCount, double aNow)
{
    for (size_t i = 0; i < aCount; ++i) {
        if (!aFds[i].revents)
            continue;
        for (auto& [index, r] : mRobots) {
            if (!r.fd || r.fd.get() != aFds[i].fd)
                continue;
            if (r.step == Step::Connecting) {
                // SO_ERROR holds the outcome of the connect that ran in the background: 0 means
                // connected, anything else is the errno it failed with.
                int error = 0;
                socklen_t len = sizeof error;
                if (::getsockopt(r.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
                if (error != 0) {
                    fail(r, "cannot connect to the server: " + os::errorText(error), aNow);
                    break;
                }
                // r.due is left as connect() set it, so connecting and receiving the banner share
                // one kReplyWithin.
                r.step = Step::Banner;
            }
            // Hang-ups and errors are read too: recv() then reports the end or the errno, and
            // fail() gets its reason. Ignored, they would make poll() return at once again and
            // again.
            if (aFds[i].revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(r, aNow);
            // readFrom() may have dropped the connection, hence the test of r.fd. If it queued the
            // next request instead, that goes out now without another round of poll().
            if (r.fd && !r.out.empty())
                writeTo(r, aNow);
            break;
        }
    }
}

// Sends until the queue is empty or the socket is full. What is left stays in r.out, and pollSet()
// then asks for POLLOUT.
void CollisionWatch::writeTo(Robot& r, double aNow)
{
    while (!r.out.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed could raise SIGPIPE
        // and end the process; with it the call returns EPIPE.
        const ssize_t n = ::send(r.fd.get(), r.out.data(), r.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(r, "server failed: " + os::errorText(errno), aNow);
            return;
        }
        r.out.erase(r.out.begin(), r.out.begin() + n);
    }
}

// Reads until the socket has nothing more and handles whole messages after each chunk. TCP keeps
// no message borders, so a chunk may hold several messages or part of one; the unfinished rest
// waits in r.in.
void CollisionWatch::readFrom(Robot& r, double aNow)
{
    uint8_t buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(r.fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(r, "server failed: " + os::errorText(errno), aNow);
            return;
        }
        if (n == 0)
            return fail(r, "server closed the sensor's connection", aNow);
        if (r.in.size() + size_t(n) > kMaxBuffered)
            return fail(r, "server sent more than the watch buffers", aNow);
        r.in.insert(r.in.end(), buf, buf + n);
        // Counts the bytes of r.in already handled, so that they are erased once per chunk and not
        // once per message.
        size_t at = 0;
        if (r.step == Step::Banner) {
            // The banner may arrive in pieces; nothing is consumed until it is whole.
            if (r.in.size() < kBannerSize)
                continue;
            if (!isPlayerBanner(r.in.data(), kBannerSize))
                return fail(r, "not a Player server: no Player banner", aNow);
            at = kBannerSize;
            if (r.haveFootprint)
                openDevice(r, Step::OpenRanger, kRangerInterface, kAccessOpen, aNow);
            else
                openDevice(r, Step::OpenPosition, kPosition2dInterface, kAccessOpen, aNow);
        }
        // r.fd must be tested first. If message() failed the connection, r.in is empty while at is
        // not, and the unsigned subtraction would wrap to a huge size.
        while (r.fd && r.in.size() - at >= kHeaderSize) {
            Header h;
            try {
                h = decodeHeader(r.in.data() + at);
            } catch (const DecodeError& e) {
                return fail(r, std::string("server sent a bad message: ") + e.what(), aNow);
            }
            // Checked before waiting for the body, so an oversized length is turned down on its
            // header alone.
            if (h.size > kMaxWatchBody)
                return fail(r, "server sent a message of " + std::to_string(h.size) + " bytes",
                            aNow);
            // The body is not all here yet. at still points to the header, which is decoded again
            // when more bytes have come.
            if (r.in.size() - at < kHeaderSize + h.size)
                break;
            message(r, h, r.in.data() + at + kHeaderSize, aNow);
            at += kHeaderSize + h.size;
        }
        if (!r.fd)
            return;
        r.in.erase(r.in.begin(), r.in.begin() + long(at));
    }
}

// Replies drive the handshake; data counts only in Reading and for this robot's index, and
// anything else is ignored. The decoders called below throw on a malformed body, and catching that
// here turns it into a failed connection.
void CollisionWatch::message(Robot& r, const Header& h, const uint8_t* aBody, double aNow)
{
    try {
        if (h.type == kAck || h.type == kNack)
            reply(r, h, aBody, aNow);
        else if (h.type == kData && r.step == Step::Reading && h.index == r.index)
            scan(r, h, aBody, aNow);
    } catch (const DecodeError& e) {
        fail(r,
             std::string("server sent a bad ") + interfaceName(h.interf) + " message: " + e.what(),
             aNow);
    }
}

// Takes one step of the handshake: position2d open and geometry (skipped with a known footprint),
// then ranger open, geometry and configuration, or laser open and geometry if the ranger is
// refused. Cases that return have queued the next request, failed or ignored the message; cases
// that break have finished the handshake. A reply that is not the awaited one leaves the step and
// its deadline as they were.
void CollisionWatch::reply(Robot& r, const Header& h, const uint8_t* aBody, double aNow)
{
    const bool ack = h.type == kAck;
    // Gives 1 for granted, 0 for refused and -1 for a reply to something else. A nack is matched
    // by interface and subtype alone, as its body is not decoded.
    auto granted = [&](uint32_t aInterf) {
        if (h.interf != kPlayerInterface || h.subtype != kPlayerReqDev)
            return -1; // not the reply awaited
        if (!ack)
            return 0;
        const DeviceRequest d = decodeDeviceRequest(aBody, h.size);
        if (d.interf != aInterf || d.index != r.index)
            return -1;
        // An ack can still mean a refusal: any access other than these two counts as 0.
        return d.access == kAccessOpen || d.access == kAccessClose ? 1 : 0;
    };
    auto answers = [&](uint32_t aInterf, uint32_t aSubtype) {
        return h.interf == aInterf && h.index == r.index && h.subtype == aSubtype;
    };
    switch (r.step) {
    case Step::OpenPosition: {
        const int g = granted(kPosition2dInterface);
        if (g < 0)
            return;
        if (g == 0)
            return fail(r, deviceText("position2d", r.index) + " refused", aNow);
        return request(r, Step::PositionGeometry, kPosition2dInterface, kPosition2dReqGetGeom, {},
                       aNow);
    }
    case Step::PositionGeometry: {
        if (!answers(kPosition2dInterface, kPosition2dReqGetGeom))
            return;
        if (!ack)
            return fail(r, deviceText("position2d", r.index) + " refused its geometry", aNow);
        const Position2dGeometry g = decodePosition2dGeometry(aBody, h.size);
        const robotside::Footprint f = robotside::footprintOf(g.px, g.py, g.yaw, g.length, g.width);
        // A footprint without a size gives nothing to judge by, so the connection fails and is
        // tried again later.
        if (!f.valid())
            return fail(r, deviceText("position2d", r.index) + " has no size", aNow);
        r.model.setFootprint(f);
        // fail() does not reset this, so later connections of this robot go from the banner
        // straight to the ranger.
        r.haveFootprint = true;
        // position2d stays open: under Stage, a client that closes it stalls the rounds of
        // every client reading in PULL mode.
        return openDevice(r, Step::OpenRanger, kRangerInterface, kAccessOpen, aNow);
    }
    case Step::OpenRanger: {
        const int g = granted(kRangerInterface);
        if (g < 0)
            return;
        if (g == 0) // no ranger: a laser, perhaps
            return openDevice(r, Step::OpenLaser, kLaserInterface, kAccessOpen, aNow);
        r.laser = false;
        return request(r, Step::RangerGeometry, kRangerInterface, kRangerReqGetGeom, {}, aNow);
    }
    case Step::RangerGeometry:
        if (!answers(kRangerInterface, kRangerReqGetGeom))
            return;
        if (!ack)
            return fail(r, deviceText("ranger", r.index) + " refused its geometry", aNow);
        r.rangerGeometry = decodeRangerGeometry(aBody, h.size);
        // With exactly one element its pose is added to the device's. With none or several, the
        // device's own pose stands for the whole sensor; scan() places several elements one by one
        // when their number matches the readings.
        r.sensor = compose(r.rangerGeometry.pose, r.rangerGeometry.elementPoses.size() == 1
                                                      ? r.rangerGeometry.elementPoses[0]
                                                      : Pose3d{});
        return request(r, Step::RangerConfig, kRangerInterface, kRangerReqGetConfig, {}, aNow);
    case Step::RangerConfig:
        if (!answers(kRangerInterface, kRangerReqGetConfig))
            return;
        if (!ack)
            return fail(r, deviceText("ranger", r.index) + " refused its configuration", aNow);
        r.rangerConfig = decodeRangerConfig(aBody, h.size);
        break;
    case Step::OpenLaser: {
        const int g = granted(kLaserInterface);
        if (g < 0)
            return;
        if (g == 0)
            return fail(r,
                        "neither " + deviceText("ranger", r.index) + " nor " +
                            deviceText("laser", r.index) + " opens",
                        aNow);
        r.laser = true;
        return request(r, Step::LaserGeometry, kLaserInterface, kLaserReqGetGeom, {}, aNow);
    }
    case Step::LaserGeometry: {
        if (!answers(kLaserInterface, kLaserReqGetGeom))
            return;
        if (!ack)
            return fail(r, deviceText("laser", r.index) + " refused its geometry", aNow);
        // No configuration is requested for a laser, since each of its scans carries its own start
        // angle, resolution and maximum range.
        const LaserGeometry g = decodeLaserGeometry(aBody, h.size);
        r.sensor = compose(g.pose, Pose3d{});
        break;
    }
    default:
        return;
    }
    // From here r.due plays no part: a silent sensor does not fail the connection, its scan just
    // goes stale. r.down keeps its text until the first scan arrives.
    r.step = Step::Reading;
    const robotside::Footprint& f = r.model.footprint();
    mHooks.record(Line("ranger open")
                      .number("index", r.index)
                      .text("device", deviceText(r.laser ? "laser" : "ranger", r.index))
                      .number("front", rounded(f.front))
                      .number("back", rounded(f.back))
                      .number("left", rounded(f.left))
                      .number("right", rounded(f.right)));
}

// Fills the point buffer the model hands out, then calls scanned() to date it. Data of another
// kind returns before scanned(), so it does not count as a new scan.
void CollisionWatch::scan(Robot& r, const Header& h, const uint8_t* aBody, double aNow)
{
    std::vector<robotside::Point2>& points = r.model.nextScan();
    points.clear();
    if (!r.laser && h.interf == kRangerInterface &&
        (h.subtype == kRangerDataRange || h.subtype == kRangerDataRangeStamped)) {
        const RangerValues v = h.subtype == kRangerDataRange
                                   ? decodeRangerValues(aBody, h.size)
                                   : decodeRangerValuesStamped(aBody, h.size).data;
        const RangerConfig& c = r.rangerConfig;
        const RangerGeometry& g = r.rangerGeometry;
        // A maximum range of zero or less is taken as not given, and kNoContact serves as the
        // limit.
        const double maxRange = c.maxRange > 0 ? c.maxRange : robotside::kNoContact;
        if (g.elementPoses.size() > 1 && g.elementPoses.size() == v.values.size()) {
            // One reading per element (a sonar ring), each along its element's heading.
            for (size_t i = 0; i < v.values.size(); ++i)
                robotside::appendScanPoints(&v.values[i], 1, 0, 0,
                                            compose(g.pose, g.elementPoses[i]), c.minRange,
                                            maxRange, points);
        } else {
            // If no resolution was given, the readings are spread evenly from minAngle to
            // maxAngle, both ends included: -1.5 to 1.5 with 301 readings gives 3.0 / 300 = 0.01.
            // With fewer than two readings the step stays 0, which avoids a division by zero.
            double step = c.angularRes;
            if (step == 0 && v.values.size() > 1)
                step = (c.maxAngle - c.minAngle) / double(v.values.size() - 1);
            robotside::appendScanPoints(v.values.data(), v.values.size(), c.minAngle, step,
                                        r.sensor, c.minRange, maxRange, points);
        }
    } else if (r.laser && h.interf == kLaserInterface &&
               (h.subtype == kLaserDataScan || h.subtype == kLaserDataScanPose)) {
        const LaserScan s = h.subtype == kLaserDataScan ? decodeLaserScan(aBody, h.size)
                                                        : decodeLaserScanPose(aBody, h.size).scan;
        const std::vector<double> ranges(s.ranges.begin(), s.ranges.end());
        const double maxRange = s.maxRange > 0 ? double(s.maxRange) : robotside::kNoContact;
        robotside::appendScanPoints(ranges.data(), ranges.size(), s.minAngle, s.resolution,
                                    r.sensor, 0, maxRange, points);
    } else {
        return; // another kind of data
    }
    // The order matters: the scan is dated and the old reason for having none is cleared before
    // the held command is judged by it.
    r.model.scanned(aNow);
    r.down.clear();
    rejudge(r, aNow);
}

// Uses r.held and r.address, so both must be set before the call. A zero goes out as a plain
// velocity even when a car command is held; otherwise a car command keeps its own form, speed in
// vx and angle in va.
std::vector<uint8_t> CollisionWatch::velocityMessage(const Robot& r, const Twist& v,
                                                     double aStamp) const
{
    std::vector<uint8_t> body;
    if (r.held == Held::Car && !v.zero()) {
        encode(body, CarCommand{v.vx, v.va});
        return protocol::message(makeHeader(r.address, kCommand, kPosition2dCmdCar, aStamp), body);
    }
    encode(body, Velocity{v.vx, v.vy, v.va, 1});
    return protocol::message(makeHeader(r.address, kCommand, kPosition2dCmdVel, aStamp), body);
}

// The distance logged depends on the ruling: for a stop it is the nearest distance, for a scaled
// command the path up to the contact. Pass comes here from rejudge(), when a slowed command is let
// back up.
void CollisionWatch::logJudgement(const char* aEvent, int aClient, uint32_t aIndex,
                                  const Judgement& j, const std::string& aReason)
{
    Line line(aEvent, aClient);
    line.number("index", aIndex);
    if (j.ruling == Ruling::Stop)
        line.number("distance", rounded(j.nearest));
    if (j.ruling == Ruling::Slowed || j.ruling == Ruling::Pass) {
        line.number("scale", rounded(j.scale));
        line.number("distance", rounded(j.contact.path));
    }
    if (!aReason.empty())
        line.text("reason", aReason);
    mHooks.record(line);
}

// On a refusal or a stop aMessage becomes a zero and false is returned; on a slowdown it is
// rebuilt with the allowed twist; on a pass its bytes stay untouched.
bool CollisionWatch::judge(int aClient, const Header& aHeader, const ClientBody& aCommand,
                           std::vector<uint8_t>& aMessage, double aNow)
{
    const uint32_t index = aHeader.index;
    // Must come before the lookup, so that a robot first met through this command gets its entry
    // and starts connecting.
    want(index, aNow);
    const auto it = mRobots.find(index);
    const DeviceAddress address{aHeader.host, aHeader.robot, aHeader.interf, index};
    // The zero also ends whatever the robot was still running, so an earlier held command is
    // dropped; otherwise the next scan could send it again.
    auto refuse = [&](const std::string& aWhy) {
        mHooks.record(
            Line("collision refused", aClient).number("index", index).text("reason", aWhy));
        aMessage = robotside::zeroVelocity(address, aHeader.timestamp);
        if (it != mRobots.end())
            it->second.held = Held::None;
        return false;
    };
    if (it == mRobots.end())
        return refuse("more than " + std::to_string(kMaxRobots) + " robots watched");
    Robot& r = it->second;
    Twist command;
    Held kind = Held::Velocity;
    if (const auto* v = std::get_if<Velocity>(&aCommand)) {
        command = {v->px, v->py, v->pa};
    } else if (const auto* c = std::get_if<CarCommand>(&aCommand)) {
        command = {c->velocity, 0, c->angle};
        kind = Held::Car;
    } else {
        return refuse("a goal pose or heading: its path is not known");
    }
    const Judgement j = r.model.judge(command, aNow);
    // r.down is empty if the last scan went stale before check() took note of it; the timeout
    // itself is then the reason.
    if (j.ruling == Ruling::NoScan)
        return refuse(r.down.empty()
                          ? "no scan within " + robotside::secondsText(mSettings.scanTimeout)
                          : r.down);
    if (j.ruling == Ruling::Stop) {
        logJudgement("collision stop", aClient, index, j);
        aMessage = robotside::zeroVelocity(address, aHeader.timestamp);
        r.held = Held::None;
        return false;
    }
    // The record is filled before velocityMessage() is called, as that reads the kind and address
    // from it. command keeps what was asked and sent what was allowed: judging again from command
    // lets the speed rise once the way clears.
    r.held = kind;
    r.commander = aClient;
    r.address = address;
    r.command = command;
    r.sent = j.allowed;
    r.stamp = aHeader.timestamp;
    r.arrived = aNow;
    if (j.ruling == Ruling::Slowed) {
        logJudgement("collision slowed", aClient, index, j);
        aMessage = velocityMessage(r, j.allowed, aHeader.timestamp);
    }
    return true;
}

// Does nothing without a held command. Otherwise it judges the twist originally asked for, not the
// reduced one last sent.
void CollisionWatch::rejudge(Robot& r, double aNow)
{
    if (r.held == Held::None)
        return;
    const Judgement j = r.model.judge(r.command, aNow);
    if (j.ruling == Ruling::Stop || j.ruling == Ruling::NoScan) {
        // Dropped whether or not the zero can be sent, so a later scan does not set the robot
        // moving again; that takes a new command.
        r.held = Held::None;
        const bool sent = mHooks.send(r.commander, r.index,
                                      robotside::zeroVelocity(r.address, wallClock()), false);
        // The commander's connection is gone and no zero went out, so no stop is logged.
        if (!sent)
            return;
        if (j.ruling == Ruling::Stop)
            logJudgement("collision stop", r.commander, r.index, j);
        else
            mHooks.record(Line("robot stopped", r.commander)
                              .number("index", r.index)
                              .text("reason", r.down.empty()
                                                  ? "no scan within " + robotside::secondsText(
                                                                            mSettings.scanTimeout)
                                                  : r.down));
        return;
    }
    if (sameTwist(j.allowed, r.sent))
        return;
    // On the commander's clock, as if it had sent it now: a server judging late commands
    // by the connection's stamps sees no jump.
    const double stamp = r.stamp != 0 ? r.stamp + (aNow - r.arrived) : 0;
    if (!mHooks.send(r.commander, r.index, velocityMessage(r, j.allowed, stamp), true)) {
        r.held = Held::None;
        return;
    }
    r.sent = j.allowed;
    logJudgement("collision slowed", r.commander, r.index, j);
}

// Handles each robot's connection first, then the age of its scan. The reason for a stale scan is
// noted before rejudge() runs, and only if r.down is empty, so that a connection failure keeps its
// more exact text.
void CollisionWatch::check(double aNow)
{
    for (auto& [index, r] : mRobots) {
        if (r.step == Step::Idle && aNow >= r.due)
            connect(r, aNow);
        else if (r.step != Step::Reading && r.step != Step::Idle && aNow >= r.due)
            fail(r, "no answer from the server within " + robotside::secondsText(kReplyWithin),
                 aNow);
        if (r.model.haveScan() && !r.model.fresh(aNow) && r.down.empty())
            r.down = "no scan within " + robotside::secondsText(mSettings.scanTimeout);
        // Scans trigger rejudge() themselves; this covers their absence, when a held command would
        // otherwise run on unjudged.
        if (r.held != Held::None && !r.model.fresh(aNow))
            rejudge(r, aNow);
    }
}

// Sends nothing itself. Without it, the next scan could bring back the motion that was just ended.
void CollisionWatch::stopped(uint32_t aIndex)
{
    const auto it = mRobots.find(aIndex);
    if (it != mRobots.end())
        it->second.held = Held::None;
}

// Looks at all robots, as one client may command several. r.commander keeps its old value, which
// is not used again until judge() sets it along with a new held command.
void CollisionWatch::forget(int aClient)
{
    for (auto& [index, r] : mRobots)
        if (r.commander == aClient)
            r.held = Held::None;
}

} // namespace guard
