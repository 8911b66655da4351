// Clients that go away or misbehave: a commander that leaves while others watch, late
// commands, the robot-side rules turned off, and the hostile-client table (silent connections,
// connections past the limit, PUSH clients that never read, a disconnect mid-drive). Each row
// checks its bound and that a good client is still served.
#include "SimClient.h"
#include "simulator/Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <sys/socket.h>
#include <thread>

using namespace protocol;
using namespace simtest;

namespace {

const sim::Received* find(const std::vector<sim::Received>& record, sim::Event event,
                          int client = -1)
{
    for (const sim::Received& r : record)
        if (r.event == event && (client < 0 || r.client == client))
            return &r;
    return nullptr;
}

double commandedSpeed(RawClient& c)
{
    const std::vector<Message> round = c.dataRound();
    if (round.size() < 3 || round[1].header.interf != kPosition2dInterface)
        return -1;
    return decodePosition2dState(round[1].body.data(), round[1].body.size()).vx;
}

// --- a commander that goes ----------------------------------------------------------

struct Departure
{
    const char* name;
    bool reset;         // SO_LINGER 0: the close sends a reset
    sim::Reason reason; // of the disconnect and the stop
};

class Commander : public testing::TestWithParam<Departure>
{
};

} // namespace

TEST_P(Commander, robotStopsWhenItsCommanderGoesThoughOthersWatch)
{
    const Departure d = GetParam();
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient watcher(server.port());
    watcher.setUp(true, false);
    {
        RawClient commander(server.port());
        commander.setUp(true, false);
        commander.send(motorPowerRequest(1));
        commander.readReply();
        commander.send(velocityCommand(0.3, 0, 0));
        EXPECT_EQ(commandedSpeed(commander), 0.3);
        if (d.reset) {
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(commander.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
    }
    ASSERT_TRUE(
        server.waitFor([](const auto& r) { return find(r, sim::Event::RobotStopped) != nullptr; }));
    const std::vector<sim::Received> record = server.received();
    const sim::Received* gone = find(record, sim::Event::Disconnect, 2);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason, d.reason);
    const sim::Received* stop = find(record, sim::Event::RobotStopped);
    EXPECT_EQ(stop->index, 0u);
    EXPECT_EQ(stop->reason, d.reason);
    EXPECT_EQ(stop->client, 2) << "the commander's stop";
    EXPECT_EQ(find(record, sim::Event::Disconnect, 1), nullptr) << "the watcher stays";
    EXPECT_EQ(commandedSpeed(watcher), 0.0) << "the watcher sees the robot stopped";
}

INSTANTIATE_TEST_SUITE_P(Hostile, Commander,
                         testing::Values(Departure{"closes", false, sim::Reason::ClientClosed},
                                         Departure{"resets", true, sim::Reason::ClientReset}),
                         [](const testing::TestParamInfo<Departure>& i) { return i.param.name; });

TEST(HostileCommander, aWatcherLeavingLeavesTheCommandersRobotDriving)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient commander(server.port());
    commander.setUp(true, false);
    commander.send(motorPowerRequest(1));
    commander.readReply();
    commander.send(velocityCommand(0.3, 0, 0));
    {
        RawClient watcher(server.port());
        watcher.setUp(true, false);
        watcher.dataRound();
    }
    ASSERT_TRUE(server.waitFor(
        [](const auto& r) { return find(r, sim::Event::Disconnect, 2) != nullptr; }));
    EXPECT_EQ(find(server.received(), sim::Event::RobotStopped), nullptr);
    EXPECT_EQ(commandedSpeed(commander), 0.3);
}

// The robot-side rules about who moves the robot, as tovrin-guard has them: one
// commander at a time, only a client that opened the robot, the limits.
struct Mover
{
    const char* name;
    bool sharedControl;
    bool secondOpens;    // the second client opened position2d:0
    double secondPx;     // its command
    double expectedPx;   // what the robot then runs
    const char* refusal; // the line logged once, or nullptr for none
};

