// tovrin-guard --collision-stop in front of the real Player server with Stage (the kit),
// over loopback: a robot with a scanning ranger 0.6 m from a wall takes one held forward
// command through the guard, and a watcher straight to Player reads its pose and stall
// flag until it stands.
//   tst_guard_collision_stage wall [RUNS [SPEED]]
//       at 0.1, 0.2, 0.3 and 0.5 m/s (or SPEED alone), RUNS runs each (20) with
//       --collision-stop: the
//       robot halts with its footprint at least 0.05 m from the wall and never stalls
//       against it; one run each without: the robot touches the wall (the test can fail)
//   tst_guard_collision_stage moves
//       no stop where the geometry calls for none: backing away from the wall, turning
//       in place beside it, driving along a corridor
// Stage's world is the test's own (a 0.5 x 0.4 m robot, a 181-beam ranger over a half
// circle). Without the kit it exits with status 77.
#include "ChildProcess.h"
#include "Loopback.h"
#include "StageRig.h"
#include "TempDir.h"
#include "guard/Guard.h"

#include <libplayerc++/playerc++.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

constexpr int kSkip = 77;
constexpr double kWallFace = 1.0; // x of the wall's face towards the robot
constexpr double kFront = 0.25;   // the footprint's front, from the robot's centre
constexpr double kStartGap = 0.6;
constexpr double kMinGap = 0.05;

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    failures += !ok;
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wall across the robot's way, two walls along it 0.6 m apart beyond the start (the
// corridor), and the robot with a ranger on its front.
std::string writeWorld(const std::string& d)
{
    std::ofstream(d + "/wall.world")
        << "resolution 0.01\n"
           "interval_sim 10\n"
           "define scanner ranger\n(\n"
           "  sensor( range [ 0.02 4.0 ] fov 180 samples 181 )\n"
           "  size [ 0.05 0.05 0.05 ]\n)\n"
           "define wall model\n(\n"
           "  color \"gray30\"\n  obstacle_return 1\n  ranger_return 1\n  gui_move 0\n"
           "  boundary 0\n)\n"
           "wall( name \"ahead\" size [ 0.1 3.0 0.8 ] pose [ 1.05 0 0 0 ] )\n"
           "wall( name \"left\" size [ 3.0 0.1 0.8 ] pose [ -2.0 0.35 0 0 ] )\n"
           "wall( name \"right\" size [ 3.0 0.1 0.8 ] pose [ -2.0 -0.35 0 0 ] )\n"
           "define robot position\n(\n"
           "  size [ 0.5 0.4 0.25 ]\n  drive \"diff\"\n  localization \"gps\"\n"
           "  localization_origin [ 0 0 0 0 ]\n  obstacle_return 1\n  ranger_return 1\n"
           "  scanner( pose [ 0.2 0 0 0 ] )\n)\n"
           "robot( name \"r0\" pose [ 0.15 0 0 0 ] )\n";
    std::ofstream(d + "/wall.cfg")
        << "driver\n(\n  name \"stage\"\n  provides [ \"simulation:0\" ]\n"
           "  plugin \"stageplugin\"\n  worldfile \""
        << d
        << "/wall.world\"\n  usegui 0\n)\n"
           "driver\n(\n  name \"stage\"\n"
           "  provides [ \"position2d:0\" \"ranger:0\" ]\n"
           "  model \"r0\"\n)\n";
    return d + "/wall.cfg";
}

// The watcher: straight to Player, the robot's true pose (localization gps) and stall.
struct Watch
{
    explicit Watch(uint16_t port)
        : client("127.0.0.1", port), position(&client, 0), simClient("127.0.0.1", port),
          simulation(&simClient, 0)
    {
    }
    PlayerCc::PlayerClient client;
    PlayerCc::Position2dProxy position;
    // The simulation's requests on a connection of their own: its data is no round of
    // the position's.
    PlayerCc::PlayerClient simClient;
    PlayerCc::SimulationProxy simulation;

