// The robot's motion and the camera picture: the world on its own with explicit
// times, and through the server with real commands.
#include "Renderer.h"
#include "SimClient.h"
#include "simulator/Server.h"
#include "simulator/Session.h"
#include "simulator/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

using namespace protocol;
using namespace simtest;

namespace {

using sim::kPi;

// One command held for a time from the start pose, and the change of pose it must cause.
// Displacements are relative, so the rows do not depend on where robot 0 starts, except the one
// that ends at the wall.
struct MotionCase
{
    const char* name;
    bool motors;
    double vx, va, seconds;
    double dx, dy, dyaw; // expected change of the pose
    // Besides being the expected state, this picks the wider tolerance in the test.
    bool stall;
};

// Speed divided by turn rate: 0.5 / 1.5708 is about 0.318 m. A quarter circle to the left from yaw
// 0 ends one radius ahead and one radius to the left, hence kArc for both dx and dy.
const double kArc = 0.5 / (kPi / 2); // radius of the quarter turn below

// In the wall row the robot starts at x = -1 and its centre can get no further than 5 less its
// radius, so it covers 6 less the radius. Ten seconds at 1 m/s are more than enough to get there.
const MotionCase kMotionCases[] = {
    {"motorsOffHoldTheRobot", false, 0.5, 1.0, 1.0, 0, 0, 0, false},
    {"forwardIncreasesXAlongYaw", true, 0.5, 0, 1.0, 0.5, 0, 0, false},
    {"backwardDecreasesX", true, -0.2, 0, 1.0, -0.2, 0, 0, false},
    {"positiveTurnRateIsCounterClockwise", true, 0, 1.0, 1.0, 0, 0, 1.0, false},
    {"negativeTurnRateIsClockwise", true, 0, -1.0, 1.0, 0, 0, -1.0, false},
    {"quarterArcToTheLeft", true, 0.5, kPi / 2, 1.0, kArc, kArc, kPi / 2, false},
    {"wallStopsTheRobot", true, 1.0, 0, 10.0, 5.0 - sim::kRobotRadius + 1.0, 0, 0, true},
};

// Empty because the fixture has only to carry the row; each test makes its own world.
class Motion : public testing::TestWithParam<MotionCase>
{
};

} // namespace

TEST_P(Motion, integratesTheVelocityCommand)
{
    const MotionCase m = GetParam();
    sim::World w;
    // A copy, because the state is read again after the world has advanced.
    const sim::RobotState start = w.robot(0);
    w.setMotors(0, m.motors);
    w.setCommand(0, m.vx, m.va);
    // advance() takes a point in time and not a duration. A new world begins at 0, so here the two
    // are the same.
    w.advance(m.seconds);
    const sim::RobotState& r = w.robot(0);
    // At the wall the robot stops within one integration step of touching it.
    const double tol = m.stall ? 0.02 : 1e-9;
    EXPECT_NEAR(r.x - start.x, m.dx, tol);
    EXPECT_NEAR(r.y - start.y, m.dy, tol);
    // The difference is normalised so that a heading that wraps past half a turn still compares
    // with the small expected change.
    EXPECT_NEAR(sim::normalizeAngle(r.yaw - start.yaw), m.dyaw, 1e-9);
    EXPECT_EQ(r.stalled, m.stall);
}

INSTANTIATE_TEST_SUITE_P(Motion, Motion, testing::ValuesIn(kMotionCases),
                         [](const testing::TestParamInfo<MotionCase>& i) { return i.param.name; });

TEST(MotionState, stalledOrUnpoweredRobotReportsZeroVelocity)
{
    sim::Options o;
    sim::Simulation s(o);
    // The command comes before the motors are on. It is kept: once they are switched on below, the
    // same 0.3 and 0.2 are reported without a second command.
    s.world().setCommand(0, 0.3, 0.2);
    EXPECT_EQ(s.positionState(0).vx, 0.0) << "motors start off";
    s.world().setMotors(0, true);
    EXPECT_EQ(s.positionState(0).vx, 0.3);
    EXPECT_EQ(s.positionState(0).va, 0.2);
    s.world().setCommand(0, 1.0, 0);
    // The wall is less than 6 m away, so at 1 m/s the robot has been standing against it for a
    // long time by second 20.
    s.world().advance(20.0);
    const Position2dState st = s.positionState(0);
    EXPECT_TRUE(st.stall);
    // The command is still 1.0, but the state reports the speed the robot really has.
    EXPECT_EQ(st.vx, 0.0);
    s.world().setCommand(0, -0.5, 0);
    // Second 21 on the world's clock, which is one more second of driving and not twenty-one.
    s.world().advance(21.0);
    EXPECT_FALSE(s.positionState(0).stall) << "backing away from the wall is free";
}

