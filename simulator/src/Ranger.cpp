/*
 * Simulates a planar range sensor on each robot and packs its readings as ranger and laser
 * messages. A scan places the sensor from the robot's pose, gathers the obstacles, walls and other
 * robots within reach once, then casts each beam against that list and the room's sides. The
 * bearings are fixed at construction, so configuration, geometry and scans agree. RangerScans
 * keeps one scan per robot and makes a new one only when the world's step or layout has changed;
 * message bodies are encoded from it on first request and then shared.
 */
#include "simulator/Ranger.h"

#include "Words.h"

#include <algorithm>
#include <cmath>

namespace sim {

using namespace protocol;

// Stops at the first setting out of range and writes the reason to *why, which must not be null
// then; on success *why is left alone. Angles are in radians and only the message turns them into
// degrees.
bool validRangerSettings(const RangerSettings& s, std::string* why)
{
    const auto fail = [why](const std::string& text) {
        *why = text;
        return false;
    };
    // The tests are written as !(inside the range) rather than as outside it, because every
    // comparison with NaN is false: this way a NaN setting is refused.
    if (!(s.fov > 0 && s.fov <= 2 * kPi))
        return fail("ranger field of view " + numberText(s.fov * 180 / kPi) +
                    " is outside 0 (excluded) to 360 degrees");
    if (s.samples < 1 || s.samples > kMaxRangerSamples)
        return fail("ranger samples " + std::to_string(s.samples) + " are outside 1 to " +
                    std::to_string(kMaxRangerSamples));
    if (!(s.maxRange > 0 && s.maxRange <= kMaxRangerRange))
        return fail("ranger maximum range " + numberText(s.maxRange) +
                    " is outside 0 (excluded) to " + numberText(kMaxRangerRange) + " m");
    // Relies on maxRange having passed the check above, so the upper bound is a usable number.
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

// Where the ray from (px, py) first enters the axis-aligned box [lo, hi] at t > 0; limit
// when it does not, or starts inside.
double enterBox(double px, double py, double dx, double dy, double loX, double loY, double hiX,
                double hiY, double limit)
{
    // The ray is inside the box where its intervals on both axes overlap. From (0, 0) along (1,
    // 0), the box [2, 3] x [-1, 1] gives 2 to 3 on x and no bound on y, so the result is 2.
    double tNear = -1e300, tFar = 1e300;
    const double p[2] = {px, py}, d[2] = {dx, dy};
    const double lo[2] = {loX, loY}, hi[2] = {hiX, hiY};
    for (int axis = 0; axis < 2; ++axis) {
        // Parallel to this axis's sides, the ray stays between them or never gets there. Dividing
        // by zero would give infinities, or NaN for a start exactly on a side.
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
    // A tNear of 0 or less means the start is in the box or the box is behind. A farther entry is
    // cut to limit, so the result never exceeds it.
    return tNear > 0 ? std::min(tNear, limit) : limit;
}

// Something besides the room's sides a beam can meet, seen from the sensor: its bounding
// circle (centre relative to the sensor, radius) and what the exact test needs.
struct Target
{
    enum Kind
    {
        Cylinder,
        Box,
        Body,
        Segment
    } kind;
    double cx, cy, radius;
    // box: lo and hi; body: cos, sin and the sensor in its frame; segment: start, direction
    double a = 0, b = 0, c = 0, d = 0;
};

// Every beam of one scan from one place: the targets in reach, found once.
class Beams
{
public:
    // Keeps a reference to room, which must outlive this object, but copies what it needs of the
    // robots. All targets are stored relative to the sensor, so each beam starts at (0, 0).
    Beams(const Room& room, const std::vector<RobotState>& robots, int self, double px, double py,
          double limit)
        : mRoom(room), mPx(px), mPy(py), mLimit(limit)
    {
        const auto add = [&](Target t) {
            // Beyond the maximum range whatever the direction: never met.
            if (std::hypot(t.cx, t.cy) - t.radius < limit)
                mTargets.push_back(t);
        };
        for (const Obstacle& o : room.obstacles) {
            if (o.shape == Obstacle::Cylinder)
                add({Target::Cylinder, o.x - px, o.y - py, o.radius});
            else
                add({Target::Box, o.x - px, o.y - py, std::hypot(o.halfX, o.halfY),
                     o.x - o.halfX - px, o.y - o.halfY - py, o.x + o.halfX - px,
                     o.y + o.halfY - py});
        }
        for (const Wall& w : room.walls)
            add({Target::Segment, (w.x0 + w.x1) / 2 - px, (w.y0 + w.y1) / 2 - py,
                 std::hypot(w.x1 - w.x0, w.y1 - w.y0) / 2, w.x0 - px, w.y0 - py, w.x1 - w.x0,
                 w.y1 - w.y0});
        static const double kBodyRadius = std::hypot(kRobotLength / 2, kRobotWidth / 2);
        for (size_t i = 0; i < robots.size(); ++i) {
            // The robot carrying the sensor is left out, so its own body never blocks a beam, even
            // when the sensor is mounted outside it.
            if (int(i) == self)
                continue;
            const RobotState& r = robots[i];
            const double c = std::cos(r.yaw), s = std::sin(r.yaw);
            // The sensor in the other robot's frame, where its body is the box
            // [-L/2, L/2] x [-W/2, W/2].
            add({Target::Body, r.x - px, r.y - py, kBodyRadius, c, s,
                 c * (px - r.x) + s * (py - r.y), -s * (px - r.x) + c * (py - r.y)});
        }
    }

    // (dx, dy) must have length 1: the circle tests below read the projections as metres. t starts
    // at the limit and only shrinks as nearer things are met, so the order of the targets does not
    // change the result.
    double cast(double dx, double dy) const
    {
        double t = mLimit;
        // The room's sides, from inside.
        if (dx > 0)
            t = std::min(t, (mRoom.halfWidth - mPx) / dx);
        else if (dx < 0)
            t = std::min(t, (-mRoom.halfWidth - mPx) / dx);
        if (dy > 0)
            t = std::min(t, (mRoom.halfDepth - mPy) / dy);
        else if (dy < 0)
            t = std::min(t, (-mRoom.halfDepth - mPy) / dy);
        for (const Target& g : mTargets) {
            // The bounding circle first: behind, beside or beyond what the beam has met.
            const double along = g.cx * dx + g.cy * dy;
            // The circle covers along - radius to along + radius of the beam. One of radius 1
            // centred 5 m ahead covers 4 to 6 and is skipped once something at 4 m or nearer has
            // been met.
            if (along + g.radius <= 0 || along - g.radius >= t)
                continue;
            // The cross product with a unit direction is the signed distance of the centre from
            // the beam's line.
            const double across = g.cx * dy - g.cy * dx;
            if (across * across > g.radius * g.radius)
                continue;
            switch (g.kind) {
            case Target::Cylinder: {
                // |along * d - c| = radius, nearer root; the beam starts outside.
                const double disc = g.radius * g.radius - across * across;
                // The test on across above keeps disc from being negative. With the centre at (5,
                // 0.6), radius 1 and beam (1, 0), along is 5, across -0.6 and disc 0.64, so the
                // hit is at 4.2.
                const double hit = along - std::sqrt(disc);
                if (hit > 0)
                    t = std::min(t, hit);
                break;
            }
            case Target::Box:
                // Passing t as the limit makes a miss, or a farther hit, return the distance
                // already found.
                t = enterBox(0, 0, dx, dy, g.a, g.b, g.c, g.d, t);
                break;
            case Target::Body:
                // The beam is turned into the body's frame to match the stored sensor position. A
                // turn keeps lengths, so the distance compares directly with t.
                t = enterBox(g.c, g.d, g.a * dx + g.b * dy, -g.b * dx + g.a * dy, -kRobotLength / 2,
                             -kRobotWidth / 2, kRobotLength / 2, kRobotWidth / 2, t);
                break;
            case Target::Segment: {
                // Solves hit * beam = start + at * direction, where at runs from 0 to 1 along the
                // wall. A wall starting at (2, -1) with direction (0, 4) and beam (1, 0) gives
                // denom 4, hit 2 and at 0.25.
                const double denom = dx * g.d - dy * g.c;
                if (denom == 0)
                    break; // along the wall: it has no thickness to meet
                const double hit = (g.a * g.d - g.b * g.c) / denom;
                const double at = (g.a * dy - g.b * dx) / denom;
                if (hit > 0 && at >= 0 && at <= 1)
                    t = std::min(t, hit);
                break;
            }
            }
        }
        return t;
    }

private:
    const Room& mRoom;
    double mPx, mPy, mLimit;
    std::vector<Target> mTargets;
};

} // namespace

// Builds the target list for a single beam; for many beams from one place, a shared Beams as in
// scan() avoids repeating that.
double castRay(const Room& room, const std::vector<RobotState>& robots, int self, double px,
               double py, double dx, double dy, double limit)
{
    return Beams(room, robots, self, px, py, limit).cast(dx, dy);
}

Ranger::Ranger(const RangerSettings& settings) : mSettings(settings)
{
    // A world file's settings is checked as it is read; one made otherwise at least scans.
    mSettings.samples = std::clamp(mSettings.samples, 1, kMaxRangerSamples);
    // At least 1 after the clamp, so the front() and back() of the bearings used further down
    // always exist.
    const int n = mSettings.samples;
    mBearing.resize(size_t(n));
    mCos.resize(size_t(n));
    mSin.resize(size_t(n));
    // Five samples over 180 degrees give -90, -45, 0, 45 and 90. A lone sample looks straight
    // ahead, which also avoids dividing by n - 1 = 0.
    for (int i = 0; i < n; ++i) {
        // Symmetric about the axis, so that the middle beam of an odd count is exactly 0.
        const double b = n == 1 ? 0.0 : double(2 * i - (n - 1)) * mSettings.fov / (2.0 * (n - 1));
        mBearing[size_t(i)] = b;
        mCos[size_t(i)] = std::cos(b);
        mSin[size_t(i)] = std::sin(b);
    }
}

double Ranger::resolution() const
{
    return mSettings.samples > 1 ? mSettings.fov / double(mSettings.samples - 1) : 0.0;
}

// ranges must have room for one value per sample, and robot must be a valid index; neither is
// checked. A beam that meets nothing reads maxRange, and minRange takes no part.
void Ranger::scan(const Room& room, const std::vector<RobotState>& robots, int robot,
                  double* ranges) const
{
    const RobotState& r = robots[size_t(robot)];
    const double c = std::cos(r.yaw), s = std::sin(r.yaw);
    // The mounting offset turns with the robot: at a yaw of 90 degrees, an offset of 0.2 m forward
    // moves the sensor 0.2 m along the world's y.
    const double px = r.x + c * mSettings.x - s * mSettings.y;
    const double py = r.y + s * mSettings.x + c * mSettings.y;
    // The sensor's heading on the robot, then each beam's bearing from it.
    const double hc = std::cos(r.yaw + mSettings.yaw), hs = std::sin(r.yaw + mSettings.yaw);
    const Beams beams(room, robots, robot, px, py, mSettings.maxRange);
    for (size_t i = 0; i < mBearing.size(); ++i) {
        // The angle-sum formulas turn the stored bearing by the heading without a cos and sin per
        // beam, and keep the unit length that cast() needs.
        const double dx = hc * mCos[i] - hs * mSin[i];
        const double dy = hs * mCos[i] + hc * mSin[i];
        ranges[i] = beams.cast(dx, dy);
    }
}

RangerGeometry Ranger::geometry() const
{
    RangerGeometry g;
    g.pose = Pose3d{mSettings.x, mSettings.y, mSettings.z, 0, 0, mSettings.yaw};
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
    c.minRange = mSettings.minRange;
    c.maxRange = mSettings.maxRange;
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
    c.maxRange = float(mSettings.maxRange);
    c.rangeRes = 0;
    c.intensity = 0;
    c.scanningFrequency = float(rate);
    return c;
}

// ranges must hold one value per bearing. The angles, resolution and maximum range are the same as
// in laserConfig(), so a client can match the two.
void Ranger::encodeLaserScan(const double* ranges, uint32_t id, std::vector<uint8_t>& out) const
{
    LaserScan s;
    s.minAngle = float(mBearing.front());
    s.maxAngle = float(mBearing.back());
    s.resolution = float(resolution());
    s.maxRange = float(mSettings.maxRange);
    s.ranges.assign(ranges, ranges + mBearing.size());
    s.id = id;
    encode(out, s);
}

// --- the scans ----------------------------------------------------------------------

RangerScans::RangerScans(const RangerSettings& settings, int robots)
    : mRanger(settings), mRobots(size_t(std::max(robots, 0)))
{
}

// Every access to the readings passes through here, so ranger and laser clients see the same scan
// within a step. An index out of range throws from at().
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
    // Goes up only with a new scan, so repeated requests for an unchanged world carry the same id.
    ++s.id;
    ++mScansMade;
    // The bodies of the last scan are made again when asked for.
    if (s.rangerBody && s.rangerBody.use_count() > 1)
        s.rangerBody.reset();
    // Someone else, such as a send queue, still holds this body. It is let go rather than cleared,
    // which would change bytes not yet sent.
    if (s.laserBody && s.laserBody.use_count() > 1)
        s.laserBody.reset();
    if (s.rangerBody)
        s.rangerBody->clear();
    // Held by nobody else, the buffer keeps its memory for the next encoding; being empty marks it
    // as not yet encoded.
    if (s.laserBody)
        s.laserBody->clear();
    return s;
}

void RangerScans::renew(std::shared_ptr<std::vector<uint8_t>>& body)
{
    if (!body)
        body = std::make_shared<std::vector<uint8_t>>();
}

// The reference is into the kept scan, whose values are overwritten when a later call makes a new
// one.
const std::vector<double>& RangerScans::ranges(const World& world, int robot)
{
    return current(world, robot).ranges;
}

std::shared_ptr<const std::vector<uint8_t>> RangerScans::rangerBody(const World& world, int robot)
{
    Scan& s = current(world, robot);
    renew(s.rangerBody);
    // Encoded once per scan; later callers share the same bytes.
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

// When the last subscriber leaves, power comes back on, so a client that switched the sensor off
// does not leave it off for the next. A close with the count already at 0 changes nothing.
void RangerScans::closed(int robot)
{
    Scan& s = mRobots.at(size_t(robot));
    if (s.subscribers > 0 && --s.subscribers == 0)
        s.powered = true;
}

} // namespace sim
