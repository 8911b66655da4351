// tovrin-guard's relay in-process, over loopback: what passes through unchanged (byte for
// byte against a scripted server, and a session with tovrin-sim through the guard against
// the same session without it), the zero velocity it sends upstream when a commander goes,
// and the hostile peers of both sides: clients that send garbage, huge or trickling
// messages or never read; servers that refuse, never greet, greet wrongly, send garbage or
// a huge message, or close mid-session. Each hostile row checks the log line, that the
// client's connection closes (so that its layer can say so) and that others are served.
#include "GuardFixture.h"
#include "LogLines.h"
#include "ScriptedPeer.h"
#include "SimClient.h"
#include "guard/CommandLine.h"
#include "guard/Guard.h"
#include "simulator/CommandLine.h"
#include "simulator/Server.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace protocol;
using simtest::Bytes;
using simtest::eventually;
using simtest::RawClient;

namespace {

// tovrin-sim in-process with its own robot rules off, so that what stops a robot is the
// guard's zero command.
sim::Options simOptions()
{
    // Port 0 lets the kernel pick a free port when the server binds, so tests running side by side
    // don't collide; the real number is read from server.port() once it has started.
    sim::Options o;
    o.port = 0;
    o.limits.robotRules = false;
    return o;
}

// tovrin-sim in-process (simOptions(), then aSim's changes), started, and the guard in
// front of it (aGuard's changes).
struct GuardedSim
{
    // The comma expression in relay's initialiser starts the server before it reads the port:
    // server.port() is the left-to-right second step, so the guard gets the port the kernel chose
    // and not the 0 of simOptions(). Both programs are running when the constructor returns.
    explicit GuardedSim(const std::function<void(guard::Options&)>& aGuard = {},
                        const std::function<void(sim::Options&)>& aSim = {})
        : server(simWith(aSim)), relay((server.start(), server.port()), aGuard)
    {
    }

    // Static because it runs in the initialiser list, before any member exists. A
    // default-constructed std::function tests false, so a caller that passes {} gets the plain
    // simOptions().
    static sim::Options simWith(const std::function<void(sim::Options&)>& aSim)
    {
        sim::Options o = simOptions();
        if (aSim)
            aSim(o);
        return o;
    }

    // The order of these two members matters. server is built first, since relay's initialiser
    // uses it, and destroyed last, so a guard that goes still has a live server for the zero
    // velocities it sends on its way out.
    sim::Server server;
    RunningGuard relay;
};

// Bytes 24 to 31 of a header are the timestamp, a double that differs between two runs of the same
// session. The message is taken by value, so the caller's copy keeps its stamp; one shorter than a
// header, such as a cut one, comes back as it is.
Bytes withoutTimestamp(Bytes aMessage)
{
    if (aMessage.size() >= kHeaderSize)
        std::fill(aMessage.begin() + 24, aMessage.begin() + 32, 0);
    return aMessage;
}

// A fixed session: banner, PULL mode, both devices open, the device list, two data
// rounds, motor power off; every message as received, timestamps zeroed.
std::vector<Bytes> session(uint16_t aPort)
{
    // Each request is followed by reading its reply before the next is sent, so the order of the
    // messages in the result doesn't depend on timing. The connection closes as c goes out of
    // scope, which lets two sessions run one after the other against the same server.
    RawClient c(aPort);
    std::vector<Bytes> out{c.banner()};
    auto take = [&](const simtest::Message& m) { out.push_back(withoutTimestamp(m.raw)); };
    c.send(simtest::dataModeRequest(kDataModePull));
    take(c.readReply());
    for (uint32_t interf : {uint32_t(kPosition2dInterface), uint32_t(kCameraInterface)}) {
        c.send(simtest::devRequest(interf, 0, kAccessOpen));
        take(c.readReply());
    }
    c.send(simtest::clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDevList));
    take(c.readReply());
    // The messages of a round are kept one by one and not joined, so a difference is reported with
    // the index of the message it is in.
    for (int i = 0; i < 2; ++i)
        for (const simtest::Message& m : c.dataRound())
            take(m);
    c.send(simtest::motorPowerRequest(0));
    take(c.readReply());
    return out;
}

} // namespace

// --- what passes through -------------------------------------------------------------

TEST(GuardRelay, aSessionWithTovrinSimIsTheSameThroughTheGuard)
{
    GuardedSim running;
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    // Both sessions run on the same simulator, the direct one first. They send no velocity
    // command, so the robot's state is the same for the second as for the first and its data can
    // be compared byte for byte.
    const std::vector<Bytes> direct = session(server.port());
    const std::vector<Bytes> guarded = session(relay.port());
    // This has to be an ASSERT: the loop indexes guarded by direct's size and would read past its
    // end if a message were missing.
    ASSERT_EQ(guarded.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i)
        EXPECT_EQ(guarded[i], direct[i]) << "message " << i << " differs through the guard";
}

TEST(GuardRelay, everyByteOfBothDirectionsPassesUnchanged)
{
    // Header words with bits beyond what the codec keeps, odd seq numbers and
    // timestamps, a command of an interface the guard knows nothing of, and a camera
    // frame of 640x480 in the other direction.
    Bytes odd = simtest::clientMessage(0x63, 7, kCommand, 0xfe, Bytes(13, 0x5a), 0xdeadbeef, 99);
    // Offset 8 is the interface word and offset 20 the subtype. 0x63 becomes 0x10063 and 0xfe
    // becomes 0x1fe: the low bits still read as before, but the extra high bit is lost if a relay
    // decodes the header and encodes it again. These two lines therefore tell forwarding the
    // received bytes from rebuilding them.
    putU32(odd.data() + 8, 0x10063);
    putU32(odd.data() + 20, 0x1fe);
    // position2d:0 opened, so that its velocity command goes up.
    const Bytes fromClient =
        testpeer::concat({simtest::dataModeRequest(kDataModePull),
                          simtest::devRequest(kPosition2dInterface, 0, kAccessOpen), odd,
                          simtest::velocityCommand(0.25, -0.5, 1e-300, 7),
                          simtest::clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqData)});
    // 640 * 480 * 3 is 921600 pixel bytes, far more than one read from a socket usually gives, so
    // the guard has to put the message together from pieces.
    const Bytes frame =
        testpeer::cameraFrame(640, 480, 24, kCameraFormatRgb888, kCameraCompressionRaw,
                              Bytes(640 * 480 * 3, 0x33), 123.456);
    const Bytes fromServer =
        testpeer::concat({testpeer::ack(kPlayerInterface, 0, kPlayerReqDataMode), frame,
                          testpeer::synch(kPlayerSynchOverflow, Bytes{0, 0, 0, 9})});
    testpeer::ScriptedPeer peer;
    // Five expect() steps for the five messages in fromClient: the server's bytes go out after the
    // last of them has come. If a message is added to fromClient, this chain and the count given
    // to waitReceived() have to change with it.
    peer.banner("3.1.0-odd").expect().expect().expect().expect().expect().send(fromServer).silent();
    peer.start();
    RunningGuard relay(uint16_t(peer.port()), [](guard::Options& o) {
        // Without this the test would depend on the guard's rule for interfaces it doesn't know,
        // and the fifth message might not reach the server.
        o.unknownInterfaces = guard::UnknownInterfaces::Pass; // the odd command passes too
    });

    RawClient c(relay.port());
    const auto banner = protocol::banner("3.1.0-odd");
    EXPECT_EQ(c.banner(), Bytes(banner.begin(), banner.end()));
    c.send(fromClient);
    ASSERT_TRUE(peer.waitReceived(5));
    Bytes arrived;
    // The received messages are joined again and compared as one stream. That shows a changed
    // byte, a wrong order and a message the guard put in by itself, none of which a check of
    // single fields would surely find.
    for (const testpeer::Received& r : peer.received())
        arrived.insert(arrived.end(), r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(arrived, fromClient) << "the server gets the client's bytes as sent";
    EXPECT_EQ(c.readBytes(fromServer.size()), fromServer)
        << "the client gets the server's bytes as sent";
    // readBytes() stops at the expected length, so extra bytes behind it would go unseen without
    // this check.
    EXPECT_TRUE(c.nothingArrived());
}