TEST(MotionState, obstaclesBlockLikeWalls)
{
    const sim::Room& room = sim::room();
    // With no obstacles the loop below would pass without checking anything.
    ASSERT_FALSE(room.obstacles.empty());
    for (const sim::Obstacle& o : room.obstacles)
        EXPECT_FALSE(sim::World::freeAt(o.x, o.y));
    EXPECT_TRUE(sim::World::freeAt(-1.0, 0.0)) << "the start pose is free";
    // A centre right on the wall line would leave half of the body outside.
    EXPECT_FALSE(sim::World::freeAt(room.halfWidth, 0));
}

// --- several robots -------------------------------------------------------------------

TEST(MotionRobots, startPosesAreFreeDistinctAndTheSameForEveryCount)
{
    // The fullest world serves as the reference: robot i must start in the same place however many
    // others there are, so that adding robots does not shift the earlier ones.
    const sim::World all(sim::kMaxRobots);
    for (int n = 1; n <= sim::kMaxRobots; ++n) {
        const sim::World w(n);
        ASSERT_EQ(w.robotCount(), n);
        for (int i = 0; i < n; ++i) {
            const sim::RobotState& r = w.robot(i);
            // Asks whether robot i fits where it already stands. The answer has to leave robot i
            // itself out, or it would block its own place.
            EXPECT_TRUE(w.freeFor(i, r.x, r.y)) << "robot " << i << " of " << n;
            EXPECT_EQ(r.x, all.robot(i).x) << "robot " << i << " of " << n;
            EXPECT_EQ(r.y, all.robot(i).y) << "robot " << i << " of " << n;
            EXPECT_EQ(r.yaw, all.robot(i).yaw) << "robot " << i << " of " << n;
            EXPECT_FALSE(r.motorsOn);
        }
    }
    EXPECT_EQ(all.robot(0).x, sim::World().robot(0).x);
    EXPECT_EQ(all.robot(0).y, sim::World().robot(0).y);
    EXPECT_EQ(all.robot(0).yaw, 0.0);
    for (int i = 0; i < sim::kMaxRobots; ++i) {
        // Starting at i + 1 takes each pair once and never compares a robot with itself. Centres
        // at least two radii apart mean that the two round bodies do not overlap.
        for (int j = i + 1; j < sim::kMaxRobots; ++j)
            EXPECT_GE(std::hypot(all.robot(i).x - all.robot(j).x, all.robot(i).y - all.robot(j).y),
                      2 * sim::kRobotRadius)
                << "robots " << i << " and " << j;
    }
}

namespace {

// What one robot does in a collision case: a turn on the spot, then a straight run.
struct Drive
{
    int robot;
    // Given to the world as a turn rate and held for exactly one second, so the rate in rad/s
    // equals the angle.
    double turn;  // radians, turned on the spot in the first second
    double speed; // m/s straight ahead after that
};

// A number of robots, the ones that drive, and whether they must end up blocked. Robots without a
// Drive are expected to stay still.
struct CollisionCase
{
    const char* name;
    int robots;
    std::vector<Drive> drives;
    double seconds; // of driving straight
    bool stalls;    // every driven robot ends stalled against the other one
};

// Robot 0 starts at (-1, 0) facing east, robot 1 at (1.5, 0.75) facing west, robot 2 at
// (-1, -1.5) facing east.
const double kTowardEachOther = std::atan2(0.75, 2.5);

// Robot 2 turns north and could cover 2 m, but robot 0 stands 1.5 m away. Head on, both turn left
// by about 0.29 rad, which points them at each other because they start facing opposite ways; they
// are 2.61 m apart and could close 4 m. In the last row they pass in lanes 0.75 m apart.
const CollisionCase kCollisionCases[] = {
    {"intoAStandingRobot", 3, {{2, kPi / 2, 0.5}}, 4.0, true},
    {"headOn", 2, {{0, kTowardEachOther, 0.5}, {1, kTowardEachOther, 0.5}}, 4.0, true},
    {"passingInNeighbouringLanes", 2, {{0, 0, 0.5}, {1, 0, 0.5}}, 3.0, false},
};

class MotionCollisions : public testing::TestWithParam<CollisionCase>
{
};

} // namespace

