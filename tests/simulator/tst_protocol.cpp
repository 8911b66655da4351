// The simulator's Player protocol seen from a raw socket: banner, data rounds, device
// requests and the replies to every kind of request.
#include "SimClient.h"
#include "simulator/Server.h"
#include "simulator/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

using namespace protocol;
using namespace simtest;

namespace {

// The host word expected in addressed replies and data messages. expectServerAddress pairs it with
// the server's port in the robot word, and the device reply bodies are built from it. A SYNCH is
// the exception: it carries zero in both words.
constexpr uint32_t kHost = 0x0100007fu; // 01 00 00 7f on the wire

// GoogleTest builds a new fixture for each test, so a server, its world and its open devices are
// not carried from one test to the next. The parameterized classes below derive from it and
// replace SetUp, because their server options come from the table row.
class Protocol : public testing::Test
{
protected:
    void SetUp() override { startServer(sim::Options{}); }

    // Takes the options by value because it overwrites the port. Calling it a second time replaces
    // the running server, and the new one may get another port, so a RawClient has to be made
    // after the last call.
    void startServer(sim::Options o)
    {
        // Port 0 lets the system pick a free port, so test runs side by side do not compete for a
        // fixed number. The number chosen is read back after start().
        o.port = 0;
        server = std::make_unique<sim::Server>(o);
        server->start();
        port = server->port();
    }

    // Sends a request that must be answered and returns the answer; no data may come first.
    Message ask(RawClient& c, const Bytes& request)
    {
        c.send(request);
        // Collects what readReply passes over on its way to the reply. A single entry fails the
        // test, so ask suits a client whose data comes on request; a test that expects data to be
        // pushed calls readReply with its own list.
        std::vector<Message> early;
        Message m = c.readReply(&early);
        EXPECT_TRUE(early.empty()) << early.size() << " messages came ahead of the reply";
        return m;
    }

    // A request whose reply is known proves that nothing else was sent before it.
    void expectNothingBeforeFence(RawClient& c)
    {
        // The fence puts the connection in PULL mode. Clients that went through setUp are there
        // already, so for them the request changes nothing and its ACK is a plain marker in the
        // stream.
        c.send(dataModeRequest(kDataModePull));
        // read() hands over the very next message, whatever it is, where readReply would skip
        // data. A stray SYNCH fails on the type, a late reply from a device on the interface, and
        // a second ACK of a data request on the subtype.
        const Message m = c.read();
        EXPECT_EQ(m.header.type, uint32_t(kAck));
        EXPECT_EQ(m.header.interf, uint32_t(kPlayerInterface));
        EXPECT_EQ(m.header.subtype, uint32_t(kPlayerReqDataMode))
            << "the next message after the round is the fence's reply";
    }

    // Owned by the fixture, so it outlives the RawClients, which are locals of the test bodies and
    // disconnect first.
    std::unique_ptr<sim::Server> server;
    uint16_t port = 0;
};

// The port parameter is 32 bits wide, like the header's robot word it is compared with. The checks
// are EXPECTs, so a wrong address is reported and the caller still goes on to check the rest of
// the message.
void expectServerAddress(const Header& h, uint32_t port)
{
    EXPECT_EQ(h.host, kHost);
    EXPECT_EQ(h.robot, port);
}

} // namespace

TEST_F(Protocol, bannerIsOneWriteOf32Bytes)
{
    // The second argument keeps the client from consuming the banner, which this test has to read
    // itself.
    RawClient c(port, false);
    // libplayerc reads the banner with a single receive; it must all be there.
    const Bytes got = c.readOnce(64);
    const auto want = banner(sim::kVersion);
    // Up to 64 bytes were asked for, twice the banner, so anything sent along with it would show
    // as a longer result. ASSERT stops here on a short read, before got[31] is indexed below.
    ASSERT_EQ(got.size(), kBannerSize);
    EXPECT_EQ(got, Bytes(want.begin(), want.end()));
    // The string ends at the first zero byte. The text has 21 characters, so 11 of the 32 bytes
    // are left after it; the check of byte 31 shows that the field ends in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data())), "Player v.3.1.1-tovrin");
    EXPECT_EQ(got[31], 0);
}

TEST_F(Protocol, dataRoundIsAckThenDataOfEachOpenDeviceThenSynch)
{
    RawClient c(port);
    c.setUp(true, true);
    const std::vector<Message> round = c.dataRound();
    // Four messages: ACK, position, camera, SYNCH. The default server offers a ranger and a laser
    // as well, but this client has not opened them, so they must not add to the count.
    ASSERT_EQ(round.size(), 4u);

    const Header& ack = round[0].header;
    EXPECT_EQ(ack.type, uint32_t(kAck));
    EXPECT_EQ(ack.interf, uint32_t(kPlayerInterface));
    EXPECT_EQ(ack.subtype, uint32_t(kPlayerReqData));
    EXPECT_EQ(ack.size, 0u);
    expectServerAddress(ack, port);

    const Header& pos = round[1].header;
    EXPECT_EQ(pos.type, uint32_t(kData));
    EXPECT_EQ(pos.interf, uint32_t(kPosition2dInterface));
    EXPECT_EQ(pos.index, 0u);
    EXPECT_EQ(pos.subtype, uint32_t(kPosition2dDataState));
    // Data messages carry sequence number 0, as do a device's own replies; a number is echoed by
    // the player device, which playerDeviceRepliesEchoSeqDeviceRepliesDoNot checks.
    EXPECT_EQ(pos.seq, 0u);
    EXPECT_EQ(pos.size, 52u);
    expectServerAddress(pos, port);

    const Header& cam = round[2].header;
    EXPECT_EQ(cam.type, uint32_t(kData));
    EXPECT_EQ(cam.interf, uint32_t(kCameraInterface));
    EXPECT_EQ(cam.subtype, uint32_t(kCameraDataState));
    EXPECT_EQ(cam.seq, 0u);
    expectServerAddress(cam, port);
    const CameraFrameView f = decodeCameraFrame(round[2].body.data(), round[2].body.size());
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_EQ(f.bpp, 24u);
    EXPECT_EQ(f.format, uint32_t(kCameraFormatRgb888));
    EXPECT_EQ(f.compression, uint32_t(kCameraCompressionRaw));
    // Raw RGB takes 3 bytes a pixel with no padding between rows: 320 * 240 * 3 = 230400 bytes.
    EXPECT_EQ(f.imageCount, 320u * 240u * 3u);

    // SYNCH: player:0 OK with host 0 and robot 0, empty.
    const Bytes synchStart(round[3].raw.begin(), round[3].raw.begin() + 24);
    // The header is compared as raw bytes here, not as decoded fields, so a mistake in byte order
    // that encoder and decoder share would still be seen. The slice stops after 24 bytes, short of
    // the rest of the header.
    const Bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1};
    EXPECT_EQ(synchStart, want);
    EXPECT_EQ(round[3].header.size, 0u);

    // Having read the SYNCH does not show that the round ended with it; the fence does, as a
    // message after the SYNCH would be read in place of the fence's ACK.
    expectNothingBeforeFence(c);
}

TEST_F(Protocol, roundCarriesOnlyTheDevicesThisClientHasOpen)
{
    RawClient c(port);
    c.setUp(false, true);
    std::vector<Message> round = c.dataRound();
    // ACK, one data message and SYNCH. The position device exists on the server but is not open
    // for this client, so it is left out.
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(round[1].header.interf, uint32_t(kCameraInterface));

    // Open devices may change between rounds on one connection. The client is in PULL mode, so no
    // data can slip in ahead of these two replies, and the next round must follow the new set at
    // once.
    ask(c, devRequest(kCameraInterface, 0, kAccessClose));
    ask(c, devRequest(kPosition2dInterface, 0, kAccessOpen));
    round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(round[1].header.interf, uint32_t(kPosition2dInterface));
}

TEST_F(Protocol, noSynchInARoundWithoutData)
{
    RawClient c(port);
    c.setUp(false, false);
    // With no device open the answer to a data request is the ACK alone. It is read with ask and
    // not with dataRound because there is no SYNCH to end a round; the fence then proves that none
    // was sent.
    const Message ack = ask(c, dataRequest());
    EXPECT_EQ(ack.header.type, uint32_t(kAck));
    EXPECT_EQ(ack.header.subtype, uint32_t(kPlayerReqData));
    expectNothingBeforeFence(c);
}

TEST_F(Protocol, pushModeAcksDataRequestsAndPublishesWithoutSynch)
{
    RawClient c(port); // the connection starts in PUSH mode, as with Player
    std::vector<Message> data;
    // The lambda lets open be const while readReply fills data on the side. ask would not do: in
    // PUSH mode position data may arrive before a reply, and it counts here as part of the stream
    // under test.
    const Message open = [&] {
        c.send(devRequest(kPosition2dInterface, 0, kAccessOpen));
        return c.readReply(&data);
    }();
    EXPECT_EQ(open.header.type, uint32_t(kAck));
    // In PUSH mode this request earns an ACK and nothing more. Data keeps coming at the server's
    // own pace, and a SYNCH after it would fail the type check in the loop below.
    c.send(dataRequest());
    const Message ack = c.readReply(&data);
    EXPECT_EQ(ack.header.type, uint32_t(kAck));
    EXPECT_EQ(ack.header.subtype, uint32_t(kPlayerReqData));
    // The two readReply calls may have gathered anything from no messages to several, so the rest
    // is read directly. read() does not filter, so an unexpected message ends up in data and fails
    // there.
    while (data.size() < 3)
        data.push_back(c.read());
    // Starting from 0 makes the first comparison require a stamp above zero; later ones require a
    // strict increase.
    double last = 0;
    for (const Message& m : data) {
        ASSERT_EQ(m.header.type, uint32_t(kData)) << "PUSH mode has no SYNCH";
        EXPECT_EQ(m.header.interf, uint32_t(kPosition2dInterface));
        EXPECT_GT(m.header.timestamp, last);
        last = m.header.timestamp;
    }
}

TEST_F(Protocol, dataTimestampsAreNonZeroAndIncreasePerDevice)
{
    RawClient c(port);
    c.setUp(true, true);
    // One tracker for each device, because stamps are compared within a device and no order
    // between position and camera is asked for.
    double lastPos = 0, lastCam = 0;
    for (int i = 0; i < 5; ++i) {
        for (const Message& m : c.dataRound()) {
            if (m.header.type != kData)
                continue;
            // The reference picks the tracker to compare and then update. Whatever is not camera
            // data counts as position, which holds as long as setUp opened just these two devices.
            double& last = m.header.interf == kCameraInterface ? lastCam : lastPos;
            EXPECT_GT(m.header.timestamp, last) << "round " << i;
            last = m.header.timestamp;
        }
    }
    // Guards against an empty pass: if a device had sent no data in the five rounds, the loop
    // would have compared nothing for it and its tracker would still be 0.
    EXPECT_GT(lastPos, 0.0);
    EXPECT_GT(lastCam, 0.0);
}

TEST_F(Protocol, playerDeviceRepliesEchoSeqDeviceRepliesDoNot)
{
    RawClient c(port);
    Bytes dev;
    encode(dev, DeviceRequest{0, 0, kPosition2dInterface, 0, kAccessOpen, ""});
    // Sequence number 77 goes to the player device, which must return it. The motor power request
    // below goes to position2d with 55 and must come back with 0, so a client cannot match such a
    // reply by its number.
    const Message a = ask(c, clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDev, dev, 77));
    EXPECT_EQ(a.header.seq, 77u);
    Bytes power;
    encode(power, MotorPower{1});
    const Message b = ask(c, clientMessage(kPosition2dInterface, 0, kRequest,
                                           kPosition2dReqMotorPower, power, 55, port));
    EXPECT_EQ(b.header.type, uint32_t(kAck));
    EXPECT_EQ(b.header.seq, 0u);
}

TEST_F(Protocol, commandsGetNoReply)
{
    RawClient c(port);
    c.setUp(true, false);
    // A command that was wrongly answered with an ACK or a NACK would put a message with the
    // position2d interface ahead of the fence, which expects the player interface.
    c.send(velocityCommand(0.1, 0, 0.5));
    expectNothingBeforeFence(c);
}

TEST_F(Protocol, geometryDescribesTheRobotBody)
{
    RawClient c(port);
    // The device has not been opened on this connection: requests to an existing device are
    // answered all the same. The 0.5 by 0.4 m body is the one the range finder tests see when a
    // beam hits another robot.
    const Message m = ask(
        c, clientMessage(kPosition2dInterface, 0, kRequest, kPosition2dReqGetGeom, {}, 0, port));
    ASSERT_EQ(m.header.type, uint32_t(kAck));
    ASSERT_EQ(m.body.size(), 72u);
    const Position2dGeometry g = decodePosition2dGeometry(m.body.data(), m.body.size());
    EXPECT_DOUBLE_EQ(g.width, 0.4);
    EXPECT_DOUBLE_EQ(g.length, 0.5);
    EXPECT_GT(g.height, 0.0);
}

TEST_F(Protocol, deviceListAndDriverInfoNameTheOfferedDevices)
{
    RawClient c(port);
    const Message list = ask(c, clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDevList));
    ASSERT_EQ(list.header.type, uint32_t(kAck));
    const auto devices = decodeDeviceList(list.body.data(), list.body.size());
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].interf, uint32_t(kPosition2dInterface));
    EXPECT_EQ(devices[1].interf, uint32_t(kCameraInterface));
    EXPECT_EQ(devices[1].robot, port);
    EXPECT_EQ(devices[2].interf, uint32_t(kRangerInterface));
    EXPECT_EQ(devices[3].interf, uint32_t(kLaserInterface));

    Bytes req;
    // The address asked about has host 0 and robot 0; interface and index are enough for the
    // server to find the device.
    encode(req, DriverInfo{{0, 0, kCameraInterface, 0}, ""});
    const Message info =
        ask(c, clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDriverInfo, req));
    ASSERT_EQ(info.header.type, uint32_t(kAck));
    EXPECT_EQ(decodeDriverInfo(info.body.data(), info.body.size()).driverName, "tovrin-sim");
}