TEST(GuardRelay, theLargestCameraFramePassesWholeAndInOrder)
{
    // 2048 * 2048 * 3 is 12582912 pixel bytes. The guard's limit for a server's body is 12648448
    // (the sendsAHugeMessage row goes one byte over it, to 12648449), so this frame and its few
    // fields before the pixels just fit.
    const Bytes frame =
        testpeer::cameraFrame(2048, 2048, 24, kCameraFormatRgb888, kCameraCompressionRaw,
                              Bytes(2048u * 2048u * 3u, 0x7e), 5.0);
    // A small message right behind the big one shows that the guard finds the next message's start
    // where the frame ends, and that the small one doesn't overtake it.
    const Bytes after = testpeer::synch();
    testpeer::ScriptedPeer peer;
    peer.banner().expect().send(testpeer::concat({frame, after})).silent();
    peer.start();
    RunningGuard relay(uint16_t(peer.port()));
    RawClient c(relay.port());
    c.send(simtest::clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqData));
    EXPECT_EQ(c.readBytes(frame.size()), frame);
    EXPECT_EQ(c.readBytes(after.size()), after);
}

namespace {

// Replaces every DATA body by its size as one XDR word, and counts what it saw.
class SizeOnly : public guard::ServerDataTransform
{
public:
    // The counter belongs to the test and is not owned here, so it must outlive the guard that
    // holds this transform.
    explicit SizeOnly(int* aSeen) : mSeen(aSeen) {}
    // aHeader.size is the length of the body as it came, and that number becomes the new four-byte
    // body. The header is handed back with the old size still in it; the test expects a four-byte
    // body at the client, so the size sent has to follow the replacement body and not this field.
    std::optional<guard::Replacement> transform(const Header& aHeader, const uint8_t*) override
    {
        ++*mSeen;
        auto body = std::make_shared<Bytes>(4);
        putU32(body->data(), aHeader.size);
        return guard::Replacement{aHeader, std::move(body)};
    }

private:
    int* mSeen;
};

} // namespace

TEST(GuardRelay, eachClientsTransformSeesTheServersDataMessagesAndOnlyThem)
{
    const Bytes frame = testpeer::cameraFrame(64, 48, 24, kCameraFormatRgb888,
                                              kCameraCompressionRaw, Bytes(64 * 48 * 3, 1), 7.0);
    const Bytes reply = testpeer::ack(kPlayerInterface, 0, kPlayerReqDataMode);
    const Bytes end = testpeer::synch();
    testpeer::ScriptedPeer peer;
    peer.banner().expect().send(testpeer::concat({reply, frame, end})).silent();
    peer.start();
    // Declared before relay, so it is destroyed after it: the guard's transform writes through a
    // pointer to this variable for as long as the guard runs.
    int seen = 0;
    RunningGuard relay(uint16_t(peer.port()), [&](guard::Options& o) {
        o.makeTransform = [&seen](const guard::TransformContext&) {
            return std::make_unique<SizeOnly>(&seen);
        };
    });
    RawClient c(relay.port());
    c.send(simtest::dataModeRequest(kDataModePull));
    EXPECT_EQ(c.readBytes(reply.size()), reply) << "a reply passes as it came";
    const simtest::Message m = c.read();
    EXPECT_EQ(m.header.type, uint32_t(kData));
    EXPECT_EQ(m.header.interf, uint32_t(kCameraInterface));
    ASSERT_EQ(m.body.size(), 4u) << "the frame as the transform made it";
    // The word the transform wrote is the size of the body the server sent, that is the whole
    // frame without its header. It proves that the transform saw the original header and not the
    // replaced one.
    EXPECT_EQ(getU32(m.body.data()), uint32_t(frame.size() - kHeaderSize));
    EXPECT_EQ(c.readBytes(end.size()), end);
    // The server sent three messages, a reply, a frame and a synch, and the count is 1: the other
    // two went past the transform. Both have been read by now, so the count is final.
    EXPECT_EQ(seen, 1);
}

// --- the stops of a client that goes -------------------------------------------------

namespace {

// The server's record of velocity commands from its client aClient (the guard's
// connection for one client), in order: their px.
std::vector<double> commandsFrom(const sim::Server& aServer, int aClient)
{
    // The guard opens a connection of its own to the server for a client, so aClient is the
    // server's number for that connection; the tests connect their clients in order to know it.
    // Position commands have another subtype and are left out, which
    // aDriveToAGoalIsStoppedWhenItsCommanderGoes relies on.
    std::vector<double> px;
    for (const sim::Received& r : aServer.received())
        if (r.client == aClient && r.event == sim::Event::Message && r.type == kCommand &&
            r.interf == kPosition2dInterface && r.subtype == kPosition2dCmdVel)
            px.push_back(r.px);
    return px;
}

// Takes the record and not the server because it is used inside server.waitFor(), which hands its
// predicate the record. Once it is true for a client, that client's list from commandsFrom() is
// complete and can be compared as a whole.
bool disconnected(const std::vector<sim::Received>& aRecord, int aClient)
{
    for (const sim::Received& r : aRecord)
        if (r.client == aClient && r.event == sim::Event::Disconnect)
            return true;
    return false;
}

// Needs position2d:0 opened by the client beforehand, as setUp(true, false) does. The power
// request is answered and the reply is read here; the velocity command has no reply, so callers
// wait for it in the server's record. Reading the reply also matters at the end: a socket closed
// with unread bytes sends a reset instead of an ordinary close, and the guard would log another
// reason.
void drive(RawClient& c, double aSpeed)
{
    c.send(simtest::motorPowerRequest(1));
    c.readReply();
    c.send(simtest::velocityCommand(aSpeed, 0, 0));
}

// One way for a commander to leave. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct Departure
{
    const char* name;
    bool reset;         // SO_LINGER 0: the close sends a reset
    const char* reason; // of the guard's stop and disconnect lines
};

class GuardDeparture : public testing::TestWithParam<Departure>
{
};

} // namespace

TEST_P(GuardDeparture, aCommanderThatGoesHasItsRobotStoppedByAZeroCommandFirst)
{
    const Departure d = GetParam();
    GuardedSim running;
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    {
        // The block is the client's lifetime: its connection closes at the closing brace, after
        // the options of the socket are set.
        RawClient commander(relay.port());
        commander.setUp(true, false);
        drive(commander, 0.3);
        // The command must have reached the server before the client leaves. A reset can throw
        // away bytes the guard has not read yet, and then there would be no moving robot to stop.
        ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 1; }));
        if (d.reset) {
            // linger is {l_onoff, l_linger}: switched on with zero seconds, close() drops the
            // connection with a reset and skips the usual FIN.
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(commander.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
    }
    // Waiting for the disconnect first makes the next comparison exact: nothing more can come from
    // this connection, so a missing zero or a second one shows in the list.
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}))
        << "the zero velocity reaches the server before the connection closes";
    // The comma after the number keeps client 1 from matching 10 or 11. The closing quote after
    // the reason makes this an exact match; the pattern for the disconnect line below leaves it
    // off, so there the reason may go on.
    EXPECT_TRUE(relay.waitForEvent({"\"client\":1,", "\"event\":\"robot stopped\"", "\"index\":0",
                                    std::string("\"reason\":\"") + d.reason + "\""}));
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":1,", "\"event\":\"disconnect\"", std::string("\"reason\":\"") + d.reason}));
    // At 0.3 m/s the robot would move 0.06 m in these 200 ms. A standing robot's x doesn't change
    // at all, so the doubles are compared exactly.
    const sim::Pose stopped = server.pose();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.pose().x, stopped.x) << "the robot stands";
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardDeparture,
                         testing::Values(Departure{"closes", false, "client closed"},
                                         Departure{"resets", true, "client reset"}),
                         [](const testing::TestParamInfo<Departure>& i) { return i.param.name; });

// SIGKILL gives the client no chance to say goodbye or run a destructor, so what the guard sees is
// the kernel closing the socket. That needs a real process, hence the fork.
TEST(GuardDeparture, aKilledClientsRobotIsStoppedAtOnce)
{
    GuardedSim running;
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    // Everything the child sends is made before fork: after it, only system calls.
    const Bytes drive =
        testpeer::concat({simtest::dataModeRequest(kDataModePull),
                          simtest::devRequest(kPosition2dInterface, 0, kAccessOpen),
                          simtest::motorPowerRequest(1), simtest::velocityCommand(0.3, 0, 0)});
    // Read before the fork like the bytes above. In a process with several threads the child has a
    // copy of the calling thread alone, and a lock another thread held at that moment stays locked
    // in it for good.
    const uint16_t port = relay.port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = loopback::connectToLoopback(port);
        // _exit() and not exit(): the child must not run the parent's exit handlers or flush its
        // copy of the parent's output buffers.
        if (fd < 0 || !loopback::sendAll(fd, drive))
            ::_exit(1);
        // A loop, since pause() returns after a signal that was handled; the child must hold its
        // connection open until it is killed.
        for (;;)
            ::pause(); // killed while its robot drives
    }
    // The result is kept and asserted after the child has been killed and reaped. An ASSERT at
    // this place would return from the test at once and leave the child running.
    const bool drives = eventually([&] { return commandsFrom(server, 1).size() == 1; });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(drives);
    EXPECT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}))
        << "the guard's zero velocity before the connection closes";
    // The child never read what came to it, so its kernel resets the connection.
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":1,", "\"event\":\"robot stopped\"", "\"reason\":\"client reset\""}));
}

TEST(GuardDeparture, aGuardThatStopsStopsTheRobotsItsClientsLeftMoving)
{
    // Server and guard are made separately and not as a GuardedSim, because here the guard has to
    // go while the server stays to record what it sends last.
    sim::Server server(simOptions());
    server.start();
    auto relay = std::make_unique<RunningGuard>(server.port());
    RawClient c(relay->port());
    c.setUp(true, false);
    drive(c, 0.3);
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 1; }));
    // Runs the guard's destructor, which stops it. Its log can't be asked after this, so the
    // checks use the server's record and the client's own connection.
    relay.reset();
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}));
    EXPECT_TRUE(c.waitClosed());
}

TEST(GuardCommander, aDriveToAGoalIsStoppedWhenItsCommanderGoes)
{
    GuardedSim running;
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    {
        RawClient c(relay.port());
        c.setUp(true, false);
        c.send(simtest::motorPowerRequest(1));
        c.readReply();
        // The 52 bytes are six doubles, three of the pose and three of the velocity (48 bytes),
        // then the four-byte state at offset 48. Only the pose's x, at offset 0, and the state are
        // set.
        Bytes goal(52, 0); // CMD_POS: pose (3 m ahead), velocity, state
        putF64(goal.data(), 3.0);
        putU32(goal.data() + 48, 1);
        c.send(simtest::clientMessage(kPosition2dInterface, 0, kCommand, 2, goal));
        // commandsFrom() lists velocity commands and would never show this position command, so
        // the test waits for the guard's own log line about subtype 2 before the client leaves.
        ASSERT_TRUE(relay.waitForEvent({"\"client\":1,", "\"subtype\":2,\"time\""}));
    }
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    // The list holds the guard's zero and nothing else, since the client itself sent no velocity
    // command. A guard that remembered only velocity commands would leave the list empty and the
    // robot on its way.
    EXPECT_EQ(commandsFrom(server, 1), std::vector<double>{0.0})
        << "a zero velocity ends the drive to the goal";
    EXPECT_TRUE(relay.waitForEvent({"\"client\":1,", "\"event\":\"robot stopped\""}));
}

TEST(GuardCommander, aClientThatLeavesNeverUndoesAnotherClientsLaterCommand)
{
    // Shared control: the second client may take the robot over.
    GuardedSim running([](guard::Options& o) { o.limits.sharedControl = true; });
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    auto first = std::make_unique<RawClient>(relay.port());
    // The server must have counted the first connection before the second client connects. That
    // fixes the numbers: client 1 is first and client 2 is second in commandsFrom() below.
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 1; }));
    RawClient second(relay.port());
    {
        first->setUp(true, false);
        drive(*first, 0.3);
        ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 1; }));
        second.setUp(true, false);
        drive(second, 0.2);
        ASSERT_TRUE(eventually([&] { return commandsFrom(server, 2).size() == 1; }));
        // By now the server has recorded 0.3 from client 1 and then 0.2 from client 2, so the
        // robot's last commander is the second client. A zero sent for the first would stop a
        // robot that is no longer its own.
        first.reset();
    }
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    EXPECT_EQ(commandsFrom(server, 1), std::vector<double>{0.3}) << "no stop from the first";
    const std::vector<simtest::Message> round = second.dataRound();
    // Checked before round[1] is used: the position2d state is the second of the three messages,
    // and the last is the synch.
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.2)
        << "the robot drives on at the second client's command";
}

TEST(GuardCommander, aStoppedRobotGetsNoZeroCommandWhenItsCommanderGoes)
{
    GuardedSim running;
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    {
        RawClient c(relay.port());
        c.setUp(true, false);
        drive(c, 0.3);
        c.send(simtest::velocityCommand(0, 0, 0));
        // Both commands have to be at the server before the client goes. If the zero were still
        // under way, the guard might rightly see a moving robot and stop it.
        ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 2; }));
    }
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    // The 0.0 here is the client's own. A stop by the guard would make a third entry, and the scan
    // of the log below checks the same from the guard's side.
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}));
    for (const std::string& e : relay.events())
        EXPECT_EQ(e.find("robot stopped"), std::string::npos) << e;
}

// --- the rules, on loopback ------------------------------------------------------------

namespace {

// Declared here because the tests of the rules use it before its definition among the hostile
// clients. Both unnamed namespaces of this file are the same one, so this is the same function.
void expectServed(RawClient& good);

// A velocity command stamped aStamp (the sender's clock) instead of now.
Bytes stampedVelocity(double aPx, double aStamp)
{
    // Overwrites the timestamp in the finished message, the double at offset 24; the rest stays as
    // velocityCommand() made it.
    Bytes m = simtest::velocityCommand(aPx, 0, 0);
    putF64(m.data() + 24, aStamp);
    return m;
}

} // namespace

