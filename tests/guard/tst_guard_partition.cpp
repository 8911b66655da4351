// tovrin-guard in front of tovrin-sim, both in the server's namespace of a link emulator,
// the simulator's own robot rules off: a silent cut mid-drive between the client layer and
// the guard, of both directions (partition), of the client's to the guard (toserver) or of
// the guard's to the client (toclient), for 8 s. The guard's zero velocity must reach the simulator
// within 4 s of the cut, as the simulator's --log shows (it stops nothing itself), with the guard's
// "robot stopped" line saying "commander silent"; the connection stays, and once the
// link is back a fresh command drives again. It prints the measured stop time.
//
// Needs root, ip and ethtool; otherwise it exits with status 77, which CTest counts as
// skipped.
#include "Checks.h"
#include "LinkEmulator.h"

#include <libplayerc++/playerc++.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

using netem::Clock;

namespace {

using checks::check;
using checks::failures;
using checks::kSkip;
using checks::since;
using checks::sleepFor;

constexpr uint16_t kSimPort = 6665;
constexpr uint16_t kGuardPort = 6666;
constexpr double kStopBound = 4.0; // s after the cut

// The simulator's log line of a velocity command with this px from its client 1 (the
// guard's connection), from line `from` on; -1 when none comes within `seconds`.
long commandLine(const netem::Simulator& sim, const char* px, double seconds, size_t from)
{
    return sim.waitFor({"\"client\":1,", "\"event\":\"message\"", "\"type\":2,", "\"interf\":4,",
                        "\"subtype\":1,", std::string("\"px\":") + px + ","},
                       seconds, from);
}

int partitionCase(netem::LinkEmulator& link, netem::Simulator& sim, netem::Simulator& guard,
                  bool toServer, bool toClient, double driveFor)
{
    std::string error;
    size_t guardWhileConnected = 0; // the guard's log up to the end of the session
    try {
        PlayerCc::PlayerClient client(netem::kServerAddress, kGuardPort);
        PlayerCc::Position2dProxy position(&client, 0);
        position.SetMotorEnable(true);
        position.SetSpeed(0.2, 0);
        check(commandLine(sim, "0.2", 10, 0) >= 0, "the robot drives through the guard");
        sleepFor(driveFor);
        const size_t before = sim.log().size();
        const size_t guardBefore = guard.log().size();
        const Clock::time_point cutAt = Clock::now();
        link.setCut(toServer, toClient);
        const long stop = commandLine(sim, "0", 8, before);
        const double stoppedAfter =
            stop >= 0 ? std::chrono::duration<double>(sim.log()[size_t(stop)].at - cutAt).count()
                      : -1;
        std::printf("stopped %.2f s after the cut\n", stoppedAfter);
        check(stop >= 0 && stoppedAfter <= kStopBound,
              "the guard's zero velocity reached the robot within 4 s of the cut");
        check(guard.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 1,
                            guardBefore) >= 0,
              "the guard logged the stop as \"commander silent\"");
        sleepFor(8 - since(cutAt));
        link.setCut(false, false);
        const size_t after = sim.log().size();
        position.SetSpeed(0.1, 0);
        check(commandLine(sim, "0.1", 10, after) >= 0,
              "a fresh command after the return drives again");
        position.SetSpeed(0, 0);
        // Past here the client closes, which the guard rightly logs as a disconnect.
        guardWhileConnected = guard.log().size();
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(),
          "the layer reports nothing" + (error.empty() ? std::string() : " (" + error + ")"));
    const std::vector<netem::LogLine> guardLog = guard.log();
    for (size_t i = 0; i < std::min(guardWhileConnected, guardLog.size()); ++i)
        if (netem::contains(guardLog[i].text, {"\"event\":\"disconnect\""}))
            check(false, "the guard kept the connection (" + guardLog[i].text + ")");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string name = argc > 1 ? argv[1] : "";
    // How long the robot drives before the cut (s; default 1), for the figures' spread.
    const double driveFor = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;
    const bool toServer = name == "partition" || name == "toserver";
    const bool toClient = name == "partition" || name == "toclient";
    if (!toServer && !toClient) {
        std::fprintf(stderr, "usage: %s partition|toserver|toclient [DRIVE_SECONDS]\n", argv[0]);
        return 2;
    }
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return kSkip;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link("g" + name.substr(0, 3));
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    netem::Simulator sim(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kSimPort,
                         {"--no-robot-rules"});
    if (const std::string failed = sim.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }
    netem::Simulator guard(TOVRIN_GUARD_EXECUTABLE, link.serverNamespace(), kGuardPort,
                           {"--server",
                            std::string(netem::kServerAddress) + ":" + std::to_string(kSimPort),
                            "--allow", netem::kClientAddress});
    if (const std::string failed = guard.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            check(false, "entering the client's namespace");
            return;
        }
        try {
            partitionCase(link, sim, guard, toServer, toClient, driveFor);
        } catch (const std::exception& e) {
            check(false, e.what());
        }
    });
    client.join();
    if (failures > 0) {
        for (const netem::LogLine& l : guard.log())
            if (!netem::contains(l.text, {"\"event\":\"message\""}))
                std::printf("guard: %s\n", l.text.c_str());
        std::printf("%d check(s) failed\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
