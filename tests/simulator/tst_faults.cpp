// Fault options, malformed client input, many clients at once, and the socket-free
// intake that the server and the fuzz target share.
#include "SimClient.h"
#include "simulator/Server.h"
#include "simulator/Session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace protocol;
using namespace simtest;

namespace {

// Runs the simulator against raw clients and checks two views of each exchange: the messages a
// client reads back and the server's own record of events. Most tests start a server and connect
// clients in a fixed order, because the record numbers clients from 1 as they connect. Since the
// server works on its own while the test runs, the checks first wait for a record entry, a client
// count or a closed connection. The last part feeds the same bytes straight into sessions without
// a server and compares their output.
bool hasEvent(const std::vector<sim::Received>& record, int client, sim::Event event)
{
    for (const sim::Received& r : record)
        if (r.client == client && r.event == event)
            return true;
    return false;
}

int messagesFrom(const std::vector<sim::Received>& record, int client)
{
    int n = 0;
    // The comparison yields a bool, which adds 1 for a handled message of this client and 0 for
    // anything else.
    for (const sim::Received& r : record)
        n += r.client == client && r.event == sim::Event::Message;
    return n;
}

// Each test gets a new fixture and so a new server, which makes its first connection client 1
// again. The clients are locals of the test body, so they are gone before the fixture destroys the
// server.
class Faults : public testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so tests can run side by side. The number is
        // known only once the server has started, hence the order of the next two lines.
        server = std::make_unique<sim::Server>(sim::Options{.port = 0});
        server->start();
        port = server->port();
    }
    std::unique_ptr<sim::Server> server;
    uint16_t port = 0;
};

} // namespace

TEST_F(Faults, refusedCameraIsNackedLikeAMissingDevice)
{
    sim::Faults f;
    f.refuseCamera = true;
    server->setFaults(f);
    RawClient c(port);
    // Opens the position device but not the camera, so the camera request below is the first one
    // this client makes.
    c.setUp(true, false);
    c.send(devRequest(kCameraInterface, 0, kAccessOpen));
    const Message m = c.readReply();
    EXPECT_EQ(m.header.type, uint32_t(kNack));
    // 28 bytes are seven 32-bit words: six fields and a name length of 0, the layout that
    // devBody() writes too. The assertion comes before the decoding, which needs a body of that
    // size.
    ASSERT_EQ(m.body.size(), 28u);
    EXPECT_EQ(decodeDeviceRequest(m.body.data(), m.body.size()).access, uint32_t(kAccessError));
    // The position device is unaffected.
    const std::vector<Message> round = c.dataRound();
    // The three are ACK, position data and SYNCH; a camera that had been opened after all would
    // add a fourth.
    EXPECT_EQ(round.size(), 3u);

    // A default set of faults replaces the whole previous set. The connection stays the same, so
    // this also shows that the refusal is decided per request and not when the client connects.
    server->setFaults(sim::Faults{});
    c.send(devRequest(kCameraInterface, 0, kAccessOpen));
    EXPECT_EQ(c.readReply().header.type, uint32_t(kAck)) << "faults change at run time";
}

TEST_F(Faults, refusedMotorPowerIsNackedAndLeavesTheMotorsOff)
{
    sim::Faults f;
    f.refuseMotorPower = true;
    server->setFaults(f);
    RawClient c(port);
    c.send(motorPowerRequest(1));
    const Message m = c.readReply();
    EXPECT_EQ(m.header.type, uint32_t(kNack));
    EXPECT_EQ(m.header.interf, uint32_t(kPosition2dInterface));
    EXPECT_EQ(m.header.subtype, uint32_t(kPosition2dReqMotorPower));
    EXPECT_EQ(m.header.size, 0u);
    // The NACK has no body that could tell the motor state, so the server is asked directly.
    EXPECT_FALSE(server->motorsOn());
}

