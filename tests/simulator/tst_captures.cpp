// The simulator replays the client side of each Player 3.1 capture and must answer
// with what the real server sent: the same replies in the same order, the same
// header fields (timestamps aside), the same body layouts.
#include "SimClient.h"
#include "WireCapture.h"
#include "simulator/Server.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace protocol;
using namespace simtest;

namespace {

struct CaptureCase
{
    const char* name;
    bool camera; // whether that server offered camera:0
};

const CaptureCase kCaptures[] = {
    {"a-position2d-camera", true},
    {"a-position2d-camera-data-before-ack", true},
    {"b-position2d-no-camera", false},
    {"b-position2d-no-camera-data-before-ack", false},
};

// The capture's server port, as its replies carry it in the robot field.
uint32_t capturedPort(const std::vector<wire::CapturedMessage>& capture)
{
    for (const auto& m : capture)
        if (m.fromServer && !m.banner)
            return getU32(m.bytes.data() + 4);
    return 0;
}

// Header bytes 0..23 (address, type, subtype) and 32..39 (seq, size) of a server message,
// with the capture's port replaced by ours; the timestamp is the server's own.
Bytes comparableHeader(Bytes raw, uint32_t fromPort, uint32_t toPort, bool keepSize)
{
    if (getU32(raw.data() + 4) == fromPort)
        putU32(raw.data() + 4, toPort);
    std::memset(raw.data() + 24, 0, 8);
    if (!keepSize)
        std::memset(raw.data() + 36, 0, 4);
    raw.resize(kHeaderSize);
    return raw;
}

class CaptureReplay : public testing::TestWithParam<CaptureCase>
{
};

} // namespace

TEST_P(CaptureReplay, answersLikeThePlayerServer)
{
    const CaptureCase c = GetParam();
    const auto capture = wire::loadCapture(c.name);
    ASSERT_FALSE(capture.empty());
    const uint32_t theirPort = capturedPort(capture);

    sim::Options o;
    o.port = 0;
    o.camera = c.camera;
    o.cameraWidth = 32; // the size of the captured server's camera
    o.cameraHeight = 24;
    sim::Server server(o);
    server.start();
    const uint32_t port = server.port();

    RawClient client(port);
    ASSERT_EQ(client.banner().size(), kBannerSize);
    ASSERT_TRUE(capture.front().banner);
    EXPECT_EQ(0, std::memcmp(client.banner().data(), capture.front().bytes.data(), 9))
        << "the banner starts with \"Player v.\"";
    EXPECT_EQ(client.banner()[31], 0);

    // Data rounds are compared with the first DATA/SYNCH of their kind in any capture:
    // the no-camera capture never received its round.
    std::vector<std::vector<wire::CapturedMessage>> all;
    for (const CaptureCase& other : kCaptures)
        all.push_back(wire::loadCapture(other.name));
    auto firstCaptured = [&](uint32_t type, uint32_t interf) -> const wire::CapturedMessage* {
        for (const auto& cap : all)
            for (const auto& m : cap)
                if (m.fromServer && !m.banner && getU32(m.bytes.data() + 16) == type &&
                    getU32(m.bytes.data() + 8) == interf)
                    return &m;
        return nullptr;
    };

    int replies = 0, requests = 0;
    for (size_t i = 0; i < capture.size(); ++i) {
        const auto& sent = capture[i];
        if (sent.fromServer)
            continue;
        client.send(sent.bytes);
        const Header req = decodeHeader(sent.bytes.data());
        if (req.type != kRequest)
            continue;
        ++requests;
        const wire::CapturedMessage* expected = nullptr;
        for (size_t j = i + 1; j < capture.size() && !expected; ++j) {
            const uint32_t type = getU32(capture[j].bytes.data() + 16);
            if (capture[j].fromServer && (type == kAck || type == kNack))
                expected = &capture[j];
        }
        ASSERT_NE(expected, nullptr) << "capture message " << sent.number << " has a reply";
        SCOPED_TRACE("reply to capture message " + std::to_string(sent.number) + " (" +
                     sent.annotation + ")");

        std::vector<Message> early;
        const Message got = client.readReply(&early);
        ASSERT_EQ(got.raw.size(), kHeaderSize + got.header.size) << "a reply arrived";
        EXPECT_TRUE(early.empty()) << "nothing is sent ahead of a reply in PULL mode";
        ++replies;
        EXPECT_GT(got.header.timestamp, 0.0);
        const Header want = decodeHeader(expected->bytes.data());
        const bool deviceReply = req.interf == kPlayerInterface && req.subtype == kPlayerReqDev;
        EXPECT_EQ(comparableHeader(got.raw, theirPort, port, !(deviceReply && want.type == kAck)),
                  comparableHeader(expected->bytes, theirPort, port,
                                   !(deviceReply && want.type == kAck)));
        const Bytes wantBody(expected->bytes.begin() + kHeaderSize, expected->bytes.end());
        if (deviceReply) {
            const DeviceRequest g = decodeDeviceRequest(got.body.data(), got.body.size());
            const DeviceRequest w = decodeDeviceRequest(wantBody.data(), wantBody.size());
            EXPECT_EQ(g.host, 0x0100007fu);
            EXPECT_EQ(g.host, w.host);
            EXPECT_EQ(g.robot, port);
            EXPECT_EQ(g.interf, w.interf);
            EXPECT_EQ(g.index, w.index);
            EXPECT_EQ(g.access, w.access);
            if (want.type == kNack) {
                // The one NACK with a body: byte for byte what Player sends.
                Bytes expectBody = wantBody;
                putU32(expectBody.data() + 4, port);
                EXPECT_EQ(got.body, expectBody);
            } else {
                EXPECT_EQ(g.driverName, "tovrin-sim");
                EXPECT_EQ(getU32(got.body.data() + 20), g.driverName.size() + 1)
                    << "the name is counted with its terminating zero";
            }
        } else {
            EXPECT_EQ(got.body, wantBody);
        }

        if (req.interf == kPlayerInterface && req.subtype == kPlayerReqData) {
            // Our round follows its ACK at once; compare each message with the capture's.
            std::vector<Message> round;
            do {
                round.push_back(client.read());
                ASSERT_NE(round.back().header.type, 0u) << "the round ends with a SYNCH";
            } while (round.back().header.type != kSynch);
            ASSERT_GE(round.size(), 2u) << "a round carries data before its SYNCH";
            for (const Message& m : round) {
                const auto* theirs = firstCaptured(m.header.type, m.header.interf);
                ASSERT_NE(theirs, nullptr);
                if (m.header.type == kSynch) {
                    // host 0, robot 0; Player leaves timestamp and seq uninitialised.
                    EXPECT_EQ(Bytes(m.raw.begin(), m.raw.begin() + 24),
                              Bytes(theirs->bytes.begin(), theirs->bytes.begin() + 24));
                    EXPECT_EQ(m.header.size, 0u);
                    continue;
                }
                const uint32_t refPort = getU32(theirs->bytes.data() + 4);
                EXPECT_EQ(comparableHeader(m.raw, refPort, port, true),
                          comparableHeader(theirs->bytes, refPort, port, true));
                if (m.header.interf == kCameraInterface) {
                    // width, height, bpp, format, fdiv, compression, count, length
                    EXPECT_EQ(Bytes(m.body.begin(), m.body.begin() + 32),
                              Bytes(theirs->bytes.begin() + kHeaderSize,
                                    theirs->bytes.begin() + kHeaderSize + 32));
                }
            }
        }
    }
    EXPECT_EQ(replies, requests);
    EXPECT_GE(requests, 5);
}

INSTANTIATE_TEST_SUITE_P(Capture, CaptureReplay, testing::ValuesIn(kCaptures),
                         [](const testing::TestParamInfo<CaptureCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });
