#include "robotside/Collision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace robotside {

namespace {

constexpr double kTwoPi = 6.28318530717958647692;
// A turn rate below this is a straight line: the centre of rotation is kilometres away.
constexpr double kStraight = 1e-9;

bool finite(double v)
{
    return std::isfinite(v);
}

// Touching (the reading in the closed rectangle): whether the reading's motion relative
// to the robot, u, leaves through the nearest side. Sliding along it does not.
bool leaves(const Footprint& f, const Point2& p, double ux, double uy)
{
    const double toSide[4] = {f.front - p.x, p.x + f.back, f.left - p.y, p.y + f.right};
    const double outward[4] = {ux, -ux, uy, -uy};
    const double nearest = *std::min_element(toSide, toSide + 4);
    // Every side at the nearest distance (a corner has two) must be left.
    bool out = true;
    for (int i = 0; i < 4; ++i)
        if (toSide[i] == nearest)
            out = out && outward[i] > 0;
    return out;
}

Contact straightContact(const Footprint& f, const Point2& p, double ux, double uy)
{
    // The reading moves along p + u t: the time it spends inside each slab of the
    // rectangle, and where those intervals overlap first.
    double enter = 0, exit = kNoContact;
    const double pos[2] = {p.x, p.y};
    const double u[2] = {ux, uy};
    const double lo[2] = {-f.back, -f.right}, hi[2] = {f.front, f.left};
    for (int axis = 0; axis < 2; ++axis) {
        if (u[axis] == 0) {
            if (pos[axis] < lo[axis] || pos[axis] > hi[axis])
                return {};
            continue;
        }
        double a = (lo[axis] - pos[axis]) / u[axis];
        double b = (hi[axis] - pos[axis]) / u[axis];
        if (a > b)
            std::swap(a, b);
        enter = std::max(enter, a);
        exit = std::min(exit, b);
    }
    if (enter > exit)
        return {};
    return {enter, enter * std::hypot(ux, uy)};
}

Contact arcContact(const Footprint& f, const Point2& p, const Twist& v)
{
    // Seen from the robot, a still point turns by -va about the centre of rotation.
    const double cx = -v.vy / v.va, cy = v.vx / v.va;
    const double rx = p.x - cx, ry = p.y - cy;
    const double radius = std::hypot(rx, ry);
    if (radius == 0)
        return {};
    // The circle the reading runs on meets the outline only between the outline's
    // nearest and farthest points from the centre: most readings end here, without trig.
    const double nearX = std::max({-f.back - cx, 0.0, cx - f.front});
    const double nearY = std::max({-f.right - cy, 0.0, cy - f.left});
    const double farX = std::max(std::fabs(f.front - cx), std::fabs(-f.back - cx));
    const double farY = std::max(std::fabs(f.left - cy), std::fabs(-f.right - cy));
    const double r2 = radius * radius;
    if (r2 < nearX * nearX + nearY * nearY || r2 > farX * farX + farY * farY)
        return {};
    const double start = std::atan2(ry, rx);
    const double turn = v.va > 0 ? -1.0 : 1.0; // the sense the reading turns in
    double first = kNoContact;
    // Where the circle meets a side: the side's line at `at` on one axis, its extent on
    // the other.
    auto side = [&](bool vertical, double at, double lo, double hi) {
        const double d = vertical ? at - cx : at - cy;
        if (std::fabs(d) > radius)
            return;
        const double h = std::sqrt(std::max(0.0, radius * radius - d * d));
        for (double along : {h, -h}) {
            const double x = vertical ? d : along;
            const double y = vertical ? along : d;
            const double onSide = vertical ? cy + y : cx + x;
            if (onSide < lo || onSide > hi)
                continue;
            double angle = turn * (std::atan2(y, x) - start);
            angle = std::fmod(angle, kTwoPi);
            if (angle < 0)
                angle += kTwoPi;
            first = std::min(first, angle);
        }
    };
    side(true, f.front, -f.right, f.left);
    side(true, -f.back, -f.right, f.left);
    side(false, f.left, -f.back, f.front);
    side(false, -f.right, -f.back, f.front);
    if (first == kNoContact)
        return {};
    return {first / std::fabs(v.va), first * radius};
}

} // namespace

bool Footprint::valid() const
{
    return finite(front) && finite(back) && finite(left) && finite(right) && front + back > 0 &&
           left + right > 0;
}

bool Footprint::holds(const Point2& p) const
{
    return p.x <= front && p.x >= -back && p.y <= left && p.y >= -right;
}

