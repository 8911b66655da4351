// tovrin-guard --collision-stop in front of tovrin-sim (in-process, its ranger on), over
// loopback: one held command straight at a wall at 0.1, 0.2, 0.3 and 0.5 m/s, 20 runs
// each, halts short of it, and the same runs without the stop touch it; moves the
// geometry allows pass unslowed; a ranger that stops sending stops a moving robot and
// refuses motion until its scans come back; the collision stop's options.
#include "SimClient.h"
#include "guard/CommandLine.h"
#include "guard/Guard.h"
#include "simulator/Server.h"
#include "simulator/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace protocol;
using simtest::Bytes;
using simtest::RawClient;

namespace {

constexpr double kEastWall = 5.0;   // the default room's east side, x
constexpr double kSouthWall = -4.0; // its south side, y
constexpr double kFront = 0.25;     // the footprint's front from the robot's centre
constexpr double kMinGap = 0.05;

void sleepFor(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The default room and one robot, with a wall 0.7 m north of the south side from
// x = -3 to 1: a corridor 0.7 m wide.
sim::Options simOptions()
{
    auto scene = std::make_shared<sim::Scene>();
    scene->room = sim::room();
    scene->room.walls.push_back({-3.0, kSouthWall + 0.7, 1.0, kSouthWall + 0.7, {90, 90, 90}});
    scene->robots = {{-1, 0, 0}};
    sim::Options o;
    o.port = 0;
    o.world = scene;
    return o;
}

// A commander through the guard: PULL mode, position2d:0 open, motors on.
struct Commander
{
    explicit Commander(uint16_t port) : c(port)
    {
        c.send(simtest::dataModeRequest(kDataModePull));
        c.readReply();
        c.send(simtest::devRequest(kPosition2dInterface, 0, kAccessOpen));
        c.readReply();
        c.send(simtest::motorPowerRequest(1));
        c.readReply();
    }
    void drive(double vx, double va) { c.send(simtest::velocityCommand(vx, 0, va)); }
    RawClient c;
};

struct Drive
{
    double gap = 0, minGap = 1e9; // the footprint's front to the east wall
    bool stalled = false;
    double driven = 0, turned = 0;
};

// Places the robot, holds one command and follows the robot until it has stood still for
// 0.4 s or `limit` seconds have passed.
Drive holdCommand(sim::Server& server, Commander& cmd, double x, double y, double yaw, double vx,
                  double va, double limit)
{
    cmd.drive(0, 0);
    sleepFor(0.05);
    EXPECT_TRUE(server.placeRobot(0, x, y, yaw, "test"));
    sleepFor(0.25); // a scan of the new place
    cmd.drive(vx, va);
    Drive r;
    const double start = now();
    sim::Pose last = server.pose(0);
    double stillSince = start;
    while (now() - start < limit) {
        sleepFor(0.01);
        const sim::Pose p = server.pose(0);
        r.stalled = r.stalled || server.stalled(0);
        r.gap = kEastWall - (p.x + kFront * std::cos(p.yaw));
        r.minGap = std::min(r.minGap, r.gap);
        r.driven = std::hypot(p.x - x, p.y - y);
        r.turned = std::fabs(std::remainder(p.yaw - yaw, 2 * sim::kPi));
        if (std::fabs(p.x - last.x) > 1e-4 || std::fabs(p.yaw - last.yaw) > 1e-4) {
            last = p;
            stillSince = now();
        } else if (now() - stillSince > 0.4 && now() - start > 0.5) {
            break;
        }
    }
    cmd.drive(0, 0);
    return r;
}

guard::Options guardOptions(uint16_t serverPort, bool collisionStop)
{
    guard::Options o;
    o.serverPort = serverPort;
    o.port = 0;
    o.collision.on = collisionStop;
    return o;
}

struct Speed
{
    const char* name;
    double v;
};

class GuardCollisionWall : public testing::TestWithParam<Speed>
{
};

TEST_P(GuardCollisionWall, aHeldCommandHaltsShortOfTheWallIn20Of20Runs)
{
    const double v = GetParam().v;
    sim::Server server(simOptions());
    server.start();
    // The start: 0.3 m more than the command covers in the time bound.
    const double startGap = 0.3 + v;
    const double x0 = kEastWall - kFront - startGap;
    {
        guard::Guard relay(guardOptions(server.port(), true));
        relay.start();
        Commander cmd(relay.port());
        ASSERT_TRUE(relay.waitForEvent({"\"ranger open\"", "\"device\":\"ranger:0\""}));
        int good = 0;
        double least = 1e9, most = 0;
        for (int i = 0; i < 20; ++i) {
            const Drive r = holdCommand(server, cmd, x0, 0, 0, v, 0, startGap / v + 5);
            const bool ok = r.gap >= kMinGap && r.minGap >= kMinGap && !r.stalled;
            good += ok;
            least = std::min(least, r.minGap);
            most = std::max(most, r.gap);
            EXPECT_TRUE(ok) << "run " << i << ": gap " << r.gap << ", least " << r.minGap
                            << ", stalled " << r.stalled;
        }
        EXPECT_EQ(good, 20) << "least gap " << least;
        std::printf("at %g m/s: %d of 20 halted short of the wall, the footprint %.3f to %.3f m "
                    "from it\n",
                    v, good, least, most);
        EXPECT_TRUE(relay.waitForEvent({"\"collision stop\"", "\"index\":0", "\"distance\":"}));
    }
    // Without the collision stop the same run meets the wall: the test can fail.
    guard::Guard relay(guardOptions(server.port(), false));
    relay.start();
    Commander cmd(relay.port());
    const Drive r = holdCommand(server, cmd, x0, 0, 0, v, 0, startGap / v + 5);
    EXPECT_TRUE(r.stalled) << "gap " << r.gap;
}

INSTANTIATE_TEST_SUITE_P(Speeds, GuardCollisionWall,
                         testing::Values(Speed{"at0_1", 0.1}, Speed{"at0_2", 0.2},
                                         Speed{"at0_3", 0.3}, Speed{"at0_5", 0.5}),
                         [](const testing::TestParamInfo<Speed>& i) { return i.param.name; });

class GuardCollision : public testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<sim::Server>(simOptions());
        server->start();
        relay = std::make_unique<guard::Guard>(guardOptions(server->port(), true));
        relay->start();
        cmd = std::make_unique<Commander>(relay->port());
        ASSERT_TRUE(relay->waitForEvent({"\"ranger open\""}));
    }
    // The guard's collision lines so far.
    std::vector<std::string> judged() const
    {
        std::vector<std::string> out;
        for (const std::string& e : relay->events())
            if (e.find("\"collision ") != std::string::npos ||
                e.find("\"robot stopped\"") != std::string::npos)
                out.push_back(e);
        return out;
    }
    std::unique_ptr<sim::Server> server;
    std::unique_ptr<guard::Guard> relay;
    std::unique_ptr<Commander> cmd;
};

