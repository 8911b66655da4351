// The client layer and tovrin-sim over an emulated slow, jittery, lossy link
// (LinkEmulator: client and simulator in network namespaces of their own, a relay in a
// third). One case a run, named by the argument:
//   session    2 minutes over 200 ms +-50 ms / 2 %: a drive command a second and a
//              snapshot every 10 s; no error, every command reaches the robot in order,
//              the connection stays
//   blackout   8 s of silence mid-drive over the same link: the robot stops ("commander
//              silent"), the layer reports nothing, a command written during the blackout
//              and the next one after it reach the robot in order and drive it again
//   partition  a 30 s partition mid-drive: the layer reports the dead link while it lasts
//   snapshot   a 320x240 frame (230 KB) over 800 ms +-50 ms / 2 % while driving, and the
//              stop after it reaches the robot
//   snapshotBlackout  a snapshot 1 s into an 8 s blackout over the 200 ms link fails once,
//              as a request that timed out; after the return the next snapshot and the
//              drive commands work on the same connection (the simulator saw one client)
// What the robot did is read from the simulator's --log. Bounds only catch hangs.
// Needs root, ip and ethtool; otherwise exits with status 77 (skipped).
#include "LinkEmulator.h"

#include <libplayerc++/playerc++.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

constexpr int kSkip = 77;
constexpr uint16_t kPort = 6665;
const netem::Shape k200{200, 50, 2};
const netem::Shape k800{800, 50, 2};

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    failures += !ok;
}

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The log's velocity commands of client 1, in the order received (their px).
std::vector<double> commands(const netem::Simulator& sim)
{
    std::vector<double> px;
    for (const netem::LogLine& l : sim.log()) {
        if (!netem::contains(l.text, {"\"client\":1,", "\"event\":\"message\"", "\"type\":2,",
                                      "\"interf\":4,", "\"subtype\":1,"}))
            continue;
        const size_t at = l.text.find("\"px\":");
        px.push_back(at == std::string::npos ? -1 : std::strtod(l.text.c_str() + at + 5, nullptr));
    }
    return px;
}

bool disconnected(const netem::Simulator& sim)
{
    for (const netem::LogLine& l : sim.log())
        if (netem::contains(l.text, {"\"client\":1,", "\"event\":\"disconnect\""}))
            return true;
    return false;
}

std::string joined(const std::vector<double>& v)
{
    std::string s;
    for (double x : v)
        s += (s.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
    return s;
}

// Waits until the log holds a command with this px from client 1; the hang bound.
bool received(const netem::Simulator& sim, double px, double seconds = 60)
{
    const auto t0 = Clock::now();
    while (since(t0) < seconds) {
        for (double x : commands(sim))
            if (x == px)
                return true;
        sleepFor(0.05);
    }
    return false;
}

// Connects as the console does: client, position2d with the motors on, camera.
struct Session
{
    PlayerCc::PlayerClient client{netem::kServerAddress, kPort};
    PlayerCc::Position2dProxy position{&client, 0};
    PlayerCc::CameraProxy* camera = nullptr;
    Session()
    {
        position.SetMotorEnable(true);
        client.ReadIfWaiting();
        camera = new PlayerCc::CameraProxy(&client, 0);
    }
    ~Session() { delete camera; }
    bool snapshot()
    {
        client.Read();
        return camera->GetWidth() == 320 && camera->GetHeight() == 240 &&
               camera->GetImageSize() == 320 * 240 * 3;
    }
};

int sessionCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(k200);
    std::vector<double> sent;
    int snapshots = 0, goodSnapshots = 0;
    std::string error;
    try {
        Session s;
        const auto t0 = Clock::now();
        for (int i = 0; i < 120; ++i) {
            const double wait = i - since(t0);
            if (wait > 0)
                sleepFor(wait);
            const double px = 0.05 + 0.01 * (i % 10);
            s.position.SetSpeed(px, 0);
            sent.push_back(px);
            if (i % 10 == 5) {
                ++snapshots;
                goodSnapshots += s.snapshot();
            }
        }
        s.position.SetSpeed(0, 0);
        sent.push_back(0);
        check(received(sim, 0), "the last command (stop) reaches the robot");
        check(!disconnected(sim), "the simulator kept the connection");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(), "no error from the layer in 2 minutes" +
                             (error.empty() ? std::string() : " (" + error + ")"));
    check(snapshots == 12 && goodSnapshots == snapshots,
          "every snapshot arrived whole (" + std::to_string(goodSnapshots) + " of " +
              std::to_string(snapshots) + ")");
    const std::vector<double> got = commands(sim);
    check(got == sent, "the robot received every command in order (" + std::to_string(got.size()) +
                           " of " + std::to_string(sent.size()) + ")");
    return 0;
}

int blackoutCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(k200);
    std::string error;
    bool stopped = false, movesAgain = false;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        sleepFor(1);
        const size_t before = sim.log().size();
        const auto cutAt = Clock::now();
        link.setCut(true);
        // The robot stops on its own while the link is silent.
        stopped =
            sim.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 7.5, before) >= 0;
        // A command written into the dead link, as a key press during the outage.
        s.position.SetSpeed(0.15, 0);
        sleepFor(8 - since(cutAt));
        link.setCut(false);
        std::printf("blackout of %.1f s over\n", since(cutAt));
        s.position.SetSpeed(0.25, 0);
        check(received(sim, 0.25), "the command after the blackout reaches the robot");
        s.client.Read();
        movesAgain = s.position.GetXSpeed() == 0.25;
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(stopped, "the robot stopped during the blackout (\"commander silent\")");
    check(error.empty(),
          "the layer reports nothing" + (error.empty() ? std::string() : " (" + error + ")"));
    check(commands(sim) == std::vector<double>{0.2, 0.15, 0.25, 0},
          "the robot received 0.2, 0.15, 0.25, 0 in order (" + joined(commands(sim)) + ")");
    check(movesAgain, "the robot moves again at 0.25 m/s, as the session's data says");
    check(!disconnected(sim), "the simulator kept the connection");
    return 0;
}

int partitionCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(k200);
    std::string error, report;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        sleepFor(1);
        const auto cutAt = Clock::now();
        link.setCut(true);
        // Commands go on into the dead link, one a second, as long as the partition lasts.
        while (since(cutAt) < 30) {
            sleepFor(1);
            try {
                s.position.SetSpeed(0.2, 0);
            } catch (const PlayerCc::PlayerError& e) {
                report = e.GetErrorFun() + ": " + e.GetErrorStr();
                std::printf("the layer reported %.1f s into the partition\n", since(cutAt));
                break;
            }
        }
        link.setCut(false);
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(),
          "no error before the partition" + (error.empty() ? std::string() : " (" + error + ")"));
    check(report == "Position2dProxy::SetSpeed(): connection to [" +
                        std::string(netem::kServerAddress) + ":" + std::to_string(kPort) +
                        "] lost: no answer from the server for 20 s",
          "the layer reports the dead link while the partition lasts (" + report + ")");
    check(sim.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 0) >= 0,
          "the robot stopped (\"commander silent\")");
    return 0;
}

int snapshotCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    // Connecting is not what this case is about: over 800 ms one lost segment of the
    // handshake or the banner can take longer than the layer's 5 s connect deadline.
    link.setShape({k800.delayMs, k800.jitterMs, 0});
    std::string error;
    bool whole = false;
    try {
        Session s;
        link.setShape(k800);
        s.position.SetSpeed(0.1, 0);
        whole = s.snapshot();
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop after the snapshot reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(), "no error" + (error.empty() ? std::string() : " (" + error + ")"));
    check(whole, "the 320x240 frame arrived whole");
    check(commands(sim) == std::vector<double>{0.1, 0},
          "the robot received 0.1, then 0 (" + joined(commands(sim)) + ")");
    return 0;
}

