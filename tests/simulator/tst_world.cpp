// The robot's motion and the camera picture: the world on its own with explicit
// times, and through the server with real commands.
#include "Jpeg.h"
#include "Renderer.h"
#include "SimClient.h"
#include "simulator/Server.h"
#include "simulator/Session.h"
#include "simulator/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

using namespace protocol;
using namespace simtest;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct MotionCase
{
    const char* name;
    bool motors;
    double vx, va, seconds;
    double dx, dy, dyaw; // expected change of the pose
    bool stall;
};

const double kArc = 0.5 / (kPi / 2); // radius of the quarter turn below

const MotionCase kMotionCases[] = {
    {"motorsOffHoldTheRobot", false, 0.5, 1.0, 1.0, 0, 0, 0, false},
    {"forwardIncreasesXAlongYaw", true, 0.5, 0, 1.0, 0.5, 0, 0, false},
    {"backwardDecreasesX", true, -0.2, 0, 1.0, -0.2, 0, 0, false},
    {"positiveTurnRateIsCounterClockwise", true, 0, 1.0, 1.0, 0, 0, 1.0, false},
    {"negativeTurnRateIsClockwise", true, 0, -1.0, 1.0, 0, 0, -1.0, false},
    {"quarterArcToTheLeft", true, 0.5, kPi / 2, 1.0, kArc, kArc, kPi / 2, false},
    {"wallStopsTheRobot", true, 1.0, 0, 10.0, 5.0 - sim::kRobotRadius + 1.0, 0, 0, true},
};

class Motion : public testing::TestWithParam<MotionCase>
{
};

} // namespace

TEST_P(Motion, integratesTheVelocityCommand)
{
    const MotionCase m = GetParam();
    sim::World w;
    const sim::RobotState start = w.robot(0);
    w.setMotors(0, m.motors);
    w.setCommand(0, m.vx, m.va);
    w.advance(m.seconds);
    const sim::RobotState& r = w.robot(0);
    // At the wall the robot stops within one integration step of touching it.
    const double tol = m.stall ? 0.02 : 1e-9;
    EXPECT_NEAR(r.x - start.x, m.dx, tol);
    EXPECT_NEAR(r.y - start.y, m.dy, tol);
    EXPECT_NEAR(sim::normalizeAngle(r.yaw - start.yaw), m.dyaw, 1e-9);
    EXPECT_EQ(r.stalled, m.stall);
}

INSTANTIATE_TEST_SUITE_P(Motion, Motion, testing::ValuesIn(kMotionCases),
                         [](const testing::TestParamInfo<MotionCase>& i) { return i.param.name; });

TEST(MotionState, stalledOrUnpoweredRobotReportsZeroVelocity)
{
    sim::Options o;
    sim::Simulation s(o);
    s.world().setCommand(0, 0.3, 0.2);
    EXPECT_EQ(s.positionState(0).vx, 0.0) << "motors start off";
    s.world().setMotors(0, true);
    EXPECT_EQ(s.positionState(0).vx, 0.3);
    EXPECT_EQ(s.positionState(0).va, 0.2);
    s.world().setCommand(0, 1.0, 0);
    s.world().advance(20.0);
    const Position2dState st = s.positionState(0);
    EXPECT_TRUE(st.stall);
    EXPECT_EQ(st.vx, 0.0);
    s.world().setCommand(0, -0.5, 0);
    s.world().advance(21.0);
    EXPECT_FALSE(s.positionState(0).stall) << "backing away from the wall is free";
}

TEST(MotionState, obstaclesBlockLikeWalls)
{
    const sim::Room& room = sim::room();
    ASSERT_FALSE(room.obstacles.empty());
    for (const sim::Obstacle& o : room.obstacles)
        EXPECT_FALSE(sim::World::freeAt(o.x, o.y));
    EXPECT_TRUE(sim::World::freeAt(-1.0, 0.0)) << "the start pose is free";
    EXPECT_FALSE(sim::World::freeAt(room.halfWidth, 0));
}

TEST(MotionServer, velocityCommandsMoveThePoseTheExpectedWay)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient c(server.port());
    c.setUp(true, false);
    const sim::Pose start = server.pose();
    EXPECT_FALSE(server.motorsOn());

    // With the motors off a command changes nothing.
    c.send(velocityCommand(0.5, 0, 0));
    c.dataRound();
    EXPECT_EQ(server.pose().x, start.x);

    c.send(motorPowerRequest(1));
    c.readReply();
    EXPECT_TRUE(server.motorsOn());
    c.send(velocityCommand(0.5, 0, 0));
    EXPECT_TRUE(eventually([&] { return server.pose().x > start.x + 0.05; }));
    EXPECT_NEAR(server.pose().y, start.y, 1e-9) << "forward at yaw 0 is along x";

    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const Position2dState st = decodePosition2dState(round[1].body.data(), round[1].body.size());
    EXPECT_EQ(st.vx, 0.5);
    EXPECT_GT(st.px, start.x);

    c.send(velocityCommand(0, 0, 1.0));
    const double yaw0 = server.pose().yaw;
    EXPECT_TRUE(eventually([&] { return server.pose().yaw > yaw0 + 0.05; }))
        << "a positive turn rate turns counter-clockwise";
}