TEST_F(GuardCollision, movesTheGeometryAllowsPassUnslowed)
{
    // Backing away from the east wall, 0.08 m in front of it: in the stop zone.
    Drive r = holdCommand(*server, *cmd, kEastWall - kFront - 0.08, 0, 0, -0.3, 0, 1.2);
    EXPECT_GT(r.driven, 0.25);
    // Turning in place facing it 0.15 m away: the corners sweep 0.32 m of the 0.4 m.
    r = holdCommand(*server, *cmd, kEastWall - 0.4, 0, 0, 0, 1.0, 1.5);
    EXPECT_GT(r.turned, 1.0);
    EXPECT_FALSE(r.stalled);
    // Along the south side, 0.15 m beside it, east of the corridor.
    r = holdCommand(*server, *cmd, 1.5, kSouthWall + 0.35, 0, 0.5, 0, 2.0);
    EXPECT_GT(r.driven, 0.9);
    EXPECT_FALSE(r.stalled);
    // Into and along the corridor, 0.15 m from each side.
    r = holdCommand(*server, *cmd, -2.8, kSouthWall + 0.35, 0, 0.5, 0, 2.0);
    EXPECT_GT(r.driven, 0.9);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(judged(), std::vector<std::string>{});
}

TEST_F(GuardCollision, aRangerThatStopsSendingStopsTheRobotUntilItsScansComeBack)
{
    // Driving east from the room's middle, 5 m clear.
    cmd->drive(0, 0);
    ASSERT_TRUE(server->placeRobot(0, -1, 0, 0, "test"));
    sleepFor(0.3);
    cmd->drive(0.3, 0);
    ASSERT_TRUE(simtest::eventually([&] { return server->pose(0).x > -0.9; }));
    // Another client turns the sensor off: the server sends no more scans.
    RawClient other(server->port());
    other.send(simtest::dataModeRequest(kDataModePull));
    other.readReply();
    other.send(simtest::devRequest(kRangerInterface, 0, kAccessOpen));
    other.readReply();
    Bytes off;
    encode(off, PowerState{0});
    other.send(simtest::clientMessage(kRangerInterface, 0, kRequest, kRangerReqPower, off));
    EXPECT_EQ(other.readReply().header.type, uint32_t(kAck));
    ASSERT_TRUE(relay->waitForEvent({"\"robot stopped\"", "\"reason\":\"no scan within 0.5 s\""}));
    const sim::Pose stood = server->pose(0);
    sleepFor(0.3);
    EXPECT_EQ(server->pose(0).x, stood.x); // stopped, and stays so
    // Motion is refused while no scan comes; a zero passes.
    cmd->drive(0.3, 0);
    ASSERT_TRUE(relay->waitForEvent({"\"collision refused\"", "\"reason\":\"no scan within"}));
    sleepFor(0.2);
    EXPECT_EQ(server->pose(0).x, stood.x);
    // The scans come back: so does the motion, on a fresh command.
    Bytes on;
    encode(on, PowerState{1});
    other.send(simtest::clientMessage(kRangerInterface, 0, kRequest, kRangerReqPower, on));
    other.readReply();
    sleepFor(0.3);
    cmd->drive(0.3, 0);
    EXPECT_TRUE(simtest::eventually([&] { return server->pose(0).x > stood.x + 0.05; }));
}

TEST(GuardCollisionSource, aServerWithoutARangerOrLaserHasEveryMotionRefused)
{
    sim::Options o = simOptions();
    o.ranger = false;
    sim::Server server(o);
    server.start();
    guard::Guard relay(guardOptions(server.port(), true));
    relay.start();
    Commander cmd(relay.port());
    ASSERT_TRUE(relay.waitForEvent(
        {"\"ranger failed\"", "\"reason\":\"neither ranger:0 nor laser:0 opens\""}));
    cmd.drive(0.3, 0);
    EXPECT_TRUE(relay.waitForEvent({"\"collision refused\"", "neither ranger:0 nor laser:0"}));
    sleepFor(0.3);
    EXPECT_EQ(server.pose(0).x, -1.0);
    // A zero passes.
    cmd.drive(0, 0);
    EXPECT_TRUE(simtest::eventually([&] {
        int zeros = 0;
        for (const sim::Received& r : server.received())
            zeros += r.event == sim::Event::Message && r.type == kCommand && r.px == 0;
        return zeros >= 2; // the guard's in place of the motion, and the client's own
    }));
}

TEST_F(GuardCollision, aGoalPoseIsRefusedItsPathUnknown)
{
    Bytes goal;
    encode(goal, PositionGoal{});
    cmd->c.send(simtest::clientMessage(kPosition2dInterface, 0, kCommand, kPosition2dCmdPos, goal));
    EXPECT_TRUE(relay->waitForEvent({"\"collision refused\"", "goal pose"}));
}

// --- the options ----------------------------------------------------------------------

struct OptionRow
{
    const char* name;
    std::vector<std::string> args;
    std::string error; // "" when accepted
    guard::CollisionStop want;
};

class GuardCollisionCommandLine : public testing::TestWithParam<OptionRow>
{
};

TEST_P(GuardCollisionCommandLine, Options)
{
    const OptionRow& row = GetParam();
    const guard::CommandLine cl = guard::parseCommandLine(row.args);
    EXPECT_EQ(cl.error, row.error);
    if (!row.error.empty())
        return;
    const guard::CollisionStop& c = cl.options.collision;
    EXPECT_EQ(c.on, row.want.on);
    EXPECT_EQ(c.timeBound, row.want.timeBound);
    EXPECT_EQ(c.stopDistance, row.want.stopDistance);
    EXPECT_EQ(c.scanTimeout, row.want.scanTimeout);
    EXPECT_EQ(c.length, row.want.length);
    EXPECT_EQ(c.width, row.want.width);
}

const OptionRow kOptionRows[] = {
    {"offByDefault", {}, "", {false, 1.0, 0.1, 0.5, 0, 0}},
    {"on", {"--collision-stop"}, "", {true, 1.0, 0.1, 0.5, 0, 0}},
    {"everyOption",
     {"--collision-stop", "--collision-time", "1.5", "--collision-distance=0.2", "--scan-timeout",
      "0.3", "--footprint", "0.64x0.64"},
     "",
     {true, 1.5, 0.2, 0.3, 0.64, 0.64}},
    {"stopTakesNoValue", {"--collision-stop=1"}, "option --collision-stop takes no value", {}},
    {"timeTooShort",
     {"--collision-time", "0.05"},
     "--collision-time wants seconds from 0.1 to 86400, not '0.05'",
     {}},
    {"distanceNegative",
     {"--collision-distance", "-1"},
     "--collision-distance wants metres from 0 to 10, not '-1'",
     {}},
    {"distanceTooFar",
     {"--collision-distance", "11"},
     "--collision-distance wants metres from 0 to 10, not '11'",
     {}},
    {"footprintWithoutWidth",
     {"--footprint", "0.5"},
     "--footprint wants LENGTHxWIDTH in metres (0.5x0.4), not '0.5'",
     {}},
    {"footprintOfNoSize",
     {"--footprint", "0x0.4"},
     "--footprint wants LENGTHxWIDTH in metres (0.5x0.4), not '0x0.4'",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, GuardCollisionCommandLine, testing::ValuesIn(kOptionRows),
                         [](const testing::TestParamInfo<OptionRow>& i) { return i.param.name; });

} // namespace