TEST_F(Faults, noBannerSendsNothingAtAll)
{
    sim::Faults f;
    f.noBanner = true;
    server->setFaults(f);
    // With false the client does not wait for a banner, which under this fault would never come.
    RawClient c(port, false);
    c.send(dataModeRequest(kDataModePull));
    // Once the server has handled the request, whatever it wrote is already here.
    ASSERT_TRUE(server->waitFor([](const auto& r) { return messagesFrom(r, 1) == 1; }));
    EXPECT_TRUE(c.nothingArrived());
}

TEST_F(Faults, silentAfterBannerSendsTheBannerOnly)
{
    sim::Faults f;
    f.silentAfterBanner = true;
    server->setFaults(f);
    RawClient c(port);
    // The constructor has already taken the banner off the stream, so the last check of this test
    // concerns replies alone.
    EXPECT_EQ(c.banner().size(), kBannerSize);
    c.send(dataModeRequest(kDataModePull));
    c.send(devRequest(kPosition2dInterface, 0, kAccessOpen));
    c.send(dataRequest());
    // Without this wait the next check could pass merely because the server had not yet got to the
    // requests.
    ASSERT_TRUE(server->waitFor([](const auto& r) { return messagesFrom(r, 1) == 3; }));
    EXPECT_TRUE(c.nothingArrived());
}

TEST_F(Faults, closeAfterMessagesAnswersThemThenCloses)
{
    sim::Faults f;
    f.closeAfterMessages = 2;
    server->setFaults(f);
    for (int round = 0; round < 2; ++round) { // each connection gets its own count
        RawClient c(port);
        c.send(dataModeRequest(kDataModePull));
        c.send(devRequest(kPosition2dInterface, 0, kAccessOpen));
        // One request more than the limit of 2: it must get no reply, and the connection must end
        // right after the second one.
        c.send(dataRequest());
        EXPECT_EQ(c.read().header.subtype, uint32_t(kPlayerReqDataMode));
        EXPECT_EQ(c.read().header.subtype, uint32_t(kPlayerReqDev));
        EXPECT_TRUE(c.waitClosed());
    }
    // Client 1 is the connection of the first round; that of the second round is client 2 and is
    // not counted here.
    EXPECT_EQ(messagesFrom(server->received(), 1), 2) << "the third message is never handled";
}

// --- malformed input ------------------------------------------------------------------

