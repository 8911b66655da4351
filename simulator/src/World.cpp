#include "simulator/World.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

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

std::vector<StartPose> defaultStartPoses(int robots)
{
    const size_t n = size_t(std::clamp(robots, 1, kMaxRobots));
    return std::vector<StartPose>(kStartPoses, kStartPoses + n);
}

std::string describe(const Blocker& b)
{
    switch (b.kind) {
    case Blocker::None:
        return "nothing";
    case Blocker::Outside:
        return "outside the room";
    case Blocker::Obstacle:
        return "obstacle " + std::to_string(b.index);
    case Blocker::Wall:
        return "wall " + std::to_string(b.index);
    case Blocker::Robot:
        return "robot " + std::to_string(b.index);
    }
    return {};
}

namespace {

// Distance from (x, y) to the segment from (x0, y0) to (x1, y1).
double segmentDistance(double x, double y, const Wall& w)
{
    const double dx = w.x1 - w.x0, dy = w.y1 - w.y0;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((x - w.x0) * dx + (y - w.y0) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(x - (w.x0 + t * dx), y - (w.y0 + t * dy));
}

// Distance from (x, y) to the obstacle's footprint (0 inside it).
double obstacleDistance(double x, double y, const Obstacle& o)
{
    if (o.shape == Obstacle::Cylinder)
        return std::max(std::hypot(x - o.x, y - o.y) - o.radius, 0.0);
    const double dx = std::max(std::fabs(x - o.x) - o.halfX, 0.0);
    const double dy = std::max(std::fabs(y - o.y) - o.halfY, 0.0);
    return std::hypot(dx, dy);
}

// Whether the segment crosses the box (Liang-Barsky clipping).
bool segmentCrossesBox(const Wall& w, double lox, double loy, double hix, double hiy)
{
    double t0 = 0, t1 = 1;
    const double d[2] = {w.x1 - w.x0, w.y1 - w.y0};
    const double p[2] = {w.x0, w.y0};
    const double lo[2] = {lox, loy}, hi[2] = {hix, hiy};
    for (int axis = 0; axis < 2; ++axis) {
        if (std::fabs(d[axis]) < 1e-12) {
            if (p[axis] <= lo[axis] || p[axis] >= hi[axis])
                return false;
            continue;
        }
        double a = (lo[axis] - p[axis]) / d[axis];
        double b = (hi[axis] - p[axis]) / d[axis];
        if (a > b)
            std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
        if (t0 >= t1)
            return false;
    }
    return true;
}

bool obstaclesOverlap(const Obstacle& a, const Obstacle& b)
{
    if (a.shape == Obstacle::Cylinder)
        return obstacleDistance(a.x, a.y, b) < a.radius;
    if (b.shape == Obstacle::Cylinder)
        return obstacleDistance(b.x, b.y, a) < b.radius;
    return std::fabs(a.x - b.x) < a.halfX + b.halfX && std::fabs(a.y - b.y) < a.halfY + b.halfY;
}

bool obstacleTouchesWall(const Obstacle& o, const Wall& w)
{
    if (o.shape == Obstacle::Cylinder)
        return segmentDistance(o.x, o.y, w) < o.radius;
    return segmentCrossesBox(w, o.x - o.halfX, o.y - o.halfY, o.x + o.halfX, o.y + o.halfY);
}

bool obstacleInside(const Obstacle& o, const Room& r)
{
    const double hx = o.shape == Obstacle::Cylinder ? o.radius : o.halfX;
    const double hy = o.shape == Obstacle::Cylinder ? o.radius : o.halfY;
    return std::fabs(o.x) + hx <= r.halfWidth && std::fabs(o.y) + hy <= r.halfDepth;
}

} // namespace

World::World(int robots) : World(sim::room(), defaultStartPoses(robots)) {}

World::World(Room room, std::vector<StartPose> starts)
    : mRoom(std::move(room)), mStartObstacles(mRoom.obstacles), mStarts(std::move(starts))
{
    if (mStarts.empty())
        mStarts = defaultStartPoses(1);
    if (mStarts.size() > size_t(kMaxRobots))
        mStarts.resize(size_t(kMaxRobots));
    reset();
    mLayout = 0;
}

void World::reset()
{
    mRobots.assign(mStarts.size(), RobotState{});
    for (size_t i = 0; i < mRobots.size(); ++i) {
        mRobots[i].x = mStarts[i].x;
        mRobots[i].y = mStarts[i].y;
        mRobots[i].yaw = normalizeAngle(mStarts[i].yaw);
    }
    mRoom.obstacles = mStartObstacles;
    ++mLayout;
    ++mStep;
}

Blocker World::blockerFor(int robot, double x, double y) const
{
    const Room& r = mRoom;
    if (!(std::fabs(x) <= r.halfWidth - kRobotRadius && std::fabs(y) <= r.halfDepth - kRobotRadius))
        return {Blocker::Outside, -1};
    for (size_t i = 0; i < r.obstacles.size(); ++i)
        if (obstacleDistance(x, y, r.obstacles[i]) < kRobotRadius)
            return {Blocker::Obstacle, int(i)};
    for (size_t i = 0; i < r.walls.size(); ++i)
        if (segmentDistance(x, y, r.walls[i]) < kRobotRadius)
            return {Blocker::Wall, int(i)};
    for (size_t i = 0; i < mRobots.size(); ++i) {
        if (int(i) != robot && std::hypot(x - mRobots[i].x, y - mRobots[i].y) < 2 * kRobotRadius)
            return {Blocker::Robot, int(i)};
    }
    return {};
}

bool World::freeAt(double x, double y)
{
    static const World empty(Room(sim::room()), {});
    const Blocker b = empty.blockerFor(0, x, y);
    return !b;
}

bool World::freeFor(int robot, double x, double y) const
{
    return !blockerFor(robot, x, y);
}

Blocker World::obstacleBlocker(int obstacle, double x, double y) const
{
    Obstacle o = mRoom.obstacles.at(size_t(obstacle));
    o.x = x;
    o.y = y;
    if (!(std::isfinite(x) && std::isfinite(y)) || !obstacleInside(o, mRoom))
        return {Blocker::Outside, -1};
    for (size_t i = 0; i < mRoom.obstacles.size(); ++i)
        if (int(i) != obstacle && obstaclesOverlap(o, mRoom.obstacles[i]))
            return {Blocker::Obstacle, int(i)};
    for (size_t i = 0; i < mRoom.walls.size(); ++i)
        if (obstacleTouchesWall(o, mRoom.walls[i]))
            return {Blocker::Wall, int(i)};
    for (size_t i = 0; i < mRobots.size(); ++i)
        if (obstacleDistance(mRobots[i].x, mRobots[i].y, o) < kRobotRadius)
            return {Blocker::Robot, int(i)};
    return {};
}

Blocker World::placeRobot(int robot, double x, double y, double yaw)
{
    RobotState& r = mRobots.at(size_t(robot));
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(yaw)))
        return {Blocker::Outside, -1};
    if (const Blocker b = blockerFor(robot, x, y))
        return b;
    r.x = x;
    r.y = y;
    r.yaw = normalizeAngle(yaw);
    r.stalled = false;
    ++mLayout;
    ++mStep;
    return {};
}

