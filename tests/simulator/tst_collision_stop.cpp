// tovrin-sim --collision-stop: a robot's velocity commands judged by its own scan with the
// robot side's collision stop, when they come and again every world step. One held
// command at the east wall halts short of it at four speeds (without the option the same
// command stalls at the wall); backing away and turning in place beside it pass; the stop
// is in the record.
#include "SimClient.h"
#include "simulator/Server.h"
#include "simulator/World.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace protocol;
using simtest::RawClient;

namespace {

constexpr double kEastWall = 5.0;
// What collides in tovrin-sim: the circle around the body; the collision stop's
// footprint is the square around it.
constexpr double kReach = sim::kRobotRadius;

void sleepFor(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

struct Held
{
    double gap = 0; // the collision circle to the east wall when the robot stood
    bool stalled = false;
    double driven = 0, turned = 0;
};

// The robot placed at (x, 0, yaw), one command held until it stands still for 0.3 s.
Held hold(sim::Server& server, RawClient& c, double x, double yaw, double vx, double va,
          double limit)
{
    c.send(simtest::velocityCommand(0, 0, 0));
    sleepFor(0.05);
    EXPECT_TRUE(server.placeRobot(0, x, 0, yaw, "test"));
    c.send(simtest::velocityCommand(vx, 0, va));
    Held h;
    sim::Pose last = server.pose(0);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double stillSince = 0;
    while (elapsed() < limit) {
        sleepFor(0.01);
        const sim::Pose p = server.pose(0);
        h.stalled = h.stalled || server.stalled(0);
        h.gap = kEastWall - p.x - kReach;
        h.driven = std::fabs(p.x - x);
        h.turned = std::fabs(std::remainder(p.yaw - yaw, 2 * sim::kPi));
        if (std::fabs(p.x - last.x) > 1e-5 || std::fabs(p.yaw - last.yaw) > 1e-5) {
            last = p;
            stillSince = elapsed();
        } else if (elapsed() - stillSince > 0.3 && elapsed() > 0.4) {
            break;
        }
    }
    c.send(simtest::velocityCommand(0, 0, 0));
    return h;
}

std::unique_ptr<sim::Server> start(bool collisionStop)
{
    sim::Options o;
    o.port = 0;
    o.collisionStop = collisionStop;
    auto server = std::make_unique<sim::Server>(o);
    server->start();
    return server;
}

RawClient& setUp(RawClient& c)
{
    c.setUp(true, false);
    c.send(simtest::motorPowerRequest(1));
    c.readReply();
    return c;
}

class CollisionStopWall : public testing::TestWithParam<double>
{
};

TEST_P(CollisionStopWall, aHeldCommandHaltsShortOfTheWall)
{
    const double v = GetParam();
    const double x0 = kEastWall - kReach - 0.3 - v;
    auto server = start(true);
    RawClient c(server->port());
    const Held h = hold(*server, setUp(c), x0, 0, v, 0, 10);
    EXPECT_GE(h.gap, 0.05);
    EXPECT_LE(h.gap, 0.1);
    EXPECT_FALSE(h.stalled);
    EXPECT_TRUE(server->waitFor([](const std::vector<sim::Received>& r) {
        for (const sim::Received& e : r)
            if (e.event == sim::Event::RobotStopped && e.reason == sim::Reason::CollisionStop &&
                e.detail.find(" m") != std::string::npos)
                return true;
        return false;
    }));
    // Without the option the same command meets the wall.
    auto plain = start(false);
    RawClient d(plain->port());
    EXPECT_TRUE(hold(*plain, setUp(d), x0, 0, v, 0, 10).stalled);
}

INSTANTIATE_TEST_SUITE_P(Speeds, CollisionStopWall, testing::Values(0.1, 0.2, 0.3, 0.5));

TEST(CollisionStop, movesTheGeometryAllowsPass)
{
    auto server = start(true);
    RawClient c(server->port());
    setUp(c);
    // Backing away from the wall, 0.08 m from it.
    Held h = hold(*server, c, kEastWall - kReach - 0.08, 0, -0.3, 0, 1.0);
    EXPECT_GT(h.driven, 0.2);
    // Turning in place 0.1 m from it: the square's corners sweep 0.45 m of the 0.5 m.
    h = hold(*server, c, kEastWall - 0.5, 0, 0, 1.0, 1.5);
    EXPECT_GT(h.turned, 1.0);
    EXPECT_FALSE(h.stalled);
    for (const sim::Received& e : server->received())
        EXPECT_NE(e.reason, sim::Reason::CollisionStop);
}

} // namespace
