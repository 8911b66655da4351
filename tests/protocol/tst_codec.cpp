// The codec against the worked examples of Player's layouts, and every bound it keeps.
#include "Bytes.h"
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

using namespace protocol;

namespace {

using Bytes = std::vector<uint8_t>;

using testbytes::concat;

Bytes headerBytes(const Header& h)
{
    Bytes out(kHeaderSize);
    encodeHeader(out.data(), h);
    return out;
}

// Fractions of .25 and .5 are exact in binary, so decoded times can be compared with ==. The two
// differ in one byte, 0x10 against 0x20, enough to tell a request's time from a reply's.
const double kClientTime = 1700000000.25; // 41 D9 54 FC 40 10 00 00
const double kServerTime = 1700000000.5;  // 41 D9 54 FC 40 20 00 00
const Bytes kClientTimeBytes = {0x41, 0xd9, 0x54, 0xfc, 0x40, 0x10, 0x00, 0x00};
const Bytes kServerTimeBytes = {0x41, 0xd9, 0x54, 0xfc, 0x40, 0x20, 0x00, 0x00};
const Bytes kHost = {0x01, 0x00, 0x00, 0x7f};
const Bytes kPort = {0x00, 0x00, 0x1a, 0x09};

// Uses the codec's own putU32, so it proves nothing about byte order by itself; the literal byte
// arrays in the expected messages do that.
Bytes u32(uint32_t v)
{
    Bytes b(4);
    putU32(b.data(), v);
    return b;
}

// Tests that go on to message() pass size 0 and expect the real body length in the result, since
// message() fills it in. With headerBytes() the size given here must already be right.
Header header(uint32_t host, uint32_t robot, uint32_t interf, uint32_t index, uint32_t type,
              uint32_t subtype, double time, uint32_t size)
{
    return makeHeader({host, robot, interf, index}, type, subtype, time, size);
}

} // namespace

TEST(WorkedExample, BannerIsThirtyTwoBytesZeroFilled)
{
    const auto b = banner("3.1.1-dev");
    // 9 bytes of prefix, 9 of version and 14 zeros make the 32.
    const Bytes want = concat({{0x50, 0x6c, 0x61, 0x79, 0x65, 0x72, 0x20, 0x76, 0x2e},
                               {0x33, 0x2e, 0x31, 0x2e, 0x31, 0x2d, 0x64, 0x65, 0x76},
                               Bytes(14, 0)});
    EXPECT_EQ(Bytes(b.begin(), b.end()), want);
    EXPECT_TRUE(isPlayerBanner(b.data(), b.size()));
    // With the 9-byte prefix this would need 49 bytes, so the version has to be cut to fit.
    const auto longest = banner(std::string(40, 'x'));
    EXPECT_EQ(longest[31], 0); // the last byte stays zero
}

