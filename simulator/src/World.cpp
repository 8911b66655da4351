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

// Two groups facing each other across the middle of the room, east-facing robots in the
// lanes y = 0, +-1.5, +-3 and west-facing ones in the lanes between (0.75 m apart, more
// than a robot's width): driving straight ahead no robot meets another head on, and
// robot 0 keeps its clear run east to the wall.
struct StartPose
{
    double x, y, yaw;
};
const StartPose kStartPoses[kMaxRobots] = {
    {-1.0, 0.0, 0},  {1.5, 0.75, kPi}, {-1.0, -1.5, 0}, {1.5, -0.75, kPi},
    {-1.0, 1.5, 0},  {1.5, 2.25, kPi}, {-1.0, -3.0, 0}, {1.5, -2.25, kPi},
    {-1.0, 3.0, 0},  {4.3, 0.75, kPi}, {-4.0, 0.0, 0},  {4.3, -0.75, kPi},
    {-4.0, -1.5, 0}, {4.3, 2.25, kPi}, {-4.0, 1.5, 0},  {4.3, -2.25, kPi},
};

// Saturated hues as far from each other, the walls, the obstacles, the floor and the sky
// as 16 can be (at least 13 degrees apart as RGB directions), so a robot is told by its
// colour at any distance and shade; the first few are the most unlike each other.
const Rgb kRobotColours[kMaxRobots] = {
    {0, 242, 0},   {0, 0, 242},    {242, 0, 0},    {222, 242, 0}, {202, 0, 242}, {255, 128, 181},
    {0, 242, 101}, {242, 61, 0},   {101, 0, 242},  {121, 242, 0}, {242, 0, 141}, {0, 81, 242},
    {242, 0, 61},  {175, 255, 64}, {127, 64, 255}, {64, 255, 64},
};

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

Rgb robotColour(int robot)
{
    return kRobotColours[size_t(std::clamp(robot, 0, kMaxRobots - 1))];
}

World::World(int robots)
{
    mRobots.resize(size_t(std::clamp(robots, 1, kMaxRobots)));
    for (size_t i = 0; i < mRobots.size(); ++i) {
        mRobots[i].x = kStartPoses[i].x;
        mRobots[i].y = kStartPoses[i].y;
        mRobots[i].yaw = kStartPoses[i].yaw;
    }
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

bool World::freeFor(int robot, double x, double y) const
{
    if (!freeAt(x, y))
        return false;
    for (size_t i = 0; i < mRobots.size(); ++i) {
        if (int(i) != robot && std::hypot(x - mRobots[i].x, y - mRobots[i].y) < 2 * kRobotRadius)
            return false;
    }
    return true;
}

void World::setCommand(int robot, double vx, double va)
{
    RobotState& r = mRobots.at(size_t(robot));
    // Saturate like a real drive; callers have already refused non-finite values.
    r.cmdVx = std::clamp(vx, -kMaxSpeed, kMaxSpeed);
    r.cmdVa = std::clamp(va, -kMaxTurnRate, kMaxTurnRate);
    if (r.cmdVx == 0)
        r.stalled = false;
}

void World::setMotors(int robot, bool on)
{
    RobotState& r = mRobots.at(size_t(robot));
    r.motorsOn = on;
    if (!on)
        r.stalled = false;
}

void World::advance(double now)
{
    // Time moves in whole steps, so the poses (and the camera pictures) change at most
    // once per step however often they are asked for.
    const double steps = std::floor((now - mLast) / kStep);
    if (!(steps >= 1))
        return;
    mLast += steps * kStep;
    const bool anyMoving = std::any_of(mRobots.begin(), mRobots.end(), [](const RobotState& r) {
        return r.motorsOn && (r.cmdVx != 0 || r.cmdVa != 0);
    });
    if (anyMoving)
        integrate(steps);
}

void World::integrate(double steps)
{
    // A long gap (no client asked for a while) is integrated in coarser steps.
    const int n = int(std::min(steps, double(kMaxSubsteps)));
    const double h = steps * kStep / n;
    const std::vector<RobotState> before = mRobots;
    std::vector<bool> stalled(mRobots.size(), false);
    for (int k = 0; k < n; ++k) {
        // Robots move one after the other in index order, each against the others'
        // latest poses, so the outcome does not depend on anything but the commands.
        for (size_t i = 0; i < mRobots.size(); ++i) {
            RobotState& r = mRobots[i];
            if (!r.motorsOn || (r.cmdVx == 0 && r.cmdVa == 0))
                continue;
            const double vx = r.cmdVx;
            const double va = r.cmdVa;
            double x = r.x;
            double y = r.y;
            const double yaw0 = r.yaw;
            const double yaw1 = yaw0 + va * h;
            if (std::fabs(va) < 1e-9) {
                x += vx * h * std::cos(yaw0);
                y += vx * h * std::sin(yaw0);
            } else {
                // Exact arc for constant speed and turn rate.
                const double radius = vx / va;
                x += radius * (std::sin(yaw1) - std::sin(yaw0));
                y -= radius * (std::cos(yaw1) - std::cos(yaw0));
            }
            // A round body turns on the spot freely; only the translation can be blocked.
            if (vx != 0 && !freeFor(int(i), x, y)) {
                stalled[i] = true;
            } else {
                r.x = x;
                r.y = y;
            }
            r.yaw = normalizeAngle(yaw1);
        }
    }
    bool changed = false;
    for (size_t i = 0; i < mRobots.size(); ++i) {
        RobotState& r = mRobots[i];
        if (r.motorsOn && (r.cmdVx != 0 || r.cmdVa != 0))
            r.stalled = stalled[i];
        changed = changed || r.x != before[i].x || r.y != before[i].y || r.yaw != before[i].yaw;
    }
    if (changed)
        ++mStep;
}

} // namespace sim
