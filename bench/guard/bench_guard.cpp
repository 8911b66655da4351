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
//   bench_guard collision-latency [COMMANDS]   --collision-stop: a velocity command's
//       latency as in latency, in front of a server that also sends a 181-reading scan
//       at 10 Hz, through the guard with and without --collision-stop in ABBA blocks; the
//       stop's addition is the difference of the blocks' medians
//   bench_guard collision-stall [RUNS]   the same server stops sending scans while a
//       command is held (default 20 runs): the time from the last scan it sent until the
//       guard's zero reached it
//   bench_guard collision-cpu [SECONDS]   tovrin-sim with 16 robots, scans at 10 Hz, each
//       robot turning in place on one held command of its own client through the guard,
//       for SECONDS (default 30): the guard's CPU as a share of one core, with and
//       without --collision-stop
//   bench_guard relay [CYCLES [CLIENTS]]   64, 128 and 240 clients (or CLIENTS of them
//       alone), each sent a 16 KB DATA frame at 10 Hz and sending a velocity command at 10 Hz,
//       through the guard and through a plain read/write relay in ABBA blocks (CYCLES of them,
//       default 2): a probe command's added latency and each relay's CPU time per frame, and the
//       guard's figures as ratios to the plain relay's
// Prints min / median / max where there are samples, one figure a line.
#include "guard/Guard.h"
#include "protocol/messages.h"
#include "simulator/Server.h"
#include "support/Checks.h"
#include "support/Loopback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

using checks::since;

