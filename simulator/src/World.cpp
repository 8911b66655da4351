#include "simulator/World.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxSubsteps = 20000;

Room makeRoom()
{
    Room r;
    r.north = {196, 72, 64};
    r.south = {64, 96, 196};
    r.east = {72, 168, 80};
    r.west = {212, 188, 64};
    // Kept clear of the start pose and of the straight line ahead of it.
    r.obstacles = {
        {Obstacle::Cylinder, 3.0, 1.0, 0, 0, 0.35, 0.8, {236, 128, 32}},
        {Obstacle::Box, 2.5, -2.2, 0.5, 0.4, 0, 0.6, {150, 60, 170}},
        {Obstacle::Box, -3.0, 2.5, 0.6, 0.6, 0, 0.9, {40, 180, 190}},
        {Obstacle::Cylinder, -3.2, -2.4, 0, 0, 0.5, 1.0, {230, 230, 230}},
        {Obstacle::Cylinder, 0.5, 2.6, 0, 0, 0.3, 0.5, {120, 80, 40}},
    };
    return r;
}

} // namespace

const Room& room()
{
    static const Room r = makeRoom();
    return r;
}

double normalizeAngle(double a)
{
    a = std::remainder(a, 2 * kPi);
    return a <= -kPi ? a + 2 * kPi : a;
}

World::World()
{
    mRobot.x = -1.0;
    mRobot.y = 0.0;
    mRobot.yaw = 0.0;
}

bool World::freeAt(double x, double y)
{
    const Room& r = room();
    if (!(std::fabs(x) <= r.halfWidth - kRobotRadius && std::fabs(y) <= r.halfDepth - kRobotRadius))
        return false;
    for (const Obstacle& o : r.obstacles) {
        if (o.shape == Obstacle::Cylinder) {
            if (std::hypot(x - o.x, y - o.y) < o.radius + kRobotRadius)
                return false;
        } else {
            // Distance from the circle's centre to the box.
            const double dx = std::max(std::fabs(x - o.x) - o.halfX, 0.0);
            const double dy = std::max(std::fabs(y - o.y) - o.halfY, 0.0);
            if (std::hypot(dx, dy) < kRobotRadius)
                return false;
        }
    }
    return true;
}

void World::setCommand(double vx, double va)
{
    // Saturate like a real drive; callers have already refused non-finite values.
    mRobot.cmdVx = std::clamp(vx, -kMaxSpeed, kMaxSpeed);
    mRobot.cmdVa = std::clamp(va, -kMaxTurnRate, kMaxTurnRate);
    if (mRobot.cmdVx == 0)
        mRobot.stalled = false;
}

void World::setMotors(bool on)
{
    mRobot.motorsOn = on;
    if (!on)
        mRobot.stalled = false;
}

void World::advance(double now)
{
    // Time moves in whole steps, so the pose (and the camera picture) changes at most
    // once per step however often it is asked for.
    const double steps = std::floor((now - mLast) / kStep);
    if (!(steps >= 1))
        return;
    mLast += steps * kStep;
    if (!mRobot.motorsOn || (mRobot.cmdVx == 0 && mRobot.cmdVa == 0))
        return;
    integrate(steps);
}

void World::integrate(double steps)
{
    // A long gap (no client asked for a while) is integrated in coarser steps.
    const int n = int(std::min(steps, double(kMaxSubsteps)));
    const double h = steps * kStep / n;
    const double vx = mRobot.cmdVx;
    const double va = mRobot.cmdVa;
    const RobotState before = mRobot;
    bool stalled = false;
    for (int i = 0; i < n; ++i) {
        double x = mRobot.x;
        double y = mRobot.y;
        const double yaw0 = mRobot.yaw;
        const double yaw1 = yaw0 + va * h;
        if (std::fabs(va) < 1e-9) {
            x += vx * h * std::cos(yaw0);
            y += vx * h * std::sin(yaw0);
        } else {
            // Exact arc for constant speed and turn rate.
            const double r = vx / va;
            x += r * (std::sin(yaw1) - std::sin(yaw0));
            y -= r * (std::cos(yaw1) - std::cos(yaw0));
        }
        // A round body turns on the spot freely; only the translation can be blocked.
        if (vx != 0 && !freeAt(x, y)) {
            stalled = true;
        } else {
            mRobot.x = x;
            mRobot.y = y;
        }
        mRobot.yaw = normalizeAngle(yaw1);
    }
    mRobot.stalled = stalled;
    if (mRobot.x != before.x || mRobot.y != before.y || mRobot.yaw != before.yaw)
        ++mStep;
}

} // namespace sim
