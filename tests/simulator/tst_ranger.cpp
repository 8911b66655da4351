// The robots' range finder: exact ranges in known rooms, the scans a simulation makes
// and shares, and ranger:i and laser:i through the server from a raw socket, good
// requests and bad.
#include "SimClient.h"
#include "TempDir.h"
#include "simulator/Ranger.h"
#include "simulator/Server.h"
#include "simulator/Session.h"
#include "simulator/Simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace protocol;
using namespace simtest;

namespace {

using sim::kPi;

// Takes an angle in degrees and returns it in radians: degrees(90) is a quarter turn, kPi / 2.
double degrees(double d)
{
    return d * kPi / 180;
}

// A room w by d metres with nothing in it.
sim::Room bare(double w = 10, double d = 8)
{
    // The room is centred on the origin and stored by its half sizes. The default of 10 by 8 m
    // puts the east and west walls at x = 5 and -5 and the side walls at y = 4 and -4, which the
    // expected ranges below are worked out from.
    sim::Room r;
    r.halfWidth = w / 2;
    r.halfDepth = d / 2;
    return r;
}

// The height is a parameter to show that it does not matter to the reading: a cylinder 0.02 m high
// reads the same 1.3 m as one of 1 m.
sim::Obstacle cylinder(double x, double y, double radius, double height = 1)
{
    sim::Obstacle o;
    o.shape = sim::Obstacle::Cylinder;
    o.x = x;
    o.y = y;
    o.radius = radius;
    o.height = height;
    return o;
}

// Leaves the shape at its default, which therefore has to be the box. The sizes are half extents:
// box(2, 0, 0.3, 1) has its near face at x = 1.7.
sim::Obstacle box(double x, double y, double halfX, double halfY)
{
    sim::Obstacle o;
    o.x = x;
    o.y = y;
    o.halfX = halfX;
    o.halfY = halfY;
    o.height = 1;
    return o;
}

// Works on its own copy of the room, so bare() can be passed in and the result used directly in a
// table row.
sim::Room with(sim::Room r, std::vector<sim::Obstacle> obstacles, std::vector<sim::Wall> walls = {})
{
    r.obstacles = std::move(obstacles);
    r.walls = std::move(walls);
    return r;
}

sim::Wall wall(double x0, double y0, double x1, double y1)
{
    sim::Wall w;
    w.x0 = x0;
    w.y0 = y0;
    w.x1 = x1;
    w.y1 = y1;
    return w;
}

// Starts from the default settings and applies one change, so a row names just what differs and
// follows the defaults in the rest.
sim::RangerSettings settings(std::function<void(sim::RangerSettings&)> change)
{
    sim::RangerSettings s;
    change(s);
    return s;
}

// One reading in a known room: robot 0 (the scanning one) and the others at their
// poses, the beam by its index, the distance it must read.
struct RangeCase
{
    const char* name;
    sim::Room room;
    std::vector<sim::StartPose> robots;
    sim::RangerSettings ranger;
    int beam;
    double range;
};

// Needs no server and holds no state: a row's world and range finder are built in the test body.
class RangerReadings : public testing::TestWithParam<RangeCase>
{
};

// The default sensor sits 0.2 m ahead of the robot's centre: a robot at x = 3.8 facing
// east in the 10 m room has its sensor 1 m from the east wall.
const sim::RangerSettings kDefault;
const sim::StartPose kOneMetreFromTheEastWall{3.8, 0, 0};
// Beam 90 of 181 looks straight ahead; beam 90 + k is k degrees to the left.
constexpr int kAhead = 90;

// Expected values are measured from the sensor, 0.2 m ahead of the centre. A wall 1 m ahead reads
// 1 / cos(k) at k degrees. A cylinder of radius 0.5 with its centre 0.3 off the beam has a half
// chord of 0.4, so 2 - 0.4 - 0.2 = 1.4. The slanted wall crosses y = 0 at x = 2.2, giving 2.0. A
// robot at y = 0.55 reaches down to 0.35 and misses the beam, which runs on to the east wall: 5 -
// 0.2 = 4.8. With nothing in range a beam reads maxRange.
const RangeCase kRanges[] = {
    {"wallAheadAtOneMetre", bare(), {kOneMetreFromTheEastWall}, kDefault, kAhead, 1.0},
    {"wallOneDegreeLeft",
     bare(),
     {kOneMetreFromTheEastWall},
     kDefault,
     kAhead + 1,
     1 / std::cos(degrees(1))},
    {"wallTenDegreesLeft",
     bare(),
     {kOneMetreFromTheEastWall},
     kDefault,
     kAhead + 10,
     1 / std::cos(degrees(10))},
    {"wallThirtyDegreesRight",
     bare(),
     {kOneMetreFromTheEastWall},
     kDefault,
     kAhead - 30,
     1 / std::cos(degrees(30))},
    {"wallFortyFiveDegreesLeft",
     bare(),
     {kOneMetreFromTheEastWall},
     kDefault,
     kAhead + 45,
     std::sqrt(2.0)},
    {"wallSixtyDegreesRight", bare(), {kOneMetreFromTheEastWall}, kDefault, kAhead - 60, 2.0},
    // Past 76 degrees the side wall, 4 m away, is nearer than the east wall.
    {"sideWallAtTheRightEnd", bare(), {kOneMetreFromTheEastWall}, kDefault, 0, 4.0},
    {"sideWallAtTheLeftEnd", bare(), {kOneMetreFromTheEastWall}, kDefault, 180, 4.0},
    {"wallAheadFacingNorth", bare(), {{0, 2.8, degrees(90)}}, kDefault, kAhead, 1.0},
    {"wallAheadFacingWest", bare(), {{-3.8, 0, degrees(180)}}, kDefault, kAhead, 1.0},
    {"nothingWithinRangeAhead", bare(100, 100), {{0, 0, 0}}, kDefault, kAhead, 8.0},
    {"nothingWithinRangeRight", bare(100, 100), {{0, 0, 0}}, kDefault, 0, 8.0},
    {"nothingWithinRangeLeft", bare(100, 100), {{0, 0, 0}}, kDefault, 180, 8.0},
    {"wallBeyondAShortRange",
     bare(),
     {{-1, 0, 0}},
     settings([](auto& s) { s.maxRange = 2; }),
     kAhead,
     2.0},
    {"wallWithinAShortRange",
     bare(),
     {kOneMetreFromTheEastWall},
     settings([](auto& s) { s.maxRange = 2; }),
     kAhead,
     1.0},
    // Another robot's body is a 0.5 m by 0.4 m box along its heading.
    {"robotAheadShowsItsBack", bare(), {{0, 0, 0}, {2, 0, 0}}, kDefault, kAhead, 2 - 0.25 - 0.2},
    {"robotAheadFacingUsShowsItsFront",
     bare(),
     {{0, 0, 0}, {2, 0, degrees(180)}},
     kDefault,
     kAhead,
     2 - 0.25 - 0.2},
    {"robotAcrossShowsItsSide",
     bare(),
     {{0, 0, 0}, {2, 0, degrees(90)}},
     kDefault,
     kAhead,
     2 - 0.2 - 0.2},
    {"robotAtFortyFiveDegreesShowsACorner",
     bare(),
     {{0, 0, 0}, {2, 0, degrees(45)}},
     kDefault,
     kAhead,
     2 - 0.2 * std::sqrt(2.0) - 0.2},
    {"robotOnTheLeft", bare(), {{0, 0, 0}, {0.2, 1.5, 0}}, kDefault, 180, 1.5 - 0.2},
    {"robotBesideTheBeamIsNotSeen", bare(), {{0, 0, 0}, {2, 0.55, 0}}, kDefault, kAhead, 4.8},
    {"nearerOfTwoRobots",
     bare(),
     {{0, 0, 0}, {3, 0, 0}, {1.5, 0, 0}},
     kDefault,
     kAhead,
     1.5 - 0.25 - 0.2},
    {"cylinderAhead", with(bare(), {cylinder(2, 0, 0.5)}), {{0, 0, 0}}, kDefault, kAhead, 1.3},
    {"lowCylinderAhead",
     with(bare(), {cylinder(2, 0, 0.5, 0.02)}),
     {{0, 0, 0}},
     kDefault,
     kAhead,
     1.3},
    {"cylinderOffTheBeamsAxis",
     with(bare(), {cylinder(2, 0.3, 0.5)}),
     {{0, 0, 0}},
     kDefault,
     kAhead,
     1.4},
    {"boxAhead", with(bare(), {box(2, 0, 0.3, 1)}), {{0, 0, 0}}, kDefault, kAhead, 1.5},
    {"boxCornerOffAxis",
     with(bare(), {box(2.2, 2, 1, 1)}),
     {{0, 0, 0}},
     kDefault,
     kAhead + 45,
     std::sqrt(2.0)},
    {"boxBesideTheBeam", with(bare(), {box(2, 0.6, 0.3, 0.5)}), {{0, 0, 0}}, kDefault, kAhead, 4.8},
    {"thinWallAhead", with(bare(), {}, {wall(2, -1, 2, 1)}), {{0, 0, 0}}, kDefault, kAhead, 1.8},
    {"thinWallSlanted",
     with(bare(), {}, {wall(1.2, -1, 3.2, 1)}),
     {{0, 0, 0}},
     kDefault,
     kAhead,
     2.0},
    {"pastTheEndOfAThinWall",
     with(bare(), {}, {wall(2, 0.1, 2, 1)}),
     {{0, 0, 0}},
     kDefault,
     kAhead,
     4.8},
    {"obstacleBeforeARobot",
     with(bare(), {box(1, 0, 0.1, 0.1)}),
     {{0, 0, 0}, {2, 0, 0}},
     kDefault,
     kAhead,
     0.7},
    // The sensor where the world file puts it.
    {"sensorFacingLeft",
     bare(),
     {{0, 2, 0}},
     settings([](auto& s) {
         // Takes away the forward offset, so the sensor is at the robot's centre, (0, 2). Turned
         // 90 degrees left it faces the wall at y = 4, 2 m away.
         s.x = 0;
         s.yaw = degrees(90);
     }),
     kAhead,
     2.0},
    {"sensorOffToTheSide",
     bare(),
     {{3.8, 0, 0}},
     settings([](auto& s) { s.y = 0.2; }),
     kAhead,
     1.0},
    {"oneBeamLooksAhead",
     bare(),
     {kOneMetreFromTheEastWall},
     settings([](auto& s) {
         // A single beam has no spread: it sits in the middle of the field of view and looks
         // straight ahead, whatever the fov.
         s.samples = 1;
         s.fov = degrees(10);
     }),
     0,
     1.0},
    {"quarterCircleOfThreeBeams",
     bare(),
     {kOneMetreFromTheEastWall},
     settings([](auto& s) {
         // Three beams over 90 degrees stand at -45, 0 and 45 degrees. Beam 2 meets the wall 1 m
         // ahead at 45 degrees, so it reads the square root of 2.
         s.samples = 3;
         s.fov = degrees(90);
     }),
     2,
     std::sqrt(2.0)},
    {"fullCircleLooksBehind",
     bare(),
     {{0, 0, 0}},
     settings([](auto& s) {
         // With 361 beams over the full circle the steps are one degree and beam 0 points at -180
         // degrees. The sensor is at x = 0.2 and the west wall at x = -5, hence 5.2.
         s.samples = 361;
         s.fov = degrees(360);
     }),
     0,
     5.2},
};

} // namespace

