// The camera pictures pixel for pixel: a set of rendered frames (one robot turning and
// driving past the obstacles, up to 16 robots standing and circling, odd sizes with a
// horizon row, robots seen from close by and from above) against checksums of the same
// frames kept in render_reference.txt. Making the renderer faster must not change a pixel.
//
// To remake the file after a deliberate change of the picture, run (from the worktree)
//   TOVRIN_WRITE_RENDER_REFERENCE=tests/simulator/render_reference.txt
//   build/tests/simulator/tst_simulator --gtest_filter='RenderReference*'
// as one command line.
#include "Renderer.h"
#include "simulator/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::kPi;

struct Scene
{
    std::string name;
    std::vector<sim::RobotState> robots;
    int viewer = 0;
    int width = 320, height = 240;
};

sim::RobotState pose(double x, double y, double yaw)
{
    sim::RobotState r;
    r.x = x;
    r.y = y;
    r.yaw = yaw;
    return r;
}

// FNV-1a over the size and the pixels.
uint64_t checksum(int width, int height, const std::vector<uint8_t>& rgb)
{
    uint64_t h = 1469598103934665603ull;
    auto add = [&](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (int v : {width, height})
        for (int k = 0; k < 4; ++k)
            add(uint8_t(unsigned(v) >> (8 * k)));
    for (uint8_t b : rgb)
        add(b);
    return h;
}

std::vector<Scene> scenes()
{
    std::vector<Scene> out;
    auto add = [&](std::string name, std::vector<sim::RobotState> robots, int viewer, int w,
                   int h) {
        out.push_back({std::move(name), std::move(robots), viewer, w, h});
    };

    // One robot turning on the spot at its start, a full turn in uneven steps.
    for (int k = 0; k < 24; ++k) {
        const double yaw = sim::normalizeAngle(k * 0.2711);
        add("turning_" + std::to_string(k), {pose(-1, 0, yaw)}, 0, 320, 240);
    }
    // Along the axes and the diagonals exactly, and just off them.
    for (int k = -4; k <= 4; ++k) {
        add("axis_" + std::to_string(k + 4), {pose(0.3, -0.2, k * kPi / 4)}, 0, 321, 240);
        add("axis_off_" + std::to_string(k + 4), {pose(0.3, -0.2, k * kPi / 4 + 1e-9)}, 0, 320,
            241);
    }
    // Close to each obstacle and to the walls and corners, looking at them.
    const double spots[][3] = {
        {2.2, 1.0, 0},       {3.0, 0.3, kPi / 2},  {2.5, -1.4, -kPi / 2}, {1.6, -2.2, 0.1},
        {-2.0, 2.5, kPi},    {-3.0, 1.5, 1.4},     {-3.2, -1.5, -1.6},    {-2.3, -2.4, 3.0},
        {0.5, 1.9, 1.57},    {4.6, 3.6, 0.785},    {-4.6, -3.6, -2.356},  {4.6, -3.6, -0.785},
        {-4.6, 3.6, 2.356},  {0, 3.6, kPi / 2},    {4.6, 0, 0},           {0.5, 2.2, -1.2},
        {-1.0, 0.0, 0.5236}, {-1.0, 0.0, -0.5236},
    };
    int n = 0;
    for (const auto& s : spots)
        add("spot_" + std::to_string(n++), {pose(s[0], s[1], s[2])}, 0, 320, 240);

    // Sizes: tiny, odd (a horizon row), wide, tall and VGA.
    const int sizes[][2] = {{1, 1},     {2, 2},     {9, 1},     {9, 3},    {64, 47},
                            {319, 239}, {160, 120}, {640, 480}, {400, 61}, {33, 200}};
    for (const auto& s : sizes)
        add("size_" + std::to_string(s[0]) + "x" + std::to_string(s[1]), {pose(-1, 0, 0.3)}, 0,
            s[0], s[1]);

    // 16 robots at their start poses, each the viewer once.
    const sim::World start(sim::kMaxRobots);
    for (int v = 0; v < sim::kMaxRobots; ++v)
        add("start16_" + std::to_string(v), start.robots(), v, 320, 240);
    // The same robots each driving a circle, as in the benchmark, after a few seconds.
    sim::World circling(sim::kMaxRobots);
    for (int i = 0; i < sim::kMaxRobots; ++i) {
        circling.setMotors(i, true);
        circling.setCommand(i, 0.1 + 0.05 * (i % 3), 0.3 - 0.1 * (i % 5));
    }
    for (int t = 1; t <= 3; ++t) {
        circling.advance(2.0 * t);
        for (int v = 0; v < sim::kMaxRobots; v += t)
            add("circling" + std::to_string(t) + "_" + std::to_string(v), circling.robots(), v, 320,
                240);
    }
    // 4 robots at their start poses.
    const sim::World four(4);
    for (int v = 0; v < 4; ++v)
        add("start4_" + std::to_string(v), four.robots(), v, 320, 239);

    // Robots seen from close by: side-on, head-on, corner-on, so close the camera is
    // inside the other's bounding circle, and low enough that the tops show.
    const double near[][3] = {{0.5, 0, kPi / 2}, {0.2, 0, 0},    {0.0, 0.3, 0.7},
                              {-0.5, 0, 0.3},    {-0.6, 0.2, 1}, {0.9, -0.4, 2.5},
                              {3.0, 0, 0},       {-0.62, 0, kPi}};
    n = 0;
    for (const auto& s : near) {
        add("near_" + std::to_string(n), {pose(-1, 0, 0), pose(s[0], s[1], s[2])}, 0, 320, 240);
        add("near_odd_" + std::to_string(n++), {pose(-1, 0, 0), pose(s[0], s[1], s[2])}, 0, 97, 73);
    }

    // Random rooms: 2 to 16 robots at free places (not checked against each other, so
    // some overlap), any heading, any viewer.
    std::mt19937_64 random(21);
    auto uniform = [&](double lo, double hi) {
        return lo + (hi - lo) * double(random() >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int k = 0; k < 40; ++k) {
        const int count = 2 + int(random() % 15);
        std::vector<sim::RobotState> robots;
        while (int(robots.size()) < count) {
            const double x = uniform(-4.7, 4.7), y = uniform(-3.7, 3.7);
            if (sim::World::freeAt(x, y))
                robots.push_back(pose(x, y, uniform(-kPi, kPi)));
        }
        const int viewer = int(random() % unsigned(count));
        const bool odd = k % 4 == 3;
        add("random_" + std::to_string(k), robots, viewer, odd ? 161 : 320, odd ? 121 : 240);
    }
    return out;
}

std::string referencePath()
{
    return TOVRIN_RENDER_REFERENCE;
}

std::map<std::string, std::string> readReference()
{
    std::map<std::string, std::string> out;
    std::ifstream in(referencePath());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, sum;
        if (line.empty() || line[0] == '#' || !(fields >> name >> sum))
            continue;
        out[name] = sum;
    }
    return out;
}

std::string hex(uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

TEST(RenderReference, framesMatchTheReferencePixelForPixel)
{
    const std::vector<Scene> all = scenes();
    std::vector<uint8_t> rgb;
    if (const char* write = std::getenv("TOVRIN_WRITE_RENDER_REFERENCE")) {
        std::ofstream out(write);
        out << "# Checksums (FNV-1a 64 of the size and the RGB bytes) of the frames of\n"
               "# tst_render_reference.cpp; remade as its comment says.\n";
        for (const Scene& s : all) {
            sim::renderView(s.robots, s.viewer, s.width, s.height, rgb);
            out << s.name << ' ' << hex(checksum(s.width, s.height, rgb)) << '\n';
        }
        ASSERT_TRUE(out.good()) << "cannot write " << write;
        GTEST_SKIP() << "wrote " << all.size() << " checksums to " << write;
    }
    const std::map<std::string, std::string> reference = readReference();
    ASSERT_EQ(reference.size(), all.size())
        << "the checksums in " << referencePath() << " do not match the scenes of this test";
    for (const Scene& s : all) {
        sim::renderView(s.robots, s.viewer, s.width, s.height, rgb);
        ASSERT_EQ(rgb.size(), size_t(s.width) * size_t(s.height) * 3) << s.name;
        const auto it = reference.find(s.name);
        ASSERT_NE(it, reference.end()) << "no checksum for " << s.name;
        EXPECT_EQ(hex(checksum(s.width, s.height, rgb)), it->second)
            << "frame " << s.name << " differs from the reference";
    }
}

// Rendering into a buffer that held another picture (of another size, or garbage) gives
// the same frame as rendering into a fresh one: nothing of the old picture shows.
TEST(RenderReference, reusedBufferGivesTheSameFrame)
{
    const std::vector<Scene> all = scenes();
    std::vector<uint8_t> reused, fresh;
    for (const Scene& s : all) {
        std::fill(reused.begin(), reused.end(), uint8_t(0x5a));
        sim::renderView(s.robots, s.viewer, s.width, s.height, reused);
        fresh.clear();
        sim::renderView(s.robots, s.viewer, s.width, s.height, fresh);
        ASSERT_EQ(reused, fresh) << s.name;
    }
}
