// What tovrin-guard costs on loopback, the program itself run as a child process:
//   bench_guard latency [COMMANDS]   a velocity command from the client's send until a
//       server's read of it, straight and through the guard, in ABBA blocks of COMMANDS
//       (default 2000) one at a time; the guard's addition is the difference of the
//       blocks' medians
//   bench_guard camera [SECONDS]     one client through the guard, PUSH mode, position2d
//       and a 320x240 camera of tovrin-sim at 10 Hz for SECONDS (default 30): the guard's
//       CPU time (utime + stime) as a share of one core
//   bench_guard memory [SECONDS]     a session through the guard for SECONDS (default 60;
//       600 for the figure): a drive command a second and the camera at 10 Hz; the
//       guard's resident memory every 10 s
// Prints min / median / max where there are samples, one figure a line.
#include "guard/Guard.h"
#include "protocol/messages.h"
#include "simulator/Server.h"
#include "support/Loopback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The guard as a child process in front of 127.0.0.1:aServerPort on an ephemeral port.
class GuardProcess
{
public:
    explicit GuardProcess(uint16_t aServerPort)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            std::exit(1);
        const std::string server = "127.0.0.1:" + std::to_string(aServerPort);
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::execl(TOVRIN_GUARD_EXECUTABLE, "tovrin-guard", "--server", server.c_str(), "--port",
                    "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        mOut = out[0];
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
            std::fprintf(stderr, "bench_guard: the guard did not start: %s\n", line.c_str());
            std::exit(1);
        }
        mPort = uint16_t(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    }
    ~GuardProcess()
    {
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
        ::close(mOut);
    }
    uint16_t port() const { return mPort; }
    // utime + stime so far, s.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(mPid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = all.rfind(')');
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14)
                utime = std::strtod(field.c_str(), nullptr);
            if (i == 15) {
                stime = std::strtod(field.c_str(), nullptr);
                break;
            }
        }
        return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    // VmRSS, KiB.
    long residentKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(mPid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    uint16_t mPort = 0;
};

std::vector<uint8_t> clientMessage(uint32_t aInterf, uint32_t aIndex, uint32_t aType,
                                   uint32_t aSubtype, const std::vector<uint8_t>& aBody,
                                   uint16_t aServerPort)
{
    return message(
        makeHeader(clientAddress(aInterf, aIndex, aServerPort), aType, aSubtype, wallClock()),
        aBody);
}

std::vector<uint8_t> velocity(double aPx, uint16_t aServerPort)
{
    std::vector<uint8_t> body;
    encode(body, Velocity{aPx, 0, 0, 1});
    return clientMessage(kPosition2dInterface, 0, kCommand, kPosition2dCmdVel, body, aServerPort);
}

std::vector<uint8_t> request(uint32_t aInterf, uint32_t aSubtype, const std::vector<uint8_t>& aBody)
{
    return clientMessage(aInterf, 0, kRequest, aSubtype, aBody, 0);
}

template <typename T> std::vector<uint8_t> body(const T& aValue)
{
    std::vector<uint8_t> out;
    encode(out, aValue);
    return out;
}

void printStats(const char* aName, std::vector<double> v, const char* aUnit)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return;
    std::printf("%s min/median/max %.4f / %.4f / %.4f %s (n=%zu)\n", aName, v.front(),
                v[v.size() / 2], v.back(), aUnit, v.size());
}

// --- latency -------------------------------------------------------------------------

// A server that greets and notes when each message arrives.
class Sink
{
public:
    Sink()
    {
        mListen = loopback::listenOnLoopback(&mPort, 8);
        mThread = std::thread([this] { run(); });
    }
    ~Sink()
    {
        mStop = true;
        mThread.join();
        ::close(mListen);
    }
    uint16_t port() const { return mPort; }
    long count() const { return mCount.load(); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(mLast.load())); }

private:
    void run()
    {
        while (!mStop) {
            if (!loopback::waitReady(mListen, POLLIN, Clock::now() + std::chrono::seconds(60),
                                     &mStop))
                return;
            const int fd = loopback::acceptConnection(mListen);
            if (fd < 0)
                continue;
            const auto b = banner("3.1.1-bench");
            loopback::sendAll(fd, b.data(), b.size());
            std::vector<uint8_t> m;
            while (loopback::receiveMessage(fd, &m, Clock::now() + std::chrono::seconds(60),
                                            &mStop) == loopback::Receive::Complete) {
                mLast = Clock::now().time_since_epoch().count();
                ++mCount;
            }
            ::close(fd);
        }
    }
    int mListen = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<long> mCount{0};
    std::atomic<Clock::rep> mLast{0};
    std::thread mThread;
};