TEST(WorkedExample, OpenRequestAndItsAck)
{
    // driverName is left unset, so the body is seven 4-byte words, the last two being the name's
    // count and length, both 0. That makes 28 bytes, the 0x1c expected in the header though size
    // was given as 0.
    DeviceRequest open;
    open.interf = kPosition2dInterface;
    open.index = 0;
    open.access = kAccessOpen;
    Bytes body;
    encode(body, open);
    const Bytes request =
        message(header(0, 0, kPlayerInterface, 0, kRequest, kPlayerReqDev, kClientTime, 0), body);
    const Bytes want =
        concat({u32(0), u32(0), u32(1), u32(0), u32(3), u32(3), kClientTimeBytes, u32(0), u32(0x1c),
                u32(0), u32(0), u32(4), u32(0), u32(1), u32(0), u32(0)});
    EXPECT_EQ(request, want);

    // The name's count is 6 because it includes the terminating zero of "stage"; two more zeros
    // pad it to 8. Body: 7 * 4 + 8 = 36 = 0x24. The decoded driverName comes back without the
    // terminator.
    const Bytes ack = concat({kHost,
                              kPort,
                              u32(1),
                              u32(0),
                              u32(4),
                              u32(3),
                              kServerTimeBytes,
                              u32(0),
                              u32(0x24),
                              kHost,
                              kPort,
                              u32(4),
                              u32(0),
                              u32(1),
                              u32(6),
                              u32(6),
                              {0x73, 0x74, 0x61, 0x67, 0x65, 0x00, 0x00, 0x00}});
    const Header h = decodeHeader(ack.data());
    EXPECT_EQ(h.host, 0x0100007fu);
    EXPECT_EQ(h.robot, 6665u);
    EXPECT_EQ(h.type, uint32_t(kAck));
    EXPECT_EQ(h.subtype, kPlayerReqDev);
    EXPECT_EQ(h.timestamp, kServerTime);
    EXPECT_EQ(h.size, 36u);
    const DeviceRequest d = decodeDeviceRequest(ack.data() + kHeaderSize, h.size);
    EXPECT_EQ(d.interf, kPosition2dInterface);
    EXPECT_EQ(d.access, kAccessOpen);
    EXPECT_EQ(d.driverName, "stage");
    // The server side encodes the same bytes.
    Bytes reencoded;
    // Encoding the decoded request must restore the count of 6 and both pad bytes, which the
    // string in d no longer shows.
    encode(reencoded, d);
    EXPECT_EQ(reencoded, Bytes(ack.begin() + kHeaderSize, ack.end()));

    // A refusal has the same layout as the ack, with the access word set to the error value and an
    // empty name. Index 1 rather than 0 shows that the index is read from its own word.
    const Bytes nackBody = concat({kHost, kPort, u32(0x28), u32(1), u32(3), u32(0), u32(0)});
    const DeviceRequest refused = decodeDeviceRequest(nackBody.data(), nackBody.size());
    EXPECT_EQ(refused.interf, kCameraInterface);
    EXPECT_EQ(refused.index, 1u);
    EXPECT_EQ(refused.access, kAccessError);
    EXPECT_EQ(refused.driverName, "");
}

TEST(WorkedExample, VelocityCommand)
{
    // Velocity goes into a fixed buffer, not a growing vector, so the caller supplies
    // kVelocityBodySize bytes and states that size in the header. Three doubles and one word make
    // 28 = 0x1c.
    uint8_t body[kVelocityBodySize];
    encodeVelocity(body, Velocity{0.1, 0, 1.5707963267948966, 1});
    Header h = header(0, 6665, kPosition2dInterface, 0, kCommand, kPosition2dCmdVel, kClientTime,
                      kVelocityBodySize);
    const Bytes got = concat({headerBytes(h), Bytes(body, body + sizeof body)});
    const Bytes want = concat({u32(0),
                               kPort,
                               u32(4),
                               u32(0),
                               u32(2),
                               u32(1),
                               kClientTimeBytes,
                               u32(0),
                               u32(0x1c),
                               {0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a},
                               Bytes(8, 0),
                               {0x3f, 0xf9, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18},
                               u32(1)});
    EXPECT_EQ(got, want);
    // Exact comparison is right here: the codec carries all 64 bits of a double, so even 0.1,
    // which binary can't hold exactly, returns as the same value.
    const Velocity v = decodeVelocity(body, sizeof body);
    EXPECT_EQ(v.px, 0.1);
    EXPECT_EQ(v.pa, 1.5707963267948966);
    EXPECT_EQ(v.state, 1u);
}

TEST(WorkedExample, MotorPowerAndItsAck)
{
    Bytes body;
    encode(body, MotorPower{1});
    const Bytes request = message(header(0, 6665, kPosition2dInterface, 0, kRequest,
                                         kPosition2dReqMotorPower, kClientTime, 0),
                                  body);
    EXPECT_EQ(request, concat({u32(0), kPort, u32(4), u32(0), u32(3), u32(2), kClientTimeBytes,
                               u32(0), u32(4), u32(1)}));
    const Bytes ack =
        concat({kHost, kPort, u32(4), u32(0), u32(4), u32(2), kServerTimeBytes, u32(0), u32(0)});
    const Header h = decodeHeader(ack.data());
    EXPECT_EQ(h.interf, kPosition2dInterface);
    EXPECT_EQ(h.type, uint32_t(kAck));
    EXPECT_EQ(h.subtype, kPosition2dReqMotorPower);
    EXPECT_EQ(h.size, 0u);
    Header whole;
    // An ack without a body is complete at its header, so the result is the 40 bytes of the header
    // and not 0, which means "wait for more".
    EXPECT_EQ(completeMessage(ack.data(), ack.size(), &whole), kHeaderSize);
}

