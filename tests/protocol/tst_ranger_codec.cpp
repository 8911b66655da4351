// The ranger and laser bodies: each field at its offset as Player lays it out, the exact
// size of every body, and every bound on what a peer sends.
#include "Bytes.h"
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

using namespace protocol;

namespace {

using Bytes = std::vector<uint8_t>;
using testbytes::concat;

// Words in an expected body come from putU32, the codec's own writer, so comparisons built on them
// check which word stands where. Floats and doubles spelled out as literal bytes below check the
// byte order itself.
Bytes u32(uint32_t v)
{
    Bytes b(4);
    putU32(b.data(), v);
    return b;
}

// The same for a double, used where the value has no short byte pattern, such as 0.1. Eight bytes
// are reserved because putF64 writes straight into the buffer and does not grow it.
Bytes f64(double d)
{
    Bytes b(8);
    putF64(b.data(), d);
    return b;
}

// encode appends to the vector it is given, so starting from an empty one yields the body alone
// and its size() is the encoded size.
template <typename T> Bytes encoded(const T& body)
{
    Bytes out;
    encode(out, body);
    return out;
}

// Big-endian IEEE 754, written by hand so that the codec does not vouch for itself: 1.0 has the
// biased exponent 1023 (0x3ff) and a zero fraction, giving 3f f0. One less gives 3f e0 for 0.5,
// one more gives 40 00 for 2.0.
const Bytes kOne = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};  // 1.0
const Bytes kHalf = {0x3f, 0xe0, 0, 0, 0, 0, 0, 0}; // 0.5
const Bytes kTwo = {0x40, 0, 0, 0, 0, 0, 0, 0};     // 2.0

// The two counts are independent, because the body counts its poses and its sizes separately.
// Elements differ by index so that a swapped or shifted one shows: pose 2 starts with 2.0 and ends
// with 0.5. Pose 0 is six zeros, which the expected bytes of the one-element test rely on.
RangerGeometry someGeometry(size_t poses, size_t sizes)
{
    RangerGeometry g;
    g.pose = Pose3d{0.1, 0, 0.2, 0, 0, 0.5};
    g.size = Box3d{0.05, 0.05, 0.1};
    for (size_t i = 0; i < poses; ++i)
        g.elementPoses.push_back(Pose3d{double(i), 0, 0, 0, 0, 0.25 * double(i)});
    for (size_t i = 0; i < sizes; ++i)
        g.elementSizes.push_back(Box3d{0.01, 0.02, double(i)});
    return g;
}

} // namespace

TEST(RangerCodec, RangesAreCountedDoubles)
{
    // The number of values goes out twice, first as the count and then as the array's length,
    // before the doubles: 4 + 4 + 2 * 8 = 24 bytes.
    const Bytes body = encoded(RangerValues{{1.0, 0.5}});
    EXPECT_EQ(body, concat({u32(2), u32(2), kOne, kHalf}));
    EXPECT_EQ(body.size(), rangerValuesSize(2));
    EXPECT_EQ(decodeRangerValues(body.data(), body.size()).values, (std::vector<double>{1.0, 0.5}));

    // An empty array still takes its two words; a body without them is rejected, as valuesEmpty
    // and valuesCountOnly show further down.
    const Bytes empty = encoded(RangerValues{});
    EXPECT_EQ(empty, concat({u32(0), u32(0)}));
    EXPECT_TRUE(decodeRangerValues(empty.data(), empty.size()).values.empty());

    // Appended after what out holds, as the other encoders do.
    Bytes out = {0xaa};
    const double values[] = {2.0};
    // This encoder takes a pointer and a count instead of a message. The 0xaa already in the
    // buffer must survive in front of the body.
    encodeRangerValues(out, values, 1);
    EXPECT_EQ(out, concat({{0xaa}, u32(1), u32(1), kTwo}));
}

TEST(RangerCodec, ArrayShorterThanItsCountIsKept)
{
    // Like Player, the array may be shorter than the count before it; its length counts.
    const Bytes body = concat({u32(3), u32(1), kHalf});
    // With count 3 and length 1, one double is read and the body ends at byte 16, exactly where
    // that double does. The opposite case, a length above its count, is an error
    // (valuesLengthOverCount).
    EXPECT_EQ(decodeRangerValues(body.data(), body.size()).values, std::vector<double>{0.5});
}

TEST(RangerCodec, GeometryFieldsAtTheirOffsets)
{
    const RangerGeometry g = someGeometry(1, 1);
    const Bytes body = encoded(g);
    // Nine doubles for pose and size fill bytes 0 to 71. Two words count the poses, 48 bytes hold
    // the one pose (all zero, being index 0), two more words count the sizes and 24 bytes hold the
    // one size: 72 + 8 + 48 + 8 + 24 = 160.
    EXPECT_EQ(body, concat({f64(0.1),  f64(0),    f64(0.2),  f64(0), f64(0), kHalf,
                            f64(0.05), f64(0.05), f64(0.1),  u32(1), u32(1), f64(0),
                            f64(0),    f64(0),    f64(0),    f64(0), f64(0), u32(1),
                            u32(1),    f64(0.01), f64(0.02), f64(0)}));
    const RangerGeometry d = decodeRangerGeometry(body.data(), body.size());
    EXPECT_EQ(d.pose, g.pose);
    EXPECT_EQ(d.size, g.size);
    EXPECT_EQ(d.elementPoses, g.elementPoses);
    EXPECT_EQ(d.elementSizes, g.elementSizes);
}

TEST(RangerCodec, ConfigIsSevenDoubles)
{
    // No two of the seven values are equal, so any two fields exchanged in the encoder or the
    // decoder make a comparison below fail.
    const RangerConfig c{-1.5, 1.5, 0.5, 0, 8, 0.001, 10};
    const Bytes body = encoded(c);
    EXPECT_EQ(body, concat({f64(-1.5), f64(1.5), kHalf, f64(0), f64(8), f64(0.001), f64(10)}));
    const RangerConfig d = decodeRangerConfig(body.data(), body.size());
    EXPECT_EQ(d.minAngle, -1.5);
    EXPECT_EQ(d.maxAngle, 1.5);
    EXPECT_EQ(d.angularRes, 0.5);
    EXPECT_EQ(d.minRange, 0.0);
    EXPECT_EQ(d.maxRange, 8.0);
    EXPECT_EQ(d.rangeRes, 0.001);
    EXPECT_EQ(d.frequency, 10.0);
}

TEST(RangerCodec, StampedValuesCarryGeometryAndConfigEvenWhenUnset)
{
    RangerValuesStamped s;
    s.data.values = {1.0};
    // Both flags are still false here, yet the geometry and the config follow them in full. The
    // zeros are the geometry's flag, its 72 fixed bytes, four count words for no poses and no
    // sizes, the config's flag and its 56 bytes. A decoder therefore has to walk over both parts
    // whatever the flags say.
    const Bytes bare = encoded(s);
    EXPECT_EQ(bare, concat({u32(1), u32(1), kOne, u32(0), Bytes(72, 0), u32(0), u32(0), u32(0),
                            u32(0), u32(0), Bytes(56, 0)}));
    s.haveGeom = true;
    // Unequal numbers of poses and sizes move everything behind them. The config is found only if
    // the decoder advances by 2 * 48 bytes for the poses and 1 * 24 for the size, which the check
    // of maxRange at the end proves.
    s.geom = someGeometry(2, 1);
    s.haveConfig = true;
    s.config.maxRange = 8;
    const Bytes body = encoded(s);
    const RangerValuesStamped d = decodeRangerValuesStamped(body.data(), body.size());
    EXPECT_EQ(d.data.values, s.data.values);
    EXPECT_TRUE(d.haveGeom);
    EXPECT_EQ(d.geom.elementPoses, s.geom.elementPoses);
    EXPECT_EQ(d.geom.elementSizes, s.geom.elementSizes);
    EXPECT_TRUE(d.haveConfig);
    EXPECT_EQ(d.config.maxRange, 8.0);
}

