// Interop with the real Player: the project's layer against the real Player server with
// Stage, the real libplayerc++ against tovrin-sim, and the bytes both libraries send for
// the same call sequence. Each library runs the console's call sequence in its own
// program (session.cpp, built once per library); this driver starts the servers on free
// loopback ports, runs the programs and checks what they report and what they sent.
// Without the Player kit (or a Xvfb for Stage's camera) the tests skip, saying why.
#include "Loopback.h"
#include "PrivateX.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using loopback::Clock;
using namespace std::chrono_literals;

const std::string kKit = TOVRIN_PLAYER_KIT;             // usable kit folder, or ""
const std::string kSessionLayer = TOVRIN_SESSION_LAYER; // against the project's layer
const std::string kSessionReal = TOVRIN_SESSION_REAL;   // against a real libplayerc++, or ""
const std::string kOdometryReal = TOVRIN_ODOMETRY_REAL; // interop-odometry, or ""
const std::string kSim = TOVRIN_SIM;
const std::string kCameraLayer = TOVRIN_CAMERA_LAYER; // one frame through the project's layer
const std::string kCameraReal = TOVRIN_CAMERA_REAL;   // through a real libplayerc++, or ""
const std::string kGuard = TOVRIN_GUARD;
const std::string kRangerReal = TOVRIN_RANGER_REAL; // interop-ranger, or ""
const std::string kAvoidReal = TOVRIN_AVOID_REAL;   // interop-avoid, or ""
const std::string kWorlds = TOVRIN_WORLDS_DIR;      // the simulator's shipped worlds

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A child process in its own process group, stopped (SIGTERM, then SIGKILL) and reaped
// when the object goes. Standard output goes to a pipe (readable through out()) or to a
// file; standard error to a file.
class Process
{
public:
    Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0) {
            ::setpgid(0, 0);
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out[1], 1);
            ::dup2(logFd, 2);
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::_Exit(127);
        }
        ::close(out[1]);
        mOut = out[0];
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

    // True while the process has not ended.
    bool running()
    {
        if (mPid <= 0 || mReaped)
            return false;
        if (::waitpid(mPid, &mStatus, WNOHANG) == mPid)
            mReaped = true;
        return !mReaped;
    }

    // Reads standard output until a line is complete or aDeadline; "" on either failure.
    std::string readLine(Clock::time_point aDeadline)
    {
        while (true) {
            const size_t nl = mBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                return line;
            }
            if (!loopback::waitReady(mOut, POLLIN, aDeadline))
                return "";
            char chunk[4096];
            const ssize_t n = ::read(mOut, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            mBuffer.append(chunk, size_t(n));
        }
    }

    // Everything on standard output until it closes (bounded by aDeadline), then the
    // exit status (-1 when it had to be killed).
    std::string readAll(Clock::time_point aDeadline, int* aStatus)
    {
        std::string all = mBuffer;
        mBuffer.clear();
        char chunk[4096];
        while (loopback::waitReady(mOut, POLLIN, aDeadline)) {
            const ssize_t n = ::read(mOut, chunk, sizeof chunk);
            if (n <= 0)
                break;
            all.append(chunk, size_t(n));
        }
        *aStatus = -1;
        while (Clock::now() < aDeadline && running())
            std::this_thread::sleep_for(10ms);
        if (mReaped && WIFEXITED(mStatus))
            *aStatus = WEXITSTATUS(mStatus);
        return all;
    }

    void stop()
    {
        if (mPid > 0 && !mReaped) {
            ::kill(-mPid, SIGTERM);
            const auto deadline = Clock::now() + 5s;
            while (Clock::now() < deadline && running())
                std::this_thread::sleep_for(10ms);
            if (!mReaped) {
                ::kill(-mPid, SIGKILL);
                ::waitpid(mPid, &mStatus, 0);
                mReaped = true;
            }
        }
        if (mOut >= 0)
            ::close(mOut);
        mOut = -1;
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    int mStatus = 0;
    bool mReaped = false;
    std::string mBuffer;
};

