#include "simulator/Ranger.h"

#include "Words.h"

#include <algorithm>
#include <cmath>

namespace sim {

using namespace protocol;

bool validRangerSpec(const RangerSpec& s, std::string* why)
{
    const auto fail = [why](const std::string& text) {
        *why = text;
        return false;
    };
    if (!(s.fov > 0 && s.fov <= 2 * kPi))
        return fail("ranger field of view " + numberText(s.fov * 180 / kPi) +
                    " is outside 0 (excluded) to 360 degrees");
    if (s.samples < 1 || s.samples > kMaxRangerSamples)
        return fail("ranger samples " + std::to_string(s.samples) + " are outside 1 to " +
                    std::to_string(kMaxRangerSamples));
    if (!(s.maxRange > 0 && s.maxRange <= kMaxRangerRange))
        return fail("ranger maximum range " + numberText(s.maxRange) +
                    " is outside 0 (excluded) to " + numberText(kMaxRangerRange) + " m");
    if (!(s.minRange >= 0 && s.minRange < s.maxRange))
        return fail("ranger minimum range " + numberText(s.minRange) +
                    " is outside 0 to the maximum range (excluded)");
    if (!(std::hypot(s.x, s.y) <= kMaxRangerOffset))
        return fail("ranger at (" + numberText(s.x) + ", " + numberText(s.y) + ") is more than " +
                    numberText(kMaxRangerOffset) + " m from the robot's centre");
    if (!(s.z >= 0 && s.z <= kMaxRangerHeight))
        return fail("ranger height " + numberText(s.z) + " is outside 0 to " +
                    numberText(kMaxRangerHeight) + " m");
    if (!std::isfinite(s.yaw))
        return fail("ranger heading is not a number");
    return true;
}

namespace {

// Where the ray first enters the axis-aligned box [lo, hi] at t > 0; limit when it does
// not, or starts inside.
double enterBox(double px, double py, double dx, double dy, double loX, double loY, double hiX,
                double hiY, double limit)
{
    double tNear = -1e300, tFar = 1e300;
    const double p[2] = {px, py}, d[2] = {dx, dy};
    const double lo[2] = {loX, loY}, hi[2] = {hiX, hiY};
    for (int axis = 0; axis < 2; ++axis) {
        if (d[axis] == 0) {
            if (p[axis] < lo[axis] || p[axis] > hi[axis])
                return limit;
            continue;
        }
        double t1 = (lo[axis] - p[axis]) / d[axis];
        double t2 = (hi[axis] - p[axis]) / d[axis];
        if (t1 > t2)
            std::swap(t1, t2);
        tNear = std::max(tNear, t1);
        tFar = std::min(tFar, t2);
        if (tNear > tFar)
            return limit;
    }
    return tNear > 0 ? std::min(tNear, limit) : limit;
}

double enterCylinder(double px, double py, double dx, double dy, const Obstacle& o, double limit)
{
    const double ox = px - o.x, oy = py - o.y;
    const double b = ox * dx + oy * dy;
    const double c = ox * ox + oy * oy - o.radius * o.radius;
    const double disc = b * b - c;
    if (disc < 0)
        return limit;
    const double t = -b - std::sqrt(disc);
    return t > 0 ? std::min(t, limit) : limit;
}

double crossSegment(double px, double py, double dx, double dy, const Wall& w, double limit)
{
    const double ex = w.x1 - w.x0, ey = w.y1 - w.y0;
    const double denom = dx * ey - dy * ex;
    if (denom == 0)
        return limit; // along the wall: it has no thickness to meet
    const double ax = w.x0 - px, ay = w.y0 - py;
    const double t = (ax * ey - ay * ex) / denom;
    const double s = (ax * dy - ay * dx) / denom;
    return t > 0 && s >= 0 && s <= 1 ? std::min(t, limit) : limit;
}

} // namespace

double castRay(const Room& room, const std::vector<RobotState>& robots, int self, double px,
               double py, double dx, double dy, double limit)
{
    double t = limit;
    // The room's sides, from inside.
    if (dx > 0)
        t = std::min(t, (room.halfWidth - px) / dx);
    else if (dx < 0)
        t = std::min(t, (-room.halfWidth - px) / dx);
    if (dy > 0)
        t = std::min(t, (room.halfDepth - py) / dy);
    else if (dy < 0)
        t = std::min(t, (-room.halfDepth - py) / dy);
    for (const Wall& w : room.walls)
        t = crossSegment(px, py, dx, dy, w, t);
    for (const Obstacle& o : room.obstacles) {
        if (o.shape == Obstacle::Cylinder)
            t = enterCylinder(px, py, dx, dy, o, t);
        else
            t = enterBox(px, py, dx, dy, o.x - o.halfX, o.y - o.halfY, o.x + o.halfX, o.y + o.halfY,
                         t);
    }
    for (size_t i = 0; i < robots.size(); ++i) {
        if (int(i) == self)
            continue;
        // In the other robot's frame its body is the box [-L/2, L/2] x [-W/2, W/2].
        const RobotState& r = robots[i];
        const double c = std::cos(r.yaw), s = std::sin(r.yaw);
        const double ox = c * (px - r.x) + s * (py - r.y);
        const double oy = -s * (px - r.x) + c * (py - r.y);
        const double bx = c * dx + s * dy, by = -s * dx + c * dy;
        t = enterBox(ox, oy, bx, by, -kRobotLength / 2, -kRobotWidth / 2, kRobotLength / 2,
                     kRobotWidth / 2, t);
    }
    return t;
}

Ranger::Ranger(const RangerSpec& spec) : mSpec(spec)
{
    const int n = std::max(mSpec.samples, 1);
    mBearing.resize(size_t(n));
    mCos.resize(size_t(n));
    mSin.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        // Symmetric about the axis, so that the middle beam of an odd count is exactly 0.
        const double b = n == 1 ? 0.0 : double(2 * i - (n - 1)) * mSpec.fov / (2.0 * (n - 1));
        mBearing[size_t(i)] = b;
        mCos[size_t(i)] = std::cos(b);
        mSin[size_t(i)] = std::sin(b);
    }
}