TEST_P(RangerReadings, areTheDistanceToTheFirstSurface)
{
    const RangeCase& c = GetParam();
    const sim::World world(c.room, c.robots);
    const sim::Ranger ranger(c.ranger);
    // scan writes one double per beam into the caller's storage, so the buffer must hold samples()
    // values before the call.
    std::vector<double> ranges(size_t(ranger.samples()));
    // The 0 names the scanning robot, whose own body must not be hit: the sensor is 0.2 m from the
    // centre, inside the body's half length of 0.25, and yet the first row reads 1 m.
    ranger.scan(world.room(), world.robots(), 0, ranges.data());
    EXPECT_NEAR(ranges[size_t(c.beam)], c.range, 1e-12);
    // The row pins down one beam; this holds for the whole scan. Every reading is above zero and
    // at most maxRange, also where a beam meets nothing.
    for (double r : ranges) {
        EXPECT_GT(r, 0.0);
        EXPECT_LE(r, c.ranger.maxRange);
    }
}

INSTANTIATE_TEST_SUITE_P(Ranger, RangerReadings, testing::ValuesIn(kRanges),
                         [](const testing::TestParamInfo<RangeCase>& i) { return i.param.name; });

TEST(RangerBeams, spreadEvenlyAndSymmetricallyOverTheFieldOfView)
{
    const sim::Ranger r{sim::RangerSettings{}};
    ASSERT_EQ(r.samples(), 181);
    // An odd number of beams puts one exactly in the middle. It must be exactly 0.0, as a tiny
    // angle there would make the reading of a wall straight ahead inexact.
    EXPECT_EQ(r.bearing(90), 0.0); // exactly
    EXPECT_DOUBLE_EQ(r.bearing(0), -kPi / 2);
    EXPECT_DOUBLE_EQ(r.bearing(180), kPi / 2);
    EXPECT_DOUBLE_EQ(r.resolution(), kPi / 180);
    for (int i = 0; i < 181; ++i) {
        EXPECT_NEAR(r.bearing(i), degrees(i - 90), 1e-15);
        // Compared without tolerance: opposite beams must be exact negatives of each other, so a
        // scene that is symmetric about the heading gives equal readings left and right.
        EXPECT_EQ(r.bearing(i), -r.bearing(180 - i));
    }
    // An exact wall one metre ahead reads exactly one metre, every time.
    const sim::World w(bare(), {kOneMetreFromTheEastWall});
    std::vector<double> ranges(181);
    r.scan(w.room(), w.robots(), 0, ranges.data());
    EXPECT_EQ(ranges[90], 1.0);
}

TEST(RangerBeams, describeTheDeviceAsPlayerDoes)
{
    const sim::Ranger r{sim::RangerSettings{}};
    const RangerGeometry g = r.geometry();
    // The pose is the sensor's place on the robot, 0.2 m forward and 0.1 m up. The device has a
    // single element, whose pose is zero because it is relative to the device.
    EXPECT_EQ(g.pose, (Pose3d{0.2, 0, 0.1, 0, 0, 0}));
    EXPECT_EQ(g.size, (Box3d{0.05, 0.05, 0.07}));
    ASSERT_EQ(g.elementPoses.size(), 1u);
    EXPECT_EQ(g.elementPoses[0], Pose3d{});
    ASSERT_EQ(g.elementSizes.size(), 1u);
    // The rate is not a property of the range finder: the caller passes it in and it comes back as
    // the frequency. The laser's config below gets 25 to show that it follows its own argument.
    const RangerConfig c = r.config(10);
    EXPECT_DOUBLE_EQ(c.minAngle, -kPi / 2);
    EXPECT_DOUBLE_EQ(c.maxAngle, kPi / 2);
    EXPECT_DOUBLE_EQ(c.angularRes, kPi / 180);
    EXPECT_EQ(c.minRange, 0.0);
    EXPECT_EQ(c.maxRange, 8.0);
    EXPECT_EQ(c.frequency, 10.0);
    const LaserConfig l = r.laserConfig(25);
    // The laser interface carries floats where the ranger carries doubles. The expected values are
    // narrowed in the same way, since the double kPi / 2 would not compare equal to the float.
    EXPECT_EQ(l.minAngle, float(-kPi / 2));
    EXPECT_EQ(l.resolution, float(kPi / 180));
    EXPECT_EQ(l.maxRange, 8.0f);
    EXPECT_EQ(l.intensity, 0u);
    EXPECT_EQ(l.scanningFrequency, 25.0f);
    EXPECT_EQ(r.laserGeometry().pose, g.pose);
}

TEST(RangerBeams, settingsOutsideTheBoundsAreRefused)
{
    std::string why;
    EXPECT_TRUE(sim::validRangerSettings(sim::RangerSettings{}, &why));
    // Each lambda spoils one setting of an otherwise valid set, so a refusal can come from that
    // setting alone. A minRange equal to maxRange is refused too, as is a fov of 7, more than a
    // full turn of about 6.28, and a NaN, which compares false with any limit.
    for (const auto& bad : std::vector<std::function<void(sim::RangerSettings&)>>{
             [](auto& s) { s.samples = 0; },
             [](auto& s) { s.samples = sim::kMaxRangerSamples + 1; }, [](auto& s) { s.fov = 0; },
             [](auto& s) { s.fov = 7; }, [](auto& s) { s.maxRange = 0; },
             [](auto& s) { s.minRange = s.maxRange; }, [](auto& s) { s.x = 0.31; },
             [](auto& s) { s.z = -0.1; }, [](auto& s) { s.yaw = std::nan(""); }}) {
        // Cleared in each pass, so that a reason left by the row before cannot satisfy the check
        // that one was given.
        why.clear();
        EXPECT_FALSE(sim::validRangerSettings(settings(bad), &why));
        EXPECT_FALSE(why.empty());
    }
}

// --- scans: made when asked, once per change of the world, shared ---------------------

TEST(RangerScans, areMadeOnlyWhenAskedAndOncePerChangeOfTheWorld)
{
    sim::Options o;
    o.robots = 2;
    sim::Simulation s(o);
    sim::RangerScans& scans = s.rangers();
    // Robot 0 is set driving so that its ranges change when time advances; the comparison after
    // the second advance depends on it.
    s.world().setMotors(0, true);
    s.world().setCommand(0, 0.5, 0);
    s.world().advance(1.0);
    EXPECT_EQ(scans.scansMade(), 0u) << "nobody asked";

    const auto a = s.rangerBody(0);
    const auto b = s.rangerBody(0);
    const auto laser = s.laserBody(0);
    // The addresses are compared, not the contents: two calls without a change of the world must
    // hand out the same body, not an equal copy.
    EXPECT_EQ(a.get(), b.get()) << "one body for every session";
    EXPECT_EQ(scans.scansMade(), 1u) << "the laser's body comes from the same scan";
    EXPECT_EQ(a->size(), rangerValuesSize(181));
    EXPECT_EQ(laser->size(), laserScanSize(181, 0));

    // Its ranges, as a decoder reads them, are the scan of the world as it stands.
    const RangerValues got = decodeRangerValues(a->data(), a->size());
    std::vector<double> want(181);
    // Scans through the range finder directly and so bypasses the cache. It is not counted: robot
    // 1's first body below brings the count to 2, not 3.
    scans.ranger().scan(s.world().room(), s.world().robots(), 0, want.data());
    EXPECT_EQ(got.values, want);
    const LaserScan l = decodeLaserScan(laser->data(), laser->size());
    ASSERT_EQ(l.ranges.size(), 181u);
    for (size_t i = 0; i < 181; ++i)
        EXPECT_EQ(l.ranges[i], float(want[i]));
    EXPECT_EQ(l.id, 1u);

    // Robot 1's scan is its own.
    s.rangerBody(1);
    EXPECT_EQ(scans.scansMade(), 2u);

    // The world moves on: a new scan, in fresh storage while the old body is held.
    s.world().advance(1.5);
    const auto c = s.rangerBody(0);
    // The addresses can be compared because a is still held, so its storage cannot have been
    // reused for the new body. A session that is still sending the old scan relies on this too.
    EXPECT_NE(c.get(), a.get());
    EXPECT_EQ(scans.scansMade(), 3u);
    EXPECT_NE(decodeRangerValues(c->data(), c->size()).values, got.values) << "it drove closer";
    // The id counts the scans of one robot: it is 2 here although three were made in all, because
    // the one in between was robot 1's. The temporary body lives until the end of the whole
    // expression, long enough for the decoder.
    EXPECT_EQ(decodeLaserScan(s.laserBody(0)->data(), laser->size()).id, 2u);

    // The operator's hand changes the layout: scanned again.
    const uint64_t before = scans.scansMade();
    // A false result means success here. Time does not advance in this step, so the new scan that
    // follows is due to the changed layout alone.
    ASSERT_FALSE(s.placeObstacle(0, 3.0, 1.5));
    s.rangerBody(0);
    EXPECT_EQ(scans.scansMade(), before + 1);
}

namespace {

Bytes openBytes(uint32_t interf, uint32_t index = 0)
{
    return devRequest(interf, index, kAccessOpen);
}

// The chunks a session has queued for the ranger's DATA body.
const std::vector<uint8_t>* rangeBodyIn(const sim::Session& s)
{
    const auto& out = s.output();
    // A header and its body are neighbouring chunks, so the search stops one short of the end to
    // keep out[i + 1] valid.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        const Bytes& head = *out[i].bytes;
        // Just chunks of exactly header size are decoded. A shorter one would let decodeHeader
        // read past its end; a body that happened to have this size would still have to match the
        // interface and the type.
        if (head.size() == kHeaderSize) {
            const Header h = decodeHeader(head.data());
            if (h.interf == kRangerInterface && h.type == kData)
                return out[i + 1].bytes.get();
        }
    }
    // Null means that no range data is queued. A pointer that is returned belongs to the session's
    // output and is good for as long as that chunk stays alive.
    return nullptr;
}

} // namespace

TEST(RangerScans, oneBodyIsSharedByEverySessionOfAStep)
{
    sim::Options o;
    sim::Simulation s(o);
    std::vector<std::unique_ptr<sim::Session>> sessions;
    for (int id = 1; id <= 3; ++id) {
        // The sessions have no socket: feed takes the bytes a client would have sent, and publish
        // leaves its messages in output(), where the test can look at them.
        sessions.push_back(std::make_unique<sim::Session>(s, id, [](const sim::Received&) {}));
        const Bytes open = openBytes(kRangerInterface);
        ASSERT_TRUE(sessions.back()->feed(open.data(), open.size()));
        ASSERT_TRUE(sessions.back()->wantsPush());
        sessions.back()->publish();
    }
    const std::vector<uint8_t>* first = rangeBodyIn(*sessions[0]);
    ASSERT_NE(first, nullptr);
    // The world is not advanced between the three publish calls, so they belong to one step and
    // must queue the very same body. The count of one scan below confirms that none was made and
    // thrown away.
    for (const auto& session : sessions)
        EXPECT_EQ(rangeBodyIn(*session), first);
    EXPECT_EQ(s.rangers().scansMade(), 1u);
}

// --- through the server ---------------------------------------------------------------

namespace {

class RangerDevice : public testing::Test
{
protected:
    void SetUp() override { startServer(sim::Options{}); }

    void startServer(sim::Options o)
    {
        o.port = 0;
        server = std::make_unique<sim::Server>(o);
        server->start();
        port = server->port();
    }

    // Unlike the Protocol fixture's ask, this one lets readReply drop data that comes before the
    // reply, so it can also be used in PUSH mode with devices open.
    Message ask(RawClient& c, const Bytes& request)
    {
        c.send(request);
        return c.readReply();
    }

    // Puts the current port in the robot word, so it has to be called after the last startServer.
    Bytes request(uint32_t interf, uint32_t subtype, const Bytes& body = {}, uint32_t index = 0)
    {
        return clientMessage(interf, index, kRequest, subtype, body, 0, port);
    }

    // The data messages of one PULL round (the ACK and the SYNCH left out).
    std::vector<Message> roundData(RawClient& c)
    {
        std::vector<Message> round = c.dataRound();
        std::vector<Message> data;
        for (const Message& m : round)
            if (m.header.type == kData)
                data.push_back(m);
        return data;
    }

    std::unique_ptr<sim::Server> server;
    uint16_t port = 0;
};

// Returns the encoded body as a value, so a table row can hold requests and expected replies made
// by the same encoders.
template <typename T> Bytes encoded(const T& body)
{
    Bytes out;
    encode(out, body);
    return out;
}

Bytes u32(uint32_t v)
{
    Bytes b(4);
    putU32(b.data(), v);
    return b;
}

struct ReplyCase
{
    const char* name;
    uint32_t interf, index, subtype;
    Bytes body;
    uint32_t type; // of the reply
    Bytes reply;   // its body
};

// Has the default settings, which are also those of the default server, so its answers can stand
// for the server's. It must be defined before kReplies, whose rows call it: objects in one file
// are initialised in the order of their definitions.
const sim::Ranger kRanger{sim::RangerSettings{}};
// The values differ from the defaults on purpose. If a set request took effect, the reply would
// show them and not the configuration in force.
const RangerConfig kOtherConfig{-1, 1, 0.5, 0.1, 4, 0.01, 5};
const LaserConfig kOtherLaserConfig{-1, 1, 0.5f, 4, 0.01f, 1, 5};

// A set request is acknowledged, but its reply carries the configuration that stays in effect, at
// the default rate of 10. Turning intensities off is accepted and turning them on is refused.
// Refusals are NACKs with an empty body and leave the connection open, in contrast to the
// malformed requests in kBad.
const ReplyCase kReplies[] = {
    {"rangerGeometry",
     kRangerInterface,
     0,
     kRangerReqGetGeom,
     {},
     kAck,
     encoded(kRanger.geometry())},
    {"rangerConfig",
     kRangerInterface,
     0,
     kRangerReqGetConfig,
     {},
     kAck,
     encoded(kRanger.config(10))},
    {"rangerSetConfigGivesTheOneInEffect", kRangerInterface, 0, kRangerReqSetConfig,
     encoded(kOtherConfig), kAck, encoded(kRanger.config(10))},
    {"rangerPowerOn", kRangerInterface, 0, kRangerReqPower, u32(1), kAck, {}},
    {"rangerIntensitiesOff", kRangerInterface, 0, kRangerReqIntns, u32(0), kAck, {}},
    {"rangerIntensitiesOnRefused", kRangerInterface, 0, kRangerReqIntns, u32(1), kNack, {}},
    {"rangerUnknownRequest", kRangerInterface, 0, 9, {}, kNack, {}},
    {"rangerBeyondTheRobots", kRangerInterface, 1, kRangerReqGetGeom, {}, kNack, {}},
    {"laserGeometry",
     kLaserInterface,
     0,
     kLaserReqGetGeom,
     {},
     kAck,
     encoded(kRanger.laserGeometry())},
    {"laserConfig",
     kLaserInterface,
     0,
     kLaserReqGetConfig,
     {},
     kAck,
     encoded(kRanger.laserConfig(10))},
    {"laserSetConfigGivesTheOneInEffect", kLaserInterface, 0, kLaserReqSetConfig,
     encoded(kOtherLaserConfig), kAck, encoded(kRanger.laserConfig(10))},
    {"laserPowerOn", kLaserInterface, 0, kLaserReqPower, u32(1), kAck, {}},
    {"laserId", kLaserInterface, 0, kLaserReqGetId, {}, kAck, u32(0)},
    {"laserFilterRefused",
     kLaserInterface,
     0,
     kLaserReqSetFilter,
     encoded(LaserFilter{kLaserFilterMedian, {}}),
     kNack,
     {}},
    {"laserUnknownRequest", kLaserInterface, 0, 12, {}, kNack, {}},
    {"laserBeyondTheRobots", kLaserInterface, 1, kLaserReqGetConfig, {}, kNack, {}},
};

class RangerReplies : public RangerDevice, public testing::WithParamInterface<ReplyCase>
{
};

} // namespace