// One block: aCommands velocity commands to port aPort, one at a time; their latencies, us.
std::vector<double> latencyBlock(const Sink& aSink, uint16_t aPort, int aCommands)
{
    const int fd = loopback::connectToLoopback(aPort, true);
    uint8_t greeting[kBannerSize];
    if (fd < 0 || loopback::receiveExactly(fd, greeting, sizeof greeting,
                                           Clock::now() + std::chrono::seconds(5)) !=
                      loopback::Receive::Complete) {
        std::fprintf(stderr, "bench_guard: no banner\n");
        std::exit(1);
    }
    std::vector<double> out;
    const std::vector<uint8_t> command = velocity(0.1, aSink.port());
    for (int i = 0; i < aCommands; ++i) {
        const long before = aSink.count();
        const Clock::time_point sent = Clock::now();
        loopback::sendAll(fd, command);
        while (aSink.count() == before)
            ; // spin: a sleep would add its own wake-up to every sample
        out.push_back(std::chrono::duration<double, std::micro>(aSink.last() - sent).count());
    }
    ::close(fd);
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int latency(int aCommands)
{
    Sink sink;
    GuardProcess guard(sink.port());
    latencyBlock(sink, guard.port(), 200); // warm-up of both paths
    latencyBlock(sink, sink.port(), 200);
    std::vector<double> direct, through, added;
    for (int block = 0; block < 4; ++block) {
        std::vector<double> a, b;
        for (int side : {0, 1, 1, 0}) {
            const std::vector<double> v =
                latencyBlock(sink, side ? guard.port() : sink.port(), aCommands);
            (side ? b : a).insert((side ? b : a).end(), v.begin(), v.end());
        }
        direct.push_back(median(a));
        through.push_back(median(b));
        added.push_back(median(b) - median(a));
    }
    printStats("latency_direct_us (block medians)", direct, "us");
    printStats("latency_guard_us (block medians)", through, "us");
    printStats("latency_added_us (block medians)", added, "us");
    return 0;
}

// --- a session through the guard: camera and commands -------------------------------

// PUSH mode (the default), position2d with the motors on and the camera open; then the
// data is read as it comes and a drive command goes every aCommandEvery s (0: none).
void session(uint16_t aPort, uint16_t aServerPort, double aSeconds, double aCommandEvery,
             const std::function<void(double)>& aEveryTenSeconds)
{
    const int fd = loopback::connectToLoopback(aPort, true);
    uint8_t greeting[kBannerSize];
    if (fd < 0 || loopback::receiveExactly(fd, greeting, sizeof greeting,
                                           Clock::now() + std::chrono::seconds(5)) !=
                      loopback::Receive::Complete) {
        std::fprintf(stderr, "bench_guard: no banner\n");
        std::exit(1);
    }
    for (uint32_t interf : {uint32_t(kPosition2dInterface), uint32_t(kCameraInterface)})
        loopback::sendAll(fd,
                          request(kPlayerInterface, kPlayerReqDev,
                                  body(DeviceRequest{0, aServerPort, interf, 0, kAccessOpen, ""})));
    loopback::sendAll(fd, clientMessage(kPosition2dInterface, 0, kRequest, kPosition2dReqMotorPower,
                                        body(MotorPower{1}), aServerPort));
    const Clock::time_point t0 = Clock::now();
    double nextCommand = 0, nextReport = 0;
    int commands = 0;
    std::vector<uint8_t> m;
    long frames = 0;
    while (since(t0) < aSeconds) {
        const double t = since(t0);
        if (aCommandEvery > 0 && t >= nextCommand) {
            // Forward and back in turn, so that the robot stays in the room.
            loopback::sendAll(fd, velocity(commands++ % 2 ? -0.1 : 0.1, aServerPort));
            nextCommand += aCommandEvery;
        }
        if (t >= nextReport) {
            aEveryTenSeconds(t);
            nextReport += 10;
        }
        if (loopback::receiveMessage(fd, &m, Clock::now() + std::chrono::milliseconds(200)) ==
                loopback::Receive::Complete &&
            m.size() >= kHeaderSize) {
            const Header h = decodeHeader(m.data());
            frames += h.type == kData && h.interf == kCameraInterface;
        }
    }
    std::printf("camera_frames %ld in %.0f s\n", frames, aSeconds);
    ::close(fd);
}

int camera(double aSeconds)
{
    sim::Options o;
    o.port = 0;
    o.recordReceived = false;
    sim::Server server(o);
    server.start();
    GuardProcess guard(server.port());
    double cpu0 = 0;
    Clock::time_point t0;
    bool started = false;
    std::vector<double> shares;
    double lastCpu = 0;
    double lastAt = 0;
    session(guard.port(), server.port(), aSeconds, 0, [&](double t) {
        const double cpu = guard.cpuSeconds();
        if (!started) {
            started = true;
            cpu0 = cpu;
            t0 = Clock::now();
        } else {
            shares.push_back(100 * (cpu - lastCpu) / (t - lastAt));
        }
        lastCpu = cpu;
        lastAt = t;
    });
    const double wall = since(t0);
    const double cpu = guard.cpuSeconds() - cpu0;
    std::printf("guard_cpu_percent_of_a_core %.3f %% (%.3f s CPU in %.1f s)\n", 100 * cpu / wall,
                cpu, wall);
    printStats("guard_cpu_percent_per_10s", shares, "%");
    return 0;
}

int memory(double aSeconds)
{
    sim::Options o;
    o.port = 0;
    o.recordReceived = false;
    sim::Server server(o);
    server.start();
    GuardProcess guard(server.port());
    std::vector<double> rss;
    session(guard.port(), server.port(), aSeconds, 1.0, [&](double t) {
        const long kib = guard.residentKiB();
        std::printf("guard_rss_kib at %.0f s: %ld\n", t, kib);
        std::fflush(stdout);
        if (t >= 10) // after the first frames have set up the buffers
            rss.push_back(double(kib));
    });
    const long end = guard.residentKiB();
    std::printf("guard_rss_kib at the end: %ld\n", end);
    rss.push_back(double(end));
    printStats("guard_rss_kib from 10 s on", rss, "KiB");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string what = argc > 1 ? argv[1] : "";
    const double n = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
    if (what == "latency")
        return latency(n > 0 ? int(n) : 2000);
    if (what == "camera")
        return camera(n > 0 ? n : 30);
    if (what == "memory")
        return memory(n > 0 ? n : 60);
    std::fprintf(stderr, "usage: %s latency [COMMANDS] | camera [SECONDS] | memory [SECONDS]\n",
                 argv[0]);
    return 2;
}
