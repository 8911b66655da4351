// Camera frames compressed on the robot's side: a raw frame of tovrin-sim becomes the
// bytes tovrin-sim --jpeg sends and decodes to the same scene; every frame that cannot or
// need not be compressed passes unchanged, with the reason; and the decision of `auto`
// from a connection's delivery rate.
#include "Loopback.h"
#include "protocol/messages.h"
#include "protocol/xdr.h"
#include "robotside/CameraJpeg.h"
#include "simulator/Simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <thread>

#include <jpeglib.h>
#include <unistd.h>

using namespace protocol;
using robotside::FrameStatus;

namespace {

using Bytes = std::vector<uint8_t>;

// A camera DATA body as a peer may send it, every field given: count is image_count,
// opaque the opaque's own length, image the bytes that follow (padded to 4).
Bytes cameraBody(uint32_t w, uint32_t h, uint32_t bpp, uint32_t format, uint32_t compression,
                 uint32_t count, uint32_t opaque, const Bytes& image, uint32_t fdiv = 0)
{
    Bytes b(32 + image.size() + (4 - image.size() % 4) % 4, 0);
    const uint32_t fields[8] = {w, h, bpp, format, fdiv, compression, count, opaque};
    for (int i = 0; i < 8; ++i)
        putU32(b.data() + 4 * i, fields[i]);
    std::copy(image.begin(), image.end(), b.begin() + 32);
    return b;
}

// A well-formed raw frame of w x h with a gradient in it.
Bytes rawBody(uint32_t w, uint32_t h, uint32_t bpp = 24, uint32_t format = kCameraFormatRgb888,
              uint32_t fdiv = 0)
{
    const size_t n = size_t(w) * h * bpp / 8;
    Bytes image(n);
    for (size_t i = 0; i < n; ++i)
        image[i] = uint8_t((i * 7) ^ (i / 97));
    return cameraBody(w, h, bpp, format, kCameraCompressionRaw, uint32_t(n), uint32_t(n), image,
                      fdiv);
}

// The first n bytes of a body, or all but its last -n.
Bytes cut(const Bytes& body, long n)
{
    return Bytes(body.begin(), n >= 0 ? body.begin() + n : body.end() + n);
}

struct JpegError
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Decodes a JPEG stream to RGB; false when libjpeg refuses it.
bool decodeJpeg(const uint8_t* data, size_t size, int* w, int* h, Bytes* rgb)
{
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = [](j_common_ptr i) {
        std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1);
    };
    err.base.output_message = [](j_common_ptr) {};
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, (unsigned long)size);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    *w = int(info.output_width);
    *h = int(info.output_height);
    rgb->assign(size_t(*w) * size_t(*h) * 3, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW r = rgb->data() + size_t(info.output_scanline) * size_t(*w) * 3;
        jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

double psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255 / mse);
}

sim::Options sceneOptions(bool jpeg)
{
    sim::Options o;
    o.port = 0;
    o.jpeg = jpeg;
    return o;
}

} // namespace

// tovrin-sim's own raw 320x240 frame, compressed at tovrin-sim's quality, is byte for
// byte what tovrin-sim --jpeg sends, and decodes to the scene.
TEST(CameraJpeg, rawSceneBecomesTheSimulatorsJpegFrame)
{
    sim::Simulation raw(sceneOptions(false)), jpeg(sceneOptions(true));
    const Bytes rawBody = *raw.cameraBody(0);
    const Bytes& pixels = raw.cameraPixels(0);
    ASSERT_EQ(pixels.size(), 320u * 240u * 3u);
    ASSERT_EQ(jpeg.cameraPixels(0), pixels) << "both simulations show the same scene";

    Bytes out;
    std::string why = "untouched";
    ASSERT_EQ(robotside::compressCameraFrame(rawBody.data(), rawBody.size(),
                                             robotside::kDefaultJpegQuality, out, &why),
              FrameStatus::Compressed);
    EXPECT_EQ(why, "untouched");
    EXPECT_EQ(out, *jpeg.cameraBody(0));

    const CameraFrameView f = decodeCameraFrame(out.data(), out.size());
    EXPECT_EQ(f.compression, uint32_t(kCameraCompressionJpeg));
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_LT(f.imageCount, rawBody.size() / 10);
    int w = 0, h = 0;
    Bytes decoded;
    ASSERT_TRUE(decodeJpeg(f.image, f.imageCount, &w, &h, &decoded));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    const double db = psnr(decoded, pixels);
    std::printf("320x240 scene: %u JPEG bytes of %zu raw, PSNR %.2f dB at quality %d\n",
                f.imageCount, pixels.size(), db, robotside::kDefaultJpegQuality);
    EXPECT_GE(db, 30.0);
}

