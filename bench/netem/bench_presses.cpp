// Presses of a key through the project's layer over an emulated link (one way DELAY ms,
// +-JITTER ms, LOSS %), to the kit's Player + Stage through tovrin-guard or through a plain
// relay of bytes in its place, both in the server's namespace; the truth from a watcher
// on the robot's side (the layer, straight to Player on that namespace's loopback).
//   bench_presses DELAY JITTER LOSS guard|relay PRESSES [GUARD] [press|repeat]
//       press   one command per press (0.2 m/s), a zero per release; holds of 0.5 to 2.9 s,
//               0.7 s between presses
//       repeat  a held key's auto-repeat: 3 s holds, a release and a press every 40 ms
//   GUARD: another tovrin-guard to run ("-": the build's; VIA then says otherguard).
//   Prints one line:
//   presses MODE DELAY JITTER LOSS VIA presses N refused R never_moved M standstill S
//       refused      the guard's "stale command" lines
//       never_moved  presses during which the robot never moved
//       standstill   the share of the held time (as the robot should see it: each hold
//                    shifted by the one-way delay) in which the robot stood
// Needs root, ip, ethtool and the kit.
#include "LinkEmulator.h"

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
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

constexpr uint16_t kPlayerPort = 6665;
constexpr uint16_t kGuardPort = 6666;
constexpr double kSpeed = 0.2;

void sleepFor(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A program run in a network namespace, its output to a file; ended in the destructor.
class Process
{
public:
    Process(const std::string& ns, std::vector<std::string> argv, const std::string& log)
    {
        const std::string nsPath = "/run/netns/" + ns;
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0)
                ::_exit(127);
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Process()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(mPid, nullptr, WNOHANG) == mPid)
                return;
            sleepFor(0.02);
        }
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t mPid = -1;
};

// A plain relay of bytes, in the guard's place: what the operator reaches a Player that
// listens on loopback only through, without any rule.
class Relay
{
public:
    Relay(const std::string& ns, uint16_t aListenPort, uint16_t aServerPort)
    {
        mThread = std::thread([=] {
            if (!netem::enter(ns))
                return;
            const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(aListenPort);
            ::inet_pton(AF_INET, netem::kServerAddress, &a.sin_addr);
            if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0)
                return;
            {
                std::lock_guard lock(mMutex);
                mListening = true;
            }
            pollfd p{l, POLLIN, 0};
            while (!mStop && ::poll(&p, 1, 100) >= 0) {
                if (!(p.revents & POLLIN))
                    continue;
                const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(aServerPort);
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (c < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    ::close(c);
                    ::close(s);
                    continue;
                }
                pump(c, s);
            }
            ::close(l);
        });
        for (int i = 0; i < 100 && !listening(); ++i)
            sleepFor(0.02);
    }
    ~Relay()
    {
        mStop = true;
        mThread.join();
    }
    bool listening()
    {
        std::lock_guard lock(mMutex);
        return mListening;
    }

private:
    // One connection at a time, both ways, until either end closes.
    void pump(int c, int s)
    {
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        char buf[65536];
        while (!mStop && ::poll(p, 2, 100) >= 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!p[i].revents)
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n)
                    done = true;
            }
            if (done)
                break;
        }
        ::close(c);
        ::close(s);
    }
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    bool mListening = false;
};

// The robot's pose as Player reports it, read on the robot's side.
class Watcher
{
public:
    explicit Watcher(const std::string& ns)
    {
        mThread = std::thread([this, ns] {
            if (!netem::enter(ns))
                return;
            // Player with Stage stops publishing to the clients that stay when one leaves,
            // until a client subscribes again: the watcher then subscribes afresh.
            while (!mStop) {
                try {
                    PlayerCc::PlayerClient client("127.0.0.1", kPlayerPort);
                    PlayerCc::Position2dProxy position(&client, 0);
                    while (!mStop) {
                        client.Read();
                        std::lock_guard lock(mMutex);
                        mSamples.push_back({Clock::now(), position.GetXPos(), position.GetYPos()});
                    }
                } catch (const PlayerCc::PlayerError& e) {
                    std::lock_guard lock(mMutex);
                    mError = e.GetErrorStr();
                }
            }
        });
    }
    ~Watcher()
    {
        mStop = true;
        mThread.join();
    }
    struct Sample
    {
        Clock::time_point at;
        double x, y;
    };
    std::vector<Sample> samples()
    {
        std::lock_guard lock(mMutex);
        return mSamples;
    }
    std::string error()
    {
        std::lock_guard lock(mMutex);
        return mError;
    }

private:
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<Sample> mSamples;
    std::string mError;
};