class Movers : public testing::TestWithParam<Mover>
{
};

TEST_P(Movers, onlyTheLeaseHolderOfAnOpenedRobotMovesItAndAnyoneStopsIt)
{
    const Mover& m = GetParam();
    sim::Options o{.port = 0};
    o.limits.sharedControl = m.sharedControl;
    sim::Server server(o);
    server.start();
    RawClient commander(server.port());
    commander.setUp(true, false);
    commander.send(motorPowerRequest(1));
    commander.readReply();
    commander.send(velocityCommand(0.3, 0, 0));
    EXPECT_EQ(commandedSpeed(commander), 0.3);
    RawClient second(server.port());
    if (m.secondOpens)
        second.setUp(true, false);
    else
        second.banner();
    second.send(velocityCommand(m.secondPx, 0, 0));
    second.send(velocityCommand(m.secondPx, 0, 0));
    second.send(motorPowerRequest(1));
    second.readReply();
    EXPECT_EQ(commandedSpeed(commander), m.expectedPx);
    size_t refusals = 0;
    bool named = m.refusal == nullptr;
    for (const sim::Received& r : server.received()) {
        if (r.client != 2 ||
            (r.event != sim::Event::NotCommander && r.event != sim::Event::NotOpened))
            continue;
        ++refusals;
        named = named || std::string(sim::toText(r.event)) == m.refusal;
    }
    EXPECT_EQ(refusals, m.refusal ? 1u : 0u) << "one line per client and robot";
    EXPECT_TRUE(named) << m.refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Movers,
    testing::Values(Mover{"anotherClientsDriveIsRefused", false, true, 0.5, 0.3,
                          "not the commander"},
                    Mover{"anotherClientsStopPasses", false, true, 0, 0, nullptr},
                    Mover{"sharedControlTakesIt", true, true, 0.5, 0.5, nullptr},
                    Mover{"aClientThatNeverOpenedIt", true, false, 0.5, 0.3, "not opened"}),
    [](const testing::TestParamInfo<Mover>& i) { return i.param.name; });

TEST(HostileCommander, theLimitsCutEveryMotionCommand)
{
    sim::Options o{.port = 0};
    o.limits.maxSpeed = 0.25;
    o.limits.maxTurn = 0.5;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    c.setUp(true, false);
    c.send(motorPowerRequest(1));
    c.readReply();
    c.send(velocityCommand(3, 0, -2));
    const std::vector<Message> round = c.dataRound();
    ASSERT_GE(round.size(), 3u);
    const Position2dState st = decodePosition2dState(round[1].body.data(), round[1].body.size());
    EXPECT_DOUBLE_EQ(st.vx, 0.25);
    EXPECT_DOUBLE_EQ(st.va, -0.5);
}

// The command is decoded once and cut as decoded: the record and the robot read the
// numbers cut; one that is not a number is rejected with its reason.
struct CutCommand
{
    const char* name;
    uint32_t subtype;
    Bytes body;
    std::vector<double> recorded; // px, py, pa, vx, vy, va of its "message" entry
    const char* rejected;         // or the reason it is rejected for
};

class HostileLimits : public testing::TestWithParam<CutCommand>
{
};

// The simulator with --max-speed 0.25 --max-turn 0.5.
sim::Options limited()
{
    sim::Options o{.port = 0};
    o.limits.maxSpeed = 0.25;
    o.limits.maxTurn = 0.5;
    return o;
}

Bytes numbers(std::initializer_list<double> aValues, bool aState)
{
    Bytes b;
    for (double v : aValues) {
        b.resize(b.size() + 8);
        putF64(b.data() + b.size() - 8, v);
    }
    if (aState)
        b.insert(b.end(), {0, 0, 0, 1});
    return b;
}

