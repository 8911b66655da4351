// The robot link through the real client layer over loopback TCP, each figure beside
// the bare system work it stands on: a velocity command beside a raw send() of the same
// bytes on the same connection, connecting beside a busy server, and a snapshot beside
// writing the same file. Ratios at the end come from this one run.
#include "BenchPeer.h"
#include "Ratios.h"
#include "internal.h"

#include <libplayerc++/playerc++.h>
#include <simulator/Server.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// ---- velocity commands -------------------------------------------------------------------

// One client with its position proxy on a BenchPeer, shared by the velocity benchmarks.
struct VelocityLink
{
    BenchPeer peer;
    PlayerCc::PlayerClient client{"127.0.0.1", peer.port()};
    PlayerCc::Position2dProxy position{&client, 0};

    int fd() { return PlayerCc::detail::ClientImpl::of(client).sock.get(); }

    // The 68 bytes SetSpeed(0.1, 0, 0.5) puts on the wire.
    std::vector<uint8_t> commandBytes()
    {
        std::vector<uint8_t> bytes(protocol::kHeaderSize + protocol::kVelocityBodySize);
        protocol::encodeHeader(
            bytes.data(), protocol::makeHeader(protocol::clientAddress(
                                                   protocol::kPosition2dInterface, 0, peer.port()),
                                               protocol::kCommand, protocol::kPosition2dCmdVel,
                                               protocol::wallClock(), protocol::kVelocityBodySize));
        protocol::encodeVelocity(bytes.data() + protocol::kHeaderSize,
                                 protocol::Velocity{0.1, 0, 0.5, 1});
        return bytes;
    }

    // Until the peer has every command sent so far (outside the timed loops).
    void drain(uint64_t count)
    {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (peer.commands() < count && Clock::now() < until)
            std::this_thread::yield();
    }
};

std::unique_ptr<VelocityLink> gVelocity;

VelocityLink& velocityLink()
{
    if (!gVelocity)
        gVelocity = std::make_unique<VelocityLink>();
    return *gVelocity;
}

void velocitySetSpeed(benchmark::State& state)
{
    VelocityLink& l = velocityLink();
    uint64_t expected = l.peer.commands();
    for (auto _ : state) {
        l.position.SetSpeed(0.1, 0, 0.5);
        ++expected;
    }
    l.drain(expected);
}

void velocityRawSend(benchmark::State& state)
{
    VelocityLink& l = velocityLink();
    const std::vector<uint8_t> bytes = l.commandBytes();
    const int fd = l.fd();
    uint64_t expected = l.peer.commands();
    for (auto _ : state) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
            state.SkipWithError("send failed");
            break;
        }
        ++expected;
    }
    l.drain(expected);
}