// True once a Player banner arrives from 127.0.0.1:port before aDeadline.
bool bannerArrives(uint16_t port, Clock::time_point aDeadline, Process& server)
{
    while (Clock::now() < aDeadline && server.running()) {
        const int fd = loopback::connectToLoopback(port);
        if (fd >= 0) {
            uint8_t banner[32];
            const auto got = loopback::receiveExactly(fd, banner, sizeof banner, aDeadline);
            ::close(fd);
            // Player's own banner: a tovrin-sim that took the port first greets as Player too.
            if (got == loopback::Receive::Complete)
                return std::memcmp(banner, "Player v.", 9) == 0 &&
                       std::string(reinterpret_cast<const char*>(banner), sizeof banner)
                               .find("tovrin") == std::string::npos;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The kit's Player server with Stage on a free port, serving once its banner arrives.
struct PlayerServer
{
    std::unique_ptr<Process> process;
    uint16_t port = 0;

    PlayerServer(const std::string& cfg, const std::string& display, const std::string& dir)
    {
        for (int attempt = 0; attempt < 3 && !port; ++attempt) {
            const uint16_t candidate = loopback::unusedFixedPort();
            std::vector<std::string> env;
            if (!display.empty())
                env.push_back("DISPLAY=" + display);
            process =
                std::make_unique<Process>(std::vector<std::string>{kKit + "/bin/player-kit-server",
                                                                   cfg, std::to_string(candidate)},
                                          env, dir + "/player.log");
            if (bannerArrives(candidate, Clock::now() + 30s, *process))
                port = candidate;
            else
                process.reset();
        }
    }
};

// tovrin-sim on a port of the kernel's choice.
struct Simulator
{
    std::unique_ptr<Process> process;
    uint16_t port = 0;

    Simulator(std::vector<std::string> args, const std::string& dir)
    {
        args.insert(args.begin(), {kSim, "--port", "0"});
        process = std::make_unique<Process>(args, std::vector<std::string>{}, dir + "/sim.log");
        const std::string line = process->readLine(Clock::now() + 10s);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port = uint16_t(std::stoi(line.substr(colon + 1)));
    }
};

struct Session
{
    int status = -1;
    std::vector<std::string> lines;

    std::string find(const std::string& prefix) const
    {
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0)
                return l.substr(prefix.size());
        return "";
    }
    std::vector<std::vector<double>> poses() const
    {
        std::vector<std::vector<double>> out;
        for (const std::string& l : lines)
            if (l.rfind("pose ", 0) == 0) {
                std::istringstream s(l.substr(5));
                std::vector<double> p(3);
                s >> p[0] >> p[1] >> p[2];
                out.push_back(p);
            }
        return out;
    }
    std::string text() const
    {
        std::string t;
        for (const std::string& l : lines)
            t += l + "\n";
        return t + "(status " + std::to_string(status) + ")";
    }
};

Session runProgram(std::vector<std::string> argv, const std::string& dir)
{
    Process p(std::move(argv), {}, dir + "/session.err");
    Session s;
    std::istringstream all(p.readAll(Clock::now() + 60s, &s.status));
    std::string line;
    while (std::getline(all, line))
        s.lines.push_back(line);
    return s;
}

Session runSession(const std::string& program, uint16_t port, const std::string& dir)
{
    return runProgram({program, "127.0.0.1", std::to_string(port), dir}, dir);
}

// The robot drove forward along its heading, then turned counter-clockwise, then held.
void expectDroveAsCommanded(const Session& s, double minForward, double minTurn)
{
    const auto poses = s.poses();
    ASSERT_EQ(poses.size(), 4u) << s.text();
    const auto& start = poses[0];
    const auto& forward = poses[1];
    const auto& turned = poses[2];
    const double along =
        (forward[0] - start[0]) * std::cos(start[2]) + (forward[1] - start[1]) * std::sin(start[2]);
    const double across = -(forward[0] - start[0]) * std::sin(start[2]) +
                          (forward[1] - start[1]) * std::cos(start[2]);
    EXPECT_GT(along, minForward) << s.text();
    EXPECT_LT(std::abs(across), 0.05) << s.text();
    double turn = turned[2] - forward[2];
    turn = std::atan2(std::sin(turn), std::cos(turn));
    EXPECT_GT(turn, minTurn) << "a positive turn rate turns counter-clockwise\n" << s.text();
    // Stage's pose lags its commands by a few of its steps: the forward move ends late.
    EXPECT_LT(std::hypot(turned[0] - forward[0], turned[1] - forward[1]), 0.1)
        << "turning on the spot\n"
        << s.text();
}

// The snapshot is a binary PPM of width x height with a picture in it (not one colour).
void expectSnapshot(const Session& s, const std::string& dir, int width, int height)
{
    ASSERT_EQ(s.find("saved "), dir + "/camera0000.ppm") << s.text();
    const std::string ppm = readFile(dir + "/camera0000.ppm");
    const std::string head =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ASSERT_EQ(ppm.size(), head.size() + size_t(width) * height * 3);
    EXPECT_EQ(ppm.substr(0, head.size()), head);
    const std::string pixels = ppm.substr(head.size());
    bool varied = false;
    for (size_t i = 3; i < pixels.size() && !varied; i += 3)
        varied = pixels.compare(i, 3, pixels, 0, 3) != 0;
    EXPECT_TRUE(varied) << "the picture is of one colour";
}

#define SKIP_WITHOUT_KIT()                                                                         \
    if (kKit.empty())                                                                              \
    GTEST_SKIP() << "no Player kit: put it at ../shared/player-3.1 beside the source "             \
                    "folder or name it with -DTOVRIN_PLAYER_KIT=DIR"

#define SKIP_WITHOUT_REAL_CLIENT()                                                                 \
    if (kSessionReal.empty())                                                                      \
    GTEST_SKIP() << "no real libplayerc++: neither the Player kit nor pkg-config playerc++ "       \
                    "was found at configure time"

} // namespace

// ---- the project's layer against the real Player server with Stage -------------------

TEST(Stage, layerDrivesTheRobotAndSavesStagesPicture)
{
    SKIP_WITHOUT_KIT();
    if (!PrivateX::available())
        GTEST_SKIP() << "no Xvfb on PATH: Stage's camera needs an X display with GLX";
    TempDir dir("tovrin-interop");
    PrivateX x(dir.path());
    ASSERT_FALSE(x.display().empty()) << readFile(dir.path() + "/xvfb.log");
    PlayerServer server("camera.cfg", x.display(), dir.path());
    ASSERT_NE(server.port, 0) << readFile(dir.path() + "/player.log");

    const Session s = runSession(kSessionLayer, server.port, dir.path());
    ASSERT_EQ(s.status, 0) << s.text() << readFile(dir.path() + "/session.err");
    EXPECT_EQ(s.find("position2d "), "stage");
    EXPECT_EQ(s.find("camera "), "32 24") << s.text();
    // 0.3 m/s and 0.5 rad/s for a second each; Stage's clock runs near real time.
    expectDroveAsCommanded(s, 0.15, 0.25);
    expectSnapshot(s, dir.path(), 32, 24);
}

TEST(Stage, cameraIsRefusedWhereStageHasNone)
{
    SKIP_WITHOUT_KIT();
    TempDir dir("tovrin-interop");
    PlayerServer server("nocamera.cfg", "", dir.path());
    ASSERT_NE(server.port, 0) << readFile(dir.path() + "/player.log");

    const Session s = runSession(kSessionLayer, server.port, dir.path());
    ASSERT_EQ(s.status, 0) << s.text() << readFile(dir.path() + "/session.err");
    // The console's way: the CameraProxy constructor throws, the rest goes on.
    EXPECT_EQ(s.find("camera refused ").rfind("CameraProxy::CameraProxy(): ", 0), 0u) << s.text();
    expectDroveAsCommanded(s, 0.15, 0.25);
    EXPECT_EQ(s.find("saved "), "");
}

// ---- the real libplayerc++ against tovrin-sim ------------------------------------------

TEST(RealClient, drivesTheSimulatorAndSavesItsPicture)
{
    SKIP_WITHOUT_REAL_CLIENT();
    TempDir dir("tovrin-interop");
    Simulator sim({"--log", dir.path() + "/events.jsonl"}, dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");

    const Session s = runSession(kSessionReal, sim.port, dir.path());
    ASSERT_EQ(s.status, 0) << s.text() << readFile(dir.path() + "/session.err");
    EXPECT_EQ(s.find("position2d "), "tovrin-sim");
    EXPECT_EQ(s.find("camera "), "320 240") << s.text();
    expectDroveAsCommanded(s, 0.2, 0.35);
    expectSnapshot(s, dir.path(), 320, 240);
}

TEST(RealClient, cameraIsRefusedUnderNoCamera)
{
    SKIP_WITHOUT_REAL_CLIENT();
    TempDir dir("tovrin-interop");
    Simulator sim({"--no-camera"}, dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");

    const Session s = runSession(kSessionReal, sim.port, dir.path());
    ASSERT_EQ(s.status, 0) << s.text() << readFile(dir.path() + "/session.err");
    EXPECT_EQ(s.find("camera refused ").rfind("CameraProxy::CameraProxy(): ", 0), 0u) << s.text();
    expectDroveAsCommanded(s, 0.2, 0.35);
    EXPECT_EQ(s.find("saved "), "");
}

// ---- compressed camera frames through both libraries -----------------------------------

namespace {

// What interop-camera printed, and the files it left under dir/name.
struct CameraRun
{
    int status = -1;
    std::string out;
    std::vector<unsigned> frame;  // W H BPP FORMAT COMPRESSION IMAGE_BYTES
    std::vector<unsigned> pixels; // W H IMAGE_BYTES after Decompress() (the real library)

    std::string file(const std::string& dir, const std::string& name) const
    {
        return readFile(dir + "/" + name);
    }
};

std::vector<unsigned> numbersAfter(const std::string& out, const std::string& prefix)
{
    std::istringstream lines(out);
    std::vector<unsigned> v;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) {
            std::istringstream s(line.substr(prefix.size()));
            for (unsigned n; s >> n;)
                v.push_back(n);
        }
    return v;
}

CameraRun runCamera(const std::string& program, uint16_t port, const std::string& prefix)
{
    Process p({program, "127.0.0.1", std::to_string(port), prefix}, {}, prefix + ".err");
    CameraRun r;
    r.out = p.readAll(Clock::now() + 60s, &r.status);
    r.frame = numbersAfter(r.out, "frame ");
    r.pixels = numbersAfter(r.out, "pixels ");
    return r;
}

double psnr(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255 * double(a.size()) / sum);
}

// The scene as raw pixels: the real library's frame of a raw tovrin-sim.
std::string rawScene(const std::string& dir)
{
    Simulator raw({}, dir);
    if (raw.port == 0)
        return "";
    const CameraRun r = runCamera(kCameraReal, raw.port, dir + "/raw");
    return r.status == 0 ? r.file(dir, "raw.rgb") : "";
}

} // namespace

// tovrin-guard --camera-jpeg 85 in front of tovrin-sim on a port of the kernel's choice.
struct Guard
{
    std::unique_ptr<Process> process;
    uint16_t port = 0;

    Guard(uint16_t aServerPort, const std::string& dir)
    {
        process = std::make_unique<Process>(
            std::vector<std::string>{kGuard, "--port", "0", "--server",
                                     "127.0.0.1:" + std::to_string(aServerPort), "--camera-jpeg",
                                     "85"},
            std::vector<std::string>{}, dir + "/guard.log");
        const std::string line = process->readLine(Clock::now() + 10s);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port = uint16_t(std::stoi(line.substr(colon + 1)));
    }
};

// Compressed frames, from tovrin-sim --jpeg and from the guard compressing tovrin-sim's
// raw ones: the console's layer stores the JPEG bytes as sent (a .jpg file) and its
// summary says "compressed"; the real libplayerc++ reads the same frame, and its
// Decompress() gives the scene of a raw frame.
class RealClientCompressed : public testing::TestWithParam<bool>
{
};

TEST_P(RealClientCompressed, bothLibrariesReadTheFrame)
{
    SKIP_WITHOUT_REAL_CLIENT();
    const bool throughGuard = GetParam();
    TempDir dir;
    const std::string scene = rawScene(dir.path());
    ASSERT_EQ(scene.size(), 320u * 240u * 3u);
    Simulator sim(throughGuard ? std::vector<std::string>{} : std::vector<std::string>{"--jpeg"},
                  dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");
    std::unique_ptr<Guard> guard;
    uint16_t port = sim.port;
    if (throughGuard) {
        guard = std::make_unique<Guard>(sim.port, dir.path());
        ASSERT_NE(guard->port, 0) << readFile(dir.path() + "/guard.log");
        port = guard->port;
    }

    const CameraRun layer = runCamera(kCameraLayer, port, dir.path() + "/layer");
    ASSERT_EQ(layer.status, 0) << layer.out;
    ASSERT_EQ(layer.frame.size(), 6u) << layer.out;
    EXPECT_EQ(layer.frame[4], 1u) << "compression";
#ifndef TOVRIN_SYSTEM_PLAYER // there the "layer" is the real library too
    EXPECT_NE(layer.out.find("\tcompressed\n"), std::string::npos) << layer.out;
    const std::string jpg = layer.file(dir.path(), "layer0000.jpg");
    EXPECT_EQ(jpg.size(), layer.frame[5]);
    EXPECT_EQ(jpg.substr(0, 2), "\xff\xd8");
#endif

    const CameraRun real = runCamera(kCameraReal, port, dir.path() + "/real");
    ASSERT_EQ(real.status, 0) << real.out;
    EXPECT_EQ(real.frame, layer.frame) << real.out;
    EXPECT_EQ(real.pixels, (std::vector<unsigned>{320, 240, 320 * 240 * 3})) << real.out;
    const double db = psnr(real.file(dir.path(), "real.rgb"), scene);
    std::printf("the real library's decompressed frame: PSNR %.2f dB against the raw one\n", db);
    EXPECT_GE(db, 30.0);
}

INSTANTIATE_TEST_SUITE_P(RealClient, RealClientCompressed, testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "guardInFrontOfRawSimulator"
                                                           : "simulatorJpeg");
                         });