TEST_P(HostileLimits, theRecordShowsTheCommandAsCut)
{
    const CutCommand& c = GetParam();
    sim::Server server(limited());
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    client.send(clientMessage(kPosition2dInterface, 0, kCommand, c.subtype, c.body));
    const auto entry = [&](const std::vector<sim::Received>& r) -> const sim::Received* {
        for (const sim::Received& e : r)
            if ((e.event == sim::Event::Message && e.interf == kPosition2dInterface &&
                 e.type == kCommand) ||
                e.event == sim::Event::Rejected)
                return &e;
        return nullptr;
    };
    ASSERT_TRUE(server.waitFor([&](const auto& r) { return entry(r) != nullptr; }));
    const std::vector<sim::Received> record = server.received();
    const sim::Received* e = entry(record);
    if (c.rejected) {
        ASSERT_TRUE(
            server.waitFor([](const auto& r) { return find(r, sim::Event::Rejected) != nullptr; }));
        EXPECT_EQ(find(server.received(), sim::Event::Rejected)->detail, c.rejected);
        return;
    }
    ASSERT_EQ(e->event, sim::Event::Message) << e->detail;
    const double got[] = {e->px, e->py, e->pa, e->vx, e->vy, e->va};
    for (size_t i = 0; i < c.recorded.size(); ++i)
        EXPECT_DOUBLE_EQ(got[i], c.recorded[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileLimits,
    testing::Values(
        CutCommand{"velocityWithin", 1, numbers({0.1, 0, -0.2}, true), {0.1, 0, -0.2}, nullptr},
        CutCommand{"velocityCut", 1, numbers({3, 0, -2}, true), {0.25, 0, -0.5}, nullptr},
        CutCommand{"goalWithoutSpeed",
                   2,
                   numbers({1, 2, 0.3, 0, 0, 0}, true),
                   {1, 2, 0.3, 0.25, 0, 0.5},
                   nullptr},
        CutCommand{"carCut", 3, numbers({-3, 0.2}, false), {-0.25, 0, 0.2}, nullptr},
        CutCommand{"velocityNotANumber",
                   1,
                   numbers({NAN, 0, 0}, true),
                   {},
                   "velocity command with a value that is not a finite number"},
        CutCommand{"carShort",
                   3,
                   numbers({1}, false),
                   {},
                   "position2d command subtype 3: car command: body of 8 bytes, expected 16"}),
    [](const testing::TestParamInfo<CutCommand>& i) { return i.param.name; });

TEST(HostileCommander, aSilentCommandersRobotStopsAndItsNextCommandDrivesAgain)
{
    // Shorter than the 1 s before the first keepalive probe: an idle commander on
    // loopback goes unheard for long enough.
    sim::Options o{.port = 0};
    o.limits.stopAfter = 0.5;
    sim::Server server(o);
    server.start();
    RawClient commander(server.port());
    commander.setUp(true, false);
    commander.send(motorPowerRequest(1));
    commander.readReply();
    commander.send(velocityCommand(0.3, 0, 0));
    ASSERT_TRUE(
        server.waitFor([](const auto& r) { return find(r, sim::Event::RobotStopped) != nullptr; }));
    const std::vector<sim::Received> record = server.received();
    const sim::Received* stop = find(record, sim::Event::RobotStopped);
    EXPECT_EQ(stop->reason, sim::Reason::CommanderSilent);
    EXPECT_EQ(stop->client, 1);
    EXPECT_EQ(stop->index, 0u);
    EXPECT_EQ(find(record, sim::Event::Disconnect), nullptr) << "the connection stays";
    EXPECT_EQ(commandedSpeed(commander), 0.0);
    commander.send(velocityCommand(0.2, 0, 0));
    EXPECT_EQ(commandedSpeed(commander), 0.2) << "the next command drives again";
}

TEST(HostileCommander, anIdleCommanderWhoseKernelAnswersKeepsDriving)
{
    // Nothing sent for longer than the 3 s rule: the answers to the keepalive probes
    // are the signs of life.
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient commander(server.port());
    commander.setUp(true, false);
    commander.send(motorPowerRequest(1));
    commander.readReply();
    commander.send(velocityCommand(0.3, 0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(find(server.received(), sim::Event::RobotStopped), nullptr);
    EXPECT_EQ(commandedSpeed(commander), 0.3);
}

TEST(HostileDrive, aDisconnectMidDriveKeepsThePoseDrivenSoFar)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    const sim::Pose start = server.pose();
    RawClient watcher(server.port());
    watcher.setUp(true, false);
    double driven = 0; // seconds between the command and the close, as the client saw them
    {
        RawClient c(server.port());
        c.setUp(true, false);
        c.send(motorPowerRequest(1));
        c.readReply();
        // Nothing else is sent or asked for: no message advances the world meanwhile.
        const auto t0 = std::chrono::steady_clock::now();
        c.send(velocityCommand(0.3, 0, 0));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        driven = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ASSERT_TRUE(
        server.waitFor([](const auto& r) { return find(r, sim::Event::RobotStopped) != nullptr; }));
    const sim::Pose end = server.pose();
    EXPECT_GE(end.x - start.x, 0.3 * driven - 0.02) << "the motion up to the stop is kept";
    EXPECT_LE(end.x - start.x, 0.3 * (driven + 0.5));
    EXPECT_NEAR(end.y, start.y, 1e-9);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.pose().x, end.x) << "and the robot stands";
    const std::vector<Message> round = watcher.dataRound();
    ASSERT_EQ(round.size(), 3u) << "the watcher is still served";
    const Position2dState seen = decodePosition2dState(round[1].body.data(), round[1].body.size());
    EXPECT_EQ(seen.px, end.x) << "and sees the kept pose";
    EXPECT_EQ(seen.vx, 0.0);
}

// --- the hostile-client table --------------------------------------------------------

namespace {

// The reasons of one event's entries, as logged.
std::vector<std::string> reasons(const std::vector<sim::Received>& record, sim::Event event)
{
    std::vector<std::string> out;
    for (const sim::Received& r : record)
        if (r.event == event)
            out.push_back(sim::toText(r.reason, r.detail));
    return out;
}

// The good client: PULL mode, position2d open; its data round is the service it gets.
void expectServed(RawClient& good)
{
    const std::vector<Message> round = good.dataRound();
    ASSERT_EQ(round.size(), 3u) << "the good client is still served";
    EXPECT_EQ(round.back().header.type, uint32_t(kSynch));
}

sim::Options shortLimits()
{
    sim::Options o;
    o.port = 0;
    o.limits.firstMessageWithin = 0.3;
    // A round a millisecond: the hogs' many data requests pile up their rounds at once.
    o.rate = sim::kMaxRate;
    return o;
}

} // namespace

TEST(HostileSilent, connectionsWithoutACompleteMessageAreClosedAfterTheLimit)
{
    sim::Server server(shortLimits());
    server.start();
    RawClient good(server.port());
    good.setUp(true, false);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 4; ++i)
        silent.push_back(std::make_unique<RawClient>(server.port()));
    // Half a header does not count as a message; nor does a connection that skips the banner.
    const Bytes request = dataRequest();
    silent[1]->send(Bytes(request.begin(), request.begin() + 20));
    silent.push_back(std::make_unique<RawClient>(server.port(), false));
    for (auto& c : silent)
        EXPECT_TRUE(c->waitClosed()) << "closed within the hang bound";
    const std::vector<std::string> why = reasons(server.received(), sim::Event::Disconnect);
    EXPECT_EQ(why, std::vector<std::string>(5, "no message within 0.3 s"));
    expectServed(good);
    EXPECT_EQ(server.clientCount(), 1);
}

TEST(HostileLimit, connectionsPastTheLimitAreRefusedWithALogLine)
{
    sim::Options o = shortLimits();
    o.limits.firstMessageWithin = 3; // long enough to fill every slot first
    sim::Server server(o);
    server.start();
    RawClient good(server.port());
    good.setUp(true, false);
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 1; i < 256; ++i)
        hogs.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 256; }));
    for (int i = 0; i < 3; ++i) {
        RawClient refused(server.port(), false);
        EXPECT_TRUE(refused.waitClosed()) << "refused at once";
        EXPECT_TRUE(refused.banner().empty());
    }
    EXPECT_EQ(reasons(server.received(), sim::Event::Refused),
              std::vector<std::string>(3, "limit of 256 clients reached"));
    expectServed(good);
    // The silent ones go at their limit, and the slots are free again.
    for (auto& c : hogs)
        EXPECT_TRUE(c->waitClosed());
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 1; }));
    RawClient late(server.port());
    late.setUp(true, false);
    expectServed(late);
    expectServed(good);
}

