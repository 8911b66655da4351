// Presses of a key through the project's layer over an emulated link (one way DELAY ms,
// +-JITTER ms, LOSS %), to the kit's Player + Stage through tovrin-guard or through a plain
// relay of bytes in its place, both in the server's namespace; the truth from a watcher
// on the robot's side (the layer, straight to Player on that namespace's loopback).
//   bench_presses DELAY JITTER LOSS guard|relay PRESSES [GUARD] [press|repeat|repeat-split]
//       press         one command per press (0.2 m/s), a zero per release; holds of 0.5 to
//                     2.9 s, 0.7 s between presses
//       repeat        a held key's auto-repeat as the console sends it: 3 s holds, a
//                     release and a press every 40 ms, the pair in one write (a batch)
//       repeat-split  the same, each command in a write of its own (the console before
//                     it batched the pair)
//   GUARD: another tovrin-guard to run ("-": the build's; VIA then says otherguard).
//   Prints one line:
//   presses MODE DELAY JITTER LOSS VIA presses N refused R never_moved M standstill S
//       refused      the guard's "stale command" lines
//       never_moved  presses during which the robot never moved
//       standstill   the share of the held time (as the robot should see it: each hold
//                    shifted by the one-way delay) in which the robot stood
// Needs root, ip, ethtool and the kit.
#include "Checks.h"
#include "ChildProcess.h"
#include "LinkEmulator.h"
#include "StageRig.h"

#include <libplayerc++/playerc++.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

using checks::sleepFor;
using stagerig::Relay;
using stagerig::Setup;
using stagerig::Watcher;
using stagerig::writeWorld;

constexpr uint16_t kPlayerPort = 6665;
constexpr uint16_t kGuardPort = 6666;
constexpr double kSpeed = 0.2;

struct Hold
{
    Clock::time_point from, to; // as the robot should see it
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s DELAY JITTER LOSS guard|relay PRESSES [GUARD] "
                     "[press|repeat|repeat-split]\n",
                     argv[0]);
        return 2;
    }
    const double delay = std::strtod(argv[1], nullptr);
    const double jitter = std::strtod(argv[2], nullptr);
    const double loss = std::strtod(argv[3], nullptr);
    const bool viaGuard = std::string(argv[4]) == "guard";
    const int presses = std::atoi(argv[5]);
    const std::string guardProgram =
        argc > 6 && std::string(argv[6]) != "-" ? argv[6] : TOVRIN_GUARD_EXECUTABLE;
    const std::string mode = argc > 7 ? argv[7] : "press";
    if (mode != "press" && mode != "repeat" && mode != "repeat-split") {
        std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
        return 2;
    }
    const bool repeat = mode != "press";
    const bool split = mode == "repeat-split";
#ifndef TOVRIN_PLAYERCXX_BATCH
    if (repeat && !split) {
        std::printf("skipped: the client library has no command batches\n");
        return 77;
    }
#endif
    const std::string kit = TOVRIN_PLAYER_KIT;
    if (!stagerig::haveKit(kit)) {
        std::printf("skipped: no Player kit\n");
        return 77;
    }
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 77;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::LinkEmulator link("bp");
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: %s failed\n", failed.c_str());
        return 77;
    }
    const Setup setup = writeWorld("tovrin-presses");
    ChildProcess player(link.serverNamespace(),
                        {kit + "/bin/player-kit-server", setup.cfg, std::to_string(kPlayerPort)},
                        setup.dir + "/player.log");
    sleepFor(2);
    std::unique_ptr<ChildProcess> guard;
    std::unique_ptr<Relay> relay;
    uint16_t port = kGuardPort;
    if (viaGuard) {
        std::vector<std::string> args{guardProgram,
                                      "--bind",
                                      netem::kServerAddress,
                                      "--port",
                                      std::to_string(kGuardPort),
                                      "--log",
                                      setup.dir + "/guard.log"};
        // Bound beyond loopback, the build's guard wants its clients named; a guard from
        // before --allow does not know the option.
        if (guardProgram == std::string(TOVRIN_GUARD_EXECUTABLE))
            args.insert(args.end(), {"--allow", netem::kClientAddress});
        guard =
            std::make_unique<ChildProcess>(link.serverNamespace(), args, setup.dir + "/guard.out");
    } else {
        relay = std::make_unique<Relay>(link.serverNamespace(), kGuardPort + 1, kPlayerPort);
        port = kGuardPort + 1;
    }
    sleepFor(0.5);
    Watcher watcher(link.serverNamespace());
    sleepFor(0.5);
    link.setShape({delay, jitter, loss});
    std::vector<Hold> holds;
    std::string error;
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            error = "cannot enter the client's namespace";
            return;
        }
        const auto oneWay = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(delay / 1000.0));
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> holdFor(0.5, 2.9);
        try {
            PlayerCc::PlayerClient c(netem::kServerAddress, port);
            PlayerCc::Position2dProxy position(&c, 0);
            position.SetMotorEnable(true);
            sleepFor(1);
            for (int i = 0; i < presses; ++i) {
                const double hold = repeat ? 3.0 : holdFor(random);
                const auto from = Clock::now();
                position.SetSpeed(kSpeed, 0);
                if (repeat) {
                    while (seconds(Clock::now() - from) < hold - 0.04) {
                        sleepFor(0.04);
#ifdef TOVRIN_PLAYERCXX_BATCH
                        if (!split)
                            c.BeginBatch();
#endif
                        position.SetSpeed(0, 0);
                        position.SetSpeed(kSpeed, 0);
#ifdef TOVRIN_PLAYERCXX_BATCH
                        if (!split)
                            c.EndBatch();
#endif
                    }
                } else {
                    sleepFor(hold);
                }
                const auto to = Clock::now();
                position.SetSpeed(0, 0);
                holds.push_back({from + oneWay, to + oneWay});
                sleepFor(0.7);
            }
            sleepFor(1 + 2 * delay / 1000.0);
        } catch (const PlayerCc::PlayerError& e) {
            error = e.GetErrorFun() + ": " + e.GetErrorStr();
        }
    });
    client.join();
    const std::vector<Watcher::Sample> s = watcher.samples();
    int neverMoved = 0;
    double held = 0, still = 0;
    // The standstill by the length of each stretch of it (s): up to 0.15, to 0.5, beyond.
    double stretches[3] = {0, 0, 0};
    auto endStretch = [&](double& stretch) {
        if (stretch > 0)
            stretches[stretch <= 0.15 ? 0 : stretch <= 0.5 ? 1 : 2] += stretch;
        stretch = 0;
    };
    for (const Hold& h : holds) {
        bool moved = false;
        double stretch = 0;
        held += seconds(h.to - h.from);
        for (size_t i = 1; i < s.size(); ++i) {
            // The interval between two samples, within the hold.
            const auto a = std::max(s[i - 1].at, h.from);
            const auto b = std::min(s[i].at, h.to);
            if (b <= a)
                continue;
            const bool moving = std::hypot(s[i].x - s[i - 1].x, s[i].y - s[i - 1].y) > 1e-6;
            moved = moved || moving;
            if (!moving) {
                still += seconds(b - a);
                stretch += seconds(b - a);
            } else {
                endStretch(stretch);
            }
        }
        endStretch(stretch);
        neverMoved += !moved;
    }
    // How the standstill came about, on standard error: its stretches, and the link's
    // frames (client to server and back) forwarded and lost.
    const netem::LinkEmulator::Stats linkStats = link.stats();
    std::fprintf(stderr,
                 "presses %s %.0f %.0f %.0f %s still_by_stretch <=0.15s %.3f <=0.5s %.3f "
                 ">0.5s %.3f frames %llu lost %llu\n",
                 mode.c_str(), delay, jitter, loss, viaGuard ? "guard" : "relay",
                 held > 0 ? stretches[0] / held : 0, held > 0 ? stretches[1] / held : 0,
                 held > 0 ? stretches[2] / held : 0,
                 static_cast<unsigned long long>(linkStats.forwarded),
                 static_cast<unsigned long long>(linkStats.lost));
    int refused = 0;
    if (viaGuard) {
        std::ifstream log(setup.dir + "/guard.log");
        for (std::string line; std::getline(log, line);)
            refused += line.find("\"event\":\"stale command\"") != std::string::npos;
    }
    std::printf("presses %s %.0f %.0f %.0f %s presses %zu refused %d never_moved %d standstill "
                "%.3f%s%s\n",
                mode.c_str(), delay, jitter, loss,
                !viaGuard                                 ? "relay"
                : guardProgram == TOVRIN_GUARD_EXECUTABLE ? "guard"
                                                          : "otherguard",
                holds.size(), refused, neverMoved, held > 0 ? still / held : 0,
                error.empty() ? "" : " layer_error ", error.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(setup.dir, ignored);
    return 0;
}