TEST(WorkedExample, DataModeDataRequestAndSynch)
{
    Bytes mode;
    encode(mode, DataMode{kDataModePull});
    const Bytes dm = message(
        header(0, 0, kPlayerInterface, 0, kRequest, kPlayerReqDataMode, kClientTime, 0), mode);
    EXPECT_EQ(dm, concat({u32(0), u32(0), u32(1), u32(0), u32(3), u32(5), kClientTimeBytes, u32(0),
                          u32(4), u32(2)}));
    const Bytes dr =
        message(header(0, 0, kPlayerInterface, 0, kRequest, kPlayerReqData, kClientTime, 0));
    EXPECT_EQ(dr, concat({u32(0), u32(0), u32(1), u32(0), u32(3), u32(4), kClientTimeBytes, u32(0),
                          u32(0)}));
    // A SYNCH's timestamp and seq are arbitrary bytes; they decode without complaint.
    const Bytes synch = concat({u32(0),
                                u32(0),
                                u32(1),
                                u32(0),
                                u32(5),
                                u32(1),
                                {0xff, 0xf8, 0, 0, 0, 0, 0, 1},
                                u32(0xdeadbeef),
                                u32(0)});
    // The timestamp bytes form a NaN, which equals nothing, itself included, so the checks leave
    // it out and look at the fields around it.
    const Header h = decodeHeader(synch.data());
    EXPECT_EQ(h.type, uint32_t(kSynch));
    EXPECT_EQ(h.subtype, kPlayerSynchOk);
    EXPECT_EQ(h.size, 0u);
    // The temporary vector lives until the end of the full expression, so its data() stays valid
    // during the call.
    EXPECT_EQ(decodeSynchOverflow(u32(7).data(), 4), 7u);
}