namespace {

// One row of the table. The name becomes part of the test's name, so it must be unique and consist
// of letters, digits and underscores. The reason is searched for as a substring of the logged
// text.
struct BadInput
{
    const char* name;
    Bytes bytes;
    const char* reason; // part of the logged reason
};

// Only the header is built, and the size is merely claimed: no body follows. A row can thus
// announce 0x40000000 bytes without sending them, and the server has to refuse on the header
// alone.
Bytes header(uint32_t interf, uint32_t type, uint32_t subtype, uint32_t size)
{
    Bytes b(kHeaderSize);
    encodeHeader(b.data(), makeHeader({0, 0, interf, 0}, type, subtype, 0, size));
    return b;
}

Bytes withBody(uint32_t interf, uint32_t type, uint32_t subtype, Bytes body)
{
    return clientMessage(interf, 0, type, subtype, body);
}

// Writes six words and the name length, 28 bytes, then extra zero bytes. The length and the bytes
// that follow are independent, so they can disagree: devBody(0, 4) gives 32 bytes with an empty
// name and leaves 4 over, while devBody(65, 68) announces a 65-byte name and brings enough bytes
// for it, so that only the capacity check can refuse it.
Bytes devBody(uint32_t nameLength, size_t extra = 0)
{
    Bytes b;
    Writer w(b);
    for (uint32_t v : {0u, 0u, 4u, 0u, 1u, 0u})
        w.u32(v);
    w.u32(nameLength);
    b.resize(b.size() + extra);
    return b;
}

// The count must not exceed the size of b, or the unsigned subtraction wraps round to a huge size.
// For example, devBody(0) cut by 8 leaves 20 of its 28 bytes.
Bytes truncated(Bytes b, size_t by)
{
    b.resize(b.size() - by);
    return b;
}

Bytes velocityBody(double px)
{
    Bytes b;
    encode(b, Velocity{px, 0, 0, 1});
    return b;
}

// The encoder produces a body of the right length, so a row built with it can be refused only for
// its values.
template <typename T> Bytes bodyOf(const T& value)
{
    Bytes b;
    encode(b, value);
    return b;
}

// NaN and infinity are valid encodings of a double and pass each length check; it takes a separate
// test for finite values to catch them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows on size miss the expected length in either direction, such as 28 bytes for a position
// command that needs 52 and for a car command that needs 16. The size 65537 is the smallest that
// breaks the limit of 65536. The text expected for a row should be specific enough that a refusal
// for another cause does not match it.
const BadInput kBadInputs[] = {
    {"typeZero", header(kPlayerInterface, 0, 1, 0), "unknown message type 0"},
    {"typeSeven", header(kPlayerInterface, 7, 1, 0), "unknown message type 7"},
    {"typeHigh", header(kPosition2dInterface, 200, 1, 0), "unknown message type 200"},
    {"sizeBeyondPlayersLimit", header(kPlayerInterface, kRequest, kPlayerReqData, 0x40000000),
     "exceeds the limit"},
    {"sizeBeyondServersLimit", header(kPlayerInterface, kRequest, kPlayerReqData, 65537),
     "exceeds the limit of 65536"},
    {"devRequestTruncated",
     withBody(kPlayerInterface, kRequest, kPlayerReqDev, truncated(devBody(0), 8)), "too short"},
    {"devRequestNameBeyondCapacity",
     withBody(kPlayerInterface, kRequest, kPlayerReqDev, devBody(65, 68)), "capacity"},
    {"devRequestTrailingBytes", withBody(kPlayerInterface, kRequest, kPlayerReqDev, devBody(0, 4)),
     "unexpected bytes"},
    {"dataModeWithoutBody", withBody(kPlayerInterface, kRequest, kPlayerReqDataMode, {}),
     "expected 4"},
    {"motorPowerShort", withBody(kPosition2dInterface, kRequest, kPosition2dReqMotorPower, {0, 1}),
     "expected 4"},
    {"velocityOldLayout", withBody(kPosition2dInterface, kCommand, kPosition2dCmdVel, Bytes(16)),
     "expected 28"},
    {"velocityNotANumber",
     withBody(kPosition2dInterface, kCommand, kPosition2dCmdVel,
              velocityBody(std::numeric_limits<double>::quiet_NaN())),
     "finite"},
    {"velocityInfinite",
     withBody(kPosition2dInterface, kCommand, kPosition2dCmdVel,
              velocityBody(std::numeric_limits<double>::infinity())),
     "finite"},
    {"positionCommandShort", withBody(kPosition2dInterface, kCommand, kPosition2dCmdPos, Bytes(28)),
     "expected 52"},
    {"positionCommandGoalNotANumber",
     withBody(kPosition2dInterface, kCommand, kPosition2dCmdPos,
              bodyOf(PositionGoal{1, kNaN, 0, 0, 0, 0, 1})),
     "position command with a value that is not a finite number"},
    {"positionCommandSpeedInfinite",
     withBody(kPosition2dInterface, kCommand, kPosition2dCmdPos,
              bodyOf(PositionGoal{1, 0, 0, kInf, 0, 0, 1})),
     "finite"},
    {"carCommandLong", withBody(kPosition2dInterface, kCommand, kPosition2dCmdCar, Bytes(28)),
     "expected 16"},
    {"carCommandAngleNotANumber",
     withBody(kPosition2dInterface, kCommand, kPosition2dCmdCar, bodyOf(CarCommand{0.5, kNaN})),
     "car command with a value that is not a finite number"},
    {"setOdometryShort", withBody(kPosition2dInterface, kRequest, kPosition2dReqSetOdom, Bytes(20)),
     "expected 24"},
    {"setOdometryInfinite",
     withBody(kPosition2dInterface, kRequest, kPosition2dReqSetOdom, bodyOf(Odometry{0, 0, -kInf})),
     "set odometry request with a value that is not a finite number"},
    {"resetOdometryWithBody",
     withBody(kPosition2dInterface, kRequest, kPosition2dReqResetOdom, Bytes(4)),
     "odometry reset with a body"},
    {"positionModeLong",
     withBody(kPosition2dInterface, kRequest, kPosition2dReqPositionMode, Bytes(8)), "expected 4"},
    {"dataRequestWithBody", withBody(kPlayerInterface, kRequest, kPlayerReqData, Bytes(4)),
     "data request with a body"},
    {"replaceRuleShort", withBody(kPlayerInterface, kRequest, kPlayerReqAddReplaceRule, Bytes(8)),
     "expected 20"},
    {"geometryWithBody", withBody(kPosition2dInterface, kRequest, kPosition2dReqGetGeom, Bytes(4)),
     "geometry request with a body"},
    {"driverInfoShort", withBody(kPlayerInterface, kRequest, kPlayerReqDriverInfo, Bytes(8)),
     "too short"},
    {"deviceListTooLong",
     withBody(kPlayerInterface, kRequest, kPlayerReqDevList, {0, 0, 0, 1, 0, 0, 1, 1}),
     "exceeds 256"},
};

// Needs no shared set-up: the test body starts a server for each row, so one bad input can't
// affect the next.
class Malformed : public testing::TestWithParam<BadInput>
{
};

} // namespace