    void place(double x, double y, double yaw)
    {
        // Twice: the last run's zero, through the guard, may reach Stage after the first.
        char name[] = "r0";
        for (int k = 0; k < 2; ++k) {
            simulation.SetPose2d(name, x, y, yaw);
            for (int i = 0; i < 10; ++i)
                client.Read();
        }
    }
};

struct Run
{
    double gap = 0;       // the footprint's front to the wall when it stood
    bool stalled = false; // touched something on the way
    double minGap = 1e9;
    double driven = 0; // m from the start
    double turned = 0; // rad from the start
};

// Holds one command (vx, va) given through `drive` from pose (x, 0, yaw) until the robot
// has stood still for 0.5 s or `limit` seconds have passed.
Run holdCommand(Watch& w, PlayerCc::Position2dProxy& drive, double x, double yaw, double vx,
                double va, double limit)
{
    w.place(x, 0, yaw);
    drive.SetSpeed(vx, va);
    Run r;
    const double start = now();
    double lastX = x, lastYaw = yaw, stillSince = now();
    while (now() - start < limit) {
        w.client.Read();
        const double px = w.position.GetXPos(), pa = w.position.GetYaw();
        r.stalled = r.stalled || w.position.GetStall();
        r.gap = kWallFace - (px + kFront * std::cos(pa));
        r.minGap = std::min(r.minGap, r.gap);
        r.driven = std::hypot(px - x, w.position.GetYPos());
        r.turned = std::fabs(std::remainder(pa - yaw, 2 * M_PI));
        if (std::fabs(px - lastX) > 0.001 || std::fabs(pa - lastYaw) > 0.002) {
            lastX = px;
            lastYaw = pa;
            stillSince = now();
        } else if (now() - stillSince > 0.5 && now() - start > 1.0) {
            break;
        }
    }
    drive.SetSpeed(0, 0);
    if (std::getenv("TOVRIN_TEST_VERBOSE"))
        std::printf("held %g, %g for %.2f s: gap %.3f (least %.3f), driven %.3f, turned %.3f, "
                    "stalled %d\n",
                    vx, va, now() - start, r.gap, r.minGap, r.driven, r.turned, int(r.stalled));
    return r;
}

