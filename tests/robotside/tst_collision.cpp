// The collision stop's model on exact geometry: walls ahead, beside and behind, a corridor,
// arcs, turns in place near a wall, another robot, readings inside the footprint; the
// first contact against a brute-force sweep of the footprint; the scan's points; the
// footprint from position2d's geometry; the source timeout; a held command judged again
// on every scan stopping short of a wall.
#include "robotside/Collision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace robotside;

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The footprint of tovrin-sim's and Stage's default robot: 0.5 m long, 0.4 m wide.
const Footprint kBody = centredFootprint(0.5, 0.4);

// Readings every centimetre along a line across x = at (a wall ahead or behind) or along
// y = at (a wall beside), from lo to hi.
std::vector<Point2> wallAcross(double at, double lo, double hi)
{
    std::vector<Point2> out;
    for (int i = 0; lo + i * 0.01 <= hi + 1e-9; ++i)
        out.push_back({at, lo + i * 0.01});
    return out;
}

std::vector<Point2> wallAlong(double at, double lo, double hi)
{
    std::vector<Point2> out;
    for (int i = 0; lo + i * 0.01 <= hi + 1e-9; ++i)
        out.push_back({lo + i * 0.01, at});
    return out;
}

std::vector<Point2> operator+(std::vector<Point2> a, const std::vector<Point2>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Another robot of the same size, its centre at (x, y), as a range finder sees its sides.
std::vector<Point2> robotAt(double x, double y)
{
    return wallAcross(x - 0.25, y - 0.2, y + 0.2) + wallAcross(x + 0.25, y - 0.2, y + 0.2) +
           wallAlong(y - 0.2, x - 0.25, x + 0.25) + wallAlong(y + 0.2, x - 0.25, x + 0.25);
}

struct Case
{
    const char* name;
    std::vector<Point2> readings;
    Twist command;
    Ruling ruling;
    double scale;   // of the allowed velocity
    double nearest; // the shortest path of a contact; infinity: none
};

const double kInf = kNoContact;
// The first contact of a reading 0.3 m ahead with the front side turning in place: the
// circle of radius 0.3 meets x = 0.25 at acos(0.25 / 0.3).
const double kTurnAngle = std::acos(0.25 / 0.3);

const Case kCases[] = {
    // Straight ahead: the front side is 0.25 m ahead of the centre.
    {"wallAheadFar", wallAcross(1.25, -1, 1), {0.5, 0, 0}, Ruling::Pass, 1, 1.0},
    {"wallAheadExactlyAtTheBound", wallAcross(0.75, -1, 1), {0.5, 0, 0}, Ruling::Pass, 1, 0.5},
    {"wallAheadSlows", wallAcross(0.65, -1, 1), {0.5, 0, 0}, Ruling::Slowed, 0.8, 0.4},
    {"wallAheadFasterSlowsMore", wallAcross(1.25, -1, 1), {2.0, 0, 0}, Ruling::Slowed, 0.5, 1.0},
    {"wallAheadInStopZone", wallAcross(0.33, -1, 1), {0.1, 0, 0}, Ruling::Stop, 0, 0.08},
    {"wallAheadJustBeyondStopDistance",
     wallAcross(0.36, -1, 1),
     {0.1, 0, 0},
     Ruling::Pass,
     1,
     0.11},
    {"wallAheadOffToTheSide", wallAcross(0.4, 0.21, 1), {0.5, 0, 0}, Ruling::Pass, 1, kInf},
    {"postJustInsideTheSweptWidth", {{0.6, 0.2}}, {0.5, 0, 0}, Ruling::Slowed, 0.7, 0.35},
    // Behind: the back side is 0.25 m behind the centre.
    {"wallBehindBackingSlows", wallAcross(-0.65, -1, 1), {-0.5, 0, 0}, Ruling::Slowed, 0.8, 0.4},
    {"wallBehindDrivingAway", wallAcross(-0.3, -1, 1), {0.5, 0, 0}, Ruling::Pass, 1, kInf},
    {"backingAwayFromAWallInTheStopZone",
     wallAcross(0.3, -1, 1),
     {-0.3, 0, 0},
     Ruling::Pass,
     1,
     kInf},
    {"backingIntoAWallInTheStopZone", wallAcross(-0.3, -1, 1), {-0.3, 0, 0}, Ruling::Stop, 0, 0.05},
    // Beside, and a corridor 0.6 m wide: the sides are 0.2 m from the centre.
    {"wallBesideDrivingAlong", wallAlong(0.25, -3, 3), {0.5, 0, 0}, Ruling::Pass, 1, kInf},
    {"corridor",
     wallAlong(0.3, -3, 3) + wallAlong(-0.3, -3, 3),
     {0.5, 0, 0},
     Ruling::Pass,
     1,
     kInf},
    {"corridorBacking",
     wallAlong(0.3, -3, 3) + wallAlong(-0.3, -3, 3),
     {-0.5, 0, 0},
     Ruling::Pass,
     1,
     kInf},
    {"corridorWithItsEndFarAhead",
     wallAlong(0.3, -3, 3) + wallAlong(-0.3, -3, 3) + wallAcross(3.25, -0.3, 0.3),
     {0.5, 0, 0},
     Ruling::Pass,
     1,
     3.0},
    {"sidewaysTowardsAWallBeside", wallAlong(0.5, -2, 2), {0, 0.5, 0}, Ruling::Slowed, 0.6, 0.3},
    {"sidewaysIntoAWallBesideInTheStopZone",
     wallAlong(0.28, -2, 2),
     {0, 0.2, 0},
     Ruling::Stop,
     0,
     0.08},
    // Turns in place: the corners sweep a circle of radius 0.32 m.
    {"turnInPlaceFacingAWallClear", wallAcross(0.45, -2, 2), {0, 0, 1.0}, Ruling::Pass, 1, kInf},
    {"turnInPlaceBesideAWallClear", wallAlong(0.35, -2, 2), {0, 0, -1.0}, Ruling::Pass, 1, kInf},
    {"turnInPlaceInACorridorClear",
     wallAlong(0.33, -3, 3) + wallAlong(-0.33, -3, 3),
     {0, 0, 2.0},
     Ruling::Pass,
     1,
     kInf},
    {"turnInPlaceOntoAPostLeft",
     {{0.3, 0}},
     {0, 0, 1.0},
     Ruling::Slowed,
     kTurnAngle,
     0.3 * kTurnAngle},
    {"turnInPlaceOntoAPostRight",
     {{0.3, 0}},
     {0, 0, -1.0},
     Ruling::Slowed,
     kTurnAngle,
     0.3 * kTurnAngle},
    {"turnInPlaceSlowlyOntoAPost", {{0.3, 0}}, {0, 0, 0.5}, Ruling::Pass, 1, 0.3 * kTurnAngle},
    {"turnInPlaceOntoAPostInTheStopZone", {{0.26, 0.1}}, {0, 0, -1.0}, Ruling::Stop, 0, -1},
    // Arcs about a centre of rotation 1 m to the left.
    {"arcLeftAwayFromAWallOnTheRight",
     wallAlong(-0.3, -3, 3),
     {0.5, 0, 0.5},
     Ruling::Pass,
     1,
     kInf},
    {"arcLeftPastAPostBeyondItsReach", {{0, 1 + 1.3}}, {0.5, 0, 0.5}, Ruling::Pass, 1, kInf},
    // Another robot ahead, its back 0.4 m from our front.
    {"robotSeenAhead", robotAt(0.9, 0), {0.5, 0, 0}, Ruling::Slowed, 0.8, 0.4},
    {"robotSeenBesideDrivingPast", robotAt(0.9, 0.45), {0.5, 0, 0}, Ruling::Pass, 1, kInf},
    // Readings inside the footprint: touching.
    {"readingInsideDrivingOn", {{0.2, 0}}, {0.3, 0, 0}, Ruling::Stop, 0, 0},
    {"readingInsideDrivingOff", {{0.2, 0}}, {-0.3, 0, 0}, Ruling::Pass, 1, kInf},
    {"readingOnTheFrontSideDrivingOn", {{0.25, 0}}, {0.3, 0, 0}, Ruling::Stop, 0, 0},
    {"readingOnTheFrontSideSlidingAlong", {{0.25, 0}}, {0, 0.3, 0}, Ruling::Stop, 0, 0},
    // A zero always passes; nothing seen, nothing stops.
    {"zeroAlwaysPasses", {{0.2, 0}}, {0, 0, 0}, Ruling::Pass, 1, kInf},
    {"nothingSeen", {}, {1.0, 0, 1.0}, Ruling::Pass, 1, kInf},
    {"commandNotANumber", {}, {kNaN, 0, 0}, Ruling::Stop, 0, kInf},
};

class CollisionJudge : public testing::TestWithParam<Case>
{
};

TEST_P(CollisionJudge, Rules)
{
    const Case& c = GetParam();
    const CollisionLimits limits; // 1 s, 0.1 m
    const Judgement j = judge(limits, kBody, c.readings, c.command);
    EXPECT_EQ(rulingName(j.ruling), std::string(rulingName(c.ruling)));
    EXPECT_NEAR(j.scale, c.scale, 1e-9);
    if (c.nearest == kInf) {
        EXPECT_EQ(j.nearest, kInf);
    } else if (c.nearest >= 0) {
        EXPECT_NEAR(j.nearest, c.nearest, 1e-9);
    }
    if (j.ruling == Ruling::Stop) {
        EXPECT_TRUE(j.allowed.zero());
    } else {
        EXPECT_DOUBLE_EQ(j.allowed.vx, c.command.vx * c.scale);
        EXPECT_DOUBLE_EQ(j.allowed.vy, c.command.vy * c.scale);
        EXPECT_DOUBLE_EQ(j.allowed.va, c.command.va * c.scale);
    }
    // Slowed, the first contact is exactly the time bound away.
    if (j.ruling == Ruling::Slowed) {
        double first = kNoContact;
        for (const Point2& p : c.readings)
            first = std::min(first, contactOf(kBody, p, j.allowed).time);
        EXPECT_NEAR(first, limits.timeBound, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Geometry, CollisionJudge, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// --- the first contact against a brute-force sweep ------------------------------------

// The first time on a grid of dt at which the footprint, driven at v from the origin,
// holds p: the robot's pose in closed form, the reading taken into its frame.
double sweptContact(const Footprint& f, const Point2& p, const Twist& v, double horizon, double dt)
{
    for (int k = 0; k * dt <= horizon; ++k) {
        const double t = k * dt;
        const double th = v.va * t;
        double x = v.vx * t, y = v.vy * t;
        if (v.va != 0) {
            x = (v.vx * std::sin(th) + v.vy * (std::cos(th) - 1)) / v.va;
            y = (v.vx * (1 - std::cos(th)) + v.vy * std::sin(th)) / v.va;
        }
        const double dx = p.x - x, dy = p.y - y;
        const Point2 q{std::cos(th) * dx + std::sin(th) * dy,
                       -std::sin(th) * dx + std::cos(th) * dy};
        if (f.holds(q))
            return t;
    }
    return kNoContact;
}

struct Sweep
{
    const char* name;
    Twist velocity;
};

const Sweep kSweeps[] = {
    {"ahead", {0.5, 0, 0}},       {"back", {-0.4, 0, 0}},          {"arcLeft", {0.5, 0, 0.5}},
    {"arcRight", {0.5, 0, -0.8}}, {"arcBackLeft", {-0.3, 0, 0.6}}, {"tightArc", {0.1, 0, 1.5}},
    {"turnLeft", {0, 0, 1.0}},    {"turnRight", {0, 0, -1.2}},     {"holonomic", {0.3, 0.2, 0.4}},
    {"sideways", {0, -0.4, 0}},
};

class CollisionSweep : public testing::TestWithParam<Sweep>
{
};

TEST_P(CollisionSweep, FirstContactAsTheFootprintSweeps)
{
    const Twist v = GetParam().velocity;
    // An offset footprint, so that no symmetry hides a sign.
    const Footprint f = footprintOf(-0.05, 0.02, 0, 0.5, 0.4);
    const double dt = 1e-4, horizon = 4.0;
    int contacts = 0;
    for (double x = -1.2; x <= 1.2; x += 0.15) {
        for (double y = -1.1; y <= 1.1; y += 0.13) {
            const Point2 p{x, y};
            if (f.holds(p))
                continue;
            const double want = sweptContact(f, p, v, horizon, dt);
            const Contact got = contactOf(f, p, v);
            SCOPED_TRACE("reading at " + std::to_string(x) + ", " + std::to_string(y));
            if (want == kNoContact) {
                EXPECT_TRUE(got.time > horizon - dt) << got.time;
            } else {
                ++contacts;
                EXPECT_LE(got.time, want + 1e-12);
                EXPECT_GT(got.time, want - dt - 1e-12);
            }
        }
    }
    EXPECT_GT(contacts, 5);
}

INSTANTIATE_TEST_SUITE_P(Motions, CollisionSweep, testing::ValuesIn(kSweeps),
                         [](const testing::TestParamInfo<Sweep>& i) { return i.param.name; });

TEST(CollisionContact, TheArcIntoAWallAheadMeetsItWhereTheSweepDoes)
{
    const std::vector<Point2> wall = wallAcross(1.0, -2, 2);
    const Twist v{0.5, 0, 0.5};
    const Judgement j = judge({}, kBody, wall, v);
    double want = kNoContact;
    for (const Point2& p : wall)
        want = std::min(want, sweptContact(kBody, p, v, 4.0, 1e-4));
    EXPECT_NEAR(j.contact.time, want, 1e-4);
    EXPECT_EQ(j.ruling, Ruling::Pass); // about 1.5 s away
}

// --- the scan's points -----------------------------------------------------------------

TEST(CollisionScan, ReadingsBecomePointsInTheRobotsFrame)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double ranges[] = {1.0, 2.0, 4.0, kNaN, 0.01, inf, -1.0, 3.999};
    std::vector<Point2> out{{9, 9}}; // appended to
    // Half a circle in steps of 90 degrees, from the right; the sensor 0.1 m ahead.
    appendScanPoints(ranges, 3, -kPi / 2, kPi / 2, {0.1, 0, 0}, 0.02, 4.0, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[1].x, 0.1, 1e-12);
    EXPECT_NEAR(out[1].y, -1.0, 1e-12);
    EXPECT_NEAR(out[2].x, 2.1, 1e-12);
    EXPECT_NEAR(out[2].y, 0.0, 1e-12);
    out.clear();
    // Not a number, below the minimum, infinite, negative: none; just under the maximum: one.
    appendScanPoints(ranges + 3, 5, 0, 0.1, {}, 0.02, 4.0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].x, 3.999 * std::cos(0.4), 1e-12);
    out.clear();
    // A sensor turned to look backwards, 0.2 m behind the centre and 0.1 m to the left.
    appendScanPoints(ranges, 1, 0, 0, {-0.2, 0.1, kPi}, 0, 4.0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].x, -1.2, 1e-12);
    EXPECT_NEAR(out[0].y, 0.1, 1e-12);
    out.clear();
    appendScanPoints(ranges, 2, kNaN, 0.1, {}, 0, 4.0, out);
    EXPECT_TRUE(out.empty());
}

// --- the footprint from position2d's geometry ------------------------------------------

struct Outline
{
    const char* name;
    double px, py, yaw, length, width;
    Footprint want;
    bool valid;
};

const Outline kOutlines[] = {
    {"centred", 0, 0, 0, 0.5, 0.4, {0.25, 0.25, 0.2, 0.2}, true},
    // Stage's Pioneer turns about a point ahead of its body's centre.
    {"bodyCentreBehindTheAxle", -0.04, 0, 0, 0.44, 0.38, {0.18, 0.26, 0.19, 0.19}, true},
    {"bodyCentreToTheLeft", 0, 0.05, 0, 0.5, 0.4, {0.25, 0.25, 0.25, 0.15}, true},
    {"bodyTurnedAQuarter", 0, 0, kPi / 2, 0.5, 0.4, {0.2, 0.2, 0.25, 0.25}, true},
    {"noLength", 0, 0, 0, 0, 0.4, {0, 0, 0, 0}, false},
    {"negativeWidth", 0, 0, 0, 0.5, -0.4, {0, 0, 0, 0}, false},
    {"lengthNotANumber", 0, 0, 0, kNaN, 0.4, {0, 0, 0, 0}, false},
};

class CollisionFootprint : public testing::TestWithParam<Outline>
{
};

TEST_P(CollisionFootprint, FromTheGeometry)
{
    const Outline& o = GetParam();
    const Footprint f = footprintOf(o.px, o.py, o.yaw, o.length, o.width);
    EXPECT_EQ(f.valid(), o.valid);
    EXPECT_NEAR(f.front, o.want.front, 1e-12);
    EXPECT_NEAR(f.back, o.want.back, 1e-12);
    EXPECT_NEAR(f.left, o.want.left, 1e-12);
    EXPECT_NEAR(f.right, o.want.right, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Geometry, CollisionFootprint, testing::ValuesIn(kOutlines),
                         [](const testing::TestParamInfo<Outline>& i) { return i.param.name; });

// --- the source timeout ------------------------------------------------------------------

TEST(CollisionModelTest, MotionRefusedWithoutAFreshScan)
{
    CollisionModel m({1.0, 0.1, 0.5}, kBody);
    const Twist ahead{0.3, 0, 0};
    EXPECT_EQ(m.judge(ahead, 0).ruling, Ruling::NoScan);
    EXPECT_TRUE(m.judge(ahead, 0).allowed.zero());
    EXPECT_EQ(m.judge({}, 0).ruling, Ruling::Pass); // a zero always passes
    m.scanned(wallAcross(2.0, -1, 1), 10.0);
    EXPECT_EQ(m.judge(ahead, 10.0).ruling, Ruling::Pass);
    EXPECT_EQ(m.judge(ahead, 10.5).ruling, Ruling::Pass); // exactly the timeout
    EXPECT_EQ(m.judge(ahead, 10.51).ruling, Ruling::NoScan);
    EXPECT_DOUBLE_EQ(m.staleAt(), 10.5);
    // The readings resume: so does the motion.
    m.nextScan() = wallAcross(0.3, -1, 1);
    m.scanned(11.0);
    EXPECT_EQ(m.judge(ahead, 11.0).ruling, Ruling::Stop);
    EXPECT_EQ(m.readings().size(), 201u);
    EXPECT_TRUE(m.nextScan().empty());
    m.lost();
    EXPECT_EQ(m.judge(ahead, 11.0).ruling, Ruling::NoScan);
    EXPECT_EQ(m.judge({0, 0, 0}, 11.0).ruling, Ruling::Pass);
}

// --- a held command, judged again on every scan ---------------------------------------------

struct Approach
{
    const char* name;
    double speed;    // m/s, held
    double interval; // s between scans; the command acts one interval late
    bool slows;      // slowed before the stop (not when speed x bound is the stop distance)
};

const Approach kApproaches[] = {
    {"at0.1", 0.1, 0.1, false}, {"at0.2", 0.2, 0.1, true}, {"at0.3", 0.3, 0.1, true},
    {"at0.5", 0.5, 0.1, true},  {"at1.0", 1.0, 0.1, true}, {"at0.5scansAt5Hz", 0.5, 0.2, true},
};

class CollisionApproach : public testing::TestWithParam<Approach>
{
};

TEST_P(CollisionApproach, AHeldCommandStopsShortOfTheWall)
{
    const Approach& a = GetParam();
    const CollisionLimits limits;
    double gap = 3.0;         // from the front side to the wall
    double driving = a.speed; // what the robot does until the next verdict reaches it
    bool stopped = false;
    bool slowed = false;
    for (int scan = 0; scan < 1000 && !stopped; ++scan) {
        const Judgement j = judge(limits, kBody, wallAcross(0.25 + gap, -1, 1), {a.speed, 0, 0});
        gap -= driving * a.interval; // the verdict reaches the motors one scan late
        ASSERT_GT(gap, 0) << "touched the wall at scan " << scan;
        driving = j.allowed.vx;
        slowed = slowed || j.ruling == Ruling::Slowed;
        stopped = j.ruling == Ruling::Stop;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(slowed, a.slows);
    EXPECT_GE(gap, 0.05);
    EXPECT_LE(gap, limits.stopDistance);
}

INSTANTIATE_TEST_SUITE_P(HeldCommands, CollisionApproach, testing::ValuesIn(kApproaches),
                         [](const testing::TestParamInfo<Approach>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '.')
                                     ch = '_';
                             return n;
                         });

TEST(CollisionText, Metres)
{
    EXPECT_EQ(metresText(0.0834), "0.083 m");
    EXPECT_EQ(metresText(kNoContact), "none");
}

} // namespace