namespace {

// One server setup and the device list it must report, as interface and index pairs in the order
// of the reply.
struct DevListCase
{
    const char* name;
    int robots;
    bool camera;
    bool ranger;
    std::vector<std::pair<uint32_t, uint32_t>> devices; // interface, index
};

// The list goes robot by robot, and within a robot position, camera, ranger, laser. Turning the
// camera option off removes one entry a robot; turning the ranger option off removes two, since
// the laser goes with it. For three robots that gives 12, 9, 6 or 3 entries.
const DevListCase kDevLists[] = {
    {"oneRobot",
     1,
     true,
     true,
     {{kPosition2dInterface, 0},
      {kCameraInterface, 0},
      {kRangerInterface, 0},
      {kLaserInterface, 0}}},
    {"threeRobots",
     3,
     true,
     true,
     {{kPosition2dInterface, 0},
      {kCameraInterface, 0},
      {kRangerInterface, 0},
      {kLaserInterface, 0},
      {kPosition2dInterface, 1},
      {kCameraInterface, 1},
      {kRangerInterface, 1},
      {kLaserInterface, 1},
      {kPosition2dInterface, 2},
      {kCameraInterface, 2},
      {kRangerInterface, 2},
      {kLaserInterface, 2}}},
    {"threeRobotsWithoutCameras",
     3,
     false,
     true,
     {{kPosition2dInterface, 0},
      {kRangerInterface, 0},
      {kLaserInterface, 0},
      {kPosition2dInterface, 1},
      {kRangerInterface, 1},
      {kLaserInterface, 1},
      {kPosition2dInterface, 2},
      {kRangerInterface, 2},
      {kLaserInterface, 2}}},
    {"threeRobotsWithoutRangers",
     3,
     true,
     false,
     {{kPosition2dInterface, 0},
      {kCameraInterface, 0},
      {kPosition2dInterface, 1},
      {kCameraInterface, 1},
      {kPosition2dInterface, 2},
      {kCameraInterface, 2}}},
    {"threeBareRobots",
     3,
     false,
     false,
     {{kPosition2dInterface, 0}, {kPosition2dInterface, 1}, {kPosition2dInterface, 2}}},
};

class DeviceLists : public Protocol, public testing::WithParamInterface<DevListCase>
{
protected:
    // Left empty so that no default server is started; the test body starts the one its row
    // describes.
    void SetUp() override {}
};

} // namespace

TEST_P(DeviceLists, nameEveryRobotsDevices)
{
    const DevListCase d = GetParam();
    sim::Options o;
    o.robots = d.robots;
    o.camera = d.camera;
    o.ranger = d.ranger;
    startServer(o);
    RawClient c(port);
    const Message list = ask(c, clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDevList));
    ASSERT_EQ(list.header.type, uint32_t(kAck));
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const DeviceAddress& a : decodeDeviceList(list.body.data(), list.body.size())) {
        EXPECT_EQ(a.host, kHost);
        EXPECT_EQ(a.robot, port);
        got.emplace_back(a.interf, a.index);
    }
    // Comparing whole vectors checks the count, the order and the absence of duplicates in one
    // step.
    EXPECT_EQ(got, d.devices);
}

// The name becomes the suffix of the test's name. GoogleTest requires it to be unique within the
// suite and made of letters, digits and underscores, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Protocol, DeviceLists, testing::ValuesIn(kDevLists),
                         [](const testing::TestParamInfo<DevListCase>& i) { return i.param.name; });

TEST_F(Protocol, roundOfSeveralRobotsCarriesEachOpenDeviceOnceInOrder)
{
    sim::Options o;
    o.robots = 3;
    // A 16 by 12 picture is 576 bytes, small enough to compare whole in each round.
    o.cameraWidth = 16;
    o.cameraHeight = 12;
    startServer(o);
    RawClient c(port);
    c.setUp(true, true, 2);
    // position2d:0 is opened after the devices of robot 2, yet it must come first in the round:
    // the order of the data is the server's and not that of the open requests.
    ask(c, devRequest(kPosition2dInterface, 0, kAccessOpen));
    std::vector<std::pair<uint32_t, uint32_t>> last;
    std::map<std::pair<uint32_t, uint32_t>, double> stamps;
    for (int r = 0; r < 3; ++r) {
        const std::vector<Message> round = c.dataRound();
        ASSERT_EQ(round.size(), 5u);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        // Skips the ACK at the front and the SYNCH at the back. Writing i + 1 < size() avoids
        // size() - 1, which would wrap around for an empty round.
        for (size_t i = 1; i + 1 < round.size(); ++i) {
            const Header& h = round[i].header;
            EXPECT_EQ(h.type, uint32_t(kData));
            got.emplace_back(h.interf, h.index);
            // A device's first look-up creates its entry with 0.0, so its first stamp must be
            // positive and each later round's stamp larger than the one before.
            double& stamp = stamps[{h.interf, h.index}];
            EXPECT_GT(h.timestamp, stamp)
                << "round " << r << ", device " << h.interf << ":" << h.index;
            stamp = h.timestamp;
        }
        const std::vector<std::pair<uint32_t, uint32_t>> want = {
            {kPosition2dInterface, 0}, {kPosition2dInterface, 2}, {kCameraInterface, 2}};
        EXPECT_EQ(got, want);
        // Each robot's own state: robot 2 starts at (-1, -1.5).
        const Position2dState two =
            decodePosition2dState(round[2].body.data(), round[2].body.size());
        // Exact comparison is right here: robot 2 has been given no command, so its coordinates
        // are still the start values, and these two are exact in binary.
        EXPECT_EQ(two.px, -1.0);
        EXPECT_EQ(two.py, -1.5);
        int w = 0, h = 0;
        const CameraFrameView f = decodeCameraFrame(round[3].body.data(), round[3].body.size());
        // The server's picture for robot 2 is taken after the round was received. The two match
        // because no robot moves in this test, so a later picture shows the same scene.
        EXPECT_EQ(std::vector<uint8_t>(f.image, f.image + f.imageCount),
                  server->cameraImage(&w, &h, 2));
        EXPECT_EQ(round.back().header.type, uint32_t(kSynch));
    }
}

// --- device open and close ------------------------------------------------------------

namespace {

// One open or close request and its answer. replyType and replyAccess are separate because a
// request can be acknowledged and still report an access error in its body.
struct DevCase
{
    const char* name;
    uint32_t interf, index, access;
    bool camera;    // server offers camera:0
    bool openFirst; // the device is opened before the request
    uint32_t replyType, replyAccess;
    int robots = 1;
};

// The device's existence decides the type: a missing one gets a NACK, an existing one an ACK. What
// went wrong with an existing device, closing one that is not open or an unknown access such as 5,
// shows as access ERROR inside the ACK. With three robots the valid indexes are 0 to 2, so 3 is
// the first that is missing.
const DevCase kDevCases[] = {
    {"openPosition", kPosition2dInterface, 0, kAccessOpen, true, false, kAck, kAccessOpen},
    {"openCamera", kCameraInterface, 0, kAccessOpen, true, false, kAck, kAccessOpen},
    {"closeOpenPosition", kPosition2dInterface, 0, kAccessClose, true, true, kAck, kAccessClose},
    {"closeOpenCamera", kCameraInterface, 0, kAccessClose, true, true, kAck, kAccessClose},
    {"closeNotOpen", kPosition2dInterface, 0, kAccessClose, true, false, kAck, kAccessError},
    {"unknownAccess", kPosition2dInterface, 0, 5, true, false, kAck, kAccessError},
    {"reopen", kPosition2dInterface, 0, kAccessOpen, true, true, kAck, kAccessOpen},
    {"missingPosition1", kPosition2dInterface, 1, kAccessOpen, true, false, kNack, kAccessError},
    {"missingCamera1", kCameraInterface, 1, kAccessOpen, true, false, kNack, kAccessError},
    {"noCamera", kCameraInterface, 0, kAccessOpen, false, false, kNack, kAccessError},
    {"unknownInterface", 99, 0, kAccessOpen, true, false, kNack, kAccessError},
    {"openPositionOfLastRobot", kPosition2dInterface, 2, kAccessOpen, true, false, kAck,
     kAccessOpen, 3},
    {"openCameraOfLastRobot", kCameraInterface, 2, kAccessOpen, true, false, kAck, kAccessOpen, 3},
    {"closeOpenCameraOfLastRobot", kCameraInterface, 2, kAccessClose, true, true, kAck,
     kAccessClose, 3},
    {"missingPositionBeyondTheRobots", kPosition2dInterface, 3, kAccessOpen, true, false, kNack,
     kAccessError, 3},
    {"missingCameraBeyondTheRobots", kCameraInterface, 3, kAccessOpen, true, false, kNack,
     kAccessError, 3},
    {"noCameraOfLastRobot", kCameraInterface, 2, kAccessOpen, false, false, kNack, kAccessError, 3},
};

class DeviceRequests : public Protocol, public testing::WithParamInterface<DevCase>
{
protected:
    void SetUp() override {}
};

} // namespace

