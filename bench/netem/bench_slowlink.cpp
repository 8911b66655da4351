// tovrin-guard --camera-jpeg on slow radio links, and what compressing costs the guard.
//
//   bench_slowlink links SNAPSHOTS
//       Over the link emulator (tests/support/LinkEmulator.h, 100 ms one way, no jitter,
//       no loss) at 128 kbit/s and at 1 Mbit/s: tovrin-sim sending raw 320x240 frames on
//       the robot's side, three tovrin-guard beside it (no option, --camera-jpeg 85,
//       --camera-jpeg auto), the project's layer on the operator's side. Per guard, one
//       connection, one untimed snapshot, then SNAPSHOTS times: a drive command, the
//       snapshot (Read() + SaveFrame(), as the console's), the stop pressed 0.5 s after
//       the snapshot began (sent when the snapshot returns, as the console's calls are
//       synchronous), until tovrin-sim's --log has it. Needs root, ip and ethtool.
//   bench_slowlink cpu SECONDS
//       On loopback: tovrin-sim raw, a guard per setting, a client of the layer reading a
//       data round (PULL) every 0.1 s for SECONDS; the CPU time of the guard's threads
//       over that time (/proc/PID/task/*/schedstat), as a share of one core.
// Prints one figure a line: "KBPS SETTING snapshot_s VALUE", "KBPS SETTING stop_s VALUE",
// "KBPS SETTING compressed 0|1", "SETTING guard_cpu_percent VALUE"; at the end of links,
// "summary KBPS SETTING FIGURE min MIN median MEDIAN max MAX n N" for each.
#include "../Frames.h"
#include "LinkEmulator.h"

#include <libplayerc++/playerc++.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

constexpr uint16_t kSimPort = 6665;

double between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// The samples of each figure, for the summary.
std::map<std::string, std::vector<double>> samples;

void figure(double kbps, const char* setting, const char* name, double value)
{
    const std::string key = std::to_string(int(kbps)) + " " + setting + " " + name;
    std::printf("%s %.3f\n", key.c_str(), value);
    samples[key].push_back(value);
}

void summary()
{
    for (auto& [key, v] : samples) {
        std::sort(v.begin(), v.end());
        std::printf("summary %s min %.3f median %.3f max %.3f n %zu\n", key.c_str(), v.front(),
                    v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2,
                    v.back(), v.size());
    }
}

struct Setting
{
    const char* name;
    std::vector<std::string> args;
};
const Setting kSettings[] = {
    {"off", {}}, {"jpeg85", {"--camera-jpeg", "85"}}, {"auto", {"--camera-jpeg", "auto"}}};

