// Benchmarks of the simulator: a PULL data round with a VGA frame for one client, the
// renderer and JPEG encoder on their own, 32 clients of one robot and 16 robots with a
// client each, at 10 rounds a second, with the share of a CPU the server's event loop uses,
// and 10 PUSH clients that never read (memory growth, the good client's round); a ranger's
// scan against a camera picture, and 16 robots with scans at 10 rounds a second.
#include "Renderer.h"
#include "protocol/messages.h"
#include "robotside/Jpeg.h"
#include "simulator/Ranger.h"
#include "simulator/Server.h"
#include "simulator/World.h"
#include "simulator/WorldFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> request(uint32_t interf, uint32_t subtype, const std::vector<uint8_t>& body,
                             uint32_t index = 0)
{
    return message(makeHeader({0, 0, interf, index}, kRequest, subtype, 0), body);
}

std::vector<uint8_t> openRequest(uint32_t interf, uint32_t index)
{
    std::vector<uint8_t> b;
    encode(b, DeviceRequest{0, 0, interf, index, kAccessOpen, ""});
    return request(kPlayerInterface, kPlayerReqDev, b);
}

// The devices a client opens besides position2d:index.
struct Devices
{
    bool camera = true, ranger = false, laser = false;
    int acks() const { return 3 + camera + ranger + laser; } // with data mode and power
};

// PULL mode, position2d:index (and camera:index) open, motors on: four ACKs to come.
std::vector<uint8_t> setUpMessages(Devices devices, uint32_t index = 0)
{
    std::vector<uint8_t> out;
    auto add = [&](const std::vector<uint8_t>& m) { out.insert(out.end(), m.begin(), m.end()); };
    std::vector<uint8_t> mode;
    encode(mode, DataMode{kDataModePull});
    add(request(kPlayerInterface, kPlayerReqDataMode, mode));
    add(openRequest(kPosition2dInterface, index));
    if (devices.camera)
        add(openRequest(kCameraInterface, index));
    if (devices.ranger)
        add(openRequest(kRangerInterface, index));
    if (devices.laser)
        add(openRequest(kLaserInterface, index));
    std::vector<uint8_t> power;
    encode(power, MotorPower{1});
    add(request(kPosition2dInterface, kPosition2dReqMotorPower, power, index));
    return out;
}

std::vector<uint8_t> setUpMessages(bool camera, uint32_t index = 0)
{
    return setUpMessages(Devices{camera, false, false}, index);
}

const std::vector<uint8_t> kDataRequest = request(kPlayerInterface, kPlayerReqData, {});

// A client connection read message by message; blocking, for one client at a time.
class Connection
{
public:
    explicit Connection(uint16_t port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        const int one = 1;
        ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(mFd); }
    int fd() const { return mFd; }

    void send(const std::vector<uint8_t>& b)
    {
        size_t at = 0;
        while (at < b.size()) {
            const ssize_t n = ::send(mFd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            at += size_t(n);
        }
    }
    void readExact(uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::recv(mFd, p, n, 0);
            if (got <= 0)
                throw std::runtime_error("connection lost");
            p += got;
            n -= size_t(got);
        }
    }
    // Returns the message type; the body lands in mBody.
    uint32_t read()
    {
        uint8_t h[kHeaderSize];
        readExact(h, kHeaderSize);
        const Header header = decodeHeader(h);
        mBody.resize(header.size);
        readExact(mBody.data(), header.size);
        return header.type;
    }
    void readUntil(uint32_t type, int count)
    {
        for (int seen = 0; seen < count;)
            seen += read() == type;
    }
    size_t bodySize() const { return mBody.size(); }

private:
    int mFd = -1;
    std::vector<uint8_t> mBody;
};

std::vector<uint8_t> velocity(double vx, double va, uint32_t index = 0)
{
    std::vector<uint8_t> b;
    encode(b, Velocity{vx, 0, va, 1});
    return message(makeHeader({0, 0, kPosition2dInterface, index}, kCommand, kPosition2dCmdVel, 0),
                   b);
}

