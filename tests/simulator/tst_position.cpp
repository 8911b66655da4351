// The position2d device beyond velocity commands: odometry apart from the true pose,
// driving to a goal pose, car commands; and the data rounds paced by the world's steps.
#include "SimClient.h"
#include "simulator/Server.h"
#include "simulator/Session.h"
#include "simulator/Simulation.h"
#include "simulator/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

using namespace protocol;
using namespace simtest;

namespace {

constexpr double kPi = 3.14159265358979323846;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The overload of encode is picked by T and appends to an empty buffer, so a message struct can be
// written and encoded inside a single call expression.
template <typename T> Bytes bodyOf(const T& value)
{
    Bytes b;
    encode(b, value);
    return b;
}

// The index picks the robot and defaults to robot 0; the two-robot odometry test passes 1. Each
// position2d helper below goes through here, so the interface and argument order are set in one
// place.
Bytes positionMessage(uint32_t type, uint32_t subtype, const Bytes& body, uint16_t port,
                      uint32_t index = 0)
{
    return clientMessage(kPosition2dInterface, index, type, subtype, body, 0, port);
}

Bytes setOdometry(double x, double y, double yaw, uint16_t port)
{
    return positionMessage(kRequest, kPosition2dReqSetOdom, bodyOf(Odometry{x, y, yaw}), port);
}

// The pose is in odometry coordinates, which equal world coordinates until a client sets or resets
// the odometry. The tests here leave vx and va at 0 and still expect the robot to travel, so zero
// speeds in a goal must not be read as "stand still".
Bytes goTo(double x, double y, double yaw, uint16_t port, double vx = 0, double va = 0)
{
    return positionMessage(kCommand, kPosition2dCmdPos,
                           bodyOf(PositionGoal{x, y, yaw, vx, 0, va, 1}), port);
}

Bytes car(double speed, double angle, uint16_t port)
{
    return positionMessage(kCommand, kPosition2dCmdCar, bodyOf(CarCommand{speed, angle}), port);
}

// The position2d state of one data round of a client set up with position2d:0 alone.
Position2dState positionOf(RawClient& c)
{
    const std::vector<Message> round = c.dataRound();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(round.size(), 3u);
    for (const Message& m : round)
        if (m.header.type == kData && m.header.interf == kPosition2dInterface)
            return decodePosition2dState(m.body.data(), m.body.size());
    // The explicit failure matters: the zeroed state returned next would satisfy tests that expect
    // vx and va to be 0.
    ADD_FAILURE() << "no position2d data in the round";
    return {};
}

// The heading is compared as a normalized difference, so yaws a full turn apart are equal: kPi
// against -kPi gives 2 pi, which wraps to 0. The default tolerance suits poses that should be
// exact; drives to a goal pass a wider one.
void expectPose(const sim::Pose& p, double x, double y, double yaw, double tol = 1e-9)
{
    EXPECT_NEAR(p.x, x, tol);
    EXPECT_NEAR(p.y, y, tol);
    EXPECT_NEAR(sim::normalizeAngle(p.yaw - yaw), 0, tol);
}

// --- Driving to a goal pose: the world on its own, with explicit times ---------------

struct GoalCase
{
    // Becomes the suffix of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores.
    const char* name;
    sim::Goal goal; // from robot 0's start pose (-1, 0) facing east
    bool motors;
    double seconds;   // the goal is reached by then
    double x, y, yaw; // where the robot ends
    bool stalled;
};

sim::Goal goal(double x, double y, double yaw, double speed = sim::kGoalSpeed,
               double turnRate = sim::kGoalTurnRate)
{
    sim::Goal g;
    g.x = x;
    g.y = y;
    g.yaw = yaw;
    g.maxSpeed = speed;
    g.maxTurnRate = turnRate;
    return g;
}

// The times leave room for turning as well as driving. From (-1, 0) to (2, -1) is about 3.16 m, so
// arriving in 5 s needs more than 0.63 m/s on average, and that case asks for higher limits than
// the defaults. In the wall case the robot's centre ends one radius short of the wall's face at x
// = 5.
const GoalCase kGoalCases[] = {
    {"straightAhead", goal(0.5, 0, 0), true, 5, 0.5, 0, 0, false},
    {"turnOnTheSpot", goal(-1, 0, kPi / 2), true, 5, -1, 0, kPi / 2, false},
    {"behindAndTurned", goal(-2, 1, -kPi / 2), true, 8, -2, 1, -kPi / 2, false},
    {"acrossTheRoomFaster", goal(2, -1, kPi, 3, 6), true, 5, 2, -1, kPi, false},
    {"motorsOffHoldTheRobot", goal(0.5, 0, 0), false, 5, -1, 0, 0, false},
    // Through the east wall: it drives to the wall and stalls there, still trying.
    {"wallOnTheWay", goal(6, 0, 0), true, 10, 5 - sim::kRobotRadius, 0, 0, true},
};

class GoalPose : public testing::TestWithParam<GoalCase>
{
};

} // namespace