TEST(GuardRules, aSilentCommandersRobotStopsAndItsNextCommandDrivesAgain)
{
    // Shorter than the 1 s before the first keepalive probe: an idle commander on
    // loopback goes unheard for long enough.
    GuardedSim running([&](guard::Options& o) { o.limits.stopAfter = 0.5; });
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    RawClient c(relay.port());
    c.setUp(true, false);
    drive(c, 0.3);
    // The client is still connected and simply sends nothing after drive(). The guard's line comes
    // first, then the server's record is polled, because the zero may still be on its way when the
    // line is logged.
    ASSERT_TRUE(relay.waitForEvent(
        {"\"client\":1,", "\"event\":\"robot stopped\"", "\"reason\":\"commander silent\""}));
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 2; }));
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}));
    // A stop for silence must not end the session: the client has to be able to go on over the
    // same connection, as the next command does.
    for (const std::string& e : relay.events())
        EXPECT_EQ(e.find("\"event\":\"disconnect\""), std::string::npos) << "the connection stays";
    c.send(simtest::velocityCommand(0.2, 0, 0));
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 3; }));
    // The data round is the proof that the robot obeys again: a vx of 0.2 means that the command
    // was carried out and not just relayed.
    const std::vector<simtest::Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.2)
        << "the next command drives again";
}

TEST(GuardRules, anIdleClientWhoseKernelAnswersKeepsItsRobotDrivingAndStays)
{
    // Nothing sent for longer than both times: the answers to the guard's keepalive
    // probes (after 1 s idle, then every second) are the signs of life.
    GuardedSim running([&](guard::Options& o) {
        // 1.5 s leaves room for a probe's answer at about 1 s and then one each second. With a
        // value under 1 s the stop would come before the first answer, as the test above uses on
        // purpose.
        o.limits.stopAfter = 1.5;
        o.limits.dropAfter = 2.0;
    });
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    RawClient c(relay.port());
    c.setUp(true, false);
    drive(c, 0.3);
    // A second idle client, one that never commanded a robot: it too must still be connected after
    // the wait, and the loop below looks at the lines of both clients.
    RawClient watcher(relay.port());
    watcher.setUp(true, false);
    // 3.5 s is longer than stopAfter (1.5 s) and dropAfter (2 s), so without the probes' answers
    // both rules would have acted by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (const std::string& e : relay.events()) {
        EXPECT_EQ(e.find("robot stopped"), std::string::npos) << e;
        EXPECT_EQ(e.find("\"event\":\"disconnect\""), std::string::npos) << e;
    }
    EXPECT_EQ(commandsFrom(server, 1), std::vector<double>{0.3});
    expectServed(c);
}

TEST(GuardRules, aClientSilentForTheDropTimeIsDroppedAfterItsRobotStops)
{
    GuardedSim running([&](guard::Options& o) {
        // The stop is due at 0.3 s and the drop at 0.8 s, both before the first probe at 1 s, so
        // nothing is heard from the client in between.
        o.limits.stopAfter = 0.3;
        o.limits.dropAfter = 0.8; // shorter than the first keepalive probe, as above
    });
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    RawClient c(relay.port());
    c.setUp(true, false);
    drive(c, 0.3);
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":1,", "\"event\":\"disconnect\"", "\"reason\":\"client silent\""}));
    // One zero and not two: the robot was already stopped for silence when the drop came, so the
    // drop has nothing left to stop.
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}));
}

struct Clock
{
    const char* name;
    double offset; // of the client's clock from ours, s
};

class GuardLateCommands : public testing::TestWithParam<Clock>
{
};

TEST_P(GuardLateCommands, aCommandLaterThanTheLinksBaseDelayIsNotExecuted)
{
    const double offset = GetParam().offset;
    // 0.2 s lies well under the 0.5 s sleep and well over the usual delay on loopback, so the late
    // command is clearly late and the fresh one clearly not.
    GuardedSim running([&](guard::Options& o) { o.limits.staleAfter = 0.2; });
    sim::Server& server = running.server;
    RunningGuard& relay = running.relay;
    RawClient c(relay.port());
    c.setUp(true, false);
    c.send(simtest::motorPowerRequest(1));
    c.readReply();
    // The time as the client's clock shows it. The offset is in every stamp of this test's
    // velocity commands, so it cancels out when the delays of two commands are compared.
    const double written = wallClock() + offset;
    // This command shows the link's delay. With aDayAhead, arrival minus stamp is about -86400 s
    // here and about -86399.5 s for the next command: 0.5 s more, over the 0.2 s allowed. A guard
    // that compared a stamp with its own clock directly would take a day's offset for age.
    c.send(stampedVelocity(0.3, written));
    // Written at once, arriving 0.5 s later than that: it waited in the network. A zero
    // goes through whatever its age, and so does a fresh command.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.send(stampedVelocity(0.4, written + 0.001));
    c.send(stampedVelocity(0, written + 0.002));
    c.send(stampedVelocity(0.2, wallClock() + offset));
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 4; }));
    // In order: 0.3 as sent, 0.4 turned into 0.0 for being late, the client's own late zero, and
    // 0.2. A late command becomes a stop and is not just dropped, so an older command doesn't go
    // on driving the robot.
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0, 0.0, 0.2}))
        << "the stale command arrives as a zero; the fresh one after it drives";
    EXPECT_TRUE(
        relay.waitForEvent({"\"client\":1,", "\"event\":\"stale command\"", "\"index\":0"}));
    // Exactly one line, for the 0.4. The zero was about as old but passes without a report.
    int stale = 0;
    for (const std::string& e : relay.events())
        stale += e.find("stale command") != std::string::npos;
    EXPECT_EQ(stale, 1);
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardLateCommands,
                         testing::Values(Clock{"sameClock", 0}, Clock{"aDayAhead", 86400},
                                         Clock{"aDayBehind", -86400}),
                         [](const testing::TestParamInfo<Clock>& i) { return i.param.name; });

// --- hostile clients ------------------------------------------------------------------

namespace {

// Makes the header alone. aSize is only what the header claims, so a row can announce a body that
// never follows and check that the guard decides on the header.
Bytes header(uint32_t aType, uint32_t aInterf, uint32_t aSubtype, uint32_t aSize)
{
    Header h;
    h.interf = aInterf;
    h.type = aType;
    h.subtype = aSubtype;
    h.size = aSize;
    Bytes out(kHeaderSize);
    encodeHeader(out.data(), h);
    return out;
}

Bytes velocityWith(double aPx)
{
    return simtest::velocityCommand(aPx, 0, 0);
}

// bytes is sent in one piece after the banner. reason is searched for anywhere in the log line, so
// a row gives the part that tells its case from the others.
struct HostileClient
{
    const char* name;
    Bytes bytes;        // what the client sends after the banner
    const char* reason; // of the "rejected" line
};

class GuardHostileClient : public testing::TestWithParam<HostileClient>
{
};

// A good client through the guard: PULL mode, position2d open; a data round is service.
void expectServed(RawClient& good)
{
    // A round needs an answer from the server through the guard, so it shows that the whole path
    // still works. The ASSERT leaves this function but not the test that called it; a caller that
    // must stop has to look at HasFailure() itself.
    const std::vector<simtest::Message> round = good.dataRound();
    ASSERT_EQ(round.size(), 3u) << "the good client is still served";
    EXPECT_EQ(round.back().header.type, uint32_t(kSynch));
}

} // namespace

