// A small obstacle-avoiding Player program on a real libplayerc++, of the kind Player's
// examples are: it reads the robot's ranger and drives ahead while the way is clear,
// slowing and steering away from what comes near, and turns on the spot towards the
// freer side when something is close ahead. The interop tests run it in the example
// room on tovrin-sim and on Player with Stage and check that the robot never touched
// anything.
//
//   interop-avoid HOST PORT SECONDS
//
// On standard output, at the end:
//   sensor PX PY YAW               (the ranger's pose on the robot, from its geometry)
//   rounds N                       (data rounds read)
//   stalls N                       (rounds in which position2d reported a stall)
//   nearest M                      (the smallest reading of the whole run, m)
//   travelled D                    (the length of the path, m, from the odometry)
//   turns N                        (times it turned on the spot)
// A PlayerError ends it with "error FUN: TEXT" and status 1.
#include <libplayerc++/playerc++.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The robot as this program takes it: a circle this wide around its centre (tovrin-sim's
// robot collides as a circle of 0.32 m, Stage's 0.44 m by 0.38 m box fits in it).
constexpr double kRadius = 0.33;
constexpr double kCruise = 0.4;     // m/s
constexpr double kTurnRate = 0.8;   // rad/s on the spot
constexpr double kStopGap = 0.35;   // m of free way ahead below which it turns on the spot
constexpr double kGoGap = 0.6;      // and above which it drives again
constexpr double kSideMargin = 0.1; // m beside its path that must be clear too

struct Point
{
    double x, y; // in the robot's frame: x ahead, y left
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT SECONDS\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = std::strtod(argv[3], nullptr);
    try {
        PlayerCc::PlayerClient robot(argv[1], uint32_t(std::strtoul(argv[2], nullptr, 10)));
        PlayerCc::Position2dProxy base(&robot, 0);
        PlayerCc::RangerProxy ranger(&robot, 0);
        robot.SetDataMode(PLAYER_DATAMODE_PULL);
        ranger.RequestGeom();
        ranger.RequestConfigure();
        const player_pose3d_t sensor = ranger.GetDevicePose();
        std::printf("sensor %.3f %.3f %.3f\n", sensor.px, sensor.py, sensor.pyaw);
        base.SetMotorEnable(true);

        long rounds = 0, stalls = 0, turns = 0;
        double nearest = 1e9, travelled = 0;
        bool turning = false;
        double turnSign = 1;
        bool havePose = false;
        double lastX = 0, lastY = 0;
        std::vector<Point> points;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            robot.Read();
            ++rounds;
            if (base.GetStall())
                ++stalls;
            if (havePose)
                travelled += std::hypot(base.GetXPos() - lastX, base.GetYPos() - lastY);
            lastX = base.GetXPos();
            lastY = base.GetYPos();
            havePose = true;

            const uint32_t n = ranger.GetRangeCount();
            if (n == 0)
                continue;
            // The readings as points around the robot; the beams spread evenly from the
            // first angle to the last.
            const double first = ranger.GetMinAngle(), last = ranger.GetMaxAngle();
            points.clear();
            double leftRoom = 0, rightRoom = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const double r = ranger.GetRange(i);
                nearest = std::min(nearest, r);
                const double b = n > 1 ? first + (last - first) * i / (n - 1) : 0;
                const double a = sensor.pyaw + b;
                points.push_back({sensor.px + r * std::cos(a), sensor.py + r * std::sin(a)});
                (b > 0 ? leftRoom : rightRoom) += r;
            }
            // Free way ahead: the nearest point in the robot's path (as wide as the robot
            // and its margin), counted from the robot's front.
            double gap = 1e9, leftNear = 1e9, rightNear = 1e9;
            for (const Point& p : points) {
                if (p.x > 0 && std::fabs(p.y) < kRadius + kSideMargin)
                    gap = std::min(gap, p.x - kRadius);
                // What is near on either side, ahead of the robot's middle.
                if (p.x > -0.1 && std::hypot(p.x, p.y) < kRadius + 0.5)
                    (p.y > 0 ? leftNear : rightNear) =
                        std::min(p.y > 0 ? leftNear : rightNear, std::hypot(p.x, p.y));
            }
            if (!turning && gap < kStopGap) {
                turning = true;
                ++turns;
                turnSign = leftRoom >= rightRoom ? 1 : -1;
            } else if (turning && gap > kGoGap) {
                turning = false;
            }
            if (turning) {
                base.SetSpeed(0, turnSign * kTurnRate);
                continue;
            }
            const double speed = std::clamp(kCruise * (gap - kStopGap) / 1.0, 0.1, kCruise);
            double turn = 0;
            if (leftNear < rightNear && leftNear < kRadius + 0.5)
                turn = -0.6;
            else if (rightNear < kRadius + 0.5)
                turn = 0.6;
            base.SetSpeed(speed, turn);
        }
        base.SetSpeed(0, 0);
        std::printf("rounds %ld\nstalls %ld\nnearest %.3f\ntravelled %.3f\nturns %ld\n", rounds,
                    stalls, nearest, travelled, turns);
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("error %s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
        return 1;
    }
    return 0;
}