TEST_P(RangerReplies, answerEveryRequest)
{
    const ReplyCase& r = GetParam();
    RawClient c(port);
    // The client has not opened the device: existing devices answer requests without that.
    const Message m = ask(c, request(r.interf, r.subtype, r.body, r.index));
    EXPECT_EQ(m.header.type, r.type);
    EXPECT_EQ(m.header.interf, r.interf);
    EXPECT_EQ(m.header.index, r.index);
    EXPECT_EQ(m.header.subtype, r.subtype);
    EXPECT_EQ(m.body, r.reply);
}

INSTANTIATE_TEST_SUITE_P(Ranger, RangerReplies, testing::ValuesIn(kReplies),
                         [](const testing::TestParamInfo<ReplyCase>& i) { return i.param.name; });

namespace {

// A request with a known subtype whose body does not fit it, and the exact reason the server must
// record. The text includes the sizes, so a change of wording in the server has to be made here as
// well.
struct BadCase
{
    const char* name;
    uint32_t interf, subtype;
    Bytes body;
    const char* reason;
};

// Sending one interface's configuration to the other shows that the sizes are told apart: seven
// doubles make 56 bytes for the ranger, seven floats 28 for the laser.
const BadCase kBad[] = {
    {"rangerGeometryWithABody", kRangerInterface, kRangerReqGetGeom, u32(0),
     "ranger request subtype 1: geometry request with a body of 4 bytes"},
    {"rangerConfigWithABody", kRangerInterface, kRangerReqGetConfig, u32(0),
     "ranger request subtype 5: configuration request with a body of 4 bytes"},
    {"rangerSetConfigOfTheLaser", kRangerInterface, kRangerReqSetConfig, encoded(LaserConfig{}),
     "ranger request subtype 4: ranger configuration: body of 28 bytes, expected 56"},
    {"rangerSetConfigEmpty",
     kRangerInterface,
     kRangerReqSetConfig,
     {},
     "ranger request subtype 4: ranger configuration: body of 0 bytes, expected 56"},
    {"rangerPowerEmpty",
     kRangerInterface,
     kRangerReqPower,
     {},
     "ranger request subtype 2: power request: body of 0 bytes, expected 4"},
    {"rangerIntensitiesLong", kRangerInterface, kRangerReqIntns, Bytes(8, 0),
     "ranger request subtype 3: power request: body of 8 bytes, expected 4"},
    {"laserGeometryWithABody", kLaserInterface, kLaserReqGetGeom, u32(0),
     "laser request subtype 1: geometry request with a body of 4 bytes"},
    {"laserIdWithABody", kLaserInterface, kLaserReqGetId, u32(0),
     "laser request subtype 5: id request with a body of 4 bytes"},
    {"laserSetConfigOfTheRanger", kLaserInterface, kLaserReqSetConfig, encoded(RangerConfig{}),
     "laser request subtype 2: laser configuration: body of 56 bytes, expected 28"},
    {"laserPowerEmpty",
     kLaserInterface,
     kLaserReqPower,
     {},
     "laser request subtype 4: power request: body of 0 bytes, expected 4"},
    {"laserFilterOverItsCapacity", kLaserInterface, kLaserReqSetFilter,
     [] {
         // Builds a filter body that is consistent in itself: a count of 9, given twice, followed
         // by nine 4-byte values, 36 bytes. Its length is therefore no reason to refuse it, and
         // the capacity of 8 is what it breaks.
         Bytes b = u32(1);
         for (uint32_t v : {9u, 9u})
             for (uint8_t x : u32(v))
                 b.push_back(x);
         b.resize(b.size() + 36, 0);
         return b;
     }(),
     "laser request subtype 6: count 9 exceeds its capacity 8"},
    {"laserFilterTruncated", kLaserInterface, kLaserReqSetFilter, u32(1),
     "laser request subtype 6: body too short for u32 (0 bytes left, 4 needed)"},
};

class RangerBadRequests : public RangerDevice, public testing::WithParamInterface<BadCase>
{
};

} // namespace

