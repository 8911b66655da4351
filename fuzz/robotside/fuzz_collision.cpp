// The collision stop's model on any numbers: a footprint, a commanded velocity, a scan's
// angles and ranges from the input (not-a-number, infinite and huge values included).
// A zero passes as it came, a stop is a zero, a slowed command is the command scaled by
// a factor from 0 to below 1 with its first contact no sooner than it was, a passed one is
// the command itself.
#include "robotside/Collision.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

double take(const uint8_t*& data, size_t& size)
{
    double v = 0;
    if (size >= sizeof v) {
        std::memcpy(&v, data, sizeof v);
        data += sizeof v;
        size -= sizeof v;
    }
    return v;
}

// A side of the footprint: positive and finite.
double side(double v)
{
    return std::isfinite(v) && v != 0 ? std::fmin(std::fabs(v), 100.0) : 0.25;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace robotside;
    Footprint f;
    f.front = side(take(data, size));
    f.back = side(take(data, size));
    f.left = side(take(data, size));
    f.right = side(take(data, size));
    Twist command;
    command.vx = take(data, size);
    command.vy = take(data, size);
    command.va = take(data, size);
    const double firstAngle = take(data, size), step = take(data, size);
    const SensorPose sensor{take(data, size), take(data, size), take(data, size)};
    std::vector<double> ranges;
    while (size >= sizeof(double) && ranges.size() < 4096)
        ranges.push_back(take(data, size));
    std::vector<Point2> points;
    appendScanPoints(ranges.data(), ranges.size(), firstAngle, step, sensor, 0.02, 8.0, points);
    if (points.size() > ranges.size())
        __builtin_trap();
    const CollisionLimits limits;
    const Judgement j = judge(limits, f, points, command);
    switch (j.ruling) {
    case Ruling::Pass:
        if (std::memcmp(&j.allowed, &command, sizeof command) != 0)
            __builtin_trap();
        break;
    case Ruling::Stop:
    case Ruling::NoScan:
        if (!j.allowed.zero() || j.scale != 0)
            __builtin_trap();
        break;
    case Ruling::Slowed:
        if (!(j.scale >= 0 && j.scale < 1) || j.allowed.vx != command.vx * j.scale ||
            j.allowed.vy != command.vy * j.scale || j.allowed.va != command.va * j.scale)
            __builtin_trap();
        break;
    }
    if (command.zero() && j.ruling != Ruling::Pass)
        __builtin_trap();
    return 0;
}