// When tovrin-sim logged a velocity command with this px at or after `from`.
bool commandAt(const netem::Simulator& sim, double px, Clock::time_point from,
               Clock::time_point* at)
{
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        for (const netem::LogLine& l : sim.log())
            if (l.at >= from && netem::contains(l.text, {"\"event\":\"message\"", "\"type\":2,",
                                                         "\"interf\":4,", "\"subtype\":1,"})) {
                const size_t p = l.text.find("\"px\":");
                if (p != std::string::npos && std::strtod(l.text.c_str() + p + 5, nullptr) == px) {
                    *at = l.at;
                    return true;
                }
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int links(int snapshots)
{
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::fprintf(stderr, "bench_slowlink: %s\n", why.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link("slow");
    if (const std::string failed = link.create(); !failed.empty()) {
        std::fprintf(stderr, "bench_slowlink: %s failed\n", failed.c_str());
        return 1;
    }
    netem::Simulator sim(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kSimPort);
    if (const std::string failed = sim.start(); !failed.empty()) {
        std::fprintf(stderr, "bench_slowlink: %s\n", failed.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<netem::Simulator>> guards;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        std::vector<std::string> args = {
            "--server", std::string(netem::kServerAddress) + ":" + std::to_string(kSimPort),
            "--allow", netem::kClientAddress};
        args.insert(args.end(), kSettings[i].args.begin(), kSettings[i].args.end());
        guards.push_back(std::make_unique<netem::Simulator>(
            TOVRIN_GUARD_EXECUTABLE, link.serverNamespace(), uint16_t(6666 + i), args));
        if (const std::string failed = guards.back()->start(); !failed.empty()) {
            std::fprintf(stderr, "bench_slowlink: %s\n", failed.c_str());
            return 1;
        }
    }
    int errors = 0;
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            ++errors;
            return;
        }
        for (double kbps : {128.0, 1000.0}) {
            link.setShape({100, 0, 0, kbps});
            for (size_t i = 0; i < std::size(kSettings); ++i) {
                try {
                    PlayerCc::PlayerClient pc(netem::kServerAddress, uint32_t(6666 + i));
                    PlayerCc::Position2dProxy position(&pc, 0);
                    position.SetMotorEnable(true);
                    pc.ReadIfWaiting();
                    PlayerCc::CameraProxy camera(&pc, 0);
                    pc.Read();
                    camera.SaveFrame("bench-frame", 4);
                    for (int n = 0; n < snapshots; ++n) {
                        const double px = 0.01 * (n + 1);
                        position.SetSpeed(px, 0);
                        Clock::time_point at;
                        commandAt(sim, px, Clock::time_point(), &at);
                        const auto pressed = Clock::now();
                        pc.Read();
                        camera.SaveFrame("bench-frame", 4);
                        const auto done = Clock::now();
                        const auto stopPressed = pressed + std::chrono::milliseconds(500);
                        std::this_thread::sleep_until(stopPressed);
                        position.SetSpeed(0, 0);
                        if (!commandAt(sim, 0, stopPressed, &at))
                            ++errors;
                        figure(kbps, kSettings[i].name, "snapshot_s", between(pressed, done));
                        figure(kbps, kSettings[i].name, "stop_s", between(stopPressed, at));
                        figure(kbps, kSettings[i].name, "compressed", camera.GetCompression());
                        removeBenchFrames();
                    }
                } catch (const PlayerCc::PlayerError& e) {
                    std::fprintf(stderr, "%.0f %s: %s: %s\n", kbps, kSettings[i].name,
                                 e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
                    ++errors;
                }
                // The link's queues drain before the next setting.
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    });
    client.join();
    removeBenchFrames();
    summary();
    return errors == 0 ? 0 : 1;
}

// A program in the background with its standard output on a pipe.
struct Child
{
    pid_t pid = -1;
    FILE* out = nullptr;
    explicit Child(std::vector<std::string> args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
    }
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out)
            std::fclose(out);
    }
    // The port of its "listening on ADDR:PORT" line; 0 when it never came.
    uint16_t port()
    {
        char line[256];
        if (!out || !std::fgets(line, sizeof line, out))
            return 0;
        const std::string s = line;
        const size_t colon = s.rfind(':');
        return s.rfind("listening on", 0) == 0 && colon != std::string::npos
                   ? uint16_t(std::atoi(s.c_str() + colon + 1))
                   : 0;
    }
};

// CPU time of all threads of a process, in seconds: the first field of each thread's
// /proc/PID/task/TID/schedstat (nanoseconds on a CPU), finer than utime + stime's ticks.
double cpuSeconds(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(dir + "/" + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (f >> ns)
                total += double(ns) / 1e9;
        }
        ::closedir(d);
    }
    return total;
}

int cpu(double seconds)
{
    Child sim({TOVRIN_SIM_EXECUTABLE, "--port", "0"});
    const uint16_t simPort = sim.port();
    if (!simPort)
        return 1;
    for (const Setting& s : kSettings) {
        std::vector<std::string> args = {TOVRIN_GUARD_EXECUTABLE, "--port", "0", "--server",
                                         "127.0.0.1:" + std::to_string(simPort)};
        args.insert(args.end(), s.args.begin(), s.args.end());
        Child guard(args);
        const uint16_t port = guard.port();
        if (!port)
            return 1;
        try {
            PlayerCc::PlayerClient pc("127.0.0.1", port);
            PlayerCc::CameraProxy camera(&pc, 0);
            pc.Read();
            const double before = cpuSeconds(guard.pid);
            const auto t0 = Clock::now();
            for (int n = 1; between(t0, Clock::now()) < seconds; ++n) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * n));
                pc.Read();
            }
            const double used = cpuSeconds(guard.pid) - before;
            std::printf("%s guard_cpu_percent %.3f\n", s.name,
                        100 * used / between(t0, Clock::now()));
            std::printf("%s compressed %u\n", s.name, camera.GetCompression());
        } catch (const PlayerCc::PlayerError& e) {
            std::fprintf(stderr, "%s: %s\n", s.name, e.GetErrorStr().c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string what = argc == 3 ? argv[1] : "";
    if (what == "links")
        return links(std::atoi(argv[2]));
    if (what == "cpu")
        return cpu(std::atof(argv[2]));
    std::fprintf(stderr, "usage: %s links SNAPSHOTS | cpu SECONDS\n", argv[0]);
    return 2;
}
