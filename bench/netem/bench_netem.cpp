// The client library and tovrin-sim over an emulated link (tests/support/LinkEmulator.h:
// client and simulator in network namespaces of their own, a relay in a third), DELAY ms
// +-50 ms one way and 2 % loss. Built twice, against the project's layer
// (bench_netem_layer) and against the real libplayerc++ (bench_netem_real); run.sh here
// runs them. Each run makes its own namespaces and simulators and prints one figure a
// line, "name value", on standard output:
//   bench_netem_X DELAY compare CONNECTS SNAPSHOTS LATENCIES
//       connect_ms      PlayerClient + Position2dProxy + CameraProxy (closing not timed)
//       snapshot_raw_ms Read() + SaveFrame() of a 320x240 RGB frame
//       snapshot_jpeg_ms the same from a second simulator with --jpeg
//       latency_ms      from the SetSpeed call until the simulator's --log has the command
//       latency_beyond_link_ms  the same less the link's delay for the frame carrying it
//   bench_netem_X DELAY roundtrips RUNS
//       on a link of exactly DELAY ms one way, no jitter, no loss:
//       console_ms, console_roundtrips  PlayerClient + Position2dProxy + SetMotorEnable(true)
//                       + ReadIfWaiting() + CameraProxy, as the console connects
//       proxies_ms, proxies_roundtrips  PlayerClient + Position2dProxy + CameraProxy
//       the round trips counted from the relay's record of the frames: from the client's
//       first frame (its SYN) to the last frame it received, over 2 x DELAY
//   bench_netem_X DELAY soak SECONDS
//       a drive command a second and a snapshot every 10 s: link_loss (each error, after
//       which it connects again), robot_stopped (stops the simulator logged), commands,
//       snapshots
//   bench_netem_X DELAY blackout RUNS
//       blackout_stop_s an 8 s blackout mid-drive until the simulator logs the stop
//   bench_netem_X DELAY returncut RUNS | forwardcut RUNS
//       returncut_stop_s, forwardcut_stop_s: one direction (robot to operator, operator to
//       robot) cut for 8 s mid-drive, a command written just before the cut, until the
//       simulator logs the stop
//   bench_netem_X DELAY partition RUNS
//       partition_report_s a partition mid-drive until the layer's error (commands every
//       0.25 s into the dead link)
// Needs root, ip and ethtool.
#include "../Frames.h"
#include "Checks.h"
#include "LinkEmulator.h"

#include <libplayerc++/playerc++.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

using checks::since;
using checks::sleepFor;

constexpr uint16_t kRawPort = 6665, kJpegPort = 6666;

double between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// The log's text for a velocity command with this px, as the simulator writes it.
std::vector<std::string> commandLine(double px)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, px);
    return {"\"subtype\":1,", "\"px\":" + std::string(buf, r.ptr) + ","};
}

struct Session
{
    // As the console connects; without asConsole only the client and the two proxies.
    explicit Session(uint16_t port, bool asConsole = true)
        : client(std::make_unique<PlayerCc::PlayerClient>(netem::kServerAddress, port))
    {
        position = std::make_unique<PlayerCc::Position2dProxy>(client.get(), 0);
        if (asConsole) {
            position->SetMotorEnable(true);
            client->ReadIfWaiting();
        }
        camera = std::make_unique<PlayerCc::CameraProxy>(client.get(), 0);
    }
    ~Session()
    {
        camera.reset();
        position.reset();
        client.reset();
    }
    void snapshot()
    {
        client->Read();
        camera->SaveFrame("bench-frame", 4);
        removeBenchFrames();
    }
    std::unique_ptr<PlayerCc::PlayerClient> client;
    std::unique_ptr<PlayerCc::Position2dProxy> position;
    std::unique_ptr<PlayerCc::CameraProxy> camera;
};

void figure(const char* name, double value)
{
    std::printf("%s %.4f\n", name, value);
}

std::string failureText(const PlayerCc::PlayerError& e)
{
    return e.GetErrorFun() + ": " + e.GetErrorStr();
}

// Round trips of a connect as the console makes it (or of the client and its two proxies
// alone), from the frames the link carried meanwhile: from the client's first frame to
// the last frame it received, in round trips of the link. Closing is not counted.
void countRoundTrips(const netem::LinkEmulator& link, double delayMs, bool asConsole)
{
    const char* name = asConsole ? "console" : "proxies";
    const auto t0 = Clock::now();
    Session s(kRawPort, asConsole);
    const double ms = since(t0) * 1000;
    Clock::time_point first{}, last{};
    bool any = false;
    for (const netem::LinkEmulator::Passage& p : link.passages()) {
        if (p.in < t0)
            continue;
        if (p.toServer && (!any || p.in < first)) {
            first = p.in;
            any = true;
        }
        if (!p.toServer && p.out > last)
            last = p.out;
    }
    std::printf("%s_ms %.4f\n", name, ms);
    if (any && last > first)
        std::printf("%s_roundtrips %.2f\n", name, between(first, last) * 1000 / (2 * delayMs));
}

