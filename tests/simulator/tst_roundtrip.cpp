// The simulator driven through the project's Player client layer (or a real
// libplayerc++ when built against one): what a console does, seen at both ends.
#include "SimClient.h"
#include "TempDir.h"
#include "simulator/Server.h"

#include <libplayerc++/playerc++.h>

#include <gtest/gtest.h>

#include <memory>

using namespace simtest;

namespace {

// Counts the recorded messages that match all three header fields. Records of other events are
// skipped, and each match adds 1 because the && chain yields a bool.
int countMessages(const std::vector<sim::Received>& record, uint32_t type, uint32_t interf,
                  uint32_t subtype)
{
    int n = 0;
    for (const sim::Received& r : record)
        n += r.event == sim::Event::Message && r.type == type && r.interf == interf &&
             r.subtype == subtype;
    return n;
}

} // namespace

// One session from connecting to stopping. The steps depend on each other: the pictures are
// compared before the first speed command, and the motors are on before it, since without motor
// power the robot would stay put.
TEST(RoundTrip, consoleSessionDrivesTheRobotAndSavesAFrame)
{
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number
    // comes from server.port() once the server has started.
    sim::Server server(sim::Options{.port = 0});
    server.start();
    const sim::Pose start = server.pose();

    PlayerCc::PlayerClient client("127.0.0.1", server.port());
    PlayerCc::Position2dProxy position(&client, 0);
    position.SetMotorEnable(true);
    PlayerCc::CameraProxy camera(&client, 0);
    EXPECT_EQ(position.GetDriverName(), "tovrin-sim");
    EXPECT_EQ(camera.GetDriverName(), "tovrin-sim");
    // Read without waiting, so SetMotorEnable() must return only after the server has acted on the
    // request.
    EXPECT_TRUE(server.motorsOn());
    // Both subscriptions and the PULL request reached the server.
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        int opens = 0;
        for (const sim::Received& e : r)
            opens += e.event == sim::Event::Message && e.subtype == 3 && e.access == 1;
        // One open request for each of the two proxies.
        return opens == 2;
    }));
    // Index 1 is the second record, so the mode request has to come ahead of both subscriptions.
    EXPECT_EQ(server.received().at(1).mode, 2u) << "the client asked for PULL first";

    // The getters below return what the last Read() brought, not the robot's present state. Each
    // later check therefore needs a Read() of its own.
    client.Read();
    EXPECT_DOUBLE_EQ(position.GetXPos(), start.x);
    EXPECT_DOUBLE_EQ(position.GetYPos(), start.y);
    ASSERT_EQ(camera.GetWidth(), 320u);
    ASSERT_EQ(camera.GetHeight(), 240u);
    // Three bytes a pixel: 320 * 240 * 3 = 230400.
    ASSERT_EQ(camera.GetImageSize(), 320u * 240u * 3u);
    std::vector<uint8_t> image(camera.GetImageSize());
    camera.GetImage(image.data());
    int w = 0, h = 0;
    EXPECT_EQ(image, server.cameraImage(&w, &h)) << "the robot has not moved: the same picture";

    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    // The 4 is the number of digits in the frame number, so the first frame lands in
    // camera0000.ppm.
    camera.SaveFrame(dir + "/camera", 4);
    const std::string ppm = readFile(dir + "/camera0000.ppm");
    const std::string head = "P6\n320 240\n255\n";
    // The header is 15 bytes, so the file must have 15 + 230400 = 230415. This has to be an
    // ASSERT: the memcmp below would read past the end of a shorter file.
    ASSERT_EQ(ppm.size(), head.size() + image.size());
    EXPECT_EQ(ppm.substr(0, head.size()), head);
    EXPECT_EQ(0, std::memcmp(ppm.data() + head.size(), image.data(), image.size()));

    // Forward at yaw 0 increases x, and the state reports the commanded speed.
    position.SetSpeed(0.4, 0);
    // At 0.4 m/s the 0.05 m take about an eighth of a second. Waiting on the server's own pose
    // first means the following Read() cannot fetch a pose from before the move.
    EXPECT_TRUE(eventually([&] { return server.pose().x > start.x + 0.05; }));
    client.Read();
    EXPECT_GT(position.GetXPos(), start.x);
    EXPECT_NEAR(position.GetYPos(), start.y, 1e-9);
    EXPECT_DOUBLE_EQ(position.GetXSpeed(), 0.4);
    // A second buffer, because the first picture is still needed for the comparison.
    std::vector<uint8_t> moved(camera.GetImageSize());
    camera.GetImage(moved.data());
    EXPECT_NE(moved, image) << "the picture changes as the robot drives";

    // A positive turn rate turns counter-clockwise.
    position.SetSpeed(0, 0.8);
    EXPECT_TRUE(eventually([&] { return server.pose().yaw > 0.05; }));
    client.Read();
    EXPECT_GT(position.GetYaw(), 0.0);
    EXPECT_DOUBLE_EQ(position.GetYawSpeed(), 0.8);

    position.SetSpeed(0, 0);
    // The stop has to arrive before the records are counted and the pose is taken. Both speeds are
    // checked because the turn command before it also had px 0, but pa 0.8.
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        return !r.empty() && r.back().type == 2 && r.back().px == 0 && r.back().pa == 0;
    }));
    EXPECT_EQ(countMessages(server.received(), 2, 4, 1), 3) << "three velocity commands";
    // Taken after the stop has arrived, so the next Read() must report this same x.
    const sim::Pose stopped = server.pose();
    client.Read();
    EXPECT_DOUBLE_EQ(position.GetXPos(), stopped.x) << "stopped: the pose holds";
}

