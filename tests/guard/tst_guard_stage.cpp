// tovrin-guard in front of the real Player server with Stage (the kit), both in the
// server's namespace of a link emulator; the client layer in the client's namespace
// drives the robot at 0.2 m/s, then the link is cut. A watcher on the robot's side (the
// layer, straight to Player on the server namespace's loopback) reads the robot's pose.
//   tst_guard_stage partition
//       the test: an 8 s cut; the robot must stand within 4 s of the cut (the guard's
//       zero), and drive again on a fresh command once the link is back
//   tst_guard_stage hang [SECONDS]
//       a guard that hangs (SIGSTOP) while the robot drives, under a watchdog that does
//       what systemd's does with the service's WatchdogSec=2s and WatchdogSignal=SIGKILL
//       (0: none; the hang then lasts 10 s): the robot must stand within 2 + 4 s of the
//       hang, its connections closing when the guard is killed; prints the time
//   tst_guard_stage distance SECONDS guard|relay [both|toserver|toclient]
//       the figure: a cut of SECONDS (60) of both directions or of one, through the
//       guard or through a plain relay of bytes in its place; prints the time from the
//       cut until the robot stood and the distance it drove after the cut
//   tst_guard_stage departure
//       the operator drives through the guard while an observer, also through it, opens
//       position2d and leaves after 1 s: the robot drives on (Player + Stage alone stops
//       it, and its data to every client, when any client unsubscribes), and the
//       operator's data rounds go on
// The world is an empty plane (no wall to stop the robot), Stage without its window.
// Needs root, ip and ethtool, and the kit; otherwise it exits with status 77.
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
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

using stagerig::Relay;
using stagerig::Setup;
using stagerig::Watcher;
using stagerig::writeWorld;

using checks::check;
using checks::failures;
using checks::kSkip;
using checks::sleepFor;

constexpr uint16_t kPlayerPort = 6665;
constexpr uint16_t kGuardPort = 6666;
constexpr double kSpeed = 0.2;
constexpr double kStopBound = 4.0; // s after the cut

// systemd's watchdog for one process: a datagram socket where $NOTIFY_SOCKET names it,
// and SIGKILL for the process once no WATCHDOG=1 came for the interval.
class Watchdog
{
public:
    Watchdog(const std::string& aPath, double aInterval) : mPath(aPath), mInterval(aInterval)
    {
        mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", aPath.c_str());
        ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::setenv("NOTIFY_SOCKET", aPath.c_str(), 1);
        ::setenv("WATCHDOG_USEC", std::to_string(long(aInterval * 1e6)).c_str(), 1);
    }
    ~Watchdog()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        ::close(mFd);
        ::unlink(mPath.c_str());
    }
    // Watches aPid from now on; the children started before this inherited the socket.
    void watch(pid_t aPid)
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        mThread = std::thread([this, aPid] {
            Clock::time_point last = Clock::now();
            while (!mStop) {
                pollfd p{mFd, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    char buf[256];
                    const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
                    if (n > 0 &&
                        std::string(buf, size_t(n)).find("WATCHDOG=1") != std::string::npos)
                        last = Clock::now();
                }
                if (std::chrono::duration<double>(Clock::now() - last).count() > mInterval) {
                    ::kill(aPid, SIGKILL);
                    std::lock_guard lock(mMutex);
                    mKilledAt = Clock::now();
                    return;
                }
            }
        });
    }
    Clock::time_point killedAt()
    {
        std::lock_guard lock(mMutex);
        return mKilledAt;
    }

private:
    std::string mPath;
    double mInterval;
    int mFd = -1;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    Clock::time_point mKilledAt{};
};

double distance(const Watcher::Sample& a, const Watcher::Sample& b)
{
    return std::hypot(b.x - a.x, b.y - a.y);
}