// Runs in two phases, first the turn and then the straight run, and looks at where the robots came
// to rest.
TEST_P(MotionCollisions, robotsStallAgainstEachOther)
{
    const CollisionCase c = GetParam();
    sim::World w(c.robots);
    // A second world that is never advanced keeps the start poses for comparison.
    const sim::World start(c.robots);
    for (const Drive& d : c.drives) {
        w.setMotors(d.robot, true);
        w.setCommand(d.robot, 0, d.turn);
    }
    w.advance(1.0);
    // Also sets the turn rate back to 0; otherwise the robots would drive along an arc.
    for (const Drive& d : c.drives)
        w.setCommand(d.robot, d.speed, 0);
    // The first second went into the turn, and advance() counts from the beginning, so the end
    // time is one second plus the driving time.
    w.advance(1.0 + c.seconds);

    const sim::RobotState& a = w.robot(c.drives.front().robot);
    // With a single driver the partner is robot 0, which stands in its way; with two it is the
    // other driver.
    const int other = c.drives.size() > 1 ? c.drives.back().robot : 0;
    const sim::RobotState& b = w.robot(other);
    const double gap = std::hypot(a.x - b.x, a.y - b.y);
    for (const Drive& d : c.drives)
        EXPECT_EQ(w.robot(d.robot).stalled, c.stalls) << "robot " << d.robot;
    if (c.stalls) {
        // The bodies must not overlap at all, so there is no tolerance on this side.
        EXPECT_GE(gap, 2 * sim::kRobotRadius);
        EXPECT_LT(gap, 2 * sim::kRobotRadius + 0.02) << "stopped within a step of touching";
    } else {
        for (const Drive& d : c.drives) {
            // The turn was on the spot, so the whole distance from the start belongs to the
            // straight run: 0.5 m/s for 3 s gives 1.5 m.
            const sim::RobotState& r = w.robot(d.robot);
            EXPECT_NEAR(std::hypot(r.x - start.robot(d.robot).x, r.y - start.robot(d.robot).y),
                        d.speed * c.seconds, 1e-9)
                << "robot " << d.robot << " drove on unhindered";
        }
    }
    // A robot nobody drives stays where it is.
    for (int i = 0; i < c.robots; ++i) {
        const bool driven = std::any_of(c.drives.begin(), c.drives.end(),
                                        [&](const Drive& d) { return d.robot == i; });
        // This includes a robot that is run into: it is neither pushed nor marked as stalled,
        // since it was not trying to move.
        if (!driven) {
            EXPECT_EQ(w.robot(i).x, start.robot(i).x) << "robot " << i;
            EXPECT_EQ(w.robot(i).y, start.robot(i).y) << "robot " << i;
            EXPECT_FALSE(w.robot(i).stalled) << "robot " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Motion, MotionCollisions, testing::ValuesIn(kCollisionCases),
                         [](const testing::TestParamInfo<CollisionCase>& i) {
                             return i.param.name;
                         });

// Two clients each drive one of three robots, and robot 0 gets no command, so a mix-up of indices
// shows as motion in the wrong place.
TEST(MotionServer, eachRobotMovesOnlyByItsOwnCommands)
{
    sim::Options o;
    o.port = 0;
    o.robots = 3;
    sim::Server server(o);
    server.start();
    ASSERT_EQ(server.robotCount(), 3);
    RawClient one(server.port());
    one.setUp(true, false, 1);
    RawClient two(server.port());
    two.setUp(true, false, 2);
    // Taken before any motor is switched on, so these are the poses at rest.
    const std::vector<sim::RobotStatus> start = server.robots();

    one.send(motorPowerRequest(1, 1));
    // Reading the reply first makes sure the request has been handled before the motors are looked
    // at.
    EXPECT_EQ(one.readReply().header.type, uint32_t(kAck));
    EXPECT_TRUE(server.motorsOn(1));
    EXPECT_FALSE(server.motorsOn(0));
    EXPECT_FALSE(server.motorsOn(2));
    // No reply is read for a velocity command, so its effect has to be awaited by polling the
    // pose.
    one.send(velocityCommand(0.5, 0, 0, 1, 1));
    // Robot 1 faces west: forward decreases x.
    EXPECT_TRUE(eventually([&] { return server.pose(1).x < start[1].pose.x - 0.05; }));
    two.send(motorPowerRequest(1, 2));
    two.readReply();
    two.send(velocityCommand(0, 0, 1.0, 1, 2));
    EXPECT_TRUE(eventually([&] { return server.pose(2).yaw > start[2].pose.yaw + 0.05; }));

    const std::vector<Message> round = one.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(round[1].header.index, 1u);
    const Position2dState st = decodePosition2dState(round[1].body.data(), round[1].body.size());
    EXPECT_EQ(st.vx, 0.5);
    EXPECT_LT(st.px, start[1].pose.x);
    // Robot 1 drives along x without turning while robot 2 turns without driving, so a command
    // that went to the wrong robot would show up in y, in yaw or in robot 2's x.
    EXPECT_NEAR(server.pose(1).y, start[1].pose.y, 1e-9);
    EXPECT_NEAR(server.pose(1).yaw, start[1].pose.yaw, 1e-9) << "robot 2's turn is not robot 1's";
    EXPECT_NEAR(server.pose(2).x, start[2].pose.x, 1e-9) << "robot 1's speed is not robot 2's";
    const sim::Pose zero = server.pose(0);
    // Exact equality, because a robot that was never commanded must not drift even by a rounding
    // error.
    EXPECT_EQ(zero.x, start[0].pose.x);
    EXPECT_EQ(zero.y, start[0].pose.y);
    EXPECT_EQ(zero.yaw, start[0].pose.yaw);
}

TEST(MotionServer, eachRobotStopsWhenItsOwnLastClientLeaves)
{
    sim::Options o;
    o.port = 0;
    o.robots = 2;
    sim::Server server(o);
    server.start();
    // Stays connected until the end of the test, while the client of robot 1 lives only in the
    // inner block.
    RawClient zero(server.port());
    zero.setUp(true, false, 0);
    zero.send(motorPowerRequest(1, 0));
    zero.readReply();
    zero.send(velocityCommand(0.2, 0, 0, 1, 0));
    {
        // Leaving the block destroys this client, which ends the connection and leaves robot 1
        // without one.
        RawClient one(server.port());
        one.setUp(true, false, 1);
        one.send(motorPowerRequest(1, 1));
        one.readReply();
        one.send(velocityCommand(0.2, 0, 0, 1, 1));
        one.dataRound();
    }
    // Waits for the stop to be the newest entry in the record; the server notices a lost
    // connection in its own time.
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        return !r.empty() && r.back().event == sim::Event::RobotStopped;
    }));
    int stops = 0;
    for (const sim::Received& r : server.received()) {
        // Goes through the whole record, so a stop of robot 0 anywhere in it would be caught by
        // the index or by the count.
        if (r.event == sim::Event::RobotStopped) {
            ++stops;
            EXPECT_EQ(r.index, 1u);
        }
    }
    EXPECT_EQ(stops, 1);
    // A new client is needed to see the state reported for robot 1, as the first one is gone.
    RawClient again(server.port());
    again.setUp(true, false, 1);
    std::vector<Message> round = again.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.0)
        << "robot 1 lost its last client";
    round = zero.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.2)
        << "robot 0 still has its client";
}