// The same path for robot 1 of two, with robot 0 as the control: a server or client that dropped
// the index would move or show the wrong robot.
TEST(RoundTrip, clientDrivesTheSecondRobotAndSeesItsCamera)
{
    sim::Options o;
    o.port = 0;
    o.robots = 2;
    sim::Server server(o);
    server.start();
    const sim::Pose zero = server.pose(0);
    const sim::Pose start = server.pose(1);

    PlayerCc::PlayerClient client("127.0.0.1", server.port());
    PlayerCc::Position2dProxy position(&client, 1);
    PlayerCc::CameraProxy camera(&client, 1);
    EXPECT_EQ(position.GetIndex(), 1u);
    EXPECT_EQ(position.GetDriverName(), "tovrin-sim");
    position.SetMotorEnable(true);
    EXPECT_TRUE(server.motorsOn(1));
    // Motor power belongs to one robot, so switching on robot 1 leaves robot 0 off.
    EXPECT_FALSE(server.motorsOn(0));

    client.Read();
    EXPECT_DOUBLE_EQ(position.GetXPos(), start.x);
    EXPECT_DOUBLE_EQ(position.GetYPos(), start.y);
    EXPECT_DOUBLE_EQ(position.GetYaw(), start.yaw);
    std::vector<uint8_t> image(camera.GetImageSize());
    camera.GetImage(image.data());
    int w = 0, h = 0;
    EXPECT_EQ(image, server.cameraImage(&w, &h, 1)) << "robot 1's own picture";
    // Without this check a server that ignored the index would pass the line above.
    EXPECT_NE(image, server.cameraImage(&w, &h, 0));

    // Robot 1 faces west: forward decreases x.
    position.SetSpeed(0.4, 0);
    EXPECT_TRUE(eventually([&] { return server.pose(1).x < start.x - 0.05; }));
    client.Read();
    EXPECT_LT(position.GetXPos(), start.x);
    EXPECT_DOUBLE_EQ(position.GetXSpeed(), 0.4);
    position.SetSpeed(0, 0);
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        // px alone tells the stop from the earlier command, which had 0.4.
        return !r.empty() && r.back().type == 2 && r.back().index == 1 && r.back().px == 0;
    }));
    const sim::Pose other = server.pose(0);
    // Compared exactly, with no tolerance: robot 0 got no command, so its pose must not change at
    // all.
    EXPECT_EQ(other.x, zero.x) << "robot 0 stays put";
    EXPECT_EQ(other.y, zero.y);
    EXPECT_EQ(other.yaw, zero.yaw);
}

// Two robots have the indices 0 and 1, so 2 is the first one refused. The refusal must reach the
// client as an exception from the proxy's constructor and leave the connection usable.
TEST(RoundTrip, deviceBeyondTheLastRobotIsRefused)
{
    sim::Options o;
    o.port = 0;
    o.robots = 2;
    sim::Server server(o);
    server.start();
    PlayerCc::PlayerClient client("127.0.0.1", server.port());
    EXPECT_THROW(PlayerCc::Position2dProxy(&client, 2), PlayerCc::PlayerError);
    EXPECT_THROW(PlayerCc::CameraProxy(&client, 2), PlayerCc::PlayerError);
    PlayerCc::Position2dProxy last(&client, 1); // the connection is still good
    EXPECT_EQ(last.GetDriverName(), "tovrin-sim");
}