TEST_P(RangerBadRequests, closeTheConnectionAndSayWhy)
{
    const BadCase& b = GetParam();
    RawClient c(port);
    // Sent without waiting for a reply, because a malformed request gets none: the server closes
    // the connection.
    c.send(request(b.interf, b.subtype, b.body));
    EXPECT_TRUE(c.waitClosed());
    // The server works on its own while the test runs, so the rejection may reach the record after
    // the client sees the close. waitFor checks the record until it is there or the wait ends.
    EXPECT_TRUE(server->waitFor([&](const std::vector<sim::Received>& rec) {
        for (const sim::Received& r : rec)
            if (r.event == sim::Event::Rejected && r.detail == b.reason)
                return true;
        return false;
    })) << "no rejection \""
        << b.reason << "\"";
    // Nothing of it reached the record as a message.
    for (const sim::Received& r : server->received())
        EXPECT_FALSE(r.event == sim::Event::Message && r.interf == b.interf);
}

INSTANTIATE_TEST_SUITE_P(Ranger, RangerBadRequests, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& i) { return i.param.name; });

TEST_F(RangerDevice, roundCarriesTheScanAsRangerAndAsLaser)
{
    RawClient c(port);
    c.setUp(true, false);
    for (uint32_t interf : {uint32_t(kRangerInterface), uint32_t(kLaserInterface)}) {
        const Message open = ask(c, openBytes(interf));
        ASSERT_EQ(open.header.type, uint32_t(kAck));
        EXPECT_EQ(decodeDeviceRequest(open.body.data(), open.body.size()).driverName, "tovrin-sim");
    }
    const std::vector<Message> data = roundData(c);
    // Position, ranger and laser, in this order. The latter two are opened as separate devices but
    // carry the same scan in two formats.
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].header.interf, uint32_t(kPosition2dInterface));
    const Message& range = data[1];
    EXPECT_EQ(range.header.interf, uint32_t(kRangerInterface));
    EXPECT_EQ(range.header.subtype, uint32_t(kRangerDataRange));
    EXPECT_EQ(range.header.host, 0x0100007fu);
    EXPECT_EQ(range.header.robot, port);
    // Two counts of 4 bytes and 181 doubles: 8 + 1448 = 1456 bytes. The laser's message has 36
    // bytes around 181 floats, 760 in all.
    EXPECT_EQ(range.header.size, 8u + 181u * 8u);
    const Message& scan = data[2];
    EXPECT_EQ(scan.header.interf, uint32_t(kLaserInterface));
    EXPECT_EQ(scan.header.subtype, uint32_t(kLaserDataScan));
    EXPECT_EQ(scan.header.size, 36u + 181u * 4u);

    // The default robot at (-1, 0) facing east in the default room: what it reads is
    // the scan of that world.
    const sim::World world(1);
    std::vector<double> want(181);
    kRanger.scan(world.room(), world.robots(), 0, want.data());
    const RangerValues got = decodeRangerValues(range.body.data(), range.body.size());
    // Exact equality is possible because doubles cross the wire without loss and the server's
    // robot has not moved from its start. The laser's ranges are compared with the values narrowed
    // to float.
    EXPECT_EQ(got.values, want);
    EXPECT_EQ(got.values[0], 4.0) << "the south wall, 4 m to the right";
    EXPECT_EQ(got.values[180], 4.0) << "the north wall, 4 m to the left";
    const LaserScan l = decodeLaserScan(scan.body.data(), scan.body.size());
    EXPECT_EQ(l.minAngle, float(-kPi / 2));
    EXPECT_EQ(l.maxAngle, float(kPi / 2));
    EXPECT_EQ(l.resolution, float(kPi / 180));
    EXPECT_EQ(l.maxRange, 8.0f);
    ASSERT_EQ(l.ranges.size(), 181u);
    for (size_t i = 0; i < 181; ++i)
        EXPECT_EQ(l.ranges[i], float(want[i]));
    EXPECT_TRUE(l.intensity.empty());
    // Stamps of the same round: after the position's, each device's own.
    EXPECT_GT(range.header.timestamp, 0.0);
}

TEST_F(RangerDevice, powerOffStopsTheSensorsDataUntilItIsOnOrNobodyHoldsIt)
{
    RawClient c(port);
    c.setUp(true, false);
    ask(c, openBytes(kRangerInterface));
    ask(c, openBytes(kLaserInterface));
    EXPECT_EQ(roundData(c).size(), 3u);
    // The power is switched off through the laser and back on through the ranger. Both devices
    // must go quiet and return together, as they share one power state for the robot's sensor.
    EXPECT_EQ(ask(c, request(kLaserInterface, kLaserReqPower, u32(0))).header.type, uint32_t(kAck));
    std::vector<Message> data = roundData(c);
    ASSERT_EQ(data.size(), 1u) << "the ranger and the laser are one sensor";
    EXPECT_EQ(data[0].header.interf, uint32_t(kPosition2dInterface));
    EXPECT_EQ(ask(c, request(kRangerInterface, kRangerReqPower, u32(1))).header.type,
              uint32_t(kAck));
    EXPECT_EQ(roundData(c).size(), 3u);

    // Off again, and everybody lets go: the next client finds it on.
    ask(c, request(kRangerInterface, kRangerReqPower, u32(0)));
    // Closing the ranger and then the laser leaves the sensor without a holder, which resets the
    // power to on. The first client stays connected with its position device, so it is the closing
    // of devices that counts, not the end of the connection.
    ask(c, devRequest(kRangerInterface, 0, kAccessClose));
    ask(c, devRequest(kLaserInterface, 0, kAccessClose));
    RawClient d(port);
    d.setUp(false, false);
    ask(d, openBytes(kRangerInterface));
    // Had the power stayed off, this round would hold no data: the second client never asked for
    // power.
    data = roundData(d);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].header.interf, uint32_t(kRangerInterface));
}