TEST_P(GuardHostileClient, isRejectedWithALogLineWhileOthersAreServed)
{
    const HostileClient& h = GetParam();
    GuardedSim running;
    RunningGuard& relay = running.relay;
    // Connected and set up first, so the good client is number 1 and the bad one number 2 in the
    // guard's log.
    RawClient good(relay.port());
    good.setUp(true, false);
    RawClient bad(relay.port());
    bad.send(h.bytes);
    EXPECT_TRUE(bad.waitClosed()) << "closed within the hang bound";
    EXPECT_TRUE(relay.waitForEvent({"\"client\":2,", "\"event\":\"rejected\"", h.reason}))
        << h.reason;
    EXPECT_TRUE(relay.waitForEvent({"\"client\":2,", "\"event\":\"disconnect\"", "rejected"}));
    expectServed(good);
}

// Two kinds of rows: unknownType and those with a huge size send a header alone, and the guard
// must refuse without waiting for a body. The cut-short rows send a complete message whose body is
// too small for its command, 12 or 8 bytes. hugeMessage claims 2 << 20 = 2097152 bytes, twice the
// limit of 1048576.
INSTANTIATE_TEST_SUITE_P(
    Guard, GuardHostileClient,
    testing::Values(
        HostileClient{"unknownType", header(9, kPlayerInterface, 1, 0),
                      "message of unknown type 9"},
        HostileClient{"hugeMessage", header(kCommand, kPosition2dInterface, 1, 2u << 20),
                      "message size 2097152 exceeds the limit of 1048576 bytes"},
        HostileClient{"sizeBeyondTheCodec", header(kCommand, kPosition2dInterface, 1, 0xffffffffu),
                      ""},
        HostileClient{"velocityBodyCutShort",
                      testpeer::concat({header(kCommand, kPosition2dInterface, 1, 12), Bytes(12)}),
                      "body of 12 bytes"},
        HostileClient{"velocityNotFinite", velocityWith(std::numeric_limits<double>::infinity()),
                      "not finite"},
        HostileClient{"positionCommandCutShort",
                      testpeer::concat({header(kCommand, kPosition2dInterface, 2, 8), Bytes(8)}),
                      "position command: body of 8 bytes"}),
    [](const testing::TestParamInfo<HostileClient>& i) { return i.param.name; });

TEST(GuardHostileClient, aTricklingClientIsRelayedWhenItsMessageIsWhole)
{
    GuardedSim running;
    RunningGuard& relay = running.relay;
    RawClient slow(relay.port());
    const Bytes request = simtest::dataModeRequest(kDataModePull);
    // One byte for each send, 10 ms apart, so the guard gets even the header in pieces and must
    // keep them until the message is whole. The reply shows that the pieces were joined rightly.
    for (uint8_t b : request) {
        slow.send(Bytes{b});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(slow.readReply().header.type, uint32_t(kAck));
}

TEST(GuardHostileClient, aClientThatNeverReadsIsDroppedAndOthersAreServed)
{
    // A short time for the output to drain, so that the test doesn't wait long for the drop.
    GuardedSim running([&](guard::Options& go) { go.limits.drainWithin = 0.5; },
                       [](sim::Options& so) {
                           // Large frames fill the hog's buffers after a few of them; small ones
                           // might fit in the kernels' buffers and never wait in the guard.
                           so.cameraWidth = 640;
                           so.cameraHeight = 480;
                       });
    RunningGuard& relay = running.relay;
    RawClient good(relay.port());
    good.setUp(true, false);
    RawClient hog(relay.port());
    // A small receive buffer keeps the hog's kernel from taking much, so the output piles up in
    // the guard, where the rule applies.
    const int small = 4096;
    ::setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Unlike the good client, the hog doesn't ask for PULL mode, so data comes to it without a
    // request, and it never reads any.
    hog.send(simtest::devRequest(kPosition2dInterface, 0, kAccessOpen));
    hog.send(simtest::devRequest(kCameraInterface, 0, kAccessOpen));
    // The wait of 1 ms is only a poll: in each turn the good client must get a full round while
    // the hog's output is stuck. HasFailure() ends the loop when expectServed() has failed, since
    // its ASSERT doesn't end this test.
    while (!testing::Test::HasFailure() &&
           !relay.waitForEvent({"\"client\":2,", "\"event\":\"disconnect\""},
                               std::chrono::milliseconds(1))) {
        expectServed(good);
        // The loop has no time limit of its own. The rounds add lines to the log, so a hog that is
        // never dropped ends the test here.
        ASSERT_LT(relay.events().size(), 100000u);
    }
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":2,", "\"event\":\"rejected\"", "not reading: output not drained for 0.5 s"}));
    expectServed(good);
}

TEST(GuardHostileClient, aSilentClientGoesWhenTheServerClosesItsConnection)
{
    // The guard leaves a client's silence to the server: tovrin-sim closes a connection
    // without a complete message in time, and the guard passes the close on.
    GuardedSim running({}, [](sim::Options& so) { so.limits.firstMessageWithin = 0.3; });
    RunningGuard& relay = running.relay;
    RawClient good(relay.port());
    good.setUp(true, false);
    RawClient silent(relay.port());
    EXPECT_TRUE(silent.waitClosed());
    // In the guard's log this is a failure of the server's side, "server closed", and not a
    // "rejected" line: it was the server that ended the connection.
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":2,", "\"event\":\"server failed\"", "\"reason\":\"server closed\""}));
    EXPECT_TRUE(relay.waitForEvent({"\"client\":2,", "\"event\":\"disconnect\"", "server failed"}));
    expectServed(good);
}

TEST(GuardHostileClient, theQueuedOutputOfAllClientsTogetherHasABudget)
{
    GuardedSim running(
        [&](guard::Options& go) {
            // With a minute to drain, the rule of aClientThatNeverReadsIsDroppedAndOthersAreServed
            // can't act within the 20 s this test waits.
            go.limits.drainWithin = 60;        // only the budget acts here
            // 3 << 20 is 3145728 bytes. Three waiting frames of 921600 bytes (2764800) stay under
            // it and four (3686400) go over, while one client alone may still hold that much. So
            // it is the shared budget that is passed and not the limit of a single client.
            go.limits.outputBudget = 3u << 20; // each client may have 4 MiB and a message waiting
        },
        [](sim::Options& so) {
            so.cameraWidth = 640; // 921600-byte frames
            so.cameraHeight = 480;
        });
    RunningGuard& relay = running.relay;
    RawClient good(relay.port());
    good.setUp(true, false);
    // The hogs are kept here so that their connections stay open; one destroyed at the end of its
    // turn would leave and give its queued output back.
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 3; ++i) {
        auto hog = std::make_unique<RawClient>(relay.port());
        const int small = 4096;
        ::setsockopt(hog->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        hog->send(simtest::dataModeRequest(kDataModePull));
        hog->send(simtest::devRequest(kCameraInterface, 0, kAccessOpen));
        Bytes asks; // 10 frames: beyond what the kernels take
        // Ten frames make 9216000 bytes for one hog and 27648000 for the three. The requests go
        // out in one send, so the frames are asked for whether the hog reads or not.
        for (int k = 0; k < 10; ++k) {
            const Bytes r = simtest::dataRequest();
            asks.insert(asks.end(), r.begin(), r.end());
        }
        hog->send(asks);
        hogs.push_back(std::move(hog));
    }
    // No client number in the pattern: which of the three hogs is dropped depends on timing.
    EXPECT_TRUE(relay.waitForEvent(
        {"\"event\":\"rejected\"", "not reading: over the output budget of all clients ("},
        std::chrono::seconds(20)));
    // Searches for the start of the line with the number and the event side by side, so it can
    // only match a rejection of client 1, the good one.
    for (const std::string& e : relay.events())
        EXPECT_EQ(e.find("{\"client\":1,\"event\":\"rejected\""), std::string::npos)
            << "the good client is not the one dropped: " << e;
    expectServed(good);
}