// The floor of a 320x240 round: copying the camera DATA message once from memory that is
// not in any cache, and the kernel's loopback send of it to a reader that keeps up, in
// CPU time of the sending thread. It runs before and after the rounds of the server; their
// CPU per round is compared with it at the end.
// The last (reported) run of each: before, after.
double gFloorUs[2] = {0, 0};

double threadCpuUs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void floorQvgaRound(benchmark::State& state, double* floorUs)
{
    const size_t bytes = kHeaderSize + 32 + 320 * 240 * 3;
    // More than the last-level cache holds, each side, taken in turn.
    constexpr size_t kBuffers = 80;
    std::vector<std::vector<uint8_t>> from(kBuffers, std::vector<uint8_t>(bytes, 1)),
        to(kBuffers, std::vector<uint8_t>(bytes, 2));
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no loopback listener");
    Connection sender(ntohs(a.sin_port));
    const int receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::thread reader([&] {
        std::vector<uint8_t> buf(256 * 1024);
        while (::recv(receiver, buf.data(), buf.size(), 0) > 0) {
        }
    });
    double copyUs = 0, sendUs = 0;
    size_t i = 0;
    for (auto _ : state) {
        const double t0 = threadCpuUs();
        std::memcpy(to[i].data(), from[i].data(), bytes);
        benchmark::DoNotOptimize(to[i].data());
        const double t1 = threadCpuUs();
        sender.send(to[i]);
        const double t2 = threadCpuUs();
        copyUs += t1 - t0;
        sendUs += t2 - t1;
        i = (i + 1) % kBuffers;
    }
    ::shutdown(sender.fd(), SHUT_WR);
    reader.join();
    ::close(receiver);
    const double n = double(state.iterations());
    state.counters["memcpy_us"] = copyUs / n;
    state.counters["send_us"] = sendUs / n;
    state.counters["floor_us"] = (copyUs + sendUs) / n;
    *floorUs = (copyUs + sendUs) / n;
}

void BM_FloorQvgaRound(benchmark::State& state)
{
    floorQvgaRound(state, &gFloorUs[0]);
}
BENCHMARK(BM_FloorQvgaRound)->Unit(benchmark::kMicrosecond);

// A PULL request is answered once the world has stepped since the client's last round:
// the benchmarks of a round's cost run the server at its highest rate and wait out the
// step between rounds untimed, so that each request is answered at once.
constexpr auto kStepWait = std::chrono::microseconds(int(1.1e6 / sim::kMaxRate));