TEST_P(DeviceRequests, replyCarriesAddressAccessAndName)
{
    const DevCase d = GetParam();
    sim::Options o;
    o.camera = d.camera;
    o.robots = d.robots;
    startServer(o);
    RawClient c(port);
    if (d.openFirst)
        ask(c, devRequest(d.interf, d.index, kAccessOpen));
    const Message m = ask(c, devRequest(d.interf, d.index, d.access, 9));
    EXPECT_EQ(m.header.type, d.replyType);
    EXPECT_EQ(m.header.interf, uint32_t(kPlayerInterface));
    EXPECT_EQ(m.header.index, 0u);
    EXPECT_EQ(m.header.subtype, uint32_t(kPlayerReqDev));
    EXPECT_EQ(m.header.seq, 9u);
    expectServerAddress(m.header, port);

    // The first 16 bytes are filled in place by putU32; the Writer then appends after them, so the
    // vector must have exactly this size when the Writer starts.
    Bytes want(16);
    putU32(want.data(), kHost);
    putU32(want.data() + 4, port);
    putU32(want.data() + 8, d.interf);
    putU32(want.data() + 12, d.index);
    Writer w(want);
    w.u32(d.replyAccess);
    if (d.replyType == kNack) {
        // Player's body for a missing device: access ERROR, no name (28 bytes).
        w.u32(0);
        w.u32(0);
    } else {
        const char name[] = "tovrin-sim";
        // sizeof counts the closing zero, so the length sent is 11 for a name of 10 letters and
        // signs. A length of 10 would leave the receiver without the terminator.
        w.u32(sizeof name);
        w.opaque(reinterpret_cast<const uint8_t*>(name), sizeof name);
    }
    EXPECT_EQ(m.body, want);
}

INSTANTIATE_TEST_SUITE_P(Protocol, DeviceRequests, testing::ValuesIn(kDevCases),
                         [](const testing::TestParamInfo<DevCase>& i) { return i.param.name; });

// --- every other request --------------------------------------------------------------