double Ranger::resolution() const
{
    return mSpec.samples > 1 ? mSpec.fov / double(mSpec.samples - 1) : 0.0;
}

void Ranger::scan(const Room& room, const std::vector<RobotState>& robots, int robot,
                  double* ranges) const
{
    const RobotState& r = robots[size_t(robot)];
    const double c = std::cos(r.yaw), s = std::sin(r.yaw);
    const double px = r.x + c * mSpec.x - s * mSpec.y;
    const double py = r.y + s * mSpec.x + c * mSpec.y;
    // The sensor's heading on the robot, then each beam's bearing from it.
    const double hc = std::cos(r.yaw + mSpec.yaw), hs = std::sin(r.yaw + mSpec.yaw);
    for (size_t i = 0; i < mBearing.size(); ++i) {
        const double dx = hc * mCos[i] - hs * mSin[i];
        const double dy = hs * mCos[i] + hc * mSin[i];
        ranges[i] = castRay(room, robots, robot, px, py, dx, dy, mSpec.maxRange);
    }
}

RangerGeometry Ranger::geometry() const
{
    RangerGeometry g;
    g.pose = Pose3d{mSpec.x, mSpec.y, mSpec.z, 0, 0, mSpec.yaw};
    g.size = Box3d{kRangerSide, kRangerSide, kRangerHeightOfDevice};
    g.elementPoses = {Pose3d{}};
    g.elementSizes = {g.size};
    return g;
}

RangerConfig Ranger::config(double rate) const
{
    RangerConfig c;
    c.minAngle = mBearing.front();
    c.maxAngle = mBearing.back();
    c.angularRes = resolution();
    c.minRange = mSpec.minRange;
    c.maxRange = mSpec.maxRange;
    c.rangeRes = 0; // the readings are exact: no resolution to give
    c.frequency = rate;
    return c;
}

LaserGeometry Ranger::laserGeometry() const
{
    const RangerGeometry g = geometry();
    return LaserGeometry{g.pose, g.size};
}

LaserConfig Ranger::laserConfig(double rate) const
{
    LaserConfig c;
    c.minAngle = float(mBearing.front());
    c.maxAngle = float(mBearing.back());
    c.resolution = float(resolution());
    c.maxRange = float(mSpec.maxRange);
    c.rangeRes = 0;
    c.intensity = 0;
    c.scanningFrequency = float(rate);
    return c;
}

void Ranger::encodeLaserScan(const double* ranges, uint32_t id, std::vector<uint8_t>& out) const
{
    LaserScan s;
    s.minAngle = float(mBearing.front());
    s.maxAngle = float(mBearing.back());
    s.resolution = float(resolution());
    s.maxRange = float(mSpec.maxRange);
    s.ranges.assign(ranges, ranges + mBearing.size());
    s.id = id;
    encode(out, s);
}

// --- the scans ----------------------------------------------------------------------

RangerScans::RangerScans(const RangerSpec& spec, int robots)
    : mRanger(spec), mRobots(size_t(std::max(robots, 0)))
{
}

RangerScans::Scan& RangerScans::current(const World& world, int robot)
{
    Scan& s = mRobots.at(size_t(robot));
    if (s.made && s.step == world.step() && s.layout == world.layout())
        return s;
    s.ranges.resize(size_t(mRanger.samples()));
    mRanger.scan(world.room(), world.robots(), robot, s.ranges.data());
    s.made = true;
    s.step = world.step();
    s.layout = world.layout();
    ++s.id;
    ++mScansMade;
    // The bodies of the last scan are made again when asked for.
    if (s.rangerBody && s.rangerBody.use_count() > 1)
        s.rangerBody.reset();
    if (s.laserBody && s.laserBody.use_count() > 1)
        s.laserBody.reset();
    if (s.rangerBody)
        s.rangerBody->clear();
    if (s.laserBody)
        s.laserBody->clear();
    return s;
}

void RangerScans::renew(std::shared_ptr<std::vector<uint8_t>>& body)
{
    if (!body)
        body = std::make_shared<std::vector<uint8_t>>();
}

const std::vector<double>& RangerScans::ranges(const World& world, int robot)
{
    return current(world, robot).ranges;
}

std::shared_ptr<const std::vector<uint8_t>> RangerScans::rangerBody(const World& world, int robot)
{
    Scan& s = current(world, robot);
    renew(s.rangerBody);
    if (s.rangerBody->empty())
        encodeRangerValues(*s.rangerBody, s.ranges.data(), uint32_t(s.ranges.size()));
    return s.rangerBody;
}

std::shared_ptr<const std::vector<uint8_t>> RangerScans::laserBody(const World& world, int robot)
{
    Scan& s = current(world, robot);
    renew(s.laserBody);
    if (s.laserBody->empty())
        mRanger.encodeLaserScan(s.ranges.data(), s.id, *s.laserBody);
    return s.laserBody;
}

size_t RangerScans::bodiesSize() const
{
    const auto n = uint64_t(mRanger.samples());
    return size_t(rangerValuesSize(n) + laserScanSize(n, 0));
}

void RangerScans::opened(int robot)
{
    ++mRobots.at(size_t(robot)).subscribers;
}

void RangerScans::closed(int robot)
{
    Scan& s = mRobots.at(size_t(robot));
    if (s.subscribers > 0 && --s.subscribers == 0)
        s.powered = true;
}

} // namespace sim