namespace {

// A client that asks for data and never reads it; a small receive buffer keeps the
// kernel from taking much of it off the server's queue.
std::unique_ptr<RawClient> nonReader(uint16_t port, bool push)
{
    auto c = std::make_unique<RawClient>(port);
    const int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!push)
        c->send(dataModeRequest(kDataModePull));
    c->send(devRequest(kPosition2dInterface, 0, kAccessOpen));
    c->send(devRequest(kCameraInterface, 0, kAccessOpen));
    return c;
}

std::string rejection(const std::vector<sim::Received>& record, int client)
{
    for (const sim::Received& r : record)
        if (r.client == client && r.event == sim::Event::Rejected)
            return r.detail;
    return "";
}

} // namespace

TEST(HostilePush, clientsThatNeverReadAreDroppedWhenTheirOutputDoesNotDrain)
{
    sim::Options o = shortLimits();
    o.cameraWidth = 640;
    o.cameraHeight = 480;
    o.limits.drainWithin = 0.5;
    sim::Server server(o);
    server.start();
    RawClient good(server.port());
    good.setUp(true, true);
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 10; ++i)
        hogs.push_back(nonReader(server.port(), true));
    // Served all along, while the others fill their queues.
    const auto allGone = [](const auto& r) {
        return reasons(r, sim::Event::Disconnect).size() == 10;
    };
    while (!allGone(server.received()) && !testing::Test::HasFailure()) {
        const std::vector<Message> round = good.dataRound();
        ASSERT_EQ(round.size(), 4u) << "the good client is still served";
    }
    ASSERT_TRUE(server.waitFor(allGone, std::chrono::seconds(20))) << "dropped within the bound";
    const std::vector<sim::Received> record = server.received();
    EXPECT_EQ(reasons(record, sim::Event::Disconnect), std::vector<std::string>(10, "not reading"));
    for (int id = 2; id <= 11; ++id)
        EXPECT_EQ(rejection(record, id).rfind("not reading: output not drained for 0.5 s (", 0), 0u)
            << rejection(record, id);
    EXPECT_EQ(good.dataRound().size(), 4u);
}

TEST(HostilePush, theQueuedOutputOfAllClientsTogetherHasABudget)
{
    sim::Options o = shortLimits();
    o.cameraWidth = 640; // 921600-byte frames
    o.cameraHeight = 480;
    o.limits.drainWithin = 60;        // only the budget acts here
    o.limits.outputBudget = 3u << 20; // each client's own bound is 8 MiB and 4 frames
    sim::Server server(o);
    server.start();
    RawClient good(server.port());
    good.setUp(true, false);
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 4; ++i) {
        hogs.push_back(nonReader(server.port(), false));
        Bytes asks; // 10 frames: within its own bound, beyond what the kernel takes
        for (int k = 0; k < 10; ++k) {
            const Bytes r = dataRequest();
            asks.insert(asks.end(), r.begin(), r.end());
        }
        hogs.back()->send(asks);
        expectServed(good);
    }
    ASSERT_TRUE(server.waitFor([](const auto& r) {
        return reasons(r, sim::Event::Disconnect).size() == 4;
    })) << "every hog is dropped";
    const std::vector<sim::Received> record = server.received();
    EXPECT_EQ(reasons(record, sim::Event::Disconnect), std::vector<std::string>(4, "not reading"));
    for (int id = 2; id <= 5; ++id)
        EXPECT_EQ(
            rejection(record, id).rfind("not reading: over the output budget of all clients (", 0),
            0u)
            << rejection(record, id);
    EXPECT_EQ(rejection(record, 1), "");
    expectServed(good);
}