TEST_P(GoalPose, drivesToTheGoalWithinItsSpeedsThenStops)
{
    const GoalCase c = GetParam();
    sim::World w;
    w.setMotors(0, c.motors);
    w.setGoal(0, c.goal);
    // Step by step, so that the speeds on the way can be checked.
    double fastest = 0, fastestTurn = 0;
    // advance takes the world's absolute time, not a step length. The 1e-9 absorbs the rounding
    // that builds up from adding 0.05 again and again; without it the last step could be lost.
    for (double t = 0.05; t <= c.seconds + 1e-9; t += 0.05) {
        w.advance(t);
        // The absolute value makes reversing count against the limit too. Speeds are sampled once
        // after each 0.05 s step.
        fastest = std::max(fastest, std::fabs(w.robot(0).cmdVx));
        fastestTurn = std::max(fastestTurn, std::fabs(w.robot(0).cmdVa));
    }
    const sim::RobotState& r = w.robot(0);
    const double tol = c.stalled ? 0.02 : 0.015;
    EXPECT_NEAR(r.x, c.x, tol);
    EXPECT_NEAR(r.y, c.y, tol);
    EXPECT_NEAR(sim::normalizeAngle(r.yaw - c.yaw), 0, tol);
    EXPECT_EQ(r.stalled, c.stalled);
    EXPECT_LE(fastest, c.goal.maxSpeed + 1e-9);
    EXPECT_LE(fastestTurn, c.goal.maxTurnRate + 1e-9);
    // There: stopped, the command done. Stalled or unpowered: still on the way.
    EXPECT_EQ(r.toGoal, c.stalled || !c.motors);
    // Zero speeds are required only once the goal is done; a robot pushing at the wall still has
    // its goal and may have a speed commanded.
    if (!r.toGoal) {
        EXPECT_EQ(r.cmdVx, 0);
        EXPECT_EQ(r.cmdVa, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Position, GoalPose, testing::ValuesIn(kGoalCases),
                         [](const testing::TestParamInfo<GoalCase>& i) { return i.param.name; });

TEST(PositionGoal, speedsBeyondTheDrivesLimitsSaturate)
{
    sim::World w;
    // The limits are clamped when the goal is set, so the check needs neither motors nor a step of
    // time.
    w.setGoal(0, goal(3, 0, 0, 100, 100));
    EXPECT_EQ(w.robot(0).goal.maxSpeed, sim::kMaxSpeed);
    EXPECT_EQ(w.robot(0).goal.maxTurnRate, sim::kMaxTurnRate);
}

TEST(PositionGoal, aVelocityCommandTakesOver)
{
    sim::World w;
    w.setMotors(0, true);
    w.setGoal(0, goal(2, 0, 0));
    w.advance(0.5);
    // Arguments are robot, forward speed and turn rate. The goal lay straight ahead, so the
    // heading is still 0 here; one second at 1 rad/s, from 0.5 to 1.5, then gives the yaw of 1.0
    // expected below. With no forward speed x must not change at all, hence the exact comparison.
    w.setCommand(0, 0, 1.0);
    const double x = w.robot(0).x;
    w.advance(1.5);
    EXPECT_FALSE(w.robot(0).toGoal);
    EXPECT_EQ(w.robot(0).x, x) << "turning on the spot, no longer driving to the goal";
    EXPECT_NEAR(w.robot(0).yaw, 1.0, 1e-9);
}

// --- Car commands --------------------------------------------------------------------

namespace {

struct CarCase
{
    const char* name;
    double speed, angle;
    double vx, va; // what the drive does
};

const CarCase kCarCases[] = {
    {"straight", 0.5, 0, 0.5, 0},
    {"leftIsCounterClockwise", 0.5, 0.3, 0.5, 0.3},
    {"rightIsClockwise", 0.5, -0.3, 0.5, -0.3},
    {"reversingKeepsTheTurn", -0.5, 0.3, -0.5, 0.3},
    {"turnsOnTheSpotWithoutSpeed", 0, 0.5, 0, 0.5},
    {"turnSaturates", 1, 20, 1, sim::kMaxTurnRate},
    {"clockwiseTurnSaturates", 1, -20, 1, -sim::kMaxTurnRate},
    {"speedSaturates", 20, 0, sim::kMaxSpeed, 0},
};

class Car : public testing::TestWithParam<CarCase>
{
};

} // namespace

TEST_P(Car, steeringAngleTurnsTheDifferentialBaseAsStageDoes)
{
    const CarCase c = GetParam();
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    // Motors start off, and with them off the data would report zero speeds whatever the command.
    client.send(motorPowerRequest(1));
    ASSERT_EQ(client.readReply().header.type, uint32_t(kAck));
    client.send(car(c.speed, c.angle, server.port()));
    // Commands get no reply to wait for. The data request follows the command on the same
    // connection, so the round already reflects it.
    const Position2dState s = positionOf(client);
    EXPECT_NEAR(s.vx, c.vx, 1e-9);
    EXPECT_NEAR(s.va, c.va, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Position, Car, testing::ValuesIn(kCarCases),
                         [](const testing::TestParamInfo<CarCase>& i) { return i.param.name; });

TEST(PositionCar, motorsOffHoldTheRobotAndReportNoMotion)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    client.send(car(0.5, 0.3, server.port()));
    const Position2dState s = positionOf(client);
    EXPECT_EQ(s.vx, 0);
    EXPECT_EQ(s.va, 0);
    // Time for a wrong motion to show: at 0.5 m/s the robot would cover about 0.1 m, far beyond
    // the pose tolerance.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expectPose(server.pose(), -1, 0, 0);
}

// --- Odometry through the server -------------------------------------------------------

namespace {

struct OdometryCase
{
    const char* name;
    double x, y, yaw; // set; a reset sets zeros
    bool reset;
};

// Half a turn sits on the edge where a heading wraps, so it shows up mistakes in normalizing. A
// client's reset gives (0, 0, 0), not the start pose.
const OdometryCase kOdometryCases[] = {
    {"setToAPose", 1, 2, 0.5, false},
    {"setWithAHeadingBehind", -3, 0.25, -2.5, false},
    {"setToHalfATurn", 0, 0, kPi, false},
    {"reset", 0, 0, 0, true},
};

class OdometrySet : public testing::TestWithParam<OdometryCase>
{
};

} // namespace

TEST_P(OdometrySet, dataReportsTheOdometryAndTheTruePoseStays)
{
    const OdometryCase c = GetParam();
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    EXPECT_NEAR(positionOf(client).px, -1, 1e-12) << "odometry starts as the true pose";
    client.send(c.reset ? positionMessage(kRequest, kPosition2dReqResetOdom, {}, server.port())
                        : setOdometry(c.x, c.y, c.yaw, server.port()));
    const Message reply = client.readReply();
    EXPECT_EQ(reply.header.type, uint32_t(kAck));
    EXPECT_EQ(reply.header.size, 0u);
    Position2dState s = positionOf(client);
    EXPECT_NEAR(s.px, c.x, 1e-9);
    EXPECT_NEAR(s.py, c.y, 1e-9);
    EXPECT_NEAR(sim::normalizeAngle(s.pa - c.yaw), 0, 1e-9);
    // Setting the odometry must only move its coordinate origin; the robot itself stays at its
    // start pose.
    expectPose(server.pose(), -1, 0, 0);
    expectPose(server.odometry(), c.x, c.y, c.yaw);

    // Driving moves both the same way, each in its own coordinates.
    client.send(motorPowerRequest(1));
    client.readReply();
    client.send(velocityCommand(0.5, 0, 0.4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The robot must stand still before the poses are compared: the data round and server.pose()
    // are read at different moments, yet have to agree within 1e-9.
    client.send(velocityCommand(0, 0, 0));
    s = positionOf(client);
    const sim::Pose p = server.pose();
    // The straight distance from the start pose (-1, 0). The odometry axes are turned by c.yaw
    // against the world's, so x and y shifts differ between the two, while the length of the
    // displacement is the same in both.
    const double moved = std::hypot(p.x + 1, p.y);
    // Without real motion the comparison below would pass as zero against zero. About 0.15 m is
    // expected from 0.3 s at 0.5 m/s, so 0.05 leaves room for a slow machine.
    ASSERT_GT(moved, 0.05);
    EXPECT_NEAR(std::hypot(s.px - c.x, s.py - c.y), moved, 1e-9);
    // The true heading started at 0, so p.yaw is itself the turn made.
    EXPECT_NEAR(sim::normalizeAngle(s.pa - c.yaw), sim::normalizeAngle(p.yaw), 1e-9);

    // Recorded with who set it, the heading in degrees.
    const std::vector<sim::Received> record = server.received();
    const auto set = std::find_if(record.begin(), record.end(), [](const sim::Received& r) {
        return r.event == sim::Event::Odometry;
    });
    // Fatal, because the iterator is dereferenced next.
    ASSERT_NE(set, record.end());
    EXPECT_EQ(set->client, 1);
    EXPECT_EQ(set->index, 0u);
    EXPECT_NEAR(set->x, c.x, 1e-9);
    EXPECT_NEAR(set->y, c.y, 1e-9);
    // A yaw of 0.5 is recorded as about 28.65. The difference in degrees is not wrapped, so the
    // record must also have the sign that normalizeAngle gives.
    EXPECT_NEAR(std::fabs(sim::normalizeAngle(c.yaw) * 180 / kPi - set->yaw), 0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Position, OdometrySet, testing::ValuesIn(kOdometryCases),
                         [](const testing::TestParamInfo<OdometryCase>& i) {
                             return i.param.name;
                         });

TEST(PositionOdometry, eachRobotHasItsOwnAndAResetOfTheWorldClearsIt)
{
    sim::Server server(sim::Options{.port = 0, .robots = 2});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false, 1);
    client.send(positionMessage(kRequest, kPosition2dReqSetOdom, bodyOf(Odometry{7, 8, 1}),
                                server.port(), 1));
    EXPECT_EQ(client.readReply().header.type, uint32_t(kAck));
    expectPose(server.odometry(1), 7, 8, 1);
    expectPose(server.odometry(0), -1, 0, 0);
    server.reset("control");
    // A reset of the world puts the odometry back to robot 1's own start pose, unlike a client's
    // odometry reset, which gives zeros.
    expectPose(server.odometry(1), 1.5, 0.75, kPi);
}

TEST(PositionGoalServer, theGoalIsInOdometryCoordinatesAndTheRobotStopsThere)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    // Odometry with its origin at the start pose: (0.6, 0.4) ahead and to the left.
    client.send(setOdometry(0, 0, 0, server.port()));
    client.readReply();
    client.send(motorPowerRequest(1));
    client.readReply();
    client.send(goTo(0.6, 0.4, kPi / 2, server.port()));
    // Rounds until it reports no motion: there, or (a failure) stuck on the way.
    Position2dState s;
    const Clock::time_point t0 = Clock::now();
    // The loop relies on the first round after the goal already reporting motion; a round of zeros
    // there would end it at once and the pose checks would fail. It needs no sleep, since rounds
    // are paced by the world's steps.
    do {
        s = positionOf(client);
    } while ((s.vx != 0 || s.va != 0) && secondsSince(t0) < 10);
    EXPECT_NEAR(s.px, 0.6, 0.015);
    EXPECT_NEAR(s.py, 0.4, 0.015);
    EXPECT_NEAR(s.pa, kPi / 2, 0.015);
    // The start heading is 0, so the odometry goal is only shifted: (-1 + 0.6, 0 + 0.4) = (-0.4,
    // 0.4).
    expectPose(server.pose(), -0.4, 0.4, kPi / 2, 0.015);
    EXPECT_EQ(s.vx, 0) << "stopped there";
    EXPECT_EQ(s.va, 0);
}

TEST(PositionGoalServer, theRobotStopsWhenTheClientDrivingItToAGoalGoes)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    // Stays connected to the end, so the stop comes from the driver leaving and not from the last
    // client going.
    RawClient watcher(server.port());
    watcher.setUp(true, false);
    {
        // The inner scope closes the driver's connection at its brace, while the robot is still on
        // its way.
        RawClient driver(server.port());
        driver.setUp(true, false);
        driver.send(motorPowerRequest(1));
        driver.readReply();
        driver.send(goTo(3, 0, 0, server.port()));
        ASSERT_TRUE(eventually([&] { return server.pose().x > -0.9; }));
    }
    // The position may be read only after the stop is recorded, or the robot could still be moving
    // between the two reads.
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        return std::any_of(r.begin(), r.end(), [](const sim::Received& e) {
            return e.event == sim::Event::RobotStopped && e.reason == sim::Reason::ClientClosed;
        });
    }));
    const double x = server.pose().x;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.pose().x, x);
    // Well short of the goal at x = 3, so the robot was stopped and did not simply arrive.
    EXPECT_LT(x, 2.5);
}