void roundTrips(const netem::LinkEmulator& link, int runs, double delayMs)
{
    // Untimed first: the first frames to an address wait for its neighbour discovery.
    try {
        Session warmUp(kRawPort);
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("connect_failed %s\n", failureText(e).c_str());
    }
    sleepFor(0.5);
    for (int i = 0; i < runs; ++i) {
        try {
            countRoundTrips(link, delayMs, true);
            sleepFor(0.5);
            countRoundTrips(link, delayMs, false);
        } catch (const PlayerCc::PlayerError& e) {
            std::printf("connect_failed %s\n", failureText(e).c_str());
        }
        sleepFor(0.5);
    }
}

void compare(const netem::LinkEmulator& link, netem::Simulator& raw, int connects, int snapshots,
             int latencies, double delayMs)
{
    for (int i = 0; i < connects; ++i) {
        try {
            const auto t0 = Clock::now();
            Session s(kRawPort);
            figure("connect_ms", since(t0) * 1000);
        } catch (const PlayerCc::PlayerError& e) {
            std::printf("connect_failed %s\n", failureText(e).c_str());
        }
        sleepFor(0.5);
    }
    for (const auto& [port, name] :
         {std::pair{kRawPort, "snapshot_raw_ms"}, std::pair{kJpegPort, "snapshot_jpeg_ms"}}) {
        try {
            Session s(port);
            s.snapshot(); // the first frame of a connection is not timed
            for (int i = 0; i < snapshots; ++i) {
                const auto t0 = Clock::now();
                s.snapshot();
                figure(name, since(t0) * 1000);
            }
        } catch (const PlayerCc::PlayerError& e) {
            std::printf("%s_failed %s\n", name, failureText(e).c_str());
        }
    }
    // Each command alone on the link (well over a round trip apart), as a key press.
    try {
        Session s(kRawPort);
        const double gap = 4 * delayMs / 1000 + 0.3;
        for (int i = 0; i < latencies; ++i) {
            sleepFor(gap);
            const double px = 0.1 + 0.001 * (i % 100);
            const size_t from = raw.log().size();
            const auto t0 = Clock::now();
            s.position->SetSpeed(px, 0);
            const long at = raw.waitFor(commandLine(px), 60, from);
            if (at < 0) {
                std::printf("latency_failed command %d never arrived\n", i);
                continue;
            }
            const double latency = between(t0, raw.log()[size_t(at)].at);
            figure("latency_ms", latency * 1000);
            // The link's own delay for the frame that carried the command (the first data
            // frame toward the server after the call; acknowledgements alone are 66 bytes).
            for (const netem::LinkEmulator::Passage& p : link.passages()) {
                if (p.toServer && p.in >= t0 && p.bytes > 100) {
                    figure("latency_beyond_link_ms", (latency - between(p.in, p.out)) * 1000);
                    break;
                }
            }
        }
        s.position->SetSpeed(0, 0);
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("latency_failed %s\n", failureText(e).c_str());
    }
}

void soak(netem::Simulator& raw, double seconds)
{
    int losses = 0, commands = 0, snapshots = 0;
    const auto t0 = Clock::now();
    while (since(t0) < seconds) {
        try {
            Session s(kRawPort);
            for (int i = 0; since(t0) < seconds; ++i) {
                sleepFor(std::ceil(since(t0)) - since(t0));
                s.position->SetSpeed(0.05 + 0.01 * (i % 10), 0);
                ++commands;
                if (i % 10 == 5) {
                    const double at = since(t0);
                    s.snapshot();
                    ++snapshots;
                    std::printf("snapshot_at_s %.1f took %.1f\n", at, since(t0) - at);
                }
            }
            s.position->SetSpeed(0, 0);
        } catch (const PlayerCc::PlayerError& e) {
            ++losses;
            std::printf("loss_at_s %.1f %s\n", since(t0), failureText(e).c_str());
            sleepFor(1);
        }
    }
    int stops = 0;
    for (const netem::LogLine& l : raw.log()) {
        if (netem::contains(l.text, {"\"robot stopped\""})) {
            ++stops;
            std::printf("stop_at_s %.1f %s\n", between(t0, l.at), l.text.c_str());
        }
    }
    figure("link_loss", losses);
    figure("robot_stopped", stops);
    figure("commands", commands);
    figure("snapshots", snapshots);
}

// Drives at px until the robot has the command, then a second more.
void drive(Session& s, const netem::Simulator& raw, double px)
{
    s.position->SetSpeed(px, 0);
    raw.waitFor(commandLine(px), 60);
    sleepFor(1);
}

void blackout(netem::LinkEmulator& link, netem::Simulator& raw, int runs)
{
    for (int run = 0; run < runs; ++run) {
        try {
            Session s(kRawPort);
            drive(s, raw, 0.2 + 0.01 * run);
            const size_t from = raw.log().size();
            const auto cutAt = Clock::now();
            link.setCut(true);
            const long at = raw.waitFor({"\"robot stopped\""}, 8, from);
            sleepFor(8 - since(cutAt));
            link.setCut(false);
            if (at >= 0)
                figure("blackout_stop_s", between(cutAt, raw.log()[size_t(at)].at));
            else
                std::printf("blackout_failed no stop within 8 s\n");
            s.position->SetSpeed(0, 0);
            s.client->Read();
        } catch (const PlayerCc::PlayerError& e) {
            link.setCut(false);
            std::printf("blackout_failed %s\n", failureText(e).c_str());
        }
        sleepFor(1);
    }
}