TEST(HostilePush, theKernelsVerdictOnAClosedReceiveWindowIsLoggedAsNotReading)
{
    sim::Options o = shortLimits();
    o.cameraWidth = 640;
    o.cameraHeight = 480;
    o.limits.dropAfter = 3;    // the kernel's wait on a closed window
    o.limits.drainWithin = 60; // longer than that
    sim::Server server(o);
    server.start();
    RawClient good(server.port());
    good.setUp(true, false);
    auto hog = nonReader(server.port(), true);
    ASSERT_TRUE(
        server.waitFor([](const auto& r) { return !reasons(r, sim::Event::Disconnect).empty(); },
                       std::chrono::seconds(20)));
    const std::vector<sim::Received> record = server.received();
    EXPECT_EQ(reasons(record, sim::Event::Disconnect), std::vector<std::string>{"not reading"});
    EXPECT_EQ(rejection(record, 2).rfind("not reading: receive window closed for 3 s (", 0), 0u)
        << rejection(record, 2);
    expectServed(good);
}

// --- late commands and the rules turned off ----------------------------------------------

namespace {

enum class Kind
{
    Velocity, // CMD_VEL at px
    Goal,     // CMD_POS to (px, 0)
    Car,      // CMD_CAR at px, angle 0
    Turn,     // CMD_CAR without speed at 0.5 rad: turns on the spot
};

// A motion command for position2d:0 stamped `stamp` (the sender's clock).
Bytes stampedMotion(Kind kind, double px, double stamp)
{
    Bytes body;
    uint32_t subtype = kPosition2dCmdVel;
    if (kind == Kind::Goal) {
        encode(body, PositionGoal{px, 0, 0, 0, 0, 0, 1});
        subtype = kPosition2dCmdPos;
    } else if (kind == Kind::Car || kind == Kind::Turn) {
        encode(body, CarCommand{px, kind == Kind::Turn ? 0.5 : 0});
        subtype = kPosition2dCmdCar;
    } else {
        encode(body, Velocity{px, 0, 0, 1});
    }
    return message(makeHeader({0, 0, kPosition2dInterface, 0}, kCommand, subtype, stamp), body);
}

Bytes stampedVelocity(double px, double stamp)
{
    return stampedMotion(Kind::Velocity, px, stamp);
}

struct LateRow
{
    const char* name;
    double px;
    double wait;    // s after the last on-time message that it is sent
    double written; // s after that message that its stamp says; NaN: stamped 0
    bool stale;     // not executed, logged as a stale command
    Kind kind = Kind::Velocity;
    double staleAfter = 1.0; // --stale-after
};

class Late : public testing::TestWithParam<LateRow>
{
};

constexpr double kDay = 86400;

} // namespace

TEST_P(Late, aMotionCommandLaterThanTheBaseDelayIsNotExecuted)
{
    const LateRow row = GetParam();
    sim::Options o;
    o.port = 0;
    o.limits.staleAfter = row.staleAfter;
    sim::Server server(o);
    server.start();
    RawClient client(server.port());
    client.setUp(true, false); // stamped with the wall clock: the base delay
    client.send(motorPowerRequest(1));
    client.readReply();
    const double onTimeAt = wallClock();
    client.send(velocityCommand(0.2, 0, 0));
    ASSERT_EQ(commandedSpeed(client), 0.2);
    std::this_thread::sleep_for(std::chrono::duration<double>(row.wait - (wallClock() - onTimeAt)));
    client.send(
        stampedMotion(row.kind, row.px, std::isnan(row.written) ? 0 : onTimeAt + row.written));
    if (row.kind == Kind::Goal && !row.stale)
        EXPECT_GT(commandedSpeed(client), 0) << "on its way to the goal";
    else
        EXPECT_EQ(commandedSpeed(client), row.stale ? 0 : row.px);
    const std::vector<sim::Received> record = server.received();
    const sim::Received* stale = find(record, sim::Event::StaleCommand);
    ASSERT_EQ(stale != nullptr, row.stale);
    const sim::Received* stop = find(record, sim::Event::RobotStopped);
    if (row.stale) {
        EXPECT_NEAR(stale->lateness, row.wait - row.written, 0.2);
        EXPECT_EQ(stale->client, 1);
        ASSERT_NE(stop, nullptr) << "the robot was moving";
        EXPECT_EQ(stop->reason, sim::Reason::StaleCommand);
        // The next fresh command drives.
        client.send(velocityCommand(0.1, 0, 0));
        EXPECT_EQ(commandedSpeed(client), 0.1);
    } else {
        EXPECT_EQ(stop, nullptr);
    }
}