TEST(PositionGoalServer, aVelocityCommandAfterTheGoalTakesOver)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    client.send(motorPowerRequest(1));
    client.readReply();
    client.send(goTo(3, 0, 0, server.port()));
    ASSERT_TRUE(eventually([&] { return server.pose().x > -0.9; }));
    client.send(velocityCommand(0, 0, 0));
    // Besides checking vx, this round shows that the stop has been handled before the position is
    // read.
    const Position2dState s = positionOf(client);
    EXPECT_EQ(s.vx, 0);
    const double x = server.pose().x;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.pose().x, x);
}

// --- Paced rounds ------------------------------------------------------------------------

namespace {

struct RateCase
{
    const char* name;
    double rate;
    int clients;
};

const RateCase kRateCases[] = {
    {"tenSteps", 10, 1},
    {"tenStepsTwoClients", 10, 2},
    {"twentySteps", 20, 1},
};

class Paced : public testing::TestWithParam<RateCase>
{
};

} // namespace

TEST_P(Paced, pullRoundsComeOneAStep)
{
    const RateCase c = GetParam();
    sim::Server server(sim::Options{.port = 0, .rate = c.rate});
    server.start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->setUp(true, true);
    }
    constexpr int kRounds = 10;
    // Starts below zero so that a first timestamp of 0 also counts as newer.
    std::vector<double> last(size_t(c.clients), -1);
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < kRounds; ++k) {
        for (size_t i = 0; i < clients.size(); ++i) {
            const std::vector<Message> round = clients[i]->dataRound();
            ASSERT_EQ(round.size(), 4u);
            // Strictly newer: no client may be given the same step twice.
            EXPECT_GT(round[1].header.timestamp, last[i]);
            last[i] = round[1].header.timestamp;
        }
    }
    // Ten rounds span nine steps: 0.9 s at rate 10 and 0.45 s at rate 20. The lower bound takes 80
    // % of that, 0.72 s and 0.36 s; the upper one is loose for slow machines.
    const double took = secondsSince(t0);
    // The first round is at once, each later one a step after the one before.
    EXPECT_GE(took, 0.8 * (kRounds - 1) / c.rate) << "rounds are paced";
    EXPECT_LE(took, 5.0) << "every client gets a round every step";
}

