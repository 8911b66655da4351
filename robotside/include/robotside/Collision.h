// The collision stop: the robot's footprint, its commanded velocity and the latest range
// scan give the velocity it may drive at. Pure arithmetic on numbers in the robot's frame
// (x ahead, y to the left, angles anticlockwise); tovrin-guard and tovrin-sim feed it.
//
// The commanded velocity (vx, vy, va) held constant moves the robot along a straight line
// (va = 0) or an arc about its centre of rotation (a turn in place is an arc of radius 0).
// Seen from the robot, every reading moves the other way round. The first contact is the
// first moment any reading would touch the footprint (the closed rectangle), its path the
// distance that reading travels relative to the robot until then. Three rules, in order:
//
// - A zero always passes.
// - Stop zone: a contact whose path is at most the stop distance: the robot stops (zero).
//   A reading near the robot that the motion does not bring closer (beside a straight
//   drive, behind a robot moving away, outside the circle a turn in place sweeps) is no
//   contact and stops nothing.
// - Approach: a contact sooner than the time bound: the command is scaled down (every
//   component by one factor, so the path stays the same) until the contact is exactly the
//   time bound away. Judged again on every scan, a held command approaches an obstacle
//   with the distance shrinking by the same fraction every moment, until the stop zone.
//
// Source timeout: without a scan for the scan timeout, or once the source is lost, motion
// is refused (the robot is to stop) until the next scan.
#ifndef TOVRIN_ROBOTSIDE_COLLISION_H
#define TOVRIN_ROBOTSIDE_COLLISION_H

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace robotside {

constexpr double kNoContact = std::numeric_limits<double>::infinity();

struct Point2
{
    double x = 0, y = 0;
};

// The robot's outline: a rectangle in its own frame, by the distance from its origin (the
// centre of rotation) to each side. Every side's distance is positive for an outline
// around the origin.
struct Footprint
{
    double front = 0.25, back = 0.25, left = 0.2, right = 0.2;
    bool valid() const;
    // The closed rectangle holds p.
    bool holds(const Point2& p) const;
    // Each side further out by d.
    Footprint grown(double d) const;
};

// A length x width rectangle centred on the origin.
Footprint centredFootprint(double length, double width);
// position2d's geometry: the body's centre (px, py) and heading in the robot's frame, its
// length and width; the footprint is the rectangle around that body. Invalid when a size
// is not positive or a figure is not finite.
Footprint footprintOf(double px, double py, double yaw, double length, double width);

// Where a range sensor sits in the robot's frame.
struct SensorPose
{
    double x = 0, y = 0, yaw = 0;
};

// The readings of one scan as points in the robot's frame, appended to out: reading i at
// firstAngle + i * step in the sensor's frame. A reading that is not a finite number,
// below minRange, or at maxRange or beyond (nothing hit) gives no point.
void appendScanPoints(const double* ranges, size_t count, double firstAngle, double step,
                      const SensorPose& sensor, double minRange, double maxRange,
                      std::vector<Point2>& out);

struct Twist
{
    double vx = 0, vy = 0, va = 0; // m/s, m/s, rad/s
    bool zero() const { return vx == 0 && vy == 0 && va == 0; }
};

struct CollisionLimits
{
    double timeBound = 1.0;    // s: the first contact is never sooner
    double stopDistance = 0.1; // m: a contact this near along the path stops the robot
    double scanTimeout = 0.5;  // s without a scan: motion refused
};

// The first contact of the footprint with one reading under a held velocity.
struct Contact
{
    double time = kNoContact; // s from now; 0: touching, and the motion pushes on
    double path = kNoContact; // m the reading travels relative to the robot until then
};
Contact contactOf(const Footprint& footprint, const Point2& reading, const Twist& velocity);

enum class Ruling
{
    Pass,   // as commanded
    Slowed, // scaled down by the approach rule
    Stop,   // a contact within the stop distance: zero
    NoScan, // no scan within the scan timeout, or the source lost: zero
};
const char* rulingName(Ruling r); // "pass", "slowed", "stop", "no scan"

struct Judgement
{
    Ruling ruling = Ruling::Pass;
    Twist allowed;               // what the robot may drive at
    double scale = 1;            // allowed = command * scale (0 for a stop)
    Contact contact;             // the first contact at the commanded velocity
    double nearest = kNoContact; // the shortest path of any contact, m
};

// The rules over the readings of one scan (points in the robot's frame).
Judgement judge(const CollisionLimits& limits, const Footprint& footprint,
                const std::vector<Point2>& readings, const Twist& command);

// The latest scan of one robot and when it came, judged against its limits and footprint.
// Times are seconds on one steady clock of the caller's choice.
class CollisionModel
{
public:
    CollisionModel(CollisionLimits limits = {}, Footprint footprint = {});

    const CollisionLimits& limits() const { return mLimits; }
    const Footprint& footprint() const { return mFootprint; }
    void setFootprint(const Footprint& f) { mFootprint = f; }

    // A scan came at `now`: its points replace the last scan's.
    void scanned(std::vector<Point2> points, double now);
    // The scan's storage, to be filled and then committed by scanned(now).
    std::vector<Point2>& nextScan() { return mNext; }
    void scanned(double now);
    // The source refused or went: no scan until the next one comes.
    void lost();
    bool haveScan() const { return mHaveScan; }
    double lastScanAt() const { return mLastScan; }
    // The scan is recent enough to drive by.
    bool fresh(double now) const;
    // When the scan in hand stops being fresh.
    double staleAt() const { return mLastScan + mLimits.scanTimeout; }
    const std::vector<Point2>& readings() const { return mPoints; }

    Judgement judge(const Twist& command, double now) const;

private:
    CollisionLimits mLimits;
    Footprint mFootprint;
    std::vector<Point2> mPoints, mNext;
    bool mHaveScan = false;
    double mLastScan = 0;
};

// A distance as the logs write it: whole millimetres, "0.083 m"; "none" when infinite.
std::string metresText(double m);

} // namespace robotside

#endif