// ---- the same call sequence through both libraries: the same bytes ---------------------

namespace {

// Forwards loopback connections, one after the other, to 127.0.0.1:upstream and keeps
// every byte each client sent.
class Relay
{
public:
    explicit Relay(uint16_t upstream) : mUpstream(upstream)
    {
        mListen = loopback::listenOnLoopback(&mPort);
    }
    ~Relay()
    {
        if (mListen >= 0)
            ::close(mListen);
    }
    uint16_t port() const { return mPort; }

    // Relays one connection in a thread until either side closes; join() returns the
    // client's bytes.
    void serveOne()
    {
        mSent.clear();
        mThread = std::thread([this] {
            const int client = loopback::acceptConnection(mListen);
            const int server = loopback::connectToLoopback(mUpstream, true);
            if (client < 0 || server < 0)
                return;
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            const auto deadline = Clock::now() + 60s;
            char chunk[65536];
            bool open = true;
            while (open && Clock::now() < deadline) {
                if (::poll(fds, 2, 100) < 0 && errno != EINTR)
                    break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    if (i == 0)
                        mSent.insert(mSent.end(), chunk, chunk + n);
                    open = loopback::sendAll(fds[1 - i].fd, reinterpret_cast<const uint8_t*>(chunk),
                                             size_t(n));
                }
            }
            ::close(client);
            ::close(server);
        });
    }
    std::vector<uint8_t> join()
    {
        if (mThread.joinable())
            mThread.join();
        return mSent;
    }

private:
    uint16_t mUpstream;
    uint16_t mPort = 0;
    int mListen = -1;
    std::thread mThread;
    std::vector<uint8_t> mSent;
};

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The client's byte stream split into messages, each header's timestamp (offset 24, 8
// bytes: the wall clock at sending) zeroed. A partial message at the end is kept as is.
std::vector<std::vector<uint8_t>> messagesWithoutTimestamps(const std::vector<uint8_t>& bytes)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + 40 <= bytes.size()) {
        const size_t size = be32(&bytes[at + 36]);
        const size_t end = std::min(bytes.size(), at + 40 + size);
        std::vector<uint8_t> m(bytes.begin() + at, bytes.begin() + end);
        std::fill(m.begin() + 24, m.begin() + 32, 0);
        out.push_back(m);
        at = end;
    }
    if (at < bytes.size())
        out.emplace_back(bytes.begin() + at, bytes.end());
    return out;
}

