// One client connection's protocol, without the socket: bytes from the client go in,
// the replies and data for it come out. The server's event loop and the fuzz target
// drive the same code.
#ifndef TOVRIN_SIMULATOR_SESSION_H
#define TOVRIN_SIMULATOR_SESSION_H

#include "protocol/messages.h"
#include "robotside/Freshness.h"
#include "robotside/Motion.h"
#include "serving/Queue.h"
#include "simulator/Options.h"
#include "simulator/Record.h"
#include "simulator/Simulation.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr char kVersion[] = "3.1.1-tovrin";
constexpr char kDriverName[] = "tovrin-sim";
// 127.0.0.1 as Player on x86 puts it on the wire (the in-memory network-order word).
constexpr uint32_t kHostWord = 0x0100007fu;
// No client message the server knows is anywhere near this long.
constexpr uint32_t kMaxClientBody = 64 * 1024;

class Session
{
public:
    using Recorder = std::function<void(const Received&)>;

    Session(Simulation& sim, int id, Recorder record);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int id() const { return mId; }
    // The client is gone (why, as recorded): every robot it still commands and left
    // moving stops, and so does the robot when it held the last subscription. Each stop
    // is recorded as "robot stopped" with the reason. Once only; the destructor calls it
    // with Reason::ClientClosed if nobody did. Without the robot-side rules
    // (Limits::robotRules) nothing stops.
    void leave(Reason reason, const std::string& detail = {});
    // Commander silent: every robot moving on this client's command stops, each stop
    // recorded with Reason::CommanderSilent; the client stays, and its next fresh command
    // drives again.
    void commanderSilent();
    // True while a robot executes a command of this client that is not a stop: the
    // server then watches the client's link for signs of life.
    bool drives() const;
    // True while a robot's commander is this client, moving or stopped: the server watches
    // its link for the drop.
    bool commands() const;
    // Queues the banner (unless a fault withholds it).
    void open();
    // New bytes of the client's were read from fd: the connection's transport figures
    // (retransmission timeout, round trip) for the bytes fed next are read from it when a
    // rule first needs them.
    void renewTransport(int fd) { mTransport.renew(fd); }
    // Takes bytes from the client and handles every complete message. Returns false
    // once the connection is to be closed (after its output is flushed): bad input
    // (rejectReason() says why) or the close-after fault.
    bool feed(const uint8_t* data, size_t size);
    const std::string& rejectReason() const { return mRejectReason; }
    bool closing() const { return mClosing; }
    // Complete messages handled so far.
    int messages() const { return mMessages; }

    // PULL mode: each data request is answered by a round once the world has stepped
    // since this client's last round; until then the round is owed. serveRound() sends
    // an owed round when its step has come: one round a step.
    bool owesRound() const;
    void serveRound();

    // PUSH mode: the publication of every open device, once per step of the world.
    bool wantsPush() const;
    void publish();

    // Outgoing bytes, in order; a chunk may be shared with other sessions.
    using Chunk = serving::Queue::Chunk;
    const std::deque<Chunk>& output() const { return mOut.chunks(); }
    // The same, as the serving loop writes it.
    serving::Queue& queue() { return mOut; }
    size_t pending() const { return mOut.pending(); }
    size_t firstChunkOffset() const { return mOut.offset(); }
    void consume(size_t n); // n bytes were written to the socket
    // False, and the client rejected, once more than the bound waits to be sent.
    bool withinOutputBound();
    // Since when output has waited without any of it going out (server clock);
    // negative while nothing waits.
    double waitingSince() const { return mOut.waitingSince(); }
    // The client is rejected for not reading its output; why says how it showed.
    void refuseOutput(const std::string& why);
    bool notReading() const { return mNotReading; }

private:
    bool handle(const protocol::Header& h, const uint8_t* body);
    // The body decoded, once; throws DecodeError for a body that does not decode.
    static protocol::ClientBody decode(const protocol::Header& h, const uint8_t* body);
    void handlePlayer(const protocol::Header& h, const ClientMessage& m);
    void handleDeviceAccess(const protocol::Header& h, const ClientMessage& m);
    void handleDeviceList(const protocol::Header& h);
    void handleDriverInfo(const protocol::Header& h, const ClientMessage& m);
    void handlePosition(const protocol::Header& h, const ClientMessage& m);
    void handleCamera(const protocol::Header& h);
    // The robot's ranger and laser (simulator/src/RangerSession.cpp).
    static protocol::ClientBody decodeRanger(const protocol::Header& h, const uint8_t* body);
    void handleRanger(const protocol::Header& h, const ClientMessage& m);
    int queueRangerData();
    void handleDevice(const protocol::Header& h);
    // Every position2d motion command (velocity, goal pose, car) goes to the robot here:
    // the late-command rule first, then the robot.
    void motionCommand(const protocol::Header& h, const ClientMessage& m);
    // Sets the robot's odometry and records who did.
    void setOdometry(uint32_t index, double x, double y, double yaw);
    void dataRound();
    int queueData(); // returns the number of DATA messages queued
    void recordSent(const protocol::Header& h);
    // A reply to the request: header from the request, body as given or encoded.
    void reply(const protocol::Header& request, uint32_t type,
               const std::vector<uint8_t>& body = {});
    template <typename T> void reply(const protocol::Header& request, uint32_t type, const T& value)
    {
        std::vector<uint8_t> b;
        protocol::encode(b, value);
        reply(request, type, b);
    }
    void queue(std::vector<uint8_t> bytes);
    void queue(std::shared_ptr<const std::vector<uint8_t>> bytes);
    void reject(const std::string& why);
    bool rules() const;
    // The robot gets a stop, recorded when it was moving; stopRobot() also forgets its
    // commander.
    void stopRobot(uint32_t index, Reason reason, const std::string& detail = {});
    void haltRobot(uint32_t index, Reason reason, const std::string& detail = {});
    bool silent() const;
    protocol::Header serverHeader(uint32_t interf, uint32_t index, uint32_t type,
                                  uint32_t subtype) const;

    Simulation& mSim;
    int mId;
    Recorder mRecord;
    std::vector<uint8_t> mIn;
    serving::Queue mOut;
    bool mNotReading = false;
    uint32_t mMode = protocol::kDataModePush;
    uint64_t mRoundsOwed = 0;    // PULL data requests waiting for their steps
    bool mHadRound = false;      // mLastRoundStep is valid
    uint64_t mLastRoundStep = 0; // the world's step of this client's last round
    // The devices this client has open: bit i for position2d:i, camera:i, ranger:i, laser:i.
    uint32_t mPositionOpen = 0;
    uint32_t mCameraOpen = 0;
    uint32_t mRangerOpen = 0;
    uint32_t mLaserOpen = 0;
    uint32_t& openDevices(uint32_t interf);
    bool mClosing = false;
    bool mLeft = false;
    int mMessages = 0;
    std::string mRejectReason;
    robotside::Freshness mFresh;
    robotside::TransportReading mTransport; // of the connection, for the bytes being fed
    // The message being handled as the rules see it: its freshness, and whether it is a
    // motion command that moves.
    robotside::Freshness::Verdict mFreshness;
    robotside::Motion mMotion = robotside::Motion::None;
    // The robots whose "not opened" was logged: bit i for position2d:i.
    uint32_t mRefusedNotOpen = 0;
};

} // namespace sim

#endif