TEST(GuardHostileClient, connectionsPastTheLimitAreRefusedWithALogLine)
{
    GuardedSim running([&](guard::Options& o) { o.limits.maxClients = 2; });
    RunningGuard& relay = running.relay;
    RawClient a(relay.port());
    a.setUp(true, false);
    RawClient b(relay.port());
    // The second argument, false, keeps the constructor from waiting for a banner, which a refused
    // connection doesn't get. The two clients before it have their banners, so the limit of 2 is
    // reached.
    RawClient refused(relay.port(), false);
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(relay.waitForEvent({"\"event\":\"refused\"", "limit of 2 clients reached"}));
    expectServed(a);
}

// --- hostile servers -------------------------------------------------------------------

namespace {

// How a server misbehaves and what the guard says of it. script is run on a ScriptedPeer before
// the peer starts.
struct HostileServer
{
    const char* name;
    std::function<void(testpeer::ScriptedPeer&)> script; // null: nothing listens
    bool banner;        // the client gets the server's banner first
    const char* reason; // of the "server failed" line
};

class GuardHostileServer : public testing::TestWithParam<HostileServer>
{
};

// Only a header that claims one byte more than the guard takes from a server. No body follows, so
// a guard that first waited for the body would hang instead of closing the connection.
Bytes hugeData()
{
    Header h;
    h.host = testpeer::kServerHost;
    h.interf = kCameraInterface;
    h.type = kData;
    h.subtype = kCameraDataState;
    h.size = guard::kMaxServerBody + 1;
    Bytes out(kHeaderSize);
    encodeHeader(out.data(), h);
    return out;
}

} // namespace

TEST_P(GuardHostileServer, closesTheClientsConnectionWithALogLine)
{
    const HostileServer& s = GetParam();
    std::unique_ptr<testpeer::ScriptedPeer> peer;
    // Kept when the row has no script: nothing listens on this port, so the guard's connection is
    // refused. Otherwise the peer's own port replaces it.
    uint16_t port = loopback::unusedPort();
    if (s.script) {
        peer = std::make_unique<testpeer::ScriptedPeer>();
        s.script(*peer);
        peer->start();
        port = uint16_t(peer->port());
    }
    // A short wait for the server, so that neverGreets ends after 0.3 s; the row expects the same
    // number in the guard's line.
    RunningGuard relay(port, [&](guard::Options& o) { o.limits.serverWithin = 0.3; });
    // The banner is not awaited by the constructor, as in several rows it never comes; the rows
    // that have one read it below.
    RawClient c(relay.port(), false);
    if (s.banner) {
        EXPECT_EQ(c.readBanner().size(), kBannerSize);
        // The client's half of the handshake() that begins the scripts of the rows with a banner.
        c.send(simtest::dataModeRequest(kDataModePull));
        c.send(simtest::devRequest(kPosition2dInterface, 0, kAccessOpen));
    }
    EXPECT_TRUE(c.waitClosed()) << "the client's connection closes";
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":1,", "\"event\":\"server failed\"", std::string("\"reason\":\"") + s.reason}))
        << s.reason;
    EXPECT_TRUE(relay.waitForEvent({"\"client\":1,", "\"event\":\"disconnect\"", "server failed"}));
    // Polled, because the client may see its connection close before the guard has taken it out of
    // its count.
    EXPECT_TRUE(eventually([&] { return relay.clientCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Guard, GuardHostileServer,
    testing::Values(
        HostileServer{"refuses", nullptr, false, "cannot connect to 127.0.0.1:"},
        HostileServer{"neverGreets", [](testpeer::ScriptedPeer& p) { p.silent(); }, false,
                      "no banner within 0.3 s"},
        HostileServer{"closesBeforeItsBanner",
                      [](testpeer::ScriptedPeer& p) { p.closeConnection(); }, false,
                      "server closed before its banner"},
        HostileServer{"greetsAsNoPlayer",
                      [](testpeer::ScriptedPeer& p) { p.send(Bytes(kBannerSize, 'x')).silent(); },
                      false, "not a Player server: no Player banner"},
        HostileServer{"sendsGarbage",
                      [](testpeer::ScriptedPeer& p) {
                          p.handshake().send(header(77, kPlayerInterface, 1, 0)).silent();
                      },
                      true, "server sent a message of unknown type 77"},
        HostileServer{"sendsAHugeMessage",
                      [](testpeer::ScriptedPeer& p) { p.handshake().send(hugeData()).silent(); },
                      true, "server sent a message size 12648449 exceeds the limit"},
        HostileServer{"closesMidSession",
                      [](testpeer::ScriptedPeer& p) { p.handshake().closeConnection(); }, true,
                      "server closed"}),
    [](const testing::TestParamInfo<HostileServer>& i) { return i.param.name; });

TEST(GuardHostileServer, aServerThatClosesMidSessionStillDeliversWhatItSentFirst)
{
    const Bytes reply = testpeer::ack(kPlayerInterface, 0, kPlayerReqDataMode);
    testpeer::ScriptedPeer peer;
    // The peer closes right after the reply, so the guard can find the reply and the end of the
    // connection at nearly the same time. It has to send on what it holds before it closes the
    // client's side.
    peer.banner().expect().send(reply).closeConnection();
    peer.start();
    RunningGuard relay(uint16_t(peer.port()));
    RawClient c(relay.port());
    c.send(simtest::dataModeRequest(kDataModePull));
    EXPECT_EQ(c.readBytes(reply.size()), reply);
    EXPECT_TRUE(c.waitClosed());
}

// --- the command line ------------------------------------------------------------------

TEST(GuardCommandLine, takesTheServerTheListeningPlaceAndTheRulesTimes)
{
    // Mixes the two spellings, "--name value" and "--name=value". The brackets in [::1]:7000 part
    // the address from the port; they are not kept in serverHost.
    const guard::CommandLine cl = guard::parseCommandLine(
        {"--server", "[::1]:7000", "--bind=::", "--port", "0", "--log", "x.log", "--stop-after",
         "2.5", "--drop-after=30", "--stale-after", "0.5"});
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.options.serverHost, "::1");
    EXPECT_EQ(cl.options.serverPort, 7000);
    EXPECT_EQ(cl.options.bindAddress, "::");
    EXPECT_EQ(cl.options.port, 0);
    EXPECT_EQ(cl.options.logPath, "x.log");
    EXPECT_EQ(cl.options.limits.stopAfter, 2.5);
    EXPECT_EQ(cl.options.limits.dropAfter, 30);
    EXPECT_EQ(cl.options.limits.staleAfter, 0.5);
    // The defaults fit each other: the drop at 20 s comes after the stop at 3 s, which the parser
    // demands. Other tests count on the 3 when they give --drop-after alone.
    const guard::CommandLine defaults = guard::parseCommandLine({});
    EXPECT_EQ(defaults.options.serverHost, "127.0.0.1");
    EXPECT_EQ(defaults.options.serverPort, 6665);
    EXPECT_EQ(defaults.options.bindAddress, "127.0.0.1");
    EXPECT_EQ(defaults.options.port, 6666);
    EXPECT_EQ(defaults.options.limits.stopAfter, 3);
    EXPECT_EQ(defaults.options.limits.dropAfter, 20);
    EXPECT_EQ(defaults.options.limits.staleAfter, 1);
}

TEST(GuardCommandLine, refusesWhatItCannotUse)
{
    // Some rows are less plain than others. "::1:6665" doesn't show where the address ends without
    // brackets. "--drop-after 2" is within its range but not longer than the default stop of 3 s.
    // "nan" is false in every comparison, so a check written as "refuse if below or above" would
    // let it through.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--server", "::1:6665"},
                                               {"--server", "localhost"},
                                               {"--server", "127.0.0.1:0"},
                                               {"--server", "127.0.0.1:70000"},
                                               {"--server", "[::1]6665"},
                                               {"--port", "x"},
                                               {"--stop-after", "0"},
                                               {"--stop-after", "-1"},
                                               {"--drop-after", "2"},
                                               {"--drop-after", "7200"},
                                               {"--stale-after", "0"},
                                               {"--port", "+6666"},
                                               {"--stale-after", "nan"},
                                               {"--log"},
                                               {"--frobnicate"}}) {
        const guard::CommandLine cl = guard::parseCommandLine(args);
        EXPECT_NE(cl.error, "") << args[0] << (args.size() > 1 ? " " + args[1] : "");
    }
}

namespace {

// Arguments both programs take, and what both say about them.
struct SharedOption
{
    // The name of the row, then the arguments given to both parsers.
    const char* name;
    std::vector<std::string> args;
    const char* error; // "" when taken
};

class SharedOptions : public testing::TestWithParam<SharedOption>
{
};

} // namespace

TEST_P(SharedOptions, readTheSameInTovrinGuardAndTovrinSim)
{
    const SharedOption& o = GetParam();
    const guard::CommandLine g = guard::parseCommandLine(o.args);
    sim::CommandLine s;
    std::string simError;
    // The two parsers report differently: the guard's returns its error inside the result, the
    // simulator's returns whether it took the arguments and fills in the options and the error
    // through pointers.
    const bool simTook = sim::parseCommandLine(o.args, &s, &simError);
    EXPECT_EQ(g.error, o.error);
    EXPECT_EQ(simError, o.error);
    EXPECT_EQ(simTook, std::string(o.error).empty());
    // After a refusal the options are not compared, since only those of accepted arguments have to
    // agree.
    if (!simTook)
        return;
    EXPECT_EQ(g.options.bindAddress, s.options.bindAddress);
    EXPECT_EQ(g.options.logPath, s.options.logPath);
    EXPECT_EQ(g.options.limits.stopAfter, s.options.limits.stopAfter);
    EXPECT_EQ(g.options.limits.dropAfter, s.options.limits.dropAfter);
    EXPECT_EQ(g.options.limits.staleAfter, s.options.limits.staleAfter);
}

// The rows hold both programs to the same wording. In theLongestTimes the stop is 3599, as the
// drop at its maximum of 3600 must still be longer. dropTooShort breaks two rules, being under 1 s
// and under the default stop of 3 s, and the error about the range is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Guard, SharedOptions,
    testing::Values(
        SharedOption{"theRulesTimes",
                     {"--stop-after", "2.5", "--drop-after=30", "--stale-after", "0.25"},
                     ""},
        SharedOption{"theLongestTimes",
                     {"--stop-after", "3599", "--drop-after", "3600", "--stale-after", "3600"},
                     ""},
        SharedOption{"bindAndLog", {"--bind", "::1", "--log=x.log"}, ""},
        SharedOption{"dropNotAfterStop",
                     {"--stop-after", "30", "--drop-after", "5"},
                     "--drop-after must be longer than --stop-after"},
        SharedOption{"dropBeyondTheKernelsTimeout",
                     {"--drop-after", "7200"},
                     "--drop-after wants seconds from 1 to 3600, not '7200'"},
        SharedOption{"dropTooShort",
                     {"--drop-after", "0.5"},
                     "--drop-after wants seconds from 1 to 3600, not '0.5'"},
        SharedOption{"stopZero",
                     {"--stop-after", "0"},
                     "--stop-after wants seconds from 0.1 to 3600, not '0'"},
        SharedOption{"staleNotANumber",
                     {"--stale-after", "1s"},
                     "--stale-after wants seconds from 0.1 to 3600, not '1s'"},
        SharedOption{"portWithPlus",
                     {"--port", "+6666"},
                     "--port wants a port number from 0 to 65535, not '+6666'"},
        SharedOption{"logWithoutFile", {"--log"}, "option --log needs a value"}),
    [](const testing::TestParamInfo<SharedOption>& i) { return i.param.name; });

// --- the serving loop both programs run ---------------------------------------------------

namespace {

// One of the two programs in-process, logging to a file, with a heartbeat.
struct Running
{
    // shared_ptr<void> lets one type hold a guard or a simulator; the pointer still remembers how
    // to destroy the real object. The function in reopenLog holds a share of the same program, so
    // it can be called for as long as it exists.
    std::shared_ptr<void> program;
    uint16_t port = 0;
    std::function<void()> reopenLog;
};

struct ServingProgram
{
    const char* name;
    std::function<Running(const std::string& aLog, std::function<void()> aBeat)> start;
};

// Each entry starts its program and returns once it listens, so port is the real one. A program
// added here gets both tests of the serving loop.
const ServingProgram kPrograms[] = {
    {"guard",
     [](const std::string& aLog, std::function<void()> aBeat) {
         // No server: only the connection is logged.
         auto g = std::make_shared<RunningGuard>(1, [&](guard::Options& o) {
             // The lambda captures by reference and moves aBeat out. That works because
             // RunningGuard calls it inside its constructor, while this function's arguments are
             // still there.
             o.logPath = aLog;
             o.heartbeat = std::move(aBeat);
         });
         return Running{g, g->port(), [g] { g->requestReopenLog(); }};
     }},
    {"simulator",
     [](const std::string& aLog, std::function<void()> aBeat) {
         sim::Options o = simOptions();
         o.logPath = aLog;
         o.heartbeat = std::move(aBeat);
         auto s = std::make_shared<sim::Server>(o);
         s->start();
         return Running{s, s->port(), [s] { s->requestReopenLog(); }};
     }},
};

class ServingLoop : public testing::TestWithParam<ServingProgram>
{
};

} // namespace

TEST_P(ServingLoop, appendsToItsLogAndReopensItWhenAsked)
{
    const TempDir dir("tovrin-serving-test");
    const std::string log = dir.file("robot.log");
    const std::string rotated = dir.file("robot.log.1");
    {
        // The log has a line before the program starts, so a program that emptied the file on
        // opening would be found out.
        std::FILE* f = std::fopen(log.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("an earlier line\n", f);
        std::fclose(f);
    }
    Running r = GetParam().start(log, {});
    // Renaming moves the name and not the open file: the program still writes to robot.log.1 until
    // it is told to open its log's name again. This is what a log rotation does.
    ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
    r.reopenLog(); // before the client connects: the loop reopens, then accepts
    RawClient c(r.port);
    // The old name no longer exists after the rename, so a file with text in it here was made by
    // the program when it reopened its log.
    ASSERT_TRUE(eventually([&] { return !simtest::readFile(log).empty(); }));
    const std::vector<std::string> before = loglines::plainLines(simtest::readFile(rotated));
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], "an earlier line <no time>"); // kept as it was
    // rfind() with position 0 can match at the very start alone, so this asks whether the line
    // begins with the text. The port behind it differs from run to run.
    EXPECT_EQ(before[1].rfind(R"({"event":"listening","address":"127.0.0.1:)", 0), 0u) << before[1];
    const std::vector<std::string> after = loglines::plainLines(simtest::readFile(log));
    // At least one and not exactly one: the guard has no server behind it, so more lines about
    // this client may follow the first.
    ASSERT_GE(after.size(), 1u);
    EXPECT_EQ(after[0], R"({"client":1,"event":"connect","from":"127.0.0.1:PORT"})");
}