namespace {

struct RequestCase
{
    const char* name;
    uint32_t interf, index, type, subtype;
    Bytes body;
    uint32_t replyType;
    uint32_t replySize;
    int robots = 1;
};

// Encodes each value as one 32-bit word, in order, so a table row can spell out a request body
// word by word.
Bytes u32s(std::initializer_list<uint32_t> values)
{
    Bytes b;
    Writer w(b);
    for (uint32_t v : values)
        w.u32(v);
    return b;
}

Bytes odometry(double x, double y, double yaw)
{
    Bytes b;
    encode(b, Odometry{x, y, yaw});
    return b;
}

// A NACK here has an empty body, unlike the one for a device request. Device lists take 8 bytes
// and 16 for each address: 72 for one robot, 200 for three. Driver info takes 36: 16 for the
// address, 4 for the name's count, 4 for its length and 12 for 11 bytes of name padded to a
// multiple of four.
const RequestCase kRequestCases[] = {
    {"motorPower", kPosition2dInterface, 0, kRequest, kPosition2dReqMotorPower, u32s({1}), kAck, 0},
    {"motorPowerOnMissingDevice", kPosition2dInterface, 1, kRequest, kPosition2dReqMotorPower,
     u32s({1}), kNack, 0},
    {"geometry", kPosition2dInterface, 0, kRequest, kPosition2dReqGetGeom, {}, kAck, 72},
    {"otherPositionRequest", kPosition2dInterface, 0, kRequest, 3, u32s({1}), kNack, 0},
    {"setOdometry", kPosition2dInterface, 0, kRequest, kPosition2dReqSetOdom, odometry(1, 2, 0.5),
     kAck, 0},
    {"resetOdometry", kPosition2dInterface, 0, kRequest, kPosition2dReqResetOdom, {}, kAck, 0},
    {"positionModeOn", kPosition2dInterface, 0, kRequest, kPosition2dReqPositionMode, u32s({1}),
     kAck, 0},
    {"positionModeOff", kPosition2dInterface, 0, kRequest, kPosition2dReqPositionMode, u32s({0}),
     kAck, 0},
    {"speedPid", kPosition2dInterface, 0, kRequest, 7, odometry(1, 0, 0), kNack, 0},
    {"setOdometryOfLastRobot", kPosition2dInterface, 2, kRequest, kPosition2dReqSetOdom,
     odometry(0, 0, 0), kAck, 0, 3},
    {"setOdometryBeyondTheRobots", kPosition2dInterface, 3, kRequest, kPosition2dReqSetOdom,
     odometry(0, 0, 0), kNack, 0, 3},
    {"positionModeBeyondTheRobots", kPosition2dInterface, 1, kRequest, kPosition2dReqPositionMode,
     u32s({1}), kNack, 0},
    {"cameraRequest", kCameraInterface, 0, kRequest, 1, {}, kNack, 0},
    {"missingCamera", kCameraInterface, 1, kRequest, 1, {}, kNack, 0},
    {"unknownInterface", 99, 0, kRequest, 1, {}, kNack, 0},
    {"dataMode", kPlayerInterface, 0, kRequest, kPlayerReqDataMode, u32s({2}), kAck, 0},
    {"unknownDataMode", kPlayerInterface, 0, kRequest, kPlayerReqDataMode, u32s({7}), kAck, 0},
    {"replaceRule", kPlayerInterface, 0, kRequest, kPlayerReqAddReplaceRule, u32s({4, 0, 1, 1, 1}),
     kAck, 0},
    {"auth", kPlayerInterface, 0, kRequest, 7, {}, kNack, 0},
    {"unknownPlayerRequest", kPlayerInterface, 0, kRequest, 42, {}, kNack, 0},
    {"dataToPlayerDevice", kPlayerInterface, 0, kData, 1, {}, kNack, 0},
    {"deviceList", kPlayerInterface, 0, kRequest, kPlayerReqDevList, {}, kAck, 8 + 4 * 16},
    {"driverInfo", kPlayerInterface, 0, kRequest, kPlayerReqDriverInfo,
     u32s({0, 0, kPosition2dInterface, 0, 0, 0}), kAck, 36},
    {"driverInfoOfMissingDevice", kPlayerInterface, 0, kRequest, kPlayerReqDriverInfo,
     u32s({0, 0, kPosition2dInterface, 1, 0, 0}), kNack, 0},
    {"motorPowerOfLastRobot", kPosition2dInterface, 2, kRequest, kPosition2dReqMotorPower,
     u32s({1}), kAck, 0, 3},
    {"motorPowerBeyondTheRobots", kPosition2dInterface, 3, kRequest, kPosition2dReqMotorPower,
     u32s({1}), kNack, 0, 3},
    {"geometryOfLastRobot",
     kPosition2dInterface,
     2,
     kRequest,
     kPosition2dReqGetGeom,
     {},
     kAck,
     72,
     3},
    {"geometryBeyondTheRobots",
     kPosition2dInterface,
     3,
     kRequest,
     kPosition2dReqGetGeom,
     {},
     kNack,
     0,
     3},
    {"cameraRequestOfLastRobot", kCameraInterface, 2, kRequest, 1, {}, kNack, 0, 3},
    {"deviceListOfThreeRobots",
     kPlayerInterface,
     0,
     kRequest,
     kPlayerReqDevList,
     {},
     kAck,
     8 + 12 * 16,
     3},
    {"driverInfoOfLastCamera", kPlayerInterface, 0, kRequest, kPlayerReqDriverInfo,
     u32s({0, 0, kCameraInterface, 2, 0, 0}), kAck, 36, 3},
    {"driverInfoBeyondTheRobots", kPlayerInterface, 0, kRequest, kPlayerReqDriverInfo,
     u32s({0, 0, kCameraInterface, 3, 0, 0}), kNack, 0, 3},
};

class Requests : public Protocol, public testing::WithParamInterface<RequestCase>
{
protected:
    // GetParam() is already valid in SetUp, so the server can be started with the row's number of
    // robots before the test body runs.
    void SetUp() override
    {
        sim::Options o;
        o.robots = GetParam().robots;
        startServer(o);
    }
};

} // namespace

TEST_P(Requests, replyEchoesAddressAndSubtype)
{
    const RequestCase r = GetParam();
    RawClient c(port);
    // Requests to the player device go out with robot 0 and others with the port, but the check at
    // the end expects the server's full address in the reply either way.
    const uint32_t robot = r.interf == kPlayerInterface ? 0 : port;
    const Message m = ask(c, clientMessage(r.interf, r.index, r.type, r.subtype, r.body, 0, robot));
    EXPECT_EQ(m.header.type, r.replyType);
    EXPECT_EQ(m.header.interf, r.interf);
    EXPECT_EQ(m.header.index, r.index);
    EXPECT_EQ(m.header.subtype, r.subtype);
    EXPECT_EQ(m.header.size, r.replySize);
    expectServerAddress(m.header, port);
}

INSTANTIATE_TEST_SUITE_P(Protocol, Requests, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& i) { return i.param.name; });