std::string describe(const std::vector<uint8_t>& m)
{
    std::ostringstream s;
    if (m.size() >= 40)
        s << "interf " << be32(&m[8]) << " index " << be32(&m[12]) << " type " << be32(&m[16])
          << " subtype " << be32(&m[20]) << " size " << be32(&m[36]) << ":";
    for (uint8_t b : m)
        s << ' ' << std::hex << int(b);
    return s.str();
}

} // namespace

TEST(SameBytes, bothLibrariesSendTheSameMessages)
{
    SKIP_WITHOUT_REAL_CLIENT();
    TempDir dir("tovrin-interop");
    Simulator sim({}, dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");
    // One relay port for both: the port is part of what a client sends.
    Relay relay(sim.port);
    ASSERT_NE(relay.port(), 0);

    std::vector<std::vector<uint8_t>> sent[2];
    const std::string programs[2] = {kSessionLayer, kSessionReal};
    for (int i = 0; i < 2; ++i) {
        const std::string sessionDir = dir.path() + "/" + std::to_string(i);
        ::mkdir(sessionDir.c_str(), 0700);
        relay.serveOne();
        const Session s = runSession(programs[i], relay.port(), sessionDir);
        sent[i] = messagesWithoutTimestamps(relay.join());
        ASSERT_EQ(s.status, 0) << programs[i] << "\n" << s.text();
    }
    // At least the three opens and the motor request, four data requests and three
    // velocity commands.
    EXPECT_GE(sent[0].size(), 11u);
    std::printf("each library sent %zu and %zu messages\n", sent[0].size(), sent[1].size());
    const size_t n = std::max(sent[0].size(), sent[1].size());
    for (size_t k = 0; k < n; ++k) {
        const std::string layer = k < sent[0].size() ? describe(sent[0][k]) : "(none)";
        const std::string real = k < sent[1].size() ? describe(sent[1][k]) : "(none)";
        ASSERT_EQ(layer, real) << "message " << k << " of the layer's " << sent[0].size()
                               << " and the real library's " << sent[1].size();
    }
}

// ---- a Player program's odometry, goal pose and PULL rounds: Stage's answers -----------

namespace {

std::vector<double> numbers(const std::string& text)
{
    std::istringstream s(text);
    std::vector<double> out;
    double v = 0;
    while (s >> v)
        out.push_back(v);
    return out;
}

void expectOdometry(const std::string& line, double x, double y, double yaw, const Session& s)
{
    const std::vector<double> v = numbers(line);
    ASSERT_EQ(v.size(), 3u) << s.text();
    EXPECT_NEAR(v[0], x, 0.02) << s.text();
    EXPECT_NEAR(v[1], y, 0.02) << s.text();
    EXPECT_NEAR(std::remainder(v[2] - yaw, 2 * M_PI), 0, 0.02) << s.text();
}

// The lines whose words before the numbers are the replies and outcomes.
std::vector<std::string> answers(const Session& s)
{
    std::vector<std::string> out;
    for (const std::string& l : s.lines) {
        const std::string words = l.substr(0, l.find_first_of("-0123456789"));
        if (words != "odometry " && words != "rounds ")
            out.push_back(words);
    }
    return out;
}

} // namespace

TEST(SameAnswers, odometryGoalAndPaceAsFromStage)
{
    SKIP_WITHOUT_KIT();
    SKIP_WITHOUT_REAL_CLIENT();
    TempDir dir("tovrin-interop");
    // A robot whose odometry is its localisation, without error, in the kit's room. Stage
    // paces its world in real time only with its window: with Xvfb 100 ms steps, without
    // it a world that steps as fast as it can.
    std::unique_ptr<PrivateX> x;
    if (PrivateX::available())
        x = std::make_unique<PrivateX>(dir.path());
    const bool paced = x && !x->display().empty();
    {
        std::ofstream world(dir.path() + "/odometry.world");
        world << "include \"" << kKit << "/cfg/room.inc\"\n"
              << (paced ? "" : "interval_sim 10\n")
              << "robot ( name \"r0\" pose [ 0 0 0 0 ] localization \"odom\" "
                 "odom_error [ 0 0 0 0 ] )\n";
        std::ofstream cfg(dir.path() + "/odometry.cfg");
        cfg << "driver ( name \"stage\" provides [ \"simulation:0\" ] plugin \"stageplugin\" "
               "worldfile \"odometry.world\" "
            << (paced ? "" : "usegui 0 ") << ")\n"
            << "driver ( name \"stage\" provides [ \"position2d:0\" ] model \"r0\" )\n";
    }
    PlayerServer stage(dir.path() + "/odometry.cfg", paced ? x->display() : "", dir.path());
    ASSERT_NE(stage.port, 0) << readFile(dir.path() + "/player.log");
    const Session fromStage =
        runProgram({kOdometryReal, "127.0.0.1", std::to_string(stage.port)}, dir.path());
    stage.process.reset();

    Simulator sim({"--log", dir.path() + "/events.jsonl"}, dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");
    const Session fromSim =
        runProgram({kOdometryReal, "127.0.0.1", std::to_string(sim.port)}, dir.path());

    for (const Session* s : {&fromStage, &fromSim}) {
        ASSERT_EQ(s->status, 0) << s->text() << readFile(dir.path() + "/session.err");
        EXPECT_EQ(s->find("set odometry "), "ack") << s->text();
        EXPECT_EQ(s->find("reset odometry "), "ack") << s->text();
        const std::vector<std::string> odometry = [&] {
            std::vector<std::string> out;
            for (const std::string& l : s->lines)
                if (l.rfind("odometry ", 0) == 0)
                    out.push_back(l.substr(9));
            return out;
        }();
        ASSERT_EQ(odometry.size(), 2u) << s->text();
        expectOdometry(odometry[0], 1, 2, 0.5, *s);
        expectOdometry(odometry[1], 0, 0, 0, *s);
        EXPECT_EQ(s->find("goal ").rfind("reached ", 0), 0u) << s->text();
    }
    EXPECT_EQ(answers(fromSim), answers(fromStage)) << "tovrin-sim:\n"
                                                    << fromSim.text() << "\nStage:\n"
                                                    << fromStage.text();
    const std::vector<double> rounds = numbers(fromSim.find("rounds "));
    ASSERT_EQ(rounds.size(), 2u) << fromSim.text();
    const double perSecond = rounds[0] / rounds[1];
    std::printf("Stage (%s world):\n%s\ntovrin-sim:\n%s\ntovrin-sim: %.1f rounds a second\n",
                paced ? "paced" : "unpaced", fromStage.text().c_str(), fromSim.text().c_str(),
                perSecond);
    EXPECT_GE(perSecond, 8.0) << fromSim.text();
    EXPECT_LE(perSecond, 12.0) << fromSim.text();
    const std::string log = readFile(dir.path() + "/events.jsonl");
    EXPECT_NE(log.find("\"event\":\"odometry set\",\"index\":0,\"x\":1,\"y\":2"), std::string::npos)
        << log.substr(0, 4000);
}

// ---- the robot's range finder through a real libplayerc++ ------------------------------

namespace {

// The numbers after a line's prefix.
std::vector<double> numbersOf(const Session& s, const std::string& prefix)
{
    std::vector<double> v;
    std::istringstream in(s.find(prefix));
    for (double d; in >> d;)
        v.push_back(d);
    return v;
}

// A 10 m by 8 m room with nothing in it and one robot at (3.8, 0) facing east: its
// ranger, 0.2 m ahead of its centre, stands 1 m from the east wall and 4 m from the
// north and south walls. Beam i of 181 looks (i - 90) degrees to the left.
double expectedRange(int i)
{
    const double b = (i - 90) * M_PI / 180;
    double t = 8;
    if (std::cos(b) > 1e-12)
        t = std::min(t, 1 / std::cos(b));
    if (std::fabs(std::sin(b)) > 1e-12)
        t = std::min(t, 4 / std::fabs(std::sin(b)));
    return t;
}

// The same room for Stage: its walls as boxes outside the 10 m by 8 m inside, the robot's
// body and ranger as tovrin-sim's (0.5 m by 0.4 m; 181 beams over 180 degrees, 8 m,
// 0.2 m ahead), its odometry its true pose. With obstacles, the example room's
// (data/worlds/default.world), each cylinder a 24-sided prism. usegui 0: no display.
void writeStageWorld(const std::string& dir, const std::string& name, double x, double y,
                     double yawDegrees, bool obstacles)
{
    std::ofstream world(dir + "/" + name + ".world");
    world << std::fixed << std::setprecision(4); // Stage reads no exponents
    world << "resolution 0.01\ninterval_sim 10\n"
             "define wall model ( color \"gray30\" obstacle_return 1 ranger_return 1 "
             "gui_move 0 boundary 0 )\n"
             "wall ( name \"north\" size [ 10.2 0.1 1.2 ] pose [ 0 4.05 0 0 ] )\n"
             "wall ( name \"south\" size [ 10.2 0.1 1.2 ] pose [ 0 -4.05 0 0 ] )\n"
             "wall ( name \"east\" size [ 0.1 8.2 1.2 ] pose [ 5.05 0 0 0 ] )\n"
             "wall ( name \"west\" size [ 0.1 8.2 1.2 ] pose [ -5.05 0 0 0 ] )\n";
    if (obstacles) {
        const auto cylinder = [&](const char* n, double cx, double cy, double r, double h) {
            world << "wall ( name \"" << n << "\" size [ " << 2 * r << " " << 2 * r << " " << h
                  << " ] pose [ " << cx << " " << cy << " 0 0 ] block ( points 24";
            for (int k = 0; k < 24; ++k)
                world << " point[" << k << "] [ " << std::cos(k * M_PI / 12) << " "
                      << std::sin(k * M_PI / 12) << " ]";
            world << " z [ 0 1 ] ) )\n";
        };
        const auto box = [&](const char* n, double cx, double cy, double w, double d, double h) {
            world << "wall ( name \"" << n << "\" size [ " << w << " " << d << " " << h
                  << " ] pose [ " << cx << " " << cy << " 0 0 ] )\n";
        };
        cylinder("c0", 3.0, 1.0, 0.35, 0.8);
        box("b0", 2.5, -2.2, 1.0, 0.8, 0.6);
        box("b1", -3.0, 2.5, 1.2, 1.2, 0.9);
        cylinder("c1", -3.2, -2.4, 0.5, 1.0);
        cylinder("c2", 0.5, 2.6, 0.3, 0.5);
    }
    world << "define lidar ranger ( sensor ( range [ 0 8 ] fov 180 samples 181 ) "
             "size [ 0.05 0.05 0.07 ] color \"blue\" )\n"
             "position ( name \"r0\" size [ 0.5 0.4 0.3 ] drive \"diff\" localization \"gps\" "
             "localization_origin [ 0 0 0 0 ] obstacle_return 1 ranger_return 1 color \"red\" "
             "pose [ "
          << x << " " << y << " 0 " << yawDegrees << " ] lidar ( pose [ 0.2 0 0 0 ] ) )\n";
    std::ofstream cfg(dir + "/" + name + ".cfg");
    cfg << "driver ( name \"stage\" provides [ \"simulation:0\" ] plugin \"stageplugin\" "
           "worldfile \""
        << name
        << ".world\" usegui 0 )\n"
           "driver ( name \"stage\" provides [ \"position2d:0\" \"ranger:0\" ] model \"r0\" )\n"
           "driver ( name \"rangertolaser\" requires [ \"ranger:0\" ] provides [ \"laser:0\" ] )\n";
}

#define SKIP_WITHOUT_RANGER_PROGRAMS()                                                             \
    if (kRangerReal.empty() || kAvoidReal.empty())                                                 \
    GTEST_SKIP() << "no real libplayerc++: neither the Player kit nor pkg-config playerc++ "       \
                    "was found at configure time"

} // namespace

// RangerProxy and LaserProxy of tovrin-sim read the one scan, exact to the room.
TEST(RangerReal, rangerAndLaserReadTheSameExactRanges)
{
    SKIP_WITHOUT_RANGER_PROGRAMS();
    TempDir dir("tovrin-interop");
    {
        std::ofstream world(dir.path() + "/room.world");
        world << "room 10 8\nrobot 3.8 0 0\n";
    }
    Simulator sim({"--world", dir.path() + "/room.world"}, dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");
    const Session s = runProgram({kRangerReal, "127.0.0.1", std::to_string(sim.port)}, dir.path());
    ASSERT_EQ(s.status, 0) << s.text() << readFile(dir.path() + "/session.err");

    const std::vector<double> config = numbersOf(s, "ranger config ");
    ASSERT_EQ(config.size(), 7u) << s.text();
    EXPECT_DOUBLE_EQ(config[0], -M_PI / 2);
    EXPECT_DOUBLE_EQ(config[1], M_PI / 2);
    EXPECT_DOUBLE_EQ(config[2], M_PI / 180);
    EXPECT_EQ(config[3], 0.0);
    EXPECT_EQ(config[4], 8.0);
    EXPECT_EQ(config[6], 10.0);
    EXPECT_EQ(numbersOf(s, "ranger geom "),
              (std::vector<double>{0.2, 0, 0.1, 0, 0.05, 0.05, 0.07, 1}))
        << s.text();

    const std::vector<double> ranges = numbersOf(s, "ranger ranges ");
    ASSERT_EQ(ranges.size(), 182u) << s.text();
    EXPECT_EQ(ranges[0], 181.0);
    const std::vector<double> scan = numbersOf(s, "laser scan ");
    ASSERT_EQ(scan.size(), 185u) << s.text();
    EXPECT_EQ(scan[0], 181.0);
    EXPECT_EQ(float(scan[1]), float(-M_PI / 2));
    EXPECT_EQ(float(scan[2]), float(M_PI / 180));
    EXPECT_EQ(scan[3], 8.0);
    for (int i = 0; i < 181; ++i) {
        EXPECT_NEAR(ranges[size_t(i) + 1], expectedRange(i), 1e-9) << "beam " << i;
        EXPECT_EQ(float(scan[size_t(i) + 4]), float(ranges[size_t(i) + 1])) << "beam " << i;
    }
    EXPECT_EQ(ranges[91], 1.0) << "the wall 1 m ahead";
    const std::vector<double> bearings = numbersOf(s, "laser bearings ");
    ASSERT_EQ(bearings.size(), 2u) << s.text();
    EXPECT_NEAR(bearings[0], -M_PI / 2, 1e-6);
    EXPECT_NEAR(bearings[1], M_PI / 2, 1e-5);
    // The laser's requests, which Player's ranger-to-laser converter partly refuses.
    const std::vector<double> geom = numbersOf(s, "laser geom ");
    ASSERT_EQ(geom.size(), 5u) << s.text();
    EXPECT_EQ(geom[0], 0.2);
    EXPECT_EQ(s.find("laser config ").empty(), false) << s.text();
    EXPECT_EQ(s.find("laser id "), "0") << s.text();
    EXPECT_NE(std::find(s.lines.begin(), s.lines.end(), "laser configure ack"), s.lines.end())
        << s.text();
    EXPECT_NE(std::find(s.lines.begin(), s.lines.end(), "ranger configure ack"), s.lines.end())
        << s.text();
    EXPECT_NE(std::find(s.lines.begin(), s.lines.end(), "ranger power ack"), s.lines.end())
        << s.text();
}

// The same program reads Stage's ranger in the same room: the same ranges, to Stage's
// ray-tracing resolution, through both proxies.
TEST(RangerReal, stagesRangerReadsTheSameRoom)
{
    SKIP_WITHOUT_KIT();
    SKIP_WITHOUT_RANGER_PROGRAMS();
    TempDir dir("tovrin-interop");
    writeStageWorld(dir.path(), "ranger", 3.8, 0, 0, false);
    PlayerServer stage(dir.path() + "/ranger.cfg", "", dir.path());
    ASSERT_NE(stage.port, 0) << readFile(dir.path() + "/player.log");
    const Session s =
        runProgram({kRangerReal, "127.0.0.1", std::to_string(stage.port)}, dir.path());
    ASSERT_EQ(s.status, 0) << s.text() << readFile(dir.path() + "/session.err");
    const std::vector<double> ranges = numbersOf(s, "ranger ranges ");
    const std::vector<double> scan = numbersOf(s, "laser scan ");
    ASSERT_EQ(ranges.size(), 182u) << s.text();
    ASSERT_EQ(scan.size(), 185u) << s.text();
    // Stage spreads its beams over the field of view as tovrin-sim does; its rays step
    // through a grid of the world's resolution.
    for (int i = 0; i < 181; ++i) {
        EXPECT_NEAR(ranges[size_t(i) + 1], expectedRange(i), 0.03) << "beam " << i;
        EXPECT_NEAR(scan[size_t(i) + 4], ranges[size_t(i) + 1], 0.03) << "beam " << i;
    }
    std::printf("Stage's answers:\n%s\n", s.text().c_str());
}

namespace {

struct AvoidRun
{
    Session session;
    std::map<std::string, double> figures;
};

AvoidRun runAvoid(uint16_t port, const std::string& dir, double seconds)
{
    Process p({kAvoidReal, "127.0.0.1", std::to_string(port), std::to_string(seconds)}, {},
              dir + "/avoid.err");
    AvoidRun r;
    std::istringstream all(
        p.readAll(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds + 60)),
                  &r.session.status));
    for (std::string line; std::getline(all, line);) {
        r.session.lines.push_back(line);
        std::istringstream words(line);
        std::string key;
        double value = 0;
        if (words >> key >> value)
            r.figures[key] = value;
    }
    return r;
}

// A minute of driving: the robot went round the room and never touched anything.
void expectDroveWithoutTouching(const AvoidRun& r, const std::string& dir)
{
    ASSERT_EQ(r.session.status, 0) << r.session.text() << readFile(dir + "/avoid.err");
    EXPECT_EQ(r.figures.at("stalls"), 0) << r.session.text();
    EXPECT_GT(r.figures.at("rounds"), 300) << r.session.text();
    EXPECT_GT(r.figures.at("travelled"), 5.0) << "it drove, not only turned\n" << r.session.text();
    EXPECT_GT(r.figures.at("turns"), 0) << "it met something and turned away\n" << r.session.text();
}

} // namespace

// A Player program that avoids obstacles with its ranger drives a minute in the example
// room without touching anything, on tovrin-sim and on Stage.
TEST(AvoidReal, drivesAMinuteInTheExampleRoomOnTheSimulator)
{
    SKIP_WITHOUT_RANGER_PROGRAMS();
    TempDir dir("tovrin-interop");
    Simulator sim({"--world", kWorlds + "/default.world", "--log", dir.path() + "/events.jsonl"},
                  dir.path());
    ASSERT_NE(sim.port, 0) << readFile(dir.path() + "/sim.log");
    const AvoidRun r = runAvoid(sim.port, dir.path(), 60);
    expectDroveWithoutTouching(r, dir.path());
    EXPECT_EQ(r.session.find("sensor "), "0.200 0.000 0.000") << r.session.text();
    std::printf("tovrin-sim:\n%s\n", r.session.text().c_str());
}

TEST(AvoidReal, drivesAMinuteInTheExampleRoomOnStage)
{
    SKIP_WITHOUT_KIT();
    SKIP_WITHOUT_RANGER_PROGRAMS();
    TempDir dir("tovrin-interop");
    writeStageWorld(dir.path(), "example", -1, 0, 0, true);
    PlayerServer stage(dir.path() + "/example.cfg", "", dir.path());
    ASSERT_NE(stage.port, 0) << readFile(dir.path() + "/player.log");
    const AvoidRun r = runAvoid(stage.port, dir.path(), 60);
    expectDroveWithoutTouching(r, dir.path());
    std::printf("Stage:\n%s\n", r.session.text().c_str());
}

// Status 77 (CTest's skip code) when every test that ran was skipped.
int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& u = *testing::UnitTest::GetInstance();
    if (status == 0 && u.test_to_run_count() > 0 && u.skipped_test_count() == u.test_to_run_count())
        return 77;
    return status;
}