TEST_P(Malformed, closesOnlyThatClientAndLogsWhy)
{
    const BadInput bad = GetParam();
    sim::Server server(sim::Options{.port = 0});
    server.start();
    // Connects and finishes its set-up before the victim does, which makes it client 1 and the
    // victim client 2. The record checks below rely on these numbers.
    RawClient bystander(server.port());
    bystander.setUp(true, true);

    RawClient victim(server.port());
    // A good request in the same write is still answered before the connection goes.
    Bytes bytes = dataModeRequest(kDataModePull);
    bytes.insert(bytes.end(), bad.bytes.begin(), bad.bytes.end());
    victim.send(bytes);
    // The reply must reach the victim although the bad message is already behind the good one, so
    // pending output has to be sent before the close.
    EXPECT_EQ(victim.read().header.subtype, uint32_t(kPlayerReqDataMode));
    EXPECT_TRUE(victim.waitClosed());

    // The victim seeing its connection close does not prove that the entry is in the record yet,
    // so wait for it before taking the copy.
    ASSERT_TRUE(
        server.waitFor([](const auto& r) { return hasEvent(r, 2, sim::Event::Disconnect); }));
    const auto record = server.received();
    std::string reason;
    // If nothing was rejected the reason stays empty, and the search below fails instead of
    // passing unnoticed.
    for (const sim::Received& r : record)
        if (r.client == 2 && r.event == sim::Event::Rejected)
            reason = r.detail;
    EXPECT_NE(reason.find(bad.reason), std::string::npos) << "reason: " << reason;
    EXPECT_FALSE(hasEvent(record, 1, sim::Event::Rejected));

    const std::vector<Message> round = bystander.dataRound();
    // Four messages, as both devices are open: ACK, position, camera and SYNCH.
    ASSERT_EQ(round.size(), 4u) << "the other client is still served";
    EXPECT_EQ(round.back().header.type, uint32_t(kSynch));
    EXPECT_EQ(server.clientCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Malformed, Malformed, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& i) { return i.param.name; });

// --- many clients ---------------------------------------------------------------------