// Any side JPEG can describe is compressed, odd ones too, where that makes the frame
// smaller; the frame's other fields stay.
struct SizeRow
{
    const char* name;
    uint32_t width, height, fdiv;
    int quality;
};

class CameraJpegSizes : public testing::TestWithParam<SizeRow>
{
};

TEST_P(CameraJpegSizes, compressedFrameDecodesToItsSize)
{
    const SizeRow& row = GetParam();
    const Bytes in = rawBody(row.width, row.height, 24, kCameraFormatRgb888, row.fdiv);
    Bytes out;
    ASSERT_EQ(robotside::compressCameraFrame(in.data(), in.size(), row.quality, out),
              FrameStatus::Compressed);
    const CameraFrameView f = decodeCameraFrame(out.data(), out.size());
    EXPECT_EQ(f.width, row.width);
    EXPECT_EQ(f.height, row.height);
    EXPECT_EQ(f.bpp, 24u);
    EXPECT_EQ(f.format, uint32_t(kCameraFormatRgb888));
    EXPECT_EQ(f.fdiv, row.fdiv);
    EXPECT_EQ(f.compression, uint32_t(kCameraCompressionJpeg));
    int w = 0, h = 0;
    Bytes decoded;
    ASSERT_TRUE(decodeJpeg(f.image, f.imageCount, &w, &h, &decoded));
    EXPECT_EQ(uint32_t(w), row.width);
    EXPECT_EQ(uint32_t(h), row.height);
}