TEST(RangerCodec, PowerIsOneByteInFour)
{
    EXPECT_EQ(encoded(PowerState{1}), u32(1));
    // 0x100 is 256, whose low eight bits are zero, so the state goes out as 0: encoding drops the
    // high bits and does not report them.
    EXPECT_EQ(encoded(PowerState{0x100}), u32(0)); // a u8 on the wire
    // Decoding does the same: of 0x201 only the low byte, 1, is kept. A nonzero upper byte is
    // ignored, not treated as a malformed body.
    const Bytes on = u32(0x201);
    EXPECT_EQ(decodePowerState(on.data(), on.size()).state, 1u);
}

TEST(RangerCodec, LaserScanFieldsAtTheirOffsets)
{
    LaserScan s;
    s.minAngle = -1.5f;
    s.maxAngle = 1.5f;
    s.resolution = 0.5f;
    s.maxRange = 8.0f;
    s.ranges = {1.0f, 2.0f};
    // Three one-byte intensities need one zero byte of padding to reach a multiple of four. The
    // count and length on the wire stay 3, so the decoder has to return three values and skip the
    // fourth byte before it reads the id.
    s.intensity = {1, 2, 3};
    s.id = 7;
    const Bytes body = encoded(s);
    // The first four fields are 32-bit floats, unlike the doubles of the ranger bodies: -1.5f is
    // bf c0 00 00 and 8.0f is 41 00 00 00. In all the body takes 16 bytes of floats, 8 + 8 for the
    // ranges, 8 + 4 for the padded intensities and 4 for the id, which is 48.
    EXPECT_EQ(body, concat({{0xbf, 0xc0, 0, 0},
                            {0x3f, 0xc0, 0, 0},
                            {0x3f, 0, 0, 0},
                            {0x41, 0, 0, 0},
                            u32(2),
                            u32(2),
                            {0x3f, 0x80, 0, 0},
                            {0x40, 0, 0, 0},
                            u32(3),
                            u32(3),
                            {1, 2, 3, 0},
                            u32(7)}));
    EXPECT_EQ(body.size(), laserScanSize(2, 3));
    const LaserScan d = decodeLaserScan(body.data(), body.size());
    EXPECT_EQ(d.minAngle, -1.5f);
    EXPECT_EQ(d.maxAngle, 1.5f);
    EXPECT_EQ(d.resolution, 0.5f);
    EXPECT_EQ(d.maxRange, 8.0f);
    EXPECT_EQ(d.ranges, s.ranges);
    EXPECT_EQ(d.intensity, s.intensity);
    EXPECT_EQ(d.id, 7u);

    // The posed scan is the plain scan's bytes unchanged, then three doubles. The pose thus has no
    // fixed offset: it starts where the scan's own arrays and id end, here at byte 48.
    LaserScanPose p;
    p.scan = s;
    p.px = 1;
    p.py = 2;
    p.pa = 0.5;
    const Bytes posed = encoded(p);
    EXPECT_EQ(posed, concat({body, kOne, kTwo, kHalf}));
    const LaserScanPose dp = decodeLaserScanPose(posed.data(), posed.size());
    EXPECT_EQ(dp.scan.ranges, s.ranges);
    EXPECT_EQ(dp.pa, 0.5);

    // This variant has a single float in front and a second float array for the angles between the
    // ranges and the intensities. Each array has its own count and length, and the empty
    // intensities still write two zero words before the id.
    LaserScanAngle a;
    a.maxRange = 8.0f;
    a.ranges = {1.0f};
    a.angles = {0.5f};
    a.id = 3;
    const Bytes angled = encoded(a);
    EXPECT_EQ(angled, concat({{0x41, 0, 0, 0},
                              u32(1),
                              u32(1),
                              {0x3f, 0x80, 0, 0},
                              u32(1),
                              u32(1),
                              {0x3f, 0, 0, 0},
                              u32(0),
                              u32(0),
                              u32(3)}));
    const LaserScanAngle da = decodeLaserScanAngle(angled.data(), angled.size());
    EXPECT_EQ(da.angles, a.angles);
    EXPECT_EQ(da.id, 3u);
}

TEST(RangerCodec, LaserRequestsAtTheirOffsets)
{
    // These are the same nine doubles that open a ranger geometry, but no element arrays follow,
    // so the body is always 72 bytes.
    LaserGeometry g;
    g.pose = Pose3d{0.1, 0, 0.2, 0, 0, 0.5};
    g.size = Box3d{0.05, 0.05, 0.1};
    const Bytes geom = encoded(g);
    EXPECT_EQ(geom, concat({f64(0.1), f64(0), f64(0.2), f64(0), f64(0), kHalf, f64(0.05), f64(0.05),
                            f64(0.1)}));
    const LaserGeometry dg = decodeLaserGeometry(geom.data(), geom.size());
    EXPECT_EQ(dg.pose, g.pose);
    EXPECT_EQ(dg.size, g.size);

    // Here the config is six floats and one integer, 28 bytes, where the ranger's is seven
    // doubles. The integer, intensity, sits sixth, between rangeRes and scanningFrequency, so a
    // decoder that read it as a float would return something other than 1.
    const LaserConfig c{-1.5f, 1.5f, 0.5f, 8.0f, 1.0f, 1, 10.0f};
    const Bytes config = encoded(c);
    EXPECT_EQ(config, concat({{0xbf, 0xc0, 0, 0},
                              {0x3f, 0xc0, 0, 0},
                              {0x3f, 0, 0, 0},
                              {0x41, 0, 0, 0},
                              {0x3f, 0x80, 0, 0},
                              u32(1),
                              {0x41, 0x20, 0, 0}}));
    const LaserConfig dc = decodeLaserConfig(config.data(), config.size());
    EXPECT_EQ(dc.minAngle, -1.5f);
    EXPECT_EQ(dc.rangeRes, 1.0f);
    EXPECT_EQ(dc.intensity, 1u);
    EXPECT_EQ(dc.scanningFrequency, 10.0f);

    // Four different bytes in the word would expose a reordered or truncated serial number, which
    // a small value such as 42 would not do fully.
    EXPECT_EQ(encoded(LaserId{0x01020304}), u32(0x01020304));
    const Bytes id = u32(42);
    EXPECT_EQ(decodeLaserId(id.data(), id.size()).serialNumber, 42u);

    // The filter is its type, then a counted array of floats: 4 + 8 + 2 * 4 = 20 bytes. The u32(3)
    // expected below also fixes the wire value of kLaserFilterRange.
    const Bytes filter = encoded(LaserFilter{kLaserFilterRange, {0.5f, 2.0f}});
    EXPECT_EQ(filter, concat({u32(3), u32(2), u32(2), {0x3f, 0, 0, 0}, {0x40, 0, 0, 0}}));
    const LaserFilter df = decodeLaserFilter(filter.data(), filter.size());
    EXPECT_EQ(df.filterType, 3u);
    EXPECT_EQ(df.parameters, (std::vector<float>{0.5f, 2.0f}));
}

// --- every body's exact size, for the counts at the edges -------------------------------

struct SizeCase
{
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // A function and not the bytes, so a body is built only when its own test runs; the largest
    // row holds kMaxRangeCount doubles.
    std::function<Bytes()> make;
    size_t size;
};

class RangerSize : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(RangerSize, IsExact)
{
    EXPECT_EQ(GetParam().make().size(), GetParam().size);
}

namespace {

// The size depends only on how many values there are, so one filler value does for all of them.
Bytes ranges(size_t n)
{
    return encoded(RangerValues{std::vector<double>(n, 1.0)});
}

Bytes scan(size_t n, size_t intensities)
{
    LaserScan s;
    s.ranges.assign(n, 1.0f);
    s.intensity.assign(intensities, 1);
    return encoded(s);
}

// haveGeom and haveConfig stay false, yet the poses and sizes passed in still lengthen the body,
// since the geometry is encoded regardless of its flag. The row stampedFull counts 160 bytes of
// geometry for that reason.
Bytes stamped(size_t n, size_t poses, size_t sizes)
{
    RangerValuesStamped s;
    s.data.values.assign(n, 1.0);
    s.geom = someGeometry(poses, sizes);
    return encoded(s);
}

} // namespace

