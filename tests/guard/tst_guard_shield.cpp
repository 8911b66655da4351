// tovrin-guard as the robot's shield, in-process in front of tovrin-sim or a scripted server
// over loopback: messages that do not decode refused (a NACK for a request), interfaces it
// does not know, who may connect (--allow, on loopback's many addresses), the idle,
// one-message and slow-writing floods, and the log under a flood.
#include "GuardFixture.h"
#include "ScriptedPeer.h"
#include "SimClient.h"
#include "guard/CommandLine.h"
#include "guard/Guard.h"
#include "protocol/validate.h"
#include "protocol/xdr.h"
#include "simulator/Server.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace protocol;
using Bytes = std::vector<uint8_t>;
using simtest::RawClient;

namespace {

sim::Options simOptions()
{
    sim::Options o;
    o.port = 0;
    o.limits.robotRules = false;
    // Well above the 256 clients the idle flood fills the guard with, so that it is the guard's
    // limits that are met and not the simulator's.
    o.limits.maxClients = 1024;
    o.limits.firstMessageWithin = 600; // only the guard closes silent connections here
    return o;
}

void expectServed(RawClient& good)
{
    const std::vector<simtest::Message> round = good.dataRound();
    // A failed ASSERT leaves only this helper, not the calling test, but it keeps round.back()
    // from being called on an empty vector.
    ASSERT_EQ(round.size(), 3u) << "the good client is still served";
    EXPECT_EQ(round.back().header.type, uint32_t(kSynch));
}

// Builds a whole message, header included, for device index 0. The body is taken as given, so a
// test can pass one that does not fit the subtype.
Bytes msg(uint32_t aInterf, uint32_t aType, uint32_t aSubtype, const Bytes& aBody = {})
{
    return simtest::clientMessage(aInterf, 0, aType, aSubtype, aBody);
}

Bytes words(std::initializer_list<uint32_t> aWords)
{
    Bytes b(4 * aWords.size());
    size_t at = 0;
    for (uint32_t w : aWords) {
        // putU32 writes the wire's byte order, four bytes a word, so the lists in the tests read
        // as the fields of the message in order.
        putU32(b.data() + at, w);
        at += 4;
    }
    return b;
}

// simulation GET/SET_POSE2D body: name (count, opaque with padding), pose.
Bytes pose2dRequest(const std::string& aName, double aX, double aY, double aA)
{
    // The terminating zero is the caller's business: std::string("r0\0", 3) counts 3 bytes, while
    // plain "r0" counts 2 and so makes a name without its zero.
    Bytes b = words({uint32_t(aName.size()), uint32_t(aName.size())});
    b.insert(b.end(), aName.begin(), aName.end());
    // Fills up to the next multiple of four with zeros that the count does not include. A name of
    // 3 bytes gets one, and the body is 8 + 4 + 24 = 36 bytes long.
    b.resize(b.size() + size_t(padded(aName.size()) - aName.size()));
    for (double v : {aX, aY, aA}) {
        uint8_t d[8];
        putF64(d, v);
        b.insert(b.end(), d, d + 8);
    }
    return b;
}

// A message the guard must refuse, as the raw bytes to send; the test decodes the header from them
// again to know which reply and which log line to expect.
struct Malformed
{
    const char* name;
    Bytes bytes;
    // Matched from its first character but not to its end, so "pose: " is enough where the rest of
    // the wording does not matter.
    const char* reason; // of the "refused message" line
};

class GuardMalformed : public testing::TestWithParam<Malformed>
{
};

// A connection from aSource (a loopback address, port chosen by the kernel) to aPort on
// aTarget; -1 when it cannot be made.
int connectFrom(const char* aSource, uint16_t aPort, const char* aTarget = "127.0.0.1")
{
    // The family follows from the target alone, so source and target have to be of the same one.
    const bool v6 = std::strchr(aTarget, ':') != nullptr;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the source port stays 0 and the kernel picks a free one at bind().
    sockaddr_storage src{}, dst{};
    socklen_t len = 0;
    if (v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&src);
        auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
        s->sin6_family = d->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, aSource, &s->sin6_addr);
        ::inet_pton(AF_INET6, aTarget, &d->sin6_addr);
        d->sin6_port = htons(aPort);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&src);
        auto* d = reinterpret_cast<sockaddr_in*>(&dst);
        s->sin_family = d->sin_family = AF_INET;
        ::inet_pton(AF_INET, aSource, &s->sin_addr);
        ::inet_pton(AF_INET, aTarget, &d->sin_addr);
        d->sin_port = htons(aPort);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// True when the banner comes on fd; false when the guard closes it first (or in 5 s
// nothing comes).
bool greeted(int fd)
{
    uint8_t banner[kBannerSize];
    size_t got = 0;
    // TCP may hand over the banner in pieces, so it is collected until complete. A connection that
    // ends halfway counts as not greeted.
    while (got < sizeof banner) {
        // The 5 s start anew with each piece. A descriptor of -1 is ignored by poll() and simply
        // runs into the timeout, giving false.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        // Asks for no more than the rest of the banner, so whatever follows it stays in the socket
        // for a later read.
        const ssize_t n = ::recv(fd, banner + got, sizeof banner - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

size_t count(const sim::Server& aServer, uint32_t aType, uint32_t aInterf, uint32_t aSubtype)
{
    size_t n = 0;
    // Adds the truth value, 1 for a match and 0 otherwise. Messages of every client are counted,
    // so tests compare with an earlier count instead of assuming zero.
    for (const sim::Received& r : aServer.received())
        n += r.event == sim::Event::Message && r.type == aType && r.interf == aInterf &&
             r.subtype == aSubtype;
    return n;
}

} // namespace

// Two clients share one guard: the first behaves and must notice nothing, the second sends the
// malformed message and must keep its connection.
TEST_P(GuardMalformed, isRefusedNackedWhenARequestAndNeverReachesTheServer)
{
    const Malformed& m = GetParam();
    sim::Server server(simOptions());
    server.start();
    RunningGuard relay(server.port());
    RawClient good(relay.port());
    good.setUp(true, false);
    // Connects second, which makes it client 2 in the guard's log; the event expected below
    // depends on this order.
    RawClient bad(relay.port());
    Header h = decodeHeader(m.bytes.data());
    // Taken after the good client's setup, whose own requests may be of the same type and subtype
    // as the malformed one.
    const size_t before = count(server, h.type, h.interf, h.subtype);
    bad.send(m.bytes);
    // Only a request is owed an answer. For a command or data message nothing is read here, so a
    // NACK sent by mistake would turn up as the next message below and fail the check for an ACK.
    if (h.type == kRequest) {
        const simtest::Message reply = bad.read();
        EXPECT_EQ(reply.header.type, uint32_t(kNack));
        EXPECT_EQ(reply.header.interf, h.interf);
        EXPECT_EQ(reply.header.index, h.index);
        EXPECT_EQ(reply.header.subtype, h.subtype);
        EXPECT_TRUE(reply.body.empty());
    }
    // The connection stays: the next request's reply is the next message it gets.
    bad.send(simtest::clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDevList));
    const simtest::Message next = bad.read();
    EXPECT_EQ(next.header.type, uint32_t(kAck));
    EXPECT_EQ(next.header.subtype, uint32_t(kPlayerReqDevList));
    EXPECT_TRUE(relay.waitForEvent({"\"client\":2,", "\"event\":\"refused message\"",
                                    "\"interf\":" + std::to_string(h.interf) + ",",
                                    "\"type\":" + std::to_string(h.type) + ",",
                                    "\"subtype\":" + std::to_string(h.subtype) + ",",
                                    std::string("\"reason\":\"") + m.reason}))
        << m.reason;
    // The device list was requested after the malformed message and has been answered, so one let
    // through would have reached the server by now. No row uses that subtype, so the request
    // itself does not change the count.
    EXPECT_EQ(count(server, h.type, h.interf, h.subtype), before) << "the server never saw it";
    expectServed(good);
}

// The seven words of a device request are host, robot, interface, index, access, the name's count
// and its length. In {0, 0, 4, 0, 1, 2, 3} the count says 2 but the length 3, and the four bytes
// behind it are three of name and one of padding. The last eight bytes of odometryNotANumber,
// beginning 0x7f 0xf8, are a NaN in the third double, after two zeros.
INSTANTIATE_TEST_SUITE_P(
    Guard, GuardMalformed,
    testing::Values(
        Malformed{"devEmpty", msg(kPlayerInterface, kRequest, kPlayerReqDev),
                  "body ends before the address's host"},
        Malformed{"driverInfoEmpty", msg(kPlayerInterface, kRequest, kPlayerReqDriverInfo),
                  "body ends before the address's host"},
        Malformed{"dataModeEmpty", msg(kPlayerInterface, kRequest, kPlayerReqDataMode),
                  "data mode request: body of 0 bytes, expected 4"},
        Malformed{"dataModeThree", msg(kPlayerInterface, kRequest, kPlayerReqDataMode, words({3})),
                  "mode 3 is not one Player defines"},
        Malformed{"addReplaceRuleEmpty", msg(kPlayerInterface, kRequest, kPlayerReqAddReplaceRule),
                  "replace rule request: body of 0 bytes, expected 20"},
        Malformed{"simulationGetPose2dEmpty", msg(kSimulationInterface, kRequest, 1),
                  "body ends before name_count"},
        Malformed{"simulationSetPose2dEmpty", msg(kSimulationInterface, kRequest, 2),
                  "body ends before name_count"},
        Malformed{"simulationNameWithoutItsZero",
                  msg(kSimulationInterface, kRequest, 2, pose2dRequest("r0", 0, 0, 0)),
                  "name is not a string ending in a zero"},
        Malformed{"simulationHeadingHuge",
                  msg(kSimulationInterface, kRequest, 2,
                      pose2dRequest(std::string("r0\0", 3), 0, 0, 1e300)),
                  "pose: "},
        Malformed{"simulationPoseNotANumber",
                  msg(kSimulationInterface, kRequest, 1,
                      pose2dRequest(std::string("r0\0", 3),
                                    std::numeric_limits<double>::quiet_NaN(), 0, 0)),
                  "pose: "},
        Malformed{"devAccessError",
                  msg(kPlayerInterface, kRequest, kPlayerReqDev, words({0, 0, 4, 0, 3, 0, 0})),
                  "access 3 is not one Player defines"},
        Malformed{"devNameLongerThanItsCapacity",
                  msg(kPlayerInterface, kRequest, kPlayerReqDev,
                      testpeer::concat({words({0, 0, 4, 0, 1, 68, 68}), Bytes(68, 'a')})),
                  "driver_name of 68 bytes, longer than 64"},
        Malformed{"devNameCountTwice",
                  msg(kPlayerInterface, kRequest, kPlayerReqDev,
                      testpeer::concat({words({0, 0, 4, 0, 1, 2, 3}), Bytes(4, 'a')})),
                  "driver_name of 3 bytes, its count says 2"},
        Malformed{"devCloseOfADeviceNotOpened",
                  msg(kPlayerInterface, kRequest, kPlayerReqDev, words({0, 0, 4, 0, 2, 0, 0})),
                  "close of 4:0, a device this client has not opened"},
        Malformed{"nullRequestWithABody",
                  msg(kPlayerInterface, kRequest, kPlayerReqData, words({1})),
                  "body of 4 bytes, its layout takes 0"},
        Malformed{"unknownPlayerRequest", msg(kPlayerInterface, kRequest, 99),
                  "no request of subtype 99 in the player interface"},
        Malformed{"odometryNotANumber",
                  msg(kPosition2dInterface, kRequest, kPosition2dReqSetOdom,
                      testpeer::concat({Bytes(8), Bytes(8), Bytes{0x7f, 0xf8, 0, 0, 0, 0, 0, 0}})),
                  "pose: "},
        Malformed{"motorPowerCutShort",
                  msg(kPosition2dInterface, kRequest, kPosition2dReqMotorPower),
                  "motor power request: body of 0 bytes, expected 4"},
        Malformed{"dataFromAClient", msg(kPosition2dInterface, kData, 1, Bytes(52)),
                  "a client does not send data messages"},
        Malformed{"cameraCommand", msg(kCameraInterface, kCommand, 1, Bytes(4)),
                  "no command of subtype 1 in the camera interface"},
        Malformed{"rangerConfigCutShort", msg(kRangerInterface, kRequest, 4, Bytes(48)),
                  "ranger configuration: body of 48 bytes, expected 56"},
        Malformed{"unknownInterfaceRequest", msg(99, kRequest, 1, Bytes(4)),
                  "interface 99 is not one the guard knows"},
        Malformed{"unknownInterfaceCommand", msg(99, kCommand, 1, Bytes(4)),
                  "interface 99 is not one the guard knows"}),
    [](const testing::TestParamInfo<Malformed>& i) { return i.param.name; });

TEST(GuardDevices, aClientClosesWhatItOpenedAndTheServerAnswers)
{
    sim::Server server(simOptions());
    server.start();
    RunningGuard relay(server.port());
    RawClient c(relay.port());
    c.setUp(true, false);
    // Setup has already sent device requests of this subtype, so the close is measured against
    // this count.
    const size_t before = count(server, kRequest, kPlayerInterface, kPlayerReqDev);
    c.send(simtest::devRequest(kPosition2dInterface, 0, kAccessClose));
    const simtest::Message reply = c.readReply();
    EXPECT_EQ(reply.header.type, uint32_t(kAck)) << "the server's answer";
    EXPECT_EQ(decodeDeviceRequest(reply.body.data(), reply.body.size()).access,
              uint32_t(kAccessClose));
    // Exactly one more: the close was passed on, so the ACK above is the server's and not one made
    // up by the guard.
    EXPECT_EQ(count(server, kRequest, kPlayerInterface, kPlayerReqDev), before + 1);
    // Closed now: a second close is one of a device it has not opened.
    c.send(simtest::devRequest(kPosition2dInterface, 0, kAccessClose));
    EXPECT_EQ(c.readReply().header.type, uint32_t(kNack));
    EXPECT_TRUE(relay.waitForEvent(
        {"\"event\":\"refused message\"", "close of 4:0, a device this client has not opened"}));
    // Unchanged after the second close, which shows that the guard answered it alone, from its own
    // record of what this client has open.
    EXPECT_EQ(count(server, kRequest, kPlayerInterface, kPlayerReqDev), before + 1);
}

// --- interfaces the guard does not know ------------------------------------------------

TEST(GuardUnknownInterfaces, passUnchangedWithThePassOption)
{
    // A body of 13 bytes is no multiple of four, so rounding or re-encoding on the way would show
    // in the comparison.
    const Bytes odd = simtest::clientMessage(99, 3, kRequest, 7, Bytes(13, 0x5a), 42);
    testpeer::ScriptedPeer peer;
    // The script greets, takes one message and then stays silent; an unknown request needs no
    // answer for this test.
    peer.banner().expect().silent();
    peer.start();
    guard::Options o = guardOptions(uint16_t(peer.port()));
    o.unknownInterfaces = guard::UnknownInterfaces::Pass;
    guard::Guard relay(o);
    relay.start();
    RawClient c(relay.port());
    c.send(odd);
    ASSERT_TRUE(peer.waitReceived(1));
    // Compares header and body together, so a rewritten header field would fail as well.
    EXPECT_EQ(peer.received().front().bytes, odd);
}

TEST(GuardUnknownInterfaces, areRefusedByDefaultAndTheServerSeesTheNextMessageFirst)
{
    testpeer::ScriptedPeer peer;
    peer.banner().expect().silent();
    peer.start();
    RunningGuard relay(uint16_t(peer.port()));
    RawClient c(relay.port());
    // A command, so no NACK comes back to wait for; the message sent after it serves as the marker
    // instead.
    c.send(simtest::clientMessage(99, 3, kCommand, 7, Bytes(12)));
    const Bytes next = simtest::dataModeRequest(kDataModePull);
    c.send(next);
    ASSERT_TRUE(peer.waitReceived(1));
    // Order on the connection is kept, so had the unknown command been passed on, it would be at
    // the front here.
    EXPECT_EQ(peer.received().front().bytes, next);
    EXPECT_TRUE(relay.waitForEvent(
        {"\"event\":\"refused message\"", "\"interf\":99,", "is not one the guard knows"}));
}

// --- who may connect -------------------------------------------------------------------

namespace {

// A guard's bind address and --allow list, and a connection from one address to another that it
// must serve or close.
struct Allow
{
    const char* name;
    const char* allow; // nullptr: no --allow
    const char* bind;
    const char* from;
    const char* to;
    bool served;
};

class GuardAllow : public testing::TestWithParam<Allow>
{
};

} // namespace

TEST_P(GuardAllow, takesOnlyTheAllowedAddressesAndClosesOthersAtOnce)
{
    const Allow& a = GetParam();
    const bool v6 = std::strchr(a.to, ':') != nullptr || std::strchr(a.bind, ':') != nullptr;
    // The IPv6 rows need ::1 on this machine. Where it is absent they are skipped, since a
    // connection that cannot be made says nothing about the guard.
    if (v6 && !loopback::haveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 on loopback";
    sim::Server server(simOptions());
    server.start();
    guard::Options o = guardOptions(server.port());
    o.bindAddress = a.bind;
    std::string why;
    // A row with nullptr leaves the options untouched, which is not the same as parsing an empty
    // list.
    if (a.allow) {
        ASSERT_TRUE(guard::AllowList::parse(a.allow, &o.allow, &why)) << why;
    }
    guard::Guard relay(o);
    relay.start();
    const int fd = connectFrom(a.from, relay.port(), a.to);
    // Holds for refused addresses too: the kernel completes the connection before the guard can
    // look at where it comes from. The refusal shows only in the missing banner.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(greeted(fd), a.served);
    if (!a.served)
        EXPECT_TRUE(
            relay.waitForEvent({"\"event\":\"refused\"", "\"reason\":\"address not allowed\""}));
    else
        EXPECT_EQ(relay.clientCount(), 1);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Guard, GuardAllow,
    testing::Values(
        Allow{"host", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", true},
        Allow{"otherHost", "127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
        Allow{"network", "10.0.0.0/8,127.0.0.0/24", "127.0.0.1", "127.0.0.9", "127.0.0.1", true},
        Allow{"outsideThePrefix", "127.0.0.0/31", "127.0.0.1", "127.0.0.2", "127.0.0.1", false},
        Allow{"any", "any", "127.0.0.1", "127.0.0.5", "127.0.0.1", true},
        Allow{"none", nullptr, "127.0.0.1", "127.0.0.5", "127.0.0.1", true},
        Allow{"ipv6Host", "::1", "::1", "::1", "::1", true},
        Allow{"ipv6Network", "fd00::/8", "::1", "::1", "::1", false},
        Allow{"ipv4ThroughAnIpv6Socket", "127.0.0.1", "::", "127.0.0.1", "127.0.0.1", true},
        Allow{"ipv4NotAllowedThroughAnIpv6Socket", "::1", "::", "127.0.0.1", "127.0.0.1", false}),
    [](const testing::TestParamInfo<Allow>& i) { return i.param.name; });

TEST(GuardAllowBind, aGuardBeyondLoopbackWillNotStartWithoutAllow)
{
    for (const char* bind : {"0.0.0.0", "::"}) {
        if (std::strchr(bind, ':') && !loopback::haveIpv6Loopback())
            continue;
        // Neither start needs a server behind it: the first must be refused for its address, and
        // the second only has to listen.
        guard::Options o = guardOptions(1);
        o.bindAddress = bind;
        guard::Guard relay(o);
        try {
            relay.start();
            // Records the failure without leaving the loop, so the other wildcard address is still
            // tried.
            ADD_FAILURE() << "started on " << bind << " without --allow";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("without --allow: anyone who reaches that "
                                                 "address could drive the robot"),
                      std::string::npos)
                << e.what();
        }
        std::string why;
        ASSERT_TRUE(guard::AllowList::parse("any", &o.allow, &why));
        // A second guard made from the same options plus a list, so the list alone accounts for
        // the different outcome.
        guard::Guard allowed(o);
        EXPECT_NO_THROW(allowed.start()) << bind << " with --allow any";
    }
}

TEST(GuardAllowBind, checkSaysTheSame)
{
    guard::CommandLine cl = guard::parseCommandLine({"--bind", "0.0.0.0", "--check"});
    ASSERT_EQ(cl.error, "");
    // No --port is given, so the message names the default, 6666. The text comes back without the
    // program's name in front.
    EXPECT_EQ(guard::checkAddresses(cl.options),
              "will not listen on 0.0.0.0:6666 without --allow: anyone who reaches that address "
              "could drive the robot; give the networks of the operators (--allow "
              "CIDR[,CIDR...]), or --allow any on purpose");
    cl = guard::parseCommandLine({"--bind", "0.0.0.0", "--allow", "10.0.0.0/8", "--check"});
    EXPECT_EQ(guard::checkAddresses(cl.options), "");
    cl = guard::parseCommandLine({"--bind", "127.0.0.2", "--check"});
    EXPECT_EQ(guard::checkAddresses(cl.options), "") << "all of 127.0.0.0/8 is loopback";
}

TEST(GuardAllowBind, theCommandLineTakesNetworksAndRefusesOthers)
{
    struct Row
    {
        const char* value;
        const char* error; // "" when taken
    };
    // Prefix lengths are tested one past the limit of their family, 33 for IPv4 and 129 for IPv6,
    // while ::/0 shows that a length of 0 is taken.
    const Row rows[] = {
        {"any", ""},
        {"192.168.1.0/24,10.0.0.5,fd00::/8", ""},
        {"::/0", ""},
        {"10.0.0.0/33", "--allow wants any or CIDR[,CIDR...]: '10.0.0.0/33' has no prefix length "
                        "from 0 to 32"},
        {"fd00::/129", "'fd00::/129' has no prefix length from 0 to 128"},
        {"10.0.0.0/", "'10.0.0.0/' has no prefix length"},
        {"robot.local", "'robot.local' is not an IPv4 or IPv6 address or network"},
        {"10.0.0.1,,10.0.0.2", "'' is not an IPv4 or IPv6 address or network"},
        {"", "'' is not an IPv4 or IPv6 address or network"},
    };
    for (const Row& r : rows) {
        const guard::CommandLine cl = guard::parseCommandLine({"--allow", r.value});
        if (*r.error == '\0') {
            EXPECT_EQ(cl.error, "") << r.value;
            EXPECT_TRUE(cl.options.allow.given());
        } else {
            // A substring is enough: the first error row spells out the "--allow wants" prefix,
            // the others only the part that differs.
            EXPECT_NE(cl.error.find(r.error), std::string::npos) << r.value << ": " << cl.error;
        }
    }
    // Without the option the list counts as not given, the state in which a guard beyond loopback
    // refuses to start.
    EXPECT_FALSE(guard::parseCommandLine({}).options.allow.given());
    const guard::CommandLine limits = guard::parseCommandLine(
        {"--per-address", "3", "--open-within", "2.5", "--unknown-interfaces", "pass"});
    EXPECT_EQ(limits.error, "");
    EXPECT_EQ(limits.options.limits.maxPerAddress, 3);
    EXPECT_EQ(limits.options.limits.openWithin, 2.5);
    EXPECT_EQ(limits.options.unknownInterfaces, guard::UnknownInterfaces::Pass);
    // Pins the defaults that the idle flood further down relies on: 16 connections an address and
    // 10 s to open a device.
    EXPECT_EQ(guard::parseCommandLine({}).options.limits.maxPerAddress, 16);
    EXPECT_EQ(guard::parseCommandLine({}).options.limits.openWithin, 10.0);
    EXPECT_EQ(guard::parseCommandLine({}).options.unknownInterfaces,
              guard::UnknownInterfaces::Refuse);
    EXPECT_NE(guard::parseCommandLine({"--per-address", "0"}).error, "");
    EXPECT_NE(guard::parseCommandLine({"--unknown-interfaces", "maybe"}).error, "");
}

// --- floods ----------------------------------------------------------------------------

TEST(GuardFlood, oneAddressHoldsAtMostItsShareOfConnections)
{
    sim::Server server(simOptions());
    server.start();
    guard::Options o = guardOptions(server.port());
    o.limits.maxPerAddress = 4;
    guard::Guard relay(o);
    relay.start();
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        fds.push_back(connectFrom("127.0.0.7", relay.port()));
        // Waiting for the banner makes sure the guard has taken this connection in before the next
        // one is tried, so the fifth really meets four.
        EXPECT_TRUE(greeted(fds.back()));
    }
    // The descriptor is valid, as the kernel accepts the connection; the guard then closes it
    // without a banner.
    const int fifth = connectFrom("127.0.0.7", relay.port());
    EXPECT_FALSE(greeted(fifth)) << "closed at once";
    EXPECT_TRUE(
        relay.waitForEvent({"\"event\":\"refused\"", "\"from\":\"127.0.0.7:",
                            "\"reason\":\"limit of 4 connections from one address reached\""}));
    const int other = connectFrom("127.0.0.8", relay.port());
    EXPECT_TRUE(greeted(other)) << "another address is served";
    // One goes, and its address may connect again.
    ::close(fds.back());
    fds.pop_back();
    // The guard must have noticed the close first. Connecting again before that would still find
    // four connections held and be refused.
    ASSERT_TRUE(relay.waitForEvent({"\"event\":\"disconnect\"", "client closed"}));
    const int again = connectFrom("127.0.0.7", relay.port());
    EXPECT_TRUE(greeted(again));
    for (int fd : fds)
        ::close(fd);
    ::close(fifth);
    ::close(other);
    ::close(again);
}

TEST(GuardFlood, idleConnectionsFillingTheTableGoAndANewOperatorIsServedWithin15s)
{
    sim::Server server(simOptions());
    server.start();
    guard::Guard relay(guardOptions(server.port())); // 256 clients, 10 s to open a device
    relay.start();
    std::vector<int> idle;
    for (int host = 0; host < 16; ++host) {
        const std::string from = "127.0.1." + std::to_string(10 + host);
        for (int i = 0; i < 16; ++i)
            idle.push_back(connectFrom(from.c_str(), relay.port()));
    }
    ASSERT_TRUE(simtest::eventually([&] { return relay.clientCount() == 256; }));
    const auto start = std::chrono::steady_clock::now();
    bool served = false;
    // The idle connections have 10 s to open a device, so places come free shortly after that; the
    // remaining 5 s leave room for the retries.
    while (!served && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        // Comes from an address that holds none of the idle connections, so only the full table
        // can keep it out.
        const int fd = connectFrom("127.0.0.1", relay.port());
        served = greeted(fd);
        ::close(fd);
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(served) << "a new operator is served within 15 s";
    EXPECT_TRUE(relay.waitForEvent(
        {"\"event\":\"rejected\"", "\"reason\":\"no device opened within 10 s\""}));
    // The probe above was closed after its banner. This client goes further and opens a device, to
    // show that the places freed are of real use.
    RawClient op(relay.port());
    op.setUp(true, false);
    expectServed(op);
    for (int fd : idle)
        ::close(fd);
}

TEST(GuardFlood, connectionsThatSendOneMessageAndNeverOpenADeviceAreClosed)
{
    sim::Server server(simOptions());
    server.start();
    guard::Options o = guardOptions(server.port());
    o.limits.openWithin = 1.0;
    guard::Guard relay(o);
    relay.start();
    // Connects first and is therefore client 1, which leaves numbers 2 to 13 to the flood; the
    // last of them is awaited below.
    RawClient good(relay.port());
    good.setUp(true, false);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<RawClient>(relay.port()));
        // One valid message, so these connections are not silent. It opens no device, and that is
        // what the limit asks for.
        flood.back()->send(simtest::dataModeRequest(kDataModePull));
    }
    for (auto& c : flood)
        EXPECT_TRUE(c->waitClosed());
    EXPECT_TRUE(relay.waitForEvent(
        {"\"client\":13,", "\"event\":\"rejected\"", "no device opened within 1 s"}));
    for (const std::string& e : relay.events())
        EXPECT_EQ(e.find("{\"client\":1,\"event\":\"rejected\""), std::string::npos) << e;
    // Asked after all twelve have been closed, so the good client has outlived the same limit
    // thanks to its open device.
    expectServed(good);
}

TEST(GuardFlood, halfSentMessagesCountAgainstTheMemoryBudget)
{
    sim::Server server(simOptions());
    server.start();
    guard::Options o = guardOptions(server.port());
    // 4 MiB, or 4194304 bytes. Three of the partial messages below come to 3145845 bytes and fit;
    // a fourth brings the sum to 4194460 and does not.
    o.limits.outputBudget = 4u << 20;
    guard::Guard relay(o);
    relay.start();
    RawClient good(relay.port());
    good.setUp(true, false);
    // Each holds all but the last byte of the largest message a client may send.
    std::vector<std::unique_ptr<RawClient>> writers;
    Header h;
    h.interf = kPlayerInterface;
    h.type = kRequest;
    h.subtype = kPlayerReqDev;
    // The header announces the full body, so the guard has to keep what it has and wait for the
    // one byte that never comes.
    h.size = guard::kMaxClientBody;
    // 40 bytes of header and 1048576 of body, less one, make the 1048615 bytes named in the
    // expected event.
    Bytes partial(kHeaderSize + guard::kMaxClientBody - 1, 0);
    encodeHeader(partial.data(), h);
    for (int i = 0; i < 8; ++i) {
        writers.push_back(std::make_unique<RawClient>(relay.port()));
        writers.back()->send(partial);
    }
    EXPECT_TRUE(relay.waitForEvent({"\"event\":\"rejected\"",
                                    "over the memory budget of all clients: 1048615 bytes of "
                                    "a message half received"}));
    size_t rejected = 0;
    for (const std::string& e : relay.events()) {
        // The comma after the 1 keeps clients 10 and up from matching. The budget is shared by
        // all, but the good client must not be the one to pay for it.
        EXPECT_EQ(e.find("{\"client\":1,\"event\":\"rejected\""), std::string::npos) << e;
        rejected += e.find("half received") != std::string::npos;
    }
    EXPECT_GE(rejected, 4u) << "8 MiB held against a budget of 4 MiB";
    expectServed(good);
}

// --- the log under a flood -------------------------------------------------------------

namespace {

// A server that greets and reads everything, as fast as it comes.
class Sink
{
public:
    Sink()
    {
        // Done in the constructor's own thread, so port() is valid as soon as the object exists.
        mListen = loopback::listenOnLoopback(&mPort, 16);
        mThread = std::thread([this] {
            // The listening socket stays at index 0 and the accepted connections follow it, which
            // is why the reading loop starts at 1.
            std::vector<pollfd> fds{{mListen, POLLIN, 0}};
            std::vector<uint8_t> buf(1 << 20);
            while (!mStop) {
                // The timeout of 50 ms is there for mStop: with no traffic the thread still wakes
                // up to look at it.
                if (::poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                // The connections are read before a new one is added, so the loop only meets
                // entries that this poll() has filled in.
                for (size_t i = 1; i < fds.size(); ++i)
                    if (fds[i].revents)
                        (void)!::recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (fds[0].revents & POLLIN) {
                    const int c = ::accept(mListen, nullptr, nullptr);
                    const auto b = protocol::banner("3.1.1-dev");
                    (void)!::send(c, b.data(), b.size(), MSG_NOSIGNAL);
                    // Safe to grow here, since data() and size() are fetched anew for each poll().
                    fds.push_back({c, POLLIN, 0});
                }
            }
            // Index 0 is included, so the listening socket is closed here as well and the
            // destructor has nothing left to close.
            for (const pollfd& p : fds)
                ::close(p.fd);
        });
    }
    ~Sink()
    {
        // The flag goes first, or join() would wait for ever; and without the join, destroying a
        // running std::thread would end the program.
        mStop = true;
        mThread.join();
    }
    uint16_t port() const { return mPort; }

private:
    int mListen = -1;
    uint16_t mPort = 0;
    // Atomic because the destructor's thread writes it while the server's thread reads it.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace

TEST(GuardLog, aFloodOf300MBGrowsTheLogByAtMost10MB)
{
    // Declared before the guard and so destroyed after it: the guard has somebody reading at the
    // other end until it is gone.
    Sink sink;
    TempDir dir("tovrin-guard-log");
    guard::Options o = guardOptions(sink.port());
    o.logPath = dir.path() + "/guard.log";
    o.keepEvents = false;
    o.limits.openWithin = 3600; // the flooding client opens nothing, however long it takes
    guard::Guard relay(o);
    relay.start();
    RawClient c(relay.port());
    // Taken once the guard is running, so what it wrote to the log before this point is not
    // counted as growth.
    const uintmax_t before = std::filesystem::file_size(o.logPath);
    // Motion commands, requests passed on and messages refused, in 1 MB writes.
    Bytes chunk;
    int i = 0;
    // Only whole messages are appended, so the chunk ends on a message boundary, slightly past 1
    // MiB, and can be sent again and again as one valid stream.
    while (chunk.size() < (1u << 20)) {
        const Bytes m =
            i % 3 == 0   ? simtest::velocityCommand(0.1 * (i % 7), 0, 0)
            : i % 3 == 1 ? simtest::clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDevList)
                         : msg(kCameraInterface, kCommand, 1, Bytes(8));
        chunk.insert(chunk.end(), m.begin(), m.end());
        ++i;
    }
    size_t sent = 0;
    // Stops at the first total of at least 300000000 bytes, which takes 287 chunks of about
    // 1048576 bytes.
    while (sent < 300u * 1000 * 1000) {
        c.send(chunk);
        sent += chunk.size();
    }
    // What was sent has passed once the guard answers a request of its own making.
    c.send(msg(kCameraInterface, kRequest, 99));
    // 0 stands for no reply yet. The flood brings none: the sink never answers the device list
    // requests, and refused commands get no NACK, so the first reply must belong to the last
    // request.
    uint32_t reply = 0;
    for (int i = 0; i < 24 && reply == 0; ++i) // a slow build takes a while for 300 MB
        reply = c.readReply().header.type;
    EXPECT_EQ(reply, uint32_t(kNack));
    // Measured after the NACK, when the guard has worked through everything sent before that
    // request.
    const uintmax_t grown = std::filesystem::file_size(o.logPath) - before;
    std::printf("sent %zu bytes, the log grew by %ju bytes\n", sent, grown);
    EXPECT_LE(grown, 10u * 1000 * 1000);
    // The lower bound matters too: a log that recorded nothing at all would pass the upper one.
    EXPECT_GT(grown, 0u);
}
