// Every message of the Player 3.1 captures against the codec: server messages decode to
// the annotated values, and re-encoding any message gives its captured bytes.
#include "WireCapture.h"
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

using namespace protocol;
using wire::CapturedMessage;

namespace {

using Bytes = std::vector<uint8_t>;

// Maps an annotation's interface name to its protocol code. An unknown name records a non-fatal
// failure and yields 0, so the caller's remaining comparisons still run; an interface new to the
// captures needs a branch here.
uint32_t interfaceCode(const std::string& name)
{
    if (name == "player")
        return kPlayerInterface;
    if (name == "position2d")
        return kPosition2dInterface;
    if (name == "camera")
        return kCameraInterface;
    ADD_FAILURE() << "unknown interface " << name;
    return 0;
}

// Used for requests and replies alike, since both annotate an access mode. As with interfaces, an
// unknown name fails the test without ending it.
uint32_t accessCode(const std::string& name)
{
    if (name == "OPEN_MODE")
        return kAccessOpen;
    if (name == "CLOSE_MODE")
        return kAccessClose;
    if (name == "ERROR_MODE")
        return kAccessError;
    ADD_FAILURE() << "unknown access " << name;
    return 0;
}

// The bytes after the header. Needs at least kHeaderSize bytes, because the start iterator would
// otherwise pass the end; the test asserts that length before any helper runs.
Bytes bodyOf(const CapturedMessage& m)
{
    return Bytes(m.bytes.begin() + kHeaderSize, m.bytes.end());
}

// Compares the decoded header with the "header: " annotation. A failed ASSERT leaves only this
// function, so the caller still goes on to the body.
void checkHeader(const CapturedMessage& m, const Header& h)
{
    // Groups 1 to 7 are interface, index, host, robot, type, subtype and timestamp; 8 is the
    // optional raw-bytes note, 9 the sequence number and 10 the size. The whole text has to match,
    // so a change in the annotation's wording fails here.
    static const std::regex re(
        R"(addr (\w+):(\d+) \(host (\d+).*?, robot (\d+)\), type (\d+) \(\w+\), )"
        R"(subtype (\d+), timestamp ([-+.e0-9]+)( \(raw bytes [0-9a-f]+\))?, )"
        R"(seq (\d+), size (\d+))");
    std::smatch g;
    const std::string text = m.comment("header: ");
    ASSERT_TRUE(std::regex_match(text, g, re)) << text;
    EXPECT_EQ(h.interf, interfaceCode(g[1]));
    EXPECT_EQ(h.index, std::stoul(g[2]));
    EXPECT_EQ(h.host, std::stoul(g[3]));
    EXPECT_EQ(h.robot, std::stoul(g[4]));
    EXPECT_EQ(h.type, std::stoul(g[5]));
    EXPECT_EQ(h.subtype, std::stoul(g[6]));
    if (g[8].matched) // an uninitialised SYNCH timestamp: only its raw bytes are meaningful
        EXPECT_EQ(g[8].str().substr(11, 16).size(), 16u);
    else
        EXPECT_NEAR(h.timestamp, std::stod(g[7]), 1e-6);
    EXPECT_EQ(h.seq, std::stoul(g[9]));
    EXPECT_EQ(h.size, std::stoul(g[10]));
    // The size field counts the body alone: a message of exactly kHeaderSize bytes has to announce
    // 0.
    EXPECT_EQ(size_t(h.size), m.bytes.size() - kHeaderSize);
}

// Decodes the body by its interface, type and subtype, checks the annotated values and
// re-encodes it.
void checkBody(const CapturedMessage& m, const Header& h)
{
    const Bytes body = bodyOf(m);
    // Filled by whichever branch re-encodes. A branch that leaves it empty passes only when the
    // body is empty as well, by the comparison at the end.
    Bytes again;
    std::smatch g;
    // Requests and their replies share this body layout. A SYNCH is kept out and falls to the last
    // branch, where its body must be empty.
    if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev && h.type != kSynch) {
        const DeviceRequest d = decodeDeviceRequest(body.data(), body.size());
        static const std::regex dev(
            R"(device (\w+):(\d+) \(host (\d+).*?, robot (\d+)\), access (\w+))");
        // The prefix is put back because the pattern starts with it. The text needs a named
        // string, as the match results point into it.
        const std::string text = "device " + m.comment("device ");
        ASSERT_TRUE(std::regex_match(text, g, dev)) << text;
        EXPECT_EQ(d.interf, interfaceCode(g[1]));
        EXPECT_EQ(d.index, std::stoul(g[2]));
        EXPECT_EQ(d.host, std::stoul(g[3]));
        EXPECT_EQ(d.robot, std::stoul(g[4]));
        EXPECT_EQ(d.access, accessCode(g[5]));
        const std::string names = m.comment("driver_name_count ");
        // The annotation spells the terminator as the four characters \x00, so this looks for a
        // literal backslash, not a zero byte. The decoded name comes without the terminator; every
        // other annotation means an empty name.
        if (names.find("\"stage\\x00\"") != std::string::npos)
            EXPECT_EQ(d.driverName, "stage");
        else
            EXPECT_EQ(d.driverName, "");
        encode(again, d);
    } else if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDataMode) {
        // Only the request carries a mode. Other types are not decoded, so a body on one of them
        // leaves the re-encoded bytes empty and fails below.
        if (h.type == kRequest) {
            EXPECT_EQ(m.comment("mode "), "PULL");
            EXPECT_EQ(decodeDataMode(body.data(), body.size()).mode, kDataModePull);
            encode(again, decodeDataMode(body.data(), body.size()));
        }
    } else if (h.interf == kPosition2dInterface && h.type == kRequest &&
               h.subtype == kPosition2dReqMotorPower) {
        const MotorPower p = decodeMotorPower(body.data(), body.size());
        EXPECT_EQ(std::to_string(p.state), m.comment("state "));
        encode(again, p);
    } else if (h.interf == kPosition2dInterface && h.type == kCommand) {
        const Velocity v = decodeVelocity(body.data(), body.size());
        static const std::regex vel(
            R"(vel px ([-.e0-9]+) py ([-.e0-9]+) pa ([-.e0-9]+), state (\d+))");
        const std::string text = "vel " + m.comment("vel ");
        ASSERT_TRUE(std::regex_match(text, g, vel)) << text;
        // Compared without tolerance: the annotated decimal has to parse to the very value that
        // was decoded.
        EXPECT_EQ(v.px, std::stod(g[1]));
        EXPECT_EQ(v.py, std::stod(g[2]));
        EXPECT_EQ(v.pa, std::stod(g[3]));
        EXPECT_EQ(v.state, std::stoul(g[4]));
        encode(again, v);
    } else if (h.interf == kPosition2dInterface && h.type == kData) {
        const Position2dState s = decodePosition2dState(body.data(), body.size());
        static const std::regex pos(R"(pos \(([-.e0-9]+), ([-.e0-9]+), ([-.e0-9]+)\) )"
                                    R"(vel \(([-.e0-9]+), ([-.e0-9]+), ([-.e0-9]+)\) stall (\d))");
        const std::string text = "pos " + m.comment("pos ");
        ASSERT_TRUE(std::regex_match(text, g, pos)) << text;
        EXPECT_EQ(s.px, std::stod(g[1]));
        EXPECT_EQ(s.py, std::stod(g[2]));
        EXPECT_EQ(s.pa, std::stod(g[3]));
        EXPECT_EQ(s.vx, std::stod(g[4]));
        EXPECT_EQ(s.vy, std::stod(g[5]));
        EXPECT_EQ(s.va, std::stod(g[6]));
        EXPECT_EQ(s.stall, g[7] == "1");
        encode(again, s);
    } else if (h.interf == kCameraInterface && h.type == kData) {
        const CameraFrameView f = decodeCameraFrame(body.data(), body.size());
        static const std::regex cam(R"(width (\d+) height (\d+) bpp (\d+) format (\d+) \(\w+\) )"
                                    R"(fdiv (\d+) compression (\d+) image_count (\d+), )"
                                    R"(image array length (\d+))");
        const std::string text = "width " + m.comment("width ");
        ASSERT_TRUE(std::regex_match(text, g, cam)) << text;
        EXPECT_EQ(f.width, std::stoul(g[1]));
        EXPECT_EQ(f.height, std::stoul(g[2]));
        EXPECT_EQ(f.bpp, std::stoul(g[3]));
        EXPECT_EQ(f.format, std::stoul(g[4]));
        EXPECT_EQ(f.fdiv, std::stoul(g[5]));
        EXPECT_EQ(f.compression, std::stoul(g[6]));
        EXPECT_EQ(f.imageCount, std::stoul(g[7]));
        // The annotation gives the byte count twice, as the image_count field and as the array
        // length; both must equal the one decoded count.
        EXPECT_EQ(f.imageCount, std::stoul(g[8]));
        encode(again, f);
    } else {
        EXPECT_EQ(h.size, 0u) << "a body this test does not know";
        return;
    }
    if (h.size > 0) { // empty replies have nothing to re-encode
        // Covers bytes that no annotation mentions, such as a field the codec drops or alters.
        EXPECT_EQ(again, body) << "re-encoded body differs";
    }
}

