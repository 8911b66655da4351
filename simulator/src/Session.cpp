/*
 * Carries one client's connection to the simulated Player server. Bytes given to feed() are cut
 * into messages, and handle() decodes each body once, records the message and hands it to the
 * handler of its interface; answers and data leave through the output queue. handle() first stores
 * the message's freshness and kind of motion in members, which motionCommand() reads later in the
 * same call. The masks of open devices decide what queueData() sends and what leave() gives back
 * to the Simulation, whose robots, commanders and scans are shared between sessions. Once mClosing
 * is set, feed() takes no more input.
 */
#include "simulator/Session.h"

#include "simulator/Ranger.h"

#include <algorithm>
#include <cmath>

namespace sim {

using namespace protocol;

namespace {

// A message's address fields, from its header.
ClientMessage addressOf(const Header& h)
{
    ClientMessage m;
    m.type = h.type;
    m.interf = h.interf;
    m.index = h.index;
    m.subtype = h.subtype;
    return m;
}

// The record's fields of message h whose body was decoded as b.
ClientMessage recordOf(const Header& h, const ClientBody& b)
{
    // Fields the body does not carry keep their defaults. handlePosition() counts on that: it
    // tests the same six numbers for each numeric message and passes the pose of an odometry reset
    // on as zero.
    ClientMessage m = addressOf(h);
    if (const auto* r = std::get_if<DeviceRequest>(&b)) {
        m.devInterf = r->interf;
        m.devIndex = r->index;
        m.access = r->access;
    } else if (const auto* info = std::get_if<DriverInfo>(&b)) {
        m.devInterf = info->addr.interf;
        m.devIndex = info->addr.index;
    } else if (const auto* mode = std::get_if<DataMode>(&b)) {
        m.mode = mode->mode;
    } else if (const auto* v = std::get_if<Velocity>(&b)) {
        m.px = v->px, m.py = v->py, m.pa = v->pa;
        m.state = v->state;
    } else if (const auto* g = std::get_if<PositionGoal>(&b)) {
        m.px = g->px, m.py = g->py, m.pa = g->pa;
        m.vx = g->vx, m.vy = g->vy, m.va = g->va;
        m.state = g->state;
    } else if (const auto* c = std::get_if<CarCommand>(&b)) {
        // Speed goes to px and steering angle to pa; motionOf() below reads them back from these
        // two fields, so the pairs must change together.
        m.px = c->velocity;
        m.pa = c->angle;
    } else if (const auto* o = std::get_if<Odometry>(&b)) {
        m.px = o->px, m.py = o->py, m.pa = o->pa;
    } else if (const auto* power = std::get_if<MotorPower>(&b)) {
        m.state = power->state;
    } else if (const auto* position = std::get_if<PositionMode>(&b)) {
        m.state = position->state;
    } else if (const auto* on = std::get_if<PowerState>(&b)) {
        m.state = on->state;
    }
    return m;
}

// A record entry of client `client` about message m.
Received entryFor(int client, Event event, const ClientMessage& m)
{
    Received rec;
    // Assigning through the base reference fills the message part alone; client and event are the
    // entry's own and follow.
    static_cast<ClientMessage&>(rec) = m;
    rec.client = client;
    rec.event = event;
    return rec;
}

static_assert(kMaxRobots <= 32, "one bit per robot in a session's open devices");

// The index must be below 32, as a longer shift of a 32-bit value is undefined. Robot 3 gives 8.
uint32_t bit(uint32_t index)
{
    return uint32_t(1) << index;
}

} // namespace

Session::Session(Simulation& sim, int id, Recorder record)
    : mSim(sim), mId(id), mRecord(std::move(record)), mFresh(sim.options().limits.staleAfter)
{
}

// A session dropped without a leave() still gives up its robots. After an earlier leave() this
// call does nothing, so the first reason stands. The simulation and whatever the recorder writes
// to must outlive the session.
Session::~Session()
{
    leave(Reason::ClientClosed);
}

// Switches the robot rules as a group: motion limits, freshness, opening before commanding, the
// single commander, and the halts when a client leaves or falls silent.
bool Session::rules() const
{
    return mSim.options().limits.robotRules;
}

void Session::leave(Reason reason, const std::string& detail)
{
    if (mLeft)
        return;
    // Set before any work, so the stops are made and recorded once even if the destructor follows.
    mLeft = true;
    // Client gone: each robot it still commands and left moving stops; a robot another
    // client commanded since is that client's.
    for (const robotside::Device& d : mSim.commanders().release(mId))
        if (rules())
            haltRobot(d.index, reason, detail);
    // positionClosed() stands before rules() because it lowers the subscriber count, which must
    // happen with the rules off too. With two clients on robot 0 the count goes from 2 to 1 and
    // this sweep leaves the robot alone; the last one to go stops it.
    for (uint32_t i = 0; i < uint32_t(mSim.robotCount()); ++i) {
        if ((mPositionOpen & bit(i)) && mSim.positionClosed(int(i)) && rules())
            stopRobot(i, reason, detail);
        // Ranger and laser were counted separately when opened, so a client with both open on one
        // robot closes it twice.
        for (uint32_t open : {mRangerOpen, mLaserOpen})
            if (open & bit(i))
                mSim.rangers().closed(int(i));
    }
    mPositionOpen = 0;
    mRangerOpen = mLaserOpen = 0;
}

void Session::commanderSilent()
{
    if (!rules())
        return;
    // The robots are halted with haltRobot() and not stopRobot(), so the commanders' entries stay
    // as stopSilent() left them.
    const std::vector<robotside::Device> stopped = mSim.commanders().stopSilent(mId);
    for (const robotside::Device& d : stopped)
        haltRobot(d.index, Reason::CommanderSilent);
    // What it wrote during the outage is judged as such when it comes.
    if (!stopped.empty())
        mFresh.silentStop();
}

bool Session::drives() const
{
    // The world's word: a drive to a goal moves until the robot is there.
    return mSim.commanders().commandsAny(
        mId, [this](const robotside::Device& d) { return mSim.moving(d.index); });
}

// Holding a robot is enough here, standing or moving; drives() also asks that it moves.
bool Session::commands() const
{
    return mSim.commanders().commandsAny(mId, [](const robotside::Device&) { return true; });
}

void Session::stopRobot(uint32_t index, Reason reason, const std::string& detail)
{
    // Drops the robot's commander, whichever client that is; haltRobot() by itself leaves the
    // entry alone.
    mSim.commanders().forget({kPosition2dInterface, index});
    haltRobot(index, reason, detail);
}

void Session::haltRobot(uint32_t index, Reason reason, const std::string& detail)
{
    // halt() stops the robot in either case and tells whether it had been moving, so a robot
    // already at rest makes no entry in the record.
    if (!mSim.halt(index))
        return;
    Received rec;
    rec.client = mId;
    rec.event = Event::RobotStopped;
    rec.index = index;
    rec.reason = reason;
    rec.detail = detail;
    mRecord(rec);
}

// Both faults hold back replies and data while messages are still read, recorded and carried out.
// The banner is held back by noBanner alone, which is why open() tests that option itself.
bool Session::silent() const
{
    return mSim.options().faults.noBanner || mSim.options().faults.silentAfterBanner;
}

void Session::open()
{
    if (mSim.options().faults.noBanner)
        return;
    // The banner goes out bare, without a message header, so it must be queued ahead of any
    // message.
    const auto b = banner(kVersion);
    queue(std::vector<uint8_t>(b.begin(), b.end()));
}

void Session::queue(std::vector<uint8_t> bytes)
{
    queue(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

// Takes shared ownership so that one camera picture can wait in several sessions' queues without
// being copied. While it waits here, the Simulation sees another holder and does not draw over it.
void Session::queue(std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    mOut.push(std::move(bytes), mSim.now());
}

void Session::consume(size_t n)
{
    mOut.consume(n, mSim.now());
}

bool Session::withinOutputBound()
{
    // Exactly the bound is still accepted. feed() asks after each message it handled, since a
    // client that sends requests but reads no answers makes the queue grow.
    if (mOut.pending() <= mSim.outputBound())
        return true;
    refuseOutput(std::to_string(mOut.pending()) + " bytes waiting to be sent");
    return false;
}

void Session::refuseOutput(const std::string& why)
{
    // A session already closing keeps its first reason and gets no second entry.
    if (mClosing)
        return;
    mNotReading = true;
    reject("not reading: " + why);
}

void Session::reject(const std::string& why)
{
    // Marks the session and records why; output already queued is not touched here. The loop in
    // feed() ends on mClosing and feed() then returns false.
    mClosing = true;
    mRejectReason = why;
    Received rec;
    rec.client = mId;
    rec.event = Event::Rejected;
    rec.detail = why;
    mRecord(rec);
}

// The stream may be split anywhere: part of a message waits in mIn for the next call, and several
// messages in one read are handled in turn. False means the session is closing.
bool Session::feed(const uint8_t* data, size_t size)
{
    if (mClosing)
        return false;
    mIn.insert(mIn.end(), data, data + size);
    // Counts the bytes of finished messages, which are erased together after the loop. With two
    // whole messages and half of a third in mIn, it ends at the start of the third and that half
    // is kept.
    size_t at = 0;
    while (!mClosing && mIn.size() - at >= kHeaderSize) {
        Header h;
        try {
            h = decodeHeader(mIn.data() + at);
        } catch (const DecodeError& e) {
            reject(e.what());
            break;
        }
        // Tested before waiting for the body; otherwise a header announcing a huge size would have
        // mIn grow until that many bytes had come.
        if (h.size > kMaxClientBody) {
            reject("message size " + std::to_string(h.size) + " exceeds the limit of " +
                   std::to_string(kMaxClientBody) + " bytes");
            break;
        }
        if (mIn.size() - at < kHeaderSize + h.size)
            break; // the rest of the body is still on its way
        // Points into mIn, which is why nothing may be added to or erased from mIn until the loop
        // is over.
        const uint8_t* body = mIn.data() + at + kHeaderSize;
        at += kHeaderSize + h.size;
        // False means a rejection before the message reached its handler. A handler that rejects,
        // as handlePosition() does, still lets handle() return true; the loop then ends on
        // mClosing.
        if (!handle(h, body))
            break;
        if (!withinOutputBound())
            break;
        ++mMessages;
        // Zero turns this off. With 3, the third message is still handled and answered, then the
        // session closes without a Rejected entry.
        const int closeAfter = mSim.options().faults.closeAfterMessages;
        if (closeAfter > 0 && mMessages >= closeAfter)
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
    // Brings the world up to now first, so the old command drives the robot until this moment and
    // the new one from here on.
    mSim.advance();
    // The body decoded once: the limits, the record, the rules and the robot read that.
    ClientBody decoded;
    try {
        decoded = decode(h, body);
    } catch (const DecodeError& e) {
        reject(std::string(interfaceName(h.interf)) + " " + typeName(h.type) + " subtype " +
               std::to_string(h.subtype) + ": " + e.what());
        return false;
    }
    const Limits& limits = mSim.options().limits;
    // The decoded body itself is changed, so the record and the robot both see the cut values.
    // With both limits at 0 nothing is cut.
    if (rules() && h.interf == kPosition2dInterface && h.type == kCommand &&
        (limits.maxSpeed > 0 || limits.maxTurn > 0)) {
        // Cut to the limits before anything reads it; what is not a number is rejected below.
        std::string why;
        robotside::checkMotion(h, decoded, {limits.maxSpeed, limits.maxTurn}, &why);
    }
    const ClientMessage m = recordOf(h, decoded);
    // Recorded before dispatch, so the message stands in the record ahead of the stops and
    // refusals it causes.
    mRecord(entryFor(mId, Event::Message, m));
    // Every stamped message counts towards the connection's base delay.
    mFreshness = rules() ? mFresh.arrived(h.timestamp, mSim.now(), mTransport)
                         : robotside::Freshness::Verdict{};
    // Like mFreshness, this describes the current message and must be set before the switch,
    // because motionCommand() takes both from the members.
    mMotion = robotside::motionOf(h, decoded);
    switch (h.interf) {
    case kPlayerInterface:
        handlePlayer(h, m);
        break;
    case kPosition2dInterface:
        handlePosition(h, m);
        break;
    case kCameraInterface:
        handleCamera(h);
        break;
    case kRangerInterface:
    case kLaserInterface:
        handleRanger(h, m);
        break;
    default:
        handleDevice(h);
        break;
    }
    return true;
}

// Every body the server understands is decoded (and so checked) before the message is
// recorded and handled.
ClientBody Session::decode(const Header& h, const uint8_t* body)
{
    // A DecodeError thrown from here becomes a rejection in handle() and closes the session. An
    // empty result is no failure: it means the body has nothing the handlers read, or the request
    // is unknown and handlePlayer() will answer by its size.
    if (h.interf == kPlayerInterface && h.type == kRequest) {
        switch (h.subtype) {
        case kPlayerReqDev:
            return decodeDeviceRequest(body, h.size);
        case kPlayerReqDevList:
            // What playerv asks first. Player's request is empty; a zero-length list decodes too.
            if (h.size != 0)
                decodeDeviceList(body, h.size);
            return {};
        case kPlayerReqDriverInfo:
            return decodeDriverInfo(body, h.size);
        case kPlayerReqData:
            if (h.size != 0)
                throw DecodeError("data request with a body of " + std::to_string(h.size) +
                                  " bytes");
            return {};
        case kPlayerReqDataMode:
            return decodeDataMode(body, h.size);
        case kPlayerReqAddReplaceRule:
            return decodeReplaceRule(body, h.size);
        default:
            return {};
        }
    }
    if (h.interf == kRangerInterface || h.interf == kLaserInterface)
        return decodeRanger(h, body);
    if (h.interf != kPosition2dInterface)
        return {};
    if (h.type == kCommand && h.subtype == kPosition2dCmdVel)
        return decodeVelocity(body, h.size);
    if (h.type == kCommand && h.subtype == kPosition2dCmdPos)
        return decodePositionGoal(body, h.size);
    if (h.type == kCommand && h.subtype == kPosition2dCmdCar)
        return decodeCarCommand(body, h.size);
    if (h.type == kRequest && h.subtype == kPosition2dReqMotorPower)
        return decodeMotorPower(body, h.size);
    if (h.type == kRequest && h.subtype == kPosition2dReqSetOdom)
        return decodeOdometry(body, h.size);
    if (h.type == kRequest && h.subtype == kPosition2dReqPositionMode)
        return decodePositionMode(body, h.size);
    // This request and the odometry reset carry no fields, so any body at all counts as malformed
    // and ends the connection.
    if (h.type == kRequest && h.subtype == kPosition2dReqGetGeom && h.size != 0)
        throw DecodeError("geometry request with a body of " + std::to_string(h.size) + " bytes");
    if (h.type == kRequest && h.subtype == kPosition2dReqResetOdom && h.size != 0)
        throw DecodeError("odometry reset with a body of " + std::to_string(h.size) + " bytes");
    return {};
}

Header Session::serverHeader(uint32_t interf, uint32_t index, uint32_t type, uint32_t subtype) const
{
    return makeHeader({kHostWord, mSim.port(), interf, index}, type, subtype, mSim.now());
}

void Session::reply(const Header& request, uint32_t type, const std::vector<uint8_t>& body)
{
    // Testing here spares the handlers the question: their changes of state take effect even when
    // the answer is held back.
    if (silent())
        return;
    Header h = serverHeader(request.interf, request.index, type, request.subtype);
    // Like Player: replies of the player device echo the request's seq, a device's do not.
    h.seq = request.interf == kPlayerInterface ? request.seq : 0;
    queue(message(h, body));
}

// A device this server does not offer: a request fails at once, anything else is dropped.
void Session::handleDevice(const Header& h)
{
    if (h.type == kRequest)
        reply(h, kNack);
}

void Session::handlePlayer(const Header& h, const ClientMessage& m)
{
    // The same rule as for unknown requests at the end: an empty message gets a NACK, one with a
    // body is dropped without an answer.
    if (h.type != kRequest) {
        if (h.size == 0)
            reply(h, kNack);
        return;
    }
    switch (h.subtype) {
    case kPlayerReqDev:
        return handleDeviceAccess(h, m);
    case kPlayerReqDevList:
        return handleDeviceList(h);
    case kPlayerReqDriverInfo:
        return handleDriverInfo(h, m);
    case kPlayerReqData:
        // The ACK is queued ahead of the data it announces. In pull mode the request adds one owed
        // round, which serveRound() sends now or leaves for a later step; in push mode publish()
        // sends the data anyway.
        reply(h, kAck);
        if (mMode == kDataModePull) {
            ++mRoundsOwed;
            serveRound();
        }
        return;
    case kPlayerReqDataMode:
        // Like Player: an unknown mode is acknowledged and changes nothing.
        if (m.mode == kDataModePush || m.mode == kDataModePull)
            mMode = m.mode;
        // Rounds still owed from pull mode lapse, since the data now comes unasked.
        if (mMode == kDataModePush)
            mRoundsOwed = 0;
        reply(h, kAck);
        return;
    case kPlayerReqAddReplaceRule:
        reply(h, kAck);
        return;
    default:
        // Player answers what it cannot handle only when there is no body to decode.
        if (h.size == 0)
            reply(h, kNack);
        return;
    }
}

void Session::handleDeviceAccess(const Header& h, const ClientMessage& m)
{
    DeviceRequest out;
    out.host = kHostWord;
    out.robot = mSim.port();
    out.interf = m.devInterf;
    out.index = m.devIndex;
    if (!mSim.offers(m.devInterf, m.devIndex)) {
        // The one NACK with a body: the address, access ERROR, no driver name.
        out.access = kAccessError;
        reply(h, kNack, out);
        return;
    }
    out.driverName = kDriverName;
    const bool position = m.devInterf == kPosition2dInterface;
    const bool ranger = m.devInterf == kRangerInterface || m.devInterf == kLaserInterface;
    uint32_t& open = openDevices(m.devInterf);
    const uint32_t device = bit(m.devIndex);
    const int robot = int(m.devIndex);
    // The mask bit guards the shared counters: however often a client opens a device, it counts as
    // one subscriber, and a single close takes it away again.
    if (m.access == kAccessOpen) {
        if (!(open & device) && position)
            mSim.positionOpened(robot);
        if (!(open & device) && ranger)
            mSim.rangers().opened(robot);
        open |= device;
        out.access = kAccessOpen;
    } else if (m.access == kAccessClose && (open & device)) {
        open &= ~device;
        out.access = kAccessClose;
        if (ranger)
            mSim.rangers().closed(robot);
        // The count is lowered whether or not the rules are on. The robot stops once the last
        // subscriber among all clients has closed it, whoever commanded it.
        if (position && mSim.positionClosed(robot) && rules())
            stopRobot(m.devIndex, Reason::DeviceClosed);
    } else {
        // Closing a device that is not open, or asking for another access mode, still gets an ACK;
        // the error shows in the access field.
        out.access = kAccessError;
    }
    reply(h, kAck, out);
}

void Session::handleDeviceList(const Header& h)
{
    // Robot by robot: position2d:i, then camera:i, ranger:i and laser:i.
    std::vector<DeviceAddress> devices;
    // Must list just what Simulation::offers() accepts. Two robots with cameras and rangers make 8
    // entries.
    for (uint32_t i = 0; i < uint32_t(mSim.robotCount()); ++i) {
        devices.push_back({kHostWord, mSim.port(), kPosition2dInterface, i});
        if (mSim.cameraOffered())
            devices.push_back({kHostWord, mSim.port(), kCameraInterface, i});
        if (mSim.rangerOffered()) {
            devices.push_back({kHostWord, mSim.port(), kRangerInterface, i});
            devices.push_back({kHostWord, mSim.port(), kLaserInterface, i});
        }
    }
    reply(h, kAck, devices);
}

void Session::handleDriverInfo(const Header& h, const ClientMessage& m)
{
    // Unlike a refused device access, this NACK has no body. An offered device need not be open to
    // be asked about.
    if (!mSim.offers(m.devInterf, m.devIndex)) {
        reply(h, kNack);
        return;
    }
    reply(h, kAck, DriverInfo{{kHostWord, mSim.port(), m.devInterf, m.devIndex}, kDriverName});
}

namespace {

// The position2d messages whose bodies carry numbers that must be finite.
const char* numericMessage(const Header& h)
{
    if (h.type == kCommand && h.subtype == kPosition2dCmdVel)
        return "velocity command";
    if (h.type == kCommand && h.subtype == kPosition2dCmdPos)
        return "position command";
    if (h.type == kCommand && h.subtype == kPosition2dCmdCar)
        return "car command";
    if (h.type == kRequest && h.subtype == kPosition2dReqSetOdom)
        return "set odometry request";
    // Null makes handlePosition() skip the test for finite numbers.
    return nullptr;
}

// What a velocity, position or car command asks of the robot.
Motion motionOf(const Header& h, const ClientMessage& m)
{
    // Builds the motion the world carries out, unlike robotside::motionOf(), which handle() uses
    // to classify the message. The default case may stand for velocity because motionCommand() is
    // called for three subtypes alone.
    Motion motion;
    switch (h.subtype) {
    case kPosition2dCmdPos:
        motion.kind = Motion::Goal;
        motion.x = m.px;
        motion.y = m.py;
        motion.yaw = m.pa;
        // A goal's velocity fields are upper limits on the way there, not a speed to hold; zero or
        // less keeps the defaults in Simulation::command().
        motion.maxSpeed = m.vx;
        motion.maxTurnRate = m.va;
        break;
    case kPosition2dCmdCar:
        motion.vx = m.px;
        motion.va = carTurnRate(m.px, m.pa);
        break;
    default:              // velocity
        motion.vx = m.px; // sideways speed: a differential drive has none
        motion.va = m.pa;
        break;
    }
    return motion;
}

// Log figures: whole nanometres and nano-degrees, so 90 degrees reads 90.
double tidy(double v)
{
    // Removes the tail of binary fractions: 0.1 + 0.2 is stored slightly above 0.3 and comes out
    // as 0.3.
    return std::round(v * 1e9) / 1e9;
}

} // namespace

void Session::handlePosition(const Header& h, const ClientMessage& m)
{
    // Comes before the test for an offered device, so a NaN sent to a robot that does not exist
    // also closes the session. Let through, it would spread into the pose arithmetic.
    if (const char* what = numericMessage(h)) {
        for (double v : {m.px, m.py, m.pa, m.vx, m.vy, m.va}) {
            if (!std::isfinite(v)) {
                reject(std::string(what) + " with a value that is not a finite number");
                return;
            }
        }
    }
    if (!mSim.offers(h.interf, h.index))
        return handleDevice(h);
    const int robot = int(h.index);
    if (h.type == kCommand) {
        if (h.subtype == kPosition2dCmdVel || h.subtype == kPosition2dCmdPos ||
            h.subtype == kPosition2dCmdCar)
            motionCommand(h, m);
        // Any other command no driver here takes: dropped, as Player drops it.
        return;
    }
    // Data, answers and other types sent to a robot are ignored without a reply.
    if (h.type != kRequest)
        return;
    switch (h.subtype) {
    case kPosition2dReqMotorPower:
        if (mSim.options().faults.refuseMotorPower) {
            reply(h, kNack);
            return;
        }
        mSim.world().setMotors(robot, m.state != 0);
        reply(h, kAck);
        return;
    case kPosition2dReqGetGeom: {
        Position2dGeometry g;
        g.width = kRobotWidth;
        g.length = kRobotLength;
        g.height = kRobotHeight;
        reply(h, kAck, g);
        return;
    }
    case kPosition2dReqSetOdom:
    case kPosition2dReqResetOdom:
        setOdometry(h.index, m.px, m.py, m.pa); // a reset's fields are zero
        reply(h, kAck);
        return;
    case kPosition2dReqPositionMode:
        // Recorded with the message; every command says itself how the robot is to move.
        reply(h, kAck);
        return;
    default:
        // Player's default for a request a driver does not handle.
        reply(h, kNack);
        return;
    }
}

void Session::setOdometry(uint32_t index, double x, double y, double yaw)
{
    // The simulation takes radians while the record holds normalised degrees: a yaw of pi/2 is
    // logged as 90.
    mSim.setOdometry(int(index), x, y, yaw);
    Received rec;
    rec.client = mId;
    rec.event = Event::Odometry;
    rec.index = index;
    rec.x = tidy(x);
    rec.y = tidy(y);
    rec.yaw = tidy(normalizeAngle(yaw) * 180 / kPi);
    mRecord(rec);
}

void Session::motionCommand(const Header& h, const ClientMessage& m)
{
    // The tests below run in a fixed order: device opened, robot free or already this client's,
    // command fresh. Each refusal returns, so a message is refused for the first reason that
    // applies.
    const bool moving = mMotion == robotside::Motion::Moving;
    // A robot the client has not opened takes no motion command from it, not even a stop.
    if (rules() && !(mPositionOpen & bit(h.index))) {
        // The bit limits the record to the first refusal for a robot, so a client that keeps
        // sending does not fill it.
        if (!(mRefusedNotOpen & bit(h.index))) {
            mRefusedNotOpen |= bit(h.index);
            mRecord(entryFor(mId, Event::NotOpened, addressOf(h)));
        }
        return;
    }
    // One commander at a time: a moving command of another client than the lease's
    // holder is refused.
    const bool stale = moving && rules() && mFreshness.stale;
    // A late moving command is presented as not moving, so it cannot claim the robot as a fresh
    // one would. With the rules off take() is skipped here and Simulation::command() notes the
    // commander.
    if (rules() && mSim.commanders().take({kPosition2dInterface, h.index}, mId, moving && !stale) ==
                       robotside::Commanders::Take::NotCommander) {
        // Asked so that a client that goes on commanding does not get an entry for each refused
        // message.
        if (mSim.commanders().firstRefusal({kPosition2dInterface, h.index}, mId))
            mRecord(entryFor(mId, Event::NotCommander, addressOf(h)));
        return;
    }
    // The rules first, for every kind of motion command: one that came late is executed
    // as a stop.
    if (stale) {
        Received rec = entryFor(mId, Event::StaleCommand, addressOf(h));
        rec.lateness = mFreshness.lateness;
        mRecord(rec);
        // Must be read before the stop, after which the robot no longer counts as moving. Only a
        // robot that really was moving gets the RobotStopped entry.
        const bool wasMoving = mSim.moving(h.index);
        mSim.command(h.index, mId, 0, 0);
        if (wasMoving) {
            Received stop;
            stop.client = mId;
            stop.event = Event::RobotStopped;
            stop.index = h.index;
            stop.reason = Reason::StaleCommand;
            mRecord(stop);
        }
        return;
    }
    // Late stops arrive here as well: stale is set for moving commands alone, so a stop is carried
    // out whatever its age.
    mSim.command(h.index, mId, motionOf(h, m));
}

void Session::handleCamera(const Header& h)
{
    if (!mSim.offers(h.interf, h.index))
        return handleDevice(h);
    // An offered camera refuses requests too; its pictures go out through queueData().
    if (h.type == kRequest)
        reply(h, kNack);
}

void Session::recordSent(const Header& h)
{
    if (!mSim.options().logSent)
        return;
    // Carries the stamp the client sees in the header, so the entry can be matched to the message.
    Received rec = entryFor(mId, Event::Sent, addressOf(h));
    rec.timestamp = h.timestamp;
    mRecord(rec);
}

uint32_t& Session::openDevices(uint32_t interf)
{
    // Returned by reference so the caller can set and clear bits in place. Any other interface
    // falls to the laser's mask, so the caller must have checked the address with offers() first.
    switch (interf) {
    case kPosition2dInterface:
        return mPositionOpen;
    case kCameraInterface:
        return mCameraOpen;
    case kRangerInterface:
        return mRangerOpen;
    default:
        return mLaserOpen;
    }
}

// Returns how many data messages were queued; dataRound() takes zero as the sign to send no SYNCH.
int Session::queueData()
{
    // position2d data first, then the camera frames, then the scans, each by robot.
    int n = 0;
    for (uint32_t i = 0; i < uint32_t(mSim.robotCount()); ++i) {
        if (!(mPositionOpen & bit(i)))
            continue;
        ++n;
        Header h = serverHeader(kPosition2dInterface, i, kData, kPosition2dDataState);
        h.timestamp = mSim.dataStamp(kPosition2dInterface, int(i));
        std::vector<uint8_t> b;
        encode(b, mSim.positionState(int(i)));
        queue(message(h, b));
        recordSent(h);
    }
    for (uint32_t i = 0; i < uint32_t(mSim.robotCount()) && mSim.cameraOffered(); ++i) {
        if (!(mCameraOpen & bit(i)))
            continue;
        ++n;
        auto body = mSim.cameraBody(int(i));
        Header h = serverHeader(kCameraInterface, i, kData, kCameraDataState);
        h.timestamp = mSim.dataStamp(kCameraInterface, int(i));
        // Set by hand because the picture does not pass through message(), and read before the
        // body is moved away below.
        h.size = uint32_t(body->size());
        // The header is this session's own, while the picture is shared with the others, so the
        // two are queued as separate pieces.
        std::vector<uint8_t> head(kHeaderSize);
        encodeHeader(head.data(), h);
        queue(std::move(head));
        queue(std::move(body));
        recordSent(h);
    }
    return n + queueRangerData();
}

// The data goes first and the SYNCH last, as it tells the client that the round is complete.
void Session::dataRound()
{
    // No data, no SYNCH: a round without data makes the client's Read() fail.
    if (silent() || queueData() == 0)
        return;
    // Host 0, robot 0, as Player sends it.
    queue(message(makeHeader({0, 0, kPlayerInterface, 0}, kSynch, kPlayerSynchOk, mSim.now())));
}

void Session::serveRound()
{
    if (mRoundsOwed == 0)
        return;
    const uint64_t step = mSim.stepNumber();
    // One round per step at most. Of two requests during step 7 the first is served at once and
    // the second stays owed until a call in step 8 or later. mHadRound lets the very first round
    // go out at any step, even step 0.
    if (mHadRound && step <= mLastRoundStep)
        return; // the next step answers it
    // Counted as served before sending, so a round that finds no open device is used up too.
    --mRoundsOwed;
    mHadRound = true;
    mLastRoundStep = step;
    dataRound();
}

bool Session::owesRound() const
{
    return mRoundsOwed > 0 && !mClosing;
}

bool Session::wantsPush() const
{
    return !mClosing && !silent() && mMode == kDataModePush &&
           (mPositionOpen | mCameraOpen | mRangerOpen | mLaserOpen) != 0;
}

void Session::publish()
{
    // No SYNCH follows pushed data; that belongs to the rounds a client asks for.
    if (wantsPush())
        queueData();
}

} // namespace sim
