// SetSpeed() against a raw send() of the same 68 bytes on one loopback connection each, and
// the decode and store of a 640x480 RGB888 frame. Allocations made by the benchmarking
// thread are counted by a replaced operator new and shown per iteration.
#include "Loopback.h"
#include "internal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace PlayerCc;
using namespace protocol;

namespace {
thread_local size_t tAllocations = 0;
} // namespace

// Out of line, so the compiler does not pair the malloc inside with the delete below.
__attribute__((noinline)) void* operator new(std::size_t n)
{
    ++tAllocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

bool readMessage(int fd, Header& h, std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes;
    const auto deadline = loopback::Clock::now() + std::chrono::seconds(10);
    if (loopback::receiveMessage(fd, &bytes, deadline) != loopback::Receive::Complete)
        return false;
    h = decodeHeader(bytes.data());
    body.assign(bytes.begin() + kHeaderSize, bytes.end());
    return true;
}

// A server on a loopback port: optionally the Player handshake (banner, replies to the
// first aReplies requests), then it drains everything until the client closes.
class DrainingPeer
{
public:
    explicit DrainingPeer(int aReplies)
    {
        uint16_t port = 0;
        mListen = loopback::listenOnLoopback(&port);
        mPort = port;
        mThread = std::thread([this, aReplies] { run(aReplies); });
    }
    ~DrainingPeer()
    {
        mThread.join();
        ::close(mListen);
    }
    uint32_t port() const { return mPort; }

private:
    void run(int aReplies)
    {
        const int fd = loopback::acceptConnection(mListen);
        if (aReplies > 0) {
            const auto b = banner("3.1.1-dev");
            loopback::sendAll(fd, b.data(), b.size());
        }
        Header h;
        std::vector<uint8_t> body;
        for (int i = 0; i < aReplies && readMessage(fd, h, body); ++i) {
            Header r = h;
            r.type = kAck;
            std::vector<uint8_t> reply;
            if (h.subtype == kPlayerReqDev && h.interf == kPlayerInterface) {
                DeviceRequest d = decodeDeviceRequest(body.data(), body.size());
                d.driverName = "bench";
                encode(reply, d);
            }
            loopback::sendAll(fd, message(r, reply));
        }
        uint8_t sink[65536];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
    int mListen = -1;
    uint32_t mPort = 0;
    std::thread mThread;
};

void BM_SetSpeed(benchmark::State& state)
{
    // DATAMODE, open; the close of the proxy at the end is answered too.
    DrainingPeer peer(3);
    PlayerClient client("127.0.0.1", peer.port());
    {
        Position2dProxy pos(&client, 0);
        double v = 0;
        const size_t before = tAllocations;
        for (auto _ : state) {
            pos.SetSpeed(v, 0, -v);
            v += 1e-3;
        }
        state.counters["allocs/cmd"] =
            benchmark::Counter(double(tAllocations - before) / double(state.iterations()));
    }
}
BENCHMARK(BM_SetSpeed);

void BM_RawSend(benchmark::State& state)
{
    DrainingPeer peer(0);
    const int fd = loopback::connectToLoopback(uint16_t(peer.port()), true);
    uint8_t bytes[kHeaderSize + kVelocityBodySize];
    encodeHeader(bytes, makeHeader(clientAddress(kPosition2dInterface, 0, peer.port()), kCommand,
                                   kPosition2dCmdVel, 0, kVelocityBodySize));
    encodeVelocity(bytes + kHeaderSize, Velocity{0.1, 0, 0.5, 1});
    const size_t before = tAllocations;
    for (auto _ : state)
        benchmark::DoNotOptimize(::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL));
    state.counters["allocs/cmd"] =
        benchmark::Counter(double(tAllocations - before) / double(state.iterations()));
    ::close(fd);
}
BENCHMARK(BM_RawSend);

std::vector<uint8_t> vgaFrameBody()
{
    std::vector<uint8_t> image(640 * 480 * 3);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31);
    CameraFrameView f;
    f.width = 640;
    f.height = 480;
    f.bpp = 24;
    f.format = kCameraFormatRgb888;
    f.image = image.data();
    f.imageCount = uint32_t(image.size());
    std::vector<uint8_t> body;
    encode(body, f);
    return body;
}

// The codec's frame decoder and the proxy's store of the frame.
void BM_FrameDecodeStore(benchmark::State& state)
{
    const std::vector<uint8_t> body = vgaFrameBody();
    detail::CameraFrame frame;
    const size_t before = tAllocations;
    for (auto _ : state) {
        detail::storeFrame(frame, decodeCameraFrame(body.data(), body.size()));
        benchmark::DoNotOptimize(frame.image.data());
    }
    state.counters["allocs/frame"] =
        benchmark::Counter(double(tAllocations - before) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_FrameDecodeStore);

// A whole DATA message through the client's framing and dispatch to a CameraProxy.
void BM_FrameIntake(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = message(
        makeHeader({0, 0, kCameraInterface, 0}, kData, kCameraDataState, 1), vgaFrameBody());
    DrainingPeer peer(3);
    PlayerClient client("127.0.0.1", peer.port());
    {
        CameraProxy camera(&client, 0);
        detail::ClientImpl& impl = detail::ClientImpl::of(client);
        impl.intake(bytes.data(), bytes.size()); // buffers reach their size
        const size_t before = tAllocations;
        for (auto _ : state)
            impl.intake(bytes.data(), bytes.size());
        state.counters["allocs/frame"] =
            benchmark::Counter(double(tAllocations - before) / double(state.iterations()));
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    }
}
BENCHMARK(BM_FrameIntake);

} // namespace

BENCHMARK_MAIN();