// From the call until the peer's blocking recv has returned the whole command.
template <bool Raw> void velocityArrival(benchmark::State& state)
{
    VelocityLink& l = velocityLink();
    const std::vector<uint8_t> bytes = l.commandBytes();
    const int fd = l.fd();
    for (auto _ : state) {
        const uint64_t before = l.peer.commands();
        const Clock::time_point start = Clock::now();
        if (Raw)
            (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        else
            l.position.SetSpeed(0.1, 0, 0.5);
        while (l.peer.commands() == before) {
        }
        state.SetIterationTime(std::chrono::duration<double>(l.peer.lastArrival() - start).count());
    }
}

// ---- connecting ------------------------------------------------------------------------------

// What the console opens on Connect: the client, position2d:0 and camera:0.
struct Session
{
    std::unique_ptr<PlayerCc::PlayerClient> client;
    std::unique_ptr<PlayerCc::Position2dProxy> position;
    std::unique_ptr<PlayerCc::CameraProxy> camera;

    explicit Session(uint16_t port)
    {
        client = std::make_unique<PlayerCc::PlayerClient>("127.0.0.1", port);
        position = std::make_unique<PlayerCc::Position2dProxy>(client.get(), 0);
        camera = std::make_unique<PlayerCc::CameraProxy>(client.get(), 0);
    }
    ~Session()
    {
        camera.reset();
        position.reset();
        client.reset();
    }
};

sim::Options simOptions()
{
    sim::Options o;
    o.port = 0;
    o.recordReceived = false;
    return o;
}

// range(0): clients already connected and idle.
void connectSession(benchmark::State& state)
{
    sim::Server server(simOptions());
    server.start();
    std::vector<std::unique_ptr<Session>> others;
    for (int64_t i = 0; i < state.range(0); ++i)
        others.push_back(std::make_unique<Session>(server.port()));
    for (auto _ : state) {
        auto s = std::make_unique<Session>(server.port());
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.counters["clients"] = double(state.range(0) + 1);
}

// ---- snapshot ------------------------------------------------------------------------------

// A scratch working directory for the files of one benchmark.
class ScratchDir
{
public:
    ScratchDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovrin-bench-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        mPath = name.data();
        char cwd[4096];
        mPrevious = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
        if (::chdir(mPath.c_str()) != 0)
            throw std::runtime_error("chdir failed");
    }
    ~ScratchDir()
    {
        (void)!::chdir(mPrevious.c_str());
        ::rmdir(mPath.c_str()); // the benchmarks remove their files
    }

private:
    std::string mPath;
    std::string mPrevious;
};

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

// A PULL request is answered once the world has stepped since the client's last round:
// the snapshot benchmarks run the server at its highest rate and wait out a step untimed
// before each snapshot, as a snapshot that a key press asks for finds a stepped world.
constexpr auto kStepWait = std::chrono::microseconds(int(1.1e6 / sim::kMaxRate));

sim::Options cameraOptions()
{
    sim::Options o = simOptions();
    o.rate = sim::kMaxRate;
    o.cameraWidth = kFrameWidth;
    o.cameraHeight = kFrameHeight;
    return o;
}

std::string frameName(uint32_t n)
{
    char name[32];
    std::snprintf(name, sizeof name, "camera%04u.ppm", n);
    return name;
}

// Read() + SaveFrame("camera", 4) of a 640x480 RGB frame, as the console's snapshot does.
void snapshotReadAndSave(benchmark::State& state)
{
    ScratchDir dir;
    sim::Server server(cameraOptions());
    server.start();
    Session s(server.port());
    uint32_t frame = 0;
    for (auto _ : state) {
        s.client->Read();
        s.camera->SaveFrame("camera", 4);
        state.PauseTiming();
        ::unlink(frameName(frame++).c_str());
        std::this_thread::sleep_for(kStepWait);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameWidth * kFrameHeight * 3);
}

void snapshotReadOnly(benchmark::State& state)
{
    sim::Server server(cameraOptions());
    server.start();
    Session s(server.port());
    for (auto _ : state) {
        s.client->Read();
        state.PauseTiming();
        std::this_thread::sleep_for(kStepWait);
        state.ResumeTiming();
    }
}

// The bytes of one stored snapshot file, taken through the layer once.
std::vector<uint8_t> snapshotBytes()
{
    ScratchDir dir;
    sim::Server server(cameraOptions());
    server.start();
    Session s(server.port());
    s.client->Read();
    s.camera->SaveFrame("camera", 4);
    std::vector<uint8_t> bytes;
    const int fd = ::open(frameName(0).c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    if (fd >= 0)
        ::close(fd);
    ::unlink(frameName(0).c_str());
    return bytes;
}

// Writing the same bytes to a new file, with or without waiting for the disk as
// SaveFrame does (it never leaves a half-written file behind).
template <bool Sync> void fileWrite(benchmark::State& state)
{
    static const std::vector<uint8_t> bytes = snapshotBytes();
    ScratchDir dir;
    for (auto _ : state) {
        const int fd = ::open("frame.ppm", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (Sync && fd >= 0)
            ::fsync(fd);
        if (fd >= 0)
            ::close(fd);
        state.PauseTiming();
        ::unlink("frame.ppm");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    // Medians of five repetitions stand for each figure: the machine's other work moves
    // single runs around.
    auto add = [](const char* name, auto fn) {
        return benchmark::RegisterBenchmark(name, fn)->Repetitions(5)->ReportAggregatesOnly(true);
    };
    add("velocity/SetSpeed", velocitySetSpeed)->Unit(benchmark::kNanosecond);
    add("velocity/raw_send", velocityRawSend)->Unit(benchmark::kNanosecond);
    add("velocity/SetSpeed_until_readable", velocityArrival<false>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    add("velocity/raw_send_until_readable", velocityArrival<true>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    add("connect/alone", connectSession)->Arg(0)->Unit(benchmark::kMicrosecond);
    add("connect/with_31_others", connectSession)->Arg(31)->Unit(benchmark::kMicrosecond);
    add("snapshot/Read_SaveFrame", snapshotReadAndSave)->Unit(benchmark::kMicrosecond);
    add("snapshot/Read", snapshotReadOnly)->Unit(benchmark::kMicrosecond);
    add("file/write", fileWrite<false>)->Unit(benchmark::kMicrosecond);
    add("file/write_fsync", fileWrite<true>)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    gVelocity.reset();

    std::printf("\nRatios (this run, medians):\n");
    reporter.printRatio("SetSpeed / raw send()", "velocity/SetSpeed", "velocity/raw_send",
                        "<= 1.2");
    reporter.printRatio("SetSpeed until readable / raw", "velocity/SetSpeed_until_readable",
                        "velocity/raw_send_until_readable", "well under 1 ms absolute");
    reporter.printRatio("connect with 31 others / alone", "connect/with_31_others", "connect/alone",
                        "alone <= 2 ms absolute");
    reporter.printRatio("Read+SaveFrame / write+fsync", "snapshot/Read_SaveFrame",
                        "file/write_fsync", "<= 1.5");
    reporter.printRatio("Read+SaveFrame / write", "snapshot/Read_SaveFrame", "file/write",
                        "<= 1.5");
    if (const auto* r = reporter.find("velocity/SetSpeed_until_readable"))
        std::printf("%-48s %8.1f us (target well under 1000 us)\n", "SetSpeed until readable",
                    r->seconds * 1e6);
    if (const auto* r = reporter.find("connect/alone"))
        std::printf("%-48s %8.3f ms (target <= 2 ms)\n", "connect alone", r->seconds * 1e3);
    benchmark::Shutdown();
    return 0;
}
