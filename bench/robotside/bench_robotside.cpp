// The robot side's camera compression: tovrin-sim's raw 320x240 frame (the default room,
// as a client sees it first) to the JPEG frame tovrin-sim --jpeg sends, at qualities 50,
// 85 (tovrin-sim's and `auto`'s) and 95, with the JPEG's size and its PSNR against the raw
// frame as counters; a frame that passes unchanged (already compressed); and the
// TCP_INFO read `auto` makes before each frame, on a loopback connection.
#include "protocol/messages.h"
#include "robotside/CameraJpeg.h"
#include "simulator/Simulation.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <csetjmp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jpeglib.h>

using namespace protocol;

namespace {

// Builds a fresh simulation on each call. The optional pixels and the returned body come from that
// same simulation, so the two can be compared sample by sample; the body is returned as a copy
// because the simulation ends with the call.
std::vector<uint8_t> rawFrame(std::vector<uint8_t>* pixels = nullptr)
{
    sim::Options o;
    o.port = 0;
    sim::Simulation s(o);
    if (pixels)
        *pixels = s.cameraPixels(0);
    return *s.cameraBody(0);
}

// The library's error manager has to stay the first member: the error handler gets only a pointer
// to it and casts that back to the whole struct to reach the jump buffer.
struct JpegError
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Decodes the JPEG in a camera body and compares it with the raw RGB samples. A decoding error or
// a size mismatch gives 0.
double psnrOf(const std::vector<uint8_t>& body, const std::vector<uint8_t>& pixels)
{
    const CameraFrameView f = decodeCameraFrame(body.data(), body.size());
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.base);
    // The library's default handler exits the process, and a replacement must not return, so this
    // one jumps back to the setjmp below.
    err.base.error_exit = [](j_common_ptr i) {
        std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1);
    };
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return 0;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, f.image, f.imageCount);
    jpeg_read_header(&info, TRUE);
    // Set after the header is read, which fills in the defaults, and before decompression starts,
    // which fixes the output format.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    std::vector<uint8_t> rgb(size_t(info.output_width) * info.output_height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW r = rgb.data() + size_t(info.output_scanline) * info.output_width * 3;
        jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (rgb.size() != pixels.size())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        sum += (double(rgb[i]) - pixels[i]) * (double(rgb[i]) - pixels[i]);
    // The squared peak over the mean squared error, in dB: if every sample is off by 1, sum equals
    // the sample count and the result is 10 * log10(65025), about 48.1.
    return 10 * std::log10(255.0 * 255 * double(rgb.size()) / sum);
}

void BM_CompressQvga(benchmark::State& state)
{
    std::vector<uint8_t> pixels;
    const std::vector<uint8_t> raw = rawFrame(&pixels);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        robotside::compressCameraFrame(raw.data(), raw.size(), int(state.range(0)), out);
        benchmark::DoNotOptimize(out.data());
    }
    // Taken from the last iteration's output, outside the timed loop.
    state.counters["jpeg_bytes"] = double(out.size());
    state.counters["raw_bytes"] = double(raw.size());
    state.counters["psnr_dB"] = psnrOf(out, pixels);
}
BENCHMARK(BM_CompressQvga)
    ->ArgName("quality")
    ->Arg(50)
    ->Arg(85)
    ->Arg(95)
    ->Unit(benchmark::kMicrosecond);

void BM_PassCompressedQvga(benchmark::State& state)
{
    std::vector<uint8_t> jpeg;
    const std::vector<uint8_t> raw = rawFrame();
    // Done once, untimed, so that the loop's input is already JPEG.
    robotside::compressCameraFrame(raw.data(), raw.size(), 85, jpeg);
    std::vector<uint8_t> out;
    for (auto _ : state)
        benchmark::DoNotOptimize(robotside::compressCameraFrame(jpeg.data(), jpeg.size(), 85, out));
}
BENCHMARK(BM_PassCompressedQvga)->Unit(benchmark::kMicrosecond);

void BM_DeliveryRate(benchmark::State& state)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left zero, so the kernel picks one at bind and getsockname writes it back for
    // connect.
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One thread suffices: connect completes against the listen backlog before accept runs.
    const int server = ::accept(listener, nullptr, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(robotside::autoCompresses(robotside::deliveryRate(server)));
    ::close(server);
    ::close(client);
    ::close(listener);
}
BENCHMARK(BM_DeliveryRate);

} // namespace

BENCHMARK_MAIN();