TEST_P(ServingLoop, beatsOnItsOwnThreadWhileItTurns)
{
    // Declared before r, so they are still there while the program's thread calls the heartbeat.
    // They are atomic because that thread writes them and this one reads them.
    std::atomic<int> beats{0};
    std::atomic<bool> elsewhere{true};
    const std::thread::id self = std::this_thread::get_id();
    Running r = GetParam().start({}, [&] {
        // Once a beat has come on the test's own thread this stays false, whatever the later beats
        // do.
        elsewhere = elsewhere && std::this_thread::get_id() != self;
        ++beats;
    });
    // Nothing to do, yet the loop turns: three beats need more than one poll timeout.
    EXPECT_TRUE(eventually([&] { return beats.load() >= 3; }));
    r.program.reset();
    EXPECT_TRUE(elsewhere.load());
}

INSTANTIATE_TEST_SUITE_P(Both, ServingLoop, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<ServingProgram>& i) {
                             return i.param.name;
                         });

// --- the program ------------------------------------------------------------------------

namespace {

// Returns the complete lines alone: text behind the last newline is left out, so "a\nb" gives just
// "a". A log read while a line is being written therefore doesn't count the unfinished line.
std::vector<std::string> linesOf(const std::string& aText)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = aText.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(aText.substr(at, nl - at));
    return out;
}

// Takes what follows the last colon, which also works for IPv6: "listening on [::1]:4321" gives
// 4321. std::stoi throws if no number is there.
uint16_t portOf(const std::string& aLine)
{
    return uint16_t(std::stoi(aLine.substr(aLine.rfind(':') + 1)));
}

// The same place in its several spellings. An IPv6 address may be given to --bind with or without
// brackets and is shown with them, while a client connects to the bare address.
struct Listening
{
    const char* name;
    const char* bind;    // --bind, or also the server's address
    const char* shown;   // in "listening on"
    const char* connect; // where a client reaches it
};

class GuardExecutable : public testing::TestWithParam<Listening>
{
};

} // namespace

TEST_P(GuardExecutable, saysWhereItListensRelaysAndStopsOnSigterm)
{
    const Listening& l = GetParam();
    const bool v6 = std::string(l.connect) == "::1";
    if (v6 && !loopback::haveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 on loopback";
    sim::Options so = simOptions();
    // The simulator listens on the same kind of address as the guard, so the IPv6 rows also cover
    // the guard's connection to an IPv6 server.
    so.bindAddress = l.connect;
    sim::Server server(so);
    server.start();
    const TempDir dir("tovrin-guard-test");
    const std::string log = dir.file("guard.log");
    const std::string serverArg = (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(server.port());
    simtest::Child child(TOVRIN_GUARD_EXECUTABLE,
                         {"--port", "0", "--bind", l.bind, "--server", serverArg, "--log", log});
    const std::string line = child.firstLine();
    const std::string prefix = "listening on " + std::string(l.shown) + ":";
    // Asserted before the port is taken from the line: with any other text portOf() could throw,
    // and the message here shows the program's own error output.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << child.err();
    const uint16_t port = portOf(line);
    {
        // The client leaves at the end of this block, and its disconnect is the fourth line that
        // the wait below needs.
        RawClient c(port, true, l.connect);
        c.send(simtest::dataModeRequest(kDataModePull));
        EXPECT_EQ(c.readReply().header.type, uint32_t(kAck));
    }
    // The four lines are listening, connect, message and disconnect. Waiting for them also makes
    // the accesses to logged[0] up to logged[3] valid.
    ASSERT_TRUE(eventually([&] { return linesOf(simtest::readFile(log)).size() >= 4; }));
    const std::vector<std::string> logged = linesOf(simtest::readFile(log));
    EXPECT_EQ(loglines::plain(logged[0]), std::string(R"({"event":"listening","address":")") +
                                              l.shown + ":" + std::to_string(port) +
                                              R"(","server":")" + serverArg + R"("})");
    EXPECT_EQ(logged[1].rfind(R"({"client":1,"event":"connect","from":")", 0), 0u) << logged[1];
    EXPECT_EQ(loglines::plain(logged[2]),
              R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":5})");
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    // The journal: the log's lines but the messages, then the stop.
    ASSERT_EQ(logged.size(), 4u);
    // The listening line and the message line are not in the journal. The other two are compared
    // as raw text with their times, so both places must have been given the very same line and not
    // one made twice.
    EXPECT_EQ(child.err(),
              logged[1] + "\n" + logged[3] + "\n" +
                  "tovrin-guard: SIGTERM: stopping; every robot left moving gets a zero velocity "
                  "first\n");
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardExecutable,
                         testing::Values(Listening{"ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                                         Listening{"ipv6", "::1", "[::1]", "::1"},
                                         Listening{"ipv6InBrackets", "[::1]", "[::1]", "::1"}),
                         [](const testing::TestParamInfo<Listening>& i) { return i.param.name; });

TEST(GuardExecutable, refusesWhatItCannotUseWithItsExitStatus)
{
    // The exit status tells the kinds of failure apart: 2 for options it can't use, 1 when it
    // can't listen, 0 for --help and for a --check that finds nothing wrong.
    simtest::Child bad(TOVRIN_GUARD_EXECUTABLE, {"--server", "nowhere"});
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_EQ(bad.err().rfind("tovrin-guard: --server wants HOST:PORT", 0), 0u) << bad.err();
    EXPECT_NE(bad.err().find("Usage: tovrin-guard [options]"), std::string::npos);
    uint16_t taken = 0;
    // This socket holds the port until the close() further down, so both the failing start and the
    // --check run while the port is taken.
    const int listener = loopback::listenOnLoopback(&taken);
    simtest::Child busy(TOVRIN_GUARD_EXECUTABLE, {"--port", std::to_string(taken)});
    EXPECT_EQ(busy.wait(), 1);
    EXPECT_EQ(
        busy.err().rfind("tovrin-guard: cannot listen on 127.0.0.1:" + std::to_string(taken), 0),
        0u)
        << busy.err();
    // --check: the options and the addresses, without listening (the port is taken).
    simtest::Child checked(TOVRIN_GUARD_EXECUTABLE, {"--check", "--port", std::to_string(taken)});
    // Exit status 0 and no output although the port is in use: --check must not try to listen, so
    // it can run beside a guard that is already serving.
    EXPECT_EQ(checked.wait(), 0) << checked.err();
    EXPECT_EQ(checked.out(), "");
    EXPECT_EQ(checked.err(), "");
    // A drop of 2 s against the default stop of 3 s. With --check the error is one line without
    // the usage text, which the whole comparison of err() makes sure of.
    simtest::Child wrong(TOVRIN_GUARD_EXECUTABLE, {"--check", "--drop-after", "2"});
    EXPECT_EQ(wrong.wait(), 2);
    EXPECT_EQ(wrong.err(), "tovrin-guard: --drop-after must be longer than --stop-after\n");
    EXPECT_EQ(wrong.out(), "");
    ::close(listener);
    simtest::Child help(TOVRIN_GUARD_EXECUTABLE, {"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("--stop-after SECONDS"), std::string::npos);
}