INSTANTIATE_TEST_SUITE_P(Paced, Paced, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase>& i) { return i.param.name; });

TEST(PacedPush, eachStepsDataComesOnce)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient client(server.port());
    // Only the device is opened and no data is requested, so what follows arrives by push.
    client.send(devRequest(kPosition2dInterface, 0, kAccessOpen));
    ASSERT_EQ(client.readReply().header.type, uint32_t(kAck));
    const Clock::time_point t0 = Clock::now();
    int data = 0;
    double last = -1;
    while (secondsSince(t0) < 1.0) {
        const Message m = client.read();
        ASSERT_EQ(m.header.type, uint32_t(kData));
        EXPECT_GT(m.header.timestamp, last);
        last = m.header.timestamp;
        ++data;
    }
    // The bounds lie around ten messages in the second, with slack on both sides for scheduling.
    EXPECT_GE(data, 5);
    EXPECT_LE(data, 15);
}

TEST(PacedPull, eachRequestGetsItsOwnRoundOneAStep)
{
    sim::Server server(sim::Options{.port = 0, .rate = 50});
    server.start();
    RawClient client(server.port());
    client.setUp(true, false);
    // Three requests at once: three rounds, one a step.
    Bytes asks;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = dataRequest();
        asks.insert(asks.end(), r.begin(), r.end());
    }
    // All three requests go out in a single send, so the server can have the later ones waiting
    // while it answers the first.
    client.send(asks);
    int acks = 0, synchs = 0;
    while (synchs < 3) {
        const Message m = client.read();
        // Fatal, because the loop ends only at the third synch and would otherwise go on without
        // an answer.
        ASSERT_NE(m.header.type, 0u) << "every request is answered";
        acks += m.header.type == kAck;
        synchs += m.header.type == kSynch;
    }
    EXPECT_EQ(acks, 3);
    // Three requests must not lead to a fourth round.
    EXPECT_TRUE(client.nothingArrived());
}