TEST(WorkedExample, CameraFrames)
{
    const Bytes pixels = {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    // Eight 4-byte words and 12 bytes of pixels make the body 44 = 0x2c; with the 40-byte header
    // the frame is 84. Twelve is already a multiple of 4, so no padding follows.
    const Bytes frame = concat({kHost, kPort, u32(0x28), u32(0), u32(1), u32(1), kServerTimeBytes,
                                u32(0), u32(0x2c), u32(2), u32(2), u32(0x18), u32(5), u32(0),
                                u32(0), u32(12), u32(12), pixels});
    ASSERT_EQ(frame.size(), 84u);
    const Header h = decodeHeader(frame.data());
    EXPECT_EQ(h.interf, kCameraInterface);
    const CameraFrameView f = decodeCameraFrame(frame.data() + kHeaderSize, h.size);
    EXPECT_EQ(f.width, 2u);
    EXPECT_EQ(f.height, 2u);
    EXPECT_EQ(f.bpp, 24u);
    EXPECT_EQ(f.format, kCameraFormatRgb888);
    EXPECT_EQ(f.compression, kCameraCompressionRaw);
    ASSERT_EQ(f.imageCount, 12u);
    EXPECT_EQ(Bytes(f.image, f.image + f.imageCount), pixels);
    Bytes reencoded;
    encode(reencoded, f);
    EXPECT_EQ(reencoded, Bytes(frame.begin() + kHeaderSize, frame.end()));

    // 1x1: three bytes and one pad byte.
    CameraFrameView one;
    one.width = one.height = 1;
    one.bpp = 24;
    one.format = kCameraFormatRgb888;
    const Bytes px = {0x10, 0x20, 0x30};
    // The view holds a bare pointer to pixels it does not own, so px has to live until encode()
    // has read them.
    one.image = px.data();
    one.imageCount = 3;
    Bytes body;
    encode(body, one);
    // 32 bytes of fields, 3 of pixels and 1 of padding. Both length words still say 3: padding
    // counts towards the body size but is never announced in them.
    ASSERT_EQ(body.size(), 36u);
    EXPECT_EQ(Bytes(body.end() - 12, body.end()),
              concat({u32(3), u32(3), {0x10, 0x20, 0x30, 0x00}}));
}

TEST(WorkedExample, PositionState)
{
    // Six doubles and a 4-byte stall flag, 52 bytes. Apart from vy the doubles all differ, so two
    // fields read in the wrong order would show up.
    const Bytes body = concat({{0x3f, 0xf0, 0, 0, 0, 0, 0, 0},
                               {0x40, 0, 0, 0, 0, 0, 0, 0},
                               {0x3f, 0xe0, 0, 0, 0, 0, 0, 0},
                               {0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a},
                               Bytes(8, 0),
                               {0x3f, 0xf9, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18},
                               u32(0)});
    const Position2dState s = decodePosition2dState(body.data(), body.size());
    EXPECT_EQ(s.px, 1.0);
    EXPECT_EQ(s.py, 2.0);
    EXPECT_EQ(s.pa, 0.5);
    EXPECT_EQ(s.vx, 0.1);
    EXPECT_EQ(s.vy, 0.0);
    EXPECT_EQ(s.va, 1.5707963267948966);
    EXPECT_FALSE(s.stall);
    Bytes reencoded;
    encode(reencoded, s);
    EXPECT_EQ(reencoded, body);
}

// The position2d bodies beyond velocity: each field at its offset, as Player lays them out.
TEST(WorkedExample, PositionCarOdometryAndPositionModeBodies)
{
    Bytes goal;
    // The same 52-byte shape as the position state: pose, velocities, then a word. Here the last
    // word is state and is 1, so it can't pass by being left zero.
    encode(goal, PositionGoal{1.0, 2.0, 0.5, 0.1, 0, 1.5707963267948966, 1});
    EXPECT_EQ(goal, concat({{0x3f, 0xf0, 0, 0, 0, 0, 0, 0},
                            {0x40, 0, 0, 0, 0, 0, 0, 0},
                            {0x3f, 0xe0, 0, 0, 0, 0, 0, 0},
                            {0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a},
                            Bytes(8, 0),
                            {0x3f, 0xf9, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18},
                            u32(1)}));
    const PositionGoal g = decodePositionGoal(goal.data(), goal.size());
    EXPECT_EQ(g.px, 1.0);
    EXPECT_EQ(g.py, 2.0);
    EXPECT_EQ(g.pa, 0.5);
    EXPECT_EQ(g.vx, 0.1);
    EXPECT_EQ(g.va, 1.5707963267948966);
    EXPECT_EQ(g.state, 1u);

    Bytes car;
    // The two values differ only in sign, 0xbf against 0x3f in the first byte, so swapped fields
    // would fail. The heading command below has the same shape with the signs the other way round.
    encode(car, CarCommand{-0.5, 0.5});
    EXPECT_EQ(car, concat({{0xbf, 0xe0, 0, 0, 0, 0, 0, 0}, {0x3f, 0xe0, 0, 0, 0, 0, 0, 0}}));
    const CarCommand c = decodeCarCommand(car.data(), car.size());
    EXPECT_EQ(c.velocity, -0.5);
    EXPECT_EQ(c.angle, 0.5);

    Bytes head;
    encode(head, HeadingCommand{0.5, -0.5});
    EXPECT_EQ(head, concat({{0x3f, 0xe0, 0, 0, 0, 0, 0, 0}, {0xbf, 0xe0, 0, 0, 0, 0, 0, 0}}));
    const HeadingCommand hc = decodeHeadingCommand(head.data(), head.size());
    EXPECT_EQ(hc.velocity, 0.5);
    EXPECT_EQ(hc.heading, -0.5);

    Bytes odom;
    // Three doubles with no trailing word, 24 bytes; the table of malformed bodies tries 16 and
    // 28.
    encode(odom, Odometry{2.0, -0.5, 1.0});
    EXPECT_EQ(odom, concat({{0x40, 0, 0, 0, 0, 0, 0, 0},
                            {0xbf, 0xe0, 0, 0, 0, 0, 0, 0},
                            {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}}));
    const Odometry o = decodeOdometry(odom.data(), odom.size());
    EXPECT_EQ(o.px, 2.0);
    EXPECT_EQ(o.py, -0.5);
    EXPECT_EQ(o.pa, 1.0);

    Bytes mode;
    encode(mode, PositionMode{1});
    EXPECT_EQ(mode, u32(1));
    EXPECT_EQ(decodePositionMode(mode.data(), mode.size()).state, 1u);
}

TEST(Codec, StreamSplitsOnlyWholeMessages)
{
    const Bytes a = message(header(0, 0, 1, 0, kAck, 4, 1, 0));
    Bytes b;
    encode(b, Position2dState{});
    // A 40-byte ack without a body, followed by a data message of 40 + 52 bytes, as a reader might
    // find them in one receive buffer.
    const Bytes stream = concat({a, message(header(0, 0, 4, 0, kData, 1, 1, 0), b)});
    Header h;
    // Every length short of a full header gives 0, which tells the reader to keep its bytes and
    // wait. It is not an error and must not throw.
    for (size_t n = 0; n < kHeaderSize; ++n)
        EXPECT_EQ(completeMessage(stream.data(), n, &h), 0u);
    // The second message lies in the buffer too, but the result counts only the first. The caller
    // moves on by that amount to reach the next one.
    EXPECT_EQ(completeMessage(stream.data(), stream.size(), &h), kHeaderSize);
    const uint8_t* second = stream.data() + kHeaderSize;
    const size_t rest = stream.size() - kHeaderSize;
    // One byte short of the body still gives 0, yet h is already filled in, so a reader can learn
    // how much it has to wait for.
    EXPECT_EQ(completeMessage(second, rest - 1, &h), 0u);
    EXPECT_EQ(h.size, 52u); // the header is known before the body is complete
    EXPECT_EQ(completeMessage(second, rest, &h), rest);
}

// --- malformed input: every bound throws DecodeError --------------------------------------

struct MalformedCase
{
    const char* name;
    // Takes the whole vector, so that decoders with different return types fit one table; the
    // wrappers below drop the result.
    std::function<void(const Bytes&)> decode;
    Bytes bytes;
};

// Each row runs as a test of its own, so a bound that stops throwing is reported by its name and
// doesn't hide the rows after it.
class Malformed : public ::testing::TestWithParam<MalformedCase>
{
};

TEST_P(Malformed, IsRejected)
{
    const MalformedCase& c = GetParam();
    // Only DecodeError or a type derived from it passes; a std::length_error or std::bad_alloc
    // from a huge length would fail the test.
    EXPECT_THROW(c.decode(c.bytes), DecodeError);
}

namespace {

// Goes through completeMessage because an oversized header must throw at once. Only the header is
// supplied, so returning 0 would leave a reader waiting for a body too large to accept.
void header40(const Bytes& b)
{
    Header h;
    completeMessage(b.data(), b.size(), &h);
}
void device(const Bytes& b)
{
    decodeDeviceRequest(b.data(), b.size());
}
void camera(const Bytes& b)
{
    decodeCameraFrame(b.data(), b.size());
}
void state(const Bytes& b)
{
    decodePosition2dState(b.data(), b.size());
}
void velocity(const Bytes& b)
{
    decodeVelocity(b.data(), b.size());
}
void dataMode(const Bytes& b)
{
    decodeDataMode(b.data(), b.size());
}
void motorPower(const Bytes& b)
{
    decodeMotorPower(b.data(), b.size());
}
void overflow(const Bytes& b)
{
    decodeSynchOverflow(b.data(), b.size());
}
void geometry(const Bytes& b)
{
    decodePosition2dGeometry(b.data(), b.size());
}
void goal(const Bytes& b)
{
    decodePositionGoal(b.data(), b.size());
}
void car(const Bytes& b)
{
    decodeCarCommand(b.data(), b.size());
}
void heading(const Bytes& b)
{
    decodeHeadingCommand(b.data(), b.size());
}
void odometry(const Bytes& b)
{
    decodeOdometry(b.data(), b.size());
}
void positionMode(const Bytes& b)
{
    decodePositionMode(b.data(), b.size());
}

// count, length and the bytes really present are set apart from each other, so a row can make them
// disagree. No padding is added: a count of 65 needs nameBytes 68 to be well-formed in everything
// but its capacity.
Bytes deviceBody(uint32_t count, uint32_t length, size_t nameBytes)
{
    return concat(
        {u32(0), u32(0), u32(4), u32(0), u32(1), u32(count), u32(length), Bytes(nameBytes, 'a')});
}

// Nothing is corrected or padded here. For a 1x1 frame of 24 bits, count and length 3 with 4 image
// bytes would be valid; 3 bytes lack the pad and 8 leave four over. The format is fixed at 5.
Bytes cameraBody(uint32_t w, uint32_t h, uint32_t bpp, uint32_t compression, uint32_t count,
                 uint32_t length, size_t imageBytes)
{
    return concat({u32(w), u32(h), u32(bpp), u32(5), u32(0), u32(compression), u32(count),
                   u32(length), Bytes(imageBytes, 0)});
}

// Only the header is built, whatever size it announces, so the rows near 4 GiB allocate nothing.
Bytes headerWithSize(uint32_t size)
{
    return headerBytes(header(0, 0, 4, 0, kData, 1, 0, size));
}

} // namespace

// Most rows break one bound and keep the others. Rounding 0xfffffffe up to a multiple of 4 in 32
// bits gives 0, which would seem to fit an empty image. Likewise 65536 * 65536 at 8 bits per pixel
// is 2^32, 0 in 32 bits. Sizes therefore have to be checked without wrapping. Bodies of fixed size
// are tried too short, too long or empty, 51 and 56 bytes around the state's 52 for instance. The
// last argument makes the row's name the test's name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        MalformedCase{"headerSizeOverLimit", header40, headerWithSize(kMaxBodySize + 1)},
        MalformedCase{"headerSizeAllOnes", header40, headerWithSize(0xffffffffu)},
        MalformedCase{"deviceNameOverCapacity", device, deviceBody(65, 65, 68)},
        MalformedCase{"deviceNameBeyondBody", device, deviceBody(8, 8, 4)},
        MalformedCase{"deviceNameLengthHuge", device, deviceBody(6, 0xfffffffcu, 8)},
        MalformedCase{"deviceTruncated", device, Bytes(20, 0)},
        MalformedCase{"deviceEmpty", device, Bytes()},
        MalformedCase{"deviceTrailingBytes", device, concat({deviceBody(0, 0, 0), u32(0)})},
        MalformedCase{"cameraOpaqueOverCount", camera, cameraBody(1, 1, 24, 0, 3, 4, 4)},
        MalformedCase{"cameraImageBeyondBody", camera, cameraBody(2, 2, 24, 0, 12, 12, 8)},
        MalformedCase{"cameraHugeCount", camera,
                      cameraBody(65536, 65536, 8, 0, 0xffffffffu, 0xffffffffu, 16)},
        // lengths whose padding would wrap past 4 GiB
        MalformedCase{"cameraJpegLengthWrapsPadding", camera,
                      cameraBody(1, 1, 24, kCameraCompressionJpeg, 0xfffffffeu, 0xfffffffeu, 0)},
        MalformedCase{"cameraRawLengthWrapsPadding", camera,
                      cameraBody(0xffffffffu, 1, 8, 0, 0xffffffffu, 0xffffffffu, 0)},
        MalformedCase{"cameraCountMismatch", camera, cameraBody(2, 2, 24, 0, 12, 8, 8)},
        MalformedCase{"cameraRawSizeOverflows", camera,
                      cameraBody(0xffffffffu, 0xffffffffu, 32, 0, 0, 0, 0)},
        MalformedCase{"cameraTruncatedFields", camera, Bytes(12, 0)},
        MalformedCase{"cameraMissingPad", camera, cameraBody(1, 1, 24, 0, 3, 3, 3)},
        MalformedCase{"cameraTrailingBytes", camera, cameraBody(1, 1, 24, 0, 3, 3, 8)},
        MalformedCase{"stateShort", state, Bytes(51, 0)},
        MalformedCase{"stateLong", state, Bytes(56, 0)},
        MalformedCase{"stateFloat20Layout", state, Bytes(28, 0)},
        MalformedCase{"velocityShort", velocity, Bytes(27, 0)},
        MalformedCase{"velocityFloat20Layout", velocity, Bytes(16, 0)},
        MalformedCase{"dataModeEmpty", dataMode, Bytes()},
        MalformedCase{"dataModeLong", dataMode, Bytes(8, 0)},
        MalformedCase{"motorPowerEmpty", motorPower, Bytes()},
        MalformedCase{"overflowEmpty", overflow, Bytes()},
        MalformedCase{"geometryShort", geometry, Bytes(64, 0)},
        MalformedCase{"goalShort", goal, Bytes(48, 0)},
        MalformedCase{"goalLong", goal, Bytes(56, 0)}, MalformedCase{"goalEmpty", goal, Bytes()},
        MalformedCase{"carShort", car, Bytes(8, 0)}, MalformedCase{"carLong", car, Bytes(20, 0)},
        MalformedCase{"headingShort", heading, Bytes(8, 0)},
        MalformedCase{"headingLong", heading, Bytes(20, 0)},
        MalformedCase{"odometryShort", odometry, Bytes(16, 0)},
        MalformedCase{"odometryLong", odometry, Bytes(28, 0)},
        MalformedCase{"positionModeEmpty", positionMode, Bytes()},
        MalformedCase{"positionModeLong", positionMode, Bytes(8, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame made in place, its image written afterwards, is the frame encode() makes: in
// fresh storage and in storage that held a longer frame, with and without padding.
TEST(Codec, CameraFrameInPlaceMatchesEncode)
{
    // The images take 3, 12 and 75 bytes, so they need 1, 0 and 1 bytes of padding.
    for (const uint32_t side : {1u, 2u, 5u}) {
        SCOPED_TRACE(side);
        Bytes pixels(size_t(side) * side * 3);
        // 0x11 is odd, so its multiples reach 0 in the low byte only at i + 1 = 256, beyond the 75
        // bytes used. No pixel is zero, and none can be mistaken for padding.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(0x11 * (i + 1));
        CameraFrameView f;
        f.width = f.height = side;
        f.bpp = 24;
        f.format = kCameraFormatRgb888;
        f.imageCount = uint32_t(pixels.size());
        f.image = pixels.data();
        Bytes want;
        encode(want, f);
        // The second buffer is 40 bytes too long and full of 0xee. Old bytes left in the padding,
        // or a length not cut down, would make the body differ from want.
        for (Bytes body : {Bytes{}, Bytes(want.size() + 40, 0xee)}) {
            // The pixels don't exist yet when the frame is laid out, so encodeInPlace() has to
            // work from imageCount alone.
            f.image = nullptr;
            // The result is the image's offset in body. It is an offset and not a pointer, so it
            // stays usable even if the vector moves its storage while being resized.
            const size_t at = encodeInPlace(body, f);
            ASSERT_EQ(body.size(), want.size());
            std::copy(pixels.begin(), pixels.end(), body.begin() + long(at));
            EXPECT_EQ(body, want);
        }
    }
}

TEST(Codec, JpegFrameNeedNotMatchItsDecodedSize)
{
    // Raw pixels of this size would take 640 * 480 * 3 = 921600 bytes, but a compressed image may
    // have any length, so 8 is accepted. The raw frame in cameraCountMismatch is held to its
    // dimensions.
    const Bytes jpeg = cameraBody(640, 480, 24, kCameraCompressionJpeg, 8, 8, 8);
    const CameraFrameView f = decodeCameraFrame(jpeg.data(), jpeg.size());
    EXPECT_EQ(f.imageCount, 8u);
    EXPECT_EQ(f.compression, kCameraCompressionJpeg);
}

TEST(Codec, SmallFieldsKeepTheirLowBits)
{
    // Like Player, u8/u16 fields keep the low bits of their 4 bytes.
    const Bytes h = concat({u32(0), u32(0), u32(0x10004), u32(0x20000), u32(0x101), u32(0x1ff),
                            Bytes(8, 0), u32(0), u32(0)});
    const Header d = decodeHeader(h.data());
    // 0x10004 keeps its low 16 bits, 4, and 0x20000 keeps 0. Type and subtype are one byte wide:
    // 0x101 becomes 1 and 0x1ff becomes 0xff. High bits are dropped without a DecodeError.
    EXPECT_EQ(d.interf, 4u);
    EXPECT_EQ(d.index, 0u);
    EXPECT_EQ(d.type, 1u);
    EXPECT_EQ(d.subtype, 0xffu);
}