struct Setup
{
    std::string dir;
    std::string cfg;
};

// An empty plane with one robot, and Player's configuration for it.
Setup writeWorld()
{
    char dir[] = "/tmp/tovrin-presses.XXXXXX";
    if (!::mkdtemp(dir))
        return {};
    const std::string d = dir;
    std::ofstream(d + "/plane.world") << "resolution 0.02\n"
                                         "interval_sim 10\n"
                                         "define robot position\n"
                                         "(\n"
                                         "  size [ 0.44 0.38 0.22 ]\n"
                                         "  drive \"diff\"\n"
                                         "  localization \"gps\"\n"
                                         "  localization_origin [ 0 0 0 0 ]\n"
                                         ")\n"
                                         "robot ( name \"r0\" pose [ -20 0 0 0 ] )\n";
    std::ofstream(d + "/plane.cfg")
        << "driver\n(\n  name \"stage\"\n  provides [ \"simulation:0\" ]\n"
           "  plugin \"stageplugin\"\n  worldfile \""
        << d
        << "/plane.world\"\n  usegui 0\n)\n"
           "driver\n(\n  name \"stage\"\n  provides [ \"position2d:0\" ]\n"
           "  model \"r0\"\n)\n";
    ::chmod(dir, 0755);
    return {d, d + "/plane.cfg"};
}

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
                     "usage: %s DELAY JITTER LOSS guard|relay PRESSES [GUARD] [press|repeat]\n",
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
    const bool repeat = argc > 7 && std::string(argv[7]) == "repeat";
    const std::string kit = TOVRIN_PLAYER_KIT;
    struct stat st
    {
    };
    if (kit.empty() || ::stat((kit + "/bin/player-kit-server").c_str(), &st) != 0) {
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
    const Setup setup = writeWorld();
    Process player(link.serverNamespace(),
                   {kit + "/bin/player-kit-server", setup.cfg, std::to_string(kPlayerPort)},
                   setup.dir + "/player.log");
    sleepFor(2);
    std::unique_ptr<Process> guard;
    std::unique_ptr<Relay> relay;
    uint16_t port = kGuardPort;
    if (viaGuard) {
        guard = std::make_unique<Process>(
            link.serverNamespace(),
            std::vector<std::string>{guardProgram, "--bind", netem::kServerAddress, "--port",
                                     std::to_string(kGuardPort), "--log", setup.dir + "/guard.log"},
            setup.dir + "/guard.out");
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
                        position.SetSpeed(0, 0);
                        position.SetSpeed(kSpeed, 0);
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
    for (const Hold& h : holds) {
        bool moved = false;
        held += seconds(h.to - h.from);
        for (size_t i = 1; i < s.size(); ++i) {
            // The interval between two samples, within the hold.
            const auto a = std::max(s[i - 1].at, h.from);
            const auto b = std::min(s[i].at, h.to);
            if (b <= a)
                continue;
            const bool moving = std::hypot(s[i].x - s[i - 1].x, s[i].y - s[i - 1].y) > 1e-6;
            moved = moved || moving;
            if (!moving)
                still += seconds(b - a);
        }
        neverMoved += !moved;
    }
    int refused = 0;
    if (viaGuard) {
        std::ifstream log(setup.dir + "/guard.log");
        for (std::string line; std::getline(log, line);)
            refused += line.find("\"event\":\"stale command\"") != std::string::npos;
    }
    std::printf("presses %s %.0f %.0f %.0f %s presses %zu refused %d never_moved %d standstill "
                "%.3f%s%s\n",
                repeat ? "repeat" : "press", delay, jitter, loss,
                !viaGuard                                 ? "relay"
                : guardProgram == TOVRIN_GUARD_EXECUTABLE ? "guard"
                                                          : "otherguard",
                holds.size(), refused, neverMoved, held > 0 ? still / held : 0,
                error.empty() ? "" : " layer_error ", error.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(setup.dir, ignored);
    return 0;
}