// Whether the simulator ever saw a second client (a new connection).
bool secondClient(const netem::Simulator& sim)
{
    for (const netem::LogLine& l : sim.log())
        if (netem::contains(l.text, {"\"client\":2,"}))
            return true;
    return false;
}

int snapshotBlackoutCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    // A short round trip keeps the snapshot's wait near 5 s, so that it surely ends inside
    // the blackout (over 200 ms it would grow to about 7 s and could see the return).
    link.setShape({50, 10, 0});
    std::string error, failure;
    bool before = false, after = false;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        before = s.snapshot();
        const auto cutAt = Clock::now();
        link.setCut(true);
        // The link comes back after 8 s, whatever the snapshot is doing then.
        std::thread back([&] {
            std::this_thread::sleep_until(cutAt + std::chrono::seconds(8));
            link.setCut(false);
        });
        sleepFor(1);
        const auto snapAt = Clock::now();
        try {
            s.snapshot();
        } catch (const PlayerCc::PlayerError& e) {
            failure = e.GetErrorFun() + ": " + e.GetErrorStr();
            std::printf("the snapshot failed after %.1f s (%.1f s into the blackout)\n",
                        since(snapAt), since(cutAt));
        }
        back.join();
        std::printf("blackout of %.1f s over\n", since(cutAt));
        const auto backAt = Clock::now();
        after = s.snapshot();
        std::printf("the next snapshot took %.1f s\n", since(backAt));
        s.position.SetSpeed(0.25, 0);
        check(received(sim, 0.25), "the command after the blackout reaches the robot");
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(before, "the snapshot before the blackout arrived whole");
    check(failure == "PlayerClient::Read(): timed out waiting for server reply to request "
                     "player:0:request:4",
          "the snapshot during the blackout failed as a request that timed out (" + failure + ")");
    check(error.empty(),
          "nothing else failed" + (error.empty() ? std::string() : " (" + error + ")"));
    check(after, "the snapshot after the return arrived whole");
    check(commands(sim) == std::vector<double>{0.2, 0.25, 0},
          "the robot received 0.2, 0.25, 0 in order from the one client (" + joined(commands(sim)) +
              ")");
    check(!disconnected(sim) && !secondClient(sim),
          "the simulator kept the one connection and saw no other");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<
        std::pair<std::string, std::function<int(netem::LinkEmulator&, netem::Simulator&)>>>
        cases = {{"session", sessionCase},
                 {"blackout", blackoutCase},
                 {"partition", partitionCase},
                 {"snapshot", snapshotCase},
                 {"snapshotBlackout", snapshotBlackoutCase}};
    const std::string name = argc == 2 ? argv[1] : "";
    std::function<int(netem::LinkEmulator&, netem::Simulator&)> run;
    for (const auto& [n, f] : cases)
        if (n == name)
            run = f;
    if (!run) {
        std::fprintf(stderr, "usage: %s session|blackout|partition|snapshot|snapshotBlackout\n",
                     argv[0]);
        return 2;
    }
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return kSkip;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link(name.substr(0, 4));
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    netem::Simulator sim(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kPort);
    if (const std::string failed = sim.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }
    // The layer works from a thread in the client's namespace.
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            check(false, "entering the client's namespace");
            return;
        }
        try {
            run(link, sim);
        } catch (const std::exception& e) {
            check(false, e.what());
        }
    });
    client.join();
    const netem::LinkEmulator::Stats st = link.stats();
    std::printf("link: %llu frames forwarded, %llu lost, %llu cut\n",
                (unsigned long long)st.forwarded, (unsigned long long)st.lost,
                (unsigned long long)st.cut);
    if (failures > 0) {
        // What the simulator gave up on, and why.
        for (const netem::LogLine& l : sim.log())
            if (netem::contains(l.text, {"\"rejected\""}) ||
                netem::contains(l.text, {"\"disconnect\""}))
                std::printf("simulator: %s\n", l.text.c_str());
        std::printf("%d check(s) failed\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