Blocker World::placeObstacle(int obstacle, double x, double y)
{
    if (const Blocker b = obstacleBlocker(obstacle, x, y))
        return b;
    Obstacle& o = mRoom.obstacles[size_t(obstacle)];
    o.x = x;
    o.y = y;
    ++mLayout;
    ++mStep;
    return {};
}

void World::setCommand(int robot, double vx, double va)
{
    RobotState& r = mRobots.at(size_t(robot));
    // Saturate like a real drive; callers have already refused non-finite values.
    r.cmdVx = std::clamp(vx, -kMaxSpeed, kMaxSpeed);
    r.cmdVa = std::clamp(va, -kMaxTurnRate, kMaxTurnRate);
    r.toGoal = false;
    if (r.cmdVx == 0)
        r.stalled = false;
}

void World::setGoal(int robot, const Goal& goal)
{
    RobotState& r = mRobots.at(size_t(robot));
    r.goal = goal;
    r.goal.yaw = normalizeAngle(goal.yaw);
    r.goal.maxSpeed = std::clamp(goal.maxSpeed, 0.0, kMaxSpeed);
    r.goal.maxTurnRate = std::clamp(goal.maxTurnRate, 0.0, kMaxTurnRate);
    r.toGoal = true;
    r.cmdVx = 0;
    r.cmdVa = 0;
}

double carTurnRate(double /*speed*/, double steeringAngle)
{
    // Stage drives a differential base with the angle as its turn rate; the drive
    // saturates it like a velocity command's.
    return std::isfinite(steeringAngle) ? steeringAngle : 0;
}

void World::steer(RobotState& r, double h)
{
    // Proportional, and never more than reaches the target within the step.
    const auto towards = [h](double error, double gain, double limit) {
        const double v = std::min({gain * std::fabs(error), std::fabs(error) / h, limit});
        return error < 0 ? -v : v;
    };
    constexpr double kGain = 4.0;          // 1/s
    constexpr double kFacingWithin = 0.35; // rad: drives only while about facing the goal
    const Goal& g = r.goal;
    const double dx = g.x - r.x, dy = g.y - r.y;
    const double distance = std::hypot(dx, dy);
    if (distance > kGoalDistance) {
        const double bearing = normalizeAngle(std::atan2(dy, dx) - r.yaw);
        r.cmdVa = towards(bearing, kGain, g.maxTurnRate);
        r.cmdVx = std::fabs(bearing) > kFacingWithin
                      ? 0
                      : towards(distance, kGain, g.maxSpeed) * std::cos(bearing);
        if (r.cmdVx != 0 || r.cmdVa != 0)
            return;
    }
    const double heading = normalizeAngle(g.yaw - r.yaw);
    if (std::fabs(heading) > kGoalAngle && g.maxTurnRate > 0) {
        r.cmdVx = 0;
        r.cmdVa = towards(heading, kGain, g.maxTurnRate);
        return;
    }
    r.toGoal = false; // there
    r.cmdVx = 0;
    r.cmdVa = 0;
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
        return r.motorsOn && r.commanded();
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
            if (!r.motorsOn || !r.commanded())
                continue;
            if (r.toGoal) {
                steer(r, h);
                if (!r.toGoal)
                    continue;
            }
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
        if (r.motorsOn && (r.commanded() || before[i].commanded()))
            r.stalled = stalled[i];
        changed = changed || r.x != before[i].x || r.y != before[i].y || r.yaw != before[i].yaw;
    }
    if (changed)
        ++mStep;
}

} // namespace sim