// The guard as a child process in front of 127.0.0.1:aServerPort on an ephemeral port.
class GuardProcess
{
public:
    // aPlain: this program's plain relay in the guard's place.
    explicit GuardProcess(uint16_t aServerPort, bool aCollisionStop = false, bool aPlain = false)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            std::exit(1);
        const std::string server = "127.0.0.1:" + std::to_string(aServerPort);
        const std::string port = std::to_string(aServerPort);
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0)
                ::dup2(null, 2); // the journal's lines
            // --per-address: the relay's 240 clients all come from 127.0.0.1.
            if (aPlain)
                ::execl("/proc/self/exe", "bench_guard", "plain-relay", port.c_str(),
                        static_cast<char*>(nullptr));
            else if (aCollisionStop)
                ::execl(TOVRIN_GUARD_EXECUTABLE, "tovrin-guard", "--server", server.c_str(),
                        "--port", "0", "--per-address", "1024", "--collision-stop",
                        static_cast<char*>(nullptr));
            else
                ::execl(TOVRIN_GUARD_EXECUTABLE, "tovrin-guard", "--server", server.c_str(),
                        "--port", "0", "--per-address", "1024", static_cast<char*>(nullptr));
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
    // The process's CPU time so far to the nanosecond, s.
    double cpuClockSeconds() const
    {
        clockid_t clock{};
        timespec ts{};
        if (::clock_getcpuclockid(mPid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
            return cpuSeconds();
        return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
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

// A request to open position2d:aIndex: the guard passes no motion command to a device the
// client has not opened.
std::vector<uint8_t> openDevice(uint32_t aIndex, uint16_t aServerPort)
{
    return request(
        kPlayerInterface, kPlayerReqDev,
        body(DeviceRequest{0, aServerPort, kPosition2dInterface, aIndex, kAccessOpen, ""}));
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
    const long opened = aSink.count();
    loopback::sendAll(fd, openDevice(0, aSink.port()));
    while (aSink.count() == opened)
        ;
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

// --- the collision stop ------------------------------------------------------------

// A Player server for the collision stop: every connection greeted and served on a
// thread of its own; device requests granted, position2d's and the ranger's geometry and
// the ranger's configuration answered; a connection that opened the ranger gets a scan
// (a wall 2 m ahead) every 100 ms while scans are on. Notes when each motion command
// arrives, and when the last scan went.
class RangerSink
{
public:
    RangerSink()
    {
        mListen = loopback::listenOnLoopback(&mPort, 16);
        mAccept = std::thread([this] { acceptLoop(); });
    }
    ~RangerSink()
    {
        mStop = true;
        mAccept.join();
        for (std::thread& t : mThreads)
            t.join();
        ::close(mListen);
    }
    uint16_t port() const { return mPort; }
    long commands() const { return mCount.load(); }
    Clock::time_point lastCommand() const
    {
        return Clock::time_point(Clock::duration(mLast.load()));
    }
    // The last command's forward speed.
    double lastSpeed() const { return mSpeed.load(); }
    Clock::time_point lastScan() const { return Clock::time_point(Clock::duration(mScan.load())); }
    void scans(bool aOn) { mScans = aOn; }
    bool ranging() const { return mRanging.load() > 0; }

private:
    void acceptLoop()
    {
        while (!mStop) {
            if (!loopback::waitReady(mListen, POLLIN, Clock::now() + std::chrono::seconds(60),
                                     &mStop))
                return;
            const int fd = loopback::acceptConnection(mListen);
            if (fd >= 0)
                mThreads.emplace_back([this, fd] { serve(fd); });
        }
    }
    void reply(int fd, const Header& h, const std::vector<uint8_t>& aBody)
    {
        Header r = h;
        r.type = kAck;
        r.timestamp = wallClock();
        loopback::sendAll(fd, message(r, aBody));
    }
    void serve(int fd)
    {
        const auto b = banner("3.1.1-bench");
        loopback::sendAll(fd, b.data(), b.size());
        std::vector<uint8_t> in;
        bool ranger = false;
        Clock::time_point nextScan = Clock::now();
        std::vector<double> ranges(181);
        for (size_t i = 0; i < ranges.size(); ++i) {
            const double a = -1.5707963267948966 + double(i) * 0.017453292519943295;
            const double c = std::cos(a);
            ranges[i] = c > 0.25 ? std::min(8.0, 1.8 / c) : 8.0; // a wall 2 m ahead
        }
        std::vector<uint8_t> scanBody;
        encodeRangerValues(scanBody, ranges.data(), uint32_t(ranges.size()));
        while (!mStop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                uint8_t buf[65536];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.insert(in.end(), buf, buf + n);
                size_t at = 0;
                while (in.size() - at >= kHeaderSize) {
                    const Header h = decodeHeader(in.data() + at);
                    if (in.size() - at < kHeaderSize + h.size)
                        break;
                    const uint8_t* body = in.data() + at + kHeaderSize;
                    if (h.type == kCommand && h.interf == kPosition2dInterface) {
                        mSpeed = decodeVelocity(body, h.size).px;
                        mLast = Clock::now().time_since_epoch().count();
                        ++mCount;
                    } else if (h.type == kRequest && h.interf == kPlayerInterface &&
                               h.subtype == kPlayerReqDev) {
                        DeviceRequest d = decodeDeviceRequest(body, h.size);
                        if (d.interf == kRangerInterface && d.access == kAccessOpen && !ranger) {
                            ranger = true;
                            ++mRanging;
                        }
                        d.driverName = "bench";
                        reply(fd, h, ::body(d));
                    } else if (h.type == kRequest && h.interf == kPosition2dInterface &&
                               h.subtype == kPosition2dReqGetGeom) {
                        Position2dGeometry g;
                        g.length = 0.5;
                        g.width = 0.4;
                        reply(fd, h, ::body(g));
                    } else if (h.type == kRequest && h.interf == kRangerInterface &&
                               h.subtype == kRangerReqGetGeom) {
                        RangerGeometry g;
                        g.pose.px = 0.2;
                        g.elementPoses.resize(1);
                        g.elementSizes.resize(1);
                        reply(fd, h, ::body(g));
                    } else if (h.type == kRequest && h.interf == kRangerInterface &&
                               h.subtype == kRangerReqGetConfig) {
                        RangerConfig c;
                        c.minAngle = -1.5707963267948966;
                        c.maxAngle = 1.5707963267948966;
                        c.angularRes = 0.017453292519943295;
                        c.maxRange = 8;
                        c.frequency = 10;
                        reply(fd, h, ::body(c));
                    } else if (h.type == kRequest) {
                        reply(fd, h, {});
                    }
                    at += kHeaderSize + h.size;
                }
                in.erase(in.begin(), in.begin() + long(at));
            }
            if (ranger && mScans && Clock::now() >= nextScan) {
                nextScan += std::chrono::milliseconds(100);
                loopback::sendAll(fd, message(makeHeader({0, 0, kRangerInterface, 0}, kData,
                                                         kRangerDataRange, wallClock()),
                                              scanBody));
                mScan = Clock::now().time_since_epoch().count();
            }
        }
        if (ranger)
            --mRanging;
        ::close(fd);
    }
    int mListen = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false}, mScans{true};
    std::atomic<int> mRanging{0};
    std::atomic<long> mCount{0};
    std::atomic<Clock::rep> mLast{0}, mScan{0};
    std::atomic<double> mSpeed{0};
    std::thread mAccept;
    std::vector<std::thread> mThreads;
};

// A client with position2d:0 open (the guard's watch then opens the ranger).
int openedClient(uint16_t aPort, uint16_t aServerPort)
{
    const int fd = loopback::connectToLoopback(aPort, true);
    uint8_t greeting[kBannerSize];
    if (fd < 0 || loopback::receiveExactly(fd, greeting, sizeof greeting,
                                           Clock::now() + std::chrono::seconds(5)) !=
                      loopback::Receive::Complete) {
        std::fprintf(stderr, "bench_guard: no banner\n");
        std::exit(1);
    }
    loopback::sendAll(
        fd, request(kPlayerInterface, kPlayerReqDev,
                    body(DeviceRequest{0, aServerPort, kPosition2dInterface, 0, kAccessOpen, ""})));
    std::vector<uint8_t> m;
    loopback::receiveMessage(fd, &m, Clock::now() + std::chrono::seconds(5));
    return fd;
}

std::vector<double> commandBlock(const RangerSink& aSink, int aFd, int aCommands)
{
    std::vector<double> out;
    const std::vector<uint8_t> command = velocity(0.1, aSink.port());
    for (int i = 0; i < aCommands; ++i) {
        const long before = aSink.commands();
        const Clock::time_point sent = Clock::now();
        loopback::sendAll(aFd, command);
        while (aSink.commands() == before)
            ; // spin, as in latency
        out.push_back(
            std::chrono::duration<double, std::micro>(aSink.lastCommand() - sent).count());
    }
    return out;
}

int collisionLatency(int aCommands)
{
    RangerSink sink;
    GuardProcess plain(sink.port()), stop(sink.port(), true);
    const int a = openedClient(plain.port(), sink.port());
    const int b = openedClient(stop.port(), sink.port());
    while (!sink.ranging())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the first scans
    commandBlock(sink, a, 200);
    commandBlock(sink, b, 200);
    std::vector<double> without, with, added;
    for (int block = 0; block < 4; ++block) {
        std::vector<double> x, y;
        for (int side : {0, 1, 1, 0}) {
            const std::vector<double> v = commandBlock(sink, side ? b : a, aCommands);
            (side ? y : x).insert((side ? y : x).end(), v.begin(), v.end());
        }
        without.push_back(median(x));
        with.push_back(median(y));
        added.push_back(median(y) - median(x));
    }
    printStats("latency_guard_us (block medians)", without, "us");
    printStats("latency_guard_collision_stop_us (block medians)", with, "us");
    printStats("latency_added_by_collision_stop_us (block medians)", added, "us");
    std::printf("last command passed at %.2f m/s of 0.1\n", sink.lastSpeed());
    ::close(a);
    ::close(b);
    return 0;
}

int collisionStall(int aRuns)
{
    RangerSink sink;
    GuardProcess stop(sink.port(), true);
    const int fd = openedClient(stop.port(), sink.port());
    while (!sink.ranging())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> delays;
    for (int run = 0; run < aRuns; ++run) {
        sink.scans(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        loopback::sendAll(fd, velocity(0.1, sink.port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const long before = sink.commands();
        sink.scans(false);
        while (sink.commands() == before || sink.lastSpeed() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        delays.push_back(
            std::chrono::duration<double>(sink.lastCommand() - sink.lastScan()).count());
    }
    printStats("stall_last_scan_to_zero_s", delays, "s");
    ::close(fd);
    return 0;
}

int collisionCpu(double aSeconds)
{
    for (bool on : {false, true}) {
        sim::Options o;
        o.port = 0;
        o.robots = 16;
        o.recordReceived = false;
        sim::Server server(o);
        server.start();
        GuardProcess guard(server.port(), on);
        std::vector<int> fds;
        for (uint32_t i = 0; i < 16; ++i) {
            const int fd = loopback::connectToLoopback(guard.port(), true);
            uint8_t greeting[kBannerSize];
            loopback::receiveExactly(fd, greeting, sizeof greeting,
                                     Clock::now() + std::chrono::seconds(5));
            // PULL mode: no data comes unasked; the guard's own work is the watch's.
            loopback::sendAll(
                fd, request(kPlayerInterface, kPlayerReqDataMode, body(DataMode{kDataModePull})));
            loopback::sendAll(fd, request(kPlayerInterface, kPlayerReqDev,
                                          body(DeviceRequest{0, server.port(), kPosition2dInterface,
                                                             i, kAccessOpen, ""})));
            std::vector<uint8_t> mb;
            encode(mb, MotorPower{1});
            loopback::sendAll(fd, clientMessage(kPosition2dInterface, i, kRequest,
                                                kPosition2dReqMotorPower, mb, server.port()));
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        for (uint32_t i = 0; i < 16; ++i) {
            std::vector<uint8_t> vb;
            encode(vb, Velocity{0, 0, 0.3, 1}); // turning in place, clear of the others
            loopback::sendAll(fds[i], clientMessage(kPosition2dInterface, i, kCommand,
                                                    kPosition2dCmdVel, vb, server.port()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = guard.cpuSeconds();
        const Clock::time_point t0 = Clock::now();
        // Drain what the server's replies put in the sockets now and then.
        while (since(t0) < aSeconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int fd : fds) {
                uint8_t buf[65536];
                while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
            }
        }
        const double cpu = guard.cpuSeconds() - cpu0;
        const double wall = since(t0);
        int moving = 0;
        const std::vector<sim::RobotStatus> before = server.robots();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<sim::RobotStatus> after = server.robots();
        for (size_t i = 0; i < after.size(); ++i)
            moving += after[i].pose.yaw != before[i].pose.yaw;
        std::printf("guard_cpu_percent_of_a_core %s: %.3f %% (%.3f s CPU in %.1f s, 16 robots,"
                    " %d turning at the end)\n",
                    on ? "with --collision-stop" : "without", 100 * cpu / wall, cpu, wall, moving);
        for (int fd : fds)
            ::close(fd);
    }
    return 0;
}

// --- many clients: the guard against a plain relay -----------------------------------

constexpr uint32_t kProbeIndex = 7;  // the probe's commands: position2d:7
constexpr uint32_t kLoadIndex = 100; // the load's: position2d:100 and on

constexpr size_t kFrameBody = 16 * 1024;

// The plain relay the guard is measured against: one poll, read and write, nothing
// inspected, one connection to the server per client.
int plainRelay(uint16_t aServerPort)
{
    uint16_t port = 0;
    const int listener = loopback::listenOnLoopback(&port, 512);
    std::printf("listening on 127.0.0.1:%u\n", unsigned(port));
    std::fflush(stdout);
    std::vector<pollfd> fds{{listener, POLLIN, 0}}; // then each client and its server
    static char buf[64 * 1024];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int to = fds[i % 2 ? i + 1 : i - 1].fd;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0 && loopback::sendAll(to, reinterpret_cast<uint8_t*>(buf), size_t(n)))
                continue;
            ::close(fds[i].fd);
            ::close(to);
            const size_t first = i % 2 ? i : i - 1;
            fds.erase(fds.begin() + long(first), fds.begin() + long(first) + 2);
            i = first - 1;
        }
        if (fds[0].revents & POLLIN) {
            const int c = loopback::acceptConnection(listener);
            const int s = loopback::connectToLoopback(aServerPort, true);
            if (c >= 0 && s >= 0) {
                fds.push_back({c, POLLIN, 0});
                fds.push_back({s, POLLIN, 0});
            } else {
                ::close(c);
                ::close(s);
            }
        }
    }
}

// A server of many connections on one thread: a banner, then a 16 KB DATA frame to each
// every 100 ms (skipped while the last one is still going out); an ACK to each device
// request; notes when each probe command has arrived whole.
class FrameServer
{
public:
    FrameServer()
    {
        mListen = loopback::listenOnLoopback(&mPort, 512);
        mFrame = std::make_shared<const std::vector<uint8_t>>(
            message(makeHeader(DeviceAddress{0, 0, kPosition2dInterface, 0}, kData, 1, 0),
                    std::vector<uint8_t>(kFrameBody, 0x5a)));
        mThread = std::thread([this] { run(); });
    }
    ~FrameServer()
    {
        mStop = true;
        mThread.join();
        for (const Conn& c : mConns)
            ::close(c.fd);
        ::close(mListen);
    }
    uint16_t port() const { return mPort; }
    long count() const { return mCount.load(); }
    int connections() const { return mConnCount.load(); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(mLast.load())); }
    size_t frameSize() const { return mFrame->size(); }

private:
    struct Conn
    {
        int fd;
        std::vector<uint8_t> in;
        std::deque<std::shared_ptr<const std::vector<uint8_t>>> out;
        size_t sent = 0; // of the first
    };

    void send(Conn& c)
    {
        while (!c.out.empty()) {
            const std::vector<uint8_t>& m = *c.out.front();
            const ssize_t n =
                ::send(c.fd, m.data() + c.sent, m.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return;
            c.sent += size_t(n);
            if (c.sent < m.size())
                return;
            c.out.pop_front();
            c.sent = 0;
        }
    }

    // False when the connection is gone.
    bool receive(Conn& c)
    {
        uint8_t buf[16 * 1024];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0)
            return true;
        c.in.insert(c.in.end(), buf, buf + n);
        size_t at = 0;
        while (c.in.size() - at >= kHeaderSize) {
            const Header h = decodeHeader(c.in.data() + at);
            if (c.in.size() - at < kHeaderSize + h.size)
                break;
            if (h.interf == kPosition2dInterface && h.index == kProbeIndex) {
                mLast = Clock::now().time_since_epoch().count();
                ++mCount;
            }
            if (h.type == kRequest && h.interf == kPlayerInterface && h.subtype == kPlayerReqDev) {
                const DeviceRequest r = decodeDeviceRequest(c.in.data() + at + kHeaderSize, h.size);
                c.out.push_back(std::make_shared<const std::vector<uint8_t>>(message(
                    makeHeader(DeviceAddress{h.host, h.robot, h.interf, h.index}, kAck,
                               kPlayerReqDev, 0),
                    body(DeviceRequest{0, r.robot, r.interf, r.index, r.access, "bench"}))));
                send(c);
            }
            at += kHeaderSize + h.size;
        }
        c.in.erase(c.in.begin(), c.in.begin() + long(at));
        return true;
    }

    void run()
    {
        const auto b = banner("3.1.1-bench");
        const auto greeting = std::make_shared<const std::vector<uint8_t>>(b.begin(), b.end());
        Clock::time_point nextFrame = Clock::now();
        std::vector<pollfd> fds;
        while (!mStop) {
            if (Clock::now() >= nextFrame) {
                nextFrame += std::chrono::milliseconds(100);
                for (Conn& c : mConns)
                    if (c.out.empty()) {
                        c.out.push_back(mFrame);
                        send(c);
                    }
            }
            fds.assign(1, {mListen, POLLIN, 0});
            for (const Conn& c : mConns)
                fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - Clock::now());
            ::poll(fds.data(), fds.size(), int(std::clamp<long>(wait.count() + 1, 0, 100)));
            for (size_t i = mConns.size(); i-- > 0;) {
                const short ev = fds[i + 1].revents;
                if (ev & POLLOUT)
                    send(mConns[i]);
                if ((ev & (POLLIN | POLLHUP | POLLERR)) && !receive(mConns[i])) {
                    ::close(mConns[i].fd);
                    mConns.erase(mConns.begin() + long(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                const int fd = loopback::acceptConnection(mListen);
                if (fd >= 0) {
                    mConns.push_back({fd, {}, {greeting}, 0});
                    send(mConns.back());
                }
            }
            mConnCount = int(mConns.size());
        }
    }

    int mListen = -1;
    uint16_t mPort = 0;
    std::shared_ptr<const std::vector<uint8_t>> mFrame;
    std::vector<Conn> mConns;
    std::atomic<bool> mStop{false};
    std::atomic<long> mCount{0};
    std::atomic<int> mConnCount{0};
    std::atomic<Clock::rep> mLast{0};
    std::thread mThread;
};

// aCount clients on aPort on one thread: client i opens position2d:(100 + i), then reads
// everything and sends that device a velocity command every 100 ms (each the commander
// of its own device, so that the guard passes every command on, as a plain relay does).
class LoadClients
{
public:
    LoadClients(uint16_t aPort, uint16_t aServerPort, int aCount) : mServerPort(aServerPort)
    {
        for (int i = 0; i < aCount; ++i) {
            const int fd = loopback::connectToLoopback(aPort, true);
            if (fd < 0) {
                std::fprintf(stderr, "bench_guard: cannot connect client %d\n", i);
                std::exit(1);
            }
            mFds.push_back({fd, POLLIN, 0});
            loopback::sendAll(fd, openDevice(kLoadIndex + uint32_t(i), aServerPort));
        }
        mThread = std::thread([this] { run(); });
    }
    ~LoadClients()
    {
        mStop = true;
        mThread.join();
        for (const pollfd& p : mFds)
            ::close(p.fd);
    }
    uint64_t bytes() const { return mBytes.load(); }

private:
    void run()
    {
        static thread_local uint8_t buf[256 * 1024];
        Clock::time_point nextCommand = Clock::now();
        while (!mStop) {
            if (Clock::now() >= nextCommand) {
                nextCommand += std::chrono::milliseconds(100);
                // Stamped now: a command the rules took as late would cost the guard more.
                for (size_t i = 0; i < mFds.size(); ++i)
                    loopback::sendAll(mFds[i].fd,
                                      clientMessage(kPosition2dInterface, kLoadIndex + uint32_t(i),
                                                    kCommand, kPosition2dCmdVel,
                                                    body(Velocity{0.1, 0, 0, 1}), mServerPort));
            }
            ::poll(mFds.data(), mFds.size(), 5);
            for (pollfd& p : mFds) {
                if (!p.revents)
                    continue;
                const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    mBytes += uint64_t(n);
                else if (n == 0)
                    p.events = 0;
            }
        }
    }
    uint16_t mServerPort;
    std::vector<pollfd> mFds;
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mBytes{0};
    std::thread mThread;
};

int greetedClient(uint16_t aPort)
{
    const int fd = loopback::connectToLoopback(aPort, true);
    uint8_t greeting[kBannerSize];
    if (fd < 0 || loopback::receiveExactly(fd, greeting, sizeof greeting,
                                           Clock::now() + std::chrono::seconds(10)) !=
                      loopback::Receive::Complete) {
        std::fprintf(stderr, "bench_guard: no banner\n");
        std::exit(1);
    }
    return fd;
}

struct RelayBlock
{
    double addedUs;     // median through the relay minus median straight
    double cpuPerFrame; // the relay's CPU time per frame it relayed, us
};

// aClients loaded clients through aRelay, a probe through it and one straight: aProbes
// commands each way, one at a time and in turns, and the relay's CPU time meanwhile.
RelayBlock relayBlock(const FrameServer& aServer, const GuardProcess& aRelay, int aClients,
                      int aProbes)
{
    const int through = greetedClient(aRelay.port());
    const int straight = greetedClient(aServer.port());
    for (int fd : {through, straight}) {
        loopback::sendAll(fd, openDevice(kProbeIndex, aServer.port()));
        std::vector<uint8_t> reply;
        while (loopback::receiveMessage(fd, &reply, Clock::now() + std::chrono::seconds(10)) ==
                   loopback::Receive::Complete &&
               decodeHeader(reply.data()).type != kAck) {
        }
    }
    {
        LoadClients load(aRelay.port(), aServer.port(), aClients);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
        while (aServer.connections() < aClients + 2 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = aRelay.cpuClockSeconds();
        const uint64_t bytes0 = load.bytes();
        std::vector<double> a, b;
        for (int i = 0; i < aProbes; ++i) {
            for (int side : {0, 1}) {
                const std::vector<uint8_t> command =
                    clientMessage(kPosition2dInterface, kProbeIndex, kCommand, kPosition2dCmdVel,
                                  body(Velocity{0.1, 0, 0, 1}), aServer.port());
                const long before = aServer.count();
                const Clock::time_point sent = Clock::now();
                loopback::sendAll(side ? through : straight, command);
                while (aServer.count() == before)
                    ; // spin: a sleep would add its own wake-up to every sample
                (side ? b : a)
                    .push_back(
                        std::chrono::duration<double, std::micro>(aServer.last() - sent).count());
            }
            // Probes at every phase of the frames' round.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + 997 * (i % 7)));
        }
        const double cpu = aRelay.cpuClockSeconds() - cpu0;
        const double frames = double(load.bytes() - bytes0) / double(aServer.frameSize());
        ::close(through);
        ::close(straight);
        RelayBlock r{median(b) - median(a), frames > 0 ? 1e6 * cpu / frames : 0};
        return r;
    }
}

void waitForNoConnections(const FrameServer& aServer)
{
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    while (aServer.connections() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// aOnly > 0: that many clients alone.
int relays(int aCycles, int aOnly)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    FrameServer server;
    GuardProcess guard(server.port());
    GuardProcess plain(server.port(), false, true);
    for (int clients : {64, 128, 240}) {
        if (aOnly > 0 && clients != aOnly)
            continue;
        std::vector<double> gLat, pLat, gCpu, pCpu;
        for (int cycle = 0; cycle < aCycles; ++cycle) {
            for (int side : {1, 0, 0, 1}) {
                const RelayBlock r = relayBlock(server, side ? guard : plain, clients, 300);
                (side ? gLat : pLat).push_back(r.addedUs);
                (side ? gCpu : pCpu).push_back(r.cpuPerFrame);
                waitForNoConnections(server);
            }
        }
        const double gl = median(gLat), pl = median(pLat), gc = median(gCpu), pc = median(pCpu);
        std::printf("relay clients=%d latency_added_us guard %.1f plain %.1f ratio %.2f; "
                    "cpu_us_per_frame guard %.2f plain %.2f ratio %.2f\n",
                    clients, gl, pl, pl > 0 ? gl / pl : 0, gc, pc, pc > 0 ? gc / pc : 0);
        printStats("  guard latency_added_us (blocks)", gLat, "us");
        printStats("  plain latency_added_us (blocks)", pLat, "us");
        printStats("  guard cpu_us_per_frame (blocks)", gCpu, "us");
        printStats("  plain cpu_us_per_frame (blocks)", pCpu, "us");
        std::fflush(stdout);
    }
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
    if (what == "collision-latency")
        return collisionLatency(n > 0 ? int(n) : 2000);
    if (what == "collision-stall")
        return collisionStall(n > 0 ? int(n) : 20);
    if (what == "collision-cpu")
        return collisionCpu(n > 0 ? n : 30);
    if (what == "relay")
        return relays(n > 0 ? int(n) : 2, argc > 3 ? std::atoi(argv[3]) : 0);
    if (what == "plain-relay" && n > 0 && n < 65536)
        return plainRelay(uint16_t(n));
    std::fprintf(stderr,
                 "usage: %s latency [COMMANDS] | camera [SECONDS] | memory [SECONDS] |"
                 " collision-latency [COMMANDS] | collision-stall [RUNS] | collision-cpu"
                 " [SECONDS] | relay [CYCLES [64|128|240]]\n",
                 argv[0]);
    return 2;
}