TEST_F(RangerDevice, pushSendsOneScanAStepWithThePosition)
{
    RawClient c(port);
    ask(c, openBytes(kPosition2dInterface));
    ask(c, openBytes(kRangerInterface));
    int positions = 0, ranges = 0;
    while (positions < 5) {
        const Message m = c.read();
        // Type 0 marks a read that brought nothing. The ASSERT ends the test there; otherwise the
        // loop would wait for positions that do not come.
        ASSERT_NE(m.header.type, 0u) << "the data stopped";
        if (m.header.type != kData)
            continue;
        if (m.header.interf == kPosition2dInterface)
            ++positions;
        if (m.header.interf == kRangerInterface) {
            ++ranges;
            // Checked as a scan arrives, when its position has just been counted: 1 and 1, then 2
            // and 2. A scan sent ahead of its position would give 1 against 0, and a step without
            // one would show at the next scan as 1 against 2.
            EXPECT_EQ(ranges, positions) << "the scan follows the position, once a step";
        }
    }
}

TEST_F(RangerDevice, anotherRobotIsSeenWhereItStands)
{
    sim::Options o;
    o.robots = 2;
    // Replaces the default server from SetUp with one that has two robots; the placing below and
    // the client use the new one.
    startServer(o);
    // Robot 1 straight ahead of robot 0, 2 m between their centres, turned across.
    ASSERT_TRUE(server->placeRobot(0, 0, -3, 0, "control"));
    ASSERT_TRUE(server->placeRobot(1, 2, -3, kPi / 2, "control"));
    RawClient c(port);
    c.setUp(false, false);
    ask(c, openBytes(kRangerInterface));
    const std::vector<Message> data = roundData(c);
    ASSERT_EQ(data.size(), 1u);
    const RangerValues got = decodeRangerValues(data[0].body.data(), data[0].body.size());
    // Robot 1 stands across the beam, so its half width of 0.2 faces the sensor, which is itself
    // 0.2 m ahead of robot 0's centre: 2 - 0.2 - 0.2 = 1.6. The tolerance allows for rounding in
    // the turn by kPi / 2.
    EXPECT_NEAR(got.values[90], 2 - 0.2 - 0.2, 1e-12);
}

TEST(RangerLog, powerRequestsAreLoggedWithTheirState)
{
    TempDir dir("tovrin-ranger-log");
    sim::Options o;
    o.port = 0;
    o.logPath = dir.path() + "/events.jsonl";
    // Held by pointer so that the test can end the server at a chosen moment, before it reads the
    // log file.
    auto server = std::make_unique<sim::Server>(o);
    server->start();
    {
        // The inner scope disconnects the client before the server goes down. Reading each reply
        // first makes sure that the request was handled by then.
        RawClient c(server->port());
        c.send(
            clientMessage(kLaserInterface, 0, kRequest, kLaserReqPower, u32(0), 0, server->port()));
        c.readReply();
        c.send(clientMessage(kRangerInterface, 0, kRequest, kRangerReqIntns, u32(1), 0,
                             server->port()));
        c.readReply();
    }
    // Destroying the server before the file is read means that no more events are being written
    // while the test looks at it.
    server.reset();
    const std::string log = readFile(dir.path() + "/events.jsonl");
    // The pattern ends at the comma after the state, so the fields that follow are left open. Here
    // a power request to the laser is logged with state 0, for off.
    EXPECT_NE(log.find(R"({"client":1,"event":"message","type":3,"interf":6,"index":0,)"
                       R"("subtype":4,"state":0,)"),
              std::string::npos)
        << log;
    // Intensities cannot be turned on, so this request gets a NACK, but it is well formed and is
    // therefore logged as a message with its state of 1.
    EXPECT_NE(log.find(R"({"client":1,"event":"message","type":3,"interf":62,"index":0,)"
                       R"("subtype":3,"state":1,)"),
              std::string::npos)
        << log;
}

TEST(RangerOption, withoutRangersTheDevicesAreMissing)
{
    sim::Options o;
    o.port = 0;
    // One option removes both devices, because the ranger and the laser are two views of the same
    // sensor.
    o.ranger = false;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    for (uint32_t interf : {uint32_t(kRangerInterface), uint32_t(kLaserInterface)}) {
        c.send(openBytes(interf));
        const Message m = c.readReply();
        EXPECT_EQ(m.header.type, uint32_t(kNack));
        // The NACK to an open request has a body, with access ERROR in it, so a client can tell
        // from either the type or the access that the device is missing.
        EXPECT_EQ(decodeDeviceRequest(m.body.data(), m.body.size()).access, uint32_t(kAccessError));
    }
}
