// A Player program of the kind people point at a robot server: it sets and resets the
// odometry, drives to a pose and waits a number of rounds, all in PULL mode, through a
// real libplayerc++. The interop tests run it against Player with Stage and against
// tovrin-sim and compare what it reports.
//
//   interop-odometry HOST PORT
//
// One line per step on standard output:
//   set odometry ack | set odometry refused FUN: TEXT
//   odometry X Y YAW                    (the pose a few rounds after setting it)
//   reset odometry ack | reset odometry refused FUN: TEXT
//   odometry X Y YAW
//   goal reached X Y YAW | goal missed X Y YAW   (the pose when it ends)
//   rounds N SECONDS                    (N Read() calls in a row)
// A PlayerError anywhere else ends it with "error FUN: TEXT" and status 1.
#include <libplayerc++/playerc++.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void printOdometry(const PlayerCc::Position2dProxy& p)
{
    std::printf("odometry %.4f %.4f %.4f\n", p.GetXPos(), p.GetYPos(), p.GetYaw());
}

// Requests that libplayerc++ answers with an exception on a NACK.
template <typename F> void request(const char* what, F f)
{
    try {
        f();
        std::printf("%s ack\n", what);
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("%s refused %s: %s\n", what, e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
    }
}

void readRounds(PlayerCc::PlayerClient& robot, int n)
{
    for (int i = 0; i < n; ++i)
        robot.Read();
}

constexpr double kGoalX = 0.5, kGoalY = 0.3, kGoalYaw = 1.0;
constexpr int kTimedRounds = 20;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        PlayerCc::PlayerClient robot(argv[1], uint32_t(std::strtoul(argv[2], nullptr, 10)));
        PlayerCc::Position2dProxy position(&robot, 0);
        position.SetMotorEnable(true);
        readRounds(robot, 2);

        request("set odometry", [&] { position.SetOdometry(1, 2, 0.5); });
        readRounds(robot, 3);
        printOdometry(position);
        request("reset odometry", [&] { position.ResetOdometry(); });
        readRounds(robot, 3);
        printOdometry(position);

        // The goal is in odometry coordinates, which now start where the robot stands.
        position.GoTo(kGoalX, kGoalY, kGoalYaw);
        bool reached = false;
        for (int i = 0; i < 300 && !reached; ++i) {
            robot.Read();
            reached = std::hypot(position.GetXPos() - kGoalX, position.GetYPos() - kGoalY) < 0.05 &&
                      std::fabs(std::remainder(position.GetYaw() - kGoalYaw, 2 * M_PI)) < 0.1;
        }
        std::printf("goal %s %.4f %.4f %.4f\n", reached ? "reached" : "missed", position.GetXPos(),
                    position.GetYPos(), position.GetYaw());
        position.SetSpeed(0, 0);

        const auto t0 = std::chrono::steady_clock::now();
        readRounds(robot, kTimedRounds);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("rounds %d %.3f\n", kTimedRounds, took);
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("error %s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
        return 1;
    }
    return 0;
}