std::string figure(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    // One speed per process, so that the speeds can run side by side.
    const double only = argc > 3 ? std::atof(argv[3]) : 0;
    if ((what != "wall" && what != "moves") || runs < 1) {
        std::fprintf(stderr, "usage: %s wall [RUNS [SPEED]] | moves\n", argv[0]);
        return 2;
    }
    const std::string kit = TOVRIN_PLAYER_KIT;
    if (!stagerig::haveKit(kit)) {
        std::printf(
            "skipped: no Player kit (TOVRIN_PLAYER_KIT, by default ../shared/player-3.1)\n");
        return kSkip;
    }
    // Removed with what Player wrote into it when the test ends, however it ends.
    const TempDir dir("tovrin-collision-stage");
    const std::string cfg = writeWorld(dir.path());
    // Below the ephemeral range: Player is told its port, and no client's source port or
    // server on port 0 may take it before Player binds it.
    const uint16_t port = loopback::unusedFixedPort();
    if (port == 0) {
        std::printf("FAILED: no free port for the Player server\n");
        return 1;
    }
    // The kit's Player with the test's world; ended when the test ends.
    const ChildProcess player("", {kit + "/bin/player-kit-server", cfg, std::to_string(port)},
                              dir.file("player.log"));
    std::unique_ptr<Watch> w;
    for (int i = 0; i < 100 && !w; ++i) {
        try {
            w = std::make_unique<Watch>(port);
        } catch (const PlayerCc::PlayerError& e) {
            if (i == 99)
                std::printf("%s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
            sleepFor(0.1);
        }
    }
    if (!w) {
        // Its log goes with the folder: shown here.
        std::ifstream log(dir.file("player.log"));
        std::printf("%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        check(false, "the Player server started (its log above)");
        return 1;
    }

    auto through = [&](bool collisionStop, auto&& body) {
        guard::Options o;
        o.serverPort = port;
        o.port = 0;
        o.collision.on = collisionStop;
        guard::Guard g(o);
        g.start();
        PlayerCc::PlayerClient c("127.0.0.1", g.port());
        PlayerCc::Position2dProxy drive(&c, 0);
        if (collisionStop) {
            check(g.waitForEvent({"\"ranger open\"", "\"device\":\"ranger:0\""}),
                  "the guard opened ranger:0");
            sleepFor(0.3); // the first scans
        }
        body(drive, g);
        g.stop();
    };

    std::vector<double> speeds = {0.1, 0.2, 0.3, 0.5};
    if (only > 0)
        speeds = {only};
    const double x0 = kWallFace - kFront - kStartGap;
    if (what == "wall") {
        through(true, [&](PlayerCc::Position2dProxy& drive, guard::Guard& g) {
            for (double v : speeds) {
                int good = 0;
                double least = 1e9, most = 0;
                for (int i = 0; i < runs; ++i) {
                    const Run r = holdCommand(*w, drive, x0, 0, v, 0, kStartGap / v + 6);
                    const bool ok = r.gap >= kMinGap && r.minGap >= kMinGap && !r.stalled;
                    good += ok;
                    least = std::min(least, r.gap);
                    most = std::max(most, r.gap);
                    if (!ok)
                        std::printf("run %d at %g m/s: gap %.3f, least %.3f, stalled %d\n", i, v,
                                    r.gap, r.minGap, int(r.stalled));
                }
                check(good == runs, "at " + figure(v) + " m/s with --collision-stop: " +
                                        std::to_string(good) + " of " + std::to_string(runs) +
                                        " halted at least 0.05 m from the wall, never touching"
                                        " (gap " +
                                        figure(least) + " to " + figure(most) + " m)");
            }
            check(g.waitForEvent({"\"collision stop\"", "\"distance\""}),
                  "the guard logged a collision stop with the distance");
        });
        through(false, [&](PlayerCc::Position2dProxy& drive, guard::Guard&) {
            for (double v : speeds) {
                const Run r = holdCommand(*w, drive, x0, 0, v, 0, kStartGap / v + 6);
                check(r.stalled || r.gap < 0.01,
                      "at " + figure(v) +
                          " m/s without --collision-stop the robot touches the"
                          " wall (gap " +
                          figure(r.gap) + " m)");
            }
        });
    } else {
        through(true, [&](PlayerCc::Position2dProxy& drive, guard::Guard& g) {
            size_t seen = 0;
            auto newEvents = [&] {
                const std::vector<std::string> e = g.events();
                for (; seen < e.size(); ++seen)
                    if (std::getenv("TOVRIN_TEST_VERBOSE") &&
                        e[seen].find("\"message\"") == std::string::npos)
                        std::printf("  %s\n", e[seen].c_str());
            };
            // Backing away from the wall, 0.08 m in front of it (in the stop zone).
            Run r = holdCommand(*w, drive, kWallFace - kFront - 0.08, 0, -0.3, 0, 1.5);
            newEvents();
            check(r.driven > 0.3 && !r.stalled,
                  "backing away from the wall drives on (" + figure(r.driven) + " m)");
            // Turning in place facing the wall 0.15 m away: the corners sweep 0.32 m.
            r = holdCommand(*w, drive, kWallFace - 0.40, 0, 0, 0.8, 2.0);
            newEvents();
            check(r.turned > 1.0 && !r.stalled,
                  "turning in place facing the wall turns (" + figure(r.turned) + " rad)");
            // Along the corridor (walls 0.35 m from the centre line, x from -3.5 to -0.5).
            r = holdCommand(*w, drive, -3.3, 0, 0.5, 0, 4.0);
            newEvents();
            check(r.driven > 1.5 && !r.stalled,
                  "along the corridor drives on (" + figure(r.driven) + " m)");
            int judged = 0;
            for (const std::string& e : g.events())
                if (e.find("\"collision ") != std::string::npos) {
                    std::printf("%s\n", e.c_str());
                    ++judged;
                }
            check(judged == 0, "none of these moves was slowed, stopped or refused");
        });
    }
    std::printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