// One direction dies mid-drive, just after a command was written: with the return path
// dead its ACK never comes back, and the client's kernel re-sends it.
void oneWayCut(netem::LinkEmulator& link, netem::Simulator& raw, int runs, bool toServer)
{
    const char* name = toServer ? "forwardcut" : "returncut";
    for (int run = 0; run < runs; ++run) {
        try {
            Session s(kRawPort);
            const double px = 0.2 + 0.01 * run;
            drive(s, raw, px);
            const size_t from = raw.log().size();
            s.position->SetSpeed(px, 0);
            const auto cutAt = Clock::now();
            link.setCut(toServer, !toServer);
            const long at = raw.waitFor({"\"robot stopped\""}, 8, from);
            sleepFor(8 - since(cutAt));
            link.setCut(false);
            if (at >= 0)
                figure((std::string(name) + "_stop_s").c_str(),
                       between(cutAt, raw.log()[size_t(at)].at));
            else
                std::printf("%s_failed no stop within 8 s\n", name);
            sleepFor(3.5); // what the cut held goes through first
            s.position->SetSpeed(0, 0);
            s.client->Read();
        } catch (const PlayerCc::PlayerError& e) {
            link.setCut(false);
            std::printf("%s_failed %s\n", name, failureText(e).c_str());
        }
        sleepFor(1);
    }
}

void partition(netem::LinkEmulator& link, netem::Simulator& raw, int runs)
{
    for (int run = 0; run < runs; ++run) {
        try {
            Session s(kRawPort);
            const double px = 0.2 + 0.01 * run;
            drive(s, raw, px);
            const auto cutAt = Clock::now();
            link.setCut(true);
            bool reported = false;
            while (!reported && since(cutAt) < 60) {
                sleepFor(0.25);
                try {
                    s.position->SetSpeed(px, 0);
                } catch (const PlayerCc::PlayerError& e) {
                    figure("partition_report_s", since(cutAt));
                    std::fprintf(stderr, "partition report: %s\n", failureText(e).c_str());
                    reported = true;
                }
            }
            if (!reported)
                std::printf("partition_failed no report within 60 s\n");
        } catch (const PlayerCc::PlayerError& e) {
            std::printf("partition_failed %s\n", failureText(e).c_str());
        }
        link.setCut(false);
        sleepFor(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s DELAY_MS compare CONNECTS SNAPSHOTS LATENCIES\n"
                     "       %s DELAY_MS roundtrips RUNS | soak SECONDS | blackout RUNS |\n"
                     "       partition RUNS | returncut RUNS | forwardcut RUNS\n",
                     argv[0], argv[0]);
        return 2;
    }
    const double delayMs = std::strtod(argv[1], nullptr);
    const std::string mode = argv[2];
    auto arg = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link(mode.substr(0, 4));
    if (const std::string failed = link.create(); !failed.empty()) {
        std::fprintf(stderr, "%s: %s failed\n", argv[0], failed.c_str());
        return 1;
    }
    if (mode == "roundtrips")
        link.setShape({delayMs, 0, 0});
    else
        link.setShape({delayMs, 50, 2});
    netem::Simulator raw(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kRawPort);
    netem::Simulator jpeg(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kJpegPort, {"--jpeg"});
    for (netem::Simulator* sim : {&raw, &jpeg}) {
        if (const std::string failed = sim->start(); !failed.empty()) {
            std::fprintf(stderr, "%s: %s\n", argv[0], failed.c_str());
            return 1;
        }
    }
    // Snapshot files go to a folder of this run's own.
    char dir[] = "/tmp/tovrin-bench-netem.XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0)
        return 1;
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace()))
            return;
        if (mode == "compare")
            compare(link, raw, arg(3), arg(4), arg(5), delayMs);
        else if (mode == "roundtrips")
            roundTrips(link, arg(3), delayMs);
        else if (mode == "soak")
            soak(raw, arg(3));
        else if (mode == "blackout")
            blackout(link, raw, arg(3));
        else if (mode == "partition")
            partition(link, raw, arg(3));
        else if (mode == "returncut" || mode == "forwardcut")
            oneWayCut(link, raw, arg(3), mode == "forwardcut");
    });
    client.join();
    // What the simulators gave up on, and why (a client closing is no news).
    for (const netem::Simulator* sim : {&raw, &jpeg})
        for (const netem::LogLine& l : sim->log())
            if ((netem::contains(l.text, {"\"rejected\""}) ||
                 netem::contains(l.text, {"\"disconnect\""})) &&
                !netem::contains(l.text, {"\"reason\":\"client closed\""}))
                std::printf("simulator_log %s\n", l.text.c_str());
    removeBenchFrames();
    (void)!::chdir("/");
    ::rmdir(dir);
    return 0;
}