// Expected sizes are written out as arithmetic, not taken from the codec's size functions, which
// have their own test below. An element adds 48 bytes of pose and 24 of size, so 16 of them give
// 88 + 16 * 72 = 1240. 181 intensities are padded to 184, while 4 need no padding. scanAngleNone
// is 32: one float, three empty arrays of 8 bytes and the id.
INSTANTIATE_TEST_SUITE_P(
    RangerTable, RangerSize,
    ::testing::Values(
        SizeCase{"rangesNone", [] { return ranges(0); }, 8},
        SizeCase{"rangesOne", [] { return ranges(1); }, 16},
        SizeCase{"rangesHalfCircleByDegree", [] { return ranges(181); }, 8 + 181 * 8},
        SizeCase{"rangesMax", [] { return ranges(kMaxRangeCount); }, 8 + 8 * kMaxRangeCount},
        SizeCase{"geometryBare", [] { return encoded(someGeometry(0, 0)); }, 88},
        SizeCase{"geometryOneElement", [] { return encoded(someGeometry(1, 1)); }, 160},
        SizeCase{"geometrySonarRing", [] { return encoded(someGeometry(16, 16)); }, 88 + 16 * 72},
        SizeCase{"geometryPosesOnly", [] { return encoded(someGeometry(3, 0)); }, 88 + 3 * 48},
        SizeCase{"config", [] { return encoded(RangerConfig{}); }, kRangerConfigSize},
        SizeCase{"stampedBare", [] { return stamped(0, 0, 0); }, 8 + 4 + 88 + 4 + 56},
        SizeCase{"stampedFull", [] { return stamped(181, 1, 1); }, 8 + 181 * 8 + 4 + 160 + 4 + 56},
        SizeCase{"power", [] { return encoded(PowerState{}); }, 4},
        SizeCase{"scanNone", [] { return scan(0, 0); }, 36},
        SizeCase{"scanHalfCircle", [] { return scan(181, 0); }, 36 + 181 * 4},
        SizeCase{"scanIntensityPadded", [] { return scan(181, 181); }, 36 + 181 * 4 + 184},
        SizeCase{"scanIntensityWhole", [] { return scan(4, 4); }, 36 + 16 + 4},
        SizeCase{"scanPose", [] { return encoded(LaserScanPose{}); }, 36 + 24},
        SizeCase{"scanAngleNone", [] { return encoded(LaserScanAngle{}); }, 32},
        SizeCase{"laserGeometry", [] { return encoded(LaserGeometry{}); }, kLaserGeometrySize},
        SizeCase{"laserConfig", [] { return encoded(LaserConfig{}); }, kLaserConfigSize},
        SizeCase{"laserId", [] { return encoded(LaserId{}); }, 4},
        SizeCase{"filterNone", [] { return encoded(LaserFilter{}); }, 12},
        SizeCase{"filterFull",
                 [] {
                     // Eight parameters fill the filter's capacity exactly, and all of them are
                     // kept: 12 + 8 * 4 = 44 bytes.
                     return encoded(LaserFilter{1, std::vector<float>(8, 1.0f)});
                 },
                 12 + 32},
        SizeCase{"filterCutToCapacity",
                 [] {
                     // One parameter too many: the encoder drops the ninth without an error and
                     // the body stays at 44 bytes. The decoder is stricter, and refuses a count of
                     // 9 (filterParamsOverCapacity).
                     return encoded(LaserFilter{1, std::vector<float>(9, 1.0f)});
                 },
                 12 + 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangerCodec, SizesMatchTheirFormulas)
{
    // The functions that predict a size must agree with what encode really writes. For 181 ranges
    // and 181 intensities both sides give 36 + 724 + 184 = 944, padding included; without
    // intensities they give 760.
    EXPECT_EQ(rangerValuesSize(181), ranges(181).size());
    EXPECT_EQ(rangerGeometrySize(16, 16), encoded(someGeometry(16, 16)).size());
    EXPECT_EQ(laserScanSize(181, 181), scan(181, 181).size());
    EXPECT_EQ(laserScanSize(181, 0), scan(181, 0).size());
}

// --- bad bodies: every bound throws DecodeError ------------------------------------------

struct BadCase
{
    const char* name;
    // Returns nothing, so decoders of different result types fit one table; the test cares only
    // about the exception.
    std::function<void(const Bytes&)> decode;
    Bytes bytes;
};

class RangerMalformed : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(RangerMalformed, IsRejected)
{
    const BadCase& c = GetParam();
    // The type matters: a body that decodes, or one that throws something other than DecodeError,
    // fails the test.
    EXPECT_THROW(c.decode(c.bytes), DecodeError);
}

namespace {

// These wrappers bring every decoder to the signature BadCase stores and discard the result. Keep
// their names free of overloads: a std::function cannot be built from a name that stands for
// several functions.
void values(const Bytes& b)
{
    decodeRangerValues(b.data(), b.size());
}
void geometry(const Bytes& b)
{
    decodeRangerGeometry(b.data(), b.size());
}
void config(const Bytes& b)
{
    decodeRangerConfig(b.data(), b.size());
}
void stampedValues(const Bytes& b)
{
    decodeRangerValuesStamped(b.data(), b.size());
}
void power(const Bytes& b)
{
    decodePowerState(b.data(), b.size());
}
void laserScan(const Bytes& b)
{
    decodeLaserScan(b.data(), b.size());
}
void laserScanPose(const Bytes& b)
{
    decodeLaserScanPose(b.data(), b.size());
}
void laserScanAngle(const Bytes& b)
{
    decodeLaserScanAngle(b.data(), b.size());
}
void laserGeometry(const Bytes& b)
{
    decodeLaserGeometry(b.data(), b.size());
}
void laserConfig(const Bytes& b)
{
    decodeLaserConfig(b.data(), b.size());
}
void laserId(const Bytes& b)
{
    decodeLaserId(b.data(), b.size());
}
void laserFilter(const Bytes& b)
{
    decodeLaserFilter(b.data(), b.size());
}

// The nine doubles of pose and size, all zero. The rows append the counts and elements to it, so
// each fault lies behind a well-formed start.
Bytes geometryHead()
{
    return Bytes(72, 0);
}

// The four floats that open a scan, zeroed for the same purpose; the ranges' count comes next, at
// byte 16.
Bytes scanHead()
{
    return Bytes(16, 0);
}

} // namespace

// Huge counts test arithmetic as well as limits. In scanIntensityWrapsPadding, rounding 0xfffffffe
// up to a multiple of four in 32 bits gives 0, so a decoder that trusted the rounded number would
// find a body of just the right length. Capacity is checked on the count even when the length is
// small: geometryPosesOverCapacity carries one pose only. The LaserLayout and RangerLayout rows
// feed one interface's body to the other, such as 28 bytes of floats where 56 of doubles belong,
// and the Trailing rows add one spare word.
INSTANTIATE_TEST_SUITE_P(
    RangerTable, RangerMalformed,
    ::testing::Values(
        BadCase{"valuesEmpty", values, Bytes()}, BadCase{"valuesCountOnly", values, u32(0)},
        BadCase{"valuesLengthOverCount", values, concat({u32(1), u32(2), kOne, kOne})},
        BadCase{"valuesBeyondBody", values, concat({u32(2), u32(2), kOne})},
        BadCase{"valuesHugeCount", values, concat({u32(0xffffffffu), u32(0xffffffffu), kOne})},
        BadCase{"valuesOverCapacity", values,
                concat({u32(kMaxRangeCount + 1), u32(kMaxRangeCount + 1), kOne})},
        BadCase{"valuesHalfDouble", values, concat({u32(1), u32(1), u32(0)})},
        BadCase{"valuesTrailing", values, concat({u32(1), u32(1), kOne, u32(0)})},
        BadCase{"geometryShort", geometry, geometryHead()},
        BadCase{"geometryNoSizes", geometry, concat({geometryHead(), u32(0), u32(0)})},
        BadCase{"geometryPoseBeyondBody", geometry,
                concat({geometryHead(), u32(1), u32(1), Bytes(40, 0), u32(0), u32(0)})},
        BadCase{"geometryPosesOverCount", geometry,
                concat({geometryHead(), u32(0), u32(1), Bytes(48, 0), u32(0), u32(0)})},
        BadCase{"geometryPosesOverCapacity", geometry,
                concat({geometryHead(), u32(kMaxRangerElements + 1), u32(1), Bytes(48, 0), u32(0),
                        u32(0)})},
        BadCase{"geometrySizesHuge", geometry,
                concat({geometryHead(), u32(0), u32(0), u32(0xffffffffu), u32(0xffffffffu)})},
        BadCase{"geometryTrailing", geometry,
                concat({geometryHead(), u32(0), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"configEmpty", config, Bytes()}, BadCase{"configShort", config, Bytes(48, 0)},
        BadCase{"configLaserLayout", config, Bytes(28, 0)},
        BadCase{"configLong", config, Bytes(64, 0)},
        BadCase{"stampedValuesOnly", stampedValues, concat({u32(1), u32(1), kOne})},
        BadCase{
            "stampedNoConfig", stampedValues,
            concat({u32(0), u32(0), u32(0), Bytes(72, 0), u32(0), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"stampedTrailing", stampedValues,
                concat({u32(0), u32(0), u32(0), Bytes(72, 0), u32(0), u32(0), u32(0), u32(0),
                        u32(0), Bytes(56, 0), u32(0)})},
        BadCase{"powerEmpty", power, Bytes()}, BadCase{"powerLong", power, Bytes(8, 0)},
        BadCase{"scanEmpty", laserScan, Bytes()},
        BadCase{"scanNoIntensity", laserScan, concat({scanHead(), u32(0), u32(0)})},
        BadCase{"scanNoId", laserScan, concat({scanHead(), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"scanRangesOverCount", laserScan,
                concat({scanHead(), u32(0), u32(1), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"scanRangesHuge", laserScan,
                concat({scanHead(), u32(0xffffffffu), u32(0xffffffffu), Bytes(16, 0)})},
        BadCase{"scanIntensityOverCount", laserScan,
                concat({scanHead(), u32(0), u32(0), u32(1), u32(4), Bytes(4, 0), u32(0)})},
        BadCase{"scanIntensityMissingPad", laserScan,
                concat({scanHead(), u32(0), u32(0), u32(3), u32(3), Bytes(3, 0)})},
        BadCase{"scanIntensityOverCapacity", laserScan,
                concat({scanHead(), u32(0), u32(0), u32(kMaxRangeCount + 1), u32(0), u32(0)})},
        BadCase{"scanIntensityWrapsPadding", laserScan,
                concat({scanHead(), u32(0), u32(0), u32(0xfffffffeu), u32(0xfffffffeu), u32(0)})},
        BadCase{"scanTrailing", laserScan,
                concat({scanHead(), u32(0), u32(0), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"scanPoseNoPose", laserScanPose,
                concat({scanHead(), u32(0), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"scanAngleNoAngles", laserScanAngle, concat({u32(0), u32(0), u32(0)})},
        BadCase{"scanAngleAnglesBeyondBody", laserScanAngle,
                concat({u32(0), u32(0), u32(0), u32(2), u32(2), u32(0), u32(0), u32(0), u32(0)})},
        BadCase{"laserGeometryRangerLayout", laserGeometry, Bytes(88, 0)},
        BadCase{"laserGeometryShort", laserGeometry, Bytes(64, 0)},
        BadCase{"laserConfigRangerLayout", laserConfig, Bytes(56, 0)},
        BadCase{"laserConfigShort", laserConfig, Bytes(24, 0)},
        BadCase{"laserIdEmpty", laserId, Bytes()},
        BadCase{"filterParamsOverCapacity", laserFilter,
                concat({u32(1), u32(9), u32(9), Bytes(36, 0)})},
        BadCase{"filterParamsOverCount", laserFilter,
                concat({u32(1), u32(1), u32(2), Bytes(8, 0)})},
        BadCase{"filterParamsBeyondBody", laserFilter,
                concat({u32(1), u32(2), u32(2), Bytes(4, 0)})},
        BadCase{"filterTrailing", laserFilter, concat({u32(1), u32(0), u32(0), u32(0)})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangerCodec, InterfaceNames)
{
    EXPECT_STREQ(interfaceName(kRangerInterface), "ranger");
    EXPECT_STREQ(interfaceName(kLaserInterface), "laser");
}