INSTANTIATE_TEST_SUITE_P(Table, CameraJpegSizes,
                         testing::Values(SizeRow{"oddSides", 321, 241, 0, 85},
                                         SizeRow{"smallOddSides", 97, 33, 0, 85},
                                         SizeRow{"fdivKept", 64, 48, 7, 85},
                                         SizeRow{"qualityBelowRangeClamped", 32, 24, 0, -5},
                                         SizeRow{"qualityAboveRangeClamped", 32, 24, 0, 500},
                                         SizeRow{"longestSide", 65500, 1, 0, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames that pass unchanged: the status says why, out is left as it was.
struct PassRow
{
    const char* name;
    Bytes body;
    FrameStatus status;
    const char* why; // a part of the reason
};

class CameraJpegPasses : public testing::TestWithParam<PassRow>
{
};

TEST_P(CameraJpegPasses, framePassesUnchanged)
{
    const PassRow& row = GetParam();
    const Bytes kept = {1, 2, 3};
    Bytes out = kept;
    std::string why;
    EXPECT_EQ(robotside::compressCameraFrame(row.body.data(), row.body.size(), 85, out, &why),
              row.status)
        << why;
    EXPECT_EQ(out, kept);
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    EXPECT_STRNE(robotside::statusName(row.status), "unknown");
}

const Bytes kJpegBytes = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9};

INSTANTIATE_TEST_SUITE_P(
    Table, CameraJpegPasses,
    testing::Values(
        PassRow{"alreadyJpeg",
                cameraBody(320, 240, 24, kCameraFormatRgb888, kCameraCompressionJpeg, 9, 9,
                           kJpegBytes),
                FrameStatus::AlreadyCompressed, "compression 1"},
        PassRow{"unknownCompression",
                cameraBody(2, 2, 24, kCameraFormatRgb888, 7, 9, 9, kJpegBytes),
                FrameStatus::AlreadyCompressed, "compression 7"},
        PassRow{"mono8", rawBody(320, 240, 8, kCameraFormatMono8), FrameStatus::UnsupportedFormat,
                "8 bits per pixel, format 1"},
        PassRow{"mono16", rawBody(32, 24, 16, kCameraFormatMono16), FrameStatus::UnsupportedFormat,
                "format 2"},
        PassRow{"rgb565", rawBody(32, 24, 16, kCameraFormatRgb565), FrameStatus::UnsupportedFormat,
                "format 4"},
        PassRow{"rgb888At32Bits", rawBody(8, 8, 32, kCameraFormatRgb888),
                FrameStatus::UnsupportedFormat, "32 bits per pixel"},
        PassRow{"unknownFormatAt24Bits", rawBody(8, 8, 24, 9), FrameStatus::UnsupportedFormat,
                "format 9"},
        PassRow{"zeroWidth", rawBody(0, 240), FrameStatus::UnsupportedSize, "0x240"},
        PassRow{"zeroHeight", rawBody(320, 0), FrameStatus::UnsupportedSize, "320x0"},
        PassRow{"beyondJpegsLongestSide", rawBody(65501, 1), FrameStatus::UnsupportedSize,
                "65501x1"},
        PassRow{"tallerThanJpeg", rawBody(1, 70000), FrameStatus::UnsupportedSize, "1x70000"},
        // A JPEG's own headers outweigh a tiny image: sending it would cost more.
        PassRow{"onePixel", rawBody(1, 1), FrameStatus::NotSmaller, "1x1, 24 bits per pixel"},
        PassRow{"oneShortRow", rawBody(97, 1), FrameStatus::NotSmaller, "as JPEG, 291 raw"},
        // The lengths a peer can lie with: the pixels against the image, image_count
        // against the opaque, either against the bytes there are.
        PassRow{"imageShortOfItsPixels",
                cameraBody(320, 240, 24, kCameraFormatRgb888, 0, 1000, 1000, Bytes(1000, 9)),
                FrameStatus::Malformed, "expected 230400"},
        PassRow{"pixelsWrapThirtyTwoBits",
                cameraBody(0x10000, 0x10000, 24, kCameraFormatRgb888, 0, 12, 12, Bytes(12, 9)),
                FrameStatus::Malformed, "image bytes"},
        PassRow{"countBeyondBody",
                cameraBody(320, 240, 24, kCameraFormatRgb888, 0, 230400, 230400, Bytes(100, 9)),
                FrameStatus::Malformed, ""},
        PassRow{"countAtMaximum",
                cameraBody(320, 240, 24, kCameraFormatRgb888, 0, 0xffffffffu, 0xffffffffu,
                           Bytes(12, 9)),
                FrameStatus::Malformed, ""},
        PassRow{"opaqueOverCount",
                cameraBody(2, 2, 24, kCameraFormatRgb888, 0, 12, 16, Bytes(16, 9)),
                FrameStatus::Malformed, "exceeds"},
        PassRow{"cutInTheFields", cut(rawBody(4, 4), 20),
                FrameStatus::Malformed, "too short"},
        PassRow{"cutInTheImage", cut(rawBody(4, 4), -8),
                FrameStatus::Malformed, ""},
        PassRow{"empty", Bytes(), FrameStatus::Malformed, "too short"},
        PassRow{"trailingBytes",
                [] {
                    Bytes b = rawBody(4, 4);
                    b.resize(b.size() + 8, 0);
                    return b;
                }(),
                FrameStatus::Malformed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A body beyond the bound of a message is refused before it is read.
TEST(CameraJpeg, bodyBeyondTheMessageBoundIsRefused)
{
    const Bytes in = rawBody(4, 4);
    Bytes out;
    std::string why;
    EXPECT_EQ(robotside::compressCameraFrame(in.data(), size_t(kMaxBodySize) + 1, 85, out, &why),
              FrameStatus::Malformed);
    EXPECT_NE(why.find("beyond the bound"), std::string::npos) << why;
    EXPECT_TRUE(out.empty());
}

// ---- auto: compress below 5 Mbit/s -----------------------------------------------------

struct RateRow
{
    const char* name;
    std::optional<uint64_t> bytesPerSecond;
    bool compresses;
};

class CameraJpegAuto : public testing::TestWithParam<RateRow>
{
};

TEST_P(CameraJpegAuto, decision)
{
    EXPECT_EQ(robotside::autoCompresses(GetParam().bytesPerSecond), GetParam().compresses);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CameraJpegAuto,
    testing::Values(RateRow{"kernelCannotSay", std::nullopt, true},
                    RateRow{"notMeasuredYet", 0, true}, RateRow{"radio128kbit", 16'000, true},
                    RateRow{"link1Mbit", 125'000, true}, RateRow{"justBelow5Mbit", 624'999, true},
                    RateRow{"exactly5Mbit", 625'000, false},
                    RateRow{"lan100Mbit", 12'500'000, false},
                    RateRow{"loopback", 5'000'000'000ull, false},
                    RateRow{"largest", std::numeric_limits<uint64_t>::max(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel's rate of a loopback connection that has carried data: fast, so auto sends
// it raw frames; a descriptor that is no TCP socket has none.
TEST(CameraJpegAuto, deliveryRateOfLoopbackIsFast)
{
    uint16_t port = 0;
    const int listener = loopback::listenOnLoopback(&port);
    const int client = loopback::connectToLoopback(port);
    const int server = loopback::acceptConnection(listener);
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    std::thread reader([client] {
        uint8_t buf[65536];
        size_t total = 0;
        while (total < (4u << 20)) {
            const ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0)
                break;
            total += size_t(n);
        }
    });
    const Bytes chunk(1u << 20, 0x55);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(loopback::sendAll(server, chunk));
    reader.join();
    const std::optional<uint64_t> rate = robotside::deliveryRate(server);
    ASSERT_TRUE(rate.has_value());
    std::printf("loopback delivery rate: %.1f Mbit/s\n", double(*rate) * 8 / 1e6);
    EXPECT_FALSE(robotside::autoCompresses(rate));
    ::close(client);
    ::close(server);
    ::close(listener);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(robotside::deliveryRate(fds[0]).has_value());
    ::close(fds[0]);
    ::close(fds[1]);
}