TEST(MotionServer, robotStopsWhenItsLastClientLeaves)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    {
        RawClient c(server.port());
        c.setUp(true, false);
        c.send(motorPowerRequest(1));
        c.readReply();
        c.send(velocityCommand(0.2, 0, 0));
        c.dataRound();
    }
    ASSERT_TRUE(server.waitFor([](const std::vector<sim::Received>& r) {
        return !r.empty() && r.back().event == "disconnect";
    }));
    RawClient c(server.port());
    c.setUp(true, false);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.0);
}

// --- camera ---------------------------------------------------------------------------

namespace {

struct WallCase
{
    const char* name;
    double yaw;
    int channel; // the strongest colour channel of that wall, or -1 for red and green
};

const WallCase kWallCases[] = {
    {"eastIsGreen", 0, 1},
    {"northIsRed", kPi / 2, 0},
    {"westIsYellow", kPi, -1},
    {"southIsBlue", -kPi / 2, 2},
};

class CameraWalls : public testing::TestWithParam<WallCase>
{
};

} // namespace

TEST_P(CameraWalls, eachWallHasItsOwnColour)
{
    const WallCase c = GetParam();
    sim::RobotState r;
    r.yaw = c.yaw; // from the middle of the room nothing stands in front of the walls
    std::vector<uint8_t> rgb;
    const int w = 64, h = 48;
    sim::renderView(r, w, h, rgb);
    ASSERT_EQ(rgb.size(), size_t(w * h * 3));
    // Just above the horizon in the middle column: the wall, not the sky or the floor.
    const uint8_t* p = rgb.data() + (size_t(h / 2 - 2) * w + w / 2) * 3;
    if (c.channel < 0) {
        EXPECT_GT(p[0], p[2]);
        EXPECT_GT(p[1], p[2]);
    } else {
        for (int k = 0; k < 3; ++k) {
            if (k != c.channel) {
                EXPECT_GT(p[c.channel], p[k]) << "channel " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, CameraWalls, testing::ValuesIn(kWallCases),
                         [](const testing::TestParamInfo<WallCase>& i) { return i.param.name; });

TEST(Camera, pictureChangesAsTheRobotDrivesAndTurns)
{
    sim::RobotState a;
    a.x = -1;
    sim::RobotState moved = a;
    moved.x += 0.3;
    sim::RobotState turned = a;
    turned.yaw += 0.2;
    std::vector<uint8_t> pa, pm, pt;
    sim::renderView(a, 80, 60, pa);
    sim::renderView(moved, 80, 60, pm);
    sim::renderView(turned, 80, 60, pt);
    EXPECT_NE(pa, pm);
    EXPECT_NE(pa, pt);
    EXPECT_NE(pm, pt);
}

TEST(Camera, rendersAtMostOncePerStep)
{
    sim::Options o;
    sim::Simulation s(o);
    const auto first = s.cameraBody(0);
    EXPECT_EQ(s.cameraBody(0), first) << "same step, same frame";
    s.world().setMotors(0, true);
    s.world().setCommand(0, 0, 1.0);
    s.world().advance(0.5);
    EXPECT_NE(s.cameraBody(0), first) << "the robot turned: a new frame";
}

TEST(Camera, frameIsTheServersPictureAtTheSetSize)
{
    sim::Options o;
    o.port = 0;
    o.cameraWidth = 64;
    o.cameraHeight = 48;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    c.setUp(false, true);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const CameraFrameView f = decodeCameraFrame(round[1].body.data(), round[1].body.size());
    int w = 0, h = 0;
    const std::vector<uint8_t> picture = server.cameraImage(&w, &h);
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.height, 48u);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(std::vector<uint8_t>(f.image, f.image + f.imageCount), picture);
}

namespace {

struct JpegError
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Decodes a JPEG stream; false when libjpeg refuses it.
bool decodeJpeg(const uint8_t* data, size_t size, int* w, int* h, int* components)
{
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = [](j_common_ptr i) {
        std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1);
    };
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, (unsigned long)size);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    *w = int(info.output_width);
    *h = int(info.output_height);
    *components = info.output_components;
    std::vector<uint8_t> row(size_t(*w) * size_t(*components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace

TEST(Camera, jpegFramesDescribeTheDecodedImage)
{
    sim::Options o;
    o.port = 0;
    o.jpeg = true;
    o.cameraWidth = 160;
    o.cameraHeight = 120;
    sim::Server server(o);
    server.start();
    RawClient c(server.port());
    c.setUp(false, true);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const CameraFrameView f = decodeCameraFrame(round[1].body.data(), round[1].body.size());
    EXPECT_EQ(f.compression, uint32_t(kCameraCompressionJpeg));
    EXPECT_EQ(f.width, 160u);
    EXPECT_EQ(f.height, 120u);
    EXPECT_EQ(f.bpp, 24u);
    EXPECT_EQ(f.format, uint32_t(kCameraFormatRgb888));
    ASSERT_GT(f.imageCount, 4u);
    EXPECT_LT(f.imageCount, 160u * 120u * 3u);
    EXPECT_EQ(f.image[0], 0xff);
    EXPECT_EQ(f.image[1], 0xd8);
    int w = 0, h = 0, comps = 0;
    ASSERT_TRUE(decodeJpeg(f.image, f.imageCount, &w, &h, &comps));
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    EXPECT_EQ(comps, 3);
}