TEST(Clients, thirtyTwoClientsEachGetTheirOwnDataRound)
{
    constexpr int kClients = 32;
    sim::Server server(sim::Options{.port = 0});
    server.start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<RawClient>(server.port()));
    EXPECT_TRUE(eventually([&] { return server.clientCount() == kClients; }));
    // Interleaved: every client sends before any reads, so one loop serves them all at once.
    for (auto& c : clients)
        c->send(dataModeRequest(kDataModePull));
    for (auto& c : clients)
        EXPECT_EQ(c->readReply().header.type, uint32_t(kAck));
    // Only clients with an even index open the camera as well, so neighbours expect different
    // rounds, and data sent to the wrong client would show in the size or the interface.
    for (int i = 0; i < kClients; ++i) {
        clients[i]->send(devRequest(kPosition2dInterface, 0, kAccessOpen));
        if (i % 2 == 0) {
            clients[i]->send(devRequest(kCameraInterface, 0, kAccessOpen));
        }
    }
    // Takes one ACK for each open request, two for even clients. One left unread would turn up at
    // the front of the data round below.
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(clients[i]->readReply().header.type, uint32_t(kAck));
        if (i % 2 == 0) {
            EXPECT_EQ(clients[i]->readReply().header.type, uint32_t(kAck));
        }
    }
    for (auto& c : clients)
        c->send(dataRequest());
    for (int i = 0; i < kClients; ++i) {
        std::vector<Message> round;
        // Reads up to and including the SYNCH that ends a round. Type 0, which is no valid message
        // type, ends the loop too, so a failed read can't keep it going.
        do
            round.push_back(clients[i]->read());
        while (round.back().header.type != 0 && round.back().header.type != kSynch);
        const size_t want = i % 2 == 0 ? 4 : 3; // ACK, position, [camera,] SYNCH
        // An assertion, not an expectation, because the lines below index into the round.
        ASSERT_EQ(round.size(), want) << "client " << i;
        EXPECT_EQ(round[0].header.type, uint32_t(kAck));
        EXPECT_EQ(round[1].header.interf, uint32_t(kPosition2dInterface));
        if (i % 2 == 0) {
            EXPECT_EQ(round[2].header.interf, uint32_t(kCameraInterface));
        }
    }
}

TEST(Clients, eachClientHasItsOwnDataMode)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient pull(server.port());
    pull.setUp(false, true);
    RawClient push(server.port()); // stays in PUSH mode
    push.send(devRequest(kPosition2dInterface, 0, kAccessOpen));
    std::vector<Message> pushed;
    // Pushed data may arrive ahead of the reply to the open request; such messages are collected
    // here, and the loop reads on only if there were none.
    push.readReply(&pushed);
    while (pushed.empty())
        pushed.push_back(push.read());
    EXPECT_EQ(pushed[0].header.type, uint32_t(kData));
    EXPECT_EQ(pushed[0].header.interf, uint32_t(kPosition2dInterface));
    // The PULL client got nothing unasked; its round has only its own camera.
    const std::vector<Message> round = pull.dataRound();
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(round[0].header.type, uint32_t(kAck));
    EXPECT_EQ(round[1].header.interf, uint32_t(kCameraInterface));
}

TEST(Clients, closeAllClientsClosesEveryConnectionAndKeepsListening)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<RawClient>(server.port()));
    // Closing before all three are counted could miss a connection that the server has not taken
    // in yet.
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 3; }));
    server.closeAllClients();
    // Checked without waiting: the count must already be 0 when the call returns.
    EXPECT_EQ(server.clientCount(), 0);
    for (auto& c : clients)
        EXPECT_TRUE(c->waitClosed());
    // Receiving a banner proves that a new connection is accepted, not merely queued by the
    // system.
    RawClient again(server.port());
    EXPECT_EQ(again.banner().size(), kBannerSize);
}

TEST(Clients, clientThatStopsReadingIsDropped)
{
    // Each request gets its own round, one a step: at the highest rate they pile up at once.
    sim::Server server(sim::Options{.port = 0, .rate = sim::kMaxRate});
    server.start();
    RawClient bystander(server.port());
    bystander.setUp(true, false);
    RawClient hog(server.port());
    hog.setUp(false, true);
    // The requests are joined so that they go out in a single send, with no reading in between.
    Bytes many;
    for (int i = 0; i < 400; ++i) {
        const Bytes r = dataRequest();
        many.insert(many.end(), r.begin(), r.end());
    }
    hog.send(many); // 400 frames asked for, none read
    ASSERT_TRUE(
        server.waitFor([](const auto& r) { return hasEvent(r, 2, sim::Event::Disconnect); }));
    std::string reason;
    for (const sim::Received& r : server.received())
        if (r.client == 2 && r.event == sim::Event::Rejected)
            reason = r.detail;
    EXPECT_NE(reason.find("not reading"), std::string::npos) << reason;
    EXPECT_EQ(bystander.dataRound().size(), 3u);
}