Footprint Footprint::grown(double d) const
{
    return {front + d, back + d, left + d, right + d};
}

Footprint centredFootprint(double length, double width)
{
    return {length / 2, length / 2, width / 2, width / 2};
}

Footprint footprintOf(double px, double py, double yaw, double length, double width)
{
    if (!(length > 0) || !(width > 0) || !finite(length) || !finite(width) || !finite(px) ||
        !finite(py) || !finite(yaw))
        return {0, 0, 0, 0};
    // The box around the body turned by yaw about its centre.
    const double c = std::fabs(std::cos(yaw)), s = std::fabs(std::sin(yaw));
    const double hx = c * length / 2 + s * width / 2;
    const double hy = s * length / 2 + c * width / 2;
    return {px + hx, hx - px, py + hy, hy - py};
}

void appendScanPoints(const double* ranges, size_t count, double firstAngle, double step,
                      const SensorPose& sensor, double minRange, double maxRange,
                      std::vector<Point2>& out)
{
    if (!finite(firstAngle) || !finite(step) || !finite(sensor.x) || !finite(sensor.y) ||
        !finite(sensor.yaw))
        return;
    for (size_t i = 0; i < count; ++i) {
        const double r = ranges[i];
        if (!finite(r) || r < minRange || r >= maxRange || r < 0)
            continue;
        const double a = sensor.yaw + firstAngle + double(i) * step;
        out.push_back({sensor.x + r * std::cos(a), sensor.y + r * std::sin(a)});
    }
}

Contact contactOf(const Footprint& f, const Point2& p, const Twist& v)
{
    if (v.zero())
        return {};
    // The reading's velocity relative to the robot, now.
    const double ux = -v.vx + v.va * p.y;
    const double uy = -v.vy - v.va * p.x;
    if (f.holds(p))
        return leaves(f, p, ux, uy) ? Contact{} : Contact{0, 0};
    if (std::fabs(v.va) < kStraight)
        return straightContact(f, p, -v.vx, -v.vy);
    return arcContact(f, p, v);
}

const char* rulingName(Ruling r)
{
    switch (r) {
    case Ruling::Pass:
        return "pass";
    case Ruling::Slowed:
        return "slowed";
    case Ruling::Stop:
        return "stop";
    case Ruling::NoScan:
        return "no scan";
    }
    return "?";
}

Judgement judge(const CollisionLimits& limits, const Footprint& footprint,
                const std::vector<Point2>& readings, const Twist& command)
{
    Judgement j;
    j.allowed = command;
    if (command.zero())
        return j;
    auto stop = [&](Ruling why) {
        j.ruling = why;
        j.allowed = {};
        j.scale = 0;
        return j;
    };
    if (!finite(command.vx) || !finite(command.vy) || !finite(command.va))
        return stop(Ruling::Stop);
    for (const Point2& p : readings) {
        const Contact c = contactOf(footprint, p, command);
        if (c.time < j.contact.time)
            j.contact = c;
        j.nearest = std::min(j.nearest, c.path);
    }
    if (j.nearest <= limits.stopDistance)
        return stop(Ruling::Stop);
    if (j.contact.time < limits.timeBound) {
        j.ruling = Ruling::Slowed;
        j.scale = j.contact.time / limits.timeBound;
        j.allowed = {command.vx * j.scale, command.vy * j.scale, command.va * j.scale};
    }
    return j;
}

CollisionModel::CollisionModel(CollisionLimits limits, Footprint footprint)
    : mLimits(limits), mFootprint(footprint)
{
}

void CollisionModel::scanned(std::vector<Point2> points, double now)
{
    mNext = std::move(points);
    scanned(now);
}

void CollisionModel::scanned(double now)
{
    std::swap(mPoints, mNext);
    mNext.clear();
    mHaveScan = true;
    mLastScan = now;
}

void CollisionModel::lost()
{
    mHaveScan = false;
    mPoints.clear();
}

bool CollisionModel::fresh(double now) const
{
    return mHaveScan && now - mLastScan <= mLimits.scanTimeout;
}

Judgement CollisionModel::judge(const Twist& command, double now) const
{
    if (command.zero() || fresh(now))
        return robotside::judge(mLimits, mFootprint, mPoints, command);
    Judgement j;
    j.ruling = Ruling::NoScan;
    j.scale = 0;
    return j;
}

std::string metresText(double m)
{
    if (!finite(m))
        return "none";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f m", m);
    return buf;
}

} // namespace robotside