// range(0): 1 = the robot turns (a new picture every simulation step), 0 = it stands.
// range(1): 1 = JPEG frames.
void BM_DataRoundVga(benchmark::State& state)
{
    sim::Options o;
    o.port = 0;
    o.rate = sim::kMaxRate;
    o.cameraWidth = 640;
    o.cameraHeight = 480;
    o.jpeg = state.range(1) != 0;
    o.recordReceived = false;
    sim::Server server(o);
    server.start();
    Connection c(server.port());
    uint8_t banner[kBannerSize];
    c.readExact(banner, kBannerSize);
    c.send(setUpMessages(true));
    c.readUntil(kAck, 4);
    if (state.range(0))
        c.send(velocity(0, 0.5));
    size_t bytes = 0;
    const auto cpu0 = server.loopCpuTime();
    double wall = 0; // the rounds alone
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(kStepWait);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        c.send(kDataRequest);
        // ACK, position, camera, SYNCH
        for (uint32_t type = 0; type != kSynch;) {
            type = c.read();
            bytes += kHeaderSize + c.bodySize();
        }
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.SetBytesProcessed(int64_t(bytes));
    // The server's share of the rounds' time; it has nothing to do in the waits between.
    const double cpu = std::chrono::duration<double>(server.loopCpuTime() - cpu0).count();
    state.counters["server_cpu_%"] = 100.0 * cpu / wall;
    state.counters["server_cpu_us_per_round"] = 1e6 * cpu / double(state.iterations());
}
BENCHMARK(BM_DataRoundVga)
    ->ArgNames({"turning", "jpeg"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_RenderVga(benchmark::State& state)
{
    std::vector<sim::RobotState> r(1);
    r[0].x = -1;
    sim::Renderer renderer;
    std::vector<uint8_t> rgb;
    for (auto _ : state) {
        r[0].yaw += 0.01;
        renderer.render(r, 0, 640, 480, rgb);
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderVga)->Unit(benchmark::kMicrosecond);

void BM_JpegVga(benchmark::State& state)
{
    sim::RobotState r;
    std::vector<uint8_t> rgb, jpeg;
    sim::renderView(r, 640, 480, rgb);
    for (auto _ : state) {
        robotside::compressJpeg(rgb.data(), 640, 480, 85, jpeg);
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_bytes"] = double(jpeg.size());
}
BENCHMARK(BM_JpegVga)->Unit(benchmark::kMicrosecond);

// The server loop's CPU per round of each run of runTenHz, by what ran, for the
// ratios printed at the end.
std::map<std::string, double> gCpuPerRound;
// The server loop's share of a core in the scan runs, by what ran.
std::map<std::string, double> gScanShare;

// Clients asking for one round every 100 ms each, staggered, for `run` of wall time. One
// client thread drives them all with poll(); the counters report the rounds completed
// and the share of one CPU the server's loop thread used.
// ownRobots false: every client opens position2d:0 and camera:0 and robot 0 turns.
// ownRobots true: client i opens position2d:i and camera:i and drives robot i on a circle,
// so every picture changes every step and each round renders a frame.
void runTenHz(benchmark::State& state, int clients, int robots, bool ownRobots,
              std::chrono::seconds run, Devices devices = {}, const std::string& label = "")
{
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    const auto kRun = run;
    for (auto _ : state) {
        sim::Options o;
        o.port = 0;
        o.robots = robots;
        o.recordReceived = false;
        o.camera = devices.camera;
        sim::Server server(o);
        server.start();
        struct Peer
        {
            std::unique_ptr<Connection> conn;
            std::vector<uint8_t> in;
            Clock::time_point next;
            bool waiting = false;
            int rounds = 0;
        };
        std::vector<Peer> peers(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i) {
            const uint32_t index = ownRobots ? uint32_t(i % robots) : 0;
            peers[i].conn = std::make_unique<Connection>(server.port());
            uint8_t banner[kBannerSize];
            peers[i].conn->readExact(banner, kBannerSize);
            peers[i].conn->send(setUpMessages(devices, index));
            peers[i].conn->readUntil(kAck, devices.acks());
            if (ownRobots)
                peers[i].conn->send(velocity(0.1, 0.3, index));
        }
        if (!ownRobots)
            peers[0].conn->send(velocity(0, 0.3));
        const auto cpu0 = server.loopCpuTime();
        const auto t0 = Clock::now();
        for (int i = 0; i < clients; ++i)
            peers[i].next = t0 + kPeriod * i / clients;
        int late = 0;
        std::vector<pollfd> fds(static_cast<size_t>(clients));
        while (Clock::now() < t0 + kRun) {
            const auto now = Clock::now();
            auto wake = t0 + kRun;
            for (int i = 0; i < clients; ++i) {
                Peer& p = peers[i];
                if (!p.waiting && now >= p.next) {
                    late += now - p.next > kPeriod;
                    p.conn->send(kDataRequest);
                    p.waiting = true;
                    p.next += kPeriod;
                }
                if (!p.waiting)
                    wake = std::min(wake, p.next);
                fds[i] = {p.conn->fd(), short(p.waiting ? POLLIN : 0), 0};
            }
            const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
            ::poll(fds.data(), fds.size(), std::max(ms, 0));
            for (int i = 0; i < clients; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                Peer& p = peers[i];
                uint8_t buf[256 * 1024];
                const ssize_t n = ::recv(p.conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                p.in.insert(p.in.end(), buf, buf + n);
                // Consume whole messages; a SYNCH ends the round.
                size_t at = 0;
                Header h;
                while (size_t len = completeMessage(p.in.data() + at, p.in.size() - at, &h)) {
                    if (h.type == kSynch) {
                        p.waiting = false;
                        ++p.rounds;
                    }
                    at += len;
                }
                p.in.erase(p.in.begin(), p.in.begin() + long(at));
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = std::chrono::duration<double>(server.loopCpuTime() - cpu0).count();
        int rounds = 0;
        for (const Peer& p : peers)
            rounds += p.rounds;
        state.counters["rounds"] = rounds;
        state.counters["rounds_per_s"] = rounds / wall;
        state.counters["late_requests"] = late;
        state.counters["server_cpu_%"] = 100.0 * cpu / wall;
        state.counters["cpu_us_per_round"] = rounds > 0 ? 1e6 * cpu / rounds : 0;
        const std::string name = !label.empty() ? label
                                 : ownRobots    ? std::to_string(robots) + " robots, a client each"
                                                : std::to_string(clients) + " clients of one robot";
        gCpuPerRound[name] = rounds > 0 ? 1e6 * cpu / rounds : 0;
        if (!label.empty())
            gScanShare[label] = 100.0 * cpu / wall;
    }
}

void BM_ThirtyTwoClientsTenHz(benchmark::State& state)
{
    runTenHz(state, 32, 1, false, std::chrono::seconds(3));
}
BENCHMARK(BM_ThirtyTwoClientsTenHz)->Iterations(1)->Unit(benchmark::kMillisecond);

// range(0) robots with a 320x240 camera each, each driven on a circle by a client of its
// own, over 30 s. The goal for 16: at most 10 % of one core.
void BM_RobotsTenHz(benchmark::State& state)
{
    const int robots = int(state.range(0));
    runTenHz(state, robots, robots, true, std::chrono::seconds(30));
}
BENCHMARK(BM_RobotsTenHz)
    ->ArgName("robots")
    ->Arg(1)
    ->Arg(4)
    ->Arg(sim::kMaxRobots)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// range(0) clients of robot 0, which turns, over 20 s: one 320x240 picture a step, sent to
// every client.
void BM_ClientsTenHz(benchmark::State& state)
{
    runTenHz(state, int(state.range(0)), 1, false, std::chrono::seconds(20));
}
BENCHMARK(BM_ClientsTenHz)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// range(0) = 16 robots without cameras, each driven on a circle by a client of its own at
// 10 rounds a second, for 20 s; range(1) what each client opens besides position2d:i:
// 0 nothing, 1 ranger:i, 2 ranger:i and laser:i (the one scan sent twice). Every round
// makes a new scan of each robot: the robots move every step.
void BM_RobotsScanTenHz(benchmark::State& state)
{
    const int robots = int(state.range(0));
    const int what = int(state.range(1));
    const Devices devices{false, what >= 1, what >= 2};
    const char* names[] = {"position only", "position + ranger", "position + ranger + laser"};
    runTenHz(state, robots, robots, true, std::chrono::seconds(20), devices,
             std::to_string(robots) + " robots, " + names[what]);
}
BENCHMARK(BM_RobotsScanTenHz)
    ->ArgNames({"robots", "devices"})
    ->Args({sim::kMaxRobots, 0})
    ->Args({sim::kMaxRobots, 1})
    ->Args({sim::kMaxRobots, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A scan against a camera picture, taken in turn on the same thread in the same world
// (range(0): 0 the default room with 16 robots, 1 the cluttered room with its three),
// the robot turning a little between them: the default ranger's 181 beams with their
// ranger DATA body, and one 320x240 picture drawn into its camera DATA body. Counters:
// each one's CPU time and their ratio.
void BM_ScanAgainstCamera(benchmark::State& state)
{
    sim::Scene scene;
    std::string error;
    if (state.range(0) == 1 &&
        !sim::loadWorldFile(std::string(TOVRIN_WORLDS_DIR) + "/cluttered.world", &scene, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const sim::World w =
        state.range(0) == 1 ? sim::World(scene.room, scene.robots) : sim::World(sim::kMaxRobots);
    std::vector<sim::RobotState> robots = w.robots();
    const sim::Ranger ranger{sim::RangerSettings{}};
    sim::Renderer renderer;
    std::vector<double> ranges(size_t(ranger.samples()));
    std::vector<uint8_t> rangeBody, frameBody;
    CameraFrameView frame;
    frame.width = 320;
    frame.height = 240;
    frame.bpp = 24;
    frame.format = kCameraFormatRgb888;
    frame.imageCount = 320 * 240 * 3;
    double scanUs = 0, renderUs = 0;
    for (auto _ : state) {
        robots[0].yaw += 0.01;
        const double t0 = threadCpuUs();
        ranger.scan(w.room(), robots, 0, ranges.data());
        rangeBody.clear();
        encodeRangerValues(rangeBody, ranges.data(), uint32_t(ranges.size()));
        benchmark::DoNotOptimize(rangeBody.data());
        const double t1 = threadCpuUs();
        const size_t at = encodeInPlace(frameBody, frame);
        renderer.render(w.room(), robots, 0, 320, 240, frameBody.data() + at);
        benchmark::DoNotOptimize(frameBody.data());
        const double t2 = threadCpuUs();
        scanUs += t1 - t0;
        renderUs += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["scan_us"] = scanUs / n;
    state.counters["camera_us"] = renderUs / n;
    state.counters["scan_per_camera"] = scanUs / renderUs;
    state.counters["obstacles"] = double(w.room().obstacles.size());
}
BENCHMARK(BM_ScanAgainstCamera)
    ->ArgName("cluttered")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// The floor again, after the rounds above: the ratios take the mean of both.
void BM_FloorQvgaRoundAfter(benchmark::State& state)
{
    floorQvgaRound(state, &gFloorUs[1]);
}
BENCHMARK(BM_FloorQvgaRoundAfter)->Unit(benchmark::kMicrosecond);

// The renderer's share of that: one 320x240 picture among 16 robots.
void BM_RenderQvgaSixteenRobots(benchmark::State& state)
{
    sim::World w(sim::kMaxRobots);
    std::vector<sim::RobotState> robots = w.robots();
    sim::Renderer renderer;
    std::vector<uint8_t> rgb;
    int viewer = 0;
    for (auto _ : state) {
        robots[size_t(viewer)].yaw += 0.01;
        renderer.render(robots, viewer, 320, 240, rgb);
        benchmark::DoNotOptimize(rgb.data());
        viewer = (viewer + 1) % sim::kMaxRobots;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderQvgaSixteenRobots)->Unit(benchmark::kMicrosecond);

// One 320x240 picture in a shipped world: the default room (one robot) and the cluttered
// room of 50 obstacles (its three robots), robot 0 turning on the spot at its start pose.
void BM_RenderQvgaWorld(benchmark::State& state)
{
    const char* file = state.range(0) == 0 ? "/default.world" : "/cluttered.world";
    sim::Scene scene;
    std::string error;
    if (!sim::loadWorldFile(std::string(TOVRIN_WORLDS_DIR) + file, &scene, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const sim::World w(scene.room, scene.robots);
    std::vector<sim::RobotState> robots = w.robots();
    sim::Renderer renderer;
    std::vector<uint8_t> rgb;
    for (auto _ : state) {
        robots[0].yaw += 0.01;
        renderer.render(w.room(), robots, 0, 320, 240, rgb);
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["obstacles"] = double(scene.room.obstacles.size());
}
BENCHMARK(BM_RenderQvgaWorld)->ArgName("cluttered")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Resident set size of this process, kB (VmRSS of /proc/self/status).
long rssKb()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 10 PUSH clients that open position2d:0 and camera:0 and never read, next to one good
// PULL client doing a data round a step while the robot turns, for 7 s (past the 5 s drain
// limit; the kernel gives up on a closed receive window only after the 20 s user timeout). range(0)
// is the camera's side: 640 (640x480) or 2048 (2048x2048). Counters: the server's RSS growth at its
// peak over the good client's rounds alone (in-process: the benchmark's own memory is in the
// baseline), the good client's median round alone and with the non-readers connected, and when the
// last non-reader was dropped.
void BM_NonReadingPushClients(benchmark::State& state)
{
    constexpr int kHogs = 10;
    const int side = int(state.range(0));
    for (auto _ : state) {
        sim::Options o;
        o.port = 0;
        // At the default rate, as the hogs would meet it; the good client waits out a step
        // before each round, so that the round comes at once.
        const auto stepWait = std::chrono::microseconds(int(1.1e6 / o.rate));
        o.cameraWidth = side;
        o.cameraHeight = side == 640 ? 480 : side;
        o.recordReceived = false;
        sim::Server server(o);
        server.start();
        Connection good(server.port());
        uint8_t banner[kBannerSize];
        good.readExact(banner, kBannerSize);
        good.send(setUpMessages(true));
        good.readUntil(kAck, 4);
        good.send(velocity(0, 0.5)); // turning: a new picture every step, none shared long
        auto round = [&] {
            std::this_thread::sleep_for(stepWait);
            const auto t = Clock::now();
            good.send(kDataRequest);
            good.readUntil(kSynch, 1);
            return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        };
        std::vector<double> alone;
        const auto aloneUntil = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < aloneUntil)
            alone.push_back(round());
        const long baseline = rssKb();

        std::vector<std::unique_ptr<Connection>> hogs;
        for (int i = 0; i < kHogs; ++i) {
            hogs.push_back(std::make_unique<Connection>(server.port()));
            hogs.back()->readExact(banner, kBannerSize);
            hogs.back()->send(openRequest(kPosition2dInterface, 0)); // PUSH, the default
            hogs.back()->send(openRequest(kCameraInterface, 0));
        }
        const auto t0 = Clock::now();
        std::vector<double> withHogs;
        long peak = baseline;
        double lastDrop = -1;
        while (Clock::now() < t0 + std::chrono::seconds(7)) {
            withHogs.push_back(round());
            peak = std::max(peak, rssKb());
            if (lastDrop < 0 && server.clientCount() == 1)
                lastDrop = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        state.counters["rss_growth_MB"] = double(peak - baseline) / 1024.0;
        state.counters["round_alone_us"] = median(alone);
        state.counters["round_with_hogs_us"] = median(withHogs);
        state.counters["last_hog_dropped_s"] = lastDrop;
    }
}
BENCHMARK(BM_NonReadingPushClients)
    ->ArgName("side")
    ->Arg(640)
    ->Arg(2048)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server's CPU per 320x240 round against the floor measured in this run.
    int floors = 0;
    double floor = 0;
    for (const double f : gFloorUs) {
        floors += f > 0;
        floor += f;
    }
    // The scans' cost in the 16-robot runs: the server loop's share of a core with and
    // without them, side by side.
    for (const auto& [name, share] : gScanShare)
        std::printf("%s: %.2f %% of a core, %.0f us per round\n", name.c_str(), share,
                    gCpuPerRound[name]);
    if (floors > 0) {
        floor /= floors;
        std::printf("the floor: %.0f us (before the rounds %.0f us, after them %.0f us)\n", floor,
                    gFloorUs[0], gFloorUs[1]);
        for (const auto& [name, us] : gCpuPerRound)
            if (!gScanShare.count(name)) // no camera frame in those rounds
                std::printf("%s: %.0f us per round, %.2fx the floor (%.0f us)\n", name.c_str(), us,
                            us / floor, floor);
    }
    return 0;
}
