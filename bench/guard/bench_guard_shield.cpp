// What the guard's shield costs and holds, in-process on loopback in front of tovrin-sim:
//   bench_guard_shield jpeg [SECONDS]    --camera-jpeg 85 with 1 and 64 PUSH readers of one
//       640x480 camera at 10 Hz on a robot turning on the spot, SECONDS each (default 20):
//       the time spent in the transforms per second (and the guard loop's CPU time), with
//       the frames shared between the readers (now) and with one encoder per reader
//       (before), side by side in one run; for the shared runs also how many frames were
//       encoded and how many copies were known by their stamp or compared whole
//   bench_guard_shield idle              256 idle connections from 16 addresses fill the
//       table: the seconds until a new operator is greeted (it tries every 0.2 s)
//   bench_guard_shield halfsent          255 connections from 16 addresses, each sending
//       all but the last byte of a 1 MiB message: the bytes the guard still holds for them
//       once it has acted, and how many it closed
// One figure a line.
#include "CameraJpeg.h"
#include "SimClient.h"
#include "guard/Guard.h"
#include "protocol/messages.h"
#include "simulator/Server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Adds the time of every transform to a shared total.
class Timed : public guard::ServerDataTransform
{
public:
    Timed(std::unique_ptr<guard::ServerDataTransform> aInner, std::shared_ptr<double> aTotal)
        : mInner(std::move(aInner)), mTotal(std::move(aTotal))
    {
    }
    // Timed by the steady clock (read in user space): the thread's CPU clock is a system
    // call, which would weigh on 64 short transforms more than on one long one.
    bool wants(const Header& aHeader) override { return mInner->wants(aHeader); }
    std::optional<guard::Replacement> transform(const Header& aHeader,
                                                const uint8_t* aBody) override
    {
        const auto start = Clock::now();
        std::optional<guard::Replacement> r = mInner->transform(aHeader, aBody);
        *mTotal += std::chrono::duration<double>(Clock::now() - start).count();
        return r;
    }

private:
    std::unique_ptr<guard::ServerDataTransform> mInner;
    std::shared_ptr<double> mTotal;
};