TEST_F(Protocol, unknownDataModeKeepsTheCurrentMode)
{
    RawClient c(port);
    c.setUp(true, false);
    // The server acknowledges the unknown mode 7, so the ACK says nothing about whether the mode
    // changed. The round that follows does.
    ask(c, dataModeRequest(7));
    // Still PULL: a data request brings a round with its SYNCH.
    const std::vector<Message> round = c.dataRound();
    EXPECT_EQ(round.back().header.type, uint32_t(kSynch));
}

namespace {

// The stamps of the next n camera frames c receives (fewer if none come), with the last
// frame's body in *aLast.
std::vector<double> cameraStamps(RawClient& c, size_t n, Bytes* aLast = nullptr)
{
    std::vector<double> stamps;
    while (stamps.size() < n) {
        const Message m = c.read();
        // Type 0 with no raw bytes is what read() gives when nothing arrived. Leaving the loop
        // returns a short vector, so callers have to check its size before they use the stamps.
        if (m.header.type == 0 && m.raw.empty())
            break;
        if (m.header.type != kData || m.header.interf != kCameraInterface)
            continue;
        stamps.push_back(m.header.timestamp);
        if (aLast)
            *aLast = Bytes(m.raw.begin() + long(kHeaderSize), m.raw.end());
    }
    return stamps;
}

} // namespace

// As a server stamps every subscriber's copy of one publication alike: the copies of one
// picture share their stamp, each client's stamps increase, and a world changed while
// paused gives its new picture a new stamp.
TEST_F(Protocol, copiesOfOnePictureShareTheirStamp)
{
    sim::Options o;
    o.cameraWidth = 16;
    o.cameraHeight = 12;
    startServer(o);
    RawClient a(port), b(port);
    // Both clients stay in PUSH mode, and the plain readReply lets frames come ahead of the ACK.
    // The clients subscribe one after the other, so their first frames need not be the same
    // publication.
    for (RawClient* c : {&a, &b}) {
        c->send(devRequest(kCameraInterface, 0, kAccessOpen));
        ASSERT_EQ(c->readReply().header.type, uint32_t(kAck));
    }
    const std::vector<double> fromA = cameraStamps(a, 8), fromB = cameraStamps(b, 8);
    ASSERT_EQ(fromA.size(), 8u);
    ASSERT_EQ(fromB.size(), 8u);
    // adjacent_find with greater_equal looks for a neighbouring pair whose first stamp is not
    // below its second. Finding none means the stamps increase strictly, so a client does not get
    // the same publication twice.
    for (const std::vector<double>* s : {&fromA, &fromB})
        EXPECT_TRUE(std::adjacent_find(s->begin(), s->end(), std::greater_equal<double>()) ==
                    s->end());
    // Both received every publication from the later first frame to the earlier last one.
    const double from = std::max(fromA.front(), fromB.front());
    // The comparison is cut to the span both clients saw. If a held stamps 1 to 8 and b held 3 to
    // 10, the window would be 3 to 8 and both must have the same six stamps in it.
    const double to = std::min(fromA.back(), fromB.back());
    ASSERT_LE(from, to) << "the two clients' frames do not overlap";
    std::vector<double> inA, inB;
    std::copy_if(fromA.begin(), fromA.end(), std::back_inserter(inA),
                 [&](double t) { return t >= from && t <= to; });
    std::copy_if(fromB.begin(), fromB.end(), std::back_inserter(inB),
                 [&](double t) { return t >= from && t <= to; });
    EXPECT_EQ(inA, inB);

    ASSERT_TRUE(server->pause("test"));
    // Paused, time stands still, and so does the stamp of the same picture.
    Bytes before, after;
    // The two start values differ so that the loop is entered. Frames sent before the pause can
    // still wait in the socket, so stamps may rise at first; the loop ends once two frames in a
    // row agree, or gives up after 20.
    double still = -1, last = -2;
    for (int i = 0; i < 20 && still != last; ++i) {
        still = last;
        const std::vector<double> next = cameraStamps(a, 1, &before);
        ASSERT_EQ(next.size(), 1u);
        last = next[0];
    }
    ASSERT_EQ(still, last) << "the stamp moved while paused";
    // Moves the robot without letting time run. The picture changes, so its stamp has to change
    // too, although the clock stands still.
    ASSERT_TRUE(server->placeRobot(0, -2, -3, 1.0, "test"));
    double moved = last;
    // Frames of the old picture may still be on their way and carry the old stamp, so up to 20
    // frames are read until the stamp differs.
    for (int i = 0; i < 20 && moved == last; ++i) {
        const std::vector<double> next = cameraStamps(a, 1, &after);
        ASSERT_EQ(next.size(), 1u);
        moved = next[0];
    }
    EXPECT_GT(moved, last);
    EXPECT_NE(after, before);
}