// From the cut on: when the robot last moved (s after the cut; it stood from then on),
// and how far it went.
void afterCut(const std::vector<Watcher::Sample>& all, Clock::time_point cutAt, double aCut,
              double* stoodAfter, double* driven)
{
    // Only what happened while the link was cut.
    std::vector<Watcher::Sample> s;
    for (const Watcher::Sample& w : all)
        if (w.at <= cutAt + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(aCut)))
            s.push_back(w);
    size_t first = 0;
    while (first < s.size() && s[first].at < cutAt)
        ++first;
    *stoodAfter = -1;
    *driven = 0;
    if (first == 0 || first >= s.size())
        return;
    const Watcher::Sample& atCut = s[first - 1];
    size_t lastMove = first - 1;
    for (size_t i = first; i < s.size(); ++i)
        if (distance(s[i - 1], s[i]) > 1e-6)
            lastMove = i;
    *stoodAfter = std::chrono::duration<double>(s[lastMove].at - cutAt).count();
    *driven = distance(atCut, s.back());
}

// Drives through port aPort of the server's address, cuts the link after 1 s of driving
// for aCut seconds, then (with aAfter) drives again. Returns false on a layer error.
struct Drive
{
    Clock::time_point cutAt;
    bool drivesAgain = false;
    std::string error;
};