// The commander-silent stop, as the server's loop calls it, stops a robot on its way to a
// goal like one driven by a velocity command.
TEST(PositionGoalSession, theCommanderSilentStopEndsTheDriveToAGoal)
{
    sim::Options o;
    o.port = 0;
    sim::Simulation simulation(o);
    std::vector<sim::Received> record;
    // The callback writes to record by reference; record is declared before the session and so
    // outlives it.
    sim::Session session(simulation, 1, [&](const sim::Received& r) { record.push_back(r); });
    Bytes in = devRequest(kPosition2dInterface, 0, kAccessOpen);
    // The open, motor and goal messages are fed as one run of bytes, so feed has to split them
    // itself. The port is 0 because no socket is involved.
    for (const Bytes& b : {motorPowerRequest(1), goTo(3, 0, 0, 0)})
        in.insert(in.end(), b.begin(), b.end());
    ASSERT_TRUE(session.feed(in.data(), in.size()));
    EXPECT_TRUE(session.drives()) << "on its way: the loop watches the commander's link";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.commanderSilent();
    EXPECT_FALSE(session.drives());
    const auto stop = std::find_if(record.begin(), record.end(), [](const sim::Received& r) {
        return r.event == sim::Event::RobotStopped;
    });
    ASSERT_NE(stop, record.end());
    EXPECT_EQ(stop->reason, sim::Reason::CommanderSilent);
    // The test has not advanced the world since the sleep, so finding the robot past its start
    // shows that the session's own calls brought the world up to the present.
    const double x = simulation.world().robot(0).x;
    EXPECT_GT(x, -1.0) << "it had started";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Without this step the world's time would not move, and x would be unchanged even if the
    // robot were still driving.
    simulation.advance();
    EXPECT_EQ(simulation.world().robot(0).x, x) << "and stays where it stopped";
    EXPECT_FALSE(simulation.world().robot(0).toGoal);
}