// --- faults as a client sees them -------------------------------------------------------

namespace {

// The steps of a console's connection, in order.
enum Step
{
    // The order matters: the test compares steps with <=, so a new step belongs at its place in
    // the sequence and Done stays last.
    Connect,
    OpenPosition,
    MotorsOn,
    OpenCamera,
    ReadData,
    Done
};

// One row of the fault table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct FaultCase
{
    const char* name;
    sim::Faults faults;
    Step failsBy; // this step throws, or one before it; Done: nothing throws
};

// Builds a Faults with one field changed and the rest at their defaults, so that it can stand
// inside the table's initialiser. The lambdas passed in capture nothing, which lets them convert
// to a function pointer.
sim::Faults fault(void (*set)(sim::Faults&))
{
    sim::Faults f;
    set(f);
    return f;
}

// The step is the latest at which the client may notice. After closeAfterMessages = 2 one client
// may throw at MotorsOn and another at OpenCamera, and both pass.
const FaultCase kFaults[] = {
    {"none", {}, Done},
    {"refuseCamera", fault([](sim::Faults& f) { f.refuseCamera = true; }), OpenCamera},
    {"noBanner", fault([](sim::Faults& f) { f.noBanner = true; }), Connect},
    {"silentAfterBanner", fault([](sim::Faults& f) { f.silentAfterBanner = true; }), OpenPosition},
    {"closeAfterTwo", fault([](sim::Faults& f) { f.closeAfterMessages = 2; }), OpenCamera},
};

class RoundTripFaults : public testing::TestWithParam<FaultCase>
{
};

} // namespace

// Walks through the connection with one fault set and notes how far the client came.
TEST_P(RoundTripFaults, failTheStepTheyAffect)
{
    const FaultCase c = GetParam();
    sim::Options o;
    o.port = 0;
    o.faults = c.faults;
    sim::Server server(o);
    server.start();

    // Set to a step before that step runs, so after a throw it names the step that failed.
    Step reached = Connect;
    std::string error;
    try {
        PlayerCc::PlayerClient client("127.0.0.1", server.port());
        reached = OpenPosition;
        PlayerCc::Position2dProxy position(&client, 0);
        reached = MotorsOn;
        position.SetMotorEnable(true);
        reached = OpenCamera;
        PlayerCc::CameraProxy camera(&client, 0);
        reached = ReadData;
        client.Read();
        reached = Done;
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    if (c.failsBy == Done) {
        EXPECT_EQ(reached, Done) << error;
    } else {
        // For closeAfterTwo the limit is OpenCamera, value 3: stopping at 0 to 3 passes, while
        // ReadData (4) or Done (5) fails. A client that misses the fault ends at Done and fails
        // here.
        EXPECT_LE(reached, c.failsBy) << "it went on to step " << reached;
        // The text is filled in the catch block alone, so this proves that an exception ended the
        // session.
        EXPECT_FALSE(error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, RoundTripFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

TEST(RoundTrip, refusedMotorPowerLeavesTheMotorsOff)
{
    sim::Options o;
    o.port = 0;
    o.faults.refuseMotorPower = true;
    sim::Server server(o);
    server.start();
    PlayerCc::PlayerClient client("127.0.0.1", server.port());
    PlayerCc::Position2dProxy position(&client, 0);
    // libplayerc++ ignores the NACK, this project's layer reports it: either way the
    // request reached the server and the motors stay off.
    try {
        position.SetMotorEnable(true);
    } catch (const PlayerCc::PlayerError&) {
    }
    // Type 3, interface 4, subtype 2 is the motor power request; exactly one means the client did
    // not repeat it after the refusal.
    EXPECT_EQ(countMessages(server.received(), 3, 4, 2), 1);
    EXPECT_FALSE(server.motorsOn());
    // The speed command is still sent, and the reported speed must stay 0.
    position.SetSpeed(0.5, 0);
    client.Read();
    EXPECT_DOUBLE_EQ(position.GetXSpeed(), 0.0) << "no motion without motors";
}