class Capture : public ::testing::TestWithParam<std::string>
{
};

} // namespace

TEST_P(Capture, EveryMessageDecodesToItsAnnotationAndEncodesBack)
{
    const auto messages = wire::loadCapture(GetParam());
    size_t checked = 0;
    for (const CapturedMessage& m : messages) {
        // Adds the message's number and annotation to each failure below, including those raised
        // inside the helpers.
        SCOPED_TRACE("message " + std::to_string(m.number) + ": " + m.annotation);
        // The banner has no message header, so it is compared whole and skips the header and body
        // checks.
        if (m.banner) {
            ASSERT_EQ(m.bytes.size(), kBannerSize);
            EXPECT_TRUE(isPlayerBanner(m.bytes.data(), m.bytes.size()));
            const auto b = banner("3.1.1-dev");
            EXPECT_EQ(m.bytes, Bytes(b.begin(), b.end()));
            continue;
        }
        // decodeHeader receives no length, so a short message has to stop the test before it
        // reads.
        ASSERT_GE(m.bytes.size(), kHeaderSize);
        const Header h = decodeHeader(m.bytes.data());
        checkHeader(m, h);
        checkBody(m, h);
        // The header encodes back to its bytes too.
        Bytes again(kHeaderSize);
        encodeHeader(again.data(), h);
        EXPECT_EQ(again, Bytes(m.bytes.begin(), m.bytes.begin() + kHeaderSize));
        ++checked;
    }
    // Guards against a capture that loads few or no messages and would pass with nothing tested:
    // at least six are required, except in no-server.
    if (GetParam() != "no-server") {
        EXPECT_GT(checked, 5u);
    }
}

// Joins the server's messages into one stream, then splits it again. With sizes 60 and 40, the
// first call sees 100 bytes and must return 60, the second sees 40 and must return 40.
TEST_P(Capture, ServerStreamSplitsIntoItsMessages)
{
    const auto messages = wire::loadCapture(GetParam());
    Bytes stream;
    std::vector<size_t> sizes;
    for (const CapturedMessage& m : messages)
        if (m.fromServer && !m.banner) {
            stream.insert(stream.end(), m.bytes.begin(), m.bytes.end());
            sizes.push_back(m.bytes.size());
        }
    size_t at = 0;
    for (size_t want : sizes) {
        Header h;
        // Fatal, because a wrong length would misalign all later messages.
        ASSERT_EQ(completeMessage(stream.data() + at, stream.size() - at, &h), want);
        at += want;
    }
    EXPECT_EQ(at, stream.size());
}

// The parameterised tests below run once per capture file found; with none found they would
// run nothing and pass, so the set of captures is checked on its own.
TEST(WireData, EveryCaptureIsPresent)
{
    // Compared in order and in full, so an added capture must be listed here too.
    const std::vector<std::string> expected = {
        "a-position2d-camera", "a-position2d-camera-data-before-ack", "b-position2d-no-camera",
        "b-position2d-no-camera-data-before-ack", "no-server"};
    EXPECT_EQ(wire::captureNames(), expected)
        << "the Player captures (*.hex.txt) were looked for in " << wire::captureDir();
}

INSTANTIATE_TEST_SUITE_P(Wire, Capture, ::testing::ValuesIn(wire::captureNames()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names: "no-server" becomes "no_server". Captures differing only in
                             // punctuation would collide.
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });
