// --camera-jpeg in the guard, in-process over loopback: off, the frames pass exactly; with
// a quality, tovrin-sim's raw frame leaves the guard as the very frame tovrin-sim --jpeg
// sends; with auto, a loopback client (fast) keeps raw frames; frames that cannot be or
// need not be compressed pass unchanged, logged once; and the option's words.
#include "CameraJpeg.h"
#include "ScriptedPeer.h"
#include "SimClient.h"
#include "guard/CommandLine.h"
#include "guard/Guard.h"
#include "robotside/CameraJpeg.h"
#include "simulator/Server.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace protocol;
using simtest::Bytes;
using simtest::Message;
using simtest::RawClient;

namespace {

using Mode = guard::CameraJpeg::Mode;

guard::Options guardOptions(uint16_t aServerPort, guard::CameraJpeg aSetting)
{
    guard::Options o;
    o.serverPort = aServerPort;
    o.port = 0;
    o.cameraJpeg = aSetting;
    return o;
}

sim::Options simOptions(bool aJpeg)
{
    sim::Options o;
    o.port = 0;
    o.jpeg = aJpeg;
    return o;
}

// The first data round of a client with position2d:0 and camera:0 open: the messages of
// the camera and the position, with their timestamps (the server's clock) and robot
// fields (the server's port) zeroed.
struct Round
{
    Bytes camera, position;
};

Bytes withoutTimestamp(Bytes aMessage)
{
    std::fill(aMessage.begin() + 4, aMessage.begin() + 8, 0);
    std::fill(aMessage.begin() + 24, aMessage.begin() + 32, 0);
    return aMessage;
}

Round firstRound(uint16_t aPort)
{
    RawClient c(aPort);
    c.setUp(true, true);
    Round r;
    for (const Message& m : c.dataRound()) {
        if (m.header.type != kData)
            continue;
        if (m.header.interf == kCameraInterface)
            r.camera = withoutTimestamp(m.raw);
        else if (m.header.interf == kPosition2dInterface)
            r.position = withoutTimestamp(m.raw);
    }
    return r;
}

int linesWith(const guard::Guard& g, const std::string& aPart)
{
    const auto events = g.events();
    return int(std::count_if(events.begin(), events.end(), [&](const std::string& l) {
        return l.find(aPart) != std::string::npos;
    }));
}

} // namespace

// What a client gets through the guard in front of tovrin-sim sending raw frames, by
// setting, against tovrin-sim itself raw or --jpeg: the same bytes (but the timestamp).
struct ModeRow
{
    const char* name;
    guard::CameraJpeg setting;
    bool likeJpegSimulator; // else like the raw one
};

class GuardCameraJpeg : public testing::TestWithParam<ModeRow>
{
};

TEST_P(GuardCameraJpeg, frameThroughTheGuard)
{
    const ModeRow& row = GetParam();
    sim::Server raw(simOptions(false)), jpeg(simOptions(true));
    raw.start();
    jpeg.start();
    guard::Guard relay(guardOptions(raw.port(), row.setting));
    relay.start();

    const Round through = firstRound(relay.port());
    const Round want = firstRound(row.likeJpegSimulator ? jpeg.port() : raw.port());
    ASSERT_FALSE(want.camera.empty());
    EXPECT_EQ(through.camera.size(), want.camera.size());
    EXPECT_TRUE(through.camera == want.camera) << "the camera frame differs";
    EXPECT_EQ(through.position, want.position);
    const CameraFrameView f =
        decodeCameraFrame(through.camera.data() + kHeaderSize, through.camera.size() - kHeaderSize);
    EXPECT_EQ(f.compression, row.likeJpegSimulator ? uint32_t(kCameraCompressionJpeg)
                                                   : uint32_t(kCameraCompressionRaw));
    EXPECT_EQ(linesWith(relay, "camera frame unchanged"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, GuardCameraJpeg,
                         testing::Values(ModeRow{"offByDefault", guard::CameraJpeg{}, false},
                                         ModeRow{"qualityOfTheSimulator", {Mode::Always, 85}, true},
                                         // A loopback client's link delivers far above 5 Mbit/s.
                                         ModeRow{"autoOnAFastLink", {Mode::Auto, 85}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lower quality makes a smaller frame of the same picture size.
TEST(GuardCameraJpegQuality, lowerQualitySmallerFrame)
{
    sim::Server raw(simOptions(false));
    raw.start();
    guard::Guard q85(guardOptions(raw.port(), {Mode::Always, 85}));
    guard::Guard q20(guardOptions(raw.port(), {Mode::Always, 20}));
    q85.start();
    q20.start();
    const Bytes a = firstRound(q85.port()).camera, b = firstRound(q20.port()).camera;
    ASSERT_GT(a.size(), kHeaderSize);
    ASSERT_GT(b.size(), kHeaderSize);
    EXPECT_LT(b.size(), a.size());
    const CameraFrameView f = decodeCameraFrame(b.data() + kHeaderSize, b.size() - kHeaderSize);
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_EQ(f.compression, uint32_t(kCameraCompressionJpeg));
}

// Camera frames the guard does not compress reach the client byte for byte, and one log
// line says why, the first time only.
struct PassRow
{
    const char* name;
    Bytes frame; // a whole message from the server
    const char* reason;
};

class GuardCameraJpegPasses : public testing::TestWithParam<PassRow>
{
};

Bytes cameraMessage(uint32_t w, uint32_t h, uint32_t bpp, uint32_t format, uint32_t compression,
                    size_t imageBytes)
{
    Bytes image(imageBytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13);
    if (compression == kCameraCompressionJpeg && image.size() >= 4) {
        image[0] = 0xff;
        image[1] = 0xd8;
        image[image.size() - 2] = 0xff;
        image[image.size() - 1] = 0xd9;
    }
    return testpeer::cameraFrame(w, h, bpp, format, compression, image, 12.5);
}

// A raw 4x4 frame whose image_count says 48 but whose opaque holds 40: a frame no
// decoder takes, which the guard relays as it relays any message it has no reason to
// touch.
Bytes lyingFrame()
{
    Bytes m = cameraMessage(4, 4, 24, kCameraFormatRgb888, kCameraCompressionRaw, 48);
    putU32(m.data() + kHeaderSize + 28, 40);
    return m;
}

TEST_P(GuardCameraJpegPasses, frameReachesTheClientUnchanged)
{
    const PassRow& row = GetParam();
    testpeer::ScriptedPeer peer;
    peer.banner().send(testpeer::concat({row.frame, row.frame})).silent();
    peer.start();
    guard::Guard relay(guardOptions(uint16_t(peer.port()), {Mode::Always, 85}));
    relay.start();
    RawClient c(relay.port());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(c.read().raw, row.frame) << "frame " << i;
    EXPECT_TRUE(relay.waitForEvent({"\"event\":\"camera frame unchanged\"", row.reason}))
        << testing::PrintToString(relay.events());
    EXPECT_EQ(linesWith(relay, "camera frame unchanged"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuardCameraJpegPasses,
    testing::Values(
        PassRow{"alreadyJpeg",
                cameraMessage(320, 240, 24, kCameraFormatRgb888, kCameraCompressionJpeg, 5000),
                "already compressed: 320x240"},
        PassRow{"mono8",
                cameraMessage(320, 240, 8, kCameraFormatMono8, kCameraCompressionRaw, 320 * 240),
                "unsupported pixel format: 320x240, 8 bits per pixel, format 1"},
        PassRow{"rgb565",
                cameraMessage(64, 48, 16, kCameraFormatRgb565, kCameraCompressionRaw, 64 * 48 * 2),
                "unsupported pixel format: 64x48, 16 bits per pixel, format 4"},
        PassRow{"zeroWidth",
                cameraMessage(0, 240, 24, kCameraFormatRgb888, kCameraCompressionRaw, 0),
                "unsupported size: 0x240"},
        PassRow{"beyondJpegsSide",
                cameraMessage(65536, 1, 24, kCameraFormatRgb888, kCameraCompressionRaw, 65536 * 3),
                "unsupported size: 65536x1"},
        PassRow{"lyingLengths", lyingFrame(), "malformed frame"}),
    [](const auto& info) { return std::string(info.param.name); });

// Other DATA of the camera (a subtype it does not know) is none of the transform's
// business.
TEST(GuardCameraJpegOther, otherCameraDataPassesSilently)
{
    Bytes other = cameraMessage(4, 4, 24, kCameraFormatRgb888, kCameraCompressionRaw, 48);
    putU32(other.data() + 20, 9); // subtype
    testpeer::ScriptedPeer peer;
    peer.banner().send(other).silent();
    peer.start();
    guard::Guard relay(guardOptions(uint16_t(peer.port()), {Mode::Always, 85}));
    relay.start();
    RawClient c(relay.port());
    EXPECT_EQ(c.read().raw, other);
    EXPECT_EQ(linesWith(relay, "camera frame unchanged"), 0);
}

// --camera-jpeg's values.
struct OptionRow
{
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    int quality;
    const char* error; // "" when the arguments are good
};

class GuardCameraJpegOption : public testing::TestWithParam<OptionRow>
{
};

TEST_P(GuardCameraJpegOption, parses)
{
    const OptionRow& row = GetParam();
    const guard::CommandLine cl = guard::parseCommandLine(row.args);
    EXPECT_EQ(cl.error, row.error);
    if (cl.error.empty()) {
        EXPECT_EQ(cl.options.cameraJpeg.mode, row.mode);
        EXPECT_EQ(cl.options.cameraJpeg.quality, row.quality);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuardCameraJpegOption,
    testing::Values(
        OptionRow{"absent", {}, Mode::Off, 85, ""},
        OptionRow{"quality", {"--camera-jpeg", "60"}, Mode::Always, 60, ""},
        OptionRow{"qualityWithEquals", {"--camera-jpeg=100"}, Mode::Always, 100, ""},
        OptionRow{"lowest", {"--camera-jpeg", "1"}, Mode::Always, 1, ""},
        OptionRow{"automatic", {"--camera-jpeg", "auto"}, Mode::Auto, 85, ""},
        OptionRow{"zero",
                  {"--camera-jpeg", "0"},
                  Mode::Off,
                  85,
                  "--camera-jpeg wants a quality from 1 to 100 or auto, not '0'"},
        OptionRow{"aboveHundred",
                  {"--camera-jpeg=101"},
                  Mode::Off,
                  85,
                  "--camera-jpeg wants a quality from 1 to 100 or auto, not '101'"},
        OptionRow{"signed",
                  {"--camera-jpeg", "+85"},
                  Mode::Off,
                  85,
                  "--camera-jpeg wants a quality from 1 to 100 or auto, not '+85'"},
        OptionRow{"fraction",
                  {"--camera-jpeg", "85.5"},
                  Mode::Off,
                  85,
                  "--camera-jpeg wants a quality from 1 to 100 or auto, not '85.5'"},
        OptionRow{"word",
                  {"--camera-jpeg", "AUTO"},
                  Mode::Off,
                  85,
                  "--camera-jpeg wants a quality from 1 to 100 or auto, not 'AUTO'"},
        OptionRow{"empty",
                  {"--camera-jpeg="},
                  Mode::Off,
                  85,
                  "--camera-jpeg wants a quality from 1 to 100 or auto, not ''"},
        OptionRow{
            "missing", {"--camera-jpeg"}, Mode::Off, 85, "option --camera-jpeg needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

// The readers of one camera share its encoding: each gets its own copy of a frame over its
// own server connection, and the same bytes take the JPEG made for the first copy. A frame
// that differs from the last in one byte anywhere is encoded anew, never taken for it.
namespace {

Bytes rawCameraMessage(const Bytes& aImage, double aStamp)
{
    CameraFrameView f;
    f.width = 64;
    f.height = 48;
    f.bpp = 24;
    f.format = kCameraFormatRgb888;
    f.image = aImage.data();
    f.imageCount = uint32_t(aImage.size());
    Bytes body;
    encode(body, f);
    Header h;
    h.type = kData;
    h.interf = kCameraInterface;
    h.subtype = kCameraDataState;
    h.timestamp = aStamp;
    return message(h, body);
}

Bytes jpegOf(const Bytes& aImage)
{
    const Bytes raw = rawCameraMessage(aImage, 0);
    Bytes body;
    EXPECT_EQ(robotside::compressCameraFrame(raw.data() + kHeaderSize, raw.size() - kHeaderSize,
                                             robotside::kDefaultJpegQuality, body),
              robotside::FrameStatus::Compressed);
    return body;
}

// The body the client gets.
Bytes transformed(guard::ServerDataTransform& aTransform, const Bytes& aMessage)
{
    const Header h = decodeHeader(aMessage.data());
    const std::optional<guard::Replacement> r =
        aTransform.transform(h, aMessage.data() + kHeaderSize);
    if (!r)
        return Bytes(aMessage.begin() + long(kHeaderSize), aMessage.end());
    EXPECT_EQ(r->header.timestamp, h.timestamp);
    return *r->body;
}

} // namespace

TEST(GuardCameraJpegShared, readersShareAFrameAndNeverTakeOneForAnother)
{
    Bytes image(64 * 48 * 3);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 % 251);
    Bytes changed = image;
    changed[image.size() / 2 + 5] ^= 0x80; // one byte in the middle, between any samples

    const auto make = guard::cameraJpegTransforms({Mode::Always, robotside::kDefaultJpegQuality});
    ASSERT_TRUE(make);
    auto a = make({});
    auto b = make({});
    const Bytes first = jpegOf(image);
    const Bytes second = jpegOf(changed);
    ASSERT_NE(first, second);
    // Copies of one frame stamped alike or apart, then the next frame within a millisecond.
    EXPECT_EQ(transformed(*a, rawCameraMessage(image, 10.000)), first);
    EXPECT_EQ(transformed(*b, rawCameraMessage(image, 10.000)), first);
    EXPECT_EQ(transformed(*b, rawCameraMessage(image, 10.015)), first);
    EXPECT_EQ(transformed(*a, rawCameraMessage(changed, 10.016)), second);
    EXPECT_EQ(transformed(*b, rawCameraMessage(changed, 10.016)), second);
    EXPECT_EQ(transformed(*a, rawCameraMessage(image, 10.017)), first);
}

// How servers stamp the copies of their frames, and what each reader must get. Frames
// differ in one byte between any samples; every reader gets the picture of its own copy,
// and copies known by their stamp are encoded once.
namespace {

struct Copy
{
    char reader;  // 'a', 'b' or 'c'
    int frame;    // 0 or 1: the picture in the copy
    double stamp; // its stamp
};

struct StampCase
{
    const char* name;
    std::vector<Copy> copies;
    uint64_t encodings, byStamp; // the factory's figures after them
};

class GuardCameraJpegStamps : public testing::TestWithParam<StampCase>
{
};

} // namespace

TEST_P(GuardCameraJpegStamps, everyReaderGetsItsOwnPicture)
{
    Bytes images[2] = {Bytes(64 * 48 * 3), {}};
    for (size_t i = 0; i < images[0].size(); ++i)
        images[0][i] = uint8_t(i * 7 % 251);
    images[1] = images[0];
    images[1][images[0].size() / 2 + 5] ^= 0x80;
    const Bytes jpegs[2] = {jpegOf(images[0]), jpegOf(images[1])};
    ASSERT_NE(jpegs[0], jpegs[1]);

    std::shared_ptr<const guard::CameraJpegStats> stats;
    const auto make =
        guard::cameraJpegTransforms({Mode::Always, robotside::kDefaultJpegQuality}, &stats);
    ASSERT_TRUE(make);
    ASSERT_TRUE(stats);
    std::unique_ptr<guard::ServerDataTransform> readers[3] = {make({}), make({}), make({})};
    size_t n = 0;
    for (const Copy& c : GetParam().copies) {
        EXPECT_EQ(transformed(*readers[c.reader - 'a'], rawCameraMessage(images[c.frame], c.stamp)),
                  jpegs[c.frame])
            << "copy " << n << ": reader " << c.reader << ", frame " << c.frame;
        ++n;
    }
    EXPECT_EQ(stats->encodings, GetParam().encodings);
    EXPECT_EQ(stats->byStamp, GetParam().byStamp);
    EXPECT_EQ(stats->encodings + stats->byStamp + stats->compared, n);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuardCameraJpegStamps,
    testing::Values(
        // As Player stamps a publication: once the stamps have moved, a copy with the
        // frame's stamp is that frame.
        StampCase{"stampedAlike",
                  {{'a', 0, 10.0},
                   {'b', 0, 10.0},
                   {'a', 1, 10.1},
                   {'b', 1, 10.1},
                   {'c', 1, 10.1},
                   {'a', 0, 10.2},
                   {'b', 0, 10.2},
                   {'c', 0, 10.2}},
                  3,
                  4},
        // A parked camera's picture published anew is known by its new stamp too.
        StampCase{"parked",
                  {{'a', 0, 10.0}, {'b', 0, 10.0}, {'a', 0, 10.1}, {'b', 0, 10.1}, {'c', 0, 10.1}},
                  1,
                  2},
        // Copies stamped apart are compared whole.
        StampCase{"stampedApart",
                  {{'a', 0, 10.0}, {'b', 0, 10.001}, {'a', 1, 10.1}, {'b', 1, 10.101}},
                  2,
                  0},
        // Stamps that never move (a frozen clock, or unstamped) are never trusted.
        StampCase{"frozen",
                  {{'a', 0, 10.0},
                   {'b', 0, 10.0},
                   {'a', 1, 10.0},
                   {'b', 1, 10.0},
                   {'a', 0, 10.0},
                   {'b', 0, 10.0}},
                  3,
                  0},
        StampCase{
            "unstamped", {{'a', 0, 0}, {'b', 0, 0}, {'a', 1, 0}, {'b', 1, 0}, {'a', 0, 0}}, 3, 0},
        // Stamps that stop moving: a reader's second copy under a stamp is compared whole,
        // and another picture under the frame's stamp ends the trust for good.
        StampCase{"stopMoving",
                  {{'a', 0, 10.0},
                   {'b', 0, 10.0},
                   {'a', 1, 10.1},
                   {'b', 1, 10.1},
                   {'a', 0, 10.1},
                   {'b', 0, 10.1},
                   {'a', 1, 10.2},
                   {'b', 1, 10.2},
                   {'c', 0, 10.2}},
                  5,
                  1},
        // Each picture published twice under one stamp (as Stage does): a reader's second
        // copy is known by the stamp once another reader's second copy was compared.
        StampCase{"publishedTwice",
                  {{'a', 0, 10.0},
                   {'a', 0, 10.0},
                   {'b', 0, 10.0},
                   {'b', 0, 10.0},
                   {'a', 1, 10.1},
                   {'a', 1, 10.1},
                   {'b', 1, 10.1},
                   {'b', 1, 10.1},
                   {'c', 1, 10.1},
                   {'c', 1, 10.1}},
                  2,
                  4}),
    [](const auto& info) { return std::string(info.param.name); });