// A late command was written before it could arrive, after what came before it: its
// stamp is later than theirs, its delay longer.
INSTANTIATE_TEST_SUITE_P(
    Hostile, Late,
    testing::Values(LateRow{"onTime", 0.3, 0.3, 0.3, false},
                    LateRow{"withinTheAllowance", 0.3, 1.0, 0.4, false},
                    LateRow{"twoSecondsLate", 0.3, 2.2, 0.2, true},
                    LateRow{"aLateStopGoesThrough", 0, 2.2, 0.2, false},
                    LateRow{"unstampedGetsNoCheck", 0.3, 2.2, std::nan(""), false},
                    // Stamps that go back: the client's clock was stepped back.
                    LateRow{"clockSteppedADayBack", 0.3, 0.3, 0.3 - kDay, false},
                    LateRow{"clockSteppedADayForward", 0.3, 0.3, 0.3 + kDay, false},
                    // Every kind of motion command goes through the rule.
                    LateRow{"aGoalOnTime", 3, 0.3, 0.3, false, Kind::Goal},
                    LateRow{"aLateGoal", 3, 2.2, 0.2, true, Kind::Goal},
                    LateRow{"aLateCarCommand", 0.3, 2.2, 0.2, true, Kind::Car},
                    LateRow{"aLateCarStopGoesThrough", 0, 2.2, 0.2, false, Kind::Car},
                    LateRow{"aLateTurnOnTheSpot", 0, 2.2, 0.2, true, Kind::Turn},
                    // --stale-after: the allowance shortened, and lengthened.
                    LateRow{"lateForAShorterAllowance", 0.3, 1.0, 0.4, true, Kind::Velocity, 0.3},
                    LateRow{"onTimeForALongerAllowance", 0.3, 2.2, 0.2, false, Kind::Velocity,
                            2.5}),
    [](const testing::TestParamInfo<LateRow>& i) { return i.param.name; });

TEST(HostileRulesOff, withoutTheRobotRulesNothingStopsTheRobot)
{
    sim::Options o{.port = 0};
    o.limits.robotRules = false;
    o.limits.stopAfter = 0.5; // the silent commander's stop would come first
    sim::Server server(o);
    server.start();
    RawClient watcher(server.port());
    watcher.setUp(true, false);
    {
        RawClient commander(server.port());
        commander.setUp(true, false);
        commander.send(motorPowerRequest(1));
        commander.readReply();
        commander.send(velocityCommand(0.2, 0, 0));
        EXPECT_EQ(commandedSpeed(commander), 0.2);
        commander.send(stampedVelocity(0.3, wallClock() - 10));
        EXPECT_EQ(commandedSpeed(commander), 0.3) << "a late command is executed";
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(commandedSpeed(watcher), 0.3) << "a silent commander's robot drives on";
    }
    ASSERT_TRUE(server.waitFor(
        [](const auto& r) { return find(r, sim::Event::Disconnect, 2) != nullptr; }));
    EXPECT_EQ(commandedSpeed(watcher), 0.3) << "a departed commander's robot drives on";
    const std::vector<sim::Received> record = server.received();
    EXPECT_EQ(find(record, sim::Event::RobotStopped), nullptr);
    EXPECT_EQ(find(record, sim::Event::StaleCommand), nullptr);
}