int connectFrom(const std::string& aSource, uint16_t aPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, aSource.c_str(), &src.sin_addr);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(aPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Encoding CPU seconds per second with aReaders PUSH readers of camera:0.
double encodingPerSecond(bool aShared, int aReaders, double aSeconds, long* aFrames,
                         guard::CameraJpegStats* aStats, double* aLoopCpu)
{
    sim::Options so;
    so.port = 0;
    so.cameraWidth = 640;
    so.cameraHeight = 480;
    so.limits.maxClients = 1024;
    so.recordReceived = false;
    sim::Server server(so);
    server.start();
    auto total = std::make_shared<double>(0);
    const guard::CameraJpeg setting{guard::CameraJpeg::Mode::Always, 85};
    std::shared_ptr<const guard::CameraJpegStats> stats;
    auto shared = guard::cameraJpegTransforms(setting, &stats);
    guard::Options o;
    o.serverPort = server.port();
    o.port = 0;
    o.keepEvents = false;
    o.limits.maxPerAddress = 1024;
    o.makeTransform = [=](const guard::TransformContext& c) {
        // Before: every client had an encoder of its own.
        auto inner = aShared ? shared(c) : guard::cameraJpegTransforms(setting)(c);
        return std::make_unique<Timed>(std::move(inner), total);
    };
    guard::Guard relay(o);
    relay.start();
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < aReaders; ++i)
        readers.emplace_back([&] {
            simtest::RawClient c(relay.port());
            c.send(simtest::devRequest(kCameraInterface, 0, kAccessOpen));
            while (!stop) {
                const simtest::Message m = c.read();
                if (m.header.type == kData && m.header.interf == kCameraInterface)
                    ++frames;
                if (m.header.type == 0 && m.raw.empty())
                    break;
            }
        });
    // The robot turns on the spot, so every frame is a new picture to encode.
    std::thread driver([&] {
        simtest::RawClient c(relay.port());
        c.send(simtest::devRequest(kPosition2dInterface, 0, kAccessOpen));
        c.readReply();
        c.send(simtest::motorPowerRequest(1));
        c.readReply();
        while (!stop) {
            c.send(simtest::velocityCommand(0, 0, 0.4));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        c.send(simtest::velocityCommand(0, 0, 0));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // all set up
    const double before = *total;
    const auto cpuBefore = relay.loopCpuTime();
    const long framesBefore = frames;
    const guard::CameraJpegStats statsBefore = *stats;
    std::this_thread::sleep_for(std::chrono::duration<double>(aSeconds));
    const double used = *total - before;
    *aLoopCpu = std::chrono::duration<double>(relay.loopCpuTime() - cpuBefore).count() / aSeconds;
    *aFrames = frames - framesBefore;
    aStats->encodings = stats->encodings - statsBefore.encodings;
    aStats->byStamp = stats->byStamp - statsBefore.byStamp;
    aStats->compared = stats->compared - statsBefore.compared;
    stop = true;
    driver.join();
    relay.stop();
    for (auto& t : readers)
        t.join();
    return used / aSeconds;
}

int jpeg(double aSeconds)
{
    struct Run
    {
        const char* name;
        bool shared;
        int readers;
    };
    const Run runs[] = {{"one_reader", true, 1},
                        {"64_readers_shared", true, 64},
                        {"64_readers_one_encoder_each", false, 64},
                        {"one_reader_again", true, 1}};
    double cpu[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        long frames = 0;
        guard::CameraJpegStats st;
        double loop = 0;
        cpu[i] = encodingPerSecond(runs[i].shared, runs[i].readers, aSeconds, &frames, &st, &loop);
        std::printf("%s transform_s_per_s %.4f guard_loop_cpu_s_per_s %.4f frames_delivered %ld",
                    runs[i].name, cpu[i], loop, frames);
        if (runs[i].shared)
            std::printf(" encoded %llu known_by_stamp %llu compared_whole %llu",
                        static_cast<unsigned long long>(st.encodings),
                        static_cast<unsigned long long>(st.byStamp),
                        static_cast<unsigned long long>(st.compared));
        std::printf("\n");
    }
    // Against the mean of the two runs of one reader, before and after.
    const double one = (cpu[0] + cpu[3]) / 2;
    std::printf("64_readers_shared ratio_to_one_reader %.2f\n", cpu[1] / one);
    std::printf("64_readers_one_encoder_each ratio_to_one_reader %.2f\n", cpu[2] / one);
    return 0;
}

int idle()
{
    sim::Options so;
    so.port = 0;
    so.limits.maxClients = 1024;
    so.limits.firstMessageWithin = 600;
    so.camera = false;
    sim::Server server(so);
    server.start();
    guard::Options o;
    o.serverPort = server.port();
    o.port = 0;
    o.keepEvents = false;
    guard::Guard relay(o);
    relay.start();
    std::vector<int> fds;
    for (int host = 0; host < 16; ++host)
        for (int i = 0; i < 16; ++i)
            fds.push_back(connectFrom("127.0.1." + std::to_string(10 + host), relay.port()));
    while (relay.clientCount() < 256)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    for (;;) {
        simtest::RawClient op(relay.port());
        if (!op.banner().empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("idle_256 new_operator_greeted_after_s %.2f\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    for (int fd : fds)
        ::close(fd);
    return 0;
}

int halfSent()
{
    sim::Options so;
    so.port = 0;
    so.limits.maxClients = 1024;
    so.limits.firstMessageWithin = 600;
    so.camera = false;
    sim::Server server(so);
    server.start();
    guard::Options o;
    o.serverPort = server.port();
    o.port = 0;
    guard::Guard relay(o);
    relay.start();
    Header h;
    h.interf = kPlayerInterface;
    h.type = kRequest;
    h.subtype = kPlayerReqDev;
    h.size = guard::kMaxClientBody;
    std::vector<uint8_t> partial(kHeaderSize + guard::kMaxClientBody - 1, 0);
    encodeHeader(partial.data(), h);
    std::vector<int> fds;
    for (int i = 0; i < 255; ++i) {
        const int fd = connectFrom("127.0.2." + std::to_string(10 + i % 16), relay.port());
        if (fd < 0)
            continue;
        fds.push_back(fd);
        // Sent from a thread of its own: the guard stops reading what would be too much.
        std::thread([fd, &partial] {
            size_t at = 0;
            while (at < partial.size()) {
                const ssize_t n =
                    ::send(fd, partial.data() + at, partial.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += size_t(n);
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    size_t closed = 0;
    for (const std::string& e : relay.events())
        closed += e.find("half received") != std::string::npos;
    const size_t open = size_t(relay.clientCount());
    std::printf(
        "halfsent connections %zu closed_over_budget %zu still_open %zu held_at_most_mib %.0f "
        "(before: 255 connections held 255 MiB)\n",
        fds.size(), closed, open, double(open) * double(partial.size()) / (1 << 20));
    for (int fd : fds)
        ::shutdown(fd, SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : fds)
        ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    const double n = argc > 2 ? std::atof(argv[2]) : 0;
    if (what == "jpeg")
        return jpeg(n > 0 ? n : 20);
    if (what == "idle")
        return idle();
    if (what == "halfsent")
        return halfSent();
    std::fprintf(stderr, "usage: %s jpeg [SECONDS] | idle | halfsent\n", argv[0]);
    return 2;
}