// --- the intake without sockets -------------------------------------------------------

namespace {

// The session's output as one byte string, with every header's timestamp zeroed.
Bytes drain(sim::Session& s)
{
    Bytes out;
    for (const sim::Session::Chunk& c : s.output())
        out.insert(out.end(), c.bytes->begin(), c.bytes->end());
    // The first chunk may have been sent in part; its first firstChunkOffset() bytes are already
    // consumed and do not belong to the pending output.
    out.erase(out.begin(), out.begin() + long(s.firstChunkOffset()));
    // Comes last, since the chunks only point to their bytes, which must still be there while they
    // are copied.
    s.consume(s.pending());
    return out;
}

Bytes withoutTimestamps(Bytes b, size_t skip)
{
    // Begins behind the first skip bytes, here the banner, which has no message header. From there
    // each step goes from one header to the next by adding the header size and the body size read
    // from offset 36. The walk ends when less than a whole header is left.
    size_t at = skip;
    while (at + kHeaderSize <= b.size()) {
        const uint32_t size = getU32(b.data() + at + 36);
        // Clears the 8 bytes of the timestamp at offset 24, the part of the output that depends on
        // when a session ran.
        std::memset(b.data() + at + 24, 0, 8);
        at += kHeaderSize + size;
    }
    return b;
}

} // namespace

TEST(Intake, splitInputGivesTheSameOutputAsWhole)
{
    Bytes script;
    for (const Bytes& m :
         {dataModeRequest(kDataModePull), devRequest(kPosition2dInterface, 0, kAccessOpen),
          devRequest(kCameraInterface, 0, kAccessOpen), motorPowerRequest(0),
          velocityCommand(0.1, 0, 0.2), dataRequest()})
        script.insert(script.end(), m.begin(), m.end());

    // A tiny camera image keeps the output, which is compared byte by byte, small.
    sim::Options o;
    o.cameraWidth = 8;
    o.cameraHeight = 6;
    sim::Simulation world(o);
    // Declared before the sessions, because the recorder holds a reference to it and must not
    // outlive it.
    std::vector<sim::Received> record;
    auto recorder = [&](const sim::Received& r) { record.push_back(r); };

    sim::Session whole(world, 1, recorder);
    whole.open();
    EXPECT_TRUE(whole.feed(script.data(), script.size()));
    const Bytes a = drain(whole);

    sim::Session split(world, 2, recorder);
    split.open();
    // Feeding single bytes splits the input at each possible place, inside headers as well as
    // bodies. The pointer refers to the loop's own copy of the byte, so the session has to keep
    // what it needs of an unfinished message itself.
    for (uint8_t b : script)
        ASSERT_TRUE(split.feed(&b, 1));
    const Bytes b = drain(split);

    EXPECT_EQ(withoutTimestamps(a, kBannerSize), withoutTimestamps(b, kBannerSize));
    // The script holds six messages, and each session must record every one exactly once, however
    // the bytes came in.
    EXPECT_EQ(messagesFrom(record, 1), 6);
    EXPECT_EQ(messagesFrom(record, 2), 6);
    // Motors off, so both sessions saw the same robot; the output ends with the SYNCH.
    const size_t synchAt = a.size() - kHeaderSize;
    // A SYNCH has no body, so the last kHeaderSize bytes of the output are its header, with the
    // type at offset 16.
    EXPECT_EQ(getU32(a.data() + synchAt + 16), uint32_t(kSynch));
}