TEST(MotionServer, closingARobotsLastHoldStopsOnlyThatRobot)
{
    sim::Options o;
    o.port = 0;
    o.robots = 2;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    c.setUp(true, false, 0);
    // setUp() was for robot 0; this makes the same client hold robot 1 too, so that one of two
    // holds can be given up while the connection stays.
    c.send(devRequest(kPosition2dInterface, 1, kAccessOpen));
    c.readReply();
    for (uint32_t i : {0u, 1u}) {
        c.send(motorPowerRequest(1, i));
        c.readReply();
        c.send(velocityCommand(0.2, 0, 0, 1, i));
    }
    // Closes the device and not the connection, so the stop cannot come from a client leaving.
    c.send(devRequest(kPosition2dInterface, 1, kAccessClose));
    EXPECT_EQ(c.readReply().header.type, uint32_t(kAck));
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        return !r.empty() && r.back().event == sim::Event::RobotStopped;
    }));
    EXPECT_EQ(server.received().back().index, 1u);
    // The reason tells this stop from the one after a disconnect, which is recorded as
    // ClientClosed.
    EXPECT_EQ(server.received().back().reason, sim::Reason::DeviceClosed);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u) << "position2d:0 only";
    EXPECT_EQ(round[1].header.index, 0u);
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.2)
        << "robot 0 drives on";
    // Read after the stop was recorded and compared exactly once robot 0 has got past x = -0.95,
    // so robot 1 must not have moved in between.
    const sim::Pose one = server.pose(1);
    EXPECT_TRUE(eventually([&] { return server.pose(0).x > -1.0 + 0.05; }));
    EXPECT_EQ(server.pose(1).x, one.x) << "robot 1 stopped";
}

TEST(MotionServer, velocityCommandsMoveThePoseTheExpectedWay)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient c(server.port());
    c.setUp(true, false);
    const sim::Pose start = server.pose();
    EXPECT_FALSE(server.motorsOn());

    // With the motors off a command changes nothing.
    c.send(velocityCommand(0.5, 0, 0));
    // Lets a round of data go by, giving the command the chance to do harm before the pose is
    // compared.
    c.dataRound();
    EXPECT_EQ(server.pose().x, start.x);

    c.send(motorPowerRequest(1));
    c.readReply();
    EXPECT_TRUE(server.motorsOn());
    c.send(velocityCommand(0.5, 0, 0));
    EXPECT_TRUE(eventually([&] { return server.pose().x > start.x + 0.05; }));
    EXPECT_NEAR(server.pose().y, start.y, 1e-9) << "forward at yaw 0 is along x";

    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const Position2dState st = decodePosition2dState(round[1].body.data(), round[1].body.size());
    EXPECT_EQ(st.vx, 0.5);
    EXPECT_GT(st.px, start.x);

    // Speed 0 replaces the forward motion, so the robot turns on the spot.
    c.send(velocityCommand(0, 0, 1.0));
    // Read after sending, so the robot may already have begun to turn. That does no harm, as the
    // check asks for a further 0.05 rad from here.
    const double yaw0 = server.pose().yaw;
    EXPECT_TRUE(eventually([&] { return server.pose().yaw > yaw0 + 0.05; }))
        << "a positive turn rate turns counter-clockwise";
}

TEST(MotionServer, robotStopsWhenItsLastClientLeaves)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    {
        RawClient c(server.port());
        c.setUp(true, false);
        c.send(motorPowerRequest(1));
        c.readReply();
        c.send(velocityCommand(0.2, 0, 0));
        c.dataRound();
    }
    // The disconnect and the stop are recorded together, in that order.
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        return !r.empty() && r.back().event == sim::Event::RobotStopped;
    }));
    const std::vector<sim::Received> record = server.received();
    // Makes the index size() - 2 below valid; with a single entry it would wrap around.
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[record.size() - 2].event, sim::Event::Disconnect);
    EXPECT_EQ(record[record.size() - 2].reason, sim::Reason::ClientClosed);
    EXPECT_EQ(record.back().index, 0u);
    EXPECT_EQ(record.back().reason, sim::Reason::ClientClosed);
    RawClient c(server.port());
    c.setUp(true, false);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    // The speed of the earlier client must not come back when a new one takes over the robot.
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.0);
}

// --- camera ---------------------------------------------------------------------------

namespace {

// A heading from the middle of the room and the channel that must dominate there. Channels are
// compared with each other and not with fixed values, so shading does not matter.
struct WallCase
{
    const char* name;
    double yaw;
    int channel; // the strongest colour channel of that wall, or -1 for red and green
};

// Yellow is strong in both red and green, so the west wall has no single strongest channel and is
// given as -1.
const WallCase kWallCases[] = {
    {"eastIsGreen", 0, 1},
    {"northIsRed", kPi / 2, 0},
    {"westIsYellow", kPi, -1},
    {"southIsBlue", -kPi / 2, 2},
};

class CameraWalls : public testing::TestWithParam<WallCase>
{
};

} // namespace

TEST_P(CameraWalls, eachWallHasItsOwnColour)
{
    const WallCase c = GetParam();
    sim::RobotState r;
    r.yaw = c.yaw; // from the middle of the room nothing stands in front of the walls
    std::vector<uint8_t> rgb;
    const int w = 64, h = 48;
    sim::renderView(r, w, h, rgb);
    // Three bytes for each pixel, row by row from the top: 64 * 48 * 3 = 9216. The sample below
    // lies in row 22, column 32, at byte (22 * 64 + 32) * 3 = 4320.
    ASSERT_EQ(rgb.size(), size_t(w * h * 3));
    // Just above the horizon in the middle column: the wall, not the sky or the floor.
    const uint8_t* p = rgb.data() + (size_t(h / 2 - 2) * w + w / 2) * 3;
    // For yellow it is enough that red and green both beat blue; how they compare with each other
    // is left open.
    if (c.channel < 0) {
        EXPECT_GT(p[0], p[2]);
        EXPECT_GT(p[1], p[2]);
    } else {
        for (int k = 0; k < 3; ++k) {
            if (k != c.channel) {
                EXPECT_GT(p[c.channel], p[k]) << "channel " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, CameraWalls, testing::ValuesIn(kWallCases),
                         [](const testing::TestParamInfo<WallCase>& i) { return i.param.name; });

// An odd height puts the middle row on the horizon, at infinite depth; it must still be
// drawn (the green east wall stands there) without the floor's depth overflowing.
TEST(Camera, oddHeightsDrawTheHorizonRow)
{
    // The middle rows are 0, 1 and 23. At height 1 the horizon row is the whole picture.
    for (const int h : {1, 3, 47}) {
        sim::RobotState r; // facing east
        std::vector<uint8_t> rgb;
        const int w = 9;
        sim::renderView(r, w, h, rgb);
        ASSERT_EQ(rgb.size(), size_t(w * h * 3));
        const uint8_t* p = rgb.data() + (size_t(h / 2) * w + w / 2) * 3;
        EXPECT_GT(p[1], p[0]) << "height " << h;
        EXPECT_GT(p[1], p[2]) << "height " << h;
    }
}

namespace {

// The angle between two colours as RGB directions: shading scales a colour, so it keeps
// its direction.
double colourAngle(const uint8_t* p, const sim::Rgb& c)
{
    const double a[3] = {double(p[0]), double(p[1]), double(p[2])};
    const double b[3] = {double(c.r), double(c.g), double(c.b)};
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // The lengths divide out the brightness, so (200, 100, 0) and (100, 50, 0) are at angle 0
    // though one is half as bright.
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    // Black has no direction; the angle pi, larger than any two real colours can have, keeps it
    // from matching anything. Rounding can push the quotient just above 1, where acos() would give
    // NaN, hence the min().
    return na == 0 || nb == 0 ? kPi : std::acos(std::min(1.0, dot / (na * nb)));
}

// The parameter is the index of the robot that is looked at, so every robot's colour gets its
// turn.
class CameraRobots : public testing::TestWithParam<int>
{
};

} // namespace

TEST_P(CameraRobots, anotherRobotShowsInItsOwnColour)
{
    // Robot `seen` stands side-on 1.5 m ahead of robot `viewer`; the other robots wait
    // behind the viewer, out of its sight.
    const int seen = GetParam();
    // The next robot looks on, and the last one is seen by robot 0, so viewer and seen are always
    // different.
    const int viewer = (seen + 1) % sim::kMaxRobots;
    std::vector<sim::RobotState> robots(sim::kMaxRobots);
    // Lines all robots up at x = -4, 0.4 m apart, behind the viewer, which is put at x = -1 facing
    // east.
    for (int i = 0; i < sim::kMaxRobots; ++i) {
        robots[size_t(i)].x = -4.0;
        robots[size_t(i)].y = -3.0 + 0.4 * i;
    }
    robots[size_t(viewer)] = sim::RobotState{};
    robots[size_t(viewer)].x = -1;
    // Copied before the seen robot is moved into view: here it still waits behind the viewer, so
    // the two pictures differ by nothing but that robot.
    std::vector<sim::RobotState> empty = robots;
    robots[size_t(seen)].x = 0.5;
    robots[size_t(seen)].y = 0;
    robots[size_t(seen)].yaw = kPi / 2;

    const int w = 64, h = 48;
    std::vector<uint8_t> with, without;
    sim::renderView(robots, viewer, w, h, with);
    sim::renderView(empty, viewer, w, h, without);
    // The colours the robot could be mistaken for: all other robots, the obstacles and the four
    // walls.
    std::vector<sim::Rgb> others;
    for (int i = 0; i < sim::kMaxRobots; ++i) {
        if (i != seen)
            others.push_back(sim::robotColour(i));
    }
    const sim::Room& room = sim::room();
    for (const sim::Obstacle& o : room.obstacles)
        others.push_back(o.colour);
    for (const sim::Rgb& c : {room.north, room.south, room.east, room.west})
        others.push_back(c);

    int covered = 0;
    for (size_t at = 0; at < with.size(); at += 3) {
        // A pixel that is the same with and without the robot shows the background and says
        // nothing about its colour.
        if (std::equal(&with[at], &with[at] + 3, &without[at]))
            continue;
        ++covered;
        const double own = colourAngle(&with[at], sim::robotColour(seen));
        // The colour has to be closer in direction to the robot's own than to any other. This
        // needs no fixed threshold and holds for all shades of it.
        for (const sim::Rgb& c : others)
            ASSERT_LT(own, colourAngle(&with[at], c))
                << "pixel " << at / 3 << " is closer to another robot's, a wall's or an "
                << "obstacle's colour";
    }
    // Side-on, 0.5 m long and 0.3 m high at 1.5 m: about a fifth of the width.
    EXPECT_GT(covered, w * h / 40) << "robot " << seen << " covers too little of the picture";
}

// Range() leaves out its end, so the indices run from 0 to kMaxRobots - 1.
INSTANTIATE_TEST_SUITE_P(Camera, CameraRobots, testing::Range(0, sim::kMaxRobots));

TEST(Camera, eachRobotsPictureIsFromItsOwnPose)
{
    sim::Options o;
    o.robots = 2;
    o.cameraWidth = 32;
    o.cameraHeight = 24;
    sim::Simulation s(o);
    std::vector<uint8_t> zero, one;
    sim::renderView(s.world().robots(), 0, 32, 24, zero);
    sim::renderView(s.world().robots(), 1, 32, 24, one);
    EXPECT_EQ(s.cameraPixels(0), zero);
    EXPECT_EQ(s.cameraPixels(1), one);
    // If both views happened to be the same, swapped indices would pass the two checks above
    // unnoticed.
    EXPECT_NE(zero, one);
}

TEST(Camera, pictureChangesAsTheRobotDrivesAndTurns)
{
    sim::RobotState a;
    a.x = -1;
    sim::RobotState moved = a;
    moved.x += 0.3;
    sim::RobotState turned = a;
    turned.yaw += 0.2;
    std::vector<uint8_t> pa, pm, pt;
    sim::renderView(a, 80, 60, pa);
    sim::renderView(moved, 80, 60, pm);
    sim::renderView(turned, 80, 60, pt);
    EXPECT_NE(pa, pm);
    EXPECT_NE(pa, pt);
    // Both differ from the first picture; this also rules out that moving and turning give the
    // same one.
    EXPECT_NE(pm, pt);
}

TEST(Camera, rendersAtMostOncePerStep)
{
    sim::Options o;
    sim::Simulation s(o);
    const auto first = s.cameraBody(0);
    // Compares the handles and not the pixels, so the very same frame must come back without being
    // drawn again.
    EXPECT_EQ(s.cameraBody(0), first) << "same step, same frame";
    s.world().setMotors(0, true);
    s.world().setCommand(0, 0, 1.0);
    // The turn takes effect only when the clock moves on; a command alone leaves the pose, and so
    // the picture, as it was.
    s.world().advance(0.5);
    EXPECT_NE(s.cameraBody(0), first) << "the robot turned: a new frame";
}

TEST(Camera, frameIsTheServersPictureAtTheSetSize)
{
    sim::Options o;
    o.port = 0;
    o.cameraWidth = 64;
    o.cameraHeight = 48;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    c.setUp(false, true);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const CameraFrameView f = decodeCameraFrame(round[1].body.data(), round[1].body.size());
    int w = 0, h = 0;
    const std::vector<uint8_t> picture = server.cameraImage(&w, &h);
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.height, 48u);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // The robot got no command, so a picture asked for after the frame was sent must still match
    // it byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(f.image, f.image + f.imageCount), picture);
}

namespace {

// The libjpeg part has to be the first member: the library knows only a pointer to it, and the
// error handler casts that pointer back to reach the jump buffer.
struct JpegError
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Decodes a JPEG stream; false when libjpeg refuses it.
bool decodeJpeg(const uint8_t* data, size_t size, int* w, int* h, int* components)
{
    jpeg_decompress_struct info;
    JpegError err;
    // Fills in the library's default handlers, so it has to come before the one replaced below.
    info.err = jpeg_std_error(&err.base);
    // The default handler ends the process, and libjpeg does not expect this one to return, so it
    // jumps back into decodeJpeg().
    err.base.error_exit = [](j_common_ptr i) {
        std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1);
    };
    // Gives 0 when the jump target is set and 1 when the handler jumps here. It stands before the
    // first decoding call, because an error can only jump to a target that is already set.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, (unsigned long)size);
    jpeg_read_header(&info, TRUE);
    // The output size and the number of components read next are settled by this call, so they
    // must not be read earlier.
    jpeg_start_decompress(&info);
    *w = int(info.output_width);
    *h = int(info.output_height);
    *components = info.output_components;
    // One row is enough, as the pixels are thrown away: 160 pixels of 3 components need 480 bytes.
    std::vector<uint8_t> row(size_t(*w) * size_t(*components));
    // The library moves output_scanline on as rows are read. All of them have to be read before
    // finishing, which also makes damage further down the stream show up.
    while (info.output_scanline < info.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace

TEST(Camera, jpegFramesDescribeTheDecodedImage)
{
    sim::Options o;
    o.port = 0;
    o.jpeg = true;
    o.cameraWidth = 160;
    o.cameraHeight = 120;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    c.setUp(false, true);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const CameraFrameView f = decodeCameraFrame(round[1].body.data(), round[1].body.size());
    // Width, height, depth and format describe the picture after decoding, and only the
    // compression field says that the bytes are JPEG.
    EXPECT_EQ(f.compression, uint32_t(kCameraCompressionJpeg));
    EXPECT_EQ(f.width, 160u);
    EXPECT_EQ(f.height, 120u);
    EXPECT_EQ(f.bpp, 24u);
    EXPECT_EQ(f.format, uint32_t(kCameraFormatRgb888));
    // Guards the reads of the first two bytes below, which must be the marker that opens a JPEG
    // stream.
    ASSERT_GT(f.imageCount, 4u);
    // Uncompressed, the picture would take 57600 bytes.
    EXPECT_LT(f.imageCount, 160u * 120u * 3u);
    EXPECT_EQ(f.image[0], 0xff);
    EXPECT_EQ(f.image[1], 0xd8);
    int w = 0, h = 0, comps = 0;
    ASSERT_TRUE(decodeJpeg(f.image, f.imageCount, &w, &h, &comps));
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    EXPECT_EQ(comps, 3);
}

// A parked camera keeps its frame while only robots it cannot see move, and draws a new
// one, the same as a fresh picture, when one it sees moves.
TEST(Camera, parkedCameraRendersAgainOnlyWhenSomethingInViewMoves)
{
    sim::Options o;
    o.robots = 3; // robot 1 stands ahead of robot 0, robot 2 beside it, out of its sight
    o.cameraWidth = 64;
    o.cameraHeight = 48;
    sim::Simulation s(o);
    const auto first = s.cameraBody(0);
    // Powers both robots and gives both a turn command. No time passes before robot 1's command is
    // taken back, so at first only robot 2 turns.
    for (const int robot : {2, 1}) {
        s.world().setMotors(robot, true);
        s.world().setCommand(robot, 0, 1.0);
    }
    s.world().setCommand(1, 0, 0);
    s.world().advance(0.5);
    EXPECT_EQ(s.cameraBody(0), first) << "only robot 2, out of sight, turned: the same frame";

    s.world().setCommand(1, 0, 1.0);
    // Half a second more on the absolute clock, in which robot 1 turns by 0.5 rad in front of the
    // camera.
    s.world().advance(1.0);
    const auto second = s.cameraBody(0);
    EXPECT_NE(second, first) << "robot 1, in sight, turned: a new frame";
    std::vector<uint8_t> fresh;
    // Drawn directly from the current poses, so a kept frame that had gone stale would differ from
    // it.
    sim::renderView(s.world().robots(), 0, 64, 48, fresh);
    EXPECT_EQ(s.cameraPixels(0), fresh);
    // The check on second compared handles; this one compares the bytes, so a new frame with the
    // old picture would not pass.
    EXPECT_NE(std::vector<uint8_t>(first->begin(), first->end()),
              std::vector<uint8_t>(second->begin(), second->end()));
}