Drive drive(netem::LinkEmulator& link, Watcher& watcher, uint16_t aPort, double aCut, bool aAfter,
            bool toServer, bool toClient)
{
    Drive d;
    try {
        PlayerCc::PlayerClient client(netem::kServerAddress, aPort);
        PlayerCc::Position2dProxy position(&client, 0);
        position.SetMotorEnable(true);
        position.SetSpeed(kSpeed, 0);
        sleepFor(1.5);
        d.cutAt = Clock::now();
        link.setCut(toServer, toClient);
        sleepFor(aCut);
        link.setCut(false, false);
        if (aAfter) {
            const size_t before = watcher.samples().size();
            position.SetSpeed(kSpeed, 0);
            sleepFor(2);
            const std::vector<Watcher::Sample> s = watcher.samples();
            d.drivesAgain = s.size() > before + 2 && distance(s[before], s.back()) > 0.1;
        }
        position.SetSpeed(0, 0);
        sleepFor(0.5);
    } catch (const PlayerCc::PlayerError& e) {
        d.error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    return d;
}

// The operator drives; an observer comes and goes. Returns when the observer left.
struct Departure
{
    Clock::time_point leftAt;
    int readsAfter = 0; // of 10
    std::string error;
};

Departure departure(uint16_t aPort)
{
    Departure d;
    try {
        PlayerCc::PlayerClient client(netem::kServerAddress, aPort);
        PlayerCc::Position2dProxy position(&client, 0);
        position.SetMotorEnable(true);
        position.SetSpeed(kSpeed, 0);
        sleepFor(1);
        {
            PlayerCc::PlayerClient observer(netem::kServerAddress, aPort);
            PlayerCc::Position2dProxy watched(&observer, 0);
            observer.Read();
            sleepFor(1);
        }
        d.leftAt = Clock::now();
        sleepFor(2);
        for (int i = 0; i < 10; ++i) {
            try {
                client.Read();
                ++d.readsAfter;
            } catch (const PlayerCc::PlayerError&) {
            }
        }
        position.SetSpeed(0, 0);
        sleepFor(0.5);
    } catch (const PlayerCc::PlayerError& e) {
        d.error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    return d;
}

// Drives, then stops the guard's process (SIGSTOP) for the watchdog to find; the robot's
// standstill is measured from the hang.
int hang(ChildProcess& guard, Watchdog* watchdog, Watcher& watcher, netem::LinkEmulator& link,
         uint16_t aPort, double aWatchdog, const std::string& aDir)
{
    if (watchdog)
        watchdog->watch(guard.pid());
    Clock::time_point hungAt{};
    std::string error;
    const double hold = aWatchdog > 0 ? aWatchdog + 6 : 10;
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            error = "cannot enter the client's namespace";
            return;
        }
        try {
            PlayerCc::PlayerClient c(netem::kServerAddress, aPort);
            PlayerCc::Position2dProxy position(&c, 0);
            position.SetMotorEnable(true);
            position.SetSpeed(kSpeed, 0);
            sleepFor(1.5);
            hungAt = Clock::now();
            ::kill(guard.pid(), SIGSTOP);
            sleepFor(hold);
        } catch (const PlayerCc::PlayerError& e) {
            error = e.GetErrorFun() + ": " + e.GetErrorStr();
        }
    });
    client.join();
    ::kill(guard.pid(), SIGCONT);
    double stoodAfter = -1, driven = 0;
    afterCut(watcher.samples(), hungAt, hold, &stoodAfter, &driven);
    const double killedAfter =
        watchdog && watchdog->killedAt() != Clock::time_point{}
            ? std::chrono::duration<double>(watchdog->killedAt() - hungAt).count()
            : -1;
    std::printf("hang watchdog_s %.1f killed_after_s %.2f stood_after_s %.2f "
                "driven_after_hang_m %.3f%s%s\n",
                aWatchdog, killedAfter, stoodAfter, driven, error.empty() ? "" : " layer_error ",
                error.c_str());
    if (aWatchdog > 0) {
        check(stoodAfter >= 0 && stoodAfter <= aWatchdog + kStopBound,
              "Stage's robot stood within the watchdog's time and 4 s of the hang");
        check(killedAfter >= 0, "the watchdog killed the hung guard");
    }
    std::error_code ignored;
    std::filesystem::remove_all(aDir, ignored);
    std::printf("%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const double cut = argc > 2 ? std::strtod(argv[2], nullptr) : 60;
    const bool viaGuard = argc > 3 ? std::string(argv[3]) != "relay" : true;
    const std::string direction = argc > 4 ? argv[4] : "both";
    const bool toServer = direction != "toclient";
    const bool toClient = direction != "toserver";
    if (mode != "partition" && mode != "distance" && mode != "hang" && mode != "departure") {
        std::fprintf(
            stderr,
            "usage: %s partition | departure | hang [SECONDS] | distance SECONDS guard|relay "
            "[both|toserver|toclient]\n",
            argv[0]);
        return 2;
    }
    const double watchdogSeconds = mode == "hang" && argc > 2 ? std::strtod(argv[2], nullptr) : 2;
    const std::string kit = TOVRIN_PLAYER_KIT;
    if (!stagerig::haveKit(kit)) {
        std::printf(
            "skipped: no Player kit (TOVRIN_PLAYER_KIT, by default ../shared/player-3.1)\n");
        return kSkip;
    }
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return kSkip;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link("gs");
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    const Setup setup = writeWorld("tovrin-guard-stage");
    ChildProcess player(link.serverNamespace(),
                        {kit + "/bin/player-kit-server", setup.cfg, std::to_string(kPlayerPort)},
                        setup.dir + "/player.log");
    sleepFor(2); // Player loads Stage before it listens
    std::unique_ptr<ChildProcess> guard;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<Watchdog> watchdog;
    if (mode == "hang" && watchdogSeconds > 0)
        watchdog = std::make_unique<Watchdog>(setup.dir + "/notify", watchdogSeconds);
    uint16_t port = kGuardPort;
    if (viaGuard || mode != "distance") {
        guard = std::make_unique<ChildProcess>(
            link.serverNamespace(),
            std::vector<std::string>{TOVRIN_GUARD_EXECUTABLE, "--bind", netem::kServerAddress,
                                     "--allow", netem::kClientAddress, "--port",
                                     std::to_string(kGuardPort), "--log", setup.dir + "/guard.log"},
            setup.dir + "/guard.out");
    } else {
        relay = std::make_unique<Relay>(link.serverNamespace(), kGuardPort + 1, kPlayerPort);
        port = kGuardPort + 1;
    }
    sleepFor(0.5);
    Watcher watcher(link.serverNamespace());
    sleepFor(0.5);
    if (mode == "departure") {
        Departure dep;
        std::thread operatorThread([&] {
            if (!netem::enter(link.clientNamespace())) {
                dep.error = "cannot enter the client's namespace";
                return;
            }
            dep = departure(port);
        });
        operatorThread.join();
        // The robot's way in the 1.5 s from 0.5 s after the observer left.
        const std::vector<Watcher::Sample> s = watcher.samples();
        const auto from = dep.leftAt + std::chrono::milliseconds(500);
        const auto to = dep.leftAt + std::chrono::milliseconds(2000);
        const Watcher::Sample* a = nullptr;
        const Watcher::Sample* b = nullptr;
        for (const Watcher::Sample& w : s) {
            if (!a && w.at >= from)
                a = &w;
            if (w.at <= to)
                b = &w;
        }
        const double way = a && b ? distance(*a, *b) : 0;
        std::printf("after the observer left: %.3f m in 1.5 s, %d of 10 data rounds\n", way,
                    dep.readsAfter);
        check(dep.error.empty(), "the layer reports nothing" +
                                     (dep.error.empty() ? std::string() : " (" + dep.error + ")"));
        check(way > 0.2, "the robot drove on at the operator's command");
        check(dep.readsAfter == 10, "the operator's data rounds went on");
        if (failures > 0) {
            std::ifstream log(setup.dir + "/guard.log");
            for (std::string line; std::getline(log, line);)
                if (line.find("\"event\":\"message\"") == std::string::npos ||
                    line.find("\"interf\":1,") != std::string::npos)
                    std::printf("guard: %s\n", line.c_str());
        }
        std::printf("%d check(s) failed\n", failures);
        std::error_code ignored;
        std::filesystem::remove_all(setup.dir, ignored);
        return failures == 0 ? 0 : 1;
    }
    if (mode == "hang")
        return hang(*guard, watchdog.get(), watcher, link, port, watchdogSeconds, setup.dir);
    Drive d;
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            d.error = "cannot enter the client's namespace";
            return;
        }
        d = drive(link, watcher, port, mode == "partition" ? 8 : cut, mode == "partition", toServer,
                  toClient);
    });
    client.join();
    double stoodAfter = -1, driven = 0;
    afterCut(watcher.samples(), d.cutAt, mode == "partition" ? 8 : cut, &stoodAfter, &driven);
    if (watcher.samples().empty())
        check(false, "the watcher reads the robot (" + watcher.error() + ")");
    if (mode == "distance") {
        std::printf("%s %s cut_s %.0f stood_after_s %.2f driven_after_cut_m %.3f%s%s\n",
                    viaGuard ? "guard" : "relay", direction.c_str(), cut, stoodAfter, driven,
                    d.error.empty() ? "" : " layer_error ", d.error.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(setup.dir, ignored);
        return 0;
    }
    std::printf("stood %.2f s after the cut, %.3f m driven after it\n", stoodAfter, driven);
    check(stoodAfter >= 0 && stoodAfter <= kStopBound,
          "Stage's robot stood within 4 s of the cut, as the watcher on its side saw");
    check(d.error.empty(),
          "the layer reports nothing" + (d.error.empty() ? std::string() : " (" + d.error + ")"));
    check(d.drivesAgain, "a fresh command after the return drives again");
    if (failures > 0) {
        std::ifstream log(setup.dir + "/guard.log");
        for (std::string line; std::getline(log, line);)
            if (line.find("\"event\":\"message\"") == std::string::npos)
                std::printf("guard: %s\n", line.c_str());
    }
    std::printf("%d check(s) failed\n", failures);
    std::error_code ignored;
    std::filesystem::remove_all(setup.dir, ignored);
    return failures == 0 ? 0 : 1;
}
